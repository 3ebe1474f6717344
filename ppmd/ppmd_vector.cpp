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

bool ppmdHasWideSums() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
}

namespace {

#define QV_WIDE [[gnu::target("avx512f,avx512bw,avx512vbmi,bmi2")]]

// Byte permutes that pick the symbols of 32 states (6 bytes each, 192 bytes
// in three vectors) into bytes 0-31 and their frequencies into bytes 32-63:
// `low` indexes the first two vectors, `high` the last two, and `fromHigh`
// marks the bytes taken from the second permute. `shift[k]` moves 16-bit
// lanes 2^k places up.
struct WideTables {
    alignas(64) std::uint8_t low[64];
    alignas(64) std::uint8_t high[64];
    std::uint64_t fromHigh;
    alignas(64) std::uint16_t shift[5][32];
};

constexpr WideTables Wide = [] {
    WideTables t{};
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned offset = (i % 32) * StateSize + i / 32;
        t.low[i] = static_cast<std::uint8_t>(offset & 127);
        t.high[i] = static_cast<std::uint8_t>((offset - 64) & 127);
        t.fromHigh |= static_cast<std::uint64_t>(offset >= 128) << i;
    }
    for (unsigned k = 0; k < 5; ++k)
        for (unsigned i = 0; i < 32; ++i)
            t.shift[k][i] = static_cast<std::uint16_t>(i >= (1u << k) ? i - (1u << k) : 0);
    return t;
}();

}  // namespace

// Thirty-two states per step: symbols and frequencies are picked out of the
// 192 bytes by byte permutes, the symbols look up a 256-bit copy of the mask,
// and the open frequencies are summed across all 32 16-bit lanes. The last
// step loads only the bytes of the list that are left.
QV_WIDE std::uint32_t sumOpenStatesWide(const std::uint8_t* states, unsigned count,
                                        const SymbolMask& mask, RunningSums& sums) {
    alignas(32) std::uint64_t bits[4];  // bit s: symbol s is open
    for (unsigned j = 0; j < 4; ++j)
        bits[j] = _mm512_movepi8_mask(_mm512_loadu_si512(mask.open + 64 * j));
    // Only the lower 32 bytes are ever indexed.
    const __m512i table =
        _mm512_castsi256_si512(_mm256_load_si256(reinterpret_cast<const __m256i*>(bits)));
    const __m512i bitOf = _mm512_set1_epi64(static_cast<long long>(0x8040201008040201ull));
    const __m512i low5 = _mm512_set1_epi8(0x1F);
    const __m512i last = _mm512_set1_epi16(31);
    const __m512i pickLow = _mm512_load_si512(Wide.low);
    const __m512i pickHigh = _mm512_load_si512(Wide.high);
    __m512i shiftIndex[5];
    for (unsigned k = 0; k < 5; ++k) shiftIndex[k] = _mm512_load_si512(Wide.shift[k]);
    const std::uint8_t* st = states;
    std::uint16_t* out = sums.value;
    __m512i carry = _mm512_setzero_si512();
    for (unsigned left = count;;) {
        const unsigned bytes = left < 32 ? left * StateSize : 32 * StateSize;
        const __m512i r0 = _mm512_maskz_loadu_epi8(_bzhi_u64(~0ull, bytes), st);
        const __m512i r1 =
            _mm512_maskz_loadu_epi8(_bzhi_u64(~0ull, bytes > 64 ? bytes - 64 : 0), st + 64);
        const __m512i r2 =
            _mm512_maskz_loadu_epi8(_bzhi_u64(~0ull, bytes > 128 ? bytes - 128 : 0), st + 128);
        const __m512i v =
            _mm512_mask_blend_epi8(Wide.fromHigh, _mm512_permutex2var_epi8(r0, pickLow, r1),
                                   _mm512_permutex2var_epi8(r1, pickHigh, r2));
        // GCC's headers leave the pass-through of the plain permutes and
        // extracts undefined, which its own warnings flag; the zeroing forms
        // that keep every lane are the same instructions.
        const __m512i index = _mm512_and_si512(_mm512_srli_epi16(v, 3), low5);
        const __m512i byte = _mm512_maskz_permutexvar_epi8(~0ull, index, table);
        const __m512i bit = _mm512_maskz_permutexvar_epi8(~0ull, v, bitOf);
        const auto open = static_cast<__mmask32>(_mm512_test_epi8_mask(byte, bit));
        __m512i f = _mm512_maskz_cvtepu8_epi16(open, _mm512_maskz_extracti64x4_epi64(0xFF, v, 1));
        for (unsigned k = 0; k < 5; ++k)
            f = _mm512_add_epi16(
                f, _mm512_maskz_permutexvar_epi16(~0u << (1u << k), shiftIndex[k], f));
        f = _mm512_add_epi16(f, carry);
        _mm512_storeu_si512(out, f);
        carry = _mm512_permutexvar_epi16(last, f);
        if (left <= 32) break;
        left -= 32;
        st += 32 * StateSize;
        out += 32;
    }
    // Lanes past the list add nothing, so the last lane is the total.
    return out[31];
}

#undef QV_WIDE

#else

bool ppmdHasVectorSums() {
    return false;
}

bool ppmdHasWideSums() {
    return false;
}

std::uint32_t sumOpenStatesWide(const std::uint8_t* states, unsigned count, const SymbolMask& mask,
                                RunningSums& sums) {
    return sumOpenStates(states, count, mask, sums);
}

std::uint32_t sumOpenStatesVector(const std::uint8_t* states, unsigned count,
                                  const SymbolMask& mask, RunningSums& sums) {
    return sumOpenStates(states, count, mask, sums);
}

#endif

}  // namespace qv::ppmd
