#pragma once

#include <cstdint>

#include "base/allocator.h"

namespace qv {

// An owned block; `size` is 0 whenever `data` is none.
struct ByteBuffer {
    std::uint8_t* data;
    std::uint32_t size;
};

void byteBufferInit(ByteBuffer& buffer);

// Does not release an earlier block. Size 0 succeeds without calling the
// allocator; a failure leaves the buffer empty.
bool byteBufferAllocate(ByteBuffer& buffer, std::uint32_t size, Allocator& allocator);

void byteBufferFree(ByteBuffer& buffer, Allocator& allocator);

}  // namespace qv
