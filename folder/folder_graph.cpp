/*
 * Frees a folder's arrays and answers questions about its graph by linear search through the bind
 * pairs, which folderOutputSize uses to find the unconsumed output.
 */
#include "folder/folder_graph.h"

namespace qv {

void folderFree(Folder& folder, Allocator& allocator) {
    // Property buffers are reached through the coder array, so they must be freed before it.
    if (folder.coders != nullptr) {
        for (std::uint32_t i = 0; i < folder.coderCount; ++i)
            byteBufferFree(folder.coders[i].properties, allocator);
    }
    freeBytes(allocator, folder.coders);
    freeBytes(allocator, folder.bindPairs);
    freeBytes(allocator, folder.packedStreamInputs);
    freeBytes(allocator, folder.outputSizes);
    // Drops the freed pointers and zeroes the counts, so later lookups see an empty folder.
    folder = Folder{};
}

std::uint32_t totalOutputCount(const Folder& folder) {
    std::uint32_t total = 0;
    for (std::uint32_t i = 0; i < folder.coderCount; ++i) total += folder.coders[i].outputCount;
    return total;
}

std::int32_t findBindPairByInput(const Folder& folder, std::uint32_t index) {
    for (std::uint32_t i = 0; i < folder.bindPairCount; ++i)
        if (folder.bindPairs[i].inputIndex == index) return static_cast<std::int32_t>(i);
    return -1;
}

std::int32_t findBindPairByOutput(const Folder& folder, std::uint32_t index) {
    for (std::uint32_t i = 0; i < folder.bindPairCount; ++i)
        if (folder.bindPairs[i].outputIndex == index) return static_cast<std::int32_t>(i);
    return -1;
}

std::uint64_t folderOutputSize(const Folder& folder) {
    if (folder.outputSizes == nullptr) return 0;
    // Counts down without unsigned wraparound, and the highest unbound output wins: with four
    // outputs and pairs consuming 0, 1 and 2, output 3 matches at once.
    for (std::uint32_t i = totalOutputCount(folder); i-- > 0;)
        if (findBindPairByOutput(folder, i) < 0) return folder.outputSizes[i];
    return 0;
}

}  // namespace qv
