#include "filters/branch_converters.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/compiler.h"

namespace qv {

namespace {

// Indexed by the 3-bit mask of recent unconverted opcodes (bit 0: the latest,
// one byte back; bit 2: three bytes back).
constexpr bool MaskAllowed[8] = {true, true, true, false, true, false, false, false};
constexpr std::uint32_t MaskByteIndex[8] = {0, 1, 2, 2, 3, 3, 3, 3};

// The top byte of a target: small forward or backward offsets have 0x00 or 0xFF.
constexpr bool isTargetTopByte(std::uint8_t b) {
    return b == 0x00 || b == 0xFF;
}

std::uint32_t loadLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::uint64_t EveryByte = 0x0101010101010101;
constexpr std::uint64_t HighBits = 0x8080808080808080;

// The first position in [p, limit) holding 0xE8 or 0xE9, or a position >= limit.
// Eight bytes at a time: a byte b matches when (b & 0xFE) ^ 0xE8 is zero, and
// the lowest flag of the zero-byte test is exact.
QV_FORCE_INLINE std::size_t findOpcode(const std::uint8_t* block, std::size_t p,
                                       std::size_t limit) {
    if constexpr (std::endian::native == std::endian::little) {
        while (p < limit && limit - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, block + p, sizeof word);
            const std::uint64_t y = (word & (0xFE * EveryByte)) ^ (0xE8 * EveryByte);
            const std::uint64_t zero = (y - EveryByte) & ~y & HighBits;
            if (zero != 0) return p + static_cast<std::size_t>(std::countr_zero(zero) >> 3);
            p += 8;
        }
    }
    while (p < limit && (block[p] & 0xFE) != 0xE8) ++p;
    return p;
}

#if defined(__SSE2__)
// Finds opcodes 64 bytes at a time: one vector test gives every candidate of
// a window as a bit, and the candidates are then taken in order, so the scan
// leaves its loop once per window rather than once per opcode (the exit that
// finds an opcode is hard to predict in code, where one comes every 40
// bytes or so).
class OpcodeWindows {
  public:
    OpcodeWindows(const std::uint8_t* block, std::size_t limit) : block_(block), limit_(limit) {}

    // The first position at or after `from` holding 0xE8 or 0xE9, or a
    // position >= limit. `from` never decreases from call to call.
    QV_FORCE_INLINE std::size_t next(std::size_t from) {
        for (;;) {
            if (from - window_ < WindowSize) {
                bits_ &= ~std::uint64_t{0} << (from - window_);
                if (bits_ != 0) return window_ + static_cast<std::size_t>(std::countr_zero(bits_));
                from = window_ + WindowSize;
            }
            // Windows lie wholly below the limit; the rest is scanned bytewise.
            if (from > limit_ || limit_ - from < WindowSize)
                return findOpcode(block_, from, limit_);
            window_ = from;
            bits_ = scan(block_ + from);
        }
    }

  private:
    static constexpr std::size_t WindowSize = 64;

    QV_FORCE_INLINE static std::uint64_t scan(const std::uint8_t* p) {
        const __m128i fe = _mm_set1_epi8(static_cast<char>(0xFE));
        const __m128i e8 = _mm_set1_epi8(static_cast<char>(0xE8));
        std::uint64_t bits = 0;
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            const auto m = static_cast<std::uint32_t>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, fe), e8)));
            bits |= static_cast<std::uint64_t>(m) << (16 * k);
        }
        return bits;
    }

    const std::uint8_t* block_;
    std::size_t limit_;
    // No window yet: one that ended at 0, so the first call scans.
    std::size_t window_ = 0 - WindowSize;
    std::uint64_t bits_ = 0;  // candidates of the window at `window_` not yet passed
};
#endif

