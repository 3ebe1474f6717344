#pragma once

#include <cstdint>

namespace qv {

// Result of every fallible operation. The fixed underlying type lets a foreign
// value (the runtime's seek failure, -1) travel through unchanged.
enum class [[nodiscard]] ResultCode : std::int32_t{
    Ok = 0,          DataError = 1,     OutOfMemory = 2, CrcError = 3,
    Unsupported = 4, BadParameter = 5,  InputEnded = 6,  ReadError = 8,
    Failed = 11,     ArchiveError = 16, NotArchive = 17,
};

constexpr std::int32_t toInt(ResultCode code) {
    return static_cast<std::int32_t>(code);
}

}  // namespace qv
