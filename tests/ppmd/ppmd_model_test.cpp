#include "ppmd/ppmd_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "ppmd/ppmd_decoder.h"
#include "ppmd/ppmd_model_internal.h"
#include "tests/support/ppmd_test_encoder.h"

namespace qv {
namespace {

using namespace ppmd;

// A started model plus builders for small hand-made contexts.
struct Started {
    Allocator heap = heapAllocator();
    std::unique_ptr<PpmdModel> owner = std::make_unique<PpmdModel>();
    PpmdModel& m = *owner;
    Ref root = 0;

    explicit Started(std::uint32_t order, std::uint32_t memory = 1 << 16) {
        ppmdConstruct(m);
        EXPECT_TRUE(ppmdAllocate(m, memory, heap));
        ppmdStart(m, order);
        root = m.currentContext;
    }

    ~Started() { ppmdFree(m, heap); }

    std::uint8_t* p(Ref r) const { return m.memoryBlock + r; }

    std::uint8_t* state(Ref context, unsigned index) const {
        std::uint8_t* c = p(context);
        return symbolCount(c) == 1 ? onlyState(c) : p(statesOf(c)) + index * StateSize;
    }

    std::uint8_t* stateOf(Ref context, unsigned sym) const {
        for (unsigned i = 0; i < symbolCount(p(context)); ++i)
            if (symbol(state(context, i)) == sym) return state(context, i);
        return nullptr;
    }

    std::vector<std::pair<unsigned, unsigned>> states(Ref context) const {
        std::vector<std::pair<unsigned, unsigned>> v;
        for (unsigned i = 0; i < symbolCount(p(context)); ++i)
            v.emplace_back(symbol(state(context, i)), frequency(state(context, i)));
        return v;
    }

