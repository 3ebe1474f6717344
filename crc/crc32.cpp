#include "crc/crc32.h"

#include <cassert>

#include "base/compiler.h"
#include "crc/crc32_internal.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qv {

namespace {

constexpr std::uint32_t Polynomial = 0xEDB88320u;

constexpr int SliceCount = 16;

// x^(2^k) mod P for k up to 66, enough for 8 * lengthB with any 64-bit length.
constexpr int PowerCount = 67;

// In a reflected CRC register bit i holds the coefficient of x^(31 - i).
constexpr std::uint32_t ReflectedOne = 0x80000000u;

struct CrcState {
    // Table k, entry i is table k-1, entry i advanced by one more zero byte;
    // the first four are the reference method's.
    std::uint32_t tables[SliceCount][256];
    std::uint32_t powers[PowerCount];
    // Folding constants x^n mod P, see updateClmul.
    std::uint32_t fold512High;
    std::uint32_t fold512Low;
    std::uint32_t fold128High;
    std::uint32_t fold128Low;
    bool hasClmul;
};

std::uint32_t timesX(std::uint32_t v) {
    return (v >> 1) ^ ((v & 1u) != 0 ? Polynomial : 0u);
}

// a * b mod P, both reflected.
std::uint32_t multiplyModP(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t m = ReflectedOne; m != 0; m >>= 1) {
        if ((a & m) != 0) product ^= b;
        b = timesX(b);
    }
    return product;
}

std::uint32_t xPowerModP(int n) {
    std::uint32_t v = ReflectedOne;
    for (int i = 0; i < n; ++i) v = timesX(v);
    return v;
}

bool detectClmul() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#else
    return false;
#endif
}

CrcState makeCrcState() {
    CrcState s{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit) r = timesX(r);
        s.tables[0][i] = r;
    }
    for (int k = 1; k < SliceCount; ++k) {
        for (int i = 0; i < 256; ++i) {
            const std::uint32_t v = s.tables[k - 1][i];
            s.tables[k][i] = (v >> 8) ^ s.tables[0][v & 0xFF];
        }
    }
    s.powers[0] = timesX(ReflectedOne);
    for (int k = 1; k < PowerCount; ++k)
        s.powers[k] = multiplyModP(s.powers[k - 1], s.powers[k - 1]);
    s.fold512High = xPowerModP(512 + 64 - 33);
    s.fold512Low = xPowerModP(512 - 33);
    s.fold128High = xPowerModP(128 + 64 - 33);
    s.fold128Low = xPowerModP(128 - 33);
    s.hasClmul = detectClmul();
    return s;
}

// Built on first use; read-only afterwards.
const CrcState& crcState() {
    static const CrcState state = makeCrcState();
    return state;
}

