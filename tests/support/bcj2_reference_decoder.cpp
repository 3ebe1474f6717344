#include "tests/support/bcj2_reference_decoder.h"

#include <array>
#include <stdexcept>

namespace qv::test {

namespace {

constexpr std::uint32_t ProbabilityOne = 2048;  // probabilities count zeros out of this
constexpr std::uint32_t ProbabilityStart = 1024;
constexpr std::uint32_t AdaptShift = 5;
constexpr std::uint32_t BoundShift = 11;
constexpr std::uint32_t NormaliseBelow = 1u << 24;
constexpr std::size_t StartBytes = 5;

// Probability slots: 0..255 for E8 by the byte before it, then E9, then 0F 8x.
constexpr std::size_t SlotE9 = 256;
constexpr std::size_t SlotConditional = 257;
constexpr std::size_t SlotCount = 258;

// One input stream with a read position; every read is checked.
class Stream {
  public:
    explicit Stream(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t left() const { return bytes_.size() - pos_; }

    // The byte at the read position, not yet counted as read.
    std::uint8_t peek() const {
        if (pos_ >= bytes_.size()) throw std::logic_error("bcj2 reference: peek past the end");
        return bytes_[pos_];
    }

    std::uint8_t take() {
        const std::uint8_t b = peek();
        ++pos_;
        return b;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

bool isCandidate(std::uint8_t previous, std::uint8_t b) {
    if (b == 0xE8 || b == 0xE9) return true;
    return previous == 0x0F && b >= 0x80 && b <= 0x8F;
}

}  // namespace

ReferenceBcj2Result referenceDecodeBcj2(std::span<const std::uint8_t> mainBytes,
                                        std::span<const std::uint8_t> callBytes,
                                        std::span<const std::uint8_t> jumpBytes,
                                        std::span<const std::uint8_t> rangeCodedBytes,
                                        std::uint32_t outputSize, std::uint8_t fill) {
    ReferenceBcj2Result r;
    r.output.assign(outputSize, fill);
    Stream main(mainBytes), call(callBytes), jump(jumpBytes), rangeCoded(rangeCodedBytes);

    std::array<std::uint16_t, SlotCount> probabilities;
    probabilities.fill(ProbabilityStart);
    std::uint8_t previous = 0;
    std::size_t outPos = 0;

    const auto fail = [&r, &outPos] {
        r.result = ResultCode::DataError;
        r.written = outPos;
        return r;
    };
    const auto write = [&r, &outPos](std::uint8_t b) { r.output.at(outPos++) = b; };
    const auto outputFull = [&outPos, outputSize] { return outPos == outputSize; };

    // The range decoder's start: five bytes, the first of which is shifted
    // out of the 32-bit code again.
    std::uint32_t range = 0xFFFFFFFF;
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < StartBytes; ++i) {
        if (rangeCoded.left() == 0) return fail();
        code = (code << 8) | rangeCoded.take();
    }

    while (!outputFull()) {
        if (main.left() == 0) return fail();

        // The next main byte goes to the output before it is classified.
        const std::uint8_t b = main.peek();
        write(b);
        if (!isCandidate(previous, b)) {
            main.take();
            previous = b;
            continue;
        }
        // A candidate as the last output byte takes no decision.
        if (outputFull()) break;
        main.take();

        std::uint16_t& probability = b == 0xE8   ? probabilities.at(previous)
                                     : b == 0xE9 ? probabilities.at(SlotE9)
                                                 : probabilities.at(SlotConditional);
        const std::uint32_t p = probability;
        const std::uint32_t bound = (range >> BoundShift) * p;
        bool converted;
        if (code < bound) {
            range = bound;
            probability = static_cast<std::uint16_t>(p + ((ProbabilityOne - p) >> AdaptShift));
            converted = false;
        } else {
            range -= bound;
            code -= bound;
            probability = static_cast<std::uint16_t>(p - (p >> AdaptShift));
            converted = true;
        }
        if (range < NormaliseBelow) {
            if (rangeCoded.left() == 0) return fail();
            range <<= 8;
            code = (code << 8) | rangeCoded.take();
        }

        if (!converted) {
            // The target bytes, if any, follow in the main stream.
            previous = b;
            continue;
        }

        Stream& targets = b == 0xE8 ? call : jump;
        if (targets.left() < 4) return fail();
        std::uint32_t absolute = 0;
        for (int i = 0; i < 4; ++i) absolute = (absolute << 8) | targets.take();
        // Relative to the address after the 4-byte field, which starts at outPos.
        const std::uint32_t relative = absolute - static_cast<std::uint32_t>(outPos + 4);
        for (int i = 0; i < 4; ++i) {
            if (outputFull()) break;
            write(static_cast<std::uint8_t>(relative >> (8 * i)));
        }
        previous = static_cast<std::uint8_t>(relative >> 24);
    }

    r.result = ResultCode::Ok;
    r.written = outPos;
    return r;
}

}  // namespace qv::test
