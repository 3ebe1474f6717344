/*
 * Backs the allocator record with malloc and free, answering size 0 itself because malloc(0) may
 * return either null or a pointer.
 */
#include "base/allocator.h"

#include <cstdlib>

namespace qv {

namespace {

void* heapAlloc(Allocator*, std::uint32_t size) {
    if (size == 0) return nullptr;
    return std::malloc(size);
}

void heapFree(Allocator*, void* block) {
    std::free(block);
}

}  // namespace

Allocator heapAllocator() {
    return Allocator{.alloc = heapAlloc, .free = heapFree};
}

}  // namespace qv
