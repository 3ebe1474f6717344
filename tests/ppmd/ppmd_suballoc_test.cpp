#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "ppmd/ppmd_model.h"
#include "ppmd/ppmd_suballoc_internal.h"
#include "tests/support/test_allocators.h"

namespace qv {
namespace {

using ppmd::Ref;
using ppmd::UnitSize;

// A model block of `size` bytes, zero-filled and freshly reset, for driving
// the sub-allocator directly.
struct Block {
    Allocator heap = heapAllocator();
    std::unique_ptr<PpmdModel> owner = std::make_unique<PpmdModel>();
    PpmdModel& m = *owner;

    explicit Block(std::uint32_t size) {
        ppmdConstruct(m);
        EXPECT_TRUE(ppmdAllocate(m, size, heap));
        std::memset(m.memoryBlock, 0, m.padBytes + size);
        ppmd::resetMemory(m);
    }

    ~Block() { ppmdFree(m, heap); }

    std::vector<Ref> list(unsigned cls) const {
        std::vector<Ref> runs;
        for (Ref r = m.freeHeads[cls]; r != 0; r = ppmd::load32(m.memoryBlock + r))
            runs.push_back(r);
        return runs;
    }

    // Lengths of all 38 lists.
    std::vector<std::size_t> lengths() const {
        std::vector<std::size_t> n;
        for (unsigned k = 0; k < PpmdClassCount; ++k) n.push_back(list(k).size());
        return n;
    }

    // Marks a run as in use: records in use start with a non-zero 16-bit value.
    void markUsed(Ref run) { ppmd::store16(m.memoryBlock + run, 1); }

