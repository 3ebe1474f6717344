// The LZMA and LZMA2 decoders over a circular dictionary: the ring is as large
// as the dictionary (or a little larger), the output many times larger, and the decoders are driven
// the way the streaming folder decoder drives them (random input pieces,
// random limits inside the ring, a wrap whenever writePos reaches its end).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/allocator.h"
#include "lzma/lzma2_decoder.h"
#include "lzma/lzma_decoder.h"
#include "tests/lzma/lzma_feed.h"
#include "tests/support/lzma_test_encoder.h"
#include "tests/support/reference_oracle.h"
#include "tests/support/test_data.h"

namespace qv::test {
namespace {

enum class Coder : std::uint8_t { Lzma, Lzma2 };

struct RingOutcome {
    ResultCode result = ResultCode::Ok;
    LzmaStatus status = LzmaStatus::Unset;
    std::vector<std::uint8_t> output;  // every byte handed out, in order
    std::uint32_t wraps = 0;
};

// Decodes `packed` (5 property bytes for LZMA, 1 for LZMA2) through a ring of
// `capacity` bytes; `total` is the declared output size. Each call gets a
// random limit in (writePos, capacity], cut at the end of the output, with
// finish mode End only at that end. Stops at a failure, at StreamEnd, at a
// clean end at the last limit, or when the input is used up without progress.
RingOutcome ringDecode(Coder coder, const std::vector<std::uint8_t>& properties,
                       const std::vector<std::uint8_t>& packed, std::uint32_t capacity,
                       std::uint64_t total, std::uint32_t seed) {
    RingOutcome outcome;
    Allocator heap = heapAllocator();
    Lzma2Decoder d2;
    LzmaDecoder& d = d2.lzma;
    lzmaConstruct(d);
    outcome.result = coder == Coder::Lzma
                         ? lzmaAllocate(d, properties.data(),
                                        static_cast<std::uint32_t>(properties.size()), heap)
                         : lzma2Allocate(d2, properties[0], heap);
    if (outcome.result != ResultCode::Ok) {
        lzmaFree(d, heap);
        return outcome;
    }
    // Exactly sized, so reads and writes past the ring's end are caught by ASan.
    const std::unique_ptr<std::uint8_t[]> ring(new std::uint8_t[capacity]);
    d.dictionary = ring.get();
    d.dictionaryCapacity = capacity;
    if (coder == Coder::Lzma)
        lzmaBeginStream(d);
    else
        lzma2BeginStream(d2);

    TestRandom rng(seed);
    std::size_t offset = 0;
    for (std::uint64_t calls = 0; calls < 100000000; ++calls) {
        const std::uint64_t left = total - outcome.output.size();
        // The wrap; at the very end it is optional.
        if (d.writePos == capacity && (left != 0 || rng.below(2) == 0)) {
            lzmaWrapDictionary(d);
            ++outcome.wraps;
        }
        const std::uint32_t start = d.writePos;
        const std::uint32_t most =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(capacity - start, left));
        std::uint32_t step = most;
        if (most != 0) {
            const std::uint32_t r = rng.below(8);
            if (r < 3) step = 1 + rng.below(std::min(most, 16u));
            if (r >= 3 && r < 6) step = 1 + rng.below(std::min(most, 3000u));
        }
        const std::uint32_t limit = start + step;
        const LzmaFinishMode mode = step == left ? LzmaFinishMode::End : LzmaFinishMode::Any;

        std::size_t piece = packed.size() - offset;
        const std::uint32_t r = rng.below(16);
        const std::size_t want = r == 0 ? 0 : (r < 12 ? 1 + rng.below(64) : 1 + rng.below(8192));
        piece = std::min(piece, want);
        std::uint32_t size = static_cast<std::uint32_t>(piece);
        const std::uint8_t* in = packed.data() + offset;
        outcome.result = coder == Coder::Lzma
                             ? lzmaDecode(d, limit, in, size, mode, outcome.status)
                             : lzma2Decode(d2, limit, in, size, mode, outcome.status);
        EXPECT_LE(size, piece);
        EXPECT_LE(d.writePos, limit);
        EXPECT_GE(d.writePos, start);
        offset += size;
        outcome.output.insert(outcome.output.end(), ring.get() + start, ring.get() + d.writePos);
        if (outcome.result != ResultCode::Ok || outcome.status == LzmaStatus::StreamEnd) break;
        if (mode == LzmaFinishMode::End && outcome.status == LzmaStatus::CleanLimit) break;
        const bool progress = size != 0 || d.writePos != start;
        if (!progress && offset == packed.size() && outcome.status == LzmaStatus::InputExhausted)
            break;
    }
    lzmaFree(d, heap);
    return outcome;
}

// Index of the first byte where the two differ, or -1 when they are equal
// (a size difference counts at the shorter size).
std::int64_t firstDifference(const std::vector<std::uint8_t>& a,
                             const std::vector<std::uint8_t>& b) {
    const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (ia == a.end() && ib == b.end()) return -1;
    return ia - a.begin();
}

// Stretches of text, x86 code, random bytes and runs, in random order.
std::vector<std::uint8_t> mixedData(std::size_t size, std::uint32_t seed) {
    TestRandom rng(seed);
    std::vector<std::uint8_t> out;
    while (out.size() < size) {
        const std::size_t n = 2000 + rng.below(150000);
        const std::uint32_t s = rng.next();
        std::vector<std::uint8_t> part;
        switch (rng.below(4)) {
            case 0:
                part = makeTextData(n, s);
                break;
            case 1:
                part = makeSyntheticX86(n, s);
                break;
            case 2:
                part = makeRandomData(n / 4, s);
                break;
            default:
                part = makeRunData(n, s);
                break;
        }
        out.insert(out.end(), part.begin(), part.end());
    }
    out.resize(size);
    return out;
}

std::uint32_t lzmaDictionarySize(const std::vector<std::uint8_t>& properties) {
    LzmaProperties p{};
    EXPECT_EQ(parseLzmaProperties(properties.data(), 5, p), ResultCode::Ok);
    return p.dictionarySize;
}

std::uint32_t lzma2Capacity(std::uint8_t code) {
    std::uint32_t size = 0;
    EXPECT_EQ(lzma2DictionarySize(code, size), ResultCode::Ok);
    return size;
}

void expectRingDecodes(Coder coder, const std::vector<std::uint8_t>& properties,
                       const std::vector<std::uint8_t>& packed, std::uint32_t capacity,
                       const std::vector<std::uint8_t>& expected, LzmaStatus endStatus,
                       std::uint32_t seed) {
    const RingOutcome r = ringDecode(coder, properties, packed, capacity, expected.size(), seed);
    EXPECT_EQ(r.result, ResultCode::Ok);
    EXPECT_EQ(r.status, endStatus);
    EXPECT_EQ(r.output.size(), expected.size());
    EXPECT_EQ(firstDifference(r.output, expected), -1);
    EXPECT_GE(r.wraps + 1, expected.size() / capacity);
}

TEST(LzmaRing, ReferenceStreamsDecodeThroughARingOfTheDictionarySize) {
    struct Case {
        Coder coder;
        std::uint32_t dictionarySize;
        std::size_t size;
        int lc;
        int lp;
        int pb;
    };

    const Case cases[] = {
        {Coder::Lzma, 4096, 6u << 20, -1, -1, -1},  // about 1500 wraps
        {Coder::Lzma, 20000, 3u << 20, 4, 0, 0},    // not a power of two
        {Coder::Lzma, 65536, 4u << 20, 0, 4, 4},   {Coder::Lzma2, 4096, 4u << 20, -1, -1, -1},
        {Coder::Lzma2, 6144, 2u << 20, 1, 3, 1},   {Coder::Lzma2, 65536, 4u << 20, -1, -1, -1},
    };
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.coder == Coder::Lzma ? "lzma" : "lzma2")
                                        << " dictionary " << c.dictionarySize);
        const std::vector<std::uint8_t> data = mixedData(c.size, seed);
        OracleOptions options;
        options.dictionarySize = c.dictionarySize;
        options.lc = c.lc;
        options.lp = c.lp;
        options.pb = c.pb;
        std::vector<std::uint8_t> props;
        const std::vector<std::uint8_t> packed =
            oracleEncode(c.coder == Coder::Lzma ? OracleCoder::Lzma1 : OracleCoder::Lzma2, data,
                         options, &props);
        const std::uint32_t capacity =
            c.coder == Coder::Lzma ? lzmaDictionarySize(props) : lzma2Capacity(props[0]);
        ASSERT_EQ(capacity, c.dictionarySize);
        // With the slack, match copies run in whole steps past their ends.
        for (const std::uint32_t slack : {0u, LzmaRingSlack}) {
            SCOPED_TRACE(testing::Message() << "ring " << slack << " bytes larger");
            expectRingDecodes(c.coder, props, packed, capacity + slack, data, LzmaStatus::StreamEnd,
                              seed);
        }
        ++seed;
    }
}

