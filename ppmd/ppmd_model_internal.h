#pragma once

// The update operations of the context model and the estimators shared by the
// symbol decoder and the test-side encoder, which must walk the model in
// exactly the same way.

#include <cstdint>

#include "base/compiler.h"
#include "ppmd/ppmd_model.h"
#include "ppmd/ppmd_suballoc_internal.h"

namespace qv::ppmd {

inline constexpr unsigned FrequencyLimit = 124;  // a larger state frequency halves the list
inline constexpr unsigned OnlyStateLimit = 128;
inline constexpr unsigned RootSymbols = 256;

inline constexpr std::uint8_t EscapeSeedTable[16] = {25, 14, 9, 7, 5, 5, 4, 4,
                                                     4,  3,  3, 3, 2, 2, 2, 2};
inline constexpr std::uint16_t OneStateInitTable[8] = {15581, 7999,  22975, 18675,
                                                       25761, 23228, 26162, 24657};

// Restarts the model from the root context in fresh memory.
void rebuildModel(PpmdModel& model);

// Halves the frequencies of the current context's list and re-sorts it.
void halveFrequencies(PpmdModel& model);

// Adds the symbol of lastState to the contexts from the deepest one up to the
// one where it was found, and moves to the context that follows it.
void growModel(PpmdModel& model);

// Moves to the context that follows lastState, growing the model when it is
// not a context of full order yet. Inline with the rewards below, which take
// the model's block as `base`: the symbol loops then keep the block and the
// current context in registers from one symbol to the next.
QV_FORCE_INLINE void advanceContext(PpmdModel& model, std::uint8_t* base) {
    const Ref c = child(base + model.lastState);
    if (model.orderDeficit == 0 && c > model.textPos) {
        model.currentContext = model.deepestContext = c;
        return;
    }
    growModel(model);
}

// Updates after a symbol, called with lastState set to its state: the first
// state of a list context, a later state of the list context where decoding
// started, the only state of a one-state context, or a state found after
// escapes.
QV_FORCE_INLINE void rewardFirstState(PpmdModel& model, std::uint8_t* base) {
    std::uint8_t* st = base + model.lastState;
    std::uint8_t* context = base + model.currentContext;
    const unsigned f = frequency(st);
    model.lastWasHit = 2 * f > frequencyTotal(context) ? 1 : 0;
    model.hitRun += static_cast<std::int32_t>(model.lastWasHit);
    setFrequencyTotal(context, frequencyTotal(context) + 4);
    setFrequency(st, f + 4);
    if (f + 4 > FrequencyLimit) halveFrequencies(model);
    advanceContext(model, base);
}

QV_FORCE_INLINE void rewardLaterState(PpmdModel& model, std::uint8_t* base) {
    std::uint8_t* st = base + model.lastState;
    std::uint8_t* context = base + model.currentContext;
    const unsigned f = frequency(st) + 4;
    setFrequency(st, f);
    setFrequencyTotal(context, frequencyTotal(context) + 4);
    if (f > frequency(st - StateSize)) {
        swapStates(st, st - StateSize);
        model.lastState -= StateSize;
        if (f > FrequencyLimit) halveFrequencies(model);
    }
    advanceContext(model, base);
}

QV_FORCE_INLINE void rewardOnlyState(PpmdModel& model, std::uint8_t* base) {
    std::uint8_t* st = base + model.lastState;
    // By arithmetic: whether the count has reached its limit is hard to
    // predict.
    const unsigned f = frequency(st);
    setFrequency(st, f + (f < OnlyStateLimit ? 1u : 0u));
    model.lastWasHit = 1;
    ++model.hitRun;
    advanceContext(model, base);
}

void rewardAfterEscape(PpmdModel& model);

// The probability of a hit in the one-state context `context` (its parent
// exists: the root always has many states). Sets highSymbolFlag.
QV_FORCE_INLINE std::uint16_t& oneStateProbability(PpmdModel& model, std::uint8_t* context) {
    const std::uint8_t* only = onlyState(context);
    model.highSymbolFlag = model.highSymbolFlags[symbol(at(model, model.lastState))];
    const unsigned parentCount = symbolCount(at(model, parentOf(context)));
    const unsigned column = model.oneStateColumnOfCount[parentCount - 1] + model.lastWasHit +
                            model.highSymbolFlag + 2u * model.highSymbolFlags[symbol(only)] +
                            (model.hitRun < 0 ? 32u : 0u);
    return model.oneStateProbabilities[frequency(only) - 1][column];
}

QV_FORCE_INLINE void oneStateHit(std::uint16_t& p) {
    p = static_cast<std::uint16_t>(p + 128 - ((p + 32u) >> 7));
}

QV_FORCE_INLINE void oneStateMiss(PpmdModel& model, std::uint16_t& p) {
    p = static_cast<std::uint16_t>(p - ((p + 32u) >> 7));
    model.escapeSeed = EscapeSeedTable[p >> 10];
    model.lastWasHit = 0;
}

// The estimator for escaping from the current context when `masked` of its
// symbols are excluded, and the escape frequency it gives.
QV_FORCE_INLINE PpmdEscapeEstimator& pickEscapeEstimator(PpmdModel& model, unsigned masked,
                                                         std::uint32_t& escapeFrequency) {
    const std::uint8_t* context = at(model, model.currentContext);
    const unsigned count = symbolCount(context);
    if (count == RootSymbols) {
        escapeFrequency = 1;
        return model.rootEscapeEstimator;
    }
    const unsigned unmasked = count - masked;
    const std::uint32_t parentGap = symbolCount(at(model, parentOf(context))) - count;
    const unsigned column = (unmasked < parentGap ? 1u : 0u) +
                            (frequencyTotal(context) < 11 * count ? 2u : 0u) +
                            (masked > unmasked ? 4u : 0u) + model.highSymbolFlag;
    PpmdEscapeEstimator& e = model.escapeEstimators[model.escapeRowOfCount[unmasked - 1]][column];
    const unsigned r = static_cast<unsigned>(e.scaledSum) >> e.shift;
    e.scaledSum = static_cast<std::uint16_t>(e.scaledSum - r);
    escapeFrequency = r != 0 ? r : 1;
    return e;
}

QV_FORCE_INLINE void adaptEscapeEstimator(PpmdEscapeEstimator& e) {
    if (e.shift < 7 && --e.countdown == 0) {
        e.scaledSum = static_cast<std::uint16_t>(e.scaledSum * 2u);
        e.countdown = static_cast<std::uint8_t>(3u << e.shift);
        ++e.shift;
    }
}

QV_FORCE_INLINE void escapeCoded(PpmdEscapeEstimator& e, std::uint32_t total) {
    e.scaledSum = static_cast<std::uint16_t>(e.scaledSum + total);
}

// Symbol exclusion during the escape rounds of one decode call: 0xFF for a
// symbol still open, 0 for an excluded one, so that the entry masks the
// frequency (below 256) of an open symbol in.
struct SymbolMask {
    alignas(32) std::uint8_t open[256];

    void reset() { std::memset(open, 0xFF, sizeof open); }
};

// Running frequency sums over the states of one list (at most 256 states of
// frequency below 256, so 16 bits hold them).
struct RunningSums {
    alignas(32) std::uint16_t value[256];
};

// Fills sums[i] with the total frequency of the open states among the first
// i + 1 of the `count` states at `states`, and returns the last sum. The
// vector version needs 256-bit integer vectors (ppmdHasVectorSums) and gives
// the same sums.
std::uint32_t sumOpenStates(const std::uint8_t* states, unsigned count, const SymbolMask& mask,
                            RunningSums& sums);
std::uint32_t sumOpenStatesVector(const std::uint8_t* states, unsigned count,
                                  const SymbolMask& mask, RunningSums& sums);
bool ppmdHasVectorSums();
// The same with 512-bit vectors and byte permutes (ppmdHasWideSums).
std::uint32_t sumOpenStatesWide(const std::uint8_t* states, unsigned count, const SymbolMask& mask,
                                RunningSums& sums);
bool ppmdHasWideSums();

}  // namespace qv::ppmd
