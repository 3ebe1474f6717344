#include "folder/folder_decoder.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "base/pull_source.h"
#include "filters/bcj2_decoder.h"
#include "filters/branch_converters.h"
#include "folder/folder_stream.h"
#include "lzma/lzma2_decoder.h"
#include "lzma/lzma_decoder.h"
#include "ppmd/ppmd_decoder.h"
#include "ppmd/ppmd_model.h"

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

// The PPMd range decoder's byte source over the look-ahead input. It never
// looks beyond what the range decoder pulls, so at most the current look is
// unconsumed when decoding ends.
struct PpmdByteReader {
    PpmdByteSource source;  // first member: the record's address is the object's
    const std::uint8_t* cursor;
    const std::uint8_t* lookEnd;
    const std::uint8_t* lookStart;
    std::uint64_t consumedBefore;
    bool exhausted;
    ResultCode streamResult;
    LookAheadInput* lookInput;
};

static_assert(std::is_standard_layout_v<PpmdByteReader>);
static_assert(offsetof(PpmdByteReader, source) == 0);

// Requests of this size are served with whatever the look-ahead buffer holds.
constexpr std::uint32_t ppmdLookLimit = 0x2000000;

std::uint8_t pullByte(PpmdByteSource* self) {
    PpmdByteReader& reader = *reinterpret_cast<PpmdByteReader*>(self);
    if (reader.cursor != reader.lookEnd) return *reader.cursor++;
    if (reader.streamResult != ResultCode::Ok) {
        reader.exhausted = true;
        return 0;
    }
    const auto taken = static_cast<std::uint32_t>(reader.lookEnd - reader.lookStart);
    reader.consumedBefore += taken;
    reader.streamResult = inputSkip(*reader.lookInput, taken);
    std::uint32_t size = ppmdLookLimit;
    const std::uint8_t* bytes = nullptr;
    if (reader.streamResult == ResultCode::Ok)
        reader.streamResult = inputLook(*reader.lookInput, bytes, size);
    else
        size = 0;
    reader.lookStart = bytes;
    reader.cursor = bytes;
    reader.lookEnd = bytes + size;
    if (size == 0) {
        reader.exhausted = true;
        return 0;
    }
    return *reader.cursor++;
}

ResultCode runPpmd(PpmdModel& model, PpmdByteReader& reader, std::uint64_t packedSize,
                   std::uint8_t* target, std::uint32_t targetSize) {
    const auto readerFailure = [&reader] {
        return reader.streamResult != ResultCode::Ok ? reader.streamResult : ResultCode::DataError;
    };
    PpmdRangeDecoder range{.range = 0, .code = 0, .byteSource = &reader.source};
    if (!rangeStart(range)) return ResultCode::DataError;
    if (reader.exhausted) return readerFailure();
    for (std::uint32_t i = 0; i < targetSize; ++i) {
        const int symbol = ppmdDecodeSymbol(model, range);
        if (symbol < 0 || reader.exhausted) return readerFailure();
        target[i] = static_cast<std::uint8_t>(symbol);
    }
    const std::uint64_t consumed =
        reader.consumedBefore + static_cast<std::uint64_t>(reader.cursor - reader.lookStart);
    return consumed == packedSize && range.code == 0 ? ResultCode::Ok : ResultCode::DataError;
}

ResultCode decodePpmdCoder(const CoderInfo& coder, std::uint64_t packedSize, LookAheadInput& input,
                           std::uint8_t* target, std::uint32_t targetSize, Allocator& allocator) {
    if (coder.properties.size != 5) return ResultCode::Unsupported;
    const std::uint8_t* p = coder.properties.data;
    const std::uint32_t order = p[0];
    const std::uint32_t memorySize = std::uint32_t{p[1]} | std::uint32_t{p[2]} << 8 |
                                     std::uint32_t{p[3]} << 16 | std::uint32_t{p[4]} << 24;
    if (order < PpmdMinOrder || order > PpmdMaxOrder || memorySize < PpmdMinMemorySize ||
        memorySize > PpmdMaxMemorySize)
        return ResultCode::Unsupported;
    PpmdModel model;
    ppmdConstruct(model);
    if (!ppmdAllocate(model, memorySize, allocator)) return ResultCode::OutOfMemory;
    ppmdStart(model, order);
    PpmdByteReader reader{.source = {.pullByte = pullByte},
                          .cursor = nullptr,
                          .lookEnd = nullptr,
                          .lookStart = nullptr,
                          .consumedBefore = 0,
                          .exhausted = false,
                          .streamResult = ResultCode::Ok,
                          .lookInput = &input};
    const ResultCode rc = runPpmd(model, reader, packedSize, target, targetSize);
    ppmdFree(model, allocator);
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
            return decodePpmdCoder(coder, packedSize, input, target, targetSize, allocator);
    }
}

