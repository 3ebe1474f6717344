#include <bit>

#include "ppmd/ppmd_suballoc_internal.h"

namespace qv::ppmd {

namespace {

// Header a free run carries while a merge pass runs: a zero stamp (runs in use
// start with a non-zero 16-bit value), the unit count, the run before it in
// the order the runs were collected (bit 0 set once a neighbour swallowed it),
// and the run MergeLookAhead places before that, which the passes walking
// backwards fetch ahead. The refile leaves in the same place of each run it
// files the run MergeLookAhead places further down its list, which the next
// collection fetches ahead. A merge visits every free run, in an order memory
// does not follow, so without these hints each visit waits for the last.
constexpr std::uint32_t MergeCountOffset = 2;
constexpr std::uint32_t MergePrevOffset = 4;
constexpr std::uint32_t MergeHintOffset = 8;
constexpr std::uint32_t MergeSwallowed = 1;
constexpr std::uint32_t MergeLookAhead = 16;
constexpr std::uint32_t MaxMergedUnits = 0xFFFF;
constexpr std::uint32_t MergeInterval = 255;

void copyUnits(PpmdModel& model, Ref to, Ref from, unsigned units) {
    std::memcpy(at(model, to), at(model, from), units * UnitSize);
}

// Files a free run of 1 to 128 units by `push(run, class)`: the largest class
// that fits goes onto its list, and a remainder of 1 to 3 units onto the list
// of exactly that size.
template <typename Push>
void fileRun(const PpmdModel& model, Ref run, unsigned units, Push push) {
    unsigned k = model.classOfUnits[units - 1];
    if (model.unitsOfClass[k] != units) {
        --k;
        const unsigned kept = model.unitsOfClass[k];
        push(run + kept * UnitSize, units - kept - 1);
    }
    push(run, k);
}

void fileFreeRun(PpmdModel& model, Ref run, unsigned units) {
    fileRun(model, run, units, [&](Ref r, unsigned k) { pushFree(model, r, k); });
}

}  // namespace

void buildUnitTables(PpmdModel& model) {
    unsigned units = 0;
    unsigned u = 0;
    for (unsigned k = 0; k < PpmdClassCount; ++k) {
        const unsigned step = k < 12 ? k / 4 + 1 : 4;
        for (unsigned i = 0; i < step; ++i) model.classOfUnits[u++] = static_cast<std::uint8_t>(k);
        units += step;
        model.unitsOfClass[k] = static_cast<std::uint8_t>(units);
    }
}

void resetMemory(PpmdModel& model) {
    for (Ref& head : model.freeHeads) head = 0;
    model.freeHints = 0;
    const std::uint32_t end = blockEnd(model);
    model.textPos = model.padBytes;
    model.highFree = end;
    model.unitsBegin = end - unitAreaSize(model.memorySize);
    model.lowFree = model.unitsBegin;
    model.mergeCountdown = 0;
}

void splitFreeBlock(PpmdModel& model, Ref run, unsigned from, unsigned keep) {
    const unsigned surplus = model.unitsOfClass[from] - model.unitsOfClass[keep];
    fileFreeRun(model, run + model.unitsOfClass[keep] * UnitSize, surplus);
}

namespace {

// Fetches a hint read from a run: any value is harmless, since it only
// decides what is fetched early.
QV_FORCE_INLINE void prefetchHint(const PpmdModel& model, Ref hint) {
    if (hint < blockEnd(model)) __builtin_prefetch(model.memoryBlock + hint);
}

// Pushes the merged runs onto their lists, leaving the hints for the next
// collection.
struct Refiler {
    PpmdModel& model;
    Ref behind[PpmdClassCount][MergeLookAhead] = {};
    std::uint32_t pushes[PpmdClassCount] = {};

