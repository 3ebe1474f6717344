// Chunk headers, reset rules and chunk ends of LZMA2 streams built by hand
// from the test encoder's chunk output.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "lzma/lzma2_decoder.h"
#include "lzma/lzma2_internal.h"
#include "tests/lzma/lzma_feed.h"
#include "tests/support/lzma_test_encoder.h"
#include "tests/support/test_data.h"

namespace qv::test {
namespace {

// Writes chunks while keeping the encoder's state in step with what a
// decoder does at each reset level.
struct ChunkedStream {
    // The options are lc 3, lp 0, pb 2 and a 1 MiB dictionary. The tests decode these streams with
    // property byte 0x10, which stands for the same size: 2 << (16 / 2 + 11) = 1048576.
    LzmaTestEncoder encoder{TestEncoderOptions{3, 0, 2, 1u << 20}};
    std::vector<std::uint8_t> bytes;

    // Adds an LZMA chunk that keeps the current properties. Level 0 continues the model of the
    // chunk before, 1 resets the state, 2 also carries a properties byte, and 3 resets the
    // dictionary as well. The encoder has to be reset before encode, or its probabilities would
    // differ from those the decoder starts the chunk with.
    ChunkedStream& lzma(std::uint32_t level, const std::vector<std::uint8_t>& data) {
        if (level == 3) encoder.resetDictionary();
        if (level == 1 || level == 2) encoder.resetState();
        encoder.encode(data);
        // flush closes the range coder, because each LZMA chunk starts a new one and its header
        // states the packed size of that chunk alone.
        appendLzmaChunk(bytes, level, static_cast<std::uint32_t>(data.size()), encoder.flush(),
                        encoder.propertiesByte());
        return *this;
    }

    // A chunk with new properties (levels 2 and 3).
    ChunkedStream& lzmaWith(std::uint32_t level, std::uint32_t lc, std::uint32_t lp,
                            std::uint32_t pb, const std::vector<std::uint8_t>& data) {
        if (level == 3) encoder.resetDictionary();
        // setProperties stands in for resetState here: a chunk that brings new properties also
        // starts from a fresh model, and the level 2 case decodes only if the encoder does the
        // same.
        encoder.setProperties(lc, lp, pb);
        encoder.encode(data);
        appendLzmaChunk(bytes, level, static_cast<std::uint32_t>(data.size()), encoder.flush(),
                        encoder.propertiesByte());
        return *this;
    }

    // Adds a chunk of uncompressed bytes. They still go through the encoder, since later matches
    // may reach back into them and size() must count them, but they leave the probabilities alone.
    ChunkedStream& stored(bool reset, const std::vector<std::uint8_t>& data) {
        if (reset) encoder.resetDictionary();
        encoder.appendStored(data.data(), data.size());
        appendStoredChunk(bytes, reset, data.data(), static_cast<std::uint32_t>(data.size()));
        return *this;
    }

    // Appends bytes the encoder knows nothing of, so history() and size() stay as they were. A
    // case built only from raw bytes therefore has to give its own output size.
    ChunkedStream& raw(std::initializer_list<std::uint8_t> b) {
        bytes.insert(bytes.end(), b);
        return *this;
    }

    // A zero control byte ends an LZMA2 stream.
    ChunkedStream& end() { return raw({0x00}); }

