#include "ppmd/ppmd_decoder.h"

#include "base/compiler.h"
#include "ppmd/ppmd_model_internal.h"

namespace qv {

using namespace ppmd;

namespace {

constexpr std::uint32_t RangeTop = 1u << 24;
constexpr unsigned ProbabilityBits = 14;

QV_FORCE_INLINE std::uint32_t nextByte(PpmdRangeDecoder& d) {
    return d.byteSource->pullByte(d.byteSource);
}

// At most two bytes: after a well-formed step the range is at least 2^8.
QV_FORCE_INLINE void rangeNormalize(PpmdRangeDecoder& d) {
    if (d.range < RangeTop) {
        d.code = (d.code << 8) | nextByte(d);
        d.range <<= 8;
        if (d.range < RangeTop) {
            d.code = (d.code << 8) | nextByte(d);
            d.range <<= 8;
        }
    }
}

// A count below `total` for a well-formed stream.
QV_FORCE_INLINE std::uint32_t rangeThreshold(PpmdRangeDecoder& d, std::uint32_t total) {
    d.range /= total;
    return d.code / d.range;
}

QV_FORCE_INLINE void rangeConsume(PpmdRangeDecoder& d, std::uint32_t start, std::uint32_t size) {
    d.code -= start * d.range;
    d.range *= size;
    rangeNormalize(d);
}

// `p` is the probability of a 0 out of 2^14.
QV_FORCE_INLINE unsigned rangeDecodeBit(PpmdRangeDecoder& d, std::uint32_t p) {
    const std::uint32_t bound = (d.range >> ProbabilityBits) * p;
    unsigned bit;
    if (d.code < bound) {
        d.range = bound;
        bit = 0;
    } else {
        d.code -= bound;
        d.range -= bound;
        bit = 1;
    }
    rangeNormalize(d);
    return bit;
}

// Starts loading the context that will follow `state` while the model is
// updated; a reference that is not a context is harmless to prefetch.
QV_FORCE_INLINE void prefetchChild(const std::uint8_t* base, const std::uint8_t* state) {
    __builtin_prefetch(base + child(state));
}

// Shorter lists take the inline loop: below this the call and the bitmap eat
// the gain (16 and 32 measured the same; the root dominates).
constexpr unsigned VectorSumMinimum = 32;

QV_FORCE_INLINE std::uint32_t sumOpenStatesInline(const std::uint8_t* states, unsigned count,
                                                  const SymbolMask& mask, RunningSums& sums) {
    std::uint16_t* sum = sums.value;
    const std::uint8_t* st = states;
    const std::uint8_t* const end = states + count * StateSize;
    std::uint32_t hi = 0;
    if ((count & 1) != 0) {
        hi = frequency(st) & mask.open[symbol(st)];
        *sum++ = static_cast<std::uint16_t>(hi);
        st += StateSize;
    }
    for (; st != end; st += 2 * StateSize, sum += 2) {
        hi += frequency(st) & mask.open[symbol(st)];
        sum[0] = static_cast<std::uint16_t>(hi);
        hi += frequency(st + StateSize) & mask.open[symbol(st + StateSize)];
        sum[1] = static_cast<std::uint16_t>(hi);
    }
    return hi;
}

}  // namespace

namespace ppmd {

std::uint32_t sumOpenStates(const std::uint8_t* states, unsigned count, const SymbolMask& mask,
                            RunningSums& sums) {
    return sumOpenStatesInline(states, count, mask, sums);
}

}  // namespace ppmd

bool rangeStart(PpmdRangeDecoder& decoder) {
    decoder.code = 0;
    decoder.range = 0xFFFFFFFFu;
    if (nextByte(decoder) != 0) return false;
    for (int i = 0; i < 4; ++i) decoder.code = (decoder.code << 8) | nextByte(decoder);
    return decoder.code < 0xFFFFFFFFu;
}

namespace {

// One symbol with the coder state in the caller's locals: stores into the
// model block may alias any field reached through a reference, locals they
// cannot. The exclusion mask and the running sums are the caller's scratch.
// `base` and `current` are the model's block and current context, passed in
// so that a loop can carry them in registers past its stores of output bytes,
// which may alias the model.
QV_FORCE_INLINE int decodeSymbolWith(PpmdModel& model, PpmdRangeDecoder& rc, SymbolMask& mask,
                                     RunningSums& sums, std::uint8_t* const base, Ref current) {
    std::uint8_t* context = base + current;
    unsigned masked = symbolCount(context);

    if (masked != 1) {
        std::uint8_t* st = base + statesOf(context);
        const std::uint32_t total = frequencyTotal(context);
        const std::uint32_t count = rangeThreshold(rc, total);
        std::uint32_t hi = frequency(st);
        if (count < hi) {
            rangeConsume(rc, 0, hi);
            prefetchChild(base, st);
            model.lastState = static_cast<Ref>(st - base);
            const int s = static_cast<int>(symbol(st));
            rewardFirstState(model, base);
            return s;
        }
        model.lastWasHit = 0;
        const std::uint8_t* const end = st + masked * StateSize;
        while ((st += StateSize) != end) {
            const unsigned f = frequency(st);
            hi += f;
            if (hi > count) {
                rangeConsume(rc, hi - f, f);
                prefetchChild(base, st);
                model.lastState = static_cast<Ref>(st - base);
                const int s = static_cast<int>(symbol(st));
                rewardLaterState(model, base);
                return s;
            }
        }
        if (count >= total) return PpmdDataError;
        model.highSymbolFlag = model.highSymbolFlags[symbol(base + model.lastState)];
        rangeConsume(rc, hi, total - hi);
        mask.reset();
        for (st = base + statesOf(context); st != end; st += StateSize) mask.open[symbol(st)] = 0;
    } else {
        std::uint8_t* only = onlyState(context);
        std::uint16_t& p = oneStateProbability(model, context);
        if (rangeDecodeBit(rc, p) == 0) {
            prefetchChild(base, only);
            oneStateHit(p);
            model.lastState = static_cast<Ref>(only - base);
            const int s = static_cast<int>(symbol(only));
            rewardOnlyState(model, base);
            return s;
        }
        oneStateMiss(model, p);
        mask.reset();
        mask.open[symbol(only)] = 0;
    }

    // Escape rounds: climb to the first shorter context with unmasked symbols
    // and decode among those, or escape again.
    for (;;) {
        Ref c = model.currentContext;
        unsigned deficit = model.orderDeficit;
        do {
            ++deficit;
            const Ref parent = parentOf(base + c);
            if (parent == 0) {
                model.orderDeficit = deficit;
                return PpmdEndMark;
            }
            c = parent;
        } while (symbolCount(base + c) == masked);
        model.orderDeficit = deficit;
        model.currentContext = c;

        context = base + c;
        const unsigned count = symbolCount(context);
        std::uint8_t* const first = base + statesOf(context);
        std::uint8_t* const end = first + count * StateSize;
        // Running sums over the whole list, masked states adding 0: a fixed
        // trip count without a per-state exit test, and the state a target
        // falls into is found by bisecting the sums rather than by a second
        // masked pass.
        const std::uint32_t hi = count < VectorSumMinimum || model.vectorSums == 0
                                     ? sumOpenStatesInline(first, count, mask, sums)
                                 : model.vectorSums == 2
                                     ? sumOpenStatesWide(first, count, mask, sums)
                                     : sumOpenStatesVector(first, count, mask, sums);
        std::uint32_t escapeFrequency;
        PpmdEscapeEstimator& e = pickEscapeEstimator(model, masked, escapeFrequency);
        const std::uint32_t total = escapeFrequency + hi;
        const std::uint32_t target = rangeThreshold(rc, total);
        if (target < hi) {
            // The first state whose sum passes the target; it is open, since
            // a masked state repeats the sum before it.
            const std::uint16_t* b = sums.value;
            for (unsigned n = count; n > 1;) {
                const unsigned half = n / 2;
                b = b[half] <= target ? b + half : b;
                n -= half;
            }
            b += *b <= target ? 1 : 0;
            std::uint8_t* st = first + (b - sums.value) * StateSize;
            prefetchChild(base, st);
            const unsigned f = frequency(st);
            rangeConsume(rc, *b - f, f);
            adaptEscapeEstimator(e);
            model.lastState = static_cast<Ref>(st - base);
            const int s = static_cast<int>(symbol(st));
            rewardAfterEscape(model);
            return s;
        }
        if (target >= total) return PpmdDataError;
        rangeConsume(rc, hi, total - hi);
        escapeCoded(e, total);
        for (std::uint8_t* st = first; st != end; st += StateSize) mask.open[symbol(st)] = 0;
        masked = count;
    }
}

}  // namespace

int ppmdDecodeSymbol(PpmdModel& model, PpmdRangeDecoder& decoder) {
    PpmdRangeDecoder rc = decoder;
    SymbolMask mask;
    RunningSums sums;
    const int result =
        decodeSymbolWith(model, rc, mask, sums, model.memoryBlock, model.currentContext);
    decoder.range = rc.range;
    decoder.code = rc.code;
    return result;
}

std::size_t ppmdDecodeSymbols(PpmdModel& model, PpmdRangeDecoder& decoder, std::uint8_t* out,
                              std::size_t count, const bool& stop, int& failure) {
    PpmdRangeDecoder rc = decoder;
    SymbolMask mask;
    RunningSums sums;
    failure = 0;
    std::size_t i = 0;
    std::uint8_t* const base = model.memoryBlock;
    Ref current = model.currentContext;
    for (; i < count; ++i) {
        const int result = decodeSymbolWith(model, rc, mask, sums, base, current);
        current = model.currentContext;
        if (result < 0) {
            failure = result;
            break;
        }
        if (stop) break;
        out[i] = static_cast<std::uint8_t>(result);
    }
    decoder.range = rc.range;
    decoder.code = rc.code;
    return i;
}

}  // namespace qv
