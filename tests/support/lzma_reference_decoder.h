#pragma once

// Plain reference decoders of LZMA and LZMA2 streams, for differential tests
// of the decoders in lzma/. They follow the format's decoding rules step by
// step, written for clarity rather than speed: one range decoder bit at a
// time, byte-by-byte match copies, bounds-checked input, and no code shared
// with lzma/ (only its public status and finish-mode types). They keep the
// same call contract as lzmaDecode and lzma2Decode: a call takes a piece of
// input and an output limit, and reports a result, a status and the number of
// offered bytes it used up, which may include bytes kept across calls in a
// carry buffer at a symbol boundary. The output buffer is always linear: it
// holds the whole output, from index 0 up to writePos().

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "lzma/lzma_decoder.h"

namespace qv::test {

class ReferenceLzmaDecoder {
  public:
    // Property block: lc + 9 * lp + 45 * pb (at most 224), then the
    // dictionary size little-endian (raised to 4096). Fewer than 5 bytes or a
    // first byte above 224: Unsupported, nothing changed.
    ResultCode setProperties(const std::uint8_t* bytes, std::uint32_t size);

    // Replaces lc, lp and pb and keeps the dictionary size (an LZMA2
    // properties byte). The probabilities must already be large enough.
    void setLiteralProperties(std::uint32_t lc, std::uint32_t lp, std::uint32_t pb);

    // A new zeroed output buffer of `capacity` bytes, writePos 0, and the
    // restart of a stream with its dictionary and state reset.
    void beginStream(std::uint32_t capacity);

    // The next input bytes start a new range decoder; a pending match and
    // carried input are dropped. A dictionary reset forgets the history; a
    // dictionary or state reset makes the next symbol reset the model.
    void restart(bool resetDictionary, bool resetState);

    // Appends stored (uncompressed) bytes at writePos; they must fit.
    void appendStored(const std::uint8_t* bytes, std::uint32_t count);

    // Decodes until writePos reaches `limit` (at most the capacity), the
    // input is used up or the stream ends; `inputSize` holds the bytes
    // offered on entry and the bytes used up on return.
    ResultCode decode(std::uint32_t limit, const std::uint8_t* input, std::uint32_t& inputSize,
                      LzmaFinishMode mode, LzmaStatus& status);

    std::uint32_t writePos() const { return coder_.writePos; }

    const std::uint8_t* output() const { return dictionary_.data(); }

  private:
    enum class SymbolKind : std::uint8_t { Literal, Match, ShortRepeat, LongRepeat };

    // What the next symbol is, if the bytes offered hold all of it.
    enum class Probe : std::uint8_t { NeedMore, Literal, Match, Repeat };

    // One symbol as read from the range decoder, before it is applied.
    struct Symbol {
        SymbolKind kind = SymbolKind::Literal;
        std::uint8_t byte = 0;           // Literal
        std::uint32_t lengthSymbol = 0;  // Match, LongRepeat: length - 2
        std::uint32_t distance = 0;      // Match: offset - 1; 0xFFFFFFFF marks the end
        std::uint32_t repeatIndex = 0;   // LongRepeat: which recent offset, 0..3
    };

    // Fields the symbol loop works on in a copy, stored back only when a
    // run succeeds.
    struct CoderState {
        std::uint32_t rangeSize = 0;
        std::uint32_t codeValue = 0;
        std::uint32_t writePos = 0;
        std::uint32_t producedCount = 0;  // bytes since the last dictionary reset, mod 2^32
        std::uint32_t windowLimit = 0;    // 0, or dictionarySize once that many were produced
        std::uint32_t stateIndex = 0;     // 0..11
        std::uint32_t recentOffsets[4] = {1, 1, 1, 1};
    };

    class RangeDecoder;

    std::uint32_t usedProbabilities() const;
    void resetModel();
    std::uint32_t sourceIndex(std::uint32_t position, std::uint32_t offset) const;
    Symbol readSymbol(RangeDecoder& range, const CoderState& coder);
    std::uint32_t readLength(RangeDecoder& range, std::uint32_t coderBase, std::uint32_t posState);
    std::uint32_t readDistance(RangeDecoder& range, std::uint32_t lengthSymbol);
    ResultCode decodeSymbols(std::uint32_t limit, const std::uint8_t* inputLimit,
                             const std::uint8_t* inputEnd);
    ResultCode decodeRun(std::uint32_t limit, const std::uint8_t* inputLimit,
                         const std::uint8_t* inputEnd);
    void flushPendingMatch(std::uint32_t limit);
    Probe probeNextSymbol(const std::uint8_t* bytes, std::uint32_t count);

    std::uint32_t lc_ = 3;
    std::uint32_t lp_ = 0;
    std::uint32_t pb_ = 2;
    std::uint32_t dictionarySize_ = 4096;
    std::vector<std::uint16_t> probabilities_;
    std::vector<std::uint8_t> dictionary_;
    CoderState coder_;
    const std::uint8_t* inputCursor_ = nullptr;
    std::uint32_t pendingMatchLength_ = 0;  // 0..273 bytes of a cut match; 274: stream over
    bool needRangeStart_ = true;
    bool needModelReset_ = true;
    std::uint8_t carry_[20] = {};
    std::uint32_t carryLength_ = 0;
};

class ReferenceLzma2Decoder {
  public:
    // Dictionary property byte 0..40; above 40: Unsupported.
    ResultCode setProperty(std::uint8_t property);

    void beginStream(std::uint32_t capacity);

    // Same contract as ReferenceLzmaDecoder::decode.
    ResultCode decode(std::uint32_t limit, const std::uint8_t* input, std::uint32_t& inputSize,
                      LzmaFinishMode mode, LzmaStatus& status);

    std::uint32_t writePos() const { return lzma_.writePos(); }

    const std::uint8_t* output() const { return lzma_.output(); }

  private:
    enum class Phase : std::uint8_t {
        ReadControl,
        ReadUnpackedHigh,
        ReadUnpackedLow,
        ReadPackedHigh,
        ReadPackedLow,
        ReadProperties,
        ChunkStart,
        ChunkData,
        StreamEnded,
        Corrupt,
    };

    Phase headerByte(std::uint8_t byte);

    ReferenceLzmaDecoder lzma_;
    std::uint32_t packedLeft_ = 0;
    std::uint32_t unpackedLeft_ = 0;
    Phase phase_ = Phase::ReadControl;
    std::uint8_t control_ = 0;
    bool needDictionaryReset_ = true;
    bool needStateReset_ = true;
    bool needProperties_ = true;
};

}  // namespace qv::test
