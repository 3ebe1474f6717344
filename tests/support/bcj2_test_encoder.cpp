/*
 * Encodes test input for BCJ2 by walking the code once and sending each byte to the main stream
 * or, as part of a converted target, to the call or jump stream. Each complete candidate opcode
 * also costs one bit in the range coder, under a probability picked by the opcode and the byte
 * before it. The range coder writes straight into the rangeCoded vector of the result, so flush()
 * has to run before that result is returned.
 */
#include "tests/support/bcj2_test_encoder.h"

namespace qv::test {

// Bit 32 of low_ is a carry into bytes not yet written, so those are held back as cache_ plus a
// run of 0xFF. With cache_ 0x12, cacheSize_ 3 and a carry, the output is 13 00 00.
void Bcj2RangeEncoder::shiftLow() {
    if (static_cast<std::uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
        const auto carry = static_cast<std::uint8_t>(low_ >> 32);
        std::uint8_t pending = cache_;
        do {
            out_.push_back(static_cast<std::uint8_t>(pending + carry));
            pending = 0xFF;
        } while (--cacheSize_ != 0);
        cache_ = static_cast<std::uint8_t>(low_ >> 24);
    }
    ++cacheSize_;
    low_ = (low_ & 0x00FFFFFF) << 8;
}

void Bcj2RangeEncoder::encodeBit(std::uint16_t& probability, bool bit) {
    const std::uint32_t bound = (range_ >> 11) * probability;
    if (!bit) {
        range_ = bound;
        probability = static_cast<std::uint16_t>(probability + ((2048 - probability) >> 5));
    } else {
        low_ += bound;
        range_ -= bound;
        probability = static_cast<std::uint16_t>(probability - (probability >> 5));
    }
    while (range_ < (1u << 24)) {
        range_ <<= 8;
        shiftLow();
    }
}

void Bcj2RangeEncoder::flush() {
    // Five shifts push out the cached byte and the four bytes still in low_.
    for (int i = 0; i < 5; ++i) shiftLow();
}

Bcj2Streams bcj2TestEncode(const std::uint8_t* code, std::size_t size,
                           const Bcj2EncodeOptions& options) {
    Bcj2Streams s;
    Bcj2RangeEncoder rc(s.rangeCoded);
    std::vector<std::uint16_t> probabilities(258, 1024);
    const auto inside = [size](std::uint32_t, std::uint32_t target) { return target < size; };

    // The decoder's previous byte is always the previous byte of the code: a
    // converted target leaves its own last byte there.
    std::uint32_t previous = 0;
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t b = code[i++];
        s.main.push_back(b);
        const bool candidate = (b & 0xFE) == 0xE8 || (previous == 0x0F && (b & 0xF0) == 0x80);
        if (!candidate) {
            previous = b;
            continue;
        }
        if (i == size) break;  // the output ends with the opcode: no decision

        const std::size_t fieldBytes = size - i < 4 ? size - i : 4;
        std::uint32_t field = 0;
        for (std::size_t k = 0; k < fieldBytes; ++k)
            field |= static_cast<std::uint32_t>(code[i + k]) << (8 * k);
        const auto fieldPos = static_cast<std::uint32_t>(i);
        // An E8 at position 0 with field 5 has fieldPos 1, so the absolute target is 5 + 1 + 4 =
        // 10.
        const std::uint32_t absolute = field + fieldPos + 4;
        bool convert = false;
        if (fieldBytes == 4 || options.convertCutTargets)
            convert = options.convert ? options.convert(fieldPos - 1, absolute)
                                      : inside(fieldPos - 1, absolute);

        // E8 has one probability for each preceding byte value, while E9 and the 0F 8x jumps have
        // one each.
        const std::size_t index = b == 0xE8 ? previous : (b == 0xE9 ? 256 : 257);
        rc.encodeBit(probabilities[index], convert);
        if (!convert) {
            previous = b;
            continue;
        }
        std::vector<std::uint8_t>& targets = b == 0xE8 ? s.call : s.jump;
        for (int shift = 24; shift >= 0; shift -= 8)
            targets.push_back(static_cast<std::uint8_t>(absolute >> shift));
        i += fieldBytes;
        previous = code[i - 1];
    }
    rc.flush();
    return s;
}

}  // namespace qv::test