    void push(Ref run, unsigned cls) {
        std::uint8_t* p = model.memoryBlock + run;
        Ref& slot = behind[cls][pushes[cls]++ % MergeLookAhead];
        store32(p + MergeHintOffset, slot);
        slot = run;
        pushFree(model, run, cls);
    }
};

}  // namespace

void mergeFreeBlocks(PpmdModel& model) {
    model.mergeCountdown = MergeInterval;
    ++model.mergeCount;
    std::uint8_t* const base = model.memoryBlock;

    // Collect every free run, list by list, into one list with headers. The
    // passes walk it backwards from its tail, so no head is kept.
    Ref tail = 0;
    Ref collected[MergeLookAhead] = {};
    std::uint32_t count = 0;
    for (unsigned k = 0; k < PpmdClassCount; ++k) {
        Ref run = model.freeHeads[k];
        model.freeHeads[k] = 0;
        while (run != 0) {
            std::uint8_t* p = base + run;
            const Ref next = load32(p);
            prefetchHint(model, load32(p + MergeHintOffset));
            Ref& slot = collected[count++ % MergeLookAhead];
            store16(p, 0);
            store16(p + MergeCountOffset, model.unitsOfClass[k]);
            store32(p + MergePrevOffset, tail);
            store32(p + MergeHintOffset, slot);
            slot = run;
            tail = run;
            run = next;
        }
    }
    // A non-zero stamp keeps runs from growing into the untouched gap.
    if (model.lowFree != model.highFree) store16(base + model.lowFree, 1);

    // Each run swallows the free runs that follow it in memory. The top unit
    // of the block is the root context, so a free run never ends at the end.
    // A swallowed run is only marked: the walks step over it, and nothing
    // looks at it again, since only the run that ends where it starts can
    // swallow it.
    for (Ref n = tail; n != 0;) {
        std::uint8_t* p = base + n;
        prefetchHint(model, load32(p + MergeHintOffset));
        const Ref prev = load32(p + MergePrevOffset);
        n = prev & ~MergeSwallowed;
        if ((prev & MergeSwallowed) != 0) continue;
        std::uint32_t units = load16(p + MergeCountOffset);
        for (;;) {
            std::uint8_t* m = p + units * UnitSize;
            if (load16(m) != 0) break;
            const std::uint32_t more = load16(m + MergeCountOffset);
            if (units + more > MaxMergedUnits) break;
            store32(m + MergePrevOffset, load32(m + MergePrevOffset) | MergeSwallowed);
            units += more;
        }
        store16(p + MergeCountOffset, units);
    }

    // Refile: whole runs of the largest class first, then the remainder as one
    // run of a class, plus at most 3 units when no class fits it exactly. The
    // lists' links and hints go to the first 4 and the last 4 bytes of a unit,
    // so no run's link to the run before it is overwritten.
    Refiler refiler{model};
    for (Ref n = tail; n != 0;) {
        std::uint8_t* p = base + n;
        prefetchHint(model, load32(p + MergeHintOffset));
        const Ref prev = load32(p + MergePrevOffset);
        Ref run = n;
        n = prev & ~MergeSwallowed;
        if ((prev & MergeSwallowed) != 0) continue;
        unsigned units = load16(p + MergeCountOffset);
        while (units > LargestClassUnits) {
            refiler.push(run, LargestClass);
            run += LargestClassUnits * UnitSize;
            units -= LargestClassUnits;
        }
        fileRun(model, run, units, [&](Ref r, unsigned k) { refiler.push(r, k); });
    }
}

Ref allocUnitsSlow(PpmdModel& model, unsigned cls) {
    if (model.mergeCountdown == 0) {
        mergeFreeBlocks(model);
        if (model.freeHeads[cls] != 0) return popFree(model, cls);
    }
    // The smallest larger class with a free run: the hints skip the lists
    // known to be empty.
    for (std::uint64_t hints = model.freeHints >> (cls + 1) << (cls + 1); hints != 0;
         hints &= hints - 1) {
        const auto i = static_cast<unsigned>(std::countr_zero(hints));
        if (model.freeHeads[i] != 0) {
            const Ref run = popFree(model, i);
            splitFreeBlock(model, run, i, cls);
            return run;
        }
        model.freeHints &= ~(std::uint64_t{1} << i);
    }
    // Last resort: the top of the text area.
    const std::uint32_t bytes = model.unitsOfClass[cls] * UnitSize;
    --model.mergeCountdown;
    if (model.unitsBegin - model.textPos > bytes) {
        model.unitsBegin -= bytes;
        return model.unitsBegin;
    }
    return 0;
}

Ref growUnits(PpmdModel& model, Ref run, unsigned units) {
    const unsigned k = model.classOfUnits[units - 1];
    if (model.classOfUnits[units] == k) return run;
    const Ref grown = allocUnits(model, k + 1);
    if (grown == 0) return 0;
    copyUnits(model, grown, run, units);
    pushFree(model, run, k);
    return grown;
}

Ref reduceUnits(PpmdModel& model, Ref run, unsigned oldUnits, unsigned newUnits) {
    const unsigned i0 = model.classOfUnits[oldUnits - 1];
    const unsigned i1 = model.classOfUnits[newUnits - 1];
    if (i0 == i1) return run;
    if (model.freeHeads[i1] != 0) {
        const Ref smaller = popFree(model, i1);
        copyUnits(model, smaller, run, newUnits);
        pushFree(model, run, i0);
        return smaller;
    }
    splitFreeBlock(model, run, i0, i1);
    return run;
}

}  // namespace qv::ppmd
