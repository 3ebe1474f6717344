// The PPMd decoder compared with the plain reference decoder, symbol by
// symbol: the test encoder shares its model code with the decoder, so a round
// trip cannot see a fault in that shared model; the reference has none of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ppmd/ppmd_decoder.h"
#include "ppmd/ppmd_model.h"
#include "tests/support/ppmd_reference_decoder.h"
#include "tests/support/ppmd_sample_data.h"
#include "tests/support/ppmd_test_encoder.h"
#include "tests/support/test_data.h"

namespace qv {
namespace {

using test::ReferencePpmdDecoder;

// How a decode run ended.
constexpr int EndedComplete = 0;   // all wanted symbols decoded
constexpr int EndedExhausted = 1;  // a symbol needed bytes past the end (not stored)

struct Trace {
    bool started = false;
    std::vector<std::uint8_t> symbols;
    int end = EndedComplete;  // or PpmdEndMark, PpmdDataError
    std::size_t consumed = 0;
    std::uint32_t code = 0;
    std::uint32_t rebuilds = 0;
    std::uint32_t merges = 0;
};

struct Stream {
    std::uint32_t order;
    std::uint32_t memory;
    const std::vector<std::uint8_t>& packed;
    std::size_t wanted;  // symbols asked for
};

// The real decoder, one ppmdDecodeSymbol call per symbol (`chunk` 0) or
// ppmdDecodeSymbols calls of chunk, 7 * chunk + 1, ... symbols in turn.
Trace decodeReal(const Stream& s, std::size_t chunk) {
    Allocator heap = heapAllocator();
    auto model = std::make_unique<PpmdModel>();
    ppmdConstruct(*model);
    Trace t;
    if (!ppmdAllocate(*model, s.memory, heap)) {
        ADD_FAILURE() << "no model memory";
        return t;
    }
    ppmdStart(*model, s.order);
    test::PpmdMemorySource source(s.packed.data(), s.packed.size());
    PpmdRangeDecoder rc{.range = 0, .code = 0, .byteSource = &source.ops};
    t.started = rangeStart(rc);
    if (t.started) {
        t.symbols.resize(s.wanted);
        std::size_t done = 0;
        if (chunk == 0) {
            while (done < s.wanted) {
                const int sym = ppmdDecodeSymbol(*model, rc);
                if (sym < 0 || source.exhausted) {
                    t.end = sym < 0 ? sym : EndedExhausted;
                    break;
                }
                t.symbols[done++] = static_cast<std::uint8_t>(sym);
            }
        } else {
            for (std::size_t step = chunk; done < s.wanted; step = step * 7 % 3000 + 1) {
                const std::size_t want = std::min(step, s.wanted - done);
                int failure = 0;
                const std::size_t got = ppmdDecodeSymbols(*model, rc, t.symbols.data() + done, want,
                                                          source.exhausted, failure);
                done += got;
                if (failure != 0) {
                    t.end = failure;
                    break;
                }
                if (got != want || source.exhausted) {
                    t.end = EndedExhausted;
                    break;
                }
            }
        }
        t.symbols.resize(done);
    }
    t.consumed = source.pos;
    t.code = rc.code;
    t.rebuilds = model->rebuildCount;
    t.merges = model->mergeCount;
    ppmdFree(*model, heap);
    return t;
}

Trace decodeReference(const Stream& s) {
    ReferencePpmdDecoder ref(s.order, s.memory);
    Trace t;
    t.started = ref.start(s.packed.data(), s.packed.size());
    if (t.started) {
        while (t.symbols.size() < s.wanted) {
            const int sym = ref.decodeSymbol();
            if (sym < 0 || ref.exhausted()) {
                t.end = sym < 0 ? sym : EndedExhausted;
                break;
            }
            t.symbols.push_back(static_cast<std::uint8_t>(sym));
        }
    }
    t.consumed = ref.consumed();
    t.code = ref.code();
    t.rebuilds = ref.rebuilds();
    t.merges = ref.merges();
    return t;
}

const char* endName(int end) {
    switch (end) {
        case EndedComplete:
            return "complete";
        case EndedExhausted:
            return "input exhausted";
        case PpmdEndMark:
            return "end mark";
        case PpmdDataError:
            return "data error";
    }
    return "?";
}

// Empty when the traces agree, else where and how they first differ.
std::string firstDifference(const Trace& real, const Trace& ref) {
    if (real.started != ref.started) {
        return std::string("start: real ") + (real.started ? "started" : "refused") +
               ", reference " + (ref.started ? "started" : "refused");
    }
    const std::size_t common = std::min(real.symbols.size(), ref.symbols.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (real.symbols[i] != ref.symbols[i]) {
            return "symbol " + std::to_string(i) + ": real " + std::to_string(real.symbols[i]) +
                   ", reference " + std::to_string(ref.symbols[i]);
        }
    }
    if (real.symbols.size() != ref.symbols.size() || real.end != ref.end) {
        return "end: real " + std::string(endName(real.end)) + " after " +
               std::to_string(real.symbols.size()) + " symbols, reference " + endName(ref.end) +
               " after " + std::to_string(ref.symbols.size());
    }
    if (real.consumed != ref.consumed || real.code != ref.code) {
        return "after symbol " + std::to_string(common) + ": real consumed " +
               std::to_string(real.consumed) + " with code " + std::to_string(real.code) +
               ", reference consumed " + std::to_string(ref.consumed) + " with code " +
               std::to_string(ref.code);
    }
    if (real.rebuilds != ref.rebuilds || real.merges != ref.merges) {
        return "restarts and merges: real " + std::to_string(real.rebuilds) + " and " +
               std::to_string(real.merges) + ", reference " + std::to_string(ref.rebuilds) +
               " and " + std::to_string(ref.merges);
    }
    return {};
}

// Decodes `s` with the reference and with the real decoder in both call
// styles; every difference is a failure that names `what`. Returns the
// reference's trace.
Trace expectSameDecoding(const Stream& s, const std::string& what, std::size_t chunk) {
    const Trace ref = decodeReference(s);
    const std::string where =
        what + ", order " + std::to_string(s.order) + ", memory " + std::to_string(s.memory) + ": ";
    const std::string single = firstDifference(decodeReal(s, 0), ref);
    EXPECT_TRUE(single.empty()) << where << "ppmdDecodeSymbol, " << single;
    const std::string batch = firstDifference(decodeReal(s, chunk), ref);
    EXPECT_TRUE(batch.empty()) << where << "ppmdDecodeSymbols, " << batch;
    return ref;
}

enum class Kind { Text, SampleText, X86, Random, Runs, Mixed };

const char* kindName(Kind k) {
    switch (k) {
        case Kind::Text:
            return "text";
        case Kind::SampleText:
            return "sample text";
        case Kind::X86:
            return "x86";
        case Kind::Random:
            return "random";
        case Kind::Runs:
            return "runs";
        case Kind::Mixed:
            return "mixed";
    }
    return "?";
}

std::vector<std::uint8_t> makeInput(Kind k, std::size_t size, std::uint32_t seed) {
    switch (k) {
        case Kind::Text:
            return test::makeTextData(size, seed);
        case Kind::SampleText:
            return test::makeSampleText(size, seed);
        case Kind::X86:
            return test::makeSyntheticX86(size, seed);
        case Kind::Random:
            return test::makeRandomData(size / 4, seed);
        case Kind::Runs:
            return test::makeRunData(size, seed);
        case Kind::Mixed: {
            // Statistics that change: text, code, noise, text again.
            std::vector<std::uint8_t> m = test::makeTextData(size * 3 / 8, seed);
            for (const auto& part :
                 {test::makeSyntheticX86(size * 3 / 8, seed + 1),
                  test::makeRandomData(size / 16, seed + 2), test::makeTextData(size / 8, seed)}) {
                m.insert(m.end(), part.begin(), part.end());
            }
            return m;
        }
    }
    return {};
}

struct Config {
    std::uint32_t order;
    std::uint32_t memory;
};

// From the smallest memory, where the model restarts every few hundred
// symbols, to a few MiB, where it never does.
constexpr Config Configs[] = {{2, 2048},   {6, 4096},    {16, 2049},   {64, 2048},    {3, 12345},
                              {16, 65536}, {32, 200000}, {8, 1 << 20}, {64, 3 << 20}, {6, 3 << 20}};

constexpr Kind Kinds[] = {Kind::Text,   Kind::SampleText, Kind::X86,
                          Kind::Random, Kind::Runs,       Kind::Mixed};

constexpr std::uint32_t Seeds[] = {1, 2};

constexpr std::size_t InputSize = 8 << 10;

std::string label(Kind k, std::uint32_t seed) {
    return std::string(kindName(k)) + ", seed " + std::to_string(seed);
}

TEST(PpmdReference, WholeStreamsDecodeAlike) {
    std::uint32_t manyRestarts = 0;
    for (const std::uint32_t seed : Seeds) {
        for (const Kind kind : Kinds) {
            const std::vector<std::uint8_t> data = makeInput(kind, InputSize, seed);
            for (const Config& c : Configs) {
                const std::vector<std::uint8_t> packed =
                    test::ppmdTestEncode(data, c.order, c.memory);
                const Stream s{c.order, c.memory, packed, data.size()};
                const std::string what = label(kind, seed);
                const Trace ref = expectSameDecoding(s, what, 1 + seed * 5);
                // The reference alone gives back the input, consuming every
                // packed byte and ending with code 0.
                EXPECT_TRUE(ref.symbols == data) << what << ", order " << c.order << ", memory "
                                                 << c.memory << ": reference output differs";
                EXPECT_EQ(ref.end, EndedComplete);
                EXPECT_EQ(ref.consumed, packed.size());
                EXPECT_EQ(ref.code, 0u);
                if (ref.rebuilds >= 20) ++manyRestarts;
            }
        }
    }
    // Small memories restart the model many times in many streams.
    EXPECT_GE(manyRestarts, 20u);
}

// Long enough for one model's life to see many slow allocations, so that
// free runs are merged again long after a restart.
TEST(PpmdReference, LongStreamsMergeAlike) {
    const std::vector<std::uint8_t> data = test::makeSampleText(96 << 10, 4);
    for (const Config& c : {Config{12, 200000}, Config{16, 400000}}) {
        const std::vector<std::uint8_t> packed = test::ppmdTestEncode(data, c.order, c.memory);
        const Stream s{c.order, c.memory, packed, data.size()};
        const Trace ref = expectSameDecoding(s, "long sample text", 4096);
        EXPECT_TRUE(ref.symbols == data);
        EXPECT_GE(ref.merges, ref.rebuilds + 10) << c.order << ", " << c.memory;
    }
}

TEST(PpmdReference, EndMarkAtTheSamePosition) {
    for (const Kind kind : {Kind::Text, Kind::Random}) {
        const std::vector<std::uint8_t> data = makeInput(kind, 4 << 10, 3);
        for (const Config& c : {Config{6, 2048}, Config{64, 1 << 20}}) {
            const std::vector<std::uint8_t> packed =
                test::ppmdTestEncode(data.data(), data.size(), c.order, c.memory, nullptr, true);
            const Stream s{c.order, c.memory, packed, data.size() + 10};
            const Trace ref = expectSameDecoding(s, label(kind, 3) + ", end mark", 9);
            EXPECT_EQ(ref.end, PpmdEndMark);
            EXPECT_EQ(ref.symbols.size(), data.size());
        }
    }
}

// Flipped bits, cut streams and appended garbage: every symbol up to the first
// error, and that error, are the same.
TEST(PpmdReference, DamagedStreamsDecodeAlike) {
    constexpr Config DamageConfigs[] = {{2, 2048},  {6, 4096},   {16, 2049},
                                        {64, 2048}, {16, 65536}, {64, 3 << 20}};
    std::uint32_t failures = 0;
    std::uint32_t streams = 0;
    for (const Kind kind : Kinds) {
        const std::uint32_t seed = 7;
        const std::vector<std::uint8_t> data = makeInput(kind, 4 << 10, seed);
        for (const Config& c : DamageConfigs) {
            const std::vector<std::uint8_t> packed = test::ppmdTestEncode(data, c.order, c.memory);
            test::TestRandom rng(seed * 131 + c.order * 7 + c.memory);
            std::vector<std::pair<std::string, std::vector<std::uint8_t>>> damaged;
            for (int i = 0; i < 3; ++i) {
                // One flip among the first bytes, the others anywhere.
                const std::size_t at =
                    i == 0 ? rng.below(8) : rng.below(static_cast<std::uint32_t>(packed.size()));
                std::vector<std::uint8_t> bad = packed;
                bad[at] = static_cast<std::uint8_t>(bad[at] ^ (1u << rng.below(8)));
                damaged.emplace_back("flip at " + std::to_string(at), std::move(bad));
            }
            for (const std::size_t keep : {packed.size() / 3, packed.size() - 1}) {
                damaged.emplace_back(
                    "cut to " + std::to_string(keep),
                    std::vector<std::uint8_t>(packed.begin(), packed.begin() + keep));
            }
            std::vector<std::uint8_t> longer = packed;
            for (int i = 0; i < 64; ++i) longer.push_back(static_cast<std::uint8_t>(rng.next()));
            damaged.emplace_back("64 bytes appended", std::move(longer));

            for (const auto& [name, bytes] : damaged) {
                // Past the input's end too, so that appended bytes are decoded.
                const Stream s{c.order, c.memory, bytes, data.size() + 500};
                const Trace ref =
                    expectSameDecoding(s, label(kind, seed) + ", " + name, 2 + streams % 5);
                ++streams;
                if (ref.end != EndedComplete) ++failures;
            }
        }
    }
    // Most damage shows as an error (end mark, data error or exhausted input).
    EXPECT_GE(failures, streams / 2);
}

// Streams of arbitrary bytes steer the model along paths that no encoder of
// real data takes so often: long escapes, fresh contexts, early errors.
TEST(PpmdReference, ArbitraryStreamsDecodeAlike) {
    test::TestRandom rng(17);
    for (std::uint32_t i = 0; i < 24; ++i) {
        const std::uint32_t order = i < 4 ? std::uint32_t{2} + 62 * (i % 2) : 2 + rng.below(63);
        const std::uint32_t memory = i % 3 == 0 ? 2048 + rng.below(64) : 2048 + rng.below(200000);
        std::vector<std::uint8_t> bytes = test::makeRandomData(4000, 100 + i);
        bytes[0] = 0;
        if (i % 2 == 1) {
            // Mostly zero bytes: long runs of the likeliest symbols.
            for (std::size_t k = 1; k < bytes.size(); ++k) {
                if (rng.below(8) != 0) bytes[k] = 0;
            }
        }
        const Stream s{order, memory, bytes, 30000};
        expectSameDecoding(s, "arbitrary stream " + std::to_string(i), 1 + i % 4);
    }
}

// A count at or beyond its total is possible only in the narrow band that
// the integer division of the range leaves above the last symbol, so
// arbitrary streams seldom reach it. These ones do: the first three in a list
// context, the others in an escape round.
TEST(PpmdReference, DataErrorsAtTheSamePosition) {
    struct Case {
        std::uint32_t seed;
        std::uint32_t order;
        std::uint32_t memory;
        std::size_t errorAt;
    };

    constexpr Case Cases[] = {{450, 58, 78342, 267},  {4981, 14, 98764, 507},
                              {5074, 53, 40970, 180}, {5691, 38, 114990, 509},
                              {5985, 53, 78606, 505}, {6122, 14, 197392, 356},
                              {8438, 4, 59517, 423},  {9048, 11, 154469, 667}};
    for (const Case& c : Cases) {
        std::vector<std::uint8_t> bytes = test::makeRandomData(400, c.seed);
        bytes[0] = 0;
        const Stream s{c.order, c.memory, bytes, 100000};
        const Trace ref =
            expectSameDecoding(s, "arbitrary stream of seed " + std::to_string(c.seed), 3);
        EXPECT_EQ(ref.end, PpmdDataError) << c.seed;
        EXPECT_EQ(ref.symbols.size(), c.errorAt) << c.seed;
    }
}

}  // namespace
}  // namespace qv
