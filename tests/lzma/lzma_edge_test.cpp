// Streams built symbol by symbol with the test encoder, for the decoder's
// limits, finish modes, statuses and validity checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "lzma/lzma_decoder.h"
#include "lzma/lzma_internal.h"
#include "tests/lzma/lzma_feed.h"
#include "tests/support/lzma_test_encoder.h"
#include "tests/support/test_data.h"

namespace qv::test {
namespace {

// A finished stream with what is needed to decode it and to check the result. The tests may damage
// packed afterwards, while output keeps what the intact symbols stand for.
struct Built {
    std::vector<std::uint8_t> props;
    std::vector<std::uint8_t> packed;
    std::vector<std::uint8_t> output;  // what the symbols produce
};

// Runs the given symbols on a fresh encoder and collects the results. No end marker is added here,
// so a stream has one only if symbols writes it.
Built build(const std::function<void(LzmaTestEncoder&)>& symbols, TestEncoderOptions options = {}) {
    LzmaTestEncoder encoder(options);
    symbols(encoder);
    Built b;
    b.props = encoder.propertyBytes();
    b.packed = encoder.flush();
    b.output = encoder.history();
    return b;
}

void literals(LzmaTestEncoder& e, const char* text) {
    for (const char* p = text; *p != 0; ++p) e.literal(static_cast<std::uint8_t>(*p));
}

// Writes count random bytes, the same ones each time because of the fixed seed. A plain 0 as count
// wouldn't compile, since it fits the text overload equally well.
void literals(LzmaTestEncoder& e, std::size_t count) {
    const std::vector<std::uint8_t> bytes = makeRandomData(count, 17);
    for (std::uint8_t b : bytes) e.literal(b);
}

// A decoder over an exactly sized block, driven call by call.
struct Session {
    Allocator heap = heapAllocator();
    LzmaDecoder d;
    OutputBlock block;
    // Held by reference, so the Built must outlive the session; a temporary passed to the
    // constructor would be gone before the first call.
    const Built& stream;
    // Bytes of stream.packed used so far, advanced by call.
    std::size_t offset = 0;

    // The decoder is constructed before it is allocated, and the buffer is attached before the
    // stream begins. EXPECT is used because the ASSERT macros return from the function and can't
    // stand in a constructor.
    Session(const Built& b, std::uint32_t size) : block(size), stream(b) {
        lzmaConstruct(d);
        EXPECT_EQ(lzmaAllocate(d, b.props.data(), 5, heap), ResultCode::Ok);
        d.dictionary = block.data.get();
        d.dictionaryCapacity = size;
        lzmaBeginStream(d);
    }

    // Releases the decoder's own memory through the allocator that supplied it; the buffer belongs
    // to block.
    ~Session() { lzmaFree(d, heap); }