    // A context under `parent` holding (symbol, frequency) states in this
    // order; a single state makes a one-state context.
    Ref makeContext(Ref parent, const std::vector<std::pair<unsigned, unsigned>>& list,
                    unsigned total = 0) {
        const Ref c = takeContextUnit(m);
        const auto n = static_cast<unsigned>(list.size());
        setSymbolCount(p(c), n);
        setParent(p(c), parent);
        std::uint8_t* st = onlyState(p(c));
        if (n > 1) {
            const Ref run = allocUnits(m, m.classOfUnits[(n + 1) / 2 - 1]);
            setStates(p(c), run);
            setFrequencyTotal(p(c), total);
            st = p(run);
        }
        for (const auto& [sym, f] : list) {
            st[0] = static_cast<std::uint8_t>(sym);
            setFrequency(st, f);
            setChild(st, 0);
            st += StateSize;
        }
        return c;
    }
};

TEST(PpmdModel, ConstantTables) {
    PpmdModel m;
    ppmdConstruct(m);
    EXPECT_EQ(m.memoryBlock, nullptr);
    // 0..3, then each v from 4 to 24 repeated v - 2 times, 24 filling 234..255.
    std::vector<unsigned> rows = {0, 1, 2, 3};
    for (unsigned v = 4; v <= 24; ++v) rows.insert(rows.end(), v - 2, v);
    rows.resize(256, 24);
    for (unsigned i = 0; i < 256; ++i) EXPECT_EQ(m.escapeRowOfCount[i], rows[i]) << i;
    EXPECT_EQ(m.escapeRowOfCount[233], 23);
    EXPECT_EQ(m.escapeRowOfCount[234], 24);
    for (unsigned i = 0; i < 256; ++i) {
        EXPECT_EQ(m.oneStateColumnOfCount[i], i == 0 ? 0 : i == 1 ? 2 : i <= 10 ? 4 : 6) << i;
        EXPECT_EQ(m.highSymbolFlags[i], i < 64 ? 0 : 8) << i;
    }
}

TEST(PpmdModel, StartState) {
    struct Case {
        std::uint32_t order;
        std::int32_t hitRun;
    };

    for (const Case c : {Case{2, -3}, Case{6, -7}, Case{12, -13}, Case{64, -13}}) {
        SCOPED_TRACE(c.order);
        Started s(c.order);
        const PpmdModel& m = s.m;
        EXPECT_EQ(m.hitRun, c.hitRun);
        EXPECT_EQ(m.hitRunStart, c.hitRun);
        EXPECT_EQ(m.orderDeficit, c.order);
        EXPECT_EQ(m.lastWasHit, 0u);
        EXPECT_EQ(m.rebuildCount, 0u);

        // The root: the top unit of the block, 256 states of frequency 1 in
        // the first 128 units of the unit area.
        EXPECT_EQ(s.root, blockEnd(m) - UnitSize);
        EXPECT_EQ(m.deepestContext, s.root);
        const std::uint8_t* root = s.p(s.root);
        EXPECT_EQ(symbolCount(root), 256u);
        EXPECT_EQ(frequencyTotal(root), 257u);
        EXPECT_EQ(parentOf(root), 0u);
        EXPECT_EQ(statesOf(root), m.unitsBegin);
        EXPECT_EQ(m.lowFree, m.unitsBegin + 1536);
        EXPECT_EQ(m.lastState, statesOf(root));
        for (unsigned i = 0; i < 256; ++i) {
            EXPECT_EQ(symbol(s.state(s.root, i)), i);
            EXPECT_EQ(frequency(s.state(s.root, i)), 1u);
            EXPECT_EQ(child(s.state(s.root, i)), 0u);
        }

        EXPECT_EQ(m.oneStateProbabilities[0][0], 8594);     // 16384 - 15581 / 2
        EXPECT_EQ(m.oneStateProbabilities[127][7], 16193);  // 16384 - 24657 / 129
        EXPECT_EQ(m.oneStateProbabilities[0][1], 16384 - 7999 / 2);
        for (unsigned col = 0; col < 64; ++col)
            EXPECT_EQ(m.oneStateProbabilities[5][col], m.oneStateProbabilities[5][col % 8]);
        for (unsigned k = 0; k < 16; ++k) {
            EXPECT_EQ(m.escapeEstimators[0][k].scaledSum, 80);
            EXPECT_EQ(m.escapeEstimators[24][k].scaledSum, 1040);
            EXPECT_EQ(m.escapeEstimators[7][k].shift, 3);
            EXPECT_EQ(m.escapeEstimators[7][k].countdown, 4);
        }
        EXPECT_EQ(m.rootEscapeEstimator.scaledSum, 0);
        EXPECT_EQ(m.rootEscapeEstimator.shift, 7);
        EXPECT_EQ(m.rootEscapeEstimator.countdown, 64);
    }
}

TEST(PpmdModel, RebuildResetsTablesButKeepsRootEstimatorAndSeeds) {
    Started s(4);
    PpmdModel& m = s.m;
    m.rootEscapeEstimator = {.scaledSum = 77, .shift = 7, .countdown = 9};
    m.escapeSeed = 14;
    m.highSymbolFlag = 8;
    m.escapeEstimators[3][3] = {.scaledSum = 1, .shift = 6, .countdown = 1};
    m.oneStateProbabilities[3][3] = 1;
    m.hitRun = 50;
    m.orderDeficit = 0;
    m.textPos += 100;
    rebuildModel(m);
    EXPECT_EQ(m.rebuildCount, 1u);
    EXPECT_EQ(m.rootEscapeEstimator.scaledSum, 77);
    EXPECT_EQ(m.rootEscapeEstimator.countdown, 9);
    EXPECT_EQ(m.escapeSeed, 14u);
    EXPECT_EQ(m.highSymbolFlag, 8u);
    EXPECT_EQ(m.escapeEstimators[3][3].scaledSum, (5 * 3 + 10) * 8);
    EXPECT_EQ(m.oneStateProbabilities[3][3], 16384 - 18675 / 5);
    EXPECT_EQ(m.hitRun, -5);
    EXPECT_EQ(m.orderDeficit, 4u);
    EXPECT_EQ(m.textPos, m.padBytes);
}

// Reads bytes from a fixed list, then zeros.
struct ListSource {
    PpmdByteSource ops{.pullByte = pull};
    std::vector<std::uint8_t> bytes;
    std::size_t pos = 0;

    static std::uint8_t pull(PpmdByteSource* self) {
        auto& s = *reinterpret_cast<ListSource*>(self);
        return s.pos < s.bytes.size() ? s.bytes[s.pos++] : (++s.pos, 0);
    }
};

TEST(PpmdRangeDecoder, Start) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool started;
        std::size_t pulled;
        std::uint32_t code;
    };

    const Case cases[] = {
        {"first byte not 0", {0x01, 0, 0, 0, 0}, false, 1, 0},
        {"code all ones", {0x00, 0xFF, 0xFF, 0xFF, 0xFF}, false, 5, 0xFFFFFFFF},
        {"code just below", {0x00, 0xFF, 0xFF, 0xFF, 0xFE}, true, 5, 0xFFFFFFFE},
        {"big-endian code", {0x00, 0x12, 0x34, 0x56, 0x78, 0x9A}, true, 5, 0x12345678},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListSource source;
        source.bytes = c.bytes;
        PpmdRangeDecoder rc{.range = 0, .code = 0, .byteSource = &source.ops};
        EXPECT_EQ(rangeStart(rc), c.started);
        EXPECT_EQ(source.pos, c.pulled);
        if (c.pulled == 5) {
            EXPECT_EQ(rc.code, c.code);
            EXPECT_EQ(rc.range, 0xFFFFFFFFu);
        }
    }
}

