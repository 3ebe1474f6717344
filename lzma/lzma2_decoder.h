#pragma once

#include <cstdint>

#include "base/allocator.h"
#include "base/result.h"
#include "lzma/lzma_decoder.h"

namespace qv {

enum class Lzma2Phase : std::uint32_t {
    ReadControl = 0,   // next byte: a chunk's control byte
    ReadUnpackedHigh,  // high byte of the unpacked size field
    ReadUnpackedLow,
    ReadPackedHigh,  // high byte of the packed size field (LZMA chunks)
    ReadPackedLow,
    ReadProperties,  // properties byte (LZMA chunks that reset the state and properties)
    ChunkStart,      // header complete, no data used yet
    ChunkData,
    StreamEnded,  // final: the end-of-stream byte was read
    Corrupt,      // final: a header byte was invalid
};

// A chunked stream of stored and LZMA chunks decoded through one embedded
// LzmaDecoder, which also keeps the dictionary.
struct Lzma2Decoder {
    LzmaDecoder lzma;
    std::uint32_t packedLeft;    // bytes of the LZMA chunk not yet given to `lzma`
    std::uint32_t unpackedLeft;  // bytes of the chunk not yet produced
    Lzma2Phase phase;
    std::uint8_t controlByte;
    std::uint32_t needDictionaryReset;  // the next chunk must reset the dictionary
    std::uint32_t needStateReset;       // the next LZMA chunk must reset the state
    std::uint32_t needProperties;       // the next LZMA chunk must carry properties
};

// Dictionary size of property byte 0..40.
ResultCode lzma2DictionarySize(std::uint8_t propertyByte, std::uint32_t& dictionarySize);

// Sizes the embedded decoder's probabilities for lc + lp = 4, the most a chunk
// may select, so they are never reallocated between chunks. Call
// lzmaConstruct(decoder.lzma) first and lzmaFree(decoder.lzma) at the end.
ResultCode lzma2Allocate(Lzma2Decoder& decoder, std::uint8_t propertyByte, Allocator& allocator);

// Starts a stream; the owner has set lzma.dictionary and lzma.dictionaryCapacity.
void lzma2BeginStream(Lzma2Decoder& decoder);

// Same contract as lzmaDecode, the circular dictionary included (the owner
// wraps it with lzmaWrapDictionary(decoder.lzma)): `inputSize` holds the bytes
// offered on entry and the bytes used up on return; StreamEnd once the end
// byte is read. Stored chunks and dictionary resets may fall anywhere in the
// ring; a chunk is split at every limit.
ResultCode lzma2Decode(Lzma2Decoder& decoder, std::uint32_t dictionaryLimit,
                       const std::uint8_t* input, std::uint32_t& inputSize,
                       LzmaFinishMode finishMode, LzmaStatus& status);

}  // namespace qv
