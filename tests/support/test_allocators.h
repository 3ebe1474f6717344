#pragma once

#include <cstdint>

#include "base/allocator.h"

namespace qv::test {

// Counts allocations and frees, can refuse the Nth allocation, and can refuse
// anything past a byte budget. The record begins with the Allocator, so it can
// be passed wherever an Allocator& is wanted.
struct CountingAllocator {
    Allocator ops;
    std::uint64_t allocations = 0;  // successful, non-null
    std::uint64_t frees = 0;        // of non-null blocks
    std::uint64_t calls = 0;        // alloc calls with a non-zero size
    std::uint64_t failAtCall = 0;   // 1-based; 0 never fails
    std::uint64_t budget = UINT64_MAX;
    std::uint64_t inUse = 0;
    std::uint64_t peak = 0;

    CountingAllocator();
    CountingAllocator(const CountingAllocator&) = delete;
    CountingAllocator& operator=(const CountingAllocator&) = delete;

    Allocator& allocator() { return ops; }

    bool balanced() const { return allocations == frees && inUse == 0; }
};

}  // namespace qv::test
