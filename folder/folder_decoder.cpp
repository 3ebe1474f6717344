/*
 * Accepts or rejects coder graphs and decodes an accepted one into memory. The check compares a
 * folder field by field with fixed shapes of one, two or four coders. folderStreamOpen makes that
 * same check, so decodeFolder relies on it, then copies pulled pieces into the caller's block
 * until the stream ends or fails.
 */
#include "folder/folder_decoder.h"

#include <cstddef>
#include <cstring>

#include "base/pull_source.h"
#include "folder/folder_stream.h"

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

}  // namespace

ResultCode checkSupportedFolder(const Folder& folder) {
    const std::uint32_t count = folder.coderCount;
    // The count is tested first, so coders[0] is read only when a coder exists.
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
        // Cutting the id to 32 bits would let 0x103030103 pass as MethodX86; the High32 test below
        // rejects it.
        const std::uint64_t low = filter.methodId & 0xFFFFFFFFu;
        if ((filter.methodId & High32) != 0 || filter.inputCount != 1 || filter.outputCount != 1 ||
            folder.packedStreamCount != 1 || folder.packedStreamInputs[0] != 0 ||
            folder.bindPairCount != 1 || !isBindPair(folder.bindPairs[0], 1, 0) ||
            (low != MethodX86 && low != MethodArm))
            return ResultCode::Unsupported;
        return ResultCode::Ok;
    }
    // Inputs are numbered across the folder: coders 0 to 2 own inputs 0 to 2, BCJ2 owns 3 to 6.
    // Outputs 2, 1 and 0 feed inputs 3, 4 and 5, and packed stream 1 feeds input 6 directly. The
    // pairs must also be stored in exactly this order.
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

// With `count` = k this is the offset of packed stream k from stream 0: sizes 10, 20, 30 and k = 2
// give 30.
std::uint64_t sumPackSizes(const std::uint64_t* packedSizes, std::uint32_t count) {
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < count; ++i) sum += packedSizes[i];
    return sum;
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
        // Holds the largest piece wanted going in and the bytes received coming out, so it is set
        // anew each round.
        std::size_t size = StagePieceSize;
        rc = sourcePull(stream.ops, data, size);
        if (rc != ResultCode::Ok || size == 0) break;
        // The caller's block has exactly the folder's output size, which the
        // stream never exceeds.
        std::memcpy(output + filled, data, size);
        filled += static_cast<std::uint32_t>(size);
    }
    // Also reached when the open failed; a stream without state makes this a no-op.
    folderStreamClose(stream);
    return rc;
}

}  // namespace qv