TEST(LzmaRing, TestEncoderStreamsWithAndWithoutEndMarker) {
    struct Case {
        TestEncoderOptions options;
        bool endMarker;
    };

    const Case cases[] = {
        {{3, 0, 2, 4096}, false},
        {{3, 0, 2, 4096}, true},
        {{8, 4, 4, 8192}, false},  // every literal context bit from the previous byte
        {{0, 2, 3, 12000}, true},
    };
    std::uint32_t seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "lc " << c.options.lc << " lp " << c.options.lp << " pb " << c.options.pb
                     << " dictionary " << c.options.dictionarySize << " end marker "
                     << c.endMarker);
        const std::vector<std::uint8_t> data = mixedData(1u << 20, seed);
        LzmaTestEncoder e(c.options);
        const std::vector<std::uint8_t> packed = testEncodeLzma(data, c.options, c.endMarker);
        expectRingDecodes(Coder::Lzma, e.propertyBytes(), packed, c.options.dictionarySize, data,
                          c.endMarker ? LzmaStatus::StreamEnd : LzmaStatus::CleanLimit, seed);
        ++seed;
    }
}

// An LZMA2 stream of random chunks: LZMA chunks of every reset level (with new
// properties at levels 2 and 3) and stored chunks with and without dictionary
// reset, so that resets fall anywhere in the ring.
std::vector<std::uint8_t> chunkedStream(const std::vector<std::uint8_t>& data,
                                        std::uint32_t dictionarySize, std::uint32_t seed) {
    TestRandom rng(seed);
    LzmaTestEncoder e(TestEncoderOptions{3, 0, 2, dictionarySize});
    std::vector<std::uint8_t> out;
    bool first = true;
    bool needProperties = true;
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::uint32_t n = static_cast<std::uint32_t>(
            std::min<std::size_t>(data.size() - pos, 1 + rng.below(30000)));
        const std::uint8_t* bytes = data.data() + pos;
        const std::uint32_t kind = rng.below(first ? 2 : 6);
        if (kind == 0 || kind == 5) {
            // Stored; the first chunk and kind 0 reset the dictionary.
            const bool reset = kind == 0;
            if (reset) {
                e.resetDictionary();
                needProperties = true;
            }
            e.appendStored(bytes, n);
            appendStoredChunk(out, reset, bytes, n);
        } else {
            std::uint32_t level = first ? 3 : 4 - kind;  // kinds 1..4: levels 3..0
            if (needProperties && level < 2) level = 2;
            if (level == 3) e.resetDictionary();
            if (level >= 2) {
                const std::uint32_t lc = rng.below(5);
                const std::uint32_t lp = rng.below(5 - lc);
                e.setProperties(lc, lp, rng.below(5));
                needProperties = false;
            } else if (level == 1) {
                e.resetState();
            }
            e.encode(bytes, n);
            appendLzmaChunk(out, level, n, e.flush(), e.propertiesByte());
        }
        first = false;
        pos += n;
    }
    out.push_back(0);
    EXPECT_EQ(e.history(), data);
    return out;
}

