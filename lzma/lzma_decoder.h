#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/allocator.h"
#include "base/result.h"

namespace qv {

enum class LzmaFinishMode : std::uint8_t {
    Any = 0,  // the call may stop at the limit; more output may follow later
    End = 1,  // the limit is the end of the stream
};

enum class LzmaStatus : std::uint8_t {
    Unset = 0,           // nothing to report
    StreamEnd = 1,       // end marker decoded with a final code of 0
    OutputLimit = 2,     // stopped at the limit; the stream may go on
    InputExhausted = 3,  // every offered byte was used up and more are needed
    CleanLimit = 4,      // at the limit with nothing pending and a code of 0
};

struct LzmaProperties {
    std::uint32_t literalContextBits;  // lc, 0..8
    std::uint32_t literalPosBits;      // lp, 0..4
    std::uint32_t posBits;             // pb, 0..4
    std::uint32_t dictionarySize;      // at least 4096
};

// Largest number of input bytes one symbol can use, together with the
// normalisation that follows the last symbol of a run.
inline constexpr std::uint32_t LzmaMaxSymbolInput = 20;

// A ring this many bytes larger than the dictionary lets match copies write
// whole 16-byte steps, which may run up to 15 bytes past a match's end: those
// bytes lie further back than any valid match reaches until later output
// replaces them.
inline constexpr std::uint32_t LzmaRingSlack = 64;

// The ring for a dictionary: LzmaRingSlack larger, within 32 bits (a
// dictionary that close to 4 GiB gets no slack, and its copies none of the
// whole steps).
constexpr std::uint32_t lzmaRingSize(std::uint32_t dictionarySize) {
    return dictionarySize <= UINT32_MAX - LzmaRingSlack ? dictionarySize + LzmaRingSlack
                                                        : UINT32_MAX;
}

// Number of 16-bit probabilities that do not depend on lc and lp.
inline constexpr std::uint32_t LzmaFixedProbabilities = 1846;

// pendingMatchLength once the end marker has been decoded.
inline constexpr std::uint32_t LzmaStreamOver = 274;

// A resumable decoder writing into a dictionary buffer owned by the caller.
//
// The buffer is either linear or circular. Linear: it holds the whole output,
// writePos starts at 0 and only grows. Circular (a ring): the output is longer
// than dictionaryCapacity, which must then be at least
// properties.dictionarySize, so that every valid match source is still in the
// buffer. The owner drives a ring like this:
//   - every limit given to lzmaDecode (or lzma2Decode) lies in
//     [writePos, dictionaryCapacity]; any value in it may be chosen, with
//     finish mode End only for the limit at which the whole output ends;
//   - after a call the bytes from the old writePos up to the new one are
//     final and may be handed out; the owner never writes into the buffer;
//   - once writePos equals dictionaryCapacity the owner calls
//     lzmaWrapDictionary, which sets writePos to 0 and changes nothing else:
//     the buffer's contents, producedCount, a pending match, the carried
//     input and the LZMA2 chunk state stay valid, and decoding goes on with
//     the next call.
// Matches read their source across the ring's end, a match at the largest
// offset (dictionaryCapacity == dictionarySize) reads the byte it is about to
// overwrite, and literal contexts take the previous byte from the buffer's
// end after a wrap. Positions always come from producedCount, never from
// writePos. A call writes nothing at or past its limit; below it, bytes past
// writePos are the decoder's scratch: a match copy may write up to 15 bytes
// past the match's end, when the buffer is smaller than the dictionary or at
// least LzmaRingSlack larger.
struct LzmaDecoder {
    LzmaProperties properties;
    std::uint16_t* probabilities;  // owned; probabilityCount entries
    std::uint8_t* dictionary;      // borrowed from the owner
    const std::uint8_t* inputCursor;
    std::uint32_t rangeSize;
    std::uint32_t codeValue;
    std::uint32_t writePos;            // next byte written in `dictionary`
    std::uint32_t dictionaryCapacity;  // size of `dictionary` in bytes
    std::uint32_t producedCount;       // bytes since the last dictionary reset, mod 2^32
    std::uint32_t windowLimit;         // 0 until producedCount reaches dictionarySize
    std::uint32_t stateIndex;          // 0..11
    std::uint32_t recentOffsets[4];    // most recent first, each at least 1
    std::uint32_t pendingMatchLength;  // 0..273 bytes left of a cut match; LzmaStreamOver
    std::uint32_t needRangeStart;      // the next 5 input bytes start the range decoder
    std::uint32_t needModelReset;      // probabilities, offsets and state are reset first
    std::uint32_t probabilityCount;
    std::uint32_t carryLength;             // bytes held in carryBuffer
    std::uint32_t normalizeWithoutBranch;  // form of the next run, chosen by the last
    // One byte more than a symbol can use: the range decoder may read the
    // next input byte before it knows whether it takes it.
    std::uint8_t carryBuffer[LzmaMaxSymbolInput + 1];
};

static_assert(std::is_standard_layout_v<LzmaDecoder>);

// Number of probabilities for lc + lp = `contextBits`.
constexpr std::uint32_t lzmaProbabilityCount(std::uint32_t contextBits) {
    return LzmaFixedProbabilities + (768u << contextBits);
}

// Marks the decoder empty: no probabilities, no dictionary. Needed before the
// first lzmaAllocate.
void lzmaConstruct(LzmaDecoder& decoder);

// Reads the 5-byte property block: lc + 9 * lp + 45 * pb, then the dictionary
// size little-endian (raised to 4096). Bytes past the fifth are ignored.
ResultCode parseLzmaProperties(const std::uint8_t* bytes, std::uint32_t size,
                               LzmaProperties& properties);

// Sets the properties and obtains a probability array for them, keeping the
// current one when its size already fits. On failure the properties stay.
ResultCode lzmaAllocate(LzmaDecoder& decoder, const std::uint8_t* propertyBytes,
                        std::uint32_t propertySize, Allocator& allocator);

// Releases the probabilities; the dictionary belongs to the owner.
void lzmaFree(LzmaDecoder& decoder, Allocator& allocator);

// Starts a stream at dictionary index 0. The owner sets `dictionary` and
// `dictionaryCapacity` first: the whole output size, or for a ring at least
// the dictionary size.
void lzmaBeginStream(LzmaDecoder& decoder);

// Restarts the range decoder (5 new start bytes), dropping any pending match
// and carried input; optionally forgets the history and resets the model.
void lzmaRestart(LzmaDecoder& decoder, bool resetDictionary, bool resetState);

// Appends stored bytes as decoded output at writePos. They must fit below the
// caller's limit (lzma2Decode splits a stored chunk at every limit, the end
// of a ring included).
void lzmaAppendStored(LzmaDecoder& decoder, const std::uint8_t* bytes, std::uint32_t count);

// Moves writePos of a circular dictionary from its end back to 0. Only when
// writePos == dictionaryCapacity, and, if more output follows, the capacity
// is at least properties.dictionarySize. Everything else is kept, and the
// next decode call goes on where the last one stopped.
void lzmaWrapDictionary(LzmaDecoder& decoder);

// Decodes into the dictionary until writePos reaches `dictionaryLimit`, the
// input is used up, or the stream ends. `inputSize` holds the bytes offered on
// entry and the bytes used up on return, including any kept in the carry
// buffer (they must not be offered again). The result is Ok or DataError.
ResultCode lzmaDecode(LzmaDecoder& decoder, std::uint32_t dictionaryLimit,
                      const std::uint8_t* input, std::uint32_t& inputSize,
                      LzmaFinishMode finishMode, LzmaStatus& status);

}  // namespace qv
