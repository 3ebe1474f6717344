// Round trips: streams from the reference encoder and from the test encoder
// decode byte-exactly whichever way their input is cut into pieces.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lzma/lzma2_decoder.h"
#include "lzma/lzma_decoder.h"
#include "tests/lzma/lzma_feed.h"
#include "tests/support/lzma_test_encoder.h"
#include "tests/support/reference_oracle.h"
#include "tests/support/test_allocators.h"
#include "tests/support/test_data.h"

namespace qv::test {
namespace {

using DataMaker = std::vector<std::uint8_t> (*)(std::size_t, std::uint32_t);

// A row of the round trip table. expectRoundTrip calls make with size and a fixed seed, encodes
// the result with options, and decodes it once for each kind of feed.
struct RoundTripCase {
    const char* name;
    DataMaker make;
    std::size_t size;
    OracleOptions options;
    bool byteByByte;  // worth feeding one byte per call (kept to the smaller cases)
};

// Sets the preset alone; dictionary size, lc, lp and pb stay at whatever OracleOptions starts
// with, so these rows run with the reference encoder's own choice of properties.
OracleOptions fast(std::uint32_t preset) {
    OracleOptions o;
    o.preset = preset;
    return o;
}

// Fixes all the properties by hand over preset 2, for rows that test a small dictionary or an
// unusual split of context bits.
OracleOptions withProps(std::uint32_t dict, int lc, int lp, int pb) {
    OracleOptions o;
    o.preset = 2;
    o.dictionarySize = dict;
    o.lc = lc;
    o.lp = lp;
    o.pb = pb;
    return o;
}

// Repeats of a random pattern of 1 to 7 bytes, 1 to 600 bytes long, between
// a few random bytes: matches at every offset below 8, short and long.
std::vector<std::uint8_t> makeShortPeriods(std::size_t size, std::uint32_t seed) {
    TestRandom rng(seed + 11);
    std::vector<std::uint8_t> out;
    while (out.size() < size) {
        // Seven bytes hold the longest period, since 1 + below(7) gives 1 to 7.
        std::uint8_t pattern[7];
        const std::uint32_t period = 1 + rng.below(7);
        for (std::uint32_t i = 0; i < period; ++i)
            pattern[i] = static_cast<std::uint8_t>(rng.next());
        // About one round in three may run up to 600 bytes, the others stop at 40. A length below
        // the period is possible too: period 7 with length 3 writes just the first three pattern
        // bytes.
        const std::uint32_t length = 1 + rng.below(rng.below(3) == 0 ? 600 : 40);
        // The index wraps at the period, so with period 3 the bytes run p0 p1 p2 p0 p1 and a match
        // at distance 3 can cover all but the first three.
        for (std::uint32_t i = 0; i < length; ++i) out.push_back(pattern[i % period]);
        // The count is drawn once, when the loop starts, and gives 0 to 3 separating bytes.
        for (std::uint32_t i = rng.below(4); i > 0; --i)
            out.push_back(static_cast<std::uint8_t>(rng.next()));
    }
    // The last round can overshoot, by up to 602 bytes when one byte was missing and 600 + 3 were
    // added, so the tail is cut to the exact size. For size 0 the loop never runs and the result
    // is empty.
    out.resize(size);
    return out;
}

// Sizes sit one byte below, at and one byte above 16 KiB and 256 KiB. Several rows have a
// dictionary far smaller than the data, so the distance limit matters long before the output ends.
// The sum lc + lp stays at 4 or below in each row, which lets both coders use the whole table.
const RoundTripCase RoundTripCases[] = {
    {"empty", makeTextData, 0, fast(6), true},
    {"one byte", makeTextData, 1, fast(6), true},
    {"text below 16 KiB", makeTextData, 16383, fast(6), true},
    {"text at 16 KiB", makeTextData, 16384, fast(6), true},
    {"text above 16 KiB", makeTextData, 16385, fast(9), true},
    {"executable 40 KiB", makeExecutableData, 40000, fast(6), true},
    {"synthetic x86 30 KiB", makeSyntheticX86, 30000, fast(6), true},
    {"random 20 KiB", makeRandomData, 20000, fast(6), true},
    {"runs 50 KiB", makeRunData, 50000, fast(6), true},
    {"patterns of period 1 to 7", makeShortPeriods, 60000, fast(6), true},
    {"text below 256 KiB", makeTextData, 262143, fast(3), false},
    {"executable at 256 KiB", makeExecutableData, 262144, fast(3), false},
    {"runs above 256 KiB", makeRunData, 262145, fast(3), false},
    {"text 3 MiB", makeTextData, 3u << 20, fast(1), false},
    {"executable 2 MiB, dictionary 64 KiB", makeExecutableData, 2u << 20,
     withProps(1u << 16, 3, 0, 2), false},
    {"text, dictionary 4 KiB", makeTextData, 100000, withProps(4096, 3, 0, 2), true},
    {"text, dictionary 4 KiB + 1 byte", makeTextData, 60000, withProps(4097, 3, 0, 2), false},
    {"text lc 0 lp 0 pb 0", makeTextData, 30000, withProps(1u << 20, 0, 0, 0), true},
    {"executable lc 3 lp 0 pb 0", makeExecutableData, 60000, withProps(1u << 20, 3, 0, 0), true},
    {"text lc 4 lp 0 pb 4", makeTextData, 30000, withProps(1u << 20, 4, 0, 4), false},
    {"executable lc 0 lp 4 pb 4", makeExecutableData, 30000, withProps(1u << 20, 0, 4, 4), true},
    {"executable lc 1 lp 3 pb 1", makeExecutableData, 30000, withProps(1u << 20, 1, 3, 1), false},
    {"runs lc 2 lp 2 pb 3", makeRunData, 30000, withProps(1u << 20, 2, 2, 3), false},
};

// Encodes one row with the reference encoder and decodes it with the matching decoder. Everything
// expected here is independent of the feed: cutting the input differently must change neither the
// result, the status, the bytes used nor the output.
void expectRoundTrip(OracleCoder coder, const RoundTripCase& c) {
    const std::vector<std::uint8_t> data = c.make(c.size, 1);
    std::vector<std::uint8_t> props;
    // The encoder also hands back the property bytes, which the decoder needs because the raw
    // stream doesn't carry them in front.
    const std::vector<std::uint8_t> packed = oracleEncode(coder, data, c.options, &props);
    const std::uint32_t size = static_cast<std::uint32_t>(data.size());
    for (Feed feed : AllFeeds) {
        if (feed == Feed::ByteByByte && !c.byteByByte) continue;
        SCOPED_TRACE(feedName(feed));
        // LZMA takes the whole property block, LZMA2 a single byte that codes the dictionary size;
        // its lc, lp and pb travel inside the stream.
        const FeedOutcome out = coder == OracleCoder::Lzma1
                                    ? feedLzma(props, packed, size, feed)
                                    : feedLzma2(props[0], packed, size, feed);
        EXPECT_EQ(out.result, ResultCode::Ok);
        // The output size equals the data size, so a decoder that merely stopped when the block
        // was full would report something else. StreamEnd shows that it also read the end of the
        // stream.
        EXPECT_EQ(out.status, LzmaStatus::StreamEnd);
        EXPECT_EQ(out.used, packed.size());
        // Comparing inside EXPECT_TRUE keeps a failure to one short message instead of a print of
        // the vectors' elements.
        EXPECT_TRUE(out.output == data) << "output differs";
    }
}

TEST(LzmaDecode, DecodesReferenceStreamsInAnyPieces) {
    for (const RoundTripCase& c : RoundTripCases) {
        SCOPED_TRACE(c.name);
        expectRoundTrip(OracleCoder::Lzma1, c);
    }
}

TEST(Lzma2Decode, DecodesReferenceStreamsInAnyPieces) {
    for (const RoundTripCase& c : RoundTripCases) {
        // LZMA2 permits lc + lp up to 4 at most, so a row beyond that could run with LZMA alone. A
        // negative lc counts as not set and passes.
        if (c.options.lc >= 0 && c.options.lc + c.options.lp > 4) continue;
        SCOPED_TRACE(c.name);
        expectRoundTrip(OracleCoder::Lzma2, c);
    }
}

// The test encoder reaches every symbol kind, ends streams with or without end
// marker, and uses lc + lp above 4, which the reference encoder refuses.
TEST(LzmaDecode, DecodesTestEncoderStreams) {
    struct Case {
        const char* name;
        // The braces below fill lc, lp, pb and the dictionary size in that order, and empty braces
        // give lc 3, lp 0, pb 2.
        TestEncoderOptions options;
        bool endMarker;
    };

    const Case cases[] = {
        {"lc 3 lp 0 pb 2 without end marker", {}, false},
        {"lc 3 lp 0 pb 2 with end marker", {}, true},
        {"lc 8 lp 4 pb 4 without end marker", {8, 4, 4, 1u << 20}, false},
        {"lc 8 lp 4 pb 0 with end marker", {8, 4, 0, 1u << 20}, true},
        {"lc 5 lp 2 pb 1 with end marker", {5, 2, 1, 4096}, true},
    };
    // Text, executable code and runs are joined into 40000 bytes, so that one stream offers the
    // encoder occasions for literals, matches and repeats of each kind.
    std::vector<std::uint8_t> data = makeTextData(20000, 3);
    const std::vector<std::uint8_t> more = makeExecutableData(12000, 2);
    data.insert(data.end(), more.begin(), more.end());
    const std::vector<std::uint8_t> runs = makeRunData(8000, 4);
    data.insert(data.end(), runs.begin(), runs.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LzmaTestEncoder encoder(c.options);
        encoder.encode(data);
        // The counts are checked before decoding. Without them a change in the data or the encoder
        // could drop a symbol kind and the round trip would still pass.
        const TestEncoderCounts& n = encoder.counts();
        EXPECT_GT(n.literals, 0u);
        EXPECT_GT(n.matchedLiterals, 0u);
        EXPECT_GT(n.matches, 0u);
        EXPECT_GT(n.shortRepeats, 0u);
        for (int i = 0; i < 4; ++i) EXPECT_GT(n.repeats[i], 0u) << "repeat " << i;
        // The marker is a symbol of the stream, so it has to be encoded before flush writes out
        // the remaining range coder bytes.
        if (c.endMarker) encoder.endMarker();
        const std::vector<std::uint8_t> packed = encoder.flush();
        for (Feed feed : AllFeeds) {
            SCOPED_TRACE(feedName(feed));
            const FeedOutcome out = feedLzma(encoder.propertyBytes(), packed,
                                             static_cast<std::uint32_t>(data.size()), feed);
            EXPECT_EQ(out.result, ResultCode::Ok);
            // With a marker the decoder sees the end itself. Without one it can report only that
            // the block is full at a point where the stream may end.
            EXPECT_EQ(out.status, c.endMarker ? LzmaStatus::StreamEnd : LzmaStatus::CleanLimit);
            EXPECT_EQ(out.used, packed.size());
            EXPECT_TRUE(out.output == data);
        }
    }
}

// Decoding to a series of rising limits with finish mode Any gives the same
// bytes as one call, whatever the limits cut (matches included).
TEST(LzmaDecode, ResumesAtRisingLimits) {
    const std::vector<std::uint8_t> data = makeTextData(60000, 5);
    std::vector<std::uint8_t> props;
    const std::vector<std::uint8_t> packed = oracleEncodeLzma1(data, fast(6), &props);
    Allocator heap = heapAllocator();
    LzmaDecoder d;
    lzmaConstruct(d);
    ASSERT_EQ(lzmaAllocate(d, props.data(), 5, heap), ResultCode::Ok);
    // The test owns the output buffer and lends it to the decoder as its dictionary. It is
    // attached after lzmaAllocate and before lzmaBeginStream, and its capacity is the exact data
    // size.
    OutputBlock block(static_cast<std::uint32_t>(data.size()));
    d.dictionary = block.data.get();
    d.dictionaryCapacity = block.size;
    lzmaBeginStream(d);
    TestRandom rng(9);
    std::uint32_t limit = 0;
    std::size_t offset = 0;
    LzmaStatus status = LzmaStatus::Unset;
    std::uint32_t pendingSeen = 0;
    while (status != LzmaStatus::StreamEnd) {
        // A step of 0 to 299 bytes, so the same limit can come twice in a row and a match longer
        // than the step can be cut more than once. The minimum keeps the limit within the block.
        limit = std::min<std::uint32_t>(block.size, limit + rng.below(300));
        // End refuses a limit that falls inside a match, so it is used only once the limit is the
        // whole block. There it makes the decoder go on to the end marker, which finishes the
        // loop.
        const LzmaFinishMode mode = limit == block.size ? LzmaFinishMode::End : LzmaFinishMode::Any;
        // size goes in as the number of bytes offered and comes back as the number used, which is
        // what offset advances by.
        std::uint32_t size = static_cast<std::uint32_t>(packed.size() - offset);
        ASSERT_EQ(lzmaDecode(d, limit, packed.data() + offset, size, mode, status), ResultCode::Ok);
        offset += size;
        ASSERT_LE(d.writePos, limit);
        // A nonzero value is the rest of a cut match only below LzmaStreamOver; from there on the
        // field marks the end of the stream and must not be counted.
        if (d.pendingMatchLength != 0 && d.pendingMatchLength < LzmaStreamOver) ++pendingSeen;
        if (status == LzmaStatus::OutputLimit || status == LzmaStatus::CleanLimit) {
            ASSERT_EQ(d.writePos, limit);
        }
    }
    // Proves that the random limits really cut matches, without which the test would say nothing
    // about resuming inside one.
    EXPECT_GT(pendingSeen, 10u);
    EXPECT_EQ(offset, packed.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), block.data.get()));
    lzmaFree(d, heap);
}

