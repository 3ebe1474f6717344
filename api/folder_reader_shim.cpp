/*
 * Decodes one folder whole into a single memory block, then hands its entries to the sink in
 * pieces. The sink sees nothing until the decode has succeeded, and the block is as large as the
 * folder's unpacked size. An entry's CRC mismatch reaches the sink as a verdict, while a mismatch
 * of the folder's CRC is returned only after its entries were delivered.
 */
#include "api/folder_reader_shim.h"

#include "crc/crc32.h"
#include "folder/folder_decoder.h"

namespace qv {

namespace {

// Pieces handed to the sink, so that callers see data arrive in parts.
constexpr std::uint32_t ShimPieceSize = 65536;

ResultCode deliverEntry(const ArchiveDatabase& database, std::uint32_t index,
                        const std::uint8_t* block, std::uint64_t blockSize, FolderEntrySink& sink) {
    const FileEntry& entry = database.catalog.entries[index];
    const std::uint64_t start = database.entryOffsets[index];
    // Testing start first keeps the subtraction from wrapping, and start + size is never formed,
    // so it can't overflow. With blockSize 100, start 90 and size 20, 20 > 10 gives Failed.
    if (start > blockSize || entry.size > blockSize - start)
        return sink.entryEnd(&sink, index, ResultCode::Failed);
    const std::uint8_t* data = block + start;
    std::uint64_t left = entry.size;
    // 150000 bytes go out as 65536, 65536 and 18928; an empty entry gets only its end call.
    while (left != 0) {
        const std::size_t piece =
            left < ShimPieceSize ? static_cast<std::size_t>(left) : ShimPieceSize;
        // Stopping here skips entryEnd, so the entry gets no verdict.
        if (const ResultCode rc = sink.entryData(&sink, index, data, piece); rc != ResultCode::Ok)
            return rc;
        data += piece;
        left -= piece;
    }
    ResultCode verdict = ResultCode::Ok;
    if (entry.crcDefined != 0 &&
        crcCalc(block + start, static_cast<std::size_t>(entry.size)) != entry.crc)
        verdict = ResultCode::CrcError;
    return sink.entryEnd(&sink, index, verdict);
}

}  // namespace

ResultCode archiveStreamFolder(const ArchiveDatabase& database, LookAheadInput& input,
                               std::uint32_t folderIndex, FolderEntrySink& sink,
                               Allocator& allocator) {
    const ArchiveCatalog& catalog = database.catalog;
    const Folder& folder = catalog.folders[folderIndex];
    if (!folderPackedStreamsInRange(database, folderIndex)) return ResultCode::ArchiveError;
    const std::uint64_t size = folderOutputSize(folder);
    // Must precede the narrowing below, which would turn 0x100000001 into 1.
    if (size > UINT32_MAX) return ResultCode::OutOfMemory;
    const std::uint64_t position = folderPackedPosition(database, folderIndex, 0);
    if (const ResultCode rc = seekTo(input, position); rc != ResultCode::Ok) return rc;
    const std::uint32_t blockSize = static_cast<std::uint32_t>(size);
    std::uint8_t* block = nullptr;
    if (blockSize != 0) {
        block = static_cast<std::uint8_t*>(allocBytes(allocator, blockSize));
        if (block == nullptr) return ResultCode::OutOfMemory;
    }
    const std::uint64_t* packedSizes =
        catalog.packedSizes + database.folderFirstPackedStream[folderIndex];
    ResultCode result =
        decodeFolder(folder, packedSizes, input, position, block, blockSize, allocator);
    // Entries without a folder may lie between this folder's own and are skipped; the first entry
    // of another folder ends the walk.
    for (std::uint32_t i = database.folderFirstEntry[folderIndex];
         result == ResultCode::Ok && i < catalog.entryCount; ++i) {
        if (database.entryFolder[i] == folderIndex) {
            result = deliverEntry(database, i, block, blockSize, sink);
        } else if (database.entryFolder[i] != NoFolder) {
            break;
        }
    }
    // A streaming decoder knows the folder's CRC only after its last byte.
    if (result == ResultCode::Ok && folder.outputCrcDefined != 0 &&
        crcCalc(block, blockSize) != folder.outputCrc)
        result = ResultCode::CrcError;
    freeBytes(allocator, block);
    return result;
}

}  // namespace qv
