#include "filters/bcj2_decoder.h"

#include <cstddef>

#include "filters/bcj2_internal.h"

namespace qv {

using namespace bcj2;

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

    // `main` may lie inside `output`: pointers are only compared with the
    // ends of their own blocks.
    const std::uint8_t* src = main;
    const std::uint8_t* const mainEnd = main + mainSize;
    std::uint8_t* dst = output;
    std::uint8_t* const outEnd = output + outputSize;
    const std::uint8_t* callPos = call;
    const std::uint8_t* const callEnd = call + callSize;
    const std::uint8_t* jumpPos = jump;
    const std::uint8_t* const jumpEnd = jump + jumpSize;
    std::uint32_t previous = 0;

    for (;;) {
        const std::size_t mainLeft = static_cast<std::size_t>(mainEnd - src);
        const std::size_t outLeft = static_cast<std::size_t>(outEnd - dst);
        // One limit for the copy: the smaller of the two.
        const std::uint8_t* const copyEnd = src + (mainLeft < outLeft ? mainLeft : outLeft);
        std::uint32_t b = 0;
        bool candidate = false;
        // Each byte is read before it is written: with `main` in the tail of
        // `output`, dst never runs ahead of src.
        while (src != copyEnd) {
            b = *src++;
            *dst++ = static_cast<std::uint8_t>(b);
            if (isCandidate(previous, b)) {
                candidate = true;
                break;
            }
            previous = b;
        }
        if (!candidate || dst == outEnd) break;

        const bool converted =
            decodeDecision(probabilities[probabilityIndex(previous, b)], range, code);
        if (range < RangeTop) {
            if (rc == rcEnd) return ResultCode::DataError;
            range <<= 8;
            code = (code << 8) | *rc++;
        }
        if (!converted) {
            previous = b;
            continue;
        }

        const std::uint8_t* target;
        if (b == 0xE8) {
            if (callEnd - callPos < 4) return ResultCode::DataError;
            target = callPos;
            callPos += 4;
        } else {
            if (jumpEnd - jumpPos < 4) return ResultCode::DataError;
            target = jumpPos;
            jumpPos += 4;
        }
        const std::uint32_t absolute = loadTarget(target);
        // Relative to the end of the field; output positions fit in 32 bits.
        const auto fieldPos = static_cast<std::uint32_t>(dst - output);
        const std::uint32_t dest = absolute - (fieldPos + 4);
        // A target cut by the end of the output keeps only its leading bytes.
        const std::size_t room = static_cast<std::size_t>(outEnd - dst);
        if (room < 4) {
            for (std::size_t k = 0; k < room; ++k)
                dst[k] = static_cast<std::uint8_t>(dest >> (8 * k));
            dst = outEnd;
            break;
        }
        storeField(dst, dest);
        dst += 4;
        previous = dest >> 24;
    }
    return dst == outEnd ? ResultCode::Ok : ResultCode::DataError;
}

}  // namespace qv
