#include "ppmd/ppmd_decoder.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Below this many states the call and the bitmap cost more than the vector
// sums save (measured: the root and lists of a few dozen states gain).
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

#if defined(__x86_64__)

bool ppmdHasVectorSums() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// Sixteen states (96 bytes) per step, eight in each half of a register:
// shuffles gather their symbols and frequencies, the symbols look up a 256-bit
// copy of the mask, and the masked frequencies are summed in 16-bit lanes.
namespace {

[[gnu::target("avx2")]] QV_FORCE_INLINE __m256i twice(__m128i half) {
    return _mm256_broadcastsi128_si256(half);
}

// 16 bytes at p to the lower half, 16 bytes eight states on to the upper.
[[gnu::target("avx2")]] QV_FORCE_INLINE __m256i loadHalves(const std::uint8_t* p) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * StateSize));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

}  // namespace

[[gnu::target("avx2")]] std::uint32_t sumOpenStatesVector(const std::uint8_t* states,
                                                          unsigned count, const SymbolMask& mask,
                                                          RunningSums& sums) {
    alignas(32) std::uint8_t bits[32];  // byte j: symbols 8j to 8j + 7, bit set when open
    for (unsigned j = 0; j < 8; ++j) {
        const __m256i open =
            _mm256_load_si256(reinterpret_cast<const __m256i*>(mask.open + 32 * j));
        const auto m = static_cast<std::uint32_t>(_mm256_movemask_epi8(open));
        std::memcpy(bits + 4 * j, &m, sizeof m);
    }
    const __m256i bitsLow =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(bits)));
    const __m256i bitsHigh =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(bits + 16)));
    const __m256i bitOf =
        twice(_mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128));
    // Symbols to bytes 0-7 of each half, frequencies to bytes 8-15; the last
    // load of each eight starts at byte 32 so that nothing past the eighth
    // state is read.
    const __m256i pick01 =
        twice(_mm_setr_epi8(0, 6, -1, -1, -1, -1, -1, -1, 1, 7, -1, -1, -1, -1, -1, -1));
    const __m256i pick23 =
        twice(_mm_setr_epi8(-1, -1, 0, 6, -1, -1, -1, -1, -1, -1, 1, 7, -1, -1, -1, -1));
    const __m256i pick45 =
        twice(_mm_setr_epi8(-1, -1, -1, -1, 0, 6, -1, -1, -1, -1, -1, -1, 1, 7, -1, -1));
    const __m256i pick67 =
        twice(_mm_setr_epi8(-1, -1, -1, -1, -1, -1, 4, 10, -1, -1, -1, -1, -1, -1, 5, 11));
    const __m256i lastLane =
        twice(_mm_setr_epi8(14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15));
    const __m256i low5 = _mm256_set1_epi8(0x1F);
    const __m256i low3 = _mm256_set1_epi8(7);
    const __m256i fifteen = _mm256_set1_epi8(15);
    const __m256i ones = _mm256_set1_epi8(-1);
    const __m256i zero = _mm256_setzero_si256();

    const std::uint8_t* st = states;
    std::uint16_t* out = sums.value;
    __m256i carry = zero;  // the sum so far in every lane
    for (unsigned groups = count / 16; groups != 0; --groups, st += 16 * StateSize, out += 16) {
        const __m256i v =
            _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(loadHalves(st + 0), pick01),
                                            _mm256_shuffle_epi8(loadHalves(st + 12), pick23)),
                            _mm256_or_si256(_mm256_shuffle_epi8(loadHalves(st + 24), pick45),
                                            _mm256_shuffle_epi8(loadHalves(st + 32), pick67)));
        const __m256i index = _mm256_and_si256(_mm256_srli_epi16(v, 3), low5);
        const __m256i high = _mm256_cmpgt_epi8(index, fifteen);
        const __m256i byte = _mm256_or_si256(
            _mm256_shuffle_epi8(bitsLow, _mm256_or_si256(index, high)),
            _mm256_shuffle_epi8(bitsHigh, _mm256_or_si256(index, _mm256_xor_si256(high, ones))));
        const __m256i bit = _mm256_shuffle_epi8(bitOf, _mm256_and_si256(v, low3));
        const __m256i open = _mm256_cmpeq_epi8(_mm256_and_si256(byte, bit), bit);
        __m256i f = _mm256_unpacklo_epi8(_mm256_and_si256(_mm256_srli_si256(v, 8), open), zero);
        f = _mm256_add_epi16(f, _mm256_slli_si256(f, 2));
        f = _mm256_add_epi16(f, _mm256_slli_si256(f, 4));
        f = _mm256_add_epi16(f, _mm256_slli_si256(f, 8));
        // The upper eight continue from the last of the lower eight.
        const __m256i halfTotals = _mm256_shuffle_epi8(f, lastLane);
        f = _mm256_add_epi16(
            f, _mm256_add_epi16(carry, _mm256_permute2x128_si256(halfTotals, halfTotals, 0x08)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), f);
        const __m256i totals = _mm256_shuffle_epi8(f, lastLane);
        carry = _mm256_permute2x128_si256(totals, totals, 0x11);
    }
    auto hi = static_cast<std::uint32_t>(_mm256_extract_epi16(carry, 0));
    for (const std::uint8_t* const end = states + count * StateSize; st != end; st += StateSize) {
        hi += frequency(st) & mask.open[symbol(st)];
        *out++ = static_cast<std::uint16_t>(hi);
    }
    return hi;
}

