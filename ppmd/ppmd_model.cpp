/*
 * Keeps the adaptive context tree that the symbol decoder reads: set-up first, then the changes
 * that follow a decoded symbol. Contexts, state lists and recorded text share one memory block and
 * name each other by offsets into it, with 0 for none. After an escape, rewardAfterEscape raises
 * the counts, halves them if one grows too large, and passes on to growModel, which extends the
 * tree. When the block runs out, rebuildModel discards the tree and starts again from a root.
 * ppmdConstruct, ppmdAllocate and ppmdStart must run in that order, and updates expect
 * currentContext and lastState to name the state just decoded.
 */
#include "ppmd/ppmd_model.h"

#include <cassert>

#include "ppmd/ppmd_model_internal.h"

namespace qv {

using namespace ppmd;

namespace {

// Longest chain buildChildContexts creates at once. With skip the current
// context lies at the full order and only its ancestors join the chain;
// without, it lies at least one order lower and lastState joins too. Either
// way the chain has at most one state per order.
constexpr unsigned MaxChain = PpmdMaxOrder;

// The state of symbol `s`, which the list holds. Four states per step, each
// tested before the next is read, so nothing past the found state is touched.
std::uint8_t* findState(std::uint8_t* base, std::uint8_t* context, unsigned s) {
    std::uint8_t* st = base + statesOf(context);
    for (;; st += 4 * StateSize) {
        if (symbol(st) == s) return st;
        if (symbol(st + StateSize) == s) return st + StateSize;
        if (symbol(st + 2 * StateSize) == s) return st + 2 * StateSize;
        if (symbol(st + 3 * StateSize) == s) return st + 3 * StateSize;
    }
}

// Creates the one-state contexts for the symbol of lastState, from the deepest
// context that already has a real child for it down to the current one, and
// returns the deepest context reached; null when memory is exhausted.
// `known` is the state of that symbol in the current context's parent when the
// caller has already found it, else null.
Ref buildChildContexts(PpmdModel& model, bool skip, Ref known) {
    std::uint8_t* const base = model.memoryBlock;
    std::uint8_t* lastState = base + model.lastState;
    const unsigned s = symbol(lastState);
    // The child here is still a position in the recorded text, not a context. The byte there is
    // the symbol that came next, and an ancestor's state with the same value has no real child yet
    // either.
    const Ref up = child(lastState);
    // The symbol that followed in the text, needed once the walk ends: its
    // load starts now, beside the walk's own.
    const unsigned nextSymbol = base[up];
    Ref chain[MaxChain];
    unsigned depth = 0;
    // With skip, lastState stays out of the chain because growModel links it to the returned
    // context itself.
    if (!skip) chain[depth++] = model.lastState;

    Ref c = model.currentContext;
    std::uint8_t* context = base + c;
    for (Ref parent = parentOf(context); parent != 0; parent = parentOf(context)) {
        c = parent;
        context = base + c;
        std::uint8_t* st = known != 0                  ? base + known
                           : symbolCount(context) == 1 ? onlyState(context)
                                                       : findState(base, context, s);
        // The hint holds for the first parent only; further ancestors have to be searched.
        known = 0;
        __builtin_prefetch(base + child(st));
        // A child other than the text position is a real context, so the chain ends there and the
        // new contexts hang below it. With an empty chain there is nothing to create. If the
        // parents run out instead, c is left at the root.
        if (child(st) != up) {
            c = child(st);
            context = base + c;
            if (depth == 0) return c;
            break;
        }
        assert(depth < MaxChain);
        chain[depth++] = refOf(model, st);
    }

    // The new contexts all hold the symbol that followed in the text.
    const Ref nextChild = up + 1;
    // The new contexts start with a count scaled from the one nextSymbol has in the context
    // reached. With frequency 9, total 20 and 4 symbols, cf is 8 and s0 is 20 - 4 - 8 = 8, so f =
    // (16 + 24 - 1) / 16 + 1 = 3.
    unsigned f;
    if (symbolCount(context) == 1) {
        f = frequency(onlyState(context));
    } else {
        const std::uint8_t* st = findState(base, context, nextSymbol);
        const std::uint32_t cf = frequency(st) - 1u;
        const std::uint32_t s0 = frequencyTotal(context) - symbolCount(context) - cf;
        if (2 * cf > s0)
            f = (2 * cf + 3 * s0 - 1) / (2 * s0) + 1;
        else
            f = 5 * cf > s0 ? 2 : 1;
    }

    // The chain is emptied from its end, shallowest state first, so each new context can be the
    // parent of the next. Returning 0 midway leaves part of the chain linked, which does no harm
    // because growModel then rebuilds everything.
    while (depth != 0) {
        const Ref c1 = takeContextUnit(model);
        if (c1 == 0) return 0;
        std::uint8_t* p = base + c1;
        setSymbolCount(p, 1);
        std::uint8_t* only = onlyState(p);
        only[0] = static_cast<std::uint8_t>(nextSymbol);
        setFrequency(only, f);
        setChild(only, nextChild);
        setParent(p, c);
        setChild(base + chain[--depth], c1);
        c = c1;
    }
    return c;
}

}  // namespace

namespace ppmd {

// Extends the model by the symbol in lastState. It raises the symbol's count in the parent, finds
// or builds the context for the next symbol, then adds the symbol to the contexts from
// deepestContext up to, but not including, currentContext. Running out of memory at any step ends
// in rebuildModel, so half-made changes need no undoing.
void growModel(PpmdModel& model) {
    std::uint8_t* const base = model.memoryBlock;
    std::uint8_t* lastState = base + model.lastState;
    const unsigned s = symbol(lastState);
    const unsigned f = frequency(lastState);
    Ref ch = child(lastState);
    std::uint8_t* current = base + model.currentContext;

    // The parent's state of the symbol, once found here, is where the walk
    // that builds child contexts starts.
    Ref known = 0;
    // A symbol already frequent here leaves the parent's count alone; known then stays 0 and
    // buildChildContexts searches for the state itself.
    if (f < 31) {
        if (const Ref parent = parentOf(current); parent != 0) {
            std::uint8_t* p = base + parent;
            if (symbolCount(p) == 1) {
                std::uint8_t* only = onlyState(p);
                if (frequency(only) < 32) setFrequency(only, frequency(only) + 1);
                known = static_cast<Ref>(only - base);
            } else {
                std::uint8_t* st = base + statesOf(p);
                if (symbol(st) != s) {
                    st = findState(base, p, s);
                    // The state is not the first, so it has a predecessor. The test comes before
                    // the count is raised: 10 behind 11 is not swapped and becomes 12 behind 11,
                    // which is why halveFrequencies must expect lists out of order.
                    if (frequency(st) >= frequency(st - StateSize)) {
                        swapStates(st, st - StateSize);
                        st -= StateSize;
                    }
                }
                if (frequency(st) < 115) {
                    setFrequency(st, frequency(st) + 2);
                    setFrequencyTotal(p, frequencyTotal(p) + 2);
                }
                known = static_cast<Ref>(st - base);
            }
        }
    }

    // At full order no longer context was escaped from, so there is none to extend and no text to
    // record. A null result may be stored for a moment, since rebuildModel sets both context
    // fields again.
    if (model.orderDeficit == 0) {
        const Ref next = buildChildContexts(model, true, known);
        model.currentContext = model.deepestContext = next;
        if (next == 0) {
            rebuildModel(model);
            return;
        }
        setChild(lastState, next);
        return;
    }

    base[model.textPos] = static_cast<std::uint8_t>(s);
    // t is the position just after the recorded symbol. It serves as the child of the states added
    // below until a real context replaces it.
    Ref t = ++model.textPos;
    if (model.textPos >= model.unitsBegin) {
        rebuildModel(model);
        return;
    }

    if (ch != 0) {
        // Text lies below the units, so a child at or below textPos is a text position and needs a
        // real context now.
        if (ch <= model.textPos) {
            ch = buildChildContexts(model, false, known);
            if (ch == 0) {
                rebuildModel(model);
                return;
            }
        }
        // Once the deficit is back at 0, the added states link straight to ch. None of them needs
        // the byte just recorded, so it is given back when there are contexts to extend.
        if (--model.orderDeficit == 0) {
            t = ch;
            if (model.deepestContext != model.currentContext) --model.textPos;
        }
    } else {
        // A child of 0 is what rebuildModel gives the root's states. The symbol gets its first
        // text position, and decoding goes on from the current context.
        setChild(lastState, t);
        ch = model.currentContext;
    }

    const unsigned ns = symbolCount(current);
    // The weight of the other symbols in the current context. It is used only if the loop runs,
    // which means after an escape; the decoder then stops at a context with more symbols than it
    // masked, so there are at least two here.
    const std::uint32_t s0 = frequencyTotal(current) - ns - (f - 1);

    for (Ref c = model.deepestContext; c != model.currentContext;) {
        std::uint8_t* context = base + c;
        const Ref parent = parentOf(context);
        __builtin_prefetch(base + parent);
        const unsigned n = symbolCount(context);
        if (n != 1) {
            // A unit holds two states, so an even count leaves no free slot and the list must grow
            // by one unit.
            if ((n & 1) == 0) {
                const Ref grown = growUnits(model, statesOf(context), n / 2);
                if (grown == 0) {
                    rebuildModel(model);
                    return;
                }
                setStates(context, grown);
            }
            const std::uint32_t total = frequencyTotal(context);
            // Contexts with far fewer symbols than the current one get a larger escape share. With
            // n = 4, ns = 20 and a total of 30, both tests hold and the total becomes 33.
            setFrequencyTotal(context, total + 2 * (4 * n <= ns && total <= 8 * n ? 1u : 0u) +
                                           (2 * n < ns ? 1u : 0u));
        } else {
            const Ref list = allocUnits(model, 0);
            if (list == 0) {
                rebuildModel(model);
                return;
            }
            std::uint8_t* first = base + list;
            // The only state lives in the context's own unit, so it is copied out before the list
            // reference and total are written there.
            std::memcpy(first, onlyState(context), StateSize);
            setStates(context, list);
            const unsigned only = frequency(first);
            const unsigned doubled = only < 30 ? 2 * only : 120;
            setFrequency(first, doubled);
            setFrequencyTotal(context, doubled + model.escapeSeed + (ns > 3 ? 1u : 0u));
        }

        const std::uint32_t total = frequencyTotal(context);
        // The new count follows the symbol's share in the current context. For f = 3, total = 10
        // and s0 = 14, x is 96 and y is 24, giving nf = 3. With f = 10, x is 320, past 9 and 12
        // times y but not 15, giving nf = 6.
        const std::uint32_t x = 2 * f * (total + 6);
        const std::uint32_t y = s0 + total;
        unsigned nf;
        if (x < 6 * y) {
            nf = 1 + (x > y ? 1u : 0u) + (x >= 4 * y ? 1u : 0u);
            setFrequencyTotal(context, total + 3);
        } else {
            nf = 4 + (x >= 9 * y ? 1u : 0u) + (x >= 12 * y ? 1u : 0u) + (x >= 15 * y ? 1u : 0u);
            setFrequencyTotal(context, total + nf);
        }
        std::uint8_t* added = base + statesOf(context) + n * StateSize;
        added[0] = static_cast<std::uint8_t>(s);
        setFrequency(added, nf);
        setChild(added, t);
        setSymbolCount(context, n + 1);
        c = parent;
    }
    model.currentContext = model.deepestContext = ch;
}

}  // namespace ppmd

namespace {

// Lists this long are sorted by counting rather than by insertion.
constexpr unsigned CountingSortMinimum = 64;

// Sorts `count` states by frequency, highest first, keeping the order of equal
// ones; `highest` is the largest frequency among them.
void sortByFrequency(std::uint8_t* states, unsigned count, unsigned highest) {
    if (count < CountingSortMinimum) {
        for (unsigned i = 1; i < count; ++i) {
            std::uint8_t* st = states + i * StateSize;
            const unsigned f = frequency(st);
            if (f <= frequency(st - StateSize)) continue;
            std::uint8_t moved[StateSize];
            std::memcpy(moved, st, StateSize);
            std::uint8_t* q = st;
            do {
                std::memcpy(q, q - StateSize, StateSize);
                q -= StateSize;
            } while (q != states && f > frequency(q - StateSize));
            std::memcpy(q, moved, StateSize);
        }
        return;
    }
    std::uint16_t position[256] = {};
    for (unsigned i = 0; i < count; ++i) ++position[frequency(states + i * StateSize)];
    unsigned next = 0;
    // Turns the tallies into start positions, highest frequency first: for 3, 1, 3, 2 the starts
    // are 0 for 3, 2 for 2 and 3 for 1. A value of highest below the true maximum would leave
    // tallies in place of positions.
    for (unsigned f = highest + 1; f-- != 0;) {
        const unsigned n = position[f];
        position[f] = static_cast<std::uint16_t>(next);
        next += n;
    }
    std::uint8_t sorted[RootSymbols * StateSize];
    for (unsigned i = 0; i < count; ++i) {
        const std::uint8_t* st = states + i * StateSize;
        std::memcpy(sorted + position[frequency(st)]++ * StateSize, st, StateSize);
    }
    std::memcpy(states, sorted, count * StateSize);
}

}  // namespace

// Fills the tables that depend on neither memory size nor order. The assignment overwrites
// memoryBlock without releasing it, so this must not run on a model that holds a block.
void ppmdConstruct(PpmdModel& model) {
    model = PpmdModel{};
    // The decoder reads 2 as the wide sum, 1 as the vector sum and 0 as the inline loop.
    model.vectorSums = ppmdHasWideSums() ? 2 : ppmdHasVectorSums() ? 1 : 0;
    buildUnitTables(model);
    for (unsigned i = 0; i < 4; ++i) model.escapeRowOfCount[i] = static_cast<std::uint8_t>(i);
    // Rows widen as counts grow: 4 covers two entries (4 and 5), 5 covers three (6 to 8), and so
    // on up to 24.
    unsigned entry = 4;
    for (unsigned v = 4; v <= 24; ++v)
        for (unsigned i = 0; i < v - 2 && entry < 256; ++i)
            model.escapeRowOfCount[entry++] = static_cast<std::uint8_t>(v);
    while (entry < 256) model.escapeRowOfCount[entry++] = 24;
    model.oneStateColumnOfCount[0] = 0;
    model.oneStateColumnOfCount[1] = 2;
    for (unsigned i = 2; i < 256; ++i) model.oneStateColumnOfCount[i] = i <= 10 ? 4 : 6;
    for (unsigned i = 0; i < 256; ++i) model.highSymbolFlags[i] = i < 64 ? 0 : 8;
}

bool ppmdAllocate(PpmdModel& model, std::uint32_t size, Allocator& allocator) {
    model.memoryBlock = nullptr;
    model.memorySize = 0;
    if (size < PpmdMinMemorySize || size > PpmdMaxMemorySize) return false;
    // Rounds the allocation up to a multiple of 4: a size ending in binary 10 gets 2 more bytes.
    // memorySize keeps the size asked for.
    model.padBytes = (4 - size) & 3;
    void* block = allocBytes(allocator, model.padBytes + size);
    if (block == nullptr) return false;
    model.memoryBlock = static_cast<std::uint8_t*>(block);
    model.memorySize = size;
    return true;
}

void ppmdFree(PpmdModel& model, Allocator& allocator) {
    freeBytes(allocator, model.memoryBlock);
    model.memoryBlock = nullptr;
    model.memorySize = 0;
}

void ppmdStart(PpmdModel& model, std::uint32_t order) {
    assert(model.memoryBlock != nullptr && order >= PpmdMinOrder && order <= PpmdMaxOrder);
    model.modelOrder = order;
    rebuildModel(model);
    model.rootEscapeEstimator = {.scaledSum = 0, .shift = 7, .countdown = 64};
    // Cleared after the first build, which rebuildModel has counted too, so that only later
    // rebuilds are counted.
    model.rebuildCount = 0;
    model.mergeCount = 0;
}

namespace ppmd {

void rebuildModel(PpmdModel& model) {
    ++model.rebuildCount;
    resetMemory(model);
    const std::uint32_t order = model.modelOrder;
    model.orderDeficit = order;
    // The run starts below zero by the order, capped at 12, plus one: order 6 gives -7 and order
    // 32 gives -13.
    model.hitRun = model.hitRunStart = -static_cast<std::int32_t>(order < 12 ? order : 12) - 1;
    model.lastWasHit = 0;

    model.highFree -= UnitSize;
    const Ref root = model.highFree;
    model.currentContext = model.deepestContext = root;
    std::uint8_t* context = at(model, root);
    // Parent 0 marks the root: it ends the walks up the tree, and an escape from here makes the
    // decoder return PpmdEndMark.
    setParent(context, 0);
    setSymbolCount(context, RootSymbols);
    // One for each symbol plus one for the escape.
    setFrequencyTotal(context, RootSymbols + 1);

    const Ref states = model.lowFree;
    model.lowFree += RootSymbols / 2 * UnitSize;
    setStates(context, states);
    model.lastState = states;
    std::uint8_t* st = at(model, states);
    for (unsigned i = 0; i < RootSymbols; ++i, st += StateSize) {
        st[0] = static_cast<std::uint8_t>(i);
        setFrequency(st, 1);
        setChild(st, 0);
    }

    for (unsigned i = 0; i < 128; ++i)
        for (unsigned k = 0; k < 8; ++k) {
            // 16384 stands for certainty. The divisor grows with the row, so later rows start
            // closer to a sure hit; a table entry of 12000 would take off 6000 in row 0 and 3000
            // in row 2.
            const auto p = static_cast<std::uint16_t>(16384 - OneStateInitTable[k] / (i + 2));
            for (unsigned m = 0; m < 8; ++m) model.oneStateProbabilities[i][k + 8 * m] = p;
        }
    for (unsigned i = 0; i < 25; ++i)
        for (PpmdEscapeEstimator& e : model.escapeEstimators[i])
            e = {.scaledSum = static_cast<std::uint16_t>((5 * i + 10) * 8),
                 .shift = 3,
                 .countdown = 4};
}

void rewardAfterEscape(PpmdModel& model) {
    std::uint8_t* st = at(model, model.lastState);
    std::uint8_t* context = at(model, model.currentContext);
    setFrequencyTotal(context, frequencyTotal(context) + 4);
    const unsigned f = frequency(st) + 4;
    setFrequency(st, f);
    // Halving can move the state and updates lastState, so st is stale afterwards. It has to come
    // before growModel, which reads the frequency again.
    if (f > FrequencyLimit) halveFrequencies(model);
    model.hitRun = model.hitRunStart;
    growModel(model);
}

void halveFrequencies(PpmdModel& model) {
    std::uint8_t* const base = model.memoryBlock;
    std::uint8_t* context = base + model.currentContext;
    std::uint8_t* states = base + statesOf(context);
    std::uint8_t* found = base + model.lastState;
    // Rotates the found state to the front and keeps the order of the others.
    if (found != states) {
        std::uint8_t moved[StateSize];
        std::memcpy(moved, found, StateSize);
        std::memmove(states + StateSize, states, static_cast<std::size_t>(found - states));
        std::memcpy(states, moved, StateSize);
    }
    const unsigned oldCount = symbolCount(context);
    // Once every frequency has been subtracted, esc holds the escape's share of the total.
    std::uint32_t esc = frequencyTotal(context) - frequency(states);
    // Below full order the halving rounds up, so a count of 1 stays 1; at full order it becomes 0
    // and the state is dropped.
    const unsigned a = model.orderDeficit != 0 ? 1 : 0;
    unsigned f = (frequency(states) + 4 + a) >> 1;
    setFrequency(states, f);
    std::uint32_t sum = f;

    // Halving keeps the order of two states or makes them equal, so only a
    // list already out of order needs sorting.
    bool unsorted = false;
    unsigned highest = f;
    for (unsigned i = 1; i < oldCount; ++i) {
        std::uint8_t* st = states + i * StateSize;
        esc -= frequency(st);
        const unsigned previous = f;
        f = (frequency(st) + a) >> 1;
        sum += f;
        setFrequency(st, f);
        unsorted |= f > previous;
        highest = f > highest ? f : highest;
    }
    if (unsorted) sortByFrequency(states, oldCount, highest);

    // The list is sorted now and its first frequency is at least 2, so the
    // zeros form a tail.
    const std::uint8_t* last = states + (oldCount - 1) * StateSize;
    if (frequency(last) == 0) {
        unsigned zeros = 0;
        do {
            ++zeros;
            last -= StateSize;
        } while (frequency(last) == 0);
        esc += zeros;
        const unsigned newCount = oldCount - zeros;
        setSymbolCount(context, newCount);
        const unsigned oldUnits = (oldCount + 1) / 2;
        if (newCount == 1) {
            std::uint8_t only[StateSize];
            std::memcpy(only, states, StateSize);
            unsigned of = frequency(only);
            // The count shrinks along with the escape share until that is at most 1: 40 with esc 5
            // goes to 20 and 2, then to 10 and 1.
            do {
                of -= of >> 1;
                esc >>= 1;
            } while (esc > 1);
            setFrequency(only, of);
            // The list reference must be read before the state is copied into the context. No
            // total is set on this path, since a one-state context keeps its state instead.
            pushFree(model, statesOf(context), model.classOfUnits[oldUnits - 1]);
            std::memcpy(onlyState(context), only, StateSize);
            model.lastState = refOf(model, onlyState(context));
            return;
        }
        const unsigned newUnits = (newCount + 1) / 2;
        if (oldUnits != newUnits)
            setStates(context, reduceUnits(model, statesOf(context), oldUnits, newUnits));
    }
    // The escape share is halved rounding up: 5 becomes 3.
    setFrequencyTotal(context, sum + esc - (esc >> 1));
    model.lastState = statesOf(context);
}

}  // namespace ppmd

}  // namespace qv