// Holds a scratch block of `size` bytes in `slot`; none for size 0.
ResultCode allocateScratch(ScratchBuffers& scratch, std::uint32_t slot, std::uint64_t size,
                           Allocator& allocator) {
    if (size > UINT32_MAX) return ResultCode::OutOfMemory;
    scratch.sizes[slot] = static_cast<std::uint32_t>(size);
    scratch.blocks[slot] = static_cast<std::uint8_t*>(allocBytes(allocator, scratch.sizes[slot]));
    if (scratch.blocks[slot] == nullptr && size != 0) return ResultCode::OutOfMemory;
    return ResultCode::Ok;
}

ResultCode runFolderCoders(const Folder& folder, const std::uint64_t* packedSizes,
                           LookAheadInput& input, std::uint64_t startPosition, std::uint8_t* output,
                           std::uint32_t outputSize, Allocator& allocator,
                           ScratchBuffers& scratch) {
    if (const ResultCode rc = checkSupportedFolder(folder); rc != ResultCode::Ok) return rc;
    const bool bcj2Graph = folder.coderCount == 4;
    // The BCJ2 main stream is decoded into the tail of the output block.
    std::uint8_t* mainStream = nullptr;
    std::uint32_t mainSize = 0;
    for (std::uint32_t ci = 0; ci < folder.coderCount; ++ci) {
        const CoderInfo& coder = folder.coders[ci];
        const std::uint64_t method = coder.methodId & 0xFFFFFFFFu;
        if (isPrimaryMethod(method)) {
            std::uint32_t si = 0;
            std::uint8_t* target = output;
            std::uint32_t targetSize = outputSize;
            if (bcj2Graph) {
                static constexpr std::uint32_t StreamOfCoder[3] = {3, 2, 0};
                if (ci > 2) return ResultCode::Unsupported;
                si = StreamOfCoder[ci];
                const std::uint64_t u = folder.outputSizes[ci];
                if (ci < 2) {
                    const std::uint32_t slot = 1 - ci;
                    if (const ResultCode rc = allocateScratch(scratch, slot, u, allocator);
                        rc != ResultCode::Ok)
                        return rc;
                    target = scratch.blocks[slot];
                    targetSize = scratch.sizes[slot];
                } else {
                    if (u > outputSize) return ResultCode::BadParameter;
                    targetSize = static_cast<std::uint32_t>(u);
                    target = output + (outputSize - targetSize);
                    mainStream = target;
                    mainSize = targetSize;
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
            if (ci != 3) return ResultCode::Unsupported;
            if (const ResultCode rc = seekTo(input, startPosition + packedSizes[0]);
                rc != ResultCode::Ok)
                return rc;
            if (const ResultCode rc = allocateScratch(scratch, 2, packedSizes[1], allocator);
                rc != ResultCode::Ok)
                return rc;
            if (const ResultCode rc = decodeCopyCoder(packedSizes[1], input, scratch.blocks[2]);
                rc != ResultCode::Ok)
                return rc;
            if (decodeBcj2(mainStream, mainSize, scratch.blocks[0], scratch.sizes[0],
                           scratch.blocks[1], scratch.sizes[1], scratch.blocks[2], scratch.sizes[2],
                           output, outputSize) != ResultCode::Ok)
                return ResultCode::DataError;
        } else if (ci == 1 && method == MethodX86) {
            convertX86Block(output, outputSize);
        } else if (ci == 1 && method == MethodArm) {
            convertArmBlock(output, outputSize);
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

ResultCode decodeFolderBlock(const Folder& folder, const std::uint64_t* packedSizes,
                             LookAheadInput& input, std::uint64_t startPosition,
                             std::uint8_t* output, std::uint32_t outputSize, Allocator& allocator) {
    ScratchBuffers scratch{};
    const ResultCode rc = runFolderCoders(folder, packedSizes, input, startPosition, output,
                                          outputSize, allocator, scratch);
    for (std::uint8_t* block : scratch.blocks) freeBytes(allocator, block);
    return rc;
}

ResultCode decodeFolder(const Folder& folder, const std::uint64_t* packedSizes,
                        LookAheadInput& input, std::uint64_t startPosition, std::uint8_t* output,
                        std::uint32_t outputSize, Allocator& allocator) {
    FolderStream stream;
    ResultCode rc =
        folderStreamOpen(stream, folder, packedSizes, input, startPosition, outputSize, allocator);
    std::uint32_t filled = 0;
    while (rc == ResultCode::Ok) {
        const std::uint8_t* data = nullptr;
        std::size_t size = StagePieceSize;
        rc = sourcePull(stream.ops, data, size);
        if (rc != ResultCode::Ok || size == 0) break;
        // The caller's block has exactly the folder's output size, which the
        // stream never exceeds.
        std::memcpy(output + filled, data, size);
        filled += static_cast<std::uint32_t>(size);
    }
    folderStreamClose(stream);
    return rc;
}

}  // namespace qv
