#pragma once

// Access to the records inside the model block, and the sub-allocator that
// carves the block into runs of 12-byte units. Every rule here decides where
// later records land and when the model runs out of memory, so encoder and
// decoder must apply them identically.

#include <cstdint>
#include <cstring>

#include "base/compiler.h"
#include "ppmd/ppmd_model.h"

namespace qv::ppmd {

using Ref = std::uint32_t;  // byte offset into the model block; 0 is null

inline constexpr std::uint32_t UnitSize = 12;
inline constexpr std::uint32_t StateSize = 6;
inline constexpr std::uint32_t LargestClass = PpmdClassCount - 1;
inline constexpr std::uint32_t LargestClassUnits = 128;

QV_FORCE_INLINE std::uint16_t load16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

QV_FORCE_INLINE std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

QV_FORCE_INLINE void store16(std::uint8_t* p, std::uint32_t v) {
    const auto w = static_cast<std::uint16_t>(v);
    std::memcpy(p, &w, sizeof w);
}

QV_FORCE_INLINE void store32(std::uint8_t* p, std::uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}

// State, 6 bytes: symbol, frequency, child reference (a context, a text
// position from which the context can still be grown, or null).
QV_FORCE_INLINE unsigned symbol(const std::uint8_t* state) {
    return state[0];
}

QV_FORCE_INLINE unsigned frequency(const std::uint8_t* state) {
    return state[1];
}

QV_FORCE_INLINE void setFrequency(std::uint8_t* state, unsigned f) {
    state[1] = static_cast<std::uint8_t>(f);
}

QV_FORCE_INLINE Ref child(const std::uint8_t* state) {
    return load32(state + 2);
}

QV_FORCE_INLINE void setChild(std::uint8_t* state, Ref c) {
    store32(state + 2, c);
}

QV_FORCE_INLINE void swapStates(std::uint8_t* a, std::uint8_t* b) {
    std::uint8_t t[StateSize];
    std::memcpy(t, a, StateSize);
    std::memcpy(a, b, StateSize);
    std::memcpy(b, t, StateSize);
}

// Context, one unit: symbol count; then either the frequency total and the
// reference of the state list (two or more states) or the only state in
// place; then the parent reference (null for the root).
QV_FORCE_INLINE unsigned symbolCount(const std::uint8_t* context) {
    return load16(context);
}

QV_FORCE_INLINE void setSymbolCount(std::uint8_t* context, unsigned n) {
    store16(context, n);
}

QV_FORCE_INLINE unsigned frequencyTotal(const std::uint8_t* context) {
    return load16(context + 2);
}

QV_FORCE_INLINE void setFrequencyTotal(std::uint8_t* context, std::uint32_t total) {
    store16(context + 2, total);
}

QV_FORCE_INLINE Ref statesOf(const std::uint8_t* context) {
    return load32(context + 4);
}

QV_FORCE_INLINE void setStates(std::uint8_t* context, Ref states) {
    store32(context + 4, states);
}

QV_FORCE_INLINE std::uint8_t* onlyState(std::uint8_t* context) {
    return context + 2;
}

QV_FORCE_INLINE Ref parentOf(const std::uint8_t* context) {
    return load32(context + 8);
}

QV_FORCE_INLINE void setParent(std::uint8_t* context, Ref parent) {
    store32(context + 8, parent);
}

QV_FORCE_INLINE std::uint8_t* at(const PpmdModel& model, Ref ref) {
    return model.memoryBlock + ref;
}

QV_FORCE_INLINE Ref refOf(const PpmdModel& model, const std::uint8_t* p) {
    return static_cast<Ref>(p - model.memoryBlock);
}

QV_FORCE_INLINE std::uint32_t blockEnd(const PpmdModel& model) {
    return model.padBytes + model.memorySize;
}

// Bytes of the unit area after a reset: 7/8 of the memory in whole groups of
// 7 units.
QV_FORCE_INLINE std::uint32_t unitAreaSize(std::uint32_t memorySize) {
    return memorySize / (8 * UnitSize) * (7 * UnitSize);
}

// Fills unitsOfClass and classOfUnits.
void buildUnitTables(PpmdModel& model);

// Empties the free lists and lays out the text and unit areas afresh.
void resetMemory(PpmdModel& model);

inline void pushFree(PpmdModel& model, Ref run, unsigned cls) {
    store32(at(model, run), model.freeHeads[cls]);
    model.freeHeads[cls] = run;
    model.freeHints |= std::uint64_t{1} << cls;
}

inline Ref popFree(PpmdModel& model, unsigned cls) {
    const Ref run = model.freeHeads[cls];
    model.freeHeads[cls] = load32(at(model, run));
    return run;
}

// Keeps the first unitsOfClass[keep] units of a free-standing run of class
// `from` and files the rest on the free lists.
void splitFreeBlock(PpmdModel& model, Ref run, unsigned from, unsigned keep);

// Joins free runs that are neighbours in memory and refiles them.
void mergeFreeBlocks(PpmdModel& model);

// A run of class `cls` when the list and the gap have none; null when memory
// is exhausted.
Ref allocUnitsSlow(PpmdModel& model, unsigned cls);

// A run of class `cls`, or null when memory is exhausted.
inline Ref allocUnits(PpmdModel& model, unsigned cls) {
    if (model.freeHeads[cls] != 0) return popFree(model, cls);
    const std::uint32_t bytes = model.unitsOfClass[cls] * UnitSize;
    if (bytes <= model.highFree - model.lowFree) {
        const Ref run = model.lowFree;
        model.lowFree += bytes;
        return run;
    }
    return allocUnitsSlow(model, cls);
}

// One unit for a new context, or null.
inline Ref takeContextUnit(PpmdModel& model) {
    if (model.highFree != model.lowFree) {
        model.highFree -= UnitSize;
        return model.highFree;
    }
    if (model.freeHeads[0] != 0) return popFree(model, 0);
    return allocUnitsSlow(model, 0);
}

// Room for one more state in a full list of `units` units (2 * units states):
// the same run when its class already has room, else a copy in a run of the
// next class; null (the old run untouched) when memory is exhausted.
Ref growUnits(PpmdModel& model, Ref run, unsigned units);

// A run for a list that shrank from `oldUnits` to `newUnits` units.
Ref reduceUnits(PpmdModel& model, Ref run, unsigned oldUnits, unsigned newUnits);

}  // namespace qv::ppmd
