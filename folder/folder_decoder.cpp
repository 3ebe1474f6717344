#include "folder/folder_decoder.h"

#include <cstring>

#include "lzma/lzma2_decoder.h"
#include "lzma/lzma_decoder.h"

namespace qv {

namespace {

constexpr std::uint64_t High32 = 0xFFFFFFFF00000000ull;

bool isPrimaryMethod(std::uint64_t id) {
    return id == MethodCopy || id == MethodLzma2 || id == MethodLzma || id == MethodPpmd;
}

bool isPrimaryCoder(const CoderInfo& coder) {
    return coder.inputCount == 1 && coder.outputCount == 1 && (coder.methodId & High32) == 0 &&
           isPrimaryMethod(coder.methodId);
}

bool isBindPair(const BindPair& pair, std::uint32_t input, std::uint32_t output) {
    return pair.inputIndex == input && pair.outputIndex == output;
}

// Scratch memory of the BCJ2 graph: slot 0 holds the call stream, slot 1 the
// jump stream, slot 2 the range-coded stream.
struct ScratchBuffers {
    std::uint8_t* blocks[3];
    std::uint32_t sizes[3];
};

ResultCode decodeCopyCoder(std::uint64_t packedSize, LookAheadInput& input, std::uint8_t* target) {
    std::uint64_t remaining = packedSize;
    while (remaining != 0) {
        std::uint32_t size =
            remaining < coderInputLimit ? static_cast<std::uint32_t>(remaining) : coderInputLimit;
        const std::uint8_t* bytes = nullptr;
        if (const ResultCode rc = inputLook(input, bytes, size); rc != ResultCode::Ok) return rc;
        if (size == 0) return ResultCode::InputEnded;
        std::memcpy(target, bytes, size);
        target += size;
        remaining -= size;
        if (const ResultCode rc = inputSkip(input, size); rc != ResultCode::Ok) return rc;
    }
    return ResultCode::Ok;
}

// Feeds an LZMA or LZMA2 decoder from its packed stream until it stops making
// progress. The stream must produce the whole target, end with an accepted
// status and use up its whole packed stream.
template <typename DecodeCall>
ResultCode driveLzmaFamily(const LzmaDecoder& lzma, std::uint64_t packedSize, LookAheadInput& input,
                           std::uint32_t targetSize, bool acceptCleanLimit, DecodeCall decode) {
    std::uint64_t remaining = packedSize;
    for (;;) {
        std::uint32_t size =
            remaining < coderInputLimit ? static_cast<std::uint32_t>(remaining) : coderInputLimit;
        const std::uint8_t* bytes = nullptr;
        if (const ResultCode rc = inputLook(input, bytes, size); rc != ResultCode::Ok) return rc;
        const std::uint32_t before = lzma.writePos;
        std::uint32_t used = size;
        LzmaStatus status = LzmaStatus::Unset;
        if (const ResultCode rc = decode(bytes, used, status); rc != ResultCode::Ok) return rc;
        remaining -= used;
        const bool full = lzma.writePos == targetSize;
        // A full target reported with InputExhausted is looked at again: its
        // piece ended just before the end of the stream.
        if ((used == 0 && lzma.writePos == before) ||
            (full && status != LzmaStatus::InputExhausted)) {
            const bool accepted = status == LzmaStatus::StreamEnd ||
                                  (acceptCleanLimit && status == LzmaStatus::CleanLimit);
            return full && used == size && remaining == 0 && accepted ? ResultCode::Ok
                                                                      : ResultCode::DataError;
        }
        if (const ResultCode rc = inputSkip(input, used); rc != ResultCode::Ok) return rc;
    }
}

ResultCode decodeLzmaCoder(const CoderInfo& coder, std::uint64_t packedSize, LookAheadInput& input,
                           std::uint8_t* target, std::uint32_t targetSize, Allocator& allocator) {
    LzmaDecoder decoder;
    lzmaConstruct(decoder);
    ResultCode rc = lzmaAllocate(decoder, coder.properties.data, coder.properties.size, allocator);
    if (rc == ResultCode::Ok) {
        decoder.dictionary = target;
        decoder.dictionaryCapacity = targetSize;
        lzmaBeginStream(decoder);
        rc = driveLzmaFamily(
            decoder, packedSize, input, targetSize, true,
            [&](const std::uint8_t* bytes, std::uint32_t& used, LzmaStatus& status) {
                return lzmaDecode(decoder, targetSize, bytes, used, LzmaFinishMode::End, status);
            });
    }
    lzmaFree(decoder, allocator);
    return rc;
}

ResultCode decodeLzma2Coder(const CoderInfo& coder, std::uint64_t packedSize, LookAheadInput& input,
                            std::uint8_t* target, std::uint32_t targetSize, Allocator& allocator) {
    if (coder.properties.size != 1) return ResultCode::DataError;
    Lzma2Decoder decoder;
    lzmaConstruct(decoder.lzma);
    ResultCode rc = lzma2Allocate(decoder, coder.properties.data[0], allocator);
    if (rc == ResultCode::Ok) {
        decoder.lzma.dictionary = target;
        decoder.lzma.dictionaryCapacity = targetSize;
        lzma2BeginStream(decoder);
        rc = driveLzmaFamily(
            decoder.lzma, packedSize, input, targetSize, false,
            [&](const std::uint8_t* bytes, std::uint32_t& used, LzmaStatus& status) {
                return lzma2Decode(decoder, targetSize, bytes, used, LzmaFinishMode::End, status);
            });
    }
    lzmaFree(decoder.lzma, allocator);
    return rc;
}

ResultCode runPrimaryCoder(const CoderInfo& coder, std::uint64_t packedSize, LookAheadInput& input,
                           std::uint8_t* target, std::uint32_t targetSize, Allocator& allocator) {
    switch (coder.methodId) {
        case MethodCopy:
            if (packedSize != targetSize) return ResultCode::DataError;
            return decodeCopyCoder(packedSize, input, target);
        case MethodLzma:
            return decodeLzmaCoder(coder, packedSize, input, target, targetSize, allocator);
        case MethodLzma2:
            return decodeLzma2Coder(coder, packedSize, input, target, targetSize, allocator);
        default:
            return ResultCode::Unsupported;
    }
}

ResultCode runFolderCoders(const Folder& folder, const std::uint64_t* packedSizes,
                           LookAheadInput& input, std::uint64_t startPosition, std::uint8_t* output,
                           std::uint32_t outputSize, Allocator& allocator,
                           ScratchBuffers& scratch) {
    if (const ResultCode rc = checkSupportedFolder(folder); rc != ResultCode::Ok) return rc;
    const bool bcj2Graph = folder.coderCount == 4;
    for (std::uint32_t ci = 0; ci < folder.coderCount; ++ci) {
        const CoderInfo& coder = folder.coders[ci];
        if (isPrimaryMethod(coder.methodId & 0xFFFFFFFFu)) {
            std::uint32_t si = 0;
            std::uint8_t* target = output;
            std::uint32_t targetSize = outputSize;
            if (bcj2Graph) {
                static constexpr std::uint32_t StreamOfCoder[3] = {3, 2, 0};
                if (ci > 2) return ResultCode::Unsupported;
                si = StreamOfCoder[ci];
                const std::uint64_t u = folder.outputSizes[ci];
                if (ci < 2) {
                    if (u > UINT32_MAX) return ResultCode::OutOfMemory;
                    const std::uint32_t slot = 1 - ci;
                    scratch.sizes[slot] = static_cast<std::uint32_t>(u);
                    scratch.blocks[slot] =
                        static_cast<std::uint8_t*>(allocBytes(allocator, scratch.sizes[slot]));
                    if (scratch.blocks[slot] == nullptr && u != 0) return ResultCode::OutOfMemory;
                    target = scratch.blocks[slot];
                    targetSize = scratch.sizes[slot];
                } else {
                    if (u > outputSize) return ResultCode::BadParameter;
                    targetSize = static_cast<std::uint32_t>(u);
                    target = output + (outputSize - targetSize);
                }
            }
            if (const ResultCode rc = seekTo(input, startPosition + sumPackSizes(packedSizes, si));
                rc != ResultCode::Ok)
                return rc;
            if (const ResultCode rc =
                    runPrimaryCoder(coder, packedSizes[si], input, target, targetSize, allocator);
                rc != ResultCode::Ok)
                return rc;
        } else if (coder.methodId == MethodBcj2) {
            return ResultCode::Unsupported;
        } else if (ci == 1) {
            return ResultCode::Unsupported;
        } else {
            return ResultCode::Unsupported;
        }
    }
    return ResultCode::Ok;
}

}  // namespace

ResultCode checkSupportedFolder(const Folder& folder) {
    const std::uint32_t count = folder.coderCount;
    if (count < 1 || count > 4 || count == 3 || !isPrimaryCoder(folder.coders[0]))
        return ResultCode::Unsupported;
    if (count == 1) {
        if (folder.packedStreamCount != 1 || folder.packedStreamInputs[0] != 0 ||
            folder.bindPairCount != 0)
            return ResultCode::Unsupported;
        return ResultCode::Ok;
    }
    if (count == 2) {
        const CoderInfo& filter = folder.coders[1];
        const std::uint64_t low = filter.methodId & 0xFFFFFFFFu;
        if ((filter.methodId & High32) != 0 || filter.inputCount != 1 || filter.outputCount != 1 ||
            folder.packedStreamCount != 1 || folder.packedStreamInputs[0] != 0 ||
            folder.bindPairCount != 1 || !isBindPair(folder.bindPairs[0], 1, 0) ||
            (low != MethodX86 && low != MethodArm))
            return ResultCode::Unsupported;
        return ResultCode::Ok;
    }
    const CoderInfo& bcj2 = folder.coders[3];
    if (!isPrimaryCoder(folder.coders[1]) || !isPrimaryCoder(folder.coders[2]) ||
        bcj2.methodId != MethodBcj2 || bcj2.inputCount != 4 || bcj2.outputCount != 1 ||
        folder.packedStreamCount != 4 || folder.packedStreamInputs[0] != 2 ||
        folder.packedStreamInputs[1] != 6 || folder.packedStreamInputs[2] != 1 ||
        folder.packedStreamInputs[3] != 0 || folder.bindPairCount != 3 ||
        !isBindPair(folder.bindPairs[0], 5, 0) || !isBindPair(folder.bindPairs[1], 4, 1) ||
        !isBindPair(folder.bindPairs[2], 3, 2))
        return ResultCode::Unsupported;
    return ResultCode::Ok;
}

std::uint64_t sumPackSizes(const std::uint64_t* packedSizes, std::uint32_t count) {
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < count; ++i) sum += packedSizes[i];
    return sum;
}

ResultCode decodeFolder(const Folder& folder, const std::uint64_t* packedSizes,
                        LookAheadInput& input, std::uint64_t startPosition, std::uint8_t* output,
                        std::uint32_t outputSize, Allocator& allocator) {
    ScratchBuffers scratch{};
    const ResultCode rc = runFolderCoders(folder, packedSizes, input, startPosition, output,
                                          outputSize, allocator, scratch);
    for (std::uint8_t* block : scratch.blocks) freeBytes(allocator, block);
    return rc;
}

}  // namespace qv