    // One call offering the rest of the stream.
    ResultCode call(std::uint32_t limit, LzmaFinishMode mode, LzmaStatus& status,
                    std::uint32_t* used = nullptr) {
        // Passed as the bytes on offer and overwritten with the bytes used, so that the next call
        // goes on right behind them, after a failed call too.
        std::uint32_t size = static_cast<std::uint32_t>(stream.packed.size() - offset);
        const ResultCode rc =
            lzmaDecode(d, limit, stream.packed.data() + offset, size, mode, status);
        offset += size;
        if (used != nullptr) *used = size;
        return rc;
    }
};

// One stream with the outcome expected from it. outputSize is the size of the block, which may be
// larger than what the stream fills.
struct OutcomeCase {
    const char* name;
    Built stream;
    std::uint32_t outputSize;
    ResultCode result;
    LzmaStatus status;
    std::uint32_t written;  // writePos at the end
};

TEST(LzmaEdges, EndsAndFailsAsTheStreamSays) {
    // The first argument of match is the distance minus one: match(0, 273) copies from one byte
    // back, and after 10 literals match(9, 4) reaches the first byte while match(10, 4) points
    // before it. Once the output exceeds the dictionary, the dictionary size is the bound instead:
    // 4095 is accepted and 4096 refused.
    const OutcomeCase cases[] = {
        {"end marker only", build([](auto& e) { e.endMarker(); }), 0, ResultCode::Ok,
         LzmaStatus::StreamEnd, 0},
        {"end marker only, room left", build([](auto& e) { e.endMarker(); }), 10, ResultCode::Ok,
         LzmaStatus::StreamEnd, 0},
        {"end marker with length 273 still ends",
         build([](auto& e) { literals(e, "ab"), e.endMarker(273); }), 2, ResultCode::Ok,
         LzmaStatus::StreamEnd, 2},
        {"no end marker, buffer filled exactly", build([](auto& e) { literals(e, "abc"); }), 3,
         ResultCode::Ok, LzmaStatus::CleanLimit, 3},
        {"no end marker, room left: needs more input", build([](auto& e) { literals(e, "abc"); }),
         4, ResultCode::Ok, LzmaStatus::InputExhausted, 3},
        {"offset 1, length 273", build([](auto& e) { literals(e, "x"), e.match(0, 273); }), 274,
         ResultCode::Ok, LzmaStatus::CleanLimit, 274},
        {"repeat before any output", build([](auto& e) { e.repeat(0, 2); }), 10,
         ResultCode::DataError, LzmaStatus::Unset, 0},
        {"repeat of offset 3 before any output", build([](auto& e) { e.repeat(3, 5); }), 10,
         ResultCode::DataError, LzmaStatus::Unset, 0},
        {"single-byte repeat before any output", build([](auto& e) { e.shortRepeat(); }), 10,
         ResultCode::DataError, LzmaStatus::Unset, 0},
        {"match before any output", build([](auto& e) { e.match(0, 2); }), 10,
         ResultCode::DataError, LzmaStatus::Unset, 0},
        {"distance back to the first byte",
         build([](auto& e) { literals(e, 10), e.match(9, 4), e.endMarker(); }), 14, ResultCode::Ok,
         LzmaStatus::StreamEnd, 14},
        {"distance one past the first byte",
         build([](auto& e) { literals(e, 10), e.match(10, 4); }), 14, ResultCode::DataError,
         LzmaStatus::Unset, 10},
        {"window full: distance dictionary size - 1",
         build([](auto& e) { literals(e, 5000), e.match(4095, 3), e.endMarker(); },
               {3, 0, 2, 4096}),
         5003, ResultCode::Ok, LzmaStatus::StreamEnd, 5003},
        {"window full: distance dictionary size",
         build([](auto& e) { literals(e, 5000), e.match(4096, 3); }, {3, 0, 2, 4096}), 5003,
         ResultCode::DataError, LzmaStatus::Unset, 5000},
        // A match carries producedCount past the dictionary size inside one
        // run: later distances are bounded by the dictionary size at once.
        {"window filled by a match",
         build([](auto& e) { literals(e, 4090), e.match(100, 20), e.match(4100, 2); },
               {3, 0, 2, 4096}),
         4112, ResultCode::DataError, LzmaStatus::Unset, 4110},
        {"repeat kinds after a match", build([](auto& e) {
             // Eight literals and matches of 2, 3, 2 and 2 bytes give 17 bytes. The remembered
             // distances, latest first and less one, are then 1, 3, 5, 7.
             literals(e, "abcdefgh"), e.match(7, 2), e.match(5, 3), e.match(3, 2), e.match(1, 2);
             // A repeat moves its distance to the front. Index 3 takes 7 and leaves 7, 1, 3, 5;
             // index 2 takes 3 and leaves 3, 7, 1, 5; index 1 takes 7, and index 0 takes 7 again.
             // Lengths 4 + 3 + 2 + 5 and the single byte bring the output from 17 to 32, and the z
             // makes 33.
             e.repeat(3, 4), e.repeat(2, 3), e.repeat(1, 2), e.repeat(0, 5), e.shortRepeat();
             literals(e, "z"), e.endMarker();
         }),
         33, ResultCode::Ok, LzmaStatus::StreamEnd, 33},
        {"first byte not 0",
         [] {
             Built b = build([](auto& e) { literals(e, "abc"), e.endMarker(); });
             // The range coder's first byte is 0 in a valid stream, so this one must be refused
             // before anything is written.
             b.packed[0] = 1;
             return b;
         }(),
         3, ResultCode::DataError, LzmaStatus::Unset, 0},
        {"end marker decoded with code not 0",
         [] {
             Built b = build([](auto& e) { literals(e, "abc"), e.endMarker(); });
             // The marker itself still decodes, but the code value left after it is no longer 0.
             // All three bytes are therefore written before the error appears.
             b.packed.back() ^= 1;
             return b;
         }(),
         3, ResultCode::DataError, LzmaStatus::Unset, 3},
        {"fewer than 5 bytes",
         [] {
             Built b = build([](auto& e) { literals(e, "abc"); });
             // The range decoder starts from 5 bytes. With 4 no symbol can be decoded, which is a
             // request for more input and not an error.
             b.packed.resize(4);
             return b;
         }(),
         3, ResultCode::Ok, LzmaStatus::InputExhausted, 0},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        FeedOutcome first;
        for (Feed feed : AllFeeds) {
            SCOPED_TRACE(feedName(feed));
            const FeedOutcome out = feedLzma(c.stream.props, c.stream.packed, c.outputSize, feed);
            EXPECT_EQ(out.result, c.result);
            EXPECT_EQ(out.status, c.status);
            // The size is asserted first because the next comparison walks the whole output.
            ASSERT_EQ(out.output.size(), c.written);
            // Only the decoded part is compared: where a stream fails at its last match, the
            // encoder's history is longer than what the decoder wrote.
            EXPECT_TRUE(std::equal(out.output.begin(), out.output.end(), c.stream.output.begin()));
            if (c.result == ResultCode::Ok) {
                // The later feeds are compared with this one, so Whole has to come first in
                // AllFeeds.
                if (feed == Feed::Whole) first = out;
                EXPECT_EQ(out.used, first.used);
            }
        }
        // A stream that ended, by its marker or by filling the block, must have used its last
        // byte. One that still asks for input has no such end to check.
        if (c.result == ResultCode::Ok && c.status != LzmaStatus::InputExhausted) {
            EXPECT_EQ(first.used, c.stream.packed.size());
        }
    }
}

// "abc" and a 10-byte match at offset 2, then the end marker.
Built crossingMatch() {
    return build([](auto& e) { literals(e, "abc"), e.match(1, 10), e.endMarker(); });
}

TEST(LzmaEdges, MatchAcrossTheLimitResumesWithAny) {
    const Built b = crossingMatch();
    Session s(b, 13);
    LzmaStatus status = LzmaStatus::Unset;
    // Three literals and five match bytes reach the limit of 8, which leaves 10 - 5 = 5 bytes
    // pending.
    ASSERT_EQ(s.call(8, LzmaFinishMode::Any, status), ResultCode::Ok);
    EXPECT_EQ(status, LzmaStatus::OutputLimit);
    EXPECT_EQ(s.d.writePos, 8u);
    EXPECT_EQ(s.d.pendingMatchLength, 5u);
    // Same limit again: nothing more is written or used.
    std::uint32_t used = 99;
    // used starts at 99, so the 0 below must come from the call.
    ASSERT_EQ(s.call(8, LzmaFinishMode::Any, status, &used), ResultCode::Ok);
    EXPECT_EQ(status, LzmaStatus::OutputLimit);
    EXPECT_EQ(used, 0u);
    // The pending match is served first: three more bytes reach 11 and leave two.
    ASSERT_EQ(s.call(11, LzmaFinishMode::Any, status), ResultCode::Ok);
    EXPECT_EQ(s.d.writePos, 11u);
    EXPECT_EQ(s.d.pendingMatchLength, 2u);
    // Writes the last two match bytes and then reads the end marker, which End requires at the
    // limit.
    ASSERT_EQ(s.call(13, LzmaFinishMode::End, status), ResultCode::Ok);
    EXPECT_EQ(status, LzmaStatus::StreamEnd);
    EXPECT_TRUE(std::equal(b.output.begin(), b.output.end(), s.block.data.get()));
    EXPECT_EQ(std::string(b.output.begin(), b.output.end()), "abcbcbcbcbcbc");
    EXPECT_EQ(s.offset, b.packed.size());

    // After the end every call reports the end again and uses nothing.
    for (int i = 0; i < 2; ++i) {
        // offset is at the end of the stream by now, so these calls offer no input and the answer
        // must come from the decoder's state.
        ASSERT_EQ(s.call(13, LzmaFinishMode::End, status, &used), ResultCode::Ok);
        EXPECT_EQ(status, LzmaStatus::StreamEnd);
        EXPECT_EQ(used, 0u);
        EXPECT_EQ(s.d.writePos, 13u);
    }
}

TEST(LzmaEdges, MatchAcrossTheLimitFailsWithEnd) {
    const Built b = crossingMatch();
    Session s(b, 13);
    LzmaStatus status = LzmaStatus::Unset;
    // Five bytes of the match would still be owed at the limit, and End takes a limit as the place
    // where the stream must end.
    EXPECT_EQ(s.call(8, LzmaFinishMode::End, status), ResultCode::DataError);
    EXPECT_EQ(status, LzmaStatus::OutputLimit);
}

TEST(LzmaEdges, AtTheLimitWithEndOnlyTheEndMarkerIsAccepted) {
    struct Case {
        const char* name;
        Built stream;
        std::uint32_t limit;
        LzmaStatus status;
    };

    // The end marker is coded as a match. A literal or a repeat can therefore be refused from its
    // kind, with OutputLimit, while a new match has to be decoded before it turns out not to be
    // the marker, which leaves the status Unset.
    const Case cases[] = {
        {"literal after the limit", build([](auto& e) { literals(e, "abcd"); }), 3,
         LzmaStatus::OutputLimit},
        {"repeat after the limit", build([](auto& e) { literals(e, "abc"), e.repeat(0, 3); }), 3,
         LzmaStatus::OutputLimit},
        {"single-byte repeat after the limit",
         build([](auto& e) { literals(e, "abc"), e.shortRepeat(); }), 3, LzmaStatus::OutputLimit},
        {"new match after the limit", build([](auto& e) { literals(e, "abc"), e.match(1, 2); }), 3,
         LzmaStatus::Unset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (Feed feed : AllFeeds) {
            SCOPED_TRACE(feedName(feed));
            // The block is as large as the limit: nothing may be written past it.
            const FeedOutcome out = feedLzma(c.stream.props, c.stream.packed, c.limit, feed);
            EXPECT_EQ(out.result, ResultCode::DataError);
            EXPECT_EQ(out.status, c.status);
            EXPECT_EQ(out.output.size(), c.limit);
        }
        // With Any the same place is an ordinary stop.
        const FeedOutcome any =
            feedLzma(c.stream.props, c.stream.packed, c.limit, Feed::Whole, LzmaFinishMode::Any);
        // The caller may raise the limit later, so a symbol waiting behind it is no error here.
        EXPECT_EQ(any.result, ResultCode::Ok);
        EXPECT_EQ(any.status, LzmaStatus::OutputLimit);
    }
}

// A call writes only below its limit: the rest of the buffer may hold other
// data of the owner's. A 30-byte match at offset 20 is decoded at limits
// that end it, cut it, and take the rest of it up to a second limit.
TEST(LzmaEdges, WritesNothingPastTheLimit) {
    // 40 literals, a match of 30 and 32 more literals give 102 bytes, the match filling positions
    // 40 to 69.
    const Built b = build([](auto& e) {
        literals(e, 40), e.match(19, 30), literals(e, "0123456789abcdefghijklmnopqrstuv");
        e.endMarker();
    });
    const std::uint32_t size = static_cast<std::uint32_t>(b.output.size());

    struct Case {
        const char* name;
        std::vector<std::uint32_t> limits;  // with Any, then the end with End
    };

    // Limit 70 is just where the match ends. Limit 45 cuts it after 5 bytes with 25 to go, and 60
    // then takes 15 of those. Limit 41 leaves 29.
    const Case cases[] = {
        {"match ends at the limit", {70}},
        {"match cut by the limit", {45}},
        {"rest of a cut match up to a second limit", {45, 60}},
        {"match cut after its first byte", {41}},
    };
    constexpr std::uint8_t Untouched = 0xC5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(b, size);
        // Filled before the first call, so that a byte written beyond a limit shows up as a
        // changed value.
        std::memset(s.block.data.get(), Untouched, size);
        LzmaStatus status = LzmaStatus::Unset;
        for (const std::uint32_t limit : c.limits) {
            SCOPED_TRACE(limit);
            ASSERT_EQ(s.call(limit, LzmaFinishMode::Any, status), ResultCode::Ok);
            // Asserted because the area searched next begins at limit, and bytes missing below it
            // would go unnoticed there.
            ASSERT_EQ(s.d.writePos, limit);
            const std::uint8_t* rest = s.block.data.get() + limit;
            // Gives the distance from the limit to the first changed byte, or size - limit if
            // there is none, so a failure tells how far the write reached.
            EXPECT_EQ(std::find_if(rest, rest + (size - limit),
                                   [](std::uint8_t v) { return v != Untouched; }) -
                          rest,
                      size - limit)
                << "bytes past the limit before the first one written";
        }
        // Takes whatever is left of the match, the 32 literals and the marker, which shows that
        // the earlier stops lost nothing.
        ASSERT_EQ(s.call(size, LzmaFinishMode::End, status), ResultCode::Ok);
        EXPECT_EQ(status, LzmaStatus::StreamEnd);
        EXPECT_TRUE(std::equal(b.output.begin(), b.output.end(), s.block.data.get()));
    }
}

// The probe reports the kind of the next symbol, changes nothing, and needs
// exactly the bytes the real decoding uses, in either form of normalisation.
// The decoding reads from a copy of those bytes and one more, the most the
// branch-free form may read.
class ProbeAgrees : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ProbeAgrees, WithDecoding) {
    // Seventeen symbols: each kind appears, the single-byte repeat and the end marker included,
    // and the 200-byte match is decoded in one go.
    const Built b = build([](auto& e) {
        literals(e, "abcdefgh"), e.match(7, 2), e.match(5, 3), e.match(3, 2), e.repeat(2, 3);
        e.shortRepeat(), literals(e, "z"), e.repeat(1, 9), e.match(20, 200), e.endMarker();
    });
    Allocator heap = heapAllocator();
    LzmaDecoder d;
    lzmaConstruct(d);
    ASSERT_EQ(lzmaAllocate(d, b.props.data(), 5, heap), ResultCode::Ok);
    OutputBlock block(static_cast<std::uint32_t>(b.output.size()));
    d.dictionary = block.data.get();
    d.dictionaryCapacity = block.size;
    lzmaBeginStream(d);
    // decodeRun is called directly below, without lzmaDecode in front of it, so the test loads the
    // range decoder and resets the probabilities itself.
    startRangeDecoder(d, b.packed.data());
    resetModel(d);
    // One entry for each symbol in order. The single-byte repeat counts as Repeat and the end
    // marker as Match, since the probe tells kinds apart and not what a match means.
    const ProbeResult expected[] = {
        ProbeResult::Literal, ProbeResult::Literal, ProbeResult::Literal, ProbeResult::Literal,
        ProbeResult::Literal, ProbeResult::Literal, ProbeResult::Literal, ProbeResult::Literal,
        ProbeResult::Match,   ProbeResult::Match,   ProbeResult::Match,   ProbeResult::Repeat,
        ProbeResult::Repeat,  ProbeResult::Literal, ProbeResult::Repeat,  ProbeResult::Match,
        ProbeResult::Match};
    // The first five bytes went into the range decoder, so the symbols' bytes start after them.
    const std::uint8_t* in = b.packed.data() + 5;
    const std::uint8_t* end = b.packed.data() + b.packed.size();
    for (ProbeResult kind : expected) {
        // Saved with the range and code values to show that probing, however often, leaves the
        // model and the range decoder as they were.
        const std::vector<std::uint16_t> before(d.probabilities,
                                                d.probabilities + d.probabilityCount);
        const std::uint32_t range = d.rangeSize;
        const std::uint32_t code = d.codeValue;
        // Find the fewest bytes the probe accepts.
        std::uint32_t need = 0;
        // Grows the input one byte at a time from zero, so need ends as the smallest amount the
        // probe accepts. It can be 0 when the range decoder already holds enough for the symbol.
        while (probeNextSymbol(d, in, need) == ProbeResult::NeedMore) {
            ASSERT_LE(need, LzmaMaxSymbolInput);
            ASSERT_LT(in + need, end + 1);
            ++need;
        }
        EXPECT_EQ(probeNextSymbol(d, in, need), kind);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), d.probabilities));
        EXPECT_EQ(d.rangeSize, range);
        EXPECT_EQ(d.codeValue, code);
        // Decode that symbol from a copy of exactly `need` bytes and a pad byte.
        std::vector<std::uint8_t> piece(in, in + need);
        // Gives the branch-free form a byte to read ahead. It isn't part of the stream, and the
        // cursor check below shows that it is not counted as used.
        piece.push_back(0xA5);
        d.inputCursor = piece.data();
        // Set anew for each symbol because a run may choose the other form for the next one.
        d.normalizeWithoutBranch = GetParam();
        // With the start of the piece as input limit, the run stops after one symbol. The output
        // limit is the whole block, so no match is cut.
        ASSERT_EQ(decodeRun(d, block.size, piece.data()), ResultCode::Ok);
        EXPECT_EQ(d.inputCursor, piece.data() + need);
        in += need;
    }
    // The marker leaves its mark in the pending length, and a correctly ended stream leaves a code
    // value of 0.
    EXPECT_EQ(d.pendingMatchLength, LzmaStreamOver);
    EXPECT_EQ(d.codeValue, 0u);
    EXPECT_EQ(in, end);
    lzmaFree(d, heap);
}

// Runs the test once for each form and names the runs by form, since the bare parameter would
// appear as 0 or 1.
INSTANTIATE_TEST_SUITE_P(LzmaEdges, ProbeAgrees, ::testing::Values(0u, 1u), [](const auto& info) {
    return std::string(info.param != 0 ? "BranchFree" : "Branch");
});

}  // namespace
}  // namespace qv::test
