// The escape rounds' running sums with 256-bit integer vectors, for the
// processors that have them; they equal the sums of the plain loop.
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "ppmd/ppmd_model_internal.h"

namespace qv::ppmd {

#if defined(__x86_64__)

bool ppmdHasVectorSums() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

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

// Sixteen states (96 bytes) at `st`, eight in each half: the symbols to bytes
// 0-7 of the half, the frequencies to bytes 8-15. The last load of each eight
// starts at byte 32, so nothing past the sixteenth state is read.
[[gnu::target("avx2")]] QV_FORCE_INLINE __m256i gatherStates(const std::uint8_t* st) {
    const __m256i pick01 =
        twice(_mm_setr_epi8(0, 6, -1, -1, -1, -1, -1, -1, 1, 7, -1, -1, -1, -1, -1, -1));
    const __m256i pick23 =
        twice(_mm_setr_epi8(-1, -1, 0, 6, -1, -1, -1, -1, -1, -1, 1, 7, -1, -1, -1, -1));
    const __m256i pick45 =
        twice(_mm_setr_epi8(-1, -1, -1, -1, 0, 6, -1, -1, -1, -1, -1, -1, 1, 7, -1, -1));
    const __m256i pick67 =
        twice(_mm_setr_epi8(-1, -1, -1, -1, -1, -1, 4, 10, -1, -1, -1, -1, -1, -1, 5, 11));
    return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(loadHalves(st + 0), pick01),
                                           _mm256_shuffle_epi8(loadHalves(st + 12), pick23)),
                           _mm256_or_si256(_mm256_shuffle_epi8(loadHalves(st + 24), pick45),
                                           _mm256_shuffle_epi8(loadHalves(st + 32), pick67)));
}

}  // namespace

// Sixteen states per step: their symbols look up a 256-bit copy of the mask,
// and the masked frequencies are summed in 16-bit lanes.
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
        const __m256i v = gatherStates(st);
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
    return sumOpenStates(states, count, mask, sums);
}

#endif

}  // namespace qv::ppmd
