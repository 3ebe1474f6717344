#pragma once

#include <cstddef>
#include <cstdint>

#include "ppmd/ppmd_model.h"

namespace qv {

// The range decoder's byte source: the folder decoder's reader begins with
// this record. pullByte returns 0 once the input is exhausted (the source
// records that itself).
struct PpmdByteSource {
    std::uint8_t (*pullByte)(PpmdByteSource* self);
};

// Range decoder of the PPMd stream. Its threshold, consume and bit operations
// are inline functions of the symbol decoder rather than an operation record,
// so that the per-symbol path stays free of indirect calls.
struct PpmdRangeDecoder {
    std::uint32_t range;
    std::uint32_t code;
    PpmdByteSource* byteSource;
};

// Reads the first five bytes. False when the first byte is not 0 or the code
// is 0xFFFFFFFF.
bool rangeStart(PpmdRangeDecoder& decoder);

// Decodes one byte with the started model: 0 to 255, PpmdEndMark when an
// escape leaves the root, PpmdDataError when a count lies at or beyond its
// total. After a negative result the model must not be used again.
inline constexpr int PpmdEndMark = -1;
inline constexpr int PpmdDataError = -2;
int ppmdDecodeSymbol(PpmdModel& model, PpmdRangeDecoder& decoder);

// Decodes up to `count` bytes into `out` as ppmdDecodeSymbol would one by
// one, keeping the coder state in registers between them. Stops at a negative
// result (left in `failure`, which is 0 otherwise) or after a symbol during
// which `stop` became true (that symbol is not stored); returns the bytes
// stored.
std::size_t ppmdDecodeSymbols(PpmdModel& model, PpmdRangeDecoder& decoder, std::uint8_t* out,
                              std::size_t count, const bool& stop, int& failure);

}  // namespace qv
