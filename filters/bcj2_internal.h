#pragma once

// Constants and the candidate test shared by the BCJ2 decoders.

#include <cstdint>

#include "base/compiler.h"

namespace qv::bcj2 {

inline constexpr std::uint32_t ProbabilityBits = 11;
inline constexpr std::uint32_t ProbabilityInit = 1u << (ProbabilityBits - 1);
inline constexpr std::uint32_t ProbabilityMoveBits = 5;
inline constexpr std::uint32_t RangeTop = 1u << 24;
inline constexpr std::uint32_t RangeInitBytes = 5;

// Entries 0..255: E8, chosen by the byte before it; then E9; then 0F 8x.
inline constexpr std::uint32_t ProbabilityE9 = 256;
inline constexpr std::uint32_t ProbabilityJcc = 257;
inline constexpr std::uint32_t ProbabilityCount = 258;

QV_FORCE_INLINE bool isCandidate(std::uint32_t previous, std::uint32_t b) {
    return (b & 0xFE) == 0xE8 || (previous == 0x0F && (b & 0xF0) == 0x80);
}

// By masks, so that the compiler keeps it free of branches: which of the
// three opcodes comes next is hard to predict.
QV_FORCE_INLINE std::uint32_t probabilityIndex(std::uint32_t previous, std::uint32_t b) {
    const std::uint32_t call = 0u - static_cast<std::uint32_t>(b == 0xE8);
    const std::uint32_t fixed = ProbabilityE9 + static_cast<std::uint32_t>(b != 0xE9);
    return (previous & call) | (fixed & ~call);
}

// A target as the call and jump streams hold it: big-endian.
QV_FORCE_INLINE std::uint32_t loadTarget(const std::uint8_t* t) {
    return (static_cast<std::uint32_t>(t[0]) << 24) | (static_cast<std::uint32_t>(t[1]) << 16) |
           (static_cast<std::uint32_t>(t[2]) << 8) | static_cast<std::uint32_t>(t[3]);
}

// A rebuilt field as the code holds it: little-endian.
QV_FORCE_INLINE void storeField(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The decision after a candidate, its probability adapted; the range is
// left for the caller to normalise. True when the candidate's target was
// converted.
QV_FORCE_INLINE bool decodeDecision(std::uint16_t& prob, std::uint32_t& range,
                                    std::uint32_t& code) {
    const std::uint32_t p = prob;
    const std::uint32_t bound = (range >> ProbabilityBits) * p;
    if (code < bound) {
        range = bound;
        prob =
            static_cast<std::uint16_t>(p + (((1u << ProbabilityBits) - p) >> ProbabilityMoveBits));
        return false;
    }
    range -= bound;
    code -= bound;
    prob = static_cast<std::uint16_t>(p - (p >> ProbabilityMoveBits));
    return true;
}

}  // namespace qv::bcj2