TEST(PpmdDecodeSymbol, CountsInTheFreshRoot) {
    // Fresh root: 256 states of frequency 1, total 257. range / 257 is the
    // unit of a count.
    constexpr std::uint32_t unit = 0xFFFFFFFFu / 257;

    struct Case {
        const char* name;
        std::uint32_t range;
        std::uint32_t code;
        int expected;
    };

    const Case cases[] = {
        {"count 0: the first state", 0xFFFFFFFF, 0, 0},
        {"count 97: a later state", 0xFFFFFFFF, 97 * unit + 5, 97},
        {"count 255: the last state", 0xFFFFFFFF, 255 * unit, 255},
        {"count 256: the escape, out of the root", 0xFFFFFFFF, 0xFFFFFF00, PpmdEndMark},
        {"count 257: beyond the total", 257u << 16, 257u << 16, PpmdDataError},
        {"count far beyond the total", 257u << 16, 0xFFFFFFF0, PpmdDataError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Started s(6);
        ListSource zeros;
        PpmdRangeDecoder rc{.range = c.range, .code = c.code, .byteSource = &zeros.ops};
        EXPECT_EQ(ppmdDecodeSymbol(s.m, rc), c.expected);
    }
}

TEST(PpmdDecodeSymbol, EndMarkAfterTheData) {
    const std::vector<std::uint8_t> data = {'a', 'b', 'r', 'a', 'c', 'a', 'd', 'a', 'b', 'r', 'a'};
    for (const std::uint32_t order : {2u, 5u, 64u}) {
        const std::vector<std::uint8_t> packed =
            test::ppmdTestEncode(data.data(), data.size(), order, 4096, nullptr, true);
        const test::PpmdTestDecodeResult r =
            test::ppmdTestDecode(packed, data.size() + 1, order, 4096);
        EXPECT_EQ(r.outcome, test::PpmdTestOutcome::EndMark);
        EXPECT_EQ(r.output, data);
    }
}

// Every way of summing an escape round's open states that the processor has
// gives the running sums of a plain loop: lists of every length class around
// the 16- and 32-state vector steps, masks
// from all open to all closed, frequencies up to 255 so that the largest
// total fills 16 bits. Each list ends its own allocation, so a read past it
// shows under the address sanitizer.
TEST(PpmdDecodeSymbol, OpenStateSumsAgreeWithAPlainLoop) {
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (const unsigned count : {2u, 3u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 49u, 64u,
                                 100u, 129u, 200u, 255u, 256u}) {
        for (const unsigned closedPer16 : {0u, 1u, 8u, 15u, 16u}) {
            unsigned order[256];
            for (unsigned i = 0; i < 256; ++i) order[i] = i;
            for (unsigned i = 255; i > 0; --i) std::swap(order[i], order[next() % (i + 1)]);
            std::vector<std::uint8_t> states(count * StateSize);
            for (unsigned i = 0; i < count; ++i) {
                states[i * StateSize] = static_cast<std::uint8_t>(order[i]);
                states[i * StateSize + 1] =
                    static_cast<std::uint8_t>(i % 5 == 0 ? 255 : 1 + next() % 255);
            }
            SymbolMask mask;
            mask.reset();
            for (unsigned sym = 0; sym < 256; ++sym)
                if (next() % 16 < closedPer16) mask.open[sym] = 0;
            std::vector<std::uint16_t> expected;
            std::uint32_t sum = 0;
            for (unsigned i = 0; i < count; ++i) {
                if (mask.open[states[i * StateSize]] != 0) sum += states[i * StateSize + 1];
                expected.push_back(static_cast<std::uint16_t>(sum));
            }
            RunningSums scalar{};
            EXPECT_EQ(sumOpenStates(states.data(), count, mask, scalar), sum);
            EXPECT_EQ(std::vector<std::uint16_t>(scalar.value, scalar.value + count), expected)
                << count << " states, " << closedPer16 << "/16 closed";
            if (ppmdHasVectorSums()) {
                RunningSums vector{};
                EXPECT_EQ(sumOpenStatesVector(states.data(), count, mask, vector), sum);
                EXPECT_EQ(std::vector<std::uint16_t>(vector.value, vector.value + count), expected)
                    << count << " states, " << closedPer16 << "/16 closed";
            }
            if (ppmdHasWideSums()) {
                RunningSums wide{};
                EXPECT_EQ(sumOpenStatesWide(states.data(), count, mask, wide), sum);
                EXPECT_EQ(std::vector<std::uint16_t>(wide.value, wide.value + count), expected)
                    << count << " states, " << closedPer16 << "/16 closed (512-bit)";
            }
        }
    }
}

TEST(PpmdModel, OneStateProbabilityUpdates) {
    Started s(6);
    std::uint16_t p = 8594;
    oneStateMiss(s.m, p);
    EXPECT_EQ(p, 8527);             // 8594 - (8626 >> 7)
    EXPECT_EQ(s.m.escapeSeed, 4u);  // entry 8527 >> 10 = 8
    p = 8594;
    oneStateHit(p);
    EXPECT_EQ(p, 8594 + 128 - 67);
    p = 16383;
    oneStateHit(p);
    EXPECT_EQ(p, 16383);  // a hit never reaches 16384
}

TEST(PpmdModel, OneStateColumnSelection) {
    Started s(6);
    PpmdModel& m = s.m;
    // Only state 'A' (65, high) of frequency 3 under the 256-symbol root;
    // the previous symbol 'z' is high too.
    const Ref c = s.makeContext(s.root, {{'A', 3}});
    m.lastState = refOf(m, s.stateOf(s.root, 'z'));
    m.lastWasHit = 1;
    m.hitRun = -1;
    std::uint16_t& p = oneStateProbability(m, s.p(c));
    EXPECT_EQ(m.highSymbolFlag, 8u);
    // column = 6 (parent of 256) + 1 + 8 + 2 * 8 + 32 = 63, row = frequency - 1.
    EXPECT_EQ(&p, &m.oneStateProbabilities[2][63]);
    m.lastState = refOf(m, s.stateOf(s.root, '\n'));
    m.lastWasHit = 0;
    m.hitRun = 0;
    EXPECT_EQ(&oneStateProbability(m, s.p(c)), &m.oneStateProbabilities[2][22]);
}

TEST(PpmdEscapeEstimator, Selection) {
    Started s(6);
    PpmdModel& m = s.m;
    // Three symbols under the root, one of them masked, total 20.
    const Ref c = s.makeContext(s.root, {{'a', 6}, {'b', 4}, {'c', 3}}, 20);
    m.currentContext = c;
    m.highSymbolFlag = 8;
    std::uint32_t escape = 0;
    PpmdEscapeEstimator& e = pickEscapeEstimator(m, 1, escape);
    // Row for 2 unmasked = 1; column 1 (2 < 256 - 3) + 2 (20 < 33) + 0 + 8.
    EXPECT_EQ(&e, &m.escapeEstimators[1][11]);
    EXPECT_EQ(escape, 15u);  // 120 >> 3
    EXPECT_EQ(e.scaledSum, 105);

    // Any 256-symbol context, not only the root, uses the root's estimator
    // with escape frequency 1 and changes nothing.
    const Ref full = takeContextUnit(m);
    setSymbolCount(s.p(full), 256);
    setFrequencyTotal(s.p(full), 300);
    setStates(s.p(full), statesOf(s.p(s.root)));
    setParent(s.p(full), s.root);
    m.currentContext = full;
    m.rootEscapeEstimator = {.scaledSum = 500, .shift = 7, .countdown = 64};
    PpmdEscapeEstimator& r = pickEscapeEstimator(m, 0, escape);
    EXPECT_EQ(&r, &m.rootEscapeEstimator);
    EXPECT_EQ(escape, 1u);
    EXPECT_EQ(r.scaledSum, 500);

    // A sum so small that the shift leaves 0 still escapes with frequency 1.
    m.currentContext = c;
    m.escapeEstimators[1][11].scaledSum = 7;
    pickEscapeEstimator(m, 1, escape);
    EXPECT_EQ(escape, 1u);
}

TEST(PpmdEscapeEstimator, Adaptation) {
    PpmdEscapeEstimator e{.scaledSum = 100, .shift = 3, .countdown = 2};
    adaptEscapeEstimator(e);
    EXPECT_EQ(e.countdown, 1);
    adaptEscapeEstimator(e);  // reaches 0: doubles, waits 3 << 3
    EXPECT_EQ(e.scaledSum, 200);
    EXPECT_EQ(e.shift, 4);
    EXPECT_EQ(e.countdown, 24);

    PpmdEscapeEstimator settled{.scaledSum = 65530, .shift = 7, .countdown = 1};
    adaptEscapeEstimator(settled);
    EXPECT_EQ(settled.shift, 7);
    EXPECT_EQ(settled.countdown, 1);
    escapeCoded(settled, 10);  // the sum still grows, wrapping at 16 bits
    EXPECT_EQ(settled.scaledSum, 4);
}

TEST(PpmdModel, FirstStateHalvesBeyond124) {
    struct Case {
        unsigned before;
        unsigned after;
        unsigned total;
    };

    // 120 + 4 stays; 121 + 4 = 125 halves: (125 + 4 + 1) / 2 = 65, the 255
    // others (1 + 1) / 2 = 1, total 320 plus the escape count 1.
    for (const Case c : {Case{120, 124, 257 + 119 + 4}, Case{121, 65, 321}}) {
        SCOPED_TRACE(c.before);
        Started s(6);
        PpmdModel& m = s.m;
        std::uint8_t* first = s.state(s.root, 0);
        setFrequency(first, c.before);
        setFrequencyTotal(s.p(s.root), 257 + c.before - 1);
        m.lastState = refOf(m, first);
        rewardFirstState(m, m.memoryBlock);
        EXPECT_EQ(frequency(s.stateOf(s.root, 0)), c.after);
        EXPECT_EQ(frequencyTotal(s.p(s.root)), c.total);
        EXPECT_EQ(symbol(s.state(s.root, 0)), 0u);
        EXPECT_EQ(m.lastWasHit, 0u);
    }
}

TEST(PpmdModel, LaterStateSwapsWhenItOvertakesAndHalvesOnlyThen) {
    struct Case {
        const char* name;
        unsigned first;
        unsigned second;
        std::vector<std::pair<unsigned, unsigned>> front;  // the first two states after
    };

    const Case cases[] = {
        {"reaches 125 below a larger one: no swap, no halving", 126, 121, {{0, 126}, {1, 125}}},
        {"reaches 125 past a smaller one: swap and halve", 100, 121, {{1, 65}, {0, 50}}},
        {"overtakes below the limit: swap only", 10, 12, {{1, 16}, {0, 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Started s(6);
        PpmdModel& m = s.m;
        setFrequency(s.state(s.root, 0), c.first);
        setFrequency(s.state(s.root, 1), c.second);
        setFrequencyTotal(s.p(s.root), 255 + c.first + c.second);
        m.lastState = refOf(m, s.state(s.root, 1));
        rewardLaterState(m, m.memoryBlock);
        const auto st = s.states(s.root);
        EXPECT_EQ(std::vector(st.begin(), st.begin() + 2), c.front);
        EXPECT_EQ(symbol(s.p(m.lastState)), 1u);
    }
}

TEST(PpmdModel, HalvingMovesTheFoundStateFirstAndSortsStably) {
    Started s(6);
    PpmdModel& m = s.m;
    const Ref c = s.makeContext(s.root, {{'x', 20}, {'y', 30}, {'z', 30}, {'w', 5}}, 90);
    m.currentContext = c;
    m.lastState = refOf(m, s.state(c, 3));
    halveFrequencies(m);
    // w moves first and gets 4 more: (9 + 1) / 2 = 5; x 10, y 15, z 15.
    EXPECT_EQ(s.states(c), (std::vector<std::pair<unsigned, unsigned>>{
                               {'y', 15}, {'z', 15}, {'x', 10}, {'w', 5}}));
    // Escape count 90 - 85 = 5 becomes 5 - 2.
    EXPECT_EQ(frequencyTotal(s.p(c)), 45u + 3u);
    EXPECT_EQ(m.lastState, statesOf(s.p(c)));
}

// Long lists are re-sorted by counting: the same stable order by frequency,
// with whole states (children included) moving, as the insertion gives.
TEST(PpmdModel, HalvingLongListsSortsStably) {
    struct Case {
        unsigned count;
        unsigned found;
        unsigned deficit;
        bool sorted;
    };

    const Case cases[] = {{64, 10, 1, false},   {100, 99, 0, false}, {256, 0, 1, false},
                          {256, 200, 0, false}, {80, 0, 1, true},    {63, 30, 0, false}};
    std::uint32_t seed = 12345;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " states, found " << c.found);
        Started s(6);
        PpmdModel& m = s.m;
        std::vector<std::pair<unsigned, unsigned>> list;
        for (unsigned i = 0; i < c.count; ++i) {
            seed = seed * 1103515245u + 12345u;
            const unsigned f = c.sorted ? 124 - i * 123 / c.count : 1 + (seed >> 16) % 124;
            list.emplace_back((i * 167 + 3) % 256, f);
        }
        std::uint32_t total = 40;
        for (const auto& [sym, f] : list) total += f;
        const Ref ctx = s.makeContext(s.root, list, total);
        for (unsigned i = 0; i < c.count; ++i) setChild(s.state(ctx, i), 1000 + list[i].first);
        m.currentContext = ctx;
        m.orderDeficit = c.deficit;
        m.lastState = refOf(m, s.state(ctx, c.found));

        std::vector<std::pair<unsigned, unsigned>> expected = list;
        std::rotate(expected.begin(), expected.begin() + c.found, expected.begin() + c.found + 1);
        std::uint32_t escape = total, sum = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            escape -= expected[i].second;
            expected[i].second = (expected[i].second + (i == 0 ? 4 : 0) + c.deficit) >> 1;
            sum += expected[i].second;
        }
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        while (expected.back().second == 0) {
            expected.pop_back();
            ++escape;
        }

        halveFrequencies(m);
        EXPECT_EQ(s.states(ctx), expected);
        for (unsigned i = 0; i < symbolCount(s.p(ctx)); ++i)
            EXPECT_EQ(child(s.state(ctx, i)), 1000 + symbol(s.state(ctx, i)));
        EXPECT_EQ(frequencyTotal(s.p(ctx)), sum + escape - escape / 2);
        EXPECT_EQ(m.lastState, statesOf(s.p(ctx)));
    }
}

TEST(PpmdModel, HalvingAtFullOrderDropsZeroStates) {
    {
        // Down to one state: the context turns into a one-state context and
        // its run of 2 units goes onto list 1.
        Started s(6);
        PpmdModel& m = s.m;
        const Ref c = s.makeContext(s.root, {{'a', 10}, {'b', 1}, {'c', 1}}, 13);
        const Ref run = statesOf(s.p(c));
        m.currentContext = c;
        m.orderDeficit = 0;
        m.lastState = run;
        halveFrequencies(m);
        EXPECT_EQ(symbolCount(s.p(c)), 1u);
        // 14 / 2 = 7; escape 1 + 2 dropped = 3; 7 - 3 = 4 and 3 / 2 = 1 stops.
        EXPECT_EQ(s.states(c), (std::vector<std::pair<unsigned, unsigned>>{{'a', 4}}));
        EXPECT_EQ(m.lastState, c + 2);
        EXPECT_EQ(m.freeHeads[1], run);
    }
    {
        // Fewer units: 5 states in 3 units shrink to 2 states in 1 unit; the
        // surplus 2 units go onto list 1.
        Started s(6);
        PpmdModel& m = s.m;
        const Ref c =
            s.makeContext(s.root, {{'a', 10}, {'b', 4}, {'c', 1}, {'d', 1}, {'e', 1}}, 20);
        const Ref run = statesOf(s.p(c));
        m.currentContext = c;
        m.orderDeficit = 0;
        m.lastState = run;
        halveFrequencies(m);
        EXPECT_EQ(s.states(c), (std::vector<std::pair<unsigned, unsigned>>{{'a', 7}, {'b', 2}}));
        EXPECT_EQ(statesOf(s.p(c)), run);
        EXPECT_EQ(m.freeHeads[1], run + UnitSize);
        // Escape 3 + 3 dropped = 6: total 9 + 6 - 3.
        EXPECT_EQ(frequencyTotal(s.p(c)), 12u);
    }
    {
        // Below the full order frequency 1 stays 1.
        Started s(6);
        PpmdModel& m = s.m;
        const Ref c = s.makeContext(s.root, {{'a', 10}, {'b', 1}, {'c', 1}}, 13);
        m.currentContext = c;
        m.orderDeficit = 1;
        m.lastState = statesOf(s.p(c));
        halveFrequencies(m);
        EXPECT_EQ(s.states(c),
                  (std::vector<std::pair<unsigned, unsigned>>{{'a', 7}, {'b', 1}, {'c', 1}}));
    }
}

TEST(PpmdModel, OnlyStateStopsGrowingAt128) {
    Started s(6);
    PpmdModel& m = s.m;
    const Ref c = s.makeContext(s.root, {{'q', 127}});
    for (int i = 0; i < 2; ++i) {
        m.currentContext = m.deepestContext = c;
        m.lastState = c + 2;
        // The hand-made context has no text behind it to grow a child from.
        setChild(onlyState(s.p(c)), 0);
        const std::int32_t hitRun = m.hitRun;
        rewardOnlyState(m, m.memoryBlock);
        EXPECT_EQ(frequency(onlyState(s.p(c))), 128u);
        EXPECT_EQ(m.lastWasHit, 1u);
        EXPECT_EQ(m.hitRun, hitRun + 1);
    }
}

TEST(PpmdModel, GrowingAOneStateContextIntoAList) {
    struct Case {
        unsigned only;
        unsigned doubled;
        unsigned total;  // after the new state is added
    };

    // New state 'b' of frequency 5 found in the root after escaping from the
    // one-state context. Its total is doubled + escapeSeed 5 + 1 (the root has
    // more than 3 symbols); then x = 2 * 5 * (total + 6) against
    // y = s0 + total with s0 = 261 - 256 - 4 = 1 gives frequency 5.
    for (const Case c : {Case{29, 58, 64 + 5}, Case{30, 120, 126 + 5}, Case{64, 120, 126 + 5}}) {
        SCOPED_TRACE(c.only);
        Started s(6);
        PpmdModel& m = s.m;
        const Ref x = s.makeContext(s.root, {{'a', c.only}});
        m.deepestContext = x;
        m.currentContext = s.root;
        m.orderDeficit = 1;
        m.escapeSeed = 5;
        m.lastState = refOf(m, s.stateOf(s.root, 'b'));
        rewardAfterEscape(m);
        EXPECT_EQ(s.states(x),
                  (std::vector<std::pair<unsigned, unsigned>>{{'a', c.doubled}, {'b', 5}}));
        EXPECT_EQ(frequencyTotal(s.p(x)), c.total);
        EXPECT_EQ(child(s.stateOf(x, 'b')), m.textPos);  // the text after 'b'
        EXPECT_EQ(child(s.stateOf(s.root, 'b')), m.textPos);
        EXPECT_EQ(m.memoryBlock[m.textPos - 1], 'b');
        EXPECT_EQ(m.currentContext, s.root);
        EXPECT_EQ(m.deepestContext, s.root);
        EXPECT_EQ(m.hitRun, m.hitRunStart);
    }
}

TEST(PpmdModel, GrowingListContextsAfterAnEscape) {
    using States = std::vector<std::pair<unsigned, unsigned>>;

    struct Case {
        const char* name;
        unsigned foundFrequency;  // of 'b' in the found context, before the +4
        unsigned foundTotal;
        unsigned deepTotal;
        States deep;
        unsigned addedFrequency;
        unsigned deepTotalAfter;
    };

    // 'b' is found after escaping from `deep` into its parent of 9 states
    // (ns = 9). With 'b' at 6 and total 30: f = 10, s0 = 34 - 9 - 9 = 16;
    // with 'b' at 1 and total 200: f = 5, s0 = 204 - 9 - 4 = 191.
    const Case cases[] = {
        // 4n <= ns and total <= 8n: +2, and 2n < ns: +1; then 11 becomes
        // x = 340, y = 27: 4 + [x >= 9y] + [x >= 12y] + [x >= 15y] = 6.
        {"both brackets", 6, 30, 8, {{'x', 3}, {'y', 2}}, 6, 17},
        // total > 8n: +1 only; x = 740, y = 47 reaches 15y: 7.
        {"second bracket", 6, 30, 30, {{'x', 3}, {'y', 2}}, 7, 38},
        // 4n > ns: +1 only; three states, the run has room.
        {"odd count", 6, 30, 10, {{'x', 3}, {'y', 2}, {'z', 1}}, 6, 17},
        // x < 6y: 1 + [x > y] + [x >= 4y], total + 3. 11: x = 170, y = 202.
        {"low, x <= y", 1, 200, 10, {{'x', 3}, {'y', 2}, {'z', 1}}, 1, 14},
        // 151: x = 1570, y = 342 reaches 4y.
        {"low, x >= 4y", 1, 200, 150, {{'x', 3}, {'y', 2}, {'z', 1}}, 3, 154},
        // 41: x = 470, y = 232.
        {"low, x > y", 1, 200, 40, {{'x', 3}, {'y', 2}, {'z', 1}}, 2, 44},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Started s(6);
        PpmdModel& m = s.m;
        const Ref found = s.makeContext(s.root,
                                        {{'a', 10},
                                         {'b', c.foundFrequency},
                                         {'c', 1},
                                         {'d', 1},
                                         {'e', 1},
                                         {'f', 1},
                                         {'g', 1},
                                         {'h', 1},
                                         {'i', 1}},
                                        c.foundTotal);
        const Ref deep = s.makeContext(found, c.deep, c.deepTotal);
        const Ref oldRun = statesOf(s.p(deep));
        m.deepestContext = deep;
        m.currentContext = found;
        m.orderDeficit = 1;
        m.lastState = refOf(m, s.stateOf(found, 'b'));
        rewardAfterEscape(m);

        States expected = c.deep;
        expected.emplace_back('b', c.addedFrequency);
        EXPECT_EQ(s.states(deep), expected);
        EXPECT_EQ(frequencyTotal(s.p(deep)), c.deepTotalAfter);
        EXPECT_EQ(child(s.stateOf(deep, 'b')), m.textPos);
        EXPECT_EQ(child(s.stateOf(found, 'b')), m.textPos);
        if (c.deep.size() == 2) {
            // A full run of one unit moves to a run of two; the old one is freed.
            EXPECT_NE(statesOf(s.p(deep)), oldRun);
            EXPECT_EQ(m.freeHeads[0], oldRun);
        } else {
            EXPECT_EQ(statesOf(s.p(deep)), oldRun);
        }
        // The parent of the found context learns 'b' too: it overtakes 'a'
        // (equal frequency) and gains 2.
        EXPECT_EQ(symbol(s.state(s.root, 'a')), 'b');
        EXPECT_EQ(frequency(s.state(s.root, 'a')), 3u);
        EXPECT_EQ(symbol(s.state(s.root, 'b')), 'a');
        EXPECT_EQ(frequencyTotal(s.p(s.root)), 259u);
        EXPECT_EQ(m.currentContext, found);
        EXPECT_EQ(m.deepestContext, found);
        EXPECT_EQ(m.orderDeficit, 1u);
    }
}

TEST(PpmdModel, ChildContextsAtFullOrder) {
    using States = std::vector<std::pair<unsigned, unsigned>>;

    struct Case {
        const char* name;
        States known;  // the existing context that follows 's' one order down
        unsigned knownTotal;
        unsigned newFrequency;
    };

    // With st the state of 'u' in the known context: cf = st - 1,
    // s0 = total - count - cf.
    const Case cases[] = {
        // cf 6, s0 11: 2cf > s0, (12 + 33 - 1) / 22 + 1.
        {"2cf > s0", {{'t', 4}, {'u', 7}, {'v', 2}}, 20, 3},
        // cf 3, s0 14: 5cf > s0.
        {"5cf > s0", {{'t', 4}, {'u', 4}, {'v', 2}}, 20, 2},
        // cf 1, s0 16.
        {"small", {{'t', 4}, {'u', 2}, {'v', 2}}, 20, 1},
        // A one-state context lends its only state's frequency.
        {"one state", {{'u', 9}}, 0, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Started s(2);
        PpmdModel& m = s.m;
        // Text "..u" with the position of 'u' as the child of 's' in the
        // current context and its parent; the root's 's' already leads to a
        // real context.
        const Ref up = 3;
        m.memoryBlock[up] = 'u';
        m.textPos = 5;
        const Ref known = s.makeContext(s.root, c.known, c.knownTotal);
        setChild(s.stateOf(s.root, 's'), known);
        const Ref mid = s.makeContext(s.root, {{'s', 5}});
        setChild(onlyState(s.p(mid)), up);
        const Ref current = s.makeContext(mid, {{'s', 3}, {'q', 2}}, 10);
        setChild(s.stateOf(current, 's'), up);
        m.currentContext = m.deepestContext = current;
        m.orderDeficit = 0;
        m.lastState = statesOf(s.p(current));
        rewardFirstState(m, m.memoryBlock);

        // One new context for the order below the current one, under the
        // known context, holding 'u' with the text after it as its child.
        const Ref made = m.currentContext;
        EXPECT_EQ(m.deepestContext, made);
        EXPECT_EQ(symbolCount(s.p(made)), 1u);
        EXPECT_EQ(parentOf(s.p(made)), known);
        EXPECT_EQ(s.states(made), (States{{'u', c.newFrequency}}));
        EXPECT_EQ(child(onlyState(s.p(made))), up + 1);
        EXPECT_EQ(child(onlyState(s.p(mid))), made);
        EXPECT_EQ(child(s.stateOf(current, 's')), made);
        // The parent's only state gained 1; no text was written.
        EXPECT_EQ(frequency(onlyState(s.p(mid))), 6u);
        EXPECT_EQ(m.textPos, 5u);
    }
}

}  // namespace
}  // namespace qv
