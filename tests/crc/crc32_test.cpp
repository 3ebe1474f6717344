/*
 * Checks the CRC-32 code by computing the same checksums in several ways and comparing them. A
 * bit-by-bit calculation without tables is the yardstick: it first confirms the reference path on
 * short inputs, and that path then judges the others at many lengths and alignments. Paths the CPU
 * lacks are skipped. The remaining tests cover checksums built from pieces, from several threads,
 * and by combining the checksums of two parts. The tables are generated once before the first
 * test.
 */
#include "crc/crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "crc/crc32_internal.h"

namespace {

using qv::CrcPath;

// Uses no table, so a fault in the generated tables cannot hide by affecting both sides of a
// comparison.
std::uint32_t bytewiseCrc(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // Takes bits lowest first: each step shifts right, and XORs in the reversed CRC-32
        // polynomial when the bit shifted out was 1.
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0u);
    }
    return ~crc;
}

// The generator's sequence is fixed by the standard, so a seed gives the same bytes in every run
// and a failure can be repeated.
std::vector<std::uint8_t> randomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(size);
    for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// crcUpdatePath works on the raw running value, so the starting all-ones value and the final
// inversion are added here. For size 0 the two cancel and give 0.
std::uint32_t calcPath(CrcPath path, const std::uint8_t* data, std::size_t size) {
    return ~qv::crcUpdatePath(path, 0xFFFFFFFFu, data, size);
}

struct PathCase {
    const char* name;
    CrcPath path;
};

const PathCase Paths[] = {
    {"reference", CrcPath::Reference},
    {"slicing", CrcPath::Slicing},
    {"clmul", CrcPath::Clmul},
};

class Crc32 : public ::testing::Test {
  protected:
    // Runs once for the whole suite, before the first test that computes a checksum.
    static void SetUpTestSuite() { qv::crcGenerateTables(); }
};

TEST_F(Crc32, KnownValuesOnEveryPath) {
    // The usual check input for CRC-32, whose published result is 0xCBF43926. The cast is needed
    // because the functions take unsigned bytes.
    const auto* check = reinterpret_cast<const std::uint8_t*>("123456789");
    EXPECT_EQ(qv::crcCalc(nullptr, 0), 0u);
    EXPECT_EQ(qv::crcCalc(check, 9), 0xCBF43926u);
    // 64 bytes of 'a' reach the folding path.
    const std::vector<std::uint8_t> as(64, 'a');
    for (const PathCase& p : Paths) {
        if (!qv::crcPathAvailable(p.path)) continue;
        SCOPED_TRACE(p.name);
        EXPECT_EQ(calcPath(p.path, nullptr, 0), 0u);
        EXPECT_EQ(calcPath(p.path, check, 9), 0xCBF43926u);
        EXPECT_EQ(calcPath(p.path, as.data(), as.size()), bytewiseCrc(as.data(), as.size()));
    }
}

TEST_F(Crc32, ReferenceAgreesWithBytewise) {
    // The furthest read ends at 3 + 64 = 67, within the 72 bytes.
    const std::vector<std::uint8_t> data = randomBytes(64 + 8, 1);
    for (std::size_t shift = 0; shift < 4; ++shift) {
        for (std::size_t length = 0; length <= 64; ++length) {
            SCOPED_TRACE(testing::Message() << "shift " << shift << " length " << length);
            EXPECT_EQ(calcPath(CrcPath::Reference, data.data() + shift, length),
                      bytewiseCrc(data.data() + shift, length));
        }
    }
}

// Every length and alignment crosses each path's block and tail boundaries.
TEST_F(Crc32, EveryPathAgreesWithReferenceAtEveryLengthAndAlignment) {
    // The furthest read ends at 15 + 1024 = 1039, within the 1040 bytes.
    const std::vector<std::uint8_t> data = randomBytes(1024 + 16, 2);
    for (const PathCase& p : Paths) {
        if (!qv::crcPathAvailable(p.path)) {
            // Printed so that the log shows which path this run did not cover.
            std::printf("path %s not available on this CPU\n", p.name);
            continue;
        }
        SCOPED_TRACE(p.name);
        for (std::size_t shift = 0; shift < 16; ++shift) {
            for (std::size_t length = 0; length <= 1024; ++length) {
                const std::uint8_t* at = data.data() + shift;
                const std::uint32_t expected = calcPath(CrcPath::Reference, at, length);
                const std::uint32_t got = calcPath(p.path, at, length);
                // Stops at the first mismatch, since a broken path could otherwise report up to 16
                // * 1025 = 16400 failures. The return also skips the paths after it.
                if (got != expected) {
                    ADD_FAILURE() << "shift " << shift << " length " << length;
                    return;
                }
            }
        }
    }
}

