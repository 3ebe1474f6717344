#include "filters/bcj2_decoder.h"

#include "base/compiler.h"

namespace qv {

namespace {

constexpr std::uint32_t ProbabilityBits = 11;
constexpr std::uint32_t ProbabilityInit = 1u << (ProbabilityBits - 1);
constexpr std::uint32_t ProbabilityMoveBits = 5;
constexpr std::uint32_t RangeTop = 1u << 24;
constexpr std::uint32_t RangeInitBytes = 5;

// Entries 0..255: E8, chosen by the byte before it; then E9; then 0F 8x.
constexpr std::uint32_t ProbabilityE9 = 256;
constexpr std::uint32_t ProbabilityJcc = 257;
constexpr std::uint32_t ProbabilityCount = 258;

QV_FORCE_INLINE bool isCandidate(std::uint32_t previous, std::uint32_t b) {
    return (b & 0xFE) == 0xE8 || (previous == 0x0F && (b & 0xF0) == 0x80);
}

}  // namespace

ResultCode decodeBcj2(const std::uint8_t* main, std::uint32_t mainSize, const std::uint8_t* call,
                      std::uint32_t callSize, const std::uint8_t* jump, std::uint32_t jumpSize,
                      const std::uint8_t* rangeCoded, std::uint32_t rangeCodedSize,
                      std::uint8_t* output, std::uint32_t outputSize) {
    if (rangeCodedSize < RangeInitBytes) return ResultCode::DataError;
    // The first byte only carries the encoder's initial cache and is shifted out.
    std::uint32_t code = 0;
    for (std::uint32_t i = 0; i < RangeInitBytes; ++i) code = (code << 8) | rangeCoded[i];
    std::uint32_t range = 0xFFFFFFFF;
    const std::uint8_t* rc = rangeCoded + RangeInitBytes;
    const std::uint8_t* const rcEnd = rangeCoded + rangeCodedSize;
    if (outputSize == 0) return ResultCode::Ok;

    std::uint16_t probabilities[ProbabilityCount];
    for (std::uint16_t& p : probabilities) p = ProbabilityInit;

    // Positions rather than end pointers: `main` may lie inside `output`, and
    // only counts are compared, never pointers of the two blocks.
    std::uint32_t mainPos = 0;
    std::uint32_t callPos = 0;
    std::uint32_t jumpPos = 0;
    std::uint32_t outPos = 0;
    std::uint32_t previous = 0;

    for (;;) {
        const std::uint32_t mainLeft = mainSize - mainPos;
        const std::uint32_t outLeft = outputSize - outPos;
        const std::uint32_t n = mainLeft < outLeft ? mainLeft : outLeft;
        const std::uint8_t* src = main + mainPos;
        std::uint8_t* dst = output + outPos;
        std::uint32_t i = 0;
        std::uint32_t b = 0;
        // Each byte is read before it is written: with `main` in the tail of
        // `output`, dst never runs ahead of src.
        for (; i < n; ++i) {
            b = src[i];
            dst[i] = static_cast<std::uint8_t>(b);
            if (isCandidate(previous, b)) break;
            previous = b;
        }
        if (i == n) {
            mainPos += n;
            outPos += n;
            break;
        }
        // The candidate opcode is written and now counted.
        mainPos += i + 1;
        outPos += i + 1;
        if (outPos == outputSize) break;

        std::uint16_t& prob =
            probabilities[b == 0xE8 ? previous : (b == 0xE9 ? ProbabilityE9 : ProbabilityJcc)];
        const std::uint32_t p = prob;
        const std::uint32_t bound = (range >> ProbabilityBits) * p;
        if (code < bound) {
            range = bound;
            prob = static_cast<std::uint16_t>(
                p + (((1u << ProbabilityBits) - p) >> ProbabilityMoveBits));
            if (range < RangeTop) {
                if (rc == rcEnd) return ResultCode::DataError;
                range <<= 8;
                code = (code << 8) | *rc++;
            }
            previous = b;
            continue;
        }
        range -= bound;
        code -= bound;
        prob = static_cast<std::uint16_t>(p - (p >> ProbabilityMoveBits));
        if (range < RangeTop) {
            if (rc == rcEnd) return ResultCode::DataError;
            range <<= 8;
            code = (code << 8) | *rc++;
        }

        const std::uint8_t* target;
        if (b == 0xE8) {
            if (callSize - callPos < 4) return ResultCode::DataError;
            target = call + callPos;
            callPos += 4;
        } else {
            if (jumpSize - jumpPos < 4) return ResultCode::DataError;
            target = jump + jumpPos;
            jumpPos += 4;
        }
        const std::uint32_t absolute = (static_cast<std::uint32_t>(target[0]) << 24) |
                                       (static_cast<std::uint32_t>(target[1]) << 16) |
                                       (static_cast<std::uint32_t>(target[2]) << 8) |
                                       static_cast<std::uint32_t>(target[3]);
        const std::uint32_t dest = absolute - (outPos + 4);
        // A target cut by the end of the output keeps only its leading bytes.
        const std::uint32_t room = outputSize - outPos;
        if (room < 4) {
            for (std::uint32_t k = 0; k < room; ++k)
                output[outPos + k] = static_cast<std::uint8_t>(dest >> (8 * k));
            outPos = outputSize;
            break;
        }
        output[outPos] = static_cast<std::uint8_t>(dest);
        output[outPos + 1] = static_cast<std::uint8_t>(dest >> 8);
        output[outPos + 2] = static_cast<std::uint8_t>(dest >> 16);
        output[outPos + 3] = static_cast<std::uint8_t>(dest >> 24);
        outPos += 4;
        previous = dest >> 24;
    }
    return outPos == outputSize ? ResultCode::Ok : ResultCode::DataError;
}

}  // namespace qv
