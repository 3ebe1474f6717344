#pragma once

// libFuzzer's FuzzedDataProvider where the compiler ships it; otherwise (the
// replay programs built by GCC) a subset that consumes bytes the same way, so
// a corpus file means the same input in both builds.

#if __has_include(<fuzzer/FuzzedDataProvider.h>)
#include <fuzzer/FuzzedDataProvider.h>
#else
#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

class FuzzedDataProvider {
  public:
    FuzzedDataProvider(const std::uint8_t* data, std::size_t size)
        : data_(data), remaining_(size) {}

    // Integers are taken from the end of the data, most significant byte
    // first, using only as many bytes as the range needs.
    template <typename T>
    T ConsumeIntegralInRange(T min, T max) {
        const std::uint64_t range =
            static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
        std::uint64_t result = 0;
        std::size_t offset = 0;
        while (offset < sizeof(T) * CHAR_BIT && (range >> offset) > 0 && remaining_ != 0) {
            --remaining_;
            result = (result << CHAR_BIT) | data_[remaining_];
            offset += CHAR_BIT;
        }
        if (range != std::numeric_limits<std::uint64_t>::max()) result = result % (range + 1);
        return static_cast<T>(static_cast<std::uint64_t>(min) + result);
    }

    template <typename T>
    T ConsumeIntegral() {
        return ConsumeIntegralInRange(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    }

    bool ConsumeBool() { return (ConsumeIntegral<std::uint8_t>() & 1) != 0; }

    // Bytes are taken from the front.
    template <typename T>
    std::vector<T> ConsumeRemainingBytes() {
        std::vector<T> bytes(data_, data_ + remaining_);
        data_ += remaining_;
        remaining_ = 0;
        return bytes;
    }

    std::size_t remaining_bytes() const { return remaining_; }

  private:
    const std::uint8_t* data_;
    std::size_t remaining_;
};
#endif