    // Counts the whole output, including what came before a dictionary reset, because history() is
    // also what the decoded bytes are compared with.
    std::uint32_t size() const { return static_cast<std::uint32_t>(encoder.history().size()); }
};

std::vector<std::uint8_t> text(std::size_t n, std::uint32_t seed = 1) {
    return makeTextData(n, seed);
}

struct Lzma2Case {
    const char* name;
    ChunkedStream stream;
    ResultCode result;
    LzmaStatus status;
    std::int64_t outputSize = -1;  // -1: the stream's own output size
};

// The rows follow two rules: the first chunk must reset the dictionary, and after a stored chunk
// has done so, the next LZMA chunk must bring properties, so level 2 or 3. Levels 0 and 1 are
// valid only once properties are known.
TEST(Lzma2Decode, FollowsChunkHeadersAndResetRules) {
    const std::vector<std::uint8_t> a = text(3000, 1);
    const std::vector<std::uint8_t> b = text(2000, 2);
    const std::vector<std::uint8_t> c = text(1500, 3);
    // The chained calls return a reference to a temporary ChunkedStream. Initialising the stream
    // member copies it before the temporary dies at the end of the full expression.
    const Lzma2Case cases[] = {
        {"end byte only", ChunkedStream().end(), ResultCode::Ok, LzmaStatus::StreamEnd},
        {"stored chunk with reset", ChunkedStream().stored(true, a).end(), ResultCode::Ok,
         LzmaStatus::StreamEnd},
        {"first chunk stored without reset", ChunkedStream().stored(false, a).end(),
         ResultCode::DataError, LzmaStatus::Unset},
        {"first chunk at level 0", ChunkedStream().lzma(0, a).end(), ResultCode::DataError,
         LzmaStatus::Unset},
        {"first chunk at level 1", ChunkedStream().lzma(1, a).end(), ResultCode::DataError,
         LzmaStatus::Unset},
        {"first chunk at level 2", ChunkedStream().lzma(2, a).end(), ResultCode::DataError,
         LzmaStatus::Unset},
        {"first chunk at level 3", ChunkedStream().lzma(3, a).end(), ResultCode::Ok,
         LzmaStatus::StreamEnd},
        // The end of the chunk before was reported as OutputLimit.
        {"control 0x03", ChunkedStream().lzma(3, a).raw({0x03, 0, 0}), ResultCode::DataError,
         LzmaStatus::OutputLimit},
        // The end of the chunk before was reported as OutputLimit.
        {"control 0x7F", ChunkedStream().lzma(3, a).raw({0x7F, 0, 0}), ResultCode::DataError,
         LzmaStatus::OutputLimit},
        {"stored reset, then level 1: properties needed",
         ChunkedStream().stored(true, a).lzma(1, b).end(), ResultCode::DataError,
         LzmaStatus::Unset},
        {"stored reset, then level 2", ChunkedStream().stored(true, a).lzma(2, b).end(),
         ResultCode::Ok, LzmaStatus::StreamEnd},
        {"levels 3, 0, 1, 2, 3",
         ChunkedStream().lzma(3, a).lzma(0, b).lzma(1, c).lzma(2, a).lzma(3, b).end(),
         ResultCode::Ok, LzmaStatus::StreamEnd},
        // The stored chunk leaves the model as it was for the level 0 chunk.
        {"stored without reset between LZMA chunks",
         ChunkedStream().lzma(3, a).stored(false, b).lzma(0, c).lzma(0, a).end(), ResultCode::Ok,
         LzmaStatus::StreamEnd},
        {"stored without reset, then stored with reset, then level 2",
         ChunkedStream().stored(true, a).stored(false, b).stored(true, c).lzma(2, a).end(),
         ResultCode::Ok, LzmaStatus::StreamEnd},
        {"properties lc 0 lp 4 pb 4", ChunkedStream().lzmaWith(3, 0, 4, 4, a).end(), ResultCode::Ok,
         LzmaStatus::StreamEnd},
        {"new properties at level 2",
         ChunkedStream().lzma(3, a).lzmaWith(2, 1, 1, 0, b).lzma(0, c).end(), ResultCode::Ok,
         LzmaStatus::StreamEnd},
        {"properties lc 4 lp 1",
         [] {
             ChunkedStream s;
             // Level 3 with 0 + 1 unpacked bytes and 5 + 1 packed bytes, which are the six zeros
             // at the end. The properties byte 13 means lc 4, lp 1, pb 0, and LZMA2 limits lc + lp
             // to 4.
             s.raw({0xE0, 0, 0, 0, 5, 4 + 9 * 1, 0, 0, 0, 0, 0, 0});
             return s;
         }(),
         ResultCode::DataError, LzmaStatus::Unset, 1},
        {"properties 225",
         [] {
             ChunkedStream s;
             // Valid properties bytes end at 8 + 9 * (4 + 5 * 4) = 224, so 225 is the first one
             // out of range.
             s.raw({0xE0, 0, 0, 0, 5, 225, 0, 0, 0, 0, 0, 0});
             return s;
         }(),
         ResultCode::DataError, LzmaStatus::Unset, 1},
        {"no end byte", ChunkedStream().lzma(3, a).lzma(0, b), ResultCode::Ok,
         LzmaStatus::InputExhausted},
        {"chunk larger than the output", ChunkedStream().lzma(3, a).end(), ResultCode::DataError,
         LzmaStatus::OutputLimit, 2999},
        {"stored chunk larger than the output", ChunkedStream().stored(true, a).end(),
         ResultCode::DataError, LzmaStatus::Unset, 2999},
        {"output larger than the stream", ChunkedStream().lzma(3, a).end(), ResultCode::Ok,
         LzmaStatus::StreamEnd, 3001},
    };
    for (const Lzma2Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t outputSize =
            c.outputSize >= 0 ? static_cast<std::uint32_t>(c.outputSize) : c.stream.size();
        // Keeps the result of Feed::Whole as the measure for the other feeds. This relies on
        // AllFeeds starting with Feed::Whole; otherwise the first comparison would be with an
        // empty outcome.
        FeedOutcome whole;
        for (Feed feed : AllFeeds) {
            SCOPED_TRACE(feedName(feed));
            const FeedOutcome out = feedLzma2(0x10, c.stream.bytes, outputSize, feed);
            EXPECT_EQ(out.result, c.result);
            // After a failure the status is whatever an earlier step left.
            if (c.result == ResultCode::Ok || feed == Feed::Whole) {
                EXPECT_EQ(out.status, c.status);
            }
            const std::vector<std::uint8_t>& expected = c.stream.encoder.history();
            // A failed decode may stop early, so its output has to be a prefix of the history. The
            // length check comes first and ends the test, because std::equal would otherwise read
            // past the end of expected.
            ASSERT_LE(out.output.size(), expected.size());
            EXPECT_TRUE(std::equal(out.output.begin(), out.output.end(), expected.begin()));
            if (c.result == ResultCode::Ok) {
                EXPECT_EQ(out.output.size(), expected.size());
                if (feed == Feed::Whole) whole = out;
                EXPECT_EQ(out.used, whole.used);
                // Success means that the input was used to its last byte, also in the case without
                // an end byte, where the decoder stops after the second chunk and waits for more.
                EXPECT_EQ(out.used, c.stream.bytes.size());
            }
        }
    }
}

// Chunks whose stated sizes disagree with their data.
TEST(Lzma2Decode, RequiresChunksToEndCleanlyAtTheirSizes) {
    const std::vector<std::uint8_t> a = text(4000, 4);
    LzmaTestEncoder encoder(TestEncoderOptions{3, 0, 2, 1u << 20});
    encoder.encode(a);
    const std::vector<std::uint8_t> packed = encoder.flush();
    // Encodes the same data with the same options, so the two streams differ by the end marker and
    // one properties byte serves both.
    LzmaTestEncoder marked(TestEncoderOptions{3, 0, 2, 1u << 20});
    marked.encode(a);
    marked.endMarker();
    const std::vector<std::uint8_t> withMarker = marked.flush();
    const std::uint8_t props = encoder.propertiesByte();

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        ResultCode result;
        LzmaStatus status;
    };

