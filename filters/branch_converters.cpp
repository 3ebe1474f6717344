#include "filters/branch_converters.h"

#include <bit>
#include <cstring>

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
QV_FORCE_INLINE std::uint32_t findOpcode(const std::uint8_t* block, std::uint32_t p,
                                         std::uint32_t limit) {
    if constexpr (std::endian::native == std::endian::little) {
        while (p < limit && limit - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, block + p, sizeof word);
            const std::uint64_t y = (word & (0xFE * EveryByte)) ^ (0xE8 * EveryByte);
            const std::uint64_t zero = (y - EveryByte) & ~y & HighBits;
            if (zero != 0) return p + static_cast<std::uint32_t>(std::countr_zero(zero) >> 3);
            p += 8;
        }
    }
    while (p < limit && (block[p] & 0xFE) != 0xE8) ++p;
    return p;
}

}  // namespace

void convertX86Block(std::uint8_t* block, std::uint32_t size) {
    if (size < 5) return;
    // Opcode positions p satisfy p + 4 < size, so the four field bytes are inside.
    const std::uint32_t limit = size - 4;
    std::uint32_t lastOpcodePos = 0xFFFFFFFF;
    std::uint32_t mask = 0;
    std::uint32_t p = 0;
    for (;;) {
        p = findOpcode(block, p, limit);
        if (p >= limit) return;

        const std::uint32_t distance = p - lastOpcodePos;
        lastOpcodePos = p;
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

        const std::uint32_t next = p + 5;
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
        p = next;
    }
}

void convertArmBlock(std::uint8_t* block, std::uint32_t size) {
    if (size < 4) return;
    const std::uint32_t end = size - 3;
    for (std::uint32_t i = 0; i < end; i += 4) {
        if (block[i + 3] != 0xEB) continue;
        const std::uint32_t field = static_cast<std::uint32_t>(block[i]) |
                                    (static_cast<std::uint32_t>(block[i + 1]) << 8) |
                                    (static_cast<std::uint32_t>(block[i + 2]) << 16);
        // The processor bases the branch at i + 8; the field counts 4-byte words.
        const std::uint32_t dest = field - ((i >> 2) + 2);
        block[i] = static_cast<std::uint8_t>(dest);
        block[i + 1] = static_cast<std::uint8_t>(dest >> 8);
        block[i + 2] = static_cast<std::uint8_t>(dest >> 16);
    }
}

}  // namespace qv