TEST_F(Crc32, LargeBuffersAgreeOnEveryPath) {
    const std::vector<std::uint8_t> data = randomBytes((1u << 20) + 4099, 3);
    // An exact power of two, then one byte more, then 4096 + 3 more, so the tail after the last
    // full block varies.
    for (const std::size_t size :
         {std::size_t{1} << 20, (std::size_t{1} << 20) + 1, (std::size_t{1} << 20) + 4099}) {
        const std::uint32_t expected = bytewiseCrc(data.data(), size);
        EXPECT_EQ(qv::crcCalc(data.data(), size), expected) << size;
        for (const PathCase& p : Paths) {
            if (!qv::crcPathAvailable(p.path)) continue;
            EXPECT_EQ(calcPath(p.path, data.data(), size), expected) << p.name << " " << size;
        }
    }
}

// The running value carries across calls of any size, whichever path each
// call takes.
TEST_F(Crc32, UpdateIsIncremental) {
    const std::vector<std::uint8_t> data = randomBytes(5000, 4);
    const std::uint32_t whole = qv::crcCalc(data.data(), data.size());
    std::mt19937 rng(5);
    for (int round = 0; round < 50; ++round) {
        // The running value stays uninverted between calls; inverting it after each piece would
        // break the chain. Only the comparison below inverts it.
        std::uint32_t crc = 0xFFFFFFFFu;
        std::size_t pos = 0;
        while (pos < data.size()) {
            // A piece may be 0 bytes long, which must leave the value unchanged. The minimum keeps
            // the last piece inside the buffer.
            const std::size_t piece = std::min<std::size_t>(rng() % 300, data.size() - pos);
            crc = qv::crcUpdate(crc, data.data() + pos, piece);
            pos += piece;
        }
        ASSERT_EQ(~crc, whole) << "round " << round;
    }
}

TEST_F(Crc32, GeneratingTablesFromSeveralThreadsIsHarmless) {
    const std::vector<std::uint8_t> data = randomBytes(10000, 6);
    const std::uint32_t expected = bytewiseCrc(data.data(), data.size());
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<std::uint32_t> results(4);
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value because the loop goes on changing i while the threads
        // run.
        threads.emplace_back([&, i] {
            qv::crcGenerateTables();
            results[i] = qv::crcCalc(data.data(), data.size());
        });
    }
    // All threads must finish before results is read.
    for (std::thread& t : threads) t.join();
    for (const std::uint32_t r : results) EXPECT_EQ(r, expected);
}

TEST_F(Crc32, CombineMatchesDirectComputation) {
    const std::vector<std::uint8_t> data = randomBytes(3000, 7);
    std::mt19937 rng(8);
    std::vector<std::pair<std::size_t, std::size_t>> splits = {
        {0, 0}, {0, 1}, {1, 0}, {0, 3000}, {3000, 0}, {1, 1}, {1500, 1500}};
    for (int i = 0; i < 200; ++i) {
        const std::size_t a = rng() % 3001;
        // The divisor is at least 1, even for a = 3000, and the two lengths never add up to more
        // than the 3000 bytes available.
        splits.emplace_back(a, rng() % (3001 - a));
    }
    for (const auto& [lengthA, lengthB] : splits) {
        const std::uint8_t* b = data.data() + lengthA;
        // Combining needs the length of the second part only; the length of the first plays no
        // role.
        EXPECT_EQ(
            qv::crcCombine(qv::crcCalc(data.data(), lengthA), qv::crcCalc(b, lengthB), lengthB),
            qv::crcCalc(data.data(), lengthA + lengthB))
            << lengthA << " + " << lengthB;
    }
}

// B = B1 B2 too long to compute directly: combining A with B in one step must
// equal combining A with B1, then with B2. Any CRC values will do.
TEST_F(Crc32, CombineOfLongLengthsAgreesWithTwoSteps) {
    std::mt19937_64 rng(9);
    // The sum of each pair must fit in 64 bits. The last pair adds up to exactly 2^64 - 1, the
    // largest length possible.
    const std::uint64_t lengths[][2] = {
        {std::uint64_t{1} << 32, 1},
        {(std::uint64_t{1} << 32) + 12345, 999},
        {(std::uint64_t{1} << 33) - 1, (std::uint64_t{1} << 32) + 7},
        {std::uint64_t{1} << 62, std::uint64_t{1} << 62},
        {~std::uint64_t{0} - 100, 100},
    };
    for (const auto& [length1, length2] : lengths) {
        const auto crcA = static_cast<std::uint32_t>(rng());
        const auto crcB1 = static_cast<std::uint32_t>(rng());
        const auto crcB2 = static_cast<std::uint32_t>(rng());
        // B's checksum comes from its two halves, so no data of these lengths is ever needed.
        const std::uint32_t crcB = qv::crcCombine(crcB1, crcB2, length2);
        EXPECT_EQ(qv::crcCombine(crcA, crcB, length1 + length2),
                  qv::crcCombine(qv::crcCombine(crcA, crcB1, length1), crcB2, length2))
            << length1 << " + " << length2;
    }
}

}  // namespace
