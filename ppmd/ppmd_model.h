#pragma once

#include <cstdint>

#include "base/allocator.h"

namespace qv {

inline constexpr std::uint32_t PpmdClassCount = 38;
inline constexpr std::uint32_t PpmdMinMemorySize = 2048;
inline constexpr std::uint32_t PpmdMaxMemorySize = 0xFFFFFFDBu;
inline constexpr std::uint32_t PpmdMinOrder = 2;
inline constexpr std::uint32_t PpmdMaxOrder = 64;

// Adaptive escape count of a class of contexts: scaledSum >> shift.
struct PpmdEscapeEstimator {
    std::uint16_t scaledSum;
    std::uint8_t shift;
    std::uint8_t countdown;
};

// PPMd variant H model. Contexts, state lists and recent text live in one
// block; every reference stored in it, and every reference field below, is a
// 32-bit byte offset from the start of the block, 0 being null. The record
// holds about 19 KiB of tables.
struct PpmdModel {
    // Memory block and sub-allocator. Text grows up from `padBytes` to
    // `textPos`; units lie from `unitsBegin` to the end of the block, with the
    // untouched gap between `lowFree` and `highFree`.
    std::uint8_t* memoryBlock;
    std::uint32_t memorySize;  // 0 while no block is held
    std::uint32_t padBytes;    // makes the block's end a multiple of 4 from its start
    std::uint32_t textPos;
    std::uint32_t unitsBegin;
    std::uint32_t lowFree;
    std::uint32_t highFree;
    std::uint32_t mergeCountdown;  // slow allocations left before the next merge
    std::uint32_t freeHeads[PpmdClassCount];
    // Bit k is set whenever free list k may be non-empty (every push sets it;
    // only the search for a larger run clears it, on finding the list empty).
    std::uint64_t freeHints;
    std::uint8_t unitsOfClass[PpmdClassCount];
    std::uint8_t classOfUnits[128];

    // Context model.
    std::uint32_t currentContext;
    std::uint32_t deepestContext;
    std::uint32_t lastState;
    std::uint32_t orderDeficit;
    std::uint32_t escapeSeed;
    std::uint32_t lastWasHit;  // 0 or 1
    std::uint32_t modelOrder;
    std::uint32_t highSymbolFlag;  // 0 or 8
    std::int32_t hitRun;
    std::int32_t hitRunStart;
    std::uint8_t escapeRowOfCount[256];
    std::uint8_t oneStateColumnOfCount[256];
    std::uint8_t highSymbolFlags[256];
    PpmdEscapeEstimator rootEscapeEstimator;
    PpmdEscapeEstimator escapeEstimators[25][16];
    std::uint16_t oneStateProbabilities[128][64];  // probability of a hit, out of 16384

    // Set by ppmdConstruct from the processor's vectors, which the symbol
    // decoder's escape rounds then use: 0 none, 1 256-bit, 2 512-bit with
    // byte permutes.
    std::uint8_t vectorSums;

    // Counted since ppmdStart: restarts after exhausted memory, merge passes.
    std::uint32_t rebuildCount;
    std::uint32_t mergeCount;
};

// Fills the constant tables; holds no memory afterwards.
void ppmdConstruct(PpmdModel& model);

// Obtains the model block of `size` bytes (PpmdMinMemorySize to
// PpmdMaxMemorySize; other sizes are refused). False when the allocator fails.
bool ppmdAllocate(PpmdModel& model, std::uint32_t size, Allocator& allocator);

// Gives the block back; harmless when none is held.
void ppmdFree(PpmdModel& model, Allocator& allocator);

// Builds the initial model of `order` (PpmdMinOrder to PpmdMaxOrder) in the
// allocated block.
void ppmdStart(PpmdModel& model, std::uint32_t order);

}  // namespace qv
