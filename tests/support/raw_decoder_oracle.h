#pragma once

// liblzma's raw decoders as a black-box reference for arbitrary (also broken)
// raw LZMA and LZMA2 streams and for the x86 and ARM decoding filters. Unlike
// reference_oracle.h these never abort: every outcome is reported.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::test {

enum class RawOutcome : std::uint8_t {
    End,          // the stream ended and was accepted
    Truncated,    // stopped before the end: input used up or output room filled
    Refused,      // the decoder reported corrupt data
    Unsupported,  // the decoder refused the settings before any data
};

struct RawDecodeResult {
    RawOutcome outcome = RawOutcome::Unsupported;
    std::size_t produced = 0;  // output bytes delivered
    std::size_t used = 0;      // input bytes taken
};

// Raw LZMA with a known output size: decoding stops after exactly `outSize`
// bytes, and an end marker is accepted there or before. `propsByte` is
// lc + 9 * lp + 45 * pb.
RawDecodeResult rawDecodeLzma(std::uint8_t propsByte, std::uint32_t dictionarySize,
                              const std::uint8_t* in, std::size_t inSize, std::uint8_t* out,
                              std::size_t outSize);

// Raw LZMA2 into `out`; `outCapacity` may exceed the size the caller expects
// so that a stream running past that size shows in `produced`.
RawDecodeResult rawDecodeLzma2(std::uint32_t dictionarySize, const std::uint8_t* in,
                               std::size_t inSize, std::uint8_t* out, std::size_t outCapacity);

enum class RawBranch : std::uint8_t { X86, Arm };

// The decoding direction of a branch filter over `data`, addresses counted
// from its first byte: the data travels as stored LZMA2 chunks through the
// chain filter + LZMA2. False if liblzma fails or returns another size.
bool rawBranchDecode(RawBranch filter, const std::vector<std::uint8_t>& data,
                     std::vector<std::uint8_t>& decoded);

// `data` as an LZMA2 stream of stored chunks (the first resets the
// dictionary) and the end byte.
std::vector<std::uint8_t> storedLzma2Stream(const std::vector<std::uint8_t>& data);

}  // namespace qv::test
