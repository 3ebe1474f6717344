// Writes the seed corpus of the PPMd fuzz target. Disabled in normal runs; run
// with QV_CORPUS_DIR=fuzz/corpus/ppmd and the options
// --gtest_also_run_disabled_tests --gtest_filter='PpmdFuzzCorpus.*'.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/ppmd_sample_data.h"
#include "tests/support/ppmd_test_encoder.h"

namespace qv {
namespace {

// The fuzz target's parameter bytes: mode, order - 2, memory (2 bytes above
// 2048, or 3 bytes when mode bit 2 is set), output size (2 bytes).
std::vector<std::uint8_t> header(std::uint32_t mode, std::uint32_t order, std::uint32_t memory,
                                 std::uint32_t outputSize) {
    // Orders start at 2, so order 64 is stored as 62.
    std::vector<std::uint8_t> h = {static_cast<std::uint8_t>(mode),
                                   static_cast<std::uint8_t>(order - 2)};
    // Memory must be at least 2048, since a smaller value would wrap around in this unsigned
    // subtraction.
    const std::uint32_t m = memory - 2048;
    // Low byte first. A memory of 200000 leaves 197952 (0x30540), which needs the third byte and
    // so mode bit 2; without that bit the top byte would be lost.
    for (unsigned i = 0; i < ((mode & 4) != 0 ? 3u : 2u); ++i)
        h.push_back(static_cast<std::uint8_t>(m >> (8 * i)));
    // Only the low 16 bits are kept, so 5000 (0x1388) becomes 0x88, 0x13.
    h.push_back(static_cast<std::uint8_t>(outputSize));
    h.push_back(static_cast<std::uint8_t>(outputSize >> 8));
    return h;
}

TEST(PpmdFuzzCorpus, DISABLED_Write) {
    const char* dir = std::getenv("QV_CORPUS_DIR");
    ASSERT_NE(dir, nullptr);
    const auto text = test::makeSampleText(900, 21);
    const auto code = test::readExecutableSample(1 << 20);
    // The sample has to hold at least 66236 bytes for this range to lie inside it.
    const std::vector<std::uint8_t> exe(code.begin() + 65536, code.begin() + 65536 + 700);
    std::vector<std::uint8_t> noise(300);
    // The fixed seed gives the same noise in each run, so rewriting the corpus leaves this input
    // unchanged.
    std::mt19937 rng(1);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    // The range decoder refuses to start unless the first byte is 0, which random data would
    // seldom satisfy.
    noise[0] = 0;

    struct Seed {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };

    // The header carries the same order and memory the encoder used, and the unpacked length as
    // output size, so the packed bytes can be decoded with matching parameters.
    const auto stream = [](std::uint32_t mode, std::uint32_t order, std::uint32_t memory,
                           const std::vector<std::uint8_t>& data) {
        std::vector<std::uint8_t> b =
            header(mode, order, memory, static_cast<std::uint32_t>(data.size()));
        const auto packed = test::ppmdTestEncode(data, order, memory);
        b.insert(b.end(), packed.begin(), packed.end());
        return b;
    };
    // Appends the data unencoded, with an output size that need not match its length.
    const auto raw = [](std::uint32_t mode, std::uint32_t order, std::uint32_t memory,
                        std::uint32_t outputSize, const std::vector<std::uint8_t>& data) {
        std::vector<std::uint8_t> b = header(mode, order, memory, outputSize);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    };
    // Mode 3 | (5 << 3) is 43, which leaves bit 2 clear, so that header still has two memory
    // bytes.
    const Seed seeds[] = {
        {"text_stream_order6", stream(0, 6, 2048, text)},
        {"code_stream_order64", stream(0, 64, 6000, exe)},
        {"code_stream_large_memory", stream(4, 16, 200000, exe)},
        {"noise_stream", raw(0, 4, 3000, 5000, noise)},
        {"text_round_trip_order3", raw(1, 3, 2500, 0, text)},
        {"code_round_trip_damaged", raw(3 | (5 << 3), 24, 4000, 77, exe)},
        {"noise_round_trip", raw(1, 2, 2048, 0, noise)},
    };
    for (const Seed& s : seeds) {
        std::ofstream out(std::string(dir) + "/" + s.name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(s.bytes.data()),
                  static_cast<std::streamsize>(s.bytes.size()));
        // Also fails when the file could not be opened, for example because the directory does not
        // exist; seeds written before it stay on disk.
        ASSERT_TRUE(out.good()) << s.name;
    }
}

}  // namespace
}  // namespace qv