// Each run chooses how the next one normalises the range (with a branch or
// without) from its share of literals coded against a match byte: a stream
// of executable code, then text, then code again switches forms both ways,
// and every piece decodes exactly in either form (the branch-free form reads
// one byte ahead, past the offered input when a piece ends).
TEST(LzmaDecode, SwitchesNormalisationFormWithTheData) {
    // Each part is 512 KiB, which makes 1.5 MiB in all.
    constexpr std::uint32_t Part = 1u << 19;
    const std::vector<std::uint8_t> code = makeExecutableData(2 * Part, 1);
    const std::vector<std::uint8_t> text = makeTextData(Part, 2);
    std::vector<std::uint8_t> data(3 * Part);
    std::copy_n(code.begin(), Part, data.begin());
    std::copy_n(text.begin(), Part, data.begin() + Part);
    // The second half of the code, not the first again: a copy 1 MiB back could be coded as long
    // matches and leave few literals to choose the form by.
    std::copy_n(code.begin() + Part, Part, data.begin() + 2 * Part);
    for (OracleCoder coder : {OracleCoder::Lzma1, OracleCoder::Lzma2}) {
        SCOPED_TRACE(coder == OracleCoder::Lzma1 ? "LZMA" : "LZMA2");
        std::vector<std::uint8_t> props;
        const std::vector<std::uint8_t> packed = oracleEncode(coder, data, fast(6), &props);
        Allocator heap = heapAllocator();
        Lzma2Decoder d2;
        // Both coders share the LZMA state inside d2, so construction, buffer, checks and release
        // go through d, and just allocation, start and decoding differ.
        LzmaDecoder& d = d2.lzma;
        lzmaConstruct(d);
        if (coder == OracleCoder::Lzma1) {
            ASSERT_EQ(lzmaAllocate(d, props.data(), 5, heap), ResultCode::Ok);
        } else {
            ASSERT_EQ(lzma2Allocate(d2, props[0], heap), ResultCode::Ok);
        }
        OutputBlock block(static_cast<std::uint32_t>(data.size()));
        d.dictionary = block.data.get();
        d.dictionaryCapacity = block.size;
        if (coder == OracleCoder::Lzma1) {
            lzmaBeginStream(d);
        } else {
            lzma2BeginStream(d2);
        }
        TestRandom rng(4);
        std::size_t offset = 0;
        LzmaStatus status = LzmaStatus::Unset;
        // Which forms the calls that stopped in each part left for the next.
        bool seen[3][2] = {};
        // Both conditions are needed: the status ends a good stream, and the offset stops the loop
        // if the input runs out without an end, which the checks below then report.
        while (status != LzmaStatus::StreamEnd && offset < packed.size()) {
            // Mostly large pieces, so that runs are long enough to choose.
            std::uint32_t size = std::min<std::uint32_t>(
                static_cast<std::uint32_t>(packed.size() - offset),
                rng.below(4) == 0 ? 1 + rng.below(30) : 1 + rng.below(40000));
            // The piece is copied into a vector of its own, so a read past the offered bytes can't
            // quietly pick up the next bytes of the stream.
            std::vector<std::uint8_t> piece(
                packed.begin() + static_cast<std::ptrdiff_t>(offset),
                packed.begin() + static_cast<std::ptrdiff_t>(offset + size));
            // The limit is the whole block in each call, so until the data is complete it is the
            // input that makes a call stop.
            const ResultCode rc =
                coder == OracleCoder::Lzma1
                    ? lzmaDecode(d, block.size, piece.data(), size, LzmaFinishMode::End, status)
                    : lzma2Decode(d2, block.size, piece.data(), size, LzmaFinishMode::End, status);
            ASSERT_EQ(rc, ResultCode::Ok);
            offset += size;
            // The quotient is the part being written: 600000 / 524288 gives 1. A full block gives
            // 3, which the minimum folds back into the last part. The flag then serves as index 0
            // or 1.
            seen[std::min(d.writePos / Part, 2u)][d.normalizeWithoutBranch] = true;
        }
        EXPECT_EQ(status, LzmaStatus::StreamEnd);
        EXPECT_EQ(offset, packed.size());
        // Column 1 is the branch-free form, expected for code, and column 0 the form with a
        // branch, expected for text.
        EXPECT_TRUE(seen[0][1]) << "code before the text";
        EXPECT_TRUE(seen[1][0]) << "text";
        EXPECT_TRUE(seen[2][1]) << "code after the text";
        EXPECT_TRUE(std::equal(data.begin(), data.end(), block.data.get()));
        lzmaFree(d, heap);
    }
}

