#pragma once

#include <cstdint>

namespace qv {

// A record of two operations; each receives the record itself first. Memory
// obtained from one allocator is always returned to the same one.
struct Allocator {
    void* (*alloc)(Allocator* self, std::uint32_t size);  // none for size 0 or no memory
    void (*free)(Allocator* self, void* block);           // block may be none
};

// The runtime's heap: size 0 gives none without asking the runtime; stateless.
Allocator heapAllocator();

inline void* allocBytes(Allocator& allocator, std::uint32_t size) {
    return allocator.alloc(&allocator, size);
}

inline void freeBytes(Allocator& allocator, void* block) {
    allocator.free(&allocator, block);
}

// Allocates `count` elements of T, refusing counts whose byte size does not fit
// in 32 bits. T must be trivially constructible; the memory is uninitialised.
template <typename T>
T* allocArray(Allocator& allocator, std::uint64_t count) {
    const std::uint64_t bytes = count * sizeof(T);
    if (count == 0 || count > UINT32_MAX / sizeof(T)) return nullptr;
    return static_cast<T*>(allocator.alloc(&allocator, static_cast<std::uint32_t>(bytes)));
}

}  // namespace qv
