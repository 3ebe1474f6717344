#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::test {

// Word-like text from a fixed syllable set with a skewed word choice, so that
// it compresses roughly like prose.
std::vector<std::uint8_t> makeSampleText(std::size_t size, std::uint32_t seed);

// Bytes of executables and libraries of this machine, ending with the running
// program, up to `size` bytes (fewer if not that many can be read).
std::vector<std::uint8_t> readExecutableSample(std::size_t size);

}  // namespace qv::test
