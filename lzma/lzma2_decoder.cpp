/*
 * Decodes a stream of chunks, each headed by a control byte and either stored or LZMA-coded, into
 * the dictionary of one LzmaDecoder. lzma2Allocate sizes that decoder, lzma2BeginStream arms the
 * reset flags, and lzma2Decode then loops: header bytes go singly through consumeHeaderByte, chunk
 * bodies to lzmaAppendStored or lzmaDecode. Progress lives in Lzma2Decoder, so a call can stop for
 * lack of input or room and a later one continues. The need flags reject a chunk that relies on a
 * dictionary, state or properties not yet established.
 */
#include "lzma/lzma2_decoder.h"

#include "lzma/lzma2_internal.h"

namespace qv {

namespace {

// Meaningful for LZMA chunks only: 0 keeps everything, 1 resets the state, 2 also brings new
// properties, 3 resets the dictionary as well. Control 0xA0 gives 5 & 3 = 1.
constexpr std::uint32_t resetLevel(std::uint8_t control) {
    return (control >> 5) & 3;
}

constexpr std::uint32_t MaxChunkContextBits = 4;  // lc + lp of a chunk's properties

}  // namespace

ResultCode lzma2DictionarySize(std::uint8_t propertyByte, std::uint32_t& dictionarySize) {
    if (propertyByte > 40) return ResultCode::Unsupported;
    // The formula would need 2 << 31 here, which does not fit 32 bits.
    if (propertyByte == 40) {
        dictionarySize = 0xFFFFFFFF;
    } else {
        // Sizes alternate between 2 and 3 times a power of two: byte 0 gives 2 << 11 = 4096, byte
        // 1 gives 3 << 11 = 6144.
        dictionarySize = (2u | (propertyByte & 1u)) << (propertyByte / 2 + 11);
    }
    return ResultCode::Ok;
}

ResultCode lzma2Allocate(Lzma2Decoder& decoder, std::uint8_t propertyByte, Allocator& allocator) {
    std::uint32_t dictionarySize = 0;
    if (const ResultCode rc = lzma2DictionarySize(propertyByte, dictionarySize);
        rc != ResultCode::Ok)
        return rc;
    // lc 4, lp 0, pb 0: the largest literal coder count a chunk may select.
    const std::uint8_t properties[5] = {
        static_cast<std::uint8_t>(MaxChunkContextBits),
        static_cast<std::uint8_t>(dictionarySize),
        static_cast<std::uint8_t>(dictionarySize >> 8),
        static_cast<std::uint8_t>(dictionarySize >> 16),
        static_cast<std::uint8_t>(dictionarySize >> 24),
    };
    // Only the dictionary size set here lasts; a chunk's properties byte later replaces lc, lp and
    // pb.
    return lzmaAllocate(decoder.lzma, properties, sizeof properties, allocator);
}

void lzma2BeginStream(Lzma2Decoder& decoder) {
    decoder.phase = Lzma2Phase::ReadControl;
    // With all three flags set, the first chunk must have control 1 or at least 0xE0.
    decoder.needDictionaryReset = 1;
    decoder.needStateReset = 1;
    decoder.needProperties = 1;
    lzmaBeginStream(decoder.lzma);
}

Lzma2Phase consumeHeaderByte(Lzma2Decoder& decoder, std::uint8_t byte) {
    switch (decoder.phase) {
        case Lzma2Phase::ReadControl:
            decoder.controlByte = byte;
            if (byte == 0) return Lzma2Phase::StreamEnded;
            if (byte == 1 || byte == 2) {
                decoder.unpackedLeft = 0;
                return Lzma2Phase::ReadUnpackedHigh;
            }
            if (byte < 0x80) return Lzma2Phase::Corrupt;
            // The low five control bits are bits 16 to 20 of the size, so an LZMA chunk unpacks to
            // at most 2 MiB, a stored one to 64 KiB.
            decoder.unpackedLeft = static_cast<std::uint32_t>(byte & 0x1F) << 16;
            return Lzma2Phase::ReadUnpackedHigh;
        case Lzma2Phase::ReadUnpackedHigh:
            decoder.unpackedLeft |= static_cast<std::uint32_t>(byte) << 8;
            return Lzma2Phase::ReadUnpackedLow;
        case Lzma2Phase::ReadUnpackedLow:
            decoder.unpackedLeft |= byte;
            // Sizes are coded minus one: 0xFFFF means 65536, and an empty chunk cannot be
            // expressed.
            decoder.unpackedLeft += 1;
            return decoder.controlByte >= 0x80 ? Lzma2Phase::ReadPackedHigh
                                               : Lzma2Phase::ChunkStart;
        case Lzma2Phase::ReadPackedHigh:
            decoder.packedLeft = static_cast<std::uint32_t>(byte) << 8;
            return Lzma2Phase::ReadPackedLow;
        case Lzma2Phase::ReadPackedLow:
            decoder.packedLeft |= byte;
            decoder.packedLeft += 1;
            if (resetLevel(decoder.controlByte) >= 2) return Lzma2Phase::ReadProperties;
            return decoder.needProperties != 0 ? Lzma2Phase::Corrupt : Lzma2Phase::ChunkStart;
        case Lzma2Phase::ReadProperties: {
            const std::uint32_t lc = byte % 9u;
            const std::uint32_t lp = (byte / 9u) % 5u;
            // The byte is (pb * 5 + lp) * 9 + lc, at most 224; 93 gives lc 3, lp 0, pb 2. A larger
            // lc + lp would index past the allocated probabilities.
            if (byte > 224 || lc + lp > MaxChunkContextBits) return Lzma2Phase::Corrupt;
            decoder.lzma.properties.literalContextBits = lc;
            decoder.lzma.properties.literalPosBits = lp;
            decoder.lzma.properties.posBits = byte / 45u;
            decoder.needProperties = 0;
            return Lzma2Phase::ChunkStart;
        }
        default:
            return Lzma2Phase::Corrupt;
    }
}

ResultCode lzma2Decode(Lzma2Decoder& decoder, std::uint32_t dictionaryLimit,
                       const std::uint8_t* input, std::uint32_t& inputSize,
                       LzmaFinishMode finishMode, LzmaStatus& status) {
    const std::uint32_t available = inputSize;
    std::uint32_t used = 0;
    inputSize = 0;
    status = LzmaStatus::Unset;
    LzmaDecoder& lzma = decoder.lzma;

    while (decoder.phase != Lzma2Phase::StreamEnded) {
        const std::uint32_t start = lzma.writePos;
        if (decoder.phase == Lzma2Phase::Corrupt) return ResultCode::DataError;
        // In the other finish mode headers are still read at the limit, so an end byte after the
        // last chunk can be consumed.
        if (start == dictionaryLimit && finishMode == LzmaFinishMode::Any) {
            status = LzmaStatus::OutputLimit;
            return ResultCode::Ok;
        }
        if (decoder.phase != Lzma2Phase::ChunkStart && decoder.phase != Lzma2Phase::ChunkData) {
            if (used == available) {
                status = LzmaStatus::InputExhausted;
                return ResultCode::Ok;
            }
            decoder.phase = consumeHeaderByte(decoder, input[used++]);
            inputSize = used;
            continue;
        }

        std::uint32_t room = dictionaryLimit - start;
        const std::uint32_t left = available - used;
        LzmaFinishMode chunkFinish = LzmaFinishMode::Any;
        // When the chunk's end fits in the room, the LZMA decoder must finish exactly there;
        // otherwise it may pause mid-chunk.
        if (decoder.unpackedLeft <= room) {
            room = decoder.unpackedLeft;
            chunkFinish = LzmaFinishMode::End;
        }

        if (decoder.controlByte < 0x80) {
            if (left == 0) {
                status = LzmaStatus::InputExhausted;
                return ResultCode::Ok;
            }
            if (decoder.phase == Lzma2Phase::ChunkStart) {
                const bool resetDictionary = decoder.controlByte == 1;
                if (resetDictionary) {
                    // After a stored dictionary reset, the next LZMA chunk must bring its own
                    // state and properties.
                    decoder.needStateReset = 1;
                    decoder.needProperties = 1;
                } else if (decoder.needDictionaryReset != 0) {
                    return ResultCode::DataError;
                }
                decoder.needDictionaryReset = 0;
                lzmaRestart(lzma, resetDictionary, false);
            }
            const std::uint32_t count = left < room ? left : room;
            // Input and unpackedLeft are both nonzero here, so zero means the output is full while
            // the chunk still has data.
            if (count == 0) return ResultCode::DataError;
            lzmaAppendStored(lzma, input + used, count);
            used += count;
            inputSize = used;
            decoder.unpackedLeft -= count;
            decoder.phase =
                decoder.unpackedLeft == 0 ? Lzma2Phase::ReadControl : Lzma2Phase::ChunkData;
            continue;
        }

        if (decoder.phase == Lzma2Phase::ChunkStart) {
            const std::uint32_t level = resetLevel(decoder.controlByte);
            const bool resetDictionary = level == 3;
            const bool resetState = level > 0;
            if ((decoder.needDictionaryReset != 0 && !resetDictionary) ||
                (decoder.needStateReset != 0 && !resetState))
                return ResultCode::DataError;
            // Done once per chunk, since every LZMA chunk starts its range coder afresh; resuming
            // in ChunkData must not repeat it.
            lzmaRestart(lzma, resetDictionary, resetState);
            decoder.needDictionaryReset = 0;
            decoder.needStateReset = 0;
            decoder.phase = Lzma2Phase::ChunkData;
        }

        // Capped so that the LZMA decoder cannot read into the next chunk's header.
        std::uint32_t count = left < decoder.packedLeft ? left : decoder.packedLeft;
        const ResultCode rc =
            lzmaDecode(lzma, start + room, input + used, count, chunkFinish, status);
        // The counters are settled before the result is checked, so inputSize is also right on
        // failure.
        used += count;
        inputSize = used;
        decoder.packedLeft -= count;
        const std::uint32_t produced = lzma.writePos - start;
        decoder.unpackedLeft -= produced;
        if (rc != ResultCode::Ok) return rc;
        if (status == LzmaStatus::InputExhausted) return ResultCode::Ok;
        // The chunk's end is recognised on an extra pass that moves nothing: both sizes must be
        // used up and the range decoder's code must be zero, which CleanLimit reports.
        if (count == 0 && produced == 0) {
            if (status != LzmaStatus::CleanLimit || decoder.unpackedLeft != 0 ||
                decoder.packedLeft != 0)
                return ResultCode::DataError;
            decoder.phase = Lzma2Phase::ReadControl;
        }
        // A clean stop inside lzmaDecode ends at most a chunk, not the stream.
        if (status == LzmaStatus::CleanLimit) status = LzmaStatus::OutputLimit;
    }

    // Calling again after the end byte lands here directly and uses no input.
    status = LzmaStatus::StreamEnd;
    return ResultCode::Ok;
}

}  // namespace qv
