/*
 * Encodes byte strings with a PPMd test encoder, decodes them again and compares bytes, outcome
 * and model statistics. Sample builders feed a sweep over model orders and memory sizes, and a
 * second group of tests starts from one valid stream and cuts, extends or alters it, expecting a
 * refusal. Random streams then check that the model stays consistent whatever the input selects.
 * The last test drives the decoder itself, in the order allocate, start model, start range
 * decoder, decode, free, and compares single-symbol with batched calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/ppmd_sample_data.h"
#include "tests/support/ppmd_test_encoder.h"

namespace qv {
namespace {

using test::PpmdRunStats;
using test::PpmdTestOutcome;

struct Sample {
    const char* name;
    std::vector<std::uint8_t> data;
    bool fillsSmallMemory = false;  // enough variety to exhaust a few KiB of model
};

// Keeps the low 8 bits of each generator value. The output sequence of std::mt19937 is fixed by
// the standard, so a seed gives the same bytes on every platform.
std::vector<std::uint8_t> randomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// One long run, then runs of random length of a few byte values.
std::vector<std::uint8_t> longRuns(std::size_t size) {
    std::vector<std::uint8_t> out(size / 2, 'a');
    std::mt19937 rng(5);
    while (out.size() < size) {
        // The literal holds five values including an embedded zero; the hex escape ends at 'z',
        // which is no hex digit. The modulus of 5 keeps the terminating zero out of reach.
        const auto b = static_cast<std::uint8_t>("ab\0\xFFz"[rng() % 5]);
        out.insert(out.end(), 1 + rng() % 700, b);
    }
    // The last run may overshoot by up to 699 bytes, so the surplus is cut off here.
    out.resize(size);
    return out;
}

// Every byte value in order, then in shuffled rounds.
std::vector<std::uint8_t> everyByteValue(std::size_t rounds) {
    std::vector<std::uint8_t> round(256);
    for (unsigned i = 0; i < 256; ++i) round[i] = static_cast<std::uint8_t>(i);
    std::vector<std::uint8_t> out = round;
    std::mt19937 rng(9);
    // Starts at 1 because the ordered round is already in the output: 16 rounds give 16 * 256 =
    // 4096 bytes.
    for (std::size_t r = 1; r < rounds; ++r) {
        std::shuffle(round.begin(), round.end(), rng);
        out.insert(out.end(), round.begin(), round.end());
    }
    return out;
}

// Built once, on the first call, and shared by reference afterwards. The text sample must stay
// first, since the last test takes it by index 0.
const std::vector<Sample>& samples() {
    static const std::vector<Sample> all = [] {
        std::vector<Sample> s;
        s.push_back({"text", test::makeSampleText(32 << 10, 1), true});
        // The 32 KiB slice starts at the middle of what was read, so the sample must be at least
        // 64 KiB long for the range to stay inside it.
        const std::vector<std::uint8_t> code = test::readExecutableSample(1 << 20);
        s.push_back({"executable",
                     std::vector<std::uint8_t>(code.begin() + code.size() / 2,
                                               code.begin() + code.size() / 2 + (32 << 10)),
                     true});
        s.push_back({"random", randomBytes(8 << 10, 2), true});
        s.push_back({"long runs", longRuns(16 << 10)});
        s.push_back({"every byte value", everyByteValue(16)});
        s.push_back({"empty", {}});
        s.push_back({"one byte", {0x7F}});
        return s;
    }();
    return all;
}

struct Config {
    std::uint32_t order;
    std::uint32_t memory;
};

TEST(PpmdRoundTrip, SamplesAcrossOrdersAndMemorySizes) {
    // Orders run from 2 to 64. 12345 is the one memory size here that is not a multiple of 4.
    const Config configs[] = {{2, 2048},   {3, 1 << 20}, {6, 4096},  {8, 16 << 20},
                              {16, 65536}, {32, 12345},  {64, 2048}, {64, 1 << 20}};
    for (const Config& c : configs) {
        for (const Sample& s : samples()) {
            SCOPED_TRACE(std::string(s.name) + ", order " + std::to_string(c.order) + ", memory " +
                         std::to_string(c.memory));
            PpmdRunStats encoded;
            const std::vector<std::uint8_t> packed =
                test::ppmdTestEncode(s.data, c.order, c.memory, &encoded);
            // Guards the index below. Being an ASSERT, it ends the whole test on failure, not just
            // this combination.
            ASSERT_GE(packed.size(), 5u);
            EXPECT_EQ(packed[0], 0u);
            const test::PpmdTestDecodeResult r =
                test::ppmdTestDecode(packed, s.data.size(), c.order, c.memory);
            EXPECT_EQ(r.outcome, PpmdTestOutcome::Ok) << test::ppmdTestOutcomeName(r.outcome);
            EXPECT_TRUE(r.output == s.data);
            // The decoder restarts and merges at the same symbols as the encoder.
            EXPECT_EQ(r.stats.rebuilds, encoded.rebuilds);
            EXPECT_EQ(r.stats.merges, encoded.merges);
            // Without this lower bound the equal counts above could both be 0, and the restart
            // path would go untested. It applies to three configurations and to the three samples
            // flagged as varied enough.
            if (c.memory <= 4096 && s.fillsSmallMemory) {
                EXPECT_GT(encoded.rebuilds, 10u);
            }
        }
    }
}

// With no symbols to code, five bytes are still written; this is the minimum length that the sweep
// above relies on.
TEST(PpmdRoundTrip, EmptyInputIsFiveZeroBytes) {
    EXPECT_EQ(test::ppmdTestEncode(nullptr, 0, 6, 2048),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 0}));
}

TEST(PpmdRoundTrip, SmallMemoryRestartsAndMergesOften) {
    // Restarts after exhausted memory, and merges both right after a restart
    // and after 255 slow allocations in one model's life.
    const std::vector<std::uint8_t> text = test::makeSampleText(120 << 10, 4);

    struct Case {
        Config config;
        std::uint32_t minRebuilds;
        std::uint32_t minMergesBeyondRebuilds;
    };

    // The smallest model must restart at least 1000 times over 122880 bytes, about once every 123
    // bytes. The two large ones restart rarely but live long enough to merge repeatedly.
    const Case cases[] = {
        {{64, 2048}, 1000, 0},
        {{6, 8192}, 100, 0},
        {{12, 200000}, 5, 20},
        {{16, 400000}, 2, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("order " + std::to_string(c.config.order) + ", memory " +
                     std::to_string(c.config.memory));
        PpmdRunStats encoded;
        const auto packed = test::ppmdTestEncode(text, c.config.order, c.config.memory, &encoded);
        const auto r = test::ppmdTestDecode(packed, text.size(), c.config.order, c.config.memory);
        EXPECT_EQ(r.outcome, PpmdTestOutcome::Ok) << test::ppmdTestOutcomeName(r.outcome);
        EXPECT_TRUE(r.output == text);
        EXPECT_GE(encoded.rebuilds, c.minRebuilds);
        // Rebuilds are added because the first slow allocation after a reset merges, so merges
        // keep pace with restarts anyway. With 5 rebuilds, the third case needs at least 25
        // merges, 20 of them due to the countdown running out.
        EXPECT_GE(encoded.merges, encoded.rebuilds + c.minMergesBeyondRebuilds);
        EXPECT_EQ(r.stats.rebuilds, encoded.rebuilds);
        EXPECT_EQ(r.stats.merges, encoded.merges);
    }
}

// One valid stream with the settings it was made with. Tests alter copies of the packed bytes and
// leave the original intact.
struct Damaged {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> packed;
    std::uint32_t order = 5;
    std::uint32_t memory = 3000;

    Damaged() : data(test::makeSampleText(3000, 8)) {
        // Assigned in the body, not in the initializer list: order and memory are declared after
        // packed and would not yet have their values when packed is initialized.
        packed = test::ppmdTestEncode(data, order, memory);
    }

    test::PpmdTestDecodeResult decode(const std::vector<std::uint8_t>& stream) const {
        // The expected size is that of the original data, however short or long the given stream
        // is.
        return test::ppmdTestDecode(stream, data.size(), order, memory, 41);
    }
};

TEST(PpmdDamagedStream, TruncatedStreamsFail) {
    const Damaged d;
    // The undamaged stream must decode first; otherwise the failures below would prove nothing
    // about the damage.
    ASSERT_EQ(d.decode(d.packed).outcome, PpmdTestOutcome::Ok);
    // Tries lengths 0 to 8 one by one, covering the start of the stream closely, then 45, 82 and
    // so on in steps of 37.
    for (std::size_t cut = 0; cut < d.packed.size(); cut += cut < 8 ? 1 : 37) {
        SCOPED_TRACE(cut);
        const std::vector<std::uint8_t> shorter(d.packed.begin(), d.packed.begin() + cut);
        const auto r = d.decode(shorter);
        EXPECT_NE(r.outcome, PpmdTestOutcome::Ok);
        // Any refusal is accepted except this one, which would mean the damaged input had led the
        // model to break its own structure.
        EXPECT_NE(r.outcome, PpmdTestOutcome::ModelInconsistent) << r.problem;
    }
    // A valid stream is read to its very last byte, so losing even one must show up as exhausted
    // input and not as some other failure.
    for (std::size_t missing = 1; missing <= 5; ++missing) {
        const std::vector<std::uint8_t> shorter(d.packed.begin(), d.packed.end() - missing);
        EXPECT_EQ(d.decode(shorter).outcome, PpmdTestOutcome::InputExhausted) << missing;
    }
}

TEST(PpmdDamagedStream, TrailingBytesAreRefused) {
    const Damaged d;
    std::vector<std::uint8_t> longer = d.packed;
    longer.push_back(0);
    // The extra byte lies behind everything the decoder reads, so the symbols come out unchanged
    // and only the check on consumed bytes can refuse the stream.
    EXPECT_EQ(d.decode(longer).outcome, PpmdTestOutcome::WrongConsumed);
}

TEST(PpmdDamagedStream, CorruptedStreamsFail) {
    const Damaged d;
    std::mt19937 rng(3);
    for (std::size_t at = 0; at < d.packed.size(); at += 11) {
        SCOPED_TRACE(at);
        std::vector<std::uint8_t> bad = d.packed;
        // The mask has exactly one bit set, so the byte really changes: a draw of 3 gives mask 8
        // and turns 0x41 into 0x49.
        bad[at] = static_cast<std::uint8_t>(bad[at] ^ (1u << (rng() % 8)));
        const auto r = d.decode(bad);
        EXPECT_NE(r.outcome, PpmdTestOutcome::Ok);
        EXPECT_NE(r.outcome, PpmdTestOutcome::ModelInconsistent) << r.problem;
    }
    std::vector<std::uint8_t> notStarting = d.packed;
    notStarting[0] = 1;
    EXPECT_EQ(d.decode(notStarting).outcome, PpmdTestOutcome::NoStart);
}

TEST(PpmdDamagedStream, ArbitraryStreamsKeepTheModelSound) {
    // Decoder input only chooses among what the model offers; whatever it
    // chooses, every reference must stay where the model put such records.
    std::mt19937 rng(11);
    for (int i = 0; i < 24; ++i) {
        // The remainder is at most 62, so orders cover 2 to 64; memory below covers 2048 to 32047
        // bytes.
        const std::uint32_t order = 2 + rng() % 63;
        const std::uint32_t memory = 2048 + rng() % 30000;
        std::vector<std::uint8_t> stream = randomBytes(6000, static_cast<std::uint32_t>(i));
        // A non-zero first byte would be refused as NoStart, and the model would never see the
        // rest.
        stream[0] = 0;
        if (i % 3 == 1)  // mostly zeros: long runs of the most probable symbols
            for (auto& b : stream) b = rng() % 8 == 0 ? b : 0;
        // Only inconsistency counts as a failure here; running dry, or even decoding all 20000
        // symbols, is acceptable for random input.
        const auto r = test::ppmdTestDecode(stream, 20000, order, memory, 5);
        EXPECT_NE(r.outcome, PpmdTestOutcome::ModelInconsistent) << r.problem;
    }
}

// Decoding many symbols per call gives what one call per symbol gives: the
// same bytes over calls of any size, the same stop on an exhausted input
// (the symbol during which it ran dry not stored) and the same end mark.
TEST(PpmdDecodeSymbols, AgreesWithDecodingOneByOne) {
    const std::vector<std::uint8_t>& data = samples()[0].data;
    constexpr std::uint32_t Order = 6;
    constexpr std::uint32_t Memory = 1 << 16;
    Allocator heap = heapAllocator();

    struct Run {
        std::vector<std::uint8_t> out;
        int failure = 0;
        bool exhausted = false;
    };

    // `chunk` 0: one ppmdDecodeSymbol call per byte; otherwise calls of up
    // to chunk, 7 * chunk, ... bytes in turn.
    const auto decode = [&](const std::vector<std::uint8_t>& packed, std::size_t size,
                            std::size_t chunk) {
        PpmdModel model;
        ppmdConstruct(model);
        // EXPECT rather than ASSERT, because ASSERT expands to a return without a value, which
        // does not compile in a lambda returning Run.
        EXPECT_TRUE(ppmdAllocate(model, Memory, heap));
        ppmdStart(model, Order);
        test::PpmdMemorySource source(packed.data(), packed.size());
        // The decoder keeps a pointer into source, so source has to outlive it.
        PpmdRangeDecoder rc{.range = 0, .code = 0, .byteSource = &source.ops};
        Run run;
        EXPECT_TRUE(rangeStart(rc));
        run.out.resize(size);
        std::size_t done = 0;
        // From a chunk of 1 the sizes go 1, 8, 57, 400, 2801, 4608. The + 1 keeps each later step
        // between 1 and 5000, so no batched call asks for zero bytes. With chunk 0 the step is
        // computed but not used.
        for (std::size_t step = chunk; done < size; step = step * 7 % 5000 + 1) {
            if (chunk == 0) {
                const int s = ppmdDecodeSymbol(model, rc);
                // Exhaustion is tested after the call, so a symbol decoded while the input ran dry
                // is dropped. A negative result takes precedence and is recorded; plain exhaustion
                // leaves failure at 0.
                if (s < 0 || source.exhausted) {
                    run.failure = s < 0 ? s : 0;
                    break;
                }
                run.out[done++] = static_cast<std::uint8_t>(s);
                continue;
            }
            const std::size_t want = std::min(step, size - done);
            const std::size_t got = ppmdDecodeSymbols(model, rc, run.out.data() + done, want,
                                                      source.exhausted, run.failure);
            // Bytes stored before a stop still count, so they are added before the short count
            // ends the loop.
            done += got;
            if (got != want) break;
        }
        // Drops the unfilled tail, so that comparing two runs also compares where they stopped.
        run.out.resize(done);
        run.exhausted = source.exhausted;
        ppmdFree(model, heap);
        return run;
    };
    const std::vector<std::uint8_t> packed = test::ppmdTestEncode(data, Order, Memory);
    const std::vector<std::uint8_t> cut(packed.begin(), packed.begin() + packed.size() / 2);
    const std::vector<std::uint8_t> marked =
        test::ppmdTestEncode(data.data(), data.size(), Order, Memory, nullptr, true);

    // Holds references to the streams above, which outlive the loop. The end mark case asks for
    // one byte more than the data, since a request for the exact size would be satisfied before
    // the mark is reached.
    struct Case {
        const char* name;
        const std::vector<std::uint8_t>& packed;
        std::size_t size;
    } const cases[] = {{"whole", packed, data.size()},
                       {"cut in half", cut, data.size()},
                       {"end mark", marked, data.size() + 1}};

    for (const Case& c : cases) {
        const Run single = decode(c.packed, c.size, 0);
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string(c.name) + ", calls from " + std::to_string(chunk));
            const Run batch = decode(c.packed, c.size, chunk);
            EXPECT_EQ(batch.out, single.out);
            EXPECT_EQ(batch.failure, single.failure);
            EXPECT_EQ(batch.exhausted, single.exhausted);
        }
    }
    // Agreement alone could hide a mistake common to both ways of decoding, so the single-symbol
    // run is also checked against the original data and the expected stops.
    EXPECT_EQ(decode(packed, data.size(), 0).out, data);
    const Run cutRun = decode(cut, data.size(), 0);
    EXPECT_TRUE(cutRun.exhausted);
    EXPECT_LT(cutRun.out.size(), data.size());
    EXPECT_EQ(decode(marked, data.size() + 1, 0).failure, PpmdEndMark);
}

}  // namespace
}  // namespace qv