TEST(LzmaRing, Lzma2ChunksThatResetInTheMiddleOfTheRing) {
    const std::uint8_t codes[] = {0, 3};  // 4096 and 12288 bytes
    std::uint32_t seed = 20;
    for (const std::uint8_t code : codes) {
        SCOPED_TRACE(testing::Message() << "dictionary code " << int{code});
        const std::uint32_t capacity = lzma2Capacity(code);
        const std::vector<std::uint8_t> data = mixedData(1536u << 10, seed);
        const std::vector<std::uint8_t> packed = chunkedStream(data, capacity, seed);
        for (std::uint32_t run = 0; run < 2; ++run)
            expectRingDecodes(Coder::Lzma2, {code}, packed, capacity, data, LzmaStatus::StreamEnd,
                              seed * 7 + run);
        ++seed;
    }
}

// Where a match of `length` at output position `produced` lies in a ring of
// `capacity` bytes, for the counts below.
struct Crossings {
    std::uint32_t sourceBeforeWrap = 0;  // the source lies at the end of the buffer
    std::uint32_t sourceAcrossEnd = 0;   // the source runs from the end on to index 0
    std::uint32_t cutAtEnd = 0;          // the destination is cut by the ring's end
    std::uint32_t atLargestOffset = 0;   // offset == capacity: read before write

    void add(std::uint64_t produced, std::uint32_t offset, std::uint32_t length,
             std::uint32_t capacity) {
        const std::uint32_t index = static_cast<std::uint32_t>(produced % capacity);
        if (index < offset) {
            ++sourceBeforeWrap;
            if (length > offset - index) ++sourceAcrossEnd;
        }
        if (index + length > capacity) ++cutAtEnd;
        if (offset == capacity) ++atLargestOffset;
    }
};

