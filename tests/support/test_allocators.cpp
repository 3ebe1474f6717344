/*
 * Backs CountingAllocator with malloc and free: its constructor installs two callbacks that store
 * each block's size in front of it and keep the counters in step.
 */
#include "tests/support/test_allocators.h"

#include <cstdlib>
#include <cstring>

namespace qv::test {

namespace {

// Each block carries its size in a 16-byte prefix so frees can be accounted.
constexpr std::size_t Prefix = 16;

void* countingAlloc(Allocator* self, std::uint32_t size) {
    auto& a = *reinterpret_cast<CountingAllocator*>(self);
    if (size == 0) return nullptr;
    ++a.calls;
    // With failAtCall 3 the third counted call fails and the fourth may succeed.
    if (a.failAtCall != 0 && a.calls == a.failAtCall) return nullptr;
    // A refusal raises calls but not allocations, so balanced() still holds. A request that
    // exactly fills the budget passes.
    if (a.inUse + size > a.budget) return nullptr;
    auto* raw = static_cast<unsigned char*>(std::malloc(size + Prefix));
    if (raw == nullptr) return nullptr;
    std::uint64_t sz = size;
    std::memcpy(raw, &sz, sizeof sz);
    ++a.allocations;
    a.inUse += size;
    if (a.inUse > a.peak) a.peak = a.inUse;
    return raw + Prefix;
}

void countingFree(Allocator* self, void* block) {
    auto& a = *reinterpret_cast<CountingAllocator*>(self);
    if (block == nullptr) return;
    auto* raw = static_cast<unsigned char*>(block) - Prefix;
    std::uint64_t sz = 0;
    std::memcpy(&sz, raw, sizeof sz);
    ++a.frees;
    a.inUse -= sz;
    std::free(raw);
}

}  // namespace

CountingAllocator::CountingAllocator() : ops{.alloc = countingAlloc, .free = countingFree} {}

}  // namespace qv::test
