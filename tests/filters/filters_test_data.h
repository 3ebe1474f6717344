#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace qv::test {

struct NamedData {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

// Up to `limit` bytes of a file; empty when it cannot be read.
inline std::vector<std::uint8_t> readFilePrefix(const std::string& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (bytes.size() > limit) bytes.resize(limit);
    return bytes;
}

// Machine code of this system that a Debian installation has; missing files are left out.
inline std::vector<NamedData> executableSamples(std::size_t limitEach = 2u << 20) {
    const char* const paths[] = {"/usr/bin/ls", "/bin/bash", "/usr/lib/x86_64-linux-gnu/libc.so.6"};
    std::vector<NamedData> samples;
    for (const char* path : paths) {
        std::vector<std::uint8_t> bytes = readFilePrefix(path, limitEach);
        if (!bytes.empty()) samples.push_back({path, std::move(bytes)});
    }
    return samples;
}

// Bytes crowded with branch opcodes, condition prefixes and 0x00/0xFF field
// bytes, so that opcodes often fall inside one another's fields.
inline std::vector<std::uint8_t> denseBranchBytes(std::size_t size, std::uint32_t seed) {
    static constexpr std::uint8_t Common[] = {0xE8, 0xE9, 0x0F, 0x85, 0x80, 0x8F,
                                              0x00, 0xFF, 0x00, 0xFF, 0x48};
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(size);
    for (std::uint8_t& b : bytes) {
        const std::uint32_t r = rng();
        b = (r & 3) != 0 ? Common[(r >> 8) % sizeof Common] : static_cast<std::uint8_t>(r >> 16);
    }
    return bytes;
}

// 32-bit words of which about one in three is a BL (top byte 0xEB).
inline std::vector<std::uint8_t> armLikeWords(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint32_t r = rng();
        bytes[i] = (i % 4 == 3 && r % 3 == 0) ? 0xEB : static_cast<std::uint8_t>(r >> 8);
    }
    return bytes;
}

}  // namespace qv::test