TEST(LzmaProperties, ParsesPropertyBlocks) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        ResultCode expected;
        LzmaProperties props;
    };

    // Byte 0 is (pb * 5 + lp) * 9 + lc: 0x5D is 93 = 2 * 45 + 0 * 9 + 3, and 224 = 4 * 45 + 4 * 9
    // + 8 is the largest valid value. The next four bytes are the dictionary size, lowest byte
    // first, so 00 00 10 00 means 1 << 20. Sizes under 4096 are raised to it.
    const Case cases[] = {
        {"usual", {0x5D, 0x00, 0x00, 0x10, 0x00}, ResultCode::Ok, {3, 0, 2, 1u << 20}},
        {"largest byte 0", {224, 0, 0, 1, 0}, ResultCode::Ok, {8, 4, 4, 65536}},
        {"byte 0 above 224", {225, 0, 0, 1, 0}, ResultCode::Unsupported, {}},
        {"four bytes", {0x5D, 0, 0, 1}, ResultCode::Unsupported, {}},
        {"dictionary 0 becomes 4096", {0, 0, 0, 0, 0}, ResultCode::Ok, {0, 0, 0, 4096}},
        {"dictionary 4095 becomes 4096", {9, 0xFF, 0x0F, 0, 0}, ResultCode::Ok, {0, 1, 0, 4096}},
        {"largest dictionary, extra byte ignored",
         {44, 0xFF, 0xFF, 0xFF, 0xFF, 0x77},
         ResultCode::Ok,
         {8, 4, 0, 0xFFFFFFFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No expected field is 99, so a field the parser forgets to set is noticed.
        LzmaProperties p{99, 99, 99, 99};
        ASSERT_EQ(
            parseLzmaProperties(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()), p),
            c.expected);
        if (c.expected != ResultCode::Ok) continue;
        EXPECT_EQ(p.literalContextBits, c.props.literalContextBits);
        EXPECT_EQ(p.literalPosBits, c.props.literalPosBits);
        EXPECT_EQ(p.posBits, c.props.posBits);
        EXPECT_EQ(p.dictionarySize, c.props.dictionarySize);
    }
}

