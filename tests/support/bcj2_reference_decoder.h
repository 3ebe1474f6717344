#pragma once

// A plain reference decoder of the BCJ2 format, for differential tests of the
// decoders in filters/. It follows the decoding rules step by step, written
// for clarity rather than speed: one output byte at a time, every read and
// write bounds-checked, and no code shared with filters/ (only the public
// result type).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace qv::test {

struct ReferenceBcj2Result {
    ResultCode result = ResultCode::Ok;
    // The whole output block: bytes [0, written) as decoded (also on failure),
    // the rest left at the fill byte.
    std::vector<std::uint8_t> output;
    std::size_t written = 0;
};

// Rebuilds x86 code of `outputSize` bytes from the four complete streams:
// `main` (every byte except converted targets), `call` and `jump` (big-endian
// absolute targets of E8, and of E9 and 0F 80..8F) and `rangeCoded` (5 start
// bytes, then the decision bits). Ok when exactly `outputSize` bytes were
// produced; DataError when the range-coded stream is shorter than its start
// bytes or runs out while normalising, a call or jump target is short, or the
// main stream ends before the output is full. Bytes left over in any stream
// are not an error.
ReferenceBcj2Result referenceDecodeBcj2(std::span<const std::uint8_t> main,
                                        std::span<const std::uint8_t> call,
                                        std::span<const std::uint8_t> jump,
                                        std::span<const std::uint8_t> rangeCoded,
                                        std::uint32_t outputSize, std::uint8_t fill = 0xCC);

}  // namespace qv::test
