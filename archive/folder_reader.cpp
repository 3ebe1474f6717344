#include "archive/folder_reader.h"

#include "crc/crc32.h"
#include "folder/folder_stream.h"

namespace qv {

namespace {

// Walks a folder's entries along its output. Each byte goes through the CRC
// once: into the CRC of the entry it belongs to (or of the trailing bytes
// after the last entry), and the folder's CRC is combined from those.
struct EntryWalk {
    const ArchiveDatabase* database;
    const Folder* folder;
    FolderEntrySink* sink;
    std::uint32_t next;      // first entry not yet complete
    std::uint32_t end;       // one past the folder's last entry
    std::uint64_t position;  // folder bytes seen
    std::uint64_t folderSize;
    std::uint32_t segmentCrc;  // running CRC of the bytes since the last completed entry
    std::uint64_t segmentLength;
    std::uint32_t folderCrc;  // CRC-32 of the bytes before the segment
};

const FileEntry& entryAt(const EntryWalk& walk, std::uint32_t index) {
    return walk.database->catalog.entries[index];
}

// End of entry `index` in the folder's output; UINT64_MAX when it overflows.
std::uint64_t entryEnd(const EntryWalk& walk, std::uint32_t index) {
    const std::uint64_t start = walk.database->entryOffsets[index];
    const std::uint64_t size = entryAt(walk, index).size;
    return size > UINT64_MAX - start ? UINT64_MAX : start + size;
}

bool segmentCrcNeeded(const EntryWalk& walk) {
    return walk.folder->outputCrcDefined != 0 ||
           (walk.next < walk.end && entryAt(walk, walk.next).crcDefined != 0);
}

// Ends the current segment: its CRC-32, folded into the folder's.
std::uint32_t closeSegment(EntryWalk& walk) {
    const std::uint32_t crc = ~walk.segmentCrc;
    if (walk.folder->outputCrcDefined != 0)
        walk.folderCrc = crcCombine(walk.folderCrc, crc, walk.segmentLength);
    walk.segmentCrc = 0xFFFFFFFFu;
    walk.segmentLength = 0;
    return crc;
}

// Completes entry `next`, whose bytes are the current segment (`crc` once it
// is closed).
ResultCode finishEntry(EntryWalk& walk, std::uint32_t crc) {
    const std::uint32_t index = walk.next;
    const FileEntry& entry = entryAt(walk, index);
    ResultCode verdict = ResultCode::Ok;
    if (entryEnd(walk, index) > walk.folderSize)
        verdict = ResultCode::Failed;
    else if (entry.crcDefined != 0 && crc != entry.crc)
        verdict = ResultCode::CrcError;
    ++walk.next;
    return walk.sink->entryEnd(walk.sink, index, verdict);
}

// Completes the entries that end at or before the current position, except
// those that end where the folder ends: they wait for its end checks.
ResultCode finishReachedEntries(EntryWalk& walk) {
    while (walk.next < walk.end && entryEnd(walk, walk.next) <= walk.position &&
           entryEnd(walk, walk.next) < walk.folderSize)
        if (const ResultCode rc = finishEntry(walk, closeSegment(walk)); rc != ResultCode::Ok)
            return rc;
    return ResultCode::Ok;
}

ResultCode takePiece(EntryWalk& walk, const std::uint8_t* data, std::size_t size) {
    while (size != 0) {
        if (const ResultCode rc = finishReachedEntries(walk); rc != ResultCode::Ok) return rc;
        std::size_t count = size;
        if (walk.next < walk.end) {
            const std::uint64_t room = entryEnd(walk, walk.next) - walk.position;
            if (room < count) count = static_cast<std::size_t>(room);
            if (const ResultCode rc = walk.sink->entryData(walk.sink, walk.next, data, count);
                rc != ResultCode::Ok)
                return rc;
        }
        if (segmentCrcNeeded(walk)) walk.segmentCrc = crcUpdate(walk.segmentCrc, data, count);
        walk.segmentLength += count;
        walk.position += count;
        data += count;
        size -= count;
    }
    return finishReachedEntries(walk);
}

ResultCode streamFolder(const ArchiveDatabase& database, LookAheadInput& input,
                        std::uint32_t folderIndex, EntryWalk& walk, FolderStream& stream,
                        Allocator& allocator, std::uint64_t memoryLimit) {
    const Folder& folder = *walk.folder;
    if (!folderPackedStreamsInRange(database, folderIndex)) return ResultCode::ArchiveError;
    if (folderStreamMemory(folder, walk.folderSize) > memoryLimit) return ResultCode::OutOfMemory;
    const std::uint64_t position = folderPackedPosition(database, folderIndex, 0);
    if (const ResultCode rc = seekTo(input, position); rc != ResultCode::Ok) return rc;
    const std::uint64_t* packedSizes =
        database.catalog.packedSizes + database.folderFirstPackedStream[folderIndex];
    if (const ResultCode rc = folderStreamOpen(stream, folder, packedSizes, input, position,
                                               walk.folderSize, allocator);
        rc != ResultCode::Ok)
        return rc;
    for (;;) {
        const std::uint8_t* data = nullptr;
        std::size_t size = StagePieceSize;
        if (const ResultCode rc = sourcePull(stream.ops, data, size); rc != ResultCode::Ok)
            return rc;
        if (size == 0) break;
        if (const ResultCode rc = takePiece(walk, data, size); rc != ResultCode::Ok) return rc;
    }
    // The open segment belongs to the first entry still waiting, if any.
    // On a folder CRC mismatch, the waiting entries that carry a CRC of their
    // own still get their verdicts, so that an intact one is not lost with
    // the folder; the first one that only the folder's CRC vouches for stops.
    const std::uint32_t lastCrc = closeSegment(walk);
    const bool folderFailed = folder.outputCrcDefined != 0 && walk.folderCrc != folder.outputCrc;
    for (std::uint32_t crc = lastCrc;
         walk.next < walk.end && (!folderFailed || entryAt(walk, walk.next).crcDefined != 0);
         crc = 0)
        if (const ResultCode rc = finishEntry(walk, crc); rc != ResultCode::Ok) return rc;
    return folderFailed ? ResultCode::CrcError : ResultCode::Ok;
}

}  // namespace

std::uint32_t folderEntryCount(const ArchiveDatabase& database, std::uint32_t folderIndex) {
    const std::uint32_t first = database.folderFirstEntry[folderIndex];
    std::uint32_t index = first;
    while (index < database.catalog.entryCount && database.entryFolder[index] == folderIndex)
        ++index;
    return index - first;
}

ResultCode archiveStreamFolder(const ArchiveDatabase& database, LookAheadInput& input,
                               std::uint32_t folderIndex, FolderEntrySink& sink,
                               Allocator& allocator) {
    return archiveStreamFolder(database, input, folderIndex, sink, allocator, UINT64_MAX);
}

ResultCode archiveStreamFolder(const ArchiveDatabase& database, LookAheadInput& input,
                               std::uint32_t folderIndex, FolderEntrySink& sink,
                               Allocator& allocator, std::uint64_t memoryLimit) {
    const std::uint32_t first = database.folderFirstEntry[folderIndex];
    const Folder& folder = database.catalog.folders[folderIndex];
    EntryWalk walk{.database = &database,
                   .folder = &folder,
                   .sink = &sink,
                   .next = first,
                   .end = first + folderEntryCount(database, folderIndex),
                   .position = 0,
                   .folderSize = folderOutputSize(folder),
                   .segmentCrc = 0xFFFFFFFFu,
                   .segmentLength = 0,
                   .folderCrc = 0};
    FolderStream stream{};
    const ResultCode rc =
        streamFolder(database, input, folderIndex, walk, stream, allocator, memoryLimit);
    folderStreamClose(stream);
    return rc;
}

}  // namespace qv