#else

bool ppmdHasVectorSums() {
    return false;
}

std::uint32_t sumOpenStatesVector(const std::uint8_t* states, unsigned count,
                                  const SymbolMask& mask, RunningSums& sums) {
    return sumOpenStatesInline(states, count, mask, sums);
}

#endif

}  // namespace ppmd

bool rangeStart(PpmdRangeDecoder& decoder) {
    decoder.code = 0;
    decoder.range = 0xFFFFFFFFu;
    if (nextByte(decoder) != 0) return false;
    for (int i = 0; i < 4; ++i) decoder.code = (decoder.code << 8) | nextByte(decoder);
    return decoder.code < 0xFFFFFFFFu;
}

int ppmdDecodeSymbol(PpmdModel& model, PpmdRangeDecoder& decoder) {
    // The coder state lives in locals: stores into the model block may alias
    // any field reached through a reference, locals they cannot.
    PpmdRangeDecoder rc = decoder;
    const auto finish = [&decoder, &rc](int result) {
        decoder.range = rc.range;
        decoder.code = rc.code;
        return result;
    };
    std::uint8_t* const base = model.memoryBlock;
    std::uint8_t* context = base + model.currentContext;
    unsigned masked = symbolCount(context);
    SymbolMask mask;
    RunningSums sums;

    if (masked != 1) {
        std::uint8_t* st = base + statesOf(context);
        const std::uint32_t total = frequencyTotal(context);
        const std::uint32_t count = rangeThreshold(rc, total);
        std::uint32_t hi = frequency(st);
        if (count < hi) {
            rangeConsume(rc, 0, hi);
            prefetchChild(base, st);
            model.lastState = refOf(model, st);
            const int s = static_cast<int>(symbol(st));
            rewardFirstState(model);
            return finish(s);
        }
        model.lastWasHit = 0;
        const std::uint8_t* const end = st + masked * StateSize;
        while ((st += StateSize) != end) {
            const unsigned f = frequency(st);
            hi += f;
            if (hi > count) {
                rangeConsume(rc, hi - f, f);
                prefetchChild(base, st);
                model.lastState = refOf(model, st);
                const int s = static_cast<int>(symbol(st));
                rewardLaterState(model);
                return finish(s);
            }
        }
        if (count >= total) return finish(PpmdDataError);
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
            model.lastState = refOf(model, only);
            const int s = static_cast<int>(symbol(only));
            rewardOnlyState(model);
            return finish(s);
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
                return finish(PpmdEndMark);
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
        const std::uint32_t hi = count >= VectorSumMinimum && model.vectorSums
                                     ? sumOpenStatesVector(first, count, mask, sums)
                                     : sumOpenStatesInline(first, count, mask, sums);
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
            const unsigned f = frequency(st);
            rangeConsume(rc, *b - f, f);
            adaptEscapeEstimator(e);
            model.lastState = refOf(model, st);
            const int s = static_cast<int>(symbol(st));
            rewardAfterEscape(model);
            return finish(s);
        }
        if (target >= total) return finish(PpmdDataError);
        rangeConsume(rc, hi, total - hi);
        escapeCoded(e, total);
        for (std::uint8_t* st = first; st != end; st += StateSize) mask.open[symbol(st)] = 0;
        masked = count;
    }
}

}  // namespace qv
