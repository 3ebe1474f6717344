#pragma once

// Layout of the BCJ2 fuzz target's input, shared with the corpus maker.
//
// Byte 0, flags: bit 0 selects round-trip mode, bit 1 puts the main stream in
// the tail of the output block, bit 2 lets the encoder convert cut targets.
//
// Stream mode: bytes 1-2 the output size, bytes 3-8 the sizes of the main,
// call and jump streams (little-endian 16-bit each, cut to what is there); then
// those three streams, and the rest is the range-coded stream.
//
// Round-trip mode: byte 1 picks the encoder's conversion policy, the rest is
// x86 code that must come back unchanged.

#include <cstdint>
#include <vector>

namespace qv::fuzz {

inline constexpr std::uint8_t Bcj2RoundTrip = 1;
inline constexpr std::uint8_t Bcj2MainInTail = 2;
inline constexpr std::uint8_t Bcj2CutTargets = 4;
inline constexpr std::size_t Bcj2StreamHeaderSize = 9;

// Policies of round-trip mode, by byte 1: 0 targets inside the code, 1 all,
// 2 none, others a pseudo-random choice seeded by the byte.
inline bool bcj2FuzzPolicy(std::uint8_t selector, std::uint32_t opcodePos,
                           std::uint32_t absoluteTarget, std::size_t codeSize) {
    switch (selector) {
        case 0:
            return absoluteTarget < codeSize;
        case 1:
            return true;
        case 2:
            return false;
        default:
            return (((opcodePos + 1) * 0x9E3779B1u * selector) >> 31) != 0;
    }
}

inline std::vector<std::uint8_t> bcj2StreamModeInput(std::uint8_t flags, std::uint16_t outputSize,
                                                     const std::vector<std::uint8_t>& main,
                                                     const std::vector<std::uint8_t>& call,
                                                     const std::vector<std::uint8_t>& jump,
                                                     const std::vector<std::uint8_t>& rangeCoded) {
    std::vector<std::uint8_t> in = {static_cast<std::uint8_t>(flags & ~Bcj2RoundTrip)};
    for (const std::size_t v : {std::size_t{outputSize}, main.size(), call.size(), jump.size()}) {
        in.push_back(static_cast<std::uint8_t>(v));
        in.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    for (const auto* s : {&main, &call, &jump, &rangeCoded})
        in.insert(in.end(), s->begin(), s->end());
    return in;
}

}  // namespace qv::fuzz