    std::vector<Case> cases;
    {
        std::vector<std::uint8_t> s;
        // The header promises 3999 bytes while the packed data codes 4000, so the chunk reaches
        // its unpacked size with its range coder unfinished.
        appendLzmaChunk(s, 3, 3999, packed, props);
        s.push_back(0);
        cases.push_back({"unpacked size one short", s, ResultCode::DataError, LzmaStatus::Unset});
    }
    {
        std::vector<std::uint8_t> longer = packed;
        // The extra byte counts as part of the chunk, since the header takes its packed size from
        // this vector. All 4000 bytes come out with one packed byte left over.
        longer.push_back(0);
        std::vector<std::uint8_t> s;
        appendLzmaChunk(s, 3, 4000, longer, props);
        s.push_back(0);
        cases.push_back({"packed size one long", s, ResultCode::DataError, LzmaStatus::Unset});
    }
    {
        // The header again agrees with the vector, but the range coder lacks its last byte. This
        // is expected as a call for more input, not as a data error, even though the end byte
        // follows; a caller has to look at the status to notice it.
        std::vector<std::uint8_t> shorter(packed.begin(), packed.end() - 1);
        std::vector<std::uint8_t> s;
        appendLzmaChunk(s, 3, 4000, shorter, props);
        s.push_back(0);
        cases.push_back({"packed size one short", s, ResultCode::Ok, LzmaStatus::InputExhausted});
    }
    {
        std::vector<std::uint8_t> s;
        // LZMA2 states the size of each chunk, so an LZMA end marker inside one is an error even
        // when the data before it is complete.
        appendLzmaChunk(s, 3, 4000, withMarker, props);
        s.push_back(0);
        cases.push_back(
            {"end marker inside the chunk", s, ResultCode::DataError, LzmaStatus::StreamEnd});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (Feed feed : AllFeeds) {
            SCOPED_TRACE(feedName(feed));
            const FeedOutcome out = feedLzma2(0x10, c.bytes, 4000, feed);
            EXPECT_EQ(out.result, c.result);
            if (c.result == ResultCode::Ok) {
                EXPECT_EQ(out.status, c.status);
            }
        }
    }
}

// Drives the header state machine one byte at a time without any stream data. One decoder serves
// all headers, so needProperties and the sizes carry over from one feed call to the next and the
// order of the checks matters.
TEST(Lzma2Decode, ReadsChunkHeaderFields) {
    Lzma2Decoder d{};
    // Starts a new header by setting the phase, which also leaves Corrupt or ChunkStart behind,
    // and returns the phase after the last byte.
    auto feed = [&](std::initializer_list<std::uint8_t> header) {
        d.phase = Lzma2Phase::ReadControl;
        for (std::uint8_t b : header) d.phase = consumeHeaderByte(d, b);
        return d.phase;
    };
    d.needProperties = 1;
    // Control 0xFF is level 3 with 0x1F as the top five bits of the size. Sizes are stored minus
    // one: 0x1FFFFF + 1 = 2097152 unpacked and 0xFFFF + 1 = 65536 packed, the largest an LZMA
    // chunk can state.
    EXPECT_EQ(feed({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), Lzma2Phase::ReadProperties);
    EXPECT_EQ(d.unpackedLeft, 2097152u);
    EXPECT_EQ(d.packedLeft, 65536u);
    // Stored chunks have a three byte header with a 16 bit size and no packed size, so the header
    // is complete after the third byte.
    EXPECT_EQ(feed({0x01, 0xFF, 0xFF}), Lzma2Phase::ChunkStart);
    EXPECT_EQ(d.unpackedLeft, 65536u);
    EXPECT_EQ(feed({0x02, 0x00, 0x00}), Lzma2Phase::ChunkStart);
    EXPECT_EQ(d.unpackedLeft, 1u);
    // Level 0 brings no properties, and needProperties is still 1 because no header so far has got
    // as far as its properties byte.
    EXPECT_EQ(feed({0x80, 0x00, 0x00, 0x00, 0x00}), Lzma2Phase::Corrupt);  // properties needed
    d.needProperties = 0;
    // 0xA1 is level 1 with 1 as the top size bits: 0x12345 + 1 = 0x12346 unpacked and 0x6789 + 1 =
    // 0x678A packed.
    EXPECT_EQ(feed({0xA1, 0x23, 0x45, 0x67, 0x89}), Lzma2Phase::ChunkStart);
    EXPECT_EQ(d.unpackedLeft, 0x12346u);
    EXPECT_EQ(d.packedLeft, 0x678Au);
    // 216 = 0 + 9 * (4 + 5 * 4), so lc 0, lp 4, pb 4, which just meets the lc + lp limit of 4.
    EXPECT_EQ(feed({0xC0, 0, 0, 0, 0, 216}), Lzma2Phase::ChunkStart);
    EXPECT_EQ(d.lzma.properties.literalContextBits, 0u);
    EXPECT_EQ(d.lzma.properties.literalPosBits, 4u);
    EXPECT_EQ(d.lzma.properties.posBits, 4u);
    // 13 = 4 + 9 * 1 gives lc + lp = 5, one above the limit.
    EXPECT_EQ(feed({0xC0, 0, 0, 0, 0, 13}), Lzma2Phase::Corrupt);
    EXPECT_EQ(feed({0x00}), Lzma2Phase::StreamEnded);
    // Chunk data is not read through consumeHeaderByte, so a byte that arrives in this phase
    // counts as corrupt.
    d.phase = Lzma2Phase::ChunkData;
    EXPECT_EQ(consumeHeaderByte(d, 0), Lzma2Phase::Corrupt);
}

TEST(Lzma2Decode, StopsAtTheLimitWithAny) {
    ChunkedStream s;
    const std::vector<std::uint8_t> a = text(5000, 6);
    s.lzma(3, a).stored(false, a).end();
    // The limit lies 2000 bytes into the stored chunk. With LzmaFinishMode::Any, reaching it is a
    // success although the chunk and the stream go on.
    const FeedOutcome out = feedLzma2(0x10, s.bytes, 7000, Feed::Whole, LzmaFinishMode::Any);
    EXPECT_EQ(out.result, ResultCode::Ok);
    EXPECT_EQ(out.status, LzmaStatus::OutputLimit);
    ASSERT_EQ(out.output.size(), 7000u);
    EXPECT_TRUE(std::equal(out.output.begin(), out.output.end(), s.encoder.history().begin()));
}

// lzma2Decode writes only below the limit it is given, also where an LZMA
// chunk, or the piece of one that the limit leaves, ends with a match.
TEST(Lzma2Decode, WritesNothingPastTheLimit) {
    ChunkedStream s;
    for (int i = 0; i < 40; ++i) s.encoder.literal(static_cast<std::uint8_t>('A' + i));
    // The first argument is the distance minus one, so byte 40 copies byte 20. The length of 30
    // exceeds the distance of 20, which makes the match read bytes it has just written itself.
    s.encoder.match(19, 30);  // bytes 40..69
    appendLzmaChunk(s.bytes, 3, 70, s.encoder.flush(), s.encoder.propertiesByte());
    s.stored(false, text(40, 9)).end();
    // 70 bytes from the LZMA chunk and 40 stored ones, 110 in all.
    const std::uint32_t size = s.size();
    constexpr std::uint8_t Untouched = 0xC5;
    for (const std::uint32_t limit : {70u, 50u}) {  // the chunk's end, inside its match
        SCOPED_TRACE(limit);
        Allocator heap = heapAllocator();
        Lzma2Decoder d;
        lzmaConstruct(d.lzma);
        ASSERT_EQ(lzma2Allocate(d, 0x10, heap), ResultCode::Ok);
        OutputBlock block(size);
        std::memset(block.data.get(), Untouched, size);
        // The output block serves as the dictionary, so decoded bytes land in it directly and
        // matches read from it. It is larger than either limit, which lets the test see a write
        // past the limit without leaving the block.
        d.lzma.dictionary = block.data.get();
        d.lzma.dictionaryCapacity = size;
        lzma2BeginStream(d);
        // Passed in as the number of bytes available and handed back as the number consumed.
        std::uint32_t used = static_cast<std::uint32_t>(s.bytes.size());
        LzmaStatus status = LzmaStatus::Unset;
        EXPECT_EQ(lzma2Decode(d, limit, s.bytes.data(), used, LzmaFinishMode::Any, status),
                  ResultCode::Ok);
        EXPECT_EQ(status, LzmaStatus::OutputLimit);
        EXPECT_EQ(d.lzma.writePos, limit);
        const std::uint8_t* past = block.data.get() + limit;
        // find_if returns the end when no byte has changed, so the difference must be the full
        // rest: 40 bytes for limit 70 and 60 for limit 50.
        EXPECT_EQ(std::find_if(past, past + (size - limit),
                               [](std::uint8_t v) { return v != Untouched; }) -
                      past,
                  size - limit)
            << "bytes past the limit before the first one written";
        std::uint32_t rest = static_cast<std::uint32_t>(s.bytes.size()) - used;
        // Continues with the unread input. At limit 50 the match has written 10 of its 30 bytes,
        // so the decoder must have kept the other 20 for this call. LzmaFinishMode::End now asks
        // for the end of the stream too.
        EXPECT_EQ(lzma2Decode(d, size, s.bytes.data() + used, rest, LzmaFinishMode::End, status),
                  ResultCode::Ok);
        EXPECT_EQ(status, LzmaStatus::StreamEnd);
        EXPECT_TRUE(
            std::equal(block.data.get(), block.data.get() + size, s.encoder.history().begin()));
        lzmaFree(d.lzma, heap);
    }
}

// A dictionary reset makes earlier output unreachable for matches.
TEST(Lzma2Decode, DictionaryResetHidesEarlierOutput) {
    ChunkedStream s;
    s.stored(true, text(100));
    // Resets the encoder by hand because the chunk is not built with lzma(). The level 3 header
    // below makes the decoder do the same.
    s.encoder.resetDictionary();
    for (int i = 0; i < 5; ++i) s.encoder.literal('q');
    // An argument of 5 is a distance of 6, with only 5 bytes written since the reset.
    s.encoder.match(5, 2);  // reaches one byte before the reset
    appendLzmaChunk(s.bytes, 3, 7, s.encoder.flush(), s.encoder.propertiesByte());
    s.end();
    for (Feed feed : AllFeeds) {
        const FeedOutcome out = feedLzma2(0x10, s.bytes, 107, feed);
        EXPECT_EQ(out.result, ResultCode::DataError);
        // 100 stored bytes and 5 literals. The match is refused before it writes anything.
        EXPECT_EQ(out.output.size(), 105u);
    }
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// A stored chunk that fills the window bounds later distances by the
// dictionary size (property byte 0: 4096 bytes).
TEST(Lzma2Decode, StoredChunkFillsTheWindow) {
    const std::vector<std::uint8_t> stored = text(5000, 7);
    // These are distances minus one: 4095 reaches back exactly 4096 bytes, the size of the
    // dictionary, and 4096 one byte further. Since 5000 bytes come before the match, only the
    // dictionary size can rule out the second.
    for (const std::uint32_t distance : {4095u, 4096u}) {
        SCOPED_TRACE(distance);
        LzmaTestEncoder e(TestEncoderOptions{3, 0, 2, 4096});
        std::vector<std::uint8_t> s;
        e.resetDictionary();
        e.appendStored(stored.data(), 4000);
        appendStoredChunk(s, true, stored.data(), 4000);
        e.appendStored(stored.data() + 4000, 1000);
        appendStoredChunk(s, false, stored.data() + 4000, 1000);
        // A stored chunk reset the dictionary, so the first LZMA chunk has to carry properties.
        // Level 2 does that and starts from a fresh model, which the encoder must match.
        e.resetState();
        // With 4095 the match starts at byte 5000 - 4096 = 904. Three bytes and the literal after
        // it make the 4 unpacked bytes in the header.
        e.match(distance, 3);
        e.literal('x');
        appendLzmaChunk(s, 2, 4, e.flush(), e.propertiesByte());
        s.push_back(0);
        for (Feed feed : AllFeeds) {
            SCOPED_TRACE(feedName(feed));
            const FeedOutcome out = feedLzma2(0, s, 5004, feed);
            if (distance == 4095) {
                EXPECT_EQ(out.result, ResultCode::Ok);
                EXPECT_EQ(out.status, LzmaStatus::StreamEnd);
                EXPECT_TRUE(out.output == e.history());
            } else {
                EXPECT_EQ(out.result, ResultCode::DataError);
                // The stored bytes remain, and nothing of the refused match is written.
                EXPECT_EQ(out.output.size(), 5000u);
            }
        }
    }
}

}  // namespace
}  // namespace qv::test
