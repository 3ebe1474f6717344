/*
 * Encodes bytes with PPMd by driving the product's model functions, decodes them through
 * ppmdDecodeSymbol, and checks the model's structure. For each byte, encodeSymbol searches from
 * the current context towards the root, codes escapes where the byte is not found, and updates the
 * model once it is. The range encoder carries its state from symbol to symbol and is flushed once
 * after the last. Both directions need the same order and memory size, because the stream holds no
 * settings and the decoder rebuilds the model from the symbols.
 */
#include "tests/support/ppmd_test_encoder.h"

#include <bitset>
#include <memory>

#include "base/allocator.h"
#include "ppmd/ppmd_model_internal.h"

namespace qv::test {

namespace {

using namespace qv::ppmd;

// A range below this has its top byte clear, so it can be shifted left by 8 without losing bits.
constexpr std::uint32_t RangeTop = 1u << 24;

// Range encoder with carry propagation: `low` keeps one bit above 32 for the
// carry, and a run of 0xFF bytes waits in `cacheSize` until the carry is known.
struct RangeEncoder {
    std::uint64_t low = 0;
    std::uint32_t range = 0xFFFFFFFFu;
    std::uint8_t cache = 0;  // the first byte out is this 0, which the decoder expects
    // Counts the cached byte as well as the 0xFF bytes behind it, so it is at least 1 between
    // calls.
    std::uint64_t cacheSize = 1;
    std::vector<std::uint8_t>& out;
};

void shiftLow(RangeEncoder& e) {
    // The held bytes are final once the carry has happened, or once the next byte is below 0xFF
    // and would absorb a later carry itself. Otherwise the 0xFF is just counted.
    if (static_cast<std::uint32_t>(e.low) < 0xFF000000u || (e.low >> 32) != 0) {
        const auto carry = static_cast<std::uint8_t>(e.low >> 32);
        std::uint8_t pending = e.cache;
        // With cache 0x12, cacheSize 3 and a carry, this writes 0x13, 0x00, 0x00: the carry
        // ripples through the waiting 0xFF bytes.
        do {
            e.out.push_back(static_cast<std::uint8_t>(pending + carry));
            pending = 0xFF;
        } while (--e.cacheSize != 0);
        e.cache = static_cast<std::uint8_t>(e.low >> 24);
    }
    ++e.cacheSize;
    // Drops the top byte, which is now in the cache or counted as 0xFF, together with the carry
    // bit already paid out.
    e.low = (e.low & 0x00FFFFFFu) << 8;
}

// The decoder takes at most two bytes per step; so does this.
void normalize(RangeEncoder& e) {
    for (int i = 0; i < 2 && e.range < RangeTop; ++i) {
        e.range <<= 8;
        shiftLow(e);
    }
}

void encode(RangeEncoder& e, std::uint32_t start, std::uint32_t size, std::uint32_t total) {
    // Narrows the range to the slice from start to start + size out of total. With range
    // 0x40000000, total 4, start 1 and size 2, low grows by 0x10000000 and range becomes
    // 0x20000000. The division comes first and its remainder is lost, so the decoder must divide
    // in the same order.
    e.range /= total;
    e.low += static_cast<std::uint64_t>(start) * e.range;
    e.range *= size;
    normalize(e);
}

void encodeBit(RangeEncoder& e, std::uint32_t p, unsigned bit) {
    // p is the share of a 0 bit in 1/16384 steps: 4096 gives it a quarter of the range. A 1 bit
    // gets the rest, rounding loss included.
    const std::uint32_t bound = (e.range >> 14) * p;
    if (bit == 0) {
        e.range = bound;
    } else {
        e.low += bound;
        e.range -= bound;
    }
    normalize(e);
}

// Writes all of `low`: the decoder's code window then equals it exactly.
void flush(RangeEncoder& e) {
    // One shift releases the cached byte with its waiting run, and four more move out the bytes of
    // low. A trailing 0xFF is released too, because low is 0 by the fifth shift.
    for (int i = 0; i < 5; ++i) shiftLow(e);
}

// Codes `target` (or, for a negative target, escapes out of the root) and
// updates the model as the decoder will. False when the symbol cannot be coded.
bool encodeSymbol(PpmdModel& model, RangeEncoder& rc, int target) {
    std::uint8_t* const base = model.memoryBlock;
    std::uint8_t* context = base + model.currentContext;
    SymbolMask mask;
    // Compared as int, so a negative target matches no state and the search escapes from each
    // context it visits.
    const auto is = [target](const std::uint8_t* st) {
        return static_cast<int>(symbol(st)) == target;
    };

    if (symbolCount(context) != 1) {
        std::uint8_t* st = base + statesOf(context);
        const std::uint32_t total = frequencyTotal(context);
        if (is(st)) {
            encode(rc, 0, frequency(st), total);
            model.lastState = refOf(model, st);
            rewardFirstState(model, base);
            return true;
        }
        // Cleared for both outcomes that remain, a later state or an escape; a hit on the first
        // state has already returned.
        model.lastWasHit = 0;
        std::uint32_t hi = frequency(st);
        const std::uint8_t* const end = st + symbolCount(context) * StateSize;
        while ((st += StateSize) != end) {
            if (is(st)) {
                encode(rc, hi, frequency(st), total);
                model.lastState = refOf(model, st);
                rewardLaterState(model, base);
                return true;
            }
            // hi is the sum of the frequencies passed so far. With frequencies 5, 3, 2 and total
            // 12, the third state is coded at 8 with size 2, and the escape gets the last 2 from
            // 10.
            hi += frequency(st);
        }
        // Must read lastState before a match further up the chain replaces it.
        model.highSymbolFlag = model.highSymbolFlags[symbol(base + model.lastState)];
        encode(rc, hi, total - hi, total);
        mask.reset();
        // Symbols of this context are ruled out by the escape, so they are closed and take no
        // share of the range in shorter contexts.
        for (st = base + statesOf(context); st != end; st += StateSize) mask.open[symbol(st)] = 0;
    } else {
        std::uint8_t* only = onlyState(context);
        // A reference into the model: the bit is coded with the old value and the probability
        // adapted afterwards, since the decoder knows the bit only after decoding it.
        std::uint16_t& p = oneStateProbability(model, context);
        if (is(only)) {
            encodeBit(rc, p, 0);
            oneStateHit(p);
            model.lastState = refOf(model, only);
            rewardOnlyState(model, base);
            return true;
        }
        encodeBit(rc, p, 1);
        oneStateMiss(model, p);
        mask.reset();
        mask.open[symbol(only)] = 0;
    }

    std::uint8_t* collected[RootSymbols];
    unsigned masked = symbolCount(context);
    for (;;) {
        Ref c = model.currentContext;
        // Climbs to the nearest ancestor with more symbols. A parent holds at least its child's
        // symbols, so an equal count means nothing new there and no escape needs coding.
        do {
            ++model.orderDeficit;
            const Ref parent = parentOf(base + c);
            // Past the root no context is left. The escape out of it is already in the stream,
            // which is what a negative target asks for; for a real byte this is a failure.
            if (parent == 0) return target < 0;
            c = parent;
            model.currentContext = c;
        } while (symbolCount(base + c) == masked);

        context = base + c;
        const unsigned count = symbolCount(context);
        // The scan below has no end test and relies on this difference being exact: a context of 5
        // symbols with 2 masked yields 3 open states.
        const unsigned wanted = count - masked;
        std::uint8_t* st = base + statesOf(context);
        unsigned n = 0;
        std::uint32_t hi = 0;
        do {
            if (mask.open[symbol(st)] != 0) {
                collected[n++] = st;
                hi += frequency(st);
            }
            st += StateSize;
        } while (n != wanted);

        std::uint32_t escapeFrequency;
        // Picks the estimator for this context and sets escapeFrequency, the width the escape gets
        // after the open states' frequencies.
        PpmdEscapeEstimator& e = pickEscapeEstimator(model, masked, escapeFrequency);
        const std::uint32_t total = escapeFrequency + hi;
        std::uint32_t low = 0;
        for (unsigned i = 0; i < n; ++i) {
            st = collected[i];
            if (is(st)) {
                encode(rc, low, frequency(st), total);
                adaptEscapeEstimator(e);
                model.lastState = refOf(model, st);
                rewardAfterEscape(model);
                return true;
            }
            low += frequency(st);
        }
        encode(rc, hi, total - hi, total);
        escapeCoded(e, total);
        for (unsigned i = 0; i < n; ++i) mask.open[symbol(collected[i])] = 0;
        // The closed symbols now include this whole context, so its count is the new number of
        // masked symbols.
        masked = count;
    }
}

std::uint8_t memoryPull(PpmdByteSource* self) {
    // Relies on ops being the first member, which makes a pointer to it also a pointer to the
    // whole source.
    auto& source = *reinterpret_cast<PpmdMemorySource*>(self);
    if (source.pos < source.size) return source.data[source.pos++];
    // Set on the first read past the end, not on taking the last byte, so a stream consumed
    // exactly leaves it false.
    source.exhausted = true;
    return 0;
}

// Ties the model's memory to a scope. The destructor also runs when ppmdAllocate has failed, so
// ppmdFree has to cope with a model that was merely constructed.
struct ModelHolder {
    Allocator heap = heapAllocator();
    std::unique_ptr<PpmdModel> model = std::make_unique<PpmdModel>();

