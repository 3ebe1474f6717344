/*
 * Gives access to one entry's bytes by decoding its whole folder into a cached block and locating
 * the entry inside it. Entries of the same folder that follow one another share a single decode,
 * so visiting them in folder order is cheapest. The folder's CRC is checked after decoding, the
 * entry's own on each request.
 */
#include "archive/entry_extract.h"

#include "crc/crc32.h"
#include "folder/folder_decoder.h"

namespace qv {

namespace {

void dropBlock(FolderCache& cache, Allocator& allocator) {
    freeBytes(allocator, cache.block);
    cache.block = nullptr;
}

}  // namespace

ResultCode archiveExtractEntry(const ArchiveDatabase& database, LookAheadInput& input,
                               std::uint32_t index, FolderCache& cache, std::uint32_t& offset,
                               std::uint32_t& entrySize, Allocator& mainAllocator,
                               Allocator& tempAllocator) {
    const ArchiveCatalog& catalog = database.catalog;
    offset = 0;
    entrySize = 0;
    const std::uint32_t f = database.entryFolder[index];
    // An entry without a folder has no bytes, and asking for one also empties the cache.
    if (f == NoFolder) {
        dropBlock(cache, mainAllocator);
        cache.folderIndex = NoFolder;
        cache.blockSize = 0;
        return ResultCode::Ok;
    }
    const Folder& folder = catalog.folders[f];
    bool decoded = false;
    // A folder with empty output leaves the block null, so it is never a hit and is decoded on
    // each request.
    if (cache.block == nullptr || cache.folderIndex != f) {
        const std::uint64_t size = folderOutputSize(folder);
        if (size > UINT32_MAX) return ResultCode::OutOfMemory;
        // The cache names the new folder before its data is decoded and checked. After a later
        // failure the block could pass for a hit, which is why the caller has to reset it.
        cache.folderIndex = f;
        dropBlock(cache, mainAllocator);
        // Must precede the position lookup and the packedSizes indexing below, which do no range
        // checks.
        if (!folderPackedStreamsInRange(database, f)) return ResultCode::ArchiveError;
        const std::uint64_t position = folderPackedPosition(database, f, 0);
        if (const ResultCode rc = seekTo(input, position); rc != ResultCode::Ok) return rc;
        cache.blockSize = static_cast<std::uint32_t>(size);
        if (size != 0) {
            cache.block = static_cast<std::uint8_t*>(allocBytes(mainAllocator, cache.blockSize));
            if (cache.block == nullptr) return ResultCode::OutOfMemory;
        }
        const std::uint64_t* packedSizes =
            catalog.packedSizes + database.folderFirstPackedStream[f];
        if (const ResultCode rc = decodeFolder(folder, packedSizes, input, position, cache.block,
                                               cache.blockSize, tempAllocator);
            rc != ResultCode::Ok)
            return rc;
        if (folder.outputCrcDefined != 0 &&
            crcCalc(cache.block, cache.blockSize) != folder.outputCrc)
            return ResultCode::CrcError;
        decoded = true;
    }
    const FileEntry& entry = catalog.entries[index];
    const std::uint64_t start = database.entryOffsets[index];
    // Subtracting after the first test avoids overflow: in a block of 100, start 90 leaves 10, so
    // a size of 20 fails. Both values then fit 32 bits.
    if (start > cache.blockSize || entry.size > cache.blockSize - start) return ResultCode::Failed;
    offset = static_cast<std::uint32_t>(start);
    entrySize = static_cast<std::uint32_t>(entry.size);
    // An entry that is the whole folder output with the folder's own CRC was
    // settled by the folder check; do not compute the same CRC twice.
    const bool settledByFolder = decoded && folder.outputCrcDefined != 0 && offset == 0 &&
                                 entrySize == cache.blockSize && entry.crc == folder.outputCrc;
    if (entry.crcDefined != 0 && !settledByFolder &&
        crcCalc(cache.block + offset, entrySize) != entry.crc)
        return ResultCode::CrcError;
    return ResultCode::Ok;
}

}  // namespace qv