TEST(LzmaProperties, AllocatesByContextBitsAndKeepsAFittingArray) {
    CountingAllocator counting;
    LzmaDecoder d;
    lzmaConstruct(d);
    const std::uint8_t largest[5] = {224, 0, 0, 1, 0};
    ASSERT_EQ(lzmaAllocate(d, largest, 5, counting.allocator()), ResultCode::Ok);
    // The count is 1846 + (768 << (lc + lp)): for lc 8 and lp 4 that is 1846 + 768 * 4096 =
    // 3147574. At two bytes each this makes the 6295148 bytes below, so nothing is allocated for
    // the dictionary.
    EXPECT_EQ(d.probabilityCount, 3147574u);
    EXPECT_EQ(counting.inUse, 6295148u);

    // lc 3 lp 0, then lc 1 lp 2 (same lc + lp): the second keeps the array.
    const std::uint8_t first[5] = {3, 0, 0, 1, 0};
    const std::uint8_t sameSum[5] = {1 + 9 * 2 + 45 * 1, 0, 0, 2, 0};
    ASSERT_EQ(lzmaAllocate(d, first, 5, counting.allocator()), ResultCode::Ok);
    // For a sum of 3 the count is 1846 + 768 * 8 = 7990, so the larger array from before is
    // replaced and not reused.
    EXPECT_EQ(d.probabilityCount, 7990u);
    const std::uint16_t* array = d.probabilities;
    ASSERT_EQ(lzmaAllocate(d, sameSum, 5, counting.allocator()), ResultCode::Ok);
    EXPECT_EQ(d.probabilities, array);
    EXPECT_EQ(d.properties.literalContextBits, 1u);
    EXPECT_EQ(d.properties.literalPosBits, 2u);
    EXPECT_EQ(d.properties.posBits, 1u);
    EXPECT_EQ(d.properties.dictionarySize, 1u << 17);
    // One allocation for the largest block and one for the first block of sum 3; the block with
    // the same sum added none.
    EXPECT_EQ(counting.allocations, 2u);

    // A refused block keeps the properties and leaves no array.
    const std::uint8_t bad[5] = {225, 0, 0, 1, 0};
    EXPECT_EQ(lzmaAllocate(d, bad, 5, counting.allocator()), ResultCode::Unsupported);
    // The refusal comes before the array is touched: the decoder still holds the one from the last
    // good call, and lzmaFree below gives it back.
    EXPECT_EQ(d.probabilities, array);
    lzmaFree(d, counting.allocator());
    EXPECT_EQ(d.probabilities, nullptr);
    EXPECT_TRUE(counting.balanced());
}