    ModelHolder() { ppmdConstruct(*model); }

    ~ModelHolder() { ppmdFree(*model, heap); }
};

}  // namespace

std::vector<std::uint8_t> ppmdTestEncode(const std::uint8_t* data, std::size_t size,
                                         std::uint32_t order, std::uint32_t memorySize,
                                         PpmdRunStats* stats, bool endMark) {
    ModelHolder holder;
    PpmdModel& model = *holder.model;
    std::vector<std::uint8_t> out;
    if (!ppmdAllocate(model, memorySize, holder.heap)) return out;
    ppmdStart(model, order);
    RangeEncoder rc{.out = out};
    for (std::size_t i = 0; i < size; ++i)
        if (!encodeSymbol(model, rc, data[i])) return {};
    if (endMark && !encodeSymbol(model, rc, -1)) return {};
    flush(rc);
    if (stats != nullptr) *stats = {.rebuilds = model.rebuildCount, .merges = model.mergeCount};
    return out;
}

// Keeps the pointer without copying, so the bytes must outlive the source.
PpmdMemorySource::PpmdMemorySource(const std::uint8_t* bytes, std::size_t count)
    : ops{.pullByte = memoryPull}, data(bytes), size(count) {}

PpmdTestDecodeResult ppmdTestDecode(const std::uint8_t* packed, std::size_t packedSize,
                                    std::size_t outputSize, std::uint32_t order,
                                    std::uint32_t memorySize, std::size_t checkEvery) {
    PpmdTestDecodeResult result;
    ModelHolder holder;
    PpmdModel& model = *holder.model;
    if (!ppmdAllocate(model, memorySize, holder.heap)) {
        result.outcome = PpmdTestOutcome::NoMemory;
        return result;
    }
    ppmdStart(model, order);
    PpmdMemorySource source(packed, packedSize);
    PpmdRangeDecoder rc{.range = 0, .code = 0, .byteSource = &source.ops};
    // Records the model's counters with the outcome, so early stops report them too. The
    // allocation failure above returns without it, as no run has started.
    const auto finish = [&](PpmdTestOutcome outcome) {
        result.outcome = outcome;
        result.stats = {.rebuilds = model.rebuildCount, .merges = model.mergeCount};
        return result;
    };
    if (!rangeStart(rc)) return finish(PpmdTestOutcome::NoStart);
    if (source.exhausted) return finish(PpmdTestOutcome::InputExhausted);
    result.output.reserve(outputSize);
    for (std::size_t i = 0; i < outputSize; ++i) {
        const int s = ppmdDecodeSymbol(model, rc);
        // Tested before the general negative check so that it gets its own outcome. A mark at the
        // end of the data is met only if outputSize exceeds the number of bytes before it.
        if (s == PpmdEndMark) return finish(PpmdTestOutcome::EndMark);
        if (s < 0) return finish(PpmdTestOutcome::DataError);
        // This symbol was decoded with zeros standing in for missing input, so it is dropped from
        // the output.
        if (source.exhausted) return finish(PpmdTestOutcome::InputExhausted);
        result.output.push_back(static_cast<std::uint8_t>(s));
        if (checkEvery != 0 && (i + 1) % checkEvery == 0) {
            result.problem = ppmdTestCheckModel(model);
            if (!result.problem.empty()) return finish(PpmdTestOutcome::ModelInconsistent);
        }
    }
    if (source.pos != packedSize) return finish(PpmdTestOutcome::WrongConsumed);
    if (rc.code != 0) return finish(PpmdTestOutcome::CodeNotZero);
    return finish(PpmdTestOutcome::Ok);
}

std::string ppmdTestCheckModel(const PpmdModel& m) {
    if (m.memoryBlock == nullptr) return "no block";
    const std::uint32_t end = blockEnd(m);
    // The unit grid is counted back from the end of the block, not from its start.
    const auto onUnitStep = [&](std::uint32_t r) { return r <= end && (end - r) % UnitSize == 0; };
    if (!(m.padBytes <= m.textPos && m.textPos < m.unitsBegin && m.unitsBegin <= m.lowFree &&
          m.lowFree <= m.highFree && m.highFree <= end))
        return "area bounds out of order";
    if (!onUnitStep(m.unitsBegin) || !onUnitStep(m.lowFree) || !onUnitStep(m.highFree))
        return "area bound off the unit grid";
    // A run of `units` units inside the unit area and outside the gap.
    const auto isRun = [&](Ref r, std::uint32_t units) {
        // The order matters: r <= end is known before end - r is formed, and the unit count is
        // bounded before the multiplication, so neither can wrap.
        if (!onUnitStep(r) || r < m.unitsBegin || units > (end - r) / UnitSize) return false;
        const std::uint32_t runEnd = r + units * UnitSize;
        return runEnd <= m.lowFree || r >= m.highFree;
    };
    const std::uint8_t* base = m.memoryBlock;
    const auto contextShapeOk = [&](Ref c) {
        if (!isRun(c, 1)) return false;
        const unsigned n = symbolCount(base + c);
        if (n < 1 || n > 256) return false;
        // A unit holds two states, so 5 symbols need 3 units. A single state lies inside the
        // context itself and has no list.
        if (n >= 2 && !isRun(statesOf(base + c), (n + 1) / 2)) return false;
        const Ref parent = parentOf(base + c);
        return parent == 0 || isRun(parent, 1);
    };
    const auto childOk = [&](Ref ch) {
        if (ch == 0) return true;
        // A reference up to textPos points into the text area instead of at a context, so just its
        // bounds can be checked.
        if (ch <= m.textPos) return ch > m.padBytes;
        return contextShapeOk(ch);
    };

    // Also rejects a null reference, with which the loop below would check nothing.
    if (!contextShapeOk(m.deepestContext)) return "deepest context malformed";
    bool currentSeen = false;
    unsigned depth = 0;
    std::bitset<256> below;
    bool haveBelow = false;
    for (Ref c = m.deepestContext; c != 0; c = parentOf(base + c)) {
        if (!contextShapeOk(c)) return "context on the chain malformed";
        // Order 6 allows 7 contexts, root included. The limit also ends the walk if parent links
        // form a cycle.
        if (++depth > m.modelOrder + 1) return "chain longer than the order";
        if (c == m.currentContext) currentSeen = true;
        const std::uint8_t* ctx = base + c;
        const unsigned n = symbolCount(ctx);
        std::bitset<256> here;
        std::uint32_t sum = 0;
        const std::uint8_t* st = n == 1 ? ctx + 2 : base + statesOf(ctx);
        for (unsigned i = 0; i < n; ++i, st += StateSize) {
            if (here[symbol(st)]) return "symbol twice in a context";
            here.set(symbol(st));
            if (frequency(st) == 0) return "zero frequency";
            sum += frequency(st);
            if (n == 1 && frequency(st) > OnlyStateLimit) return "only state too frequent";
            if (!childOk(child(st))) return "state child malformed";
        }
        // encodeSymbol subtracts symbol counts on the strength of this rule; without it the
        // difference could be wrong.
        if (haveBelow && (below & ~here).any()) return "context lacks a symbol of its child";
        // The escape's width is the total minus the sum, so equal values would leave it an empty
        // range.
        if (n >= 2 && frequencyTotal(ctx) <= sum) return "total leaves no escape count";
        below = here;
        haveBelow = true;
        if (parentOf(ctx) == 0 && n != 256) return "root lost symbols";
    }
    if (!currentSeen) return "current context not on the chain";
    if (m.lastState < m.unitsBegin || m.lastState + StateSize > end) return "last state outside";

    for (unsigned k = 0; k < PpmdClassCount; ++k) {
        unsigned steps = 0;
        for (Ref r = m.freeHeads[k]; r != 0; r = load32(base + r)) {
            if (!isRun(r, m.unitsOfClass[k])) return "free run malformed";
            // A list cannot have more runs than the block has units, so a longer walk means a
            // cycle.
            if (++steps > end / UnitSize) return "free list loops";
        }
    }
    return {};
}

const char* ppmdTestOutcomeName(PpmdTestOutcome outcome) {
    switch (outcome) {
        case PpmdTestOutcome::Ok:
            return "Ok";
        case PpmdTestOutcome::NoStart:
            return "NoStart";
        case PpmdTestOutcome::EndMark:
            return "EndMark";
        case PpmdTestOutcome::DataError:
            return "DataError";
        case PpmdTestOutcome::InputExhausted:
            return "InputExhausted";
        case PpmdTestOutcome::WrongConsumed:
            return "WrongConsumed";
        case PpmdTestOutcome::CodeNotZero:
            return "CodeNotZero";
        case PpmdTestOutcome::ModelInconsistent:
            return "ModelInconsistent";
        case PpmdTestOutcome::NoMemory:
            return "NoMemory";
    }
    return "?";
}

}  // namespace qv::test
