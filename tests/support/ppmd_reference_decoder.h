#pragma once

// A plain reference decoder of PPMd variant H streams, for differential tests
// of the decoder in ppmd/. It follows the format's decoding rules step by
// step, written for clarity rather than speed: its own memory block with the
// same 12-byte unit accounting (so that the model restarts at the same
// symbols), its own range decoder, escape estimators and one-state
// probabilities, one state at a time, and no code shared with ppmd/.
// References inside the block are byte offsets from its start, 0 being null.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::test {

class ReferencePpmdDecoder {
  public:
    // A started model of `order` (2 to 64) in a block of `memorySize` bytes
    // (at least 2048).
    ReferencePpmdDecoder(std::uint32_t order, std::uint32_t memorySize);

    // Starts the range decoder on `packed` (which must outlive the decoder's
    // use): false when the first byte is not 0 or the code is 0xFFFFFFFF.
    bool start(const std::uint8_t* packed, std::size_t size);

    // The next byte 0 to 255, EndMark when an escape leaves the root,
    // DataError when a count lies at or beyond its total. The model must not
    // be used after a negative result.
    static constexpr int EndMark = -1;
    static constexpr int DataError = -2;
    int decodeSymbol();

    // Whether a byte past the end of the packed input was asked for (it reads
    // as 0), how many packed bytes were taken, and the range decoder's code.
    bool exhausted() const { return exhausted_; }

    std::size_t consumed() const { return inputPos_; }

    std::uint32_t code() const { return code_; }

    // Restarts after exhausted memory, and merges of free runs, since the
    // start.
    std::uint32_t rebuilds() const { return rebuilds_; }

    std::uint32_t merges() const { return merges_; }

  private:
    using Ref = std::uint32_t;

    struct Estimator {
        std::uint16_t scaledSum = 0;
        std::uint8_t shift = 0;
        std::uint8_t countdown = 0;
    };

    // Raw access to the block.
    std::uint8_t get8(Ref at) const;
    std::uint16_t get16(Ref at) const;
    std::uint32_t get32(Ref at) const;
    void put8(Ref at, std::uint8_t value);
    void put16(Ref at, std::uint16_t value);
    void put32(Ref at, std::uint32_t value);
    void copyBytes(Ref to, Ref from, std::uint32_t count);

    // State fields (6 bytes: symbol, frequency, child as low then high half).
    std::uint8_t symbolOf(Ref state) const { return get8(state); }

    std::uint8_t freqOf(Ref state) const { return get8(state + 1); }

    void setFreq(Ref state, std::uint32_t f) { put8(state + 1, static_cast<std::uint8_t>(f)); }

    Ref childOf(Ref state) const;
    void setChild(Ref state, Ref child);
    void swapStates(Ref a, Ref b);

    // Context fields (one unit: count, total, states, parent; a one-state
    // context holds its state in place of total and states).
    std::uint32_t countOf(Ref ctx) const { return get16(ctx); }

    void setCount(Ref ctx, std::uint32_t n) { put16(ctx, static_cast<std::uint16_t>(n)); }

    std::uint32_t totalOf(Ref ctx) const { return get16(ctx + 2); }

    void setTotal(Ref ctx, std::uint32_t t) { put16(ctx + 2, static_cast<std::uint16_t>(t)); }

    Ref statesOf(Ref ctx) const { return get32(ctx + 4); }

    void setStates(Ref ctx, Ref states) { put32(ctx + 4, states); }

    Ref parentOf(Ref ctx) const { return get32(ctx + 8); }

    void setParent(Ref ctx, Ref parent) { put32(ctx + 8, parent); }

    static Ref onlyStateOf(Ref ctx) { return ctx + 2; }

    // The state of index i of a context (its only state when it has one).
    Ref stateAt(Ref ctx, std::uint32_t i) const;
    Ref findState(Ref ctx, std::uint8_t symbol) const;

    // Sub-allocator.
    std::uint32_t blockEnd() const { return end_; }

    void resetMemory();
    void pushFree(Ref run, std::uint32_t cls);
    Ref popFree(std::uint32_t cls);
    Ref allocUnits(std::uint32_t cls);
    Ref allocUnitsSlow(std::uint32_t cls);
    Ref takeContextUnit();
    Ref growUnits(Ref run, std::uint32_t units);
    Ref reduceUnits(Ref run, std::uint32_t oldUnits, std::uint32_t newUnits);
    void splitFreeBlock(Ref run, std::uint32_t fromClass, std::uint32_t keepClass);
    void fileRun(Ref run, std::uint32_t units);
    void mergeFreeBlocks();

    // Model.
    void rebuildModel();
    void advanceContext();
    void rewardFirstState();
    void rewardLaterState();
    void rewardOnlyState();
    void rewardAfterEscape();
    void growModel();
    Ref buildChildContexts(bool skip);
    void halveFrequencies();

    // Range decoder.
    std::uint8_t nextByte();
    void normalize();
    std::uint32_t threshold(std::uint32_t total);
    void consume(std::uint32_t startCount, std::uint32_t size);
    std::uint32_t decodeBit(std::uint32_t probability);

    // Symbol decoder.
    Estimator& pickEstimator(std::uint32_t numMasked, std::uint32_t& escapeFreq);
    static void adaptEstimator(Estimator& e);
    int escapeRounds(bool (&masked)[256]);

    std::vector<std::uint8_t> block_;
    std::uint8_t* mem_ = nullptr;
    std::uint32_t end_ = 0;
    std::uint32_t padBytes_ = 0;
    std::uint32_t memorySize_ = 0;
    std::uint32_t textPos_ = 0;
    std::uint32_t unitsBegin_ = 0;
    std::uint32_t lowFree_ = 0;
    std::uint32_t highFree_ = 0;
    std::uint32_t mergeCountdown_ = 0;
    Ref freeHeads_[38] = {};
    std::uint32_t unitsOfClass_[38] = {};
    std::uint32_t classOfUnits_[128] = {};

    Ref currentContext_ = 0;
    Ref deepestContext_ = 0;
    Ref lastState_ = 0;
    std::uint32_t orderDeficit_ = 0;
    std::uint32_t escapeSeed_ = 0;
    std::uint32_t lastWasHit_ = 0;
    std::uint32_t modelOrder_ = 0;
    std::uint32_t highSymbolFlag_ = 0;
    std::int32_t hitRun_ = 0;
    std::int32_t hitRunStart_ = 0;
    std::uint8_t escapeRowOfCount_[256] = {};
    std::uint8_t oneStateColumnOfCount_[256] = {};
    std::uint8_t highSymbolFlags_[256] = {};
    Estimator rootEstimator_;
    Estimator estimators_[25][16];
    std::uint16_t oneStateProbs_[128][64] = {};
    std::uint32_t rebuilds_ = 0;
    std::uint32_t merges_ = 0;

    const std::uint8_t* input_ = nullptr;
    std::size_t inputSize_ = 0;
    std::size_t inputPos_ = 0;
    bool exhausted_ = false;
    std::uint32_t range_ = 0;
    std::uint32_t code_ = 0;
};

}  // namespace qv::test