// Random symbols chosen one at a time, so that every kind meets the wrap:
// literals (plain and against the match byte), matches up to the largest
// offset, long and short repeats.
void writeScript(LzmaTestEncoder& e, std::size_t size, std::uint32_t dictionarySize,
                 std::uint32_t capacity, std::uint32_t seed, Crossings& crossings) {
    TestRandom rng(seed);
    const std::size_t start = e.history().size();
    std::size_t produced = 0;  // since the dictionary reset, which the caller made at `start`
    while (e.history().size() - start < size) {
        produced = e.history().size() - start;
        const std::uint32_t window =
            static_cast<std::uint32_t>(std::min<std::size_t>(produced, dictionarySize));
        const std::uint32_t r = rng.below(16);
        const std::uint32_t length = rng.below(4) == 0 ? 2 + rng.below(272) : 2 + rng.below(12);
        if (window == 0 || r < 5) {
            e.literal(
                static_cast<std::uint8_t>(rng.below(4) == 0 ? rng.next() : 'a' + rng.below(4)));
        } else if (r < 11) {
            const std::uint32_t offset = rng.below(4) == 0 ? window : 1 + rng.below(window);
            crossings.add(e.history().size(), offset, length, capacity);
            e.match(offset - 1, length);
        } else if (r < 14) {
            // The four offsets are always within the window: they were valid
            // when used, and nothing resets the dictionary here.
            e.repeat(rng.below(4), length);
        } else {
            e.shortRepeat();
        }
    }
}

TEST(LzmaRing, MatchesThatMeetTheRingEndDecode) {
    constexpr std::uint32_t Capacity = 4096;
    for (const bool endMarker : {false, true}) {
        SCOPED_TRACE(testing::Message() << "end marker " << endMarker);
        LzmaTestEncoder e(TestEncoderOptions{8, 0, 0, Capacity});
        Crossings crossings;
        writeScript(e, 256u << 10, Capacity, Capacity, endMarker ? 31 : 32, crossings);
        if (endMarker) e.endMarker();
        const std::vector<std::uint8_t> packed = e.flush();
        EXPECT_GT(crossings.sourceBeforeWrap, 1000u);
        EXPECT_GT(crossings.sourceAcrossEnd, 20u);
        EXPECT_GT(crossings.cutAtEnd, 20u);
        EXPECT_GT(crossings.atLargestOffset, 500u);
        for (std::uint32_t seed = 1; seed <= 3; ++seed)
            expectRingDecodes(Coder::Lzma, e.propertyBytes(), packed, Capacity, e.history(),
                              endMarker ? LzmaStatus::StreamEnd : LzmaStatus::CleanLimit, seed);
    }
}

TEST(LzmaRing, MatchesAfterADictionaryResetInTheMiddleOfTheRing) {
    // LZMA2 chunks of scripted symbols; dictionary resets at ring indexes that
    // are not chunk or ring boundaries of the earlier laps.
    constexpr std::uint32_t Capacity = 4096;
    LzmaTestEncoder e(TestEncoderOptions{3, 0, 2, Capacity});
    std::vector<std::uint8_t> stream;
    Crossings crossings;
    const std::size_t parts[] = {5000, 10001, 777, 3000, 12345};
    std::uint32_t seed = 40;
    for (const std::size_t part : parts) {
        e.resetDictionary();
        e.setProperties(3, 0, 2);
        const std::size_t before = e.history().size();
        writeScript(e, part, Capacity, Capacity, seed++, crossings);
        appendLzmaChunk(stream, 3, static_cast<std::uint32_t>(e.history().size() - before),
                        e.flush(), e.propertiesByte());
    }
    stream.push_back(0);
    EXPECT_GT(crossings.sourceBeforeWrap, 10u);
    for (std::uint32_t s = 1; s <= 3; ++s)
        expectRingDecodes(Coder::Lzma2, {0}, stream, Capacity, e.history(), LzmaStatus::StreamEnd,
                          s);
}