QV_FORCE_INLINE std::uint32_t loadLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint32_t updateBytes(const CrcState& s, std::uint32_t crc, const std::uint8_t* data,
                          std::size_t size) {
    for (; size != 0; --size, ++data) crc = s.tables[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
    return crc;
}

// Four lookups per aligned word.
std::uint32_t updateReference(const CrcState& s, std::uint32_t crc, const std::uint8_t* data,
                              std::size_t size) {
    const auto& t = s.tables;
    for (; size != 0 && (reinterpret_cast<std::uintptr_t>(data) & 3) != 0; --size, ++data)
        crc = t[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
    for (; size >= 4; size -= 4, data += 4) {
        crc ^= loadLe32(data);
        crc =
            t[3][crc & 0xFF] ^ t[2][(crc >> 8) & 0xFF] ^ t[1][(crc >> 16) & 0xFF] ^ t[0][crc >> 24];
    }
    return updateBytes(s, crc, data, size);
}

// Sixteen independent lookups per 16 bytes: byte p of a block is advanced by
// the 15 - p bytes after it.
std::uint32_t updateSlicing(const CrcState& s, std::uint32_t crc, const std::uint8_t* data,
                            std::size_t size) {
    const auto& t = s.tables;
    for (; size >= 16; size -= 16, data += 16) {
        const std::uint32_t w0 = loadLe32(data) ^ crc;
        const std::uint32_t w1 = loadLe32(data + 4);
        const std::uint32_t w2 = loadLe32(data + 8);
        const std::uint32_t w3 = loadLe32(data + 12);
        crc = t[15][w0 & 0xFF] ^ t[14][(w0 >> 8) & 0xFF] ^ t[13][(w0 >> 16) & 0xFF] ^
              t[12][w0 >> 24] ^ t[11][w1 & 0xFF] ^ t[10][(w1 >> 8) & 0xFF] ^
              t[9][(w1 >> 16) & 0xFF] ^ t[8][w1 >> 24] ^ t[7][w2 & 0xFF] ^ t[6][(w2 >> 8) & 0xFF] ^
              t[5][(w2 >> 16) & 0xFF] ^ t[4][w2 >> 24] ^ t[3][w3 & 0xFF] ^ t[2][(w3 >> 8) & 0xFF] ^
              t[1][(w3 >> 16) & 0xFF] ^ t[0][w3 >> 24];
    }
    return updateBytes(s, crc, data, size);
}

#if defined(__x86_64__)

// A 128-bit lane loaded from memory holds the coefficient of x^(127 - i) in
// bit i, so its low quadword is the high half H and its high quadword the low
// half L. A constant K in the low 32 bits of a quadword multiplies a half into
// a product that the lane reads as H * K * x^33; folding a lane n bits ahead
// therefore takes K = x^(n + 64 - 33) mod P for H and x^(n - 33) mod P for L.
[[gnu::target("pclmul,sse4.1")]] QV_FORCE_INLINE __m128i fold(__m128i lane, __m128i constants) {
    return _mm_xor_si128(_mm_clmulepi64_si128(lane, constants, 0x00),
                         _mm_clmulepi64_si128(lane, constants, 0x11));
}

[[gnu::target("pclmul,sse4.1")]] QV_FORCE_INLINE __m128i load128(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Four lanes of 16 bytes fold 64 bytes ahead per step, then into one lane,
// which is reduced with the tables: the CRC of its 16 bytes from a zero
// register is its remainder.
[[gnu::target("pclmul,sse4.1")]] std::uint32_t updateClmul(const CrcState& s, std::uint32_t crc,
                                                           const std::uint8_t* data,
                                                           std::size_t size) {
    assert(size >= CrcClmulMinimum);
    const __m128i k512 = _mm_set_epi64x(s.fold512Low, s.fold512High);
    const __m128i k128 = _mm_set_epi64x(s.fold128Low, s.fold128High);
    __m128i x0 = _mm_xor_si128(load128(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load128(data + 16);
    __m128i x2 = load128(data + 32);
    __m128i x3 = load128(data + 48);
    data += 64;
    size -= 64;
    for (; size >= 64; size -= 64, data += 64) {
        x0 = _mm_xor_si128(fold(x0, k512), load128(data));
        x1 = _mm_xor_si128(fold(x1, k512), load128(data + 16));
        x2 = _mm_xor_si128(fold(x2, k512), load128(data + 32));
        x3 = _mm_xor_si128(fold(x3, k512), load128(data + 48));
    }
    __m128i x = _mm_xor_si128(fold(x0, k128), x1);
    x = _mm_xor_si128(fold(x, k128), x2);
    x = _mm_xor_si128(fold(x, k128), x3);
    for (; size >= 16; size -= 16, data += 16) x = _mm_xor_si128(fold(x, k128), load128(data));
    alignas(16) std::uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
    crc = updateSlicing(s, 0, rest, sizeof rest);
    return updateBytes(s, crc, data, size);
}

#endif

}  // namespace

void crcGenerateTables() {
    (void)crcState();
}

bool crcPathAvailable(CrcPath path) {
    return path != CrcPath::Clmul || crcState().hasClmul;
}

std::uint32_t crcUpdatePath(CrcPath path, std::uint32_t crc, const std::uint8_t* data,
                            std::size_t size) {
    const CrcState& s = crcState();
    switch (path) {
        case CrcPath::Reference:
            return updateReference(s, crc, data, size);
        case CrcPath::Slicing:
            break;
        case CrcPath::Clmul:
            assert(s.hasClmul);
#if defined(__x86_64__)
            if (size >= CrcClmulMinimum) return updateClmul(s, crc, data, size);
#endif
            break;
    }
    return updateSlicing(s, crc, data, size);
}

std::uint32_t crcUpdate(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    const CrcState& s = crcState();
#if defined(__x86_64__)
    if (size >= CrcClmulMinimum && s.hasClmul) return updateClmul(s, crc, data, size);
#endif
    return updateSlicing(s, crc, data, size);
}

std::uint32_t crcCalc(const std::uint8_t* data, std::size_t size) {
    return ~crcUpdate(0xFFFFFFFFu, data, size);
}

// A followed by B is A advanced by 8 * lengthB zero bits, plus B.
std::uint32_t crcCombine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lengthB) {
    const CrcState& s = crcState();
    for (int k = 3; lengthB != 0; ++k, lengthB >>= 1)
        if ((lengthB & 1) != 0) crcA = multiplyModP(crcA, s.powers[k]);
    return crcA ^ crcB;
}

}  // namespace qv
