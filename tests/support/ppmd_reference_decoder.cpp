/*
 * Decodes a PPMd stream byte by byte with an adaptive context model kept in one bounds-checked
 * memory block. start() primes the range decoder; decodeSymbol() then decodes against the current
 * context, escapes to shorter ones while the symbol is missing, and rewards the state it finds. A
 * reward may grow the model, which takes units from the sub-allocator; when units or text space
 * run out, the model is rebuilt and decoding goes on. The order of allocations, swaps and counter
 * updates must be kept, since it shapes later contexts and decides at which symbol memory runs
 * out.
 */
#include "tests/support/ppmd_reference_decoder.h"

#include <cstdlib>
#include <map>

namespace qv::test {

namespace {

// A unit holds one context or two states, so a list of n states takes (n + 1) / 2 units: 5 states
// need 3.
constexpr std::uint32_t UnitSize = 12;
constexpr std::uint32_t StateSize = 6;
constexpr std::uint32_t ClassCount = 38;
// A reward adds 4, so a frequency can reach 128 before halveFrequencies cuts it, which still fits
// its byte.
constexpr std::uint32_t FrequencyLimit = 124;
constexpr std::uint32_t RangeBottom = 1u << 24;

// Indexed by the top 4 bits of a 14-bit one-state probability: the less likely the state was, the
// larger the escape share its context starts with once it becomes a list.
constexpr std::uint8_t EscapeSeedTable[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};
constexpr std::uint16_t OneStateInitTable[8] = {15581, 7999,  22975, 18675,
                                                25761, 23228, 26162, 24657};

}  // namespace

// ---------------------------------------------------------------------------
// Block access. Every access is bounds-checked: a reference outside the block
// is a fault of the reference itself, and stops the test run at once.

std::uint8_t ReferencePpmdDecoder::get8(Ref at) const {
    if (at >= end_) std::abort();
    return mem_[at];
}

std::uint16_t ReferencePpmdDecoder::get16(Ref at) const {
    // Two bytes fit up to end_ - 2. The block holds at least 2048 bytes, so the subtraction cannot
    // wrap.
    if (at >= end_ - 1) std::abort();
    return static_cast<std::uint16_t>(mem_[at] | (mem_[at + 1] << 8));
}

std::uint32_t ReferencePpmdDecoder::get32(Ref at) const {
    if (at >= end_ - 3) std::abort();
    return mem_[at] | (mem_[at + 1] << 8) | (mem_[at + 2] << 16) |
           (static_cast<std::uint32_t>(mem_[at + 3]) << 24);
}

void ReferencePpmdDecoder::put8(Ref at, std::uint8_t value) {
    if (at >= end_) std::abort();
    mem_[at] = value;
}

void ReferencePpmdDecoder::put16(Ref at, std::uint16_t value) {
    if (at >= end_ - 1) std::abort();
    mem_[at] = static_cast<std::uint8_t>(value);
    mem_[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void ReferencePpmdDecoder::put32(Ref at, std::uint32_t value) {
    if (at >= end_ - 3) std::abort();
    mem_[at] = static_cast<std::uint8_t>(value);
    mem_[at + 1] = static_cast<std::uint8_t>(value >> 8);
    mem_[at + 2] = static_cast<std::uint8_t>(value >> 16);
    mem_[at + 3] = static_cast<std::uint8_t>(value >> 24);
}

void ReferencePpmdDecoder::copyBytes(Ref to, Ref from, std::uint32_t count) {
    // Source and target runs never overlap.
    for (std::uint32_t i = 0; i < count; ++i) put8(to + i, get8(from + i));
}

ReferencePpmdDecoder::Ref ReferencePpmdDecoder::childOf(Ref state) const {
    return get16(state + 2) | (static_cast<std::uint32_t>(get16(state + 4)) << 16);
}

void ReferencePpmdDecoder::setChild(Ref state, Ref child) {
    put16(state + 2, static_cast<std::uint16_t>(child));
    put16(state + 4, static_cast<std::uint16_t>(child >> 16));
}

// The child link travels with the symbol and frequency. A reference held to either state names the
// other one afterwards, so callers must move lastState_ or their own reference along.
void ReferencePpmdDecoder::swapStates(Ref a, Ref b) {
    for (std::uint32_t i = 0; i < StateSize; ++i) {
        const std::uint8_t x = get8(a + i);
        put8(a + i, get8(b + i));
        put8(b + i, x);
    }
}

ReferencePpmdDecoder::Ref ReferencePpmdDecoder::stateAt(Ref ctx, std::uint32_t i) const {
    if (countOf(ctx) == 1) return onlyStateOf(ctx);
    return statesOf(ctx) + i * StateSize;
}

ReferencePpmdDecoder::Ref ReferencePpmdDecoder::findState(Ref ctx, std::uint8_t symbol) const {
    const std::uint32_t n = countOf(ctx);
    const Ref first = stateAt(ctx, 0);
    for (std::uint32_t i = 0; i < n; ++i) {
        const Ref st = first + i * StateSize;
        if (symbolOf(st) == symbol) return st;
    }
    std::abort();  // every parent knows the symbols of its children
}

// ---------------------------------------------------------------------------
// Construction and start.

ReferencePpmdDecoder::ReferencePpmdDecoder(std::uint32_t order, std::uint32_t memorySize) {
    // Unit classes: steps of 1, 2, 3 for four classes each, then steps of 4.
    std::uint32_t units = 0;
    // classOfUnits_[n - 1] becomes the smallest class that holds n units. The sizes come out as 1,
    // 2, 3, 4, 6, 8, 10, 12, 15, 18, 21, 24, then 28 up to 128 by 4, so 5 units fall in class 4,
    // which holds 6.
    std::uint32_t u = 0;
    for (std::uint32_t k = 0; k < ClassCount; ++k) {
        const std::uint32_t step = k < 12 ? k / 4 + 1 : 4;
        for (std::uint32_t i = 0; i < step; ++i) classOfUnits_[u++] = k;
        units += step;
        unitsOfClass_[k] = units;
    }

    for (std::uint32_t i = 0; i < 4; ++i) escapeRowOfCount_[i] = static_cast<std::uint8_t>(i);
    std::uint32_t at = 4;
    // Rows widen as counts rise: row 4 covers entries 4 and 5, row 5 entries 6 to 8. The runs add
    // up to 252 entries and so end at 256.
    for (std::uint32_t v = 4; v <= 24; ++v) {
        for (std::uint32_t i = 0; i < v - 2 && at < 256; ++i) {
            escapeRowOfCount_[at++] = static_cast<std::uint8_t>(v);
        }
    }
    while (at < 256) escapeRowOfCount_[at++] = 24;

    // The columns are even, which leaves the lowest bit for lastWasHit_ in decodeSymbol.
    oneStateColumnOfCount_[0] = 0;
    oneStateColumnOfCount_[1] = 2;
    for (std::uint32_t i = 2; i <= 10; ++i) oneStateColumnOfCount_[i] = 4;
    for (std::uint32_t i = 11; i < 256; ++i) oneStateColumnOfCount_[i] = 6;

    for (std::uint32_t i = 0; i < 256; ++i) highSymbolFlags_[i] = i < 64 ? 0 : 8;

    memorySize_ = memorySize;
    // Padding in front rounds the block up to a multiple of 4 while text and units still share
    // exactly memorySize bytes: 2050 gets 2 bytes of padding.
    padBytes_ = (4 - memorySize % 4) % 4;
    block_.assign(static_cast<std::size_t>(padBytes_) + memorySize, 0);
    mem_ = block_.data();
    end_ = static_cast<std::uint32_t>(block_.size());

    modelOrder_ = order;
    rebuildModel();
    // rebuildModel has just counted the first start, which is not a restart.
    rebuilds_ = 0;
    // With a shift of 7 adaptEstimator leaves this estimator alone, and pickEstimator pairs it
    // with a fixed escape frequency of 1.
    rootEstimator_.shift = 7;
    rootEstimator_.scaledSum = 0;
    rootEstimator_.countdown = 64;
}

// ---------------------------------------------------------------------------
// Sub-allocator.

void ReferencePpmdDecoder::resetMemory() {
    for (Ref& head : freeHeads_) head = 0;
    textPos_ = padBytes_;
    highFree_ = blockEnd();
    // Seven eighths of the block, in whole units, go to contexts and states and the rest to the
    // text. With 2048 bytes, 21 * 84 = 1764 bytes make 147 units and 284 bytes remain for text.
    unitsBegin_ = blockEnd() - (memorySize_ / 96) * 84;
    lowFree_ = unitsBegin_;
    mergeCountdown_ = 0;
}

// The link to the next free run overwrites the first 4 bytes, so anything still wanted from the
// run must be copied out beforehand. Lists are last in, first out.
void ReferencePpmdDecoder::pushFree(Ref run, std::uint32_t cls) {
    put32(run, freeHeads_[cls]);
    freeHeads_[cls] = run;
}

ReferencePpmdDecoder::Ref ReferencePpmdDecoder::popFree(std::uint32_t cls) {
    const Ref run = freeHeads_[cls];
    freeHeads_[cls] = get32(run);
    return run;
}

// Tries the class's own free list, then the untouched gap between lowFree_ and highFree_, then the
// slow path. Returns 0 when memory is exhausted, which callers must answer with rebuildModel.
ReferencePpmdDecoder::Ref ReferencePpmdDecoder::allocUnits(std::uint32_t cls) {
    if (freeHeads_[cls] != 0) return popFree(cls);
    const std::uint32_t bytes = unitsOfClass_[cls] * UnitSize;
    if (bytes <= highFree_ - lowFree_) {
        const Ref run = lowFree_;
        lowFree_ += bytes;
        return run;
    }
    return allocUnitsSlow(cls);
}

ReferencePpmdDecoder::Ref ReferencePpmdDecoder::allocUnitsSlow(std::uint32_t cls) {
    // The countdown is 0 after a reset, so the first shortage merges free runs at once. After a
    // merge, 255 further requests must get past the larger classes below before the next one.
    if (mergeCountdown_ == 0) {
        mergeFreeBlocks();
        if (freeHeads_[cls] != 0) return popFree(cls);
    }
    for (std::uint32_t i = cls + 1; i < ClassCount; ++i) {
        if (freeHeads_[i] != 0) {
            const Ref run = popFree(i);
            splitFreeBlock(run, i, cls);
            return run;
        }
    }
    const std::uint32_t bytes = unitsOfClass_[cls] * UnitSize;
    --mergeCountdown_;
    // The last resort takes units from the top of the text area. The strict comparison keeps at
    // least one byte free for the text.
    if (unitsBegin_ - textPos_ > bytes) {
        unitsBegin_ -= bytes;
        return unitsBegin_;
    }
    return 0;
}

ReferencePpmdDecoder::Ref ReferencePpmdDecoder::takeContextUnit() {
    // Contexts are taken from the top of the gap and state lists from the bottom. Both move in
    // whole units, so the ends meet exactly and a test for inequality is enough.
    if (highFree_ != lowFree_) {
        highFree_ -= UnitSize;
        return highFree_;
    }
    if (freeHeads_[0] != 0) return popFree(0);
    return allocUnitsSlow(0);
}

// Makes room for one more unit behind a full list of `units` units. A class with slack keeps the
// run in place: going from 5 to 6 units stays in class 4, while 4 to 5 moves to a new run. On
// failure the old run is left untouched.
ReferencePpmdDecoder::Ref ReferencePpmdDecoder::growUnits(Ref run, std::uint32_t units) {
    const std::uint32_t k = classOfUnits_[units - 1];
    if (classOfUnits_[units] == k) return run;
    const Ref bigger = allocUnits(k + 1);
    if (bigger == 0) return 0;
    copyBytes(bigger, run, units * UnitSize);
    pushFree(run, k);
    return bigger;
}

ReferencePpmdDecoder::Ref ReferencePpmdDecoder::reduceUnits(Ref run, std::uint32_t oldUnits,
                                                            std::uint32_t newUnits) {
    const std::uint32_t i0 = classOfUnits_[oldUnits - 1];
    const std::uint32_t i1 = classOfUnits_[newUnits - 1];
    if (i0 == i1) return run;
    // A ready run of the smaller class is preferred, which frees the larger run whole; otherwise
    // the tail is cut off and the states stay where they are.
    if (freeHeads_[i1] != 0) {
        const Ref smaller = popFree(i1);
        copyBytes(smaller, run, newUnits * UnitSize);
        pushFree(run, i0);
        return smaller;
    }
    splitFreeBlock(run, i0, i1);
    return run;
}

// Keeps the front of the run and files the tail. A tail that matches no class becomes two runs:
// cutting 1 unit from a run of 6 leaves 5, filed as 4 and 1. A remainder of 1 to 3 units has class
// number units - 1.
void ReferencePpmdDecoder::splitFreeBlock(Ref run, std::uint32_t fromClass,
                                          std::uint32_t keepClass) {
    const std::uint32_t surplus = unitsOfClass_[fromClass] - unitsOfClass_[keepClass];
    const Ref rest = run + unitsOfClass_[keepClass] * UnitSize;
    std::uint32_t k = classOfUnits_[surplus - 1];
    if (unitsOfClass_[k] != surplus) {
        --k;
        const std::uint32_t q = unitsOfClass_[k];
        pushFree(rest + q * UnitSize, surplus - q - 1);
    }
    pushFree(rest, k);
}

// Files a free run of any unit count: whole runs of 128 units first, then the
// largest class that fits and a remainder of 1 to 3 units.
void ReferencePpmdDecoder::fileRun(Ref run, std::uint32_t units) {
    // A run of 133 units is filed as 128, then 4 and 1.
    while (units > 128) {
        pushFree(run, ClassCount - 1);
        run += 128 * UnitSize;
        units -= 128;
    }
    std::uint32_t k = classOfUnits_[units - 1];
    if (unitsOfClass_[k] != units) {
        --k;
        const std::uint32_t rest = units - unitsOfClass_[k];
        pushFree(run + unitsOfClass_[k] * UnitSize, rest - 1);
    }
    pushFree(run, k);
}

// Joins free runs that lie next to each other, then files the results again. A free run is
// recognised by a zero in its first two bytes: a context in use starts with its count and a state
// list with a symbol and a nonzero frequency, so neither reads as zero there.
void ReferencePpmdDecoder::mergeFreeBlocks() {
    ++merges_;
    mergeCountdown_ = 255;

    // The ring, in the order the runs are appended; each run gets a header of
    // a zero stamp and its unit count in its first 4 bytes.
    struct RingRun {
        Ref at;
        std::uint32_t units;
        bool removed;
    };

    std::vector<RingRun> ring;
    for (std::uint32_t k = 0; k < ClassCount; ++k) {
        for (Ref run = freeHeads_[k]; run != 0;) {
            // The link must be read now, because the headers written below replace it.
            const Ref next = get32(run);
            ring.push_back({run, unitsOfClass_[k], false});
            run = next;
        }
        freeHeads_[k] = 0;
    }
    for (const RingRun& r : ring) {
        put16(r.at, 0);
        put16(r.at + 2, static_cast<std::uint16_t>(r.units));
    }
    // The gap may hold zeros, so its start is marked to keep a run that ends there from merging
    // into it. If the gap is empty, a context in use lies at that place.
    if (lowFree_ != highFree_) put16(lowFree_, 1);

    std::map<Ref, std::size_t> ringIndex;
    for (std::size_t i = 0; i < ring.size(); ++i) ringIndex[ring[i].at] = i;
    const auto ringIndexAt = [&](Ref at) -> std::size_t {
        const auto it = ringIndex.find(at);
        if (it == ringIndex.end() || ring[it->second].removed) std::abort();  // no free run there
        return it->second;
    };

    for (std::size_t v = ring.size(); v-- > 0;) {
        RingRun& n = ring[v];
        if (n.removed) continue;
        for (;;) {
            // This stays inside the block, because the root's unit at the very top is not freed.
            const Ref after = n.at + n.units * UnitSize;
            if (get16(after) != 0) break;
            RingRun& m = ring[ringIndexAt(after)];
            // The unit count in the header has 16 bits, so a longer run has to stay split.
            if (n.units + m.units > 0xFFFF) break;
            m.removed = true;
            n.units += m.units;
            put16(n.at + 2, static_cast<std::uint16_t>(n.units));
        }
    }

    // The walk goes backwards, so runs from the smaller classes are filed last and popFree hands
    // them out first within a class.
    for (std::size_t v = ring.size(); v-- > 0;) {
        if (!ring[v].removed) fileRun(ring[v].at, ring[v].units);
    }
}

// ---------------------------------------------------------------------------
// Model.

void ReferencePpmdDecoder::rebuildModel() {
    ++rebuilds_;
    resetMemory();
    orderDeficit_ = modelOrder_;
    // Order 6 gives -7 and any order from 12 up gives -13; the run counts as negative until that
    // many one-state or dominant first-state hits have made up for it.
    hitRunStart_ = -static_cast<std::int32_t>(modelOrder_ < 12 ? modelOrder_ : 12) - 1;
    hitRun_ = hitRunStart_;
    lastWasHit_ = 0;

    highFree_ -= UnitSize;
    const Ref root = highFree_;
    currentContext_ = deepestContext_ = root;
    setParent(root, 0);
    setCount(root, 256);
    // 256 states of frequency 1, plus 1 for the escape.
    setTotal(root, 257);

    const Ref states = lowFree_;
    lowFree_ += 128 * UnitSize;
    setStates(root, states);
    lastState_ = states;
    for (std::uint32_t i = 0; i < 256; ++i) {
        const Ref st = states + i * StateSize;
        put8(st, static_cast<std::uint8_t>(i));
        setFreq(st, 1);
        setChild(st, 0);
    }

    for (std::uint32_t i = 0; i < 128; ++i) {
        for (std::uint32_t k = 0; k < 8; ++k) {
            for (std::uint32_t m = 0; m < 8; ++m) {
                // Row i serves frequency i + 1. The start value depends on the low three column
                // bits and not on the flags above them: row 0, column 0 gets 16384 - 15581 / 2 =
                // 8594 of 16384.
                oneStateProbs_[i][k + 8 * m] =
                    static_cast<std::uint16_t>(16384 - OneStateInitTable[k] / (i + 2));
            }
        }
    }
    for (std::uint32_t i = 0; i < 25; ++i) {
        for (std::uint32_t k = 0; k < 16; ++k) {
            // The sum is the estimate shifted left by 3, so row 0 starts at 80 and yields an
            // escape frequency of 10.
            estimators_[i][k].scaledSum = static_cast<std::uint16_t>((5 * i + 10) * 8);
            estimators_[i][k].shift = 3;
            estimators_[i][k].countdown = 4;
        }
    }
}

void ReferencePpmdDecoder::advanceContext() {
    const Ref c = childOf(lastState_);
    // A child above textPos_ is a context; at or below it, the link is 0 or still a place in the
    // text. At full order an existing context can be entered directly, and otherwise the model has
    // to grow first.
    if (orderDeficit_ == 0 && c > textPos_) {
        currentContext_ = deepestContext_ = c;
    } else {
        growModel();
    }
}

void ReferencePpmdDecoder::rewardFirstState() {
    // This compares the counts from before the reward; it must precede the two additions.
    lastWasHit_ = 2 * freqOf(lastState_) > totalOf(currentContext_) ? 1 : 0;
    hitRun_ += static_cast<std::int32_t>(lastWasHit_);
    setTotal(currentContext_, totalOf(currentContext_) + 4);
    setFreq(lastState_, freqOf(lastState_) + 4);
    if (freqOf(lastState_) > FrequencyLimit) halveFrequencies();
    advanceContext();
}

void ReferencePpmdDecoder::rewardLaterState() {
    setFreq(lastState_, freqOf(lastState_) + 4);
    setTotal(currentContext_, totalOf(currentContext_) + 4);
    const Ref before = lastState_ - StateSize;
    // The list may move by one place only. A state that stays behind is no more frequent than its
    // neighbour, which is within the limit, so the limit is tested just after a swap.
    if (freqOf(lastState_) > freqOf(before)) {
        swapStates(lastState_, before);
        lastState_ = before;
        if (freqOf(lastState_) > FrequencyLimit) halveFrequencies();
    }
    advanceContext();
}

void ReferencePpmdDecoder::rewardOnlyState() {
    const Ref only = onlyStateOf(currentContext_);
    // The cap of 128 also keeps the row index freq - 1 within oneStateProbs_.
    if (freqOf(only) < 128) setFreq(only, freqOf(only) + 1);
    lastWasHit_ = 1;
    ++hitRun_;
    advanceContext();
}

void ReferencePpmdDecoder::rewardAfterEscape() {
    setTotal(currentContext_, totalOf(currentContext_) + 4);
    setFreq(lastState_, freqOf(lastState_) + 4);
    if (freqOf(lastState_) > FrequencyLimit) halveFrequencies();
    hitRun_ = hitRunStart_;
    // The escape has raised orderDeficit_ above 0, so there is no direct step to a child context
    // here.
    growModel();
}

void ReferencePpmdDecoder::growModel() {
    // Copied out first: later steps change the links, and a rebuild wipes the states.
    const std::uint8_t s = symbolOf(lastState_);
    const std::uint32_t f = freqOf(lastState_);
    Ref ch = childOf(lastState_);

    // 1. The parent learns a little more about the symbol.
    const Ref p = parentOf(currentContext_);
    if (f < 31 && p != 0) {
        if (countOf(p) == 1) {
            const Ref only = onlyStateOf(p);
            if (freqOf(only) < 32) setFreq(only, freqOf(only) + 1);
        } else {
            Ref st = findState(p, s);
            if (st != statesOf(p) && freqOf(st) >= freqOf(st - StateSize)) {
                swapStates(st, st - StateSize);
                st -= StateSize;
            }
            if (freqOf(st) < 115) {
                setFreq(st, freqOf(st) + 2);
                setTotal(p, totalOf(p) + 2);
            }
        }
    }

    // 2. At full order the chain of child contexts is built at once.
    if (orderDeficit_ == 0) {
        const Ref c = buildChildContexts(true);
        currentContext_ = deepestContext_ = c;
        if (c == 0) {
            rebuildModel();
            return;
        }
        // A new context replaces the text link, so the next visit can step straight to it.
        setChild(lastState_, c);
        return;
    }

    // 3. The symbol joins the text.
    put8(textPos_, s);
    ++textPos_;
    // The link points just past the symbol, to where the next one will be stored. That is how
    // buildChildContexts later learns which symbol followed, and it makes a text link nonzero even
    // at the start of the block.
    Ref t = textPos_;
    if (textPos_ >= unitsBegin_) {
        rebuildModel();
        return;
    }

    // 4. The context that follows.
    if (ch != 0) {
        if (ch <= textPos_) {
            ch = buildChildContexts(false);
            if (ch == 0) {
                rebuildModel();
                return;
            }
        }
        // The next context is one symbol longer. Once full order is reached, new states link to
        // that context instead of the text, so the byte stored above is taken back if longer
        // contexts were escaped from.
        if (--orderDeficit_ == 0) {
            t = ch;
            if (deepestContext_ != currentContext_) --textPos_;
        }
    } else {
        // A root state starts without a child. It now gets a text link, and decoding stays in the
        // same context.
        setChild(lastState_, t);
        ch = currentContext_;
    }

    // 5, 6. Every longer context that lacked the symbol gets it.
    const std::uint32_t ns = countOf(currentContext_);
    // A one-state context has no total, and the value is then meaningless but unused: the loop
    // runs only after an escape, and an escape ends in a context of two or more states.
    const std::uint32_t s0 = totalOf(currentContext_) - ns - (f - 1);
    for (Ref c = deepestContext_; c != currentContext_; c = parentOf(c)) {
        const std::uint32_t n = countOf(c);
        if (n >= 2) {
            // Two states fill a unit, so an even count means the list has no free place.
            if (n % 2 == 0) {
                const Ref grown = growUnits(statesOf(c), n / 2);
                if (grown == 0) {
                    rebuildModel();
                    return;
                }
                setStates(c, grown);
            }
            // Small contexts below a much richer one gain extra escape share. With n = 2, ns = 10
            // and a total of 12, both tests hold and the total becomes 15.
            std::uint32_t add = 0;
            if (4 * n <= ns && totalOf(c) <= 8 * n) add += 2;
            if (2 * n < ns) add += 1;
            setTotal(c, totalOf(c) + add);
        } else {
            const Ref run = allocUnits(0);
            if (run == 0) {
                rebuildModel();
                return;
            }
            // The single state lies where the total and list reference go, so it must be copied
            // before either is written.
            copyBytes(run, onlyStateOf(c), StateSize);
            setStates(c, run);
            const std::uint32_t of = freqOf(run);
            setFreq(run, of < 30 ? 2 * of : 120);
            setTotal(c, freqOf(run) + escapeSeed_ + (ns > 3 ? 1 : 0));
        }

        // The start frequency grows with the symbol's share in the shorter context. With f = 5, s0
        // = 20 and a total of 10, x is 160 and y is 30: below 6 * y but above 4 * y, so nf is 3
        // and the total becomes 13.
        const std::uint32_t x = 2 * f * (totalOf(c) + 6);
        const std::uint32_t y = s0 + totalOf(c);
        std::uint32_t nf = 0;
        if (x < 6 * y) {
            nf = 1 + (x > y ? 1 : 0) + (x >= 4 * y ? 1 : 0);
            setTotal(c, totalOf(c) + 3);
        } else {
            nf = 4 + (x >= 9 * y ? 1 : 0) + (x >= 12 * y ? 1 : 0) + (x >= 15 * y ? 1 : 0);
            setTotal(c, totalOf(c) + nf);
        }
        const Ref added = statesOf(c) + n * StateSize;
        put8(added, s);
        setFreq(added, nf);
        setChild(added, t);
        setCount(c, n + 1);
    }

    // 7.
    currentContext_ = deepestContext_ = ch;
}

// Collects the states that still link to the same text position, from the current context towards
// the root, and gives each a new one-state context. The walk ends at an ancestor that already has
// a real child, or at the root; that context becomes the parent of the chain. With `skip` the
// caller links lastState_ itself. Returns the longest context, or 0 when memory runs out; the
// chain is then half linked and the model must be rebuilt.
ReferencePpmdDecoder::Ref ReferencePpmdDecoder::buildChildContexts(bool skip) {
    Ref c = currentContext_;
    const Ref up = childOf(lastState_);
    const std::uint8_t s = symbolOf(lastState_);
    std::vector<Ref> stack;
    if (!skip) stack.push_back(lastState_);

    while (parentOf(c) != 0) {
        c = parentOf(c);
        const Ref st = findState(c, s);
        if (childOf(st) != up) {
            c = childOf(st);
            if (stack.empty()) return c;
            break;
        }
        stack.push_back(st);
    }

    // The new one-state contexts all hold the symbol that followed in the
    // text, with a frequency estimated from the context found above.
    const std::uint8_t newSymbol = get8(up);
    std::uint32_t newFreq = 0;
    if (countOf(c) == 1) {
        newFreq = freqOf(onlyStateOf(c));
    } else {
        const Ref st = findState(c, newSymbol);
        // With cf = 6 and s0 = 4 the result is (12 + 12 - 1) / 8 + 1 = 3; with cf = 1 and s0 = 4
        // it is 2.
        const std::uint32_t cf = freqOf(st) - 1u;
        const std::uint32_t s0 = totalOf(c) - countOf(c) - cf;
        if (2 * cf > s0) {
            newFreq = (2 * cf + 3 * s0 - 1) / (2 * s0) + 1;
        } else {
            newFreq = 5 * cf > s0 ? 2 : 1;
        }
    }

    // The last state collected belongs to the shortest context, so popping from the back creates
    // each parent before its child.
    while (!stack.empty()) {
        const Ref c1 = takeContextUnit();
        if (c1 == 0) return 0;
        setCount(c1, 1);
        const Ref only = onlyStateOf(c1);
        put8(only, newSymbol);
        setFreq(only, newFreq);
        setChild(only, up + 1);
        setParent(c1, c);
        setChild(stack.back(), c1);
        stack.pop_back();
        c = c1;
    }
    return c;
}

void ReferencePpmdDecoder::halveFrequencies() {
    const Ref ctx = currentContext_;
    const Ref first = statesOf(ctx);
    const std::uint32_t oldCount = countOf(ctx);

    // 1. The last symbol's state to the front.
    for (Ref st = lastState_; st != first; st -= StateSize) swapStates(st, st - StateSize);

    // 2, 3.
    std::uint32_t esc = totalOf(ctx) - freqOf(first);
    setFreq(first, freqOf(first) + 4);
    // Below full order halving rounds up, so a frequency of 1 survives. At full order it rounds
    // down and such states drop out.
    const std::uint32_t a = orderDeficit_ != 0 ? 1 : 0;
    setFreq(first, (freqOf(first) + a) / 2);
    std::uint32_t sum = freqOf(first);

    // 4. Halve the rest and keep the list sorted (stable insertion).
    for (std::uint32_t i = 1; i < oldCount; ++i) {
        const Ref st = first + i * StateSize;
        esc -= freqOf(st);
        setFreq(st, (freqOf(st) + a) / 2);
        sum += freqOf(st);
        Ref at = st;
        while (at != first && freqOf(at) > freqOf(at - StateSize)) {
            swapStates(at, at - StateSize);
            at -= StateSize;
        }
    }

    // 5. States halved to 0 leave the context.
    std::uint32_t newCount = oldCount;
    if (freqOf(first + (oldCount - 1) * StateSize) == 0) {
        while (freqOf(first + (newCount - 1) * StateSize) == 0) --newCount;
        // Each state that leaves adds 1 to the escape share.
        esc += oldCount - newCount;
        setCount(ctx, newCount);
        const std::uint32_t oldUnits = (oldCount + 1) / 2;
        const std::uint32_t newUnits = (newCount + 1) / 2;
        if (newCount == 1) {
            // The state is saved because pushFree overwrites the start of the list and the context
            // needs it inside its own unit. Its frequency shrinks along with the escape share: 60
            // with esc = 5 becomes 30, then 15.
            std::uint8_t kept[StateSize];
            for (std::uint32_t i = 0; i < StateSize; ++i) kept[i] = get8(first + i);
            std::uint32_t tf = kept[1];
            do {
                tf -= tf / 2;
                esc /= 2;
            } while (esc > 1);
            kept[1] = static_cast<std::uint8_t>(tf);
            pushFree(first, classOfUnits_[oldUnits - 1]);
            const Ref only = onlyStateOf(ctx);
            for (std::uint32_t i = 0; i < StateSize; ++i) put8(only + i, kept[i]);
            lastState_ = only;
            return;
        }
        if (oldUnits != newUnits) setStates(ctx, reduceUnits(first, oldUnits, newUnits));
    }

    // 6.
    setTotal(ctx, sum + esc - esc / 2);
    // The rewarded state is at the front, but reduceUnits may have moved the list.
    lastState_ = statesOf(ctx);
}

// ---------------------------------------------------------------------------
// Range decoder.

std::uint8_t ReferencePpmdDecoder::nextByte() {
    if (inputPos_ >= inputSize_) {
        // Running out is recorded, not refused: decoding goes on with zeros and the caller has to
        // ask exhausted().
        exhausted_ = true;
        return 0;
    }
    return input_[inputPos_++];
}

void ReferencePpmdDecoder::normalize() {
    // Two bytes are enough: a 16-bit total leaves at least 256 of a range of 1 << 24, and two
    // shifts restore that to 1 << 24.
    for (int i = 0; i < 2 && range_ < RangeBottom; ++i) {
        code_ = (code_ << 8) | nextByte();
        range_ <<= 8;
    }
}

bool ReferencePpmdDecoder::start(const std::uint8_t* packed, std::size_t size) {
    input_ = packed;
    inputSize_ = size;
    inputPos_ = 0;
    exhausted_ = false;
    code_ = 0;
    range_ = 0xFFFFFFFFu;
    // Empty input reads as zeros, so it passes here and start() returns true with exhausted() set.
    if (nextByte() != 0) return false;
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | nextByte();
    return code_ < 0xFFFFFFFFu;
}

std::uint32_t ReferencePpmdDecoder::threshold(std::uint32_t total) {
    // The range stays divided for the consume() that must follow. The division drops a remainder,
    // so a damaged code can give a count at or past the total: range 1000, total 3 and code 999
    // give 999 / 333 = 3.
    range_ /= total;
    return code_ / range_;
}

void ReferencePpmdDecoder::consume(std::uint32_t startCount, std::uint32_t size) {
    code_ -= startCount * range_;
    range_ *= size;
    normalize();
}

std::uint32_t ReferencePpmdDecoder::decodeBit(std::uint32_t probability) {
    // The probability is that of a 0 bit, in parts of 16384.
    const std::uint32_t bound = (range_ >> 14) * probability;
    std::uint32_t bit = 0;
    if (code_ < bound) {
        range_ = bound;
    } else {
        code_ -= bound;
        range_ -= bound;
        bit = 1;
    }
    normalize();
    return bit;
}

// ---------------------------------------------------------------------------
// Symbol decoder.

ReferencePpmdDecoder::Estimator& ReferencePpmdDecoder::pickEstimator(std::uint32_t numMasked,
                                                                     std::uint32_t& escapeFreq) {
    const Ref c = currentContext_;
    const std::uint32_t n = countOf(c);
    if (n == 256) {
        escapeFreq = 1;
        return rootEstimator_;
    }
    // The states not yet ruled out choose the row. The column combines four yes-or-no traits worth
    // 1, 2, 4 and 8.
    const std::uint32_t m = n - numMasked;
    const std::uint32_t row = escapeRowOfCount_[m - 1];
    std::uint32_t column = highSymbolFlag_;
    if (m < countOf(parentOf(c)) - n) column += 1;
    if (totalOf(c) < 11 * n) column += 2;
    if (numMasked > m) column += 4;
    Estimator& e = estimators_[row][column];
    const std::uint32_t r = e.scaledSum >> e.shift;
    // The estimate is taken out here and a further escape adds the round's total back, so escapes
    // raise it and found symbols lower it: 80 at shift 3 gives 10 and leaves 70, and an escape
    // with total 30 makes it 100.
    e.scaledSum = static_cast<std::uint16_t>(e.scaledSum - r);
    escapeFreq = r != 0 ? r : 1;
    return e;
}

void ReferencePpmdDecoder::adaptEstimator(Estimator& e) {
    if (e.shift >= 7) return;
    if (--e.countdown == 0) {
        // Doubling the sum with the larger shift keeps the estimate and slows its later changes.
        // From shift 3, four found symbols lead to shift 4 with a countdown of 24.
        e.scaledSum = static_cast<std::uint16_t>(e.scaledSum * 2);
        e.countdown = static_cast<std::uint8_t>(3u << e.shift);
        ++e.shift;
    }
}

int ReferencePpmdDecoder::escapeRounds(bool (&masked)[256]) {
    for (;;) {
        // A parent knows all symbols of its children, so an ancestor with the same count offers
        // nothing new and is passed over, though it still adds to the order deficit.
        const std::uint32_t numMasked = countOf(currentContext_);
        do {
            ++orderDeficit_;
            if (parentOf(currentContext_) == 0) return EndMark;
            currentContext_ = parentOf(currentContext_);
        } while (countOf(currentContext_) == numMasked);

        const std::uint32_t n = countOf(currentContext_);
        const std::uint32_t wanted = n - numMasked;
        Ref candidates[256];
        std::uint32_t found = 0;
        std::uint32_t hi = 0;
        const Ref states = statesOf(currentContext_);  // at least two, or not in this loop
        for (std::uint32_t i = 0; i < n && found < wanted; ++i) {
            const Ref st = states + i * StateSize;
            if (masked[symbolOf(st)]) continue;
            candidates[found++] = st;
            hi += freqOf(st);
        }

        std::uint32_t escapeFreq = 0;
        Estimator& e = pickEstimator(numMasked, escapeFreq);
        const std::uint32_t total = escapeFreq + hi;
        const std::uint32_t count = threshold(total);
        if (count < hi) {
            std::uint32_t sum = 0;
            for (std::uint32_t i = 0; i < found; ++i) {
                const Ref st = candidates[i];
                sum += freqOf(st);
                if (sum > count) {
                    consume(sum - freqOf(st), freqOf(st));
                    // This must come before the reward, which may rebuild the model and reset the
                    // estimators.
                    adaptEstimator(e);
                    lastState_ = st;
                    const int symbol = symbolOf(st);
                    rewardAfterEscape();
                    return symbol;
                }
            }
        }
        if (count >= total) return DataError;
        consume(hi, total - hi);
        e.scaledSum = static_cast<std::uint16_t>(e.scaledSum + total);
        for (std::uint32_t i = 0; i < found; ++i) masked[symbolOf(candidates[i])] = true;
    }
}

int ReferencePpmdDecoder::decodeSymbol() {
    const Ref c = currentContext_;
    bool masked[256] = {};
    const std::uint32_t n = countOf(c);

    if (n >= 2) {
        const std::uint32_t total = totalOf(c);
        const std::uint32_t count = threshold(total);
        const Ref first = statesOf(c);
        std::uint32_t hi = freqOf(first);
        if (count < hi) {
            consume(0, hi);
            lastState_ = first;
            // Read before the reward, which may swap states or wipe the block.
            const int symbol = symbolOf(first);
            rewardFirstState();
            return symbol;
        }
        lastWasHit_ = 0;
        for (std::uint32_t i = 1; i < n; ++i) {
            const Ref st = first + i * StateSize;
            hi += freqOf(st);
            if (hi > count) {
                consume(hi - freqOf(st), freqOf(st));
                lastState_ = st;
                const int symbol = symbolOf(st);
                rewardLaterState();
                return symbol;
            }
        }
        if (count >= total) return DataError;
        // lastState_ is still the state of the previous symbol here, so the flag describes that
        // one.
        highSymbolFlag_ = highSymbolFlags_[symbolOf(lastState_)];
        consume(hi, total - hi);
        for (std::uint32_t i = 0; i < n; ++i) masked[symbolOf(first + i * StateSize)] = true;
        return escapeRounds(masked);
    }

    const Ref st = onlyStateOf(c);
    highSymbolFlag_ = highSymbolFlags_[symbolOf(lastState_)];
    // Bits 0 to 2 come from the parent's count and the last hit, 8 from the previous symbol, 16
    // from this one and 32 from a negative run, so the column stays below 64.
    const std::uint32_t column = oneStateColumnOfCount_[countOf(parentOf(c)) - 1] + lastWasHit_ +
                                 highSymbolFlag_ + 2 * highSymbolFlags_[symbolOf(st)] +
                                 (hitRun_ < 0 ? 32 : 0);
    std::uint16_t& p = oneStateProbs_[freqOf(st) - 1][column];
    if (decodeBit(p) == 0) {
        // Moves p about 1/128 of the way towards 16384: 8594 becomes 8655. The rounding stops it
        // at 16352, which keeps p >> 10 inside the seed table. It must be stored before the
        // reward, as a rebuild resets the table.
        p = static_cast<std::uint16_t>(p + 128 - ((p + 32) >> 7));
        lastState_ = st;
        const int symbol = symbolOf(st);
        rewardOnlyState();
        return symbol;
    }
    p = static_cast<std::uint16_t>(p - ((p + 32) >> 7));
    // Kept for growModel, which uses it when this context gains a second state. A p of 8594 falls
    // to 8527, whose top bits give index 8 and a seed of 4.
    escapeSeed_ = EscapeSeedTable[p >> 10];
    masked[symbolOf(st)] = true;
    lastWasHit_ = 0;
    return escapeRounds(masked);
}

}  // namespace qv::test
