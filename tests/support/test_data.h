#pragma once

// Deterministic test data of several kinds, made in process.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::test {

// English-like text: words of a fixed vocabulary drawn with a skewed
// distribution, sentences, punctuation and line breaks.
std::vector<std::uint8_t> makeTextData(std::size_t size, std::uint32_t seed = 1);

// Executable code: the regular files of /usr/bin (in name order) cut and
// joined to `size`; synthetic x86 code where too few are found.
std::vector<std::uint8_t> makeExecutableData(std::size_t size, std::uint32_t seed = 1);

// Synthetic x86 code with calls and jumps (E8/E9 with relative targets), moves
// with small immediates, prologues and padding.
std::vector<std::uint8_t> makeSyntheticX86(std::size_t size, std::uint32_t seed = 1);

// Uniform random bytes.
std::vector<std::uint8_t> makeRandomData(std::size_t size, std::uint32_t seed = 1);

// Long runs of a few byte values, with short random stretches between them.
std::vector<std::uint8_t> makeRunData(std::size_t size, std::uint32_t seed = 1);

// Small deterministic generator shared by the helpers above.
struct TestRandom {
    std::uint64_t state;

    explicit TestRandom(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}

    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::uint32_t>(state >> 32);
    }

    std::uint32_t below(std::uint32_t bound) {
        return static_cast<std::uint32_t>((static_cast<std::uint64_t>(next()) * bound) >> 32);
    }
};

}  // namespace qv::test
