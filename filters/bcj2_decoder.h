#pragma once

#include <cstdint>

#include "base/result.h"

namespace qv {

// Rebuilds x86 code from the four streams of the BCJ2 filter: `main` (every byte
// except converted targets), `call` and `jump` (big-endian absolute targets of
// converted E8 calls, and of E9 and 0F 8x jumps) and `rangeCoded` (one decision
// bit per candidate opcode).
//
// Returns Ok when exactly `outputSize` bytes were produced, else DataError.
// Leftover input bytes are not an error. `main` may lie inside `output`, as its
// tail: each main byte is read before any output byte at or after its address
// is written, so the output may be filled from the front over it. On failure
// the output holds whatever was written before it.
ResultCode decodeBcj2(const std::uint8_t* main, std::uint32_t mainSize, const std::uint8_t* call,
                      std::uint32_t callSize, const std::uint8_t* jump, std::uint32_t jumpSize,
                      const std::uint8_t* rangeCoded, std::uint32_t rangeCodedSize,
                      std::uint8_t* output, std::uint32_t outputSize);

}  // namespace qv