TEST(LzmaProperties, ReportsOutOfMemoryWithoutLeaking) {
    const std::vector<std::uint8_t> data = makeTextData(5000, 2);
    std::vector<std::uint8_t> props;
    const std::vector<std::uint8_t> packed = oracleEncodeLzma1(data, fast(6), &props);
    // In round 1 the first lzmaAllocate fails. In round 2 it succeeds, and the second call, which
    // needs an array of another size, fails.
    for (std::uint64_t failAt = 1; failAt <= 2; ++failAt) {
        SCOPED_TRACE(failAt);
        CountingAllocator counting;
        counting.failAtCall = failAt;
        LzmaDecoder d;
        lzmaConstruct(d);
        const std::uint8_t other[5] = {0, 0, 0, 1, 0};
        // The first allocation may fail; a second one of another size too.
        ResultCode rc = lzmaAllocate(d, other, 5, counting.allocator());
        if (rc == ResultCode::Ok) rc = lzmaAllocate(d, props.data(), 5, counting.allocator());
        EXPECT_EQ(rc, ResultCode::OutOfMemory);
        // In round 2 an array existed before the failure. The pointer must be null afterwards, or
        // lzmaFree would release that array a second time.
        EXPECT_EQ(d.probabilities, nullptr);
        lzmaFree(d, counting.allocator());
        EXPECT_TRUE(counting.balanced());
    }
    CountingAllocator counting;
    counting.failAtCall = 1;
    Lzma2Decoder d2;
    lzmaConstruct(d2.lzma);
    EXPECT_EQ(lzma2Allocate(d2, 18, counting.allocator()), ResultCode::OutOfMemory);
    lzmaFree(d2.lzma, counting.allocator());
    EXPECT_TRUE(counting.balanced());
}

