/*
 * Keeps pointer and size in step, so that an empty request, a failed allocation and a free all
 * leave null with size 0, and a repeated free only hands the allocator null.
 */
#include "base/byte_buffer.h"

namespace qv {

void byteBufferInit(ByteBuffer& buffer) {
    buffer.data = nullptr;
    buffer.size = 0;
}

bool byteBufferAllocate(ByteBuffer& buffer, std::uint32_t size, Allocator& allocator) {
    buffer.size = 0;
    if (size == 0) {
        buffer.data = nullptr;
        return true;
    }
    buffer.data = static_cast<std::uint8_t*>(allocBytes(allocator, size));
    if (buffer.data == nullptr) return false;
    buffer.size = size;
    return true;
}

void byteBufferFree(ByteBuffer& buffer, Allocator& allocator) {
    freeBytes(allocator, buffer.data);
    buffer.data = nullptr;
    buffer.size = 0;
}

}  // namespace qv