// Converts the opcodes at positions below `limit`, whose fields lie inside
// `block`, and returns the scan position where it stopped (limit or more).
// `base` is the stream offset of block[0]; `lastOpcodePos` is a stream offset.
std::size_t x86Convert(std::uint8_t* block, std::size_t limit, std::uint64_t base,
                       std::uint64_t& lastOpcodePos, std::uint32_t& recentMask) {
    // Positions relative to the block, wrapping: an opcode of an earlier piece
    // sits at a "negative" position.
    std::uint64_t last = lastOpcodePos - base;
    std::uint32_t mask = recentMask;
    // Target addresses are taken modulo 2^32.
    const auto base32 = static_cast<std::uint32_t>(base);
    std::size_t p = 0;
#if defined(__SSE2__)
    OpcodeWindows opcodes(block, limit);
#endif
    for (;;) {
#if defined(__SSE2__)
        p = opcodes.next(p);
#else
        p = findOpcode(block, p, limit);
#endif
        if (p >= limit) break;

        const std::uint64_t distance = p - last;
        last = p;
        if (distance > 3) {
            mask = 0;
        } else {
            mask = (mask << (distance - 1)) & 7;
            // An opcode inside an unconverted field: convert only when the field
            // byte that overlaps it could not itself be a target's top byte.
            if (mask != 0) {
                const std::uint8_t b = block[p + 4 - MaskByteIndex[mask]];
                if (!MaskAllowed[mask] || isTargetTopByte(b)) {
                    mask = ((mask << 1) & 7) | 1;
                    ++p;
                    continue;
                }
            }
        }

        if (!isTargetTopByte(block[p + 4])) {
            mask = ((mask << 1) & 7) | 1;
            ++p;
            continue;
        }

        const std::uint32_t next = base32 + static_cast<std::uint32_t>(p) + 5;
        std::uint32_t src = loadLe32(block + p + 1);
        std::uint32_t dest;
        // Runs at most twice: the second pass always stops at the byte test.
        for (;;) {
            dest = src - next;
            if (mask == 0) break;
            const std::uint32_t shift = 8 * MaskByteIndex[mask];
            const std::uint8_t b = static_cast<std::uint8_t>(dest >> (24 - shift));
            if (!isTargetTopByte(b)) break;
            src = dest ^ ((1u << (32 - shift)) - 1);
        }
        block[p + 1] = static_cast<std::uint8_t>(dest);
        block[p + 2] = static_cast<std::uint8_t>(dest >> 8);
        block[p + 3] = static_cast<std::uint8_t>(dest >> 16);
        block[p + 4] = static_cast<std::uint8_t>(0 - ((dest >> 24) & 1));
        p += 5;
    }
    lastOpcodePos = last + base;
    recentMask = mask;
    return p;
}

}  // namespace

void x86ConverterInit(X86ConverterState& state, std::uint64_t startPosition) {
    state.position = startPosition;
    // With an empty mask the distance to this opcode never matters.
    state.lastOpcodePos = startPosition - 1;
    state.recentMask = 0;
}

std::size_t convertX86Piece(X86ConverterState& state, std::uint8_t* data, std::size_t size,
                            bool last) {
    std::size_t done = last ? size : 0;
    // Opcode positions p satisfy p + 4 < size, so the four field bytes are inside.
    if (size > X86PieceTail) {
        const std::size_t limit = size - X86PieceTail;
        const std::size_t p =
            x86Convert(data, limit, state.position, state.lastOpcodePos, state.recentMask);
        // Bytes below the limit can only change through opcodes below it, and a
        // converted field that ends past the limit is final too.
        if (!last) done = p > limit ? p : limit;
    }
    state.position += done;
    return done;
}

void convertX86Block(std::uint8_t* block, std::uint32_t size) {
    X86ConverterState state;
    x86ConverterInit(state);
    (void)convertX86Piece(state, block, size, true);
}

void armConverterInit(ArmConverterState& state, std::uint64_t startPosition) {
    state.position = startPosition;
}

std::size_t convertArmPiece(ArmConverterState& state, std::uint8_t* data, std::size_t size,
                            bool last) {
    // The first group starts at the next stream offset that is a multiple of 4.
    const auto first = static_cast<std::size_t>((0 - state.position) & 3);
    std::size_t end = size;
    if (size > first) {
        end = first + ((size - first) & ~std::size_t{3});
        const auto base32 = static_cast<std::uint32_t>(state.position);
        for (std::size_t i = first; i < end; i += 4) {
            if (data[i + 3] != 0xEB) continue;
            const std::uint32_t field = static_cast<std::uint32_t>(data[i]) |
                                        (static_cast<std::uint32_t>(data[i + 1]) << 8) |
                                        (static_cast<std::uint32_t>(data[i + 2]) << 16);
            // The processor bases the branch at the group's address + 8; the
            // field counts 4-byte words.
            const std::uint32_t address = base32 + static_cast<std::uint32_t>(i);
            const std::uint32_t dest = field - ((address >> 2) + 2);
            data[i] = static_cast<std::uint8_t>(dest);
            data[i + 1] = static_cast<std::uint8_t>(dest >> 8);
            data[i + 2] = static_cast<std::uint8_t>(dest >> 16);
        }
    }
    const std::size_t done = last ? size : end;
    state.position += done;
    return done;
}

void convertArmBlock(std::uint8_t* block, std::uint32_t size) {
    ArmConverterState state;
    armConverterInit(state);
    (void)convertArmPiece(state, block, size, true);
}

}  // namespace qv