TEST(LzmaRing, DistanceLimitHoldsAcrossTheWrap) {
    constexpr std::uint32_t Capacity = 4096;

    struct Case {
        const char* name;
        Coder coder;
        std::function<void(LzmaTestEncoder&, std::vector<std::uint8_t>&)> build;
        ResultCode expected;
    };

    // `n` literals (varied, so a wrong source shows), then one match.
    auto literals = [](LzmaTestEncoder& e, std::uint32_t n) {
        for (std::uint32_t i = 0; i < n; ++i) e.literal(static_cast<std::uint8_t>(i * 7 + i / 13));
    };
    auto lzmaCase = [&](std::uint32_t prefix, std::uint32_t distance) {
        return [=](LzmaTestEncoder& e, std::vector<std::uint8_t>&) {
            literals(e, prefix);
            e.match(distance, 10);
            e.literal(1);
        };
    };
    // A first chunk of 3000 literals, a stored chunk of 2000 bytes that
    // resets the dictionary at ring index 3000, then a match reaching back
    // from ring index 904, past the wrap, into the stored bytes.
    auto afterReset = [&](std::uint32_t distance) {
        return [=](LzmaTestEncoder& e, std::vector<std::uint8_t>& s) {
            literals(e, 3000);
            appendLzmaChunk(s, 3, 3000, e.flush(), e.propertiesByte());
            const std::vector<std::uint8_t> stored = makeTextData(2000, 5);
            e.resetDictionary();
            e.appendStored(stored.data(), stored.size());
            appendStoredChunk(s, true, stored.data(), 2000);
            e.setProperties(3, 0, 2);
            e.match(distance, 10);
            e.literal(1);
            appendLzmaChunk(s, 2, 11, e.flush(), e.propertiesByte());
        };
    };
    const Case cases[] = {
        {"offset of the dictionary size", Coder::Lzma, lzmaCase(5000, Capacity - 1),
         ResultCode::Ok},
        {"offset of the dictionary size at ring index 0", Coder::Lzma,
         lzmaCase(2 * Capacity, Capacity - 1), ResultCode::Ok},
        {"offset of the dictionary size, cut by the ring end", Coder::Lzma,
         lzmaCase(2 * Capacity - 4, Capacity - 1), ResultCode::Ok},
        {"one byte past the dictionary size", Coder::Lzma, lzmaCase(5000, Capacity),
         ResultCode::DataError},
        {"one byte past the dictionary size at ring index 0", Coder::Lzma,
         lzmaCase(2 * Capacity, Capacity), ResultCode::DataError},
        {"back to the first byte after a reset", Coder::Lzma2, afterReset(1999), ResultCode::Ok},
        {"back to the byte before a reset", Coder::Lzma2, afterReset(2000), ResultCode::DataError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LzmaTestEncoder e(TestEncoderOptions{3, 0, 2, Capacity});
        std::vector<std::uint8_t> stream;
        c.build(e, stream);
        std::vector<std::uint8_t> props = e.propertyBytes();
        if (c.coder == Coder::Lzma) {
            stream = e.flush();
        } else {
            stream.push_back(0);
            props = {0};
        }
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            const RingOutcome r =
                ringDecode(c.coder, props, stream, Capacity, e.history().size(), seed);
            EXPECT_EQ(r.result, c.expected);
            if (c.expected == ResultCode::Ok) {
                EXPECT_EQ(r.output, e.history());
            } else {
                // Nothing of the bad match (10 bytes) or of the literal after
                // it is handed out.
                EXPECT_LE(r.output.size(), e.history().size() - 11);
                EXPECT_TRUE(std::equal(r.output.begin(), r.output.end(), e.history().begin()));
            }
        }
    }
}

TEST(LzmaRing, RingAsLargeAsTheOutputBehavesAsALinearBuffer) {
    const std::vector<std::uint8_t> data = mixedData(300000, 50);
    std::vector<std::uint8_t> lzmaProps;
    const std::vector<std::uint8_t> lzmaPacked = oracleEncodeLzma1(data, {}, &lzmaProps);
    const std::vector<std::uint8_t> lzma2Packed = chunkedStream(data, 1u << 16, 51);
    const std::uint32_t total = static_cast<std::uint32_t>(data.size());
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const FeedOutcome linear1 = feedLzma(lzmaProps, lzmaPacked, total, Feed::Whole);
        const RingOutcome ring1 =
            ringDecode(Coder::Lzma, lzmaProps, lzmaPacked, total, total, seed);
        EXPECT_EQ(ring1.result, linear1.result);
        EXPECT_EQ(ring1.status, linear1.status);
        EXPECT_EQ(ring1.output, linear1.output);
        EXPECT_EQ(ring1.output, data);

        const FeedOutcome linear2 = feedLzma2(8, lzma2Packed, total, Feed::Whole);
        const RingOutcome ring2 = ringDecode(Coder::Lzma2, {8}, lzma2Packed, total, total, seed);
        EXPECT_EQ(ring2.result, linear2.result);
        EXPECT_EQ(ring2.status, linear2.status);
        EXPECT_EQ(ring2.output, linear2.output);
        EXPECT_EQ(ring2.output, data);
    }
}

}  // namespace
}  // namespace qv::test
