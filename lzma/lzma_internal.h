#pragma once

// Symbol level of the LZMA decoder, shared by lzma_decoder.cpp and its tests.

#include <cstdint>

#include "base/result.h"
#include "lzma/lzma_decoder.h"

namespace qv {

// Layout of the probability array, in entries.
namespace lzma_layout {
inline constexpr std::uint32_t LiteralOrMatch = 0;      // state * 16 + position state
inline constexpr std::uint32_t UseRecentOffset = 192;   // state
inline constexpr std::uint32_t BeyondRecent0 = 204;     // state
inline constexpr std::uint32_t BeyondRecent1 = 216;     // state
inline constexpr std::uint32_t BeyondRecent2 = 228;     // state
inline constexpr std::uint32_t Recent0Long = 240;       // state * 16 + position state
inline constexpr std::uint32_t SlotTrees = 432;         // length state * 64 + node
inline constexpr std::uint32_t MidDistanceTrees = 688;  // base - slot - 1 + node
inline constexpr std::uint32_t AlignTree = 802;         // node 1..15
inline constexpr std::uint32_t MatchLengths = 818;
inline constexpr std::uint32_t RepeatLengths = 1332;
inline constexpr std::uint32_t LiteralCoders = 1846;  // context * 768 + node

// Inside a length coder.
inline constexpr std::uint32_t LengthChoice = 0;
inline constexpr std::uint32_t LengthChoice2 = 1;
inline constexpr std::uint32_t LengthLow = 2;    // + position state * 8
inline constexpr std::uint32_t LengthMid = 130;  // + position state * 8
inline constexpr std::uint32_t LengthHigh = 258;
inline constexpr std::uint32_t LengthCoderSize = 514;
}  // namespace lzma_layout

static_assert(lzma_layout::LiteralCoders == LzmaFixedProbabilities);
static_assert(lzma_layout::RepeatLengths + lzma_layout::LengthCoderSize ==
              lzma_layout::LiteralCoders);

enum class ProbeResult : std::uint8_t { NeedMore = 0, Literal = 1, Match = 2, Repeat = 3 };

// codeValue = bytes 1..4 big-endian, rangeSize = 0xFFFFFFFF. Byte 0 is
// checked by the caller.
void startRangeDecoder(LzmaDecoder& decoder, const std::uint8_t* fiveBytes);

// Sets the probabilities in use to 1024, the offsets to 1 and the state to 0.
void resetModel(LzmaDecoder& decoder);

// Writes bytes of a match cut short by an earlier limit, up to `limit`.
void flushPendingMatch(LzmaDecoder& decoder, std::uint32_t limit);

// Classifies the next symbol from at most `count` bytes at `bytes`; NeedMore
// when they do not hold all of it. Changes nothing.
ProbeResult probeNextSymbol(const LzmaDecoder& decoder, const std::uint8_t* bytes,
                            std::uint32_t count);

// The symbol loop: decodes from inputCursor up to dictionary index `limit`,
// starting a symbol only while inputCursor is below `inputLimit`. The first
// symbol is always decoded. Either 20 readable bytes follow every position
// below `inputLimit`, or the probe has shown that the one symbol fits.
ResultCode decodeSymbols(LzmaDecoder& decoder, std::uint32_t limit, const std::uint8_t* inputLimit);

// decodeSymbols in runs that stop exactly where producedCount reaches the
// dictionary size, so that windowLimit is set at the right byte.
ResultCode decodeRun(LzmaDecoder& decoder, std::uint32_t limit, const std::uint8_t* inputLimit);

}  // namespace qv
