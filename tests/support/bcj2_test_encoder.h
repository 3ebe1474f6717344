#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qv::test {

// The four streams that the BCJ2 decoder takes.
struct Bcj2Streams {
    std::vector<std::uint8_t> main;
    std::vector<std::uint8_t> call;        // big-endian absolute targets of E8
    std::vector<std::uint8_t> jump;        // big-endian absolute targets of E9 and 0F 8x
    std::vector<std::uint8_t> rangeCoded;  // one decision bit per candidate opcode
};

struct Bcj2EncodeOptions {
    // Whether the candidate opcode at `opcodePos` has its target moved to the
    // call or jump stream; `absoluteTarget` is the field plus the address of the
    // next instruction. Empty: convert when the target lies inside the code.
    std::function<bool(std::uint32_t opcodePos, std::uint32_t absoluteTarget)> convert;
    // A candidate followed by only 1 to 3 bytes is normally left unconverted;
    // when set, the policy is asked for it too (missing field bytes count as 0),
    // and a converted one ends the output inside its target.
    bool convertCutTargets = false;
};

// The inverse of the BCJ2 decoder: splits x86 code into the four streams, with
// the decoder's candidate rules and its 258 adaptive probabilities.
Bcj2Streams bcj2TestEncode(const std::uint8_t* code, std::size_t size,
                           const Bcj2EncodeOptions& options = {});

inline Bcj2Streams bcj2TestEncode(const std::vector<std::uint8_t>& code,
                                  const Bcj2EncodeOptions& options = {}) {
    return bcj2TestEncode(code.data(), code.size(), options);
}

// Adaptive binary range encoder matching the decoder's: 11-bit probabilities
// that move by 1/32, carry propagation through a cached byte and a run of 0xFF.
class Bcj2RangeEncoder {
  public:
    explicit Bcj2RangeEncoder(std::vector<std::uint8_t>& out) : out_(out) {}

    void encodeBit(std::uint16_t& probability, bool bit);
    // Writes the last bytes; the stream then starts with the 0 byte that the
    // decoder shifts out.
    void flush();

  private:
    void shiftLow();

    std::vector<std::uint8_t>& out_;
    std::uint64_t low_ = 0;
    std::uint32_t range_ = 0xFFFFFFFF;
    std::uint8_t cache_ = 0;
    std::uint64_t cacheSize_ = 1;
};

}  // namespace qv::test
