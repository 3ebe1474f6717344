#pragma once

// Builds fuzz inputs in the layout FuzzedDataProvider reads (integers from
// the end, most significant byte first, each using only the bytes its range
// needs; the remaining bytes from the front), and writes them as seed files.
// A target that makes its own seeds does so from LLVMFuzzerInitialize when
// QV_WRITE_SEEDS names a directory, then exits.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qv::fuzz {

class SeedBuilder {
  public:
    // Appends an integer consumed next by ConsumeIntegralInRange(min, max).
    template <typename T>
    SeedBuilder& integer(T value, T min, T max) {
        const std::uint64_t range =
            static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
        const std::uint64_t v = static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(min);
        int bytes = 0;
        while (bytes < static_cast<int>(sizeof(T)) && (range >> (8 * bytes)) > 0) ++bytes;
        for (int i = bytes - 1; i >= 0; --i)
            readOrder_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }

    // The bytes ConsumeRemainingBytes returns.
    std::vector<std::uint8_t> finish(const std::vector<std::uint8_t>& rest) const {
        std::vector<std::uint8_t> input(rest);
        input.insert(input.end(), readOrder_.rbegin(), readOrder_.rend());
        return input;
    }

  private:
    std::vector<std::uint8_t> readOrder_;
};

inline void writeSeed(const char* dir, const char* name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = std::string(dir) + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
        std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// Calls `write(dir)` and exits when QV_WRITE_SEEDS is set.
template <typename Write>
void writeSeedsIfAsked(Write write) {
    const char* dir = std::getenv("QV_WRITE_SEEDS");
    if (dir == nullptr) return;
    write(dir);
    std::exit(0);
}

}  // namespace qv::fuzz