TEST(Lzma2Properties, MapsDictionaryCodes) {
    struct Case {
        std::uint8_t code;
        ResultCode expected;
        std::uint32_t size;
    };

    // The size is (2 + code % 2) << (code / 2 + 11): code 1 gives 3 << 11 = 6144, code 39 gives 3
    // << 30. Code 40 would be 1 << 32, which doesn't fit in 32 bits, so it stands for 0xFFFFFFFF;
    // higher codes are refused.
    const Case cases[] = {
        {0, ResultCode::Ok, 4096},        {1, ResultCode::Ok, 6144},
        {2, ResultCode::Ok, 8192},        {18, ResultCode::Ok, 2097152},
        {39, ResultCode::Ok, 0xC0000000}, {40, ResultCode::Ok, 0xFFFFFFFF},
        {41, ResultCode::Unsupported, 0}, {255, ResultCode::Unsupported, 0},
    };
    for (const Case& c : cases) {
        // The cast makes the trace print a number; a std::uint8_t would print as a character.
        SCOPED_TRACE(static_cast<int>(c.code));
        std::uint32_t size = 0;
        ASSERT_EQ(lzma2DictionarySize(c.code, size), c.expected);
        if (c.expected == ResultCode::Ok) {
            EXPECT_EQ(size, c.size);
        }
    }
    CountingAllocator counting;
    Lzma2Decoder d;
    lzmaConstruct(d.lzma);
    EXPECT_EQ(lzma2Allocate(d, 41, counting.allocator()), ResultCode::Unsupported);
    ASSERT_EQ(lzma2Allocate(d, 40, counting.allocator()), ResultCode::Ok);
    // The array is sized for lc + lp = 4, the most LZMA2 allows, because chunks may bring new
    // properties: 1846 + 768 * 16 = 14134.
    EXPECT_EQ(d.lzma.probabilityCount, 14134u);
    EXPECT_EQ(d.lzma.properties.dictionarySize, 0xFFFFFFFFu);
    lzmaFree(d.lzma, counting.allocator());
    EXPECT_TRUE(counting.balanced());
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// The reference chains with a branch converter: the coder alone yields the
// converted bytes, which is what the decoders here produce; the whole chain
// gives back the original.
TEST(LzmaDecode, BranchConverterChainsYieldConvertedBytes) {
    const std::vector<std::uint8_t> code = makeSyntheticX86(30000, 4);

    struct Case {
        const char* name;
        OracleCoder coder;
        OracleBranch branch;
    };

    const Case cases[] = {{"x86 + lzma2", OracleCoder::Lzma2, OracleBranch::X86},
                          {"arm + lzma", OracleCoder::Lzma1, OracleBranch::Arm}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OracleOptions options;
        options.branch = c.branch;
        std::vector<std::uint8_t> props;
        const std::vector<std::uint8_t> packed = oracleEncode(c.coder, code, options, &props);
        const std::vector<std::uint8_t> converted =
            oracleDecodeCoderOnly(c.coder, packed, options, code.size());
        ASSERT_EQ(converted.size(), code.size());
        // If the converter had changed nothing, the comparison at the end couldn't tell converted
        // bytes from original ones.
        EXPECT_FALSE(converted == code);
        std::vector<std::uint8_t> back(code.size());
        // Confirms that the packed stream is a good one for the whole chain before our decoder is
        // judged by it.
        ASSERT_TRUE(oracleDecode(c.coder, packed, options, back.data(), back.size()));
        EXPECT_TRUE(back == code);
        const std::uint32_t size = static_cast<std::uint32_t>(code.size());
        const FeedOutcome out = c.coder == OracleCoder::Lzma1
                                    ? feedLzma(props, packed, size, Feed::RandomPieces)
                                    : feedLzma2(props[0], packed, size, Feed::RandomPieces);
        EXPECT_EQ(out.status, LzmaStatus::StreamEnd);
        // The decoder undoes the compression alone, so its output must equal the converted bytes,
        // not code.
        EXPECT_TRUE(out.output == converted);
    }
}

}  // namespace
}  // namespace qv::test