    // Takes `count` runs of class `cls` from the bottom of the gap, adjacent.
    std::vector<Ref> carve(unsigned cls, unsigned count) {
        std::vector<Ref> runs;
        for (unsigned i = 0; i < count; ++i) {
            runs.push_back(ppmd::allocUnits(m, cls));
            markUsed(runs.back());
        }
        return runs;
    }
};

std::vector<std::size_t> onlyOn(std::initializer_list<std::pair<unsigned, std::size_t>> lists) {
    std::vector<std::size_t> n(PpmdClassCount, 0);
    for (const auto& [k, count] : lists) n[k] = count;
    return n;
}

TEST(PpmdSuballoc, UnitClassTables) {
    PpmdModel m;
    ppmdConstruct(m);
    const unsigned expected[PpmdClassCount] = {
        1,  2,  3,  4,  6,  8,  10, 12, 15, 18, 21, 24,  28,  32,  36,  40,  44,  48,  52,
        56, 60, 64, 68, 72, 76, 80, 84, 88, 92, 96, 100, 104, 108, 112, 116, 120, 124, 128};
    for (unsigned k = 0; k < PpmdClassCount; ++k) EXPECT_EQ(m.unitsOfClass[k], expected[k]);
    for (unsigned u = 1; u <= 128; ++u) {
        const unsigned k = m.classOfUnits[u - 1];
        EXPECT_GE(m.unitsOfClass[k], u) << u;
        if (k > 0) {
            EXPECT_LT(m.unitsOfClass[k - 1], u) << u;
        }
    }
}

TEST(PpmdSuballoc, BlockLayout) {
    test::CountingAllocator counting;
    PpmdModel m;
    ppmdConstruct(m);
    EXPECT_EQ(m.memoryBlock, nullptr);

    ASSERT_TRUE(ppmdAllocate(m, 2048, counting.allocator()));
    EXPECT_EQ(m.padBytes, 0u);
    EXPECT_EQ(counting.inUse, 2048u);
    ppmd::resetMemory(m);
    EXPECT_EQ(m.highFree - m.unitsBegin, 1764u);  // 147 units
    EXPECT_EQ(m.lowFree, m.unitsBegin);
    EXPECT_EQ(m.unitsBegin - m.textPos, 284u);
    EXPECT_EQ(m.mergeCountdown, 0u);
    ppmdFree(m, counting.allocator());
    EXPECT_EQ(m.memoryBlock, nullptr);
    EXPECT_EQ(m.memorySize, 0u);

    // The end of the block lies a multiple of 4 from its start.
    ASSERT_TRUE(ppmdAllocate(m, 2049, counting.allocator()));
    EXPECT_EQ(m.padBytes, 3u);
    EXPECT_EQ(counting.inUse, 2052u);
    ppmd::resetMemory(m);
    EXPECT_EQ(m.textPos, 3u);
    EXPECT_EQ(m.highFree, 2052u);
    ppmdFree(m, counting.allocator());
    EXPECT_TRUE(counting.balanced());

    counting.failAtCall = counting.calls + 1;
    EXPECT_FALSE(ppmdAllocate(m, 4096, counting.allocator()));
    EXPECT_EQ(m.memoryBlock, nullptr);
    ppmdFree(m, counting.allocator());  // nothing held: harmless
    EXPECT_FALSE(ppmdAllocate(m, PpmdMinMemorySize - 1, counting.allocator()));
    EXPECT_FALSE(ppmdAllocate(m, PpmdMaxMemorySize + 1, counting.allocator()));
    EXPECT_TRUE(counting.balanced());
}

TEST(PpmdSuballoc, FastPathsTakeFromListsThenTheGap) {
    Block b(4096);
    const Ref low = b.m.lowFree;
    const Ref a = ppmd::allocUnits(b.m, 2);  // runs from the bottom of the gap
    EXPECT_EQ(a, low);
    EXPECT_EQ(b.m.lowFree, low + 3 * UnitSize);
    const Ref high = b.m.highFree;
    EXPECT_EQ(ppmd::takeContextUnit(b.m), high - UnitSize);  // contexts from its top

    // Free lists are last in, first out.
    const Ref c = ppmd::allocUnits(b.m, 2);
    ppmd::pushFree(b.m, a, 2);
    ppmd::pushFree(b.m, c, 2);
    EXPECT_EQ(ppmd::allocUnits(b.m, 2), c);
    EXPECT_EQ(ppmd::allocUnits(b.m, 2), a);

    // Once the gap is closed, contexts come from list 0.
    b.m.highFree = b.m.lowFree;
    const Ref one = ppmd::allocUnits(b.m, 0);
    ASSERT_NE(one, 0u);
    ppmd::pushFree(b.m, one, 0);
    EXPECT_EQ(ppmd::takeContextUnit(b.m), one);
}

TEST(PpmdSuballoc, SplitFilesTheSurplus) {
    Block b(4096);
    const Ref run = ppmd::allocUnits(b.m, 8);  // 15 units
    ppmd::splitFreeBlock(b.m, run, 8, 1);      // keep 2: 13 left, as 12 + 1
    EXPECT_EQ(b.lengths(), onlyOn({{7, 1}, {0, 1}}));
    EXPECT_EQ(b.list(7)[0], run + 2 * UnitSize);
    EXPECT_EQ(b.list(0)[0], run + 14 * UnitSize);

    Block e(4096);
    const Ref exact = ppmd::allocUnits(e.m, 5);  // 8 units
    ppmd::splitFreeBlock(e.m, exact, 5, 3);      // keep 4: 4 left, one class
    EXPECT_EQ(e.lengths(), onlyOn({{3, 1}}));
    EXPECT_EQ(e.list(3)[0], exact + 4 * UnitSize);
}

TEST(PpmdSuballoc, SlowPathMergesFirstThenSplitsALargerRunThenStealsText) {
    Block b(4096);
    b.m.highFree = b.m.lowFree;  // no gap left
    // Two free runs, each followed by a run in use.
    ppmd::pushFree(b.m, b.m.unitsBegin + 20 * UnitSize, 9);  // 18 units
    ppmd::pushFree(b.m, b.m.unitsBegin + 60 * UnitSize, 5);  // 8 units
    b.markUsed(b.m.unitsBegin + 38 * UnitSize);
    b.markUsed(b.m.unitsBegin + 68 * UnitSize);

    // The first slow allocation after a reset merges (nothing to join here),
    // then the smallest larger list is split: 8 units less 3 = 4 + 1.
    const Ref r = ppmd::allocUnits(b.m, 2);
    EXPECT_EQ(b.m.mergeCount, 1u);
    EXPECT_EQ(b.m.mergeCountdown, 255u);
    EXPECT_EQ(r, b.m.unitsBegin + 60 * UnitSize);
    EXPECT_EQ(b.lengths(), onlyOn({{9, 1}, {3, 1}, {0, 1}}));

    // Splitting does not count down; only falling through to the text does.
    EXPECT_EQ(ppmd::allocUnits(b.m, 6), b.m.unitsBegin + 20 * UnitSize);
    EXPECT_EQ(b.lengths(), onlyOn({{5, 1}, {3, 1}, {0, 1}}));
    EXPECT_EQ(b.m.mergeCountdown, 255u);
    const Ref unitsBegin = b.m.unitsBegin;
    EXPECT_EQ(ppmd::allocUnits(b.m, 12), unitsBegin - 28 * UnitSize);
    EXPECT_EQ(b.m.mergeCountdown, 254u);
    EXPECT_EQ(b.m.mergeCount, 1u);

    // Text is taken only when strictly more than the request lies free.
    for (Ref& head : b.m.freeHeads) head = 0;
    b.m.textPos = b.m.unitsBegin - 3 * UnitSize;
    EXPECT_EQ(ppmd::allocUnits(b.m, 2), 0u);
    EXPECT_EQ(b.m.mergeCountdown, 253u);
    b.m.textPos -= 1;
    EXPECT_EQ(ppmd::allocUnits(b.m, 2), b.m.textPos + 1);
    EXPECT_EQ(b.m.unitsBegin, b.m.textPos + 1);

    // A countdown at 0 merges again.
    b.m.mergeCountdown = 0;
    ppmd::pushFree(b.m, b.m.unitsBegin, 0);
    b.markUsed(b.m.unitsBegin + UnitSize);
    EXPECT_EQ(ppmd::allocUnits(b.m, 4), 0u);  // nothing large enough, text exhausted
    EXPECT_EQ(b.m.mergeCount, 2u);
}

TEST(PpmdSuballoc, MergeJoinsNeighboursUpToARunInUse) {
    Block b(1 << 20);
    // 128 + 128 + 44 free units in a row, then a run in use, then two free
    // runs separated by a run in use.
    const std::vector<Ref> big = b.carve(37, 2);
    const Ref tail = ppmd::allocUnits(b.m, 16);
    const Ref used = ppmd::allocUnits(b.m, 0);
    const Ref lone1 = ppmd::allocUnits(b.m, 1);
    const Ref used2 = ppmd::allocUnits(b.m, 0);
    const Ref lone2 = ppmd::allocUnits(b.m, 1);
    b.markUsed(used);
    b.markUsed(used2);
    ppmd::pushFree(b.m, big[1], 37);
    ppmd::pushFree(b.m, lone1, 1);
    ppmd::pushFree(b.m, tail, 16);
    ppmd::pushFree(b.m, big[0], 37);
    ppmd::pushFree(b.m, lone2, 1);

    ppmd::mergeFreeBlocks(b.m);
    // 300 units become 128 + 128 on list 37 and 44 on list 16; the lone runs
    // stay apart, and the last one does not run into the gap above it.
    EXPECT_EQ(b.lengths(), onlyOn({{37, 2}, {16, 1}, {1, 2}}));
    EXPECT_EQ(b.list(16)[0], big[0] + 256 * UnitSize);
    EXPECT_EQ(ppmd::load16(b.m.memoryBlock + b.m.lowFree), 1u);  // the gap's stamp
    EXPECT_EQ(b.m.mergeCountdown, 255u);
}

TEST(PpmdSuballoc, MergeOrderDecidesTheLists) {
    // Runs are visited from the last collected back to the first and refiled
    // in that order: r0 swallows r1 and is filed first, then r3 with r4.
    Block b(1 << 16);
    const std::vector<Ref> r = b.carve(0, 6);
    b.markUsed(r[2]);
    b.markUsed(r[5]);
    ppmd::pushFree(b.m, r[0], 0);
    ppmd::pushFree(b.m, r[1], 0);  // list 0: r1, r0
    ppmd::pushFree(b.m, r[3], 0);  // list 0: r3, r1, r0
    ppmd::pushFree(b.m, r[4], 0);  // list 0: r4, r3, r1, r0
    ppmd::mergeFreeBlocks(b.m);
    EXPECT_EQ(b.list(1), (std::vector<Ref>{r[3], r[0]}));
}

TEST(PpmdSuballoc, MergeStopsBeforeTheCountOverflows) {
    Block b(1 << 20);
    // 530 runs of 124 units in a row: 65720 units. One merged run would be
    // 513 runs of 128 and one of 56; the 16-bit count stops the first run at
    // 528 runs (65472 units = 511 * 128 + 64) and the rest joins as 248
    // (128 + 120).
    const std::vector<Ref> runs = b.carve(36, 530);
    for (const Ref r : runs) ppmd::pushFree(b.m, r, 36);
    ppmd::mergeFreeBlocks(b.m);
    EXPECT_EQ(b.lengths(), onlyOn({{37, 512}, {21, 1}, {35, 1}}));
}

// The lists a merge must leave, worked out apart from the block: the runs in
// the order they are collected (list by list, each from its head), each
// swallowing the free runs that follow it in memory, from the last collected
// back to the first, up to the 16-bit count; then refiled in that order.
std::vector<std::vector<Ref>> mergedLists(const Block& b) {
    struct Run {
        Ref at;
        std::uint32_t units;
        bool swallowed;
    };

    std::vector<Run> runs;
    std::map<Ref, std::size_t> starting;
    for (unsigned k = 0; k < PpmdClassCount; ++k)
        for (const Ref r : b.list(k)) {
            starting[r] = runs.size();
            runs.push_back({r, b.m.unitsOfClass[k], false});
        }
    for (std::size_t i = runs.size(); i-- != 0;) {
        if (runs[i].swallowed) continue;
        for (;;) {
            const auto next = starting.find(runs[i].at + runs[i].units * UnitSize);
            if (next == starting.end()) break;
            Run& m = runs[next->second];
            EXPECT_FALSE(m.swallowed);
            if (runs[i].units + m.units > 0xFFFF) break;
            m.swallowed = true;
            runs[i].units += m.units;
        }
    }
    std::vector<std::vector<Ref>> lists(PpmdClassCount);
    const auto push = [&](Ref r, unsigned k) { lists[k].insert(lists[k].begin(), r); };
    for (std::size_t i = runs.size(); i-- != 0;) {
        if (runs[i].swallowed) continue;
        Ref r = runs[i].at;
        std::uint32_t units = runs[i].units;
        for (; units > 128; units -= 128, r += 128 * UnitSize) push(r, 37);
        unsigned k = b.m.classOfUnits[units - 1];
        if (b.m.unitsOfClass[k] != units) {
            --k;
            push(r + b.m.unitsOfClass[k] * UnitSize, units - b.m.unitsOfClass[k] - 1);
        }
        push(r, k);
    }
    return lists;
}

// Random blocks of runs in use and free runs, some in long free stretches,
// merged again and again with runs taken and freed in between (so that the
// hints one merge leaves for the next are both used and out of date).
TEST(PpmdSuballoc, MergesLeaveTheListsThatTheirRulesGive) {
    for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        std::mt19937 random(seed);
        Block b(seed <= 3 ? 1u << 20 : 1u << 16);
        std::vector<std::pair<Ref, unsigned>> used;
        for (;;) {
            const unsigned k = random() % 4 == 0 ? random() % PpmdClassCount : random() % 6;
            if (b.m.unitsOfClass[k] * UnitSize > b.m.highFree - b.m.lowFree) break;
            used.push_back({ppmd::allocUnits(b.m, k), k});
            b.markUsed(used.back().first);
        }
        // Free part of the runs in use, in a random order or, every other
        // round, in the order of their addresses; once the whole block, past
        // the 16-bit count.
        std::shuffle(used.begin(), used.end(), random);
        for (unsigned round = 0; round < 6; ++round) {
            const std::size_t freeing =
                seed == 3 && round == 0 ? used.size() : used.size() * (random() % 50 + 10) / 100;
            const auto first = used.end() - static_cast<std::ptrdiff_t>(freeing);
            if (round % 2 == 1) std::sort(first, used.end(), std::greater<>());
            for (std::size_t i = 0; i < freeing; ++i) {
                ppmd::pushFree(b.m, used.back().first, used.back().second);
                used.pop_back();
            }
            const std::vector<std::vector<Ref>> expected = mergedLists(b);
            ppmd::mergeFreeBlocks(b.m);
            for (unsigned k = 0; k < PpmdClassCount; ++k)
                ASSERT_EQ(b.list(k), expected[k]) << "seed " << seed << ", round " << round;
            for (const auto& [r, k] : used) ASSERT_EQ(ppmd::load16(b.m.memoryBlock + r), 1u);
            // Take some runs back, as allocations would.
            for (unsigned i = 0; i < 200; ++i) {
                const unsigned k = random() % PpmdClassCount;
                if (b.m.freeHeads[k] == 0) continue;
                used.push_back({ppmd::popFree(b.m, k), k});
                b.markUsed(used.back().first);
            }
            std::shuffle(used.begin(), used.end(), random);
        }
    }
}

TEST(PpmdSuballoc, GrowAndReduceLists) {
    Block b(1 << 16);
    // 5 units (class 4, 6 units) have room for 6 more states' worth: same run.
    const Ref five = ppmd::allocUnits(b.m, 4);
    EXPECT_EQ(ppmd::growUnits(b.m, five, 5), five);

    // 2 units (class 1) need class 2: copied, the old run freed.
    const Ref two = ppmd::allocUnits(b.m, 1);
    std::memset(b.m.memoryBlock + two, 0xAB, 2 * UnitSize);
    const Ref grown = ppmd::growUnits(b.m, two, 2);
    EXPECT_NE(grown, two);
    EXPECT_EQ(b.list(1), std::vector<Ref>{two});
    EXPECT_EQ(b.m.memoryBlock[grown + 2 * UnitSize - 1], 0xAB);

    // Memory exhausted: null, the old run untouched and not freed.
    b.m.highFree = b.m.lowFree;
    b.m.mergeCountdown = 1;
    b.m.textPos = b.m.unitsBegin - 1;
    const Ref full = b.m.unitsBegin;  // some run; no list has room for 3 units
    EXPECT_EQ(ppmd::growUnits(b.m, full, 2), 0u);
    EXPECT_EQ(b.list(1), std::vector<Ref>{two});

    // Shrinking within a class keeps the run; across classes it moves to a
    // free run of the smaller class when there is one, else it is split.
    EXPECT_EQ(ppmd::reduceUnits(b.m, grown, 3, 3), grown);
    const Ref moved = ppmd::reduceUnits(b.m, grown, 3, 2);
    EXPECT_EQ(moved, two);
    EXPECT_EQ(b.list(2), std::vector<Ref>{grown});
    EXPECT_EQ(b.m.memoryBlock[moved], 0xAB);
    const Ref kept = ppmd::reduceUnits(b.m, moved, 2, 1);
    EXPECT_EQ(kept, moved);
    EXPECT_EQ(b.list(0), std::vector<Ref>{moved + UnitSize});
}

}  // namespace
}  // namespace qv
