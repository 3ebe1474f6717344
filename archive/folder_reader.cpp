#include "archive/folder_reader.h"

#include "crc/crc32.h"
#include "folder/folder_stream.h"

namespace qv {

namespace {

// Walks a folder's entries along its output.
struct EntryWalk {
    const ArchiveDatabase* database;
    FolderEntrySink* sink;
    std::uint32_t next;      // first entry not yet complete
    std::uint32_t end;       // one past the folder's last entry
    std::uint64_t position;  // folder bytes seen
    std::uint64_t folderSize;
    std::uint32_t entryCrc;  // running CRC of entry `next`
    bool entryCrcNeeded;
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

// Whether the folder's own CRC settles entry `index`: it is the whole output
// and carries the folder's CRC, so its CRC need not be computed again.
bool settledByFolder(const EntryWalk& walk, const Folder& folder, std::uint32_t index) {
    const FileEntry& entry = entryAt(walk, index);
    return folder.outputCrcDefined != 0 && entry.crcDefined != 0 &&
           walk.database->entryOffsets[index] == 0 && entry.size == walk.folderSize &&
           entry.crc == folder.outputCrc;
}

void startEntry(EntryWalk& walk, const Folder& folder) {
    walk.entryCrc = 0xFFFFFFFFu;
    walk.entryCrcNeeded = walk.next < walk.end && entryAt(walk, walk.next).crcDefined != 0 &&
                          !settledByFolder(walk, folder, walk.next);
}

ResultCode finishEntry(EntryWalk& walk, const Folder& folder) {
    const std::uint32_t index = walk.next;
    const FileEntry& entry = entryAt(walk, index);
    ResultCode verdict = ResultCode::Ok;
    if (entryEnd(walk, index) > walk.folderSize)
        verdict = ResultCode::Failed;
    else if (walk.entryCrcNeeded && ~walk.entryCrc != entry.crc)
        verdict = ResultCode::CrcError;
    ++walk.next;
    startEntry(walk, folder);
    return walk.sink->entryEnd(walk.sink, index, verdict);
}

// Completes the entries that end at or before the current position, except
// those that end where the folder ends: they wait for its end checks.
ResultCode finishReachedEntries(EntryWalk& walk, const Folder& folder) {
    while (walk.next < walk.end && entryEnd(walk, walk.next) <= walk.position &&
           entryEnd(walk, walk.next) < walk.folderSize)
        if (const ResultCode rc = finishEntry(walk, folder); rc != ResultCode::Ok) return rc;
    return ResultCode::Ok;
}

ResultCode takePiece(EntryWalk& walk, const Folder& folder, const std::uint8_t* data,
                     std::size_t size) {
    while (size != 0) {
        if (const ResultCode rc = finishReachedEntries(walk, folder); rc != ResultCode::Ok)
            return rc;
        std::size_t count = size;
        if (walk.next < walk.end) {
            const std::uint64_t room = entryEnd(walk, walk.next) - walk.position;
            if (room < count) count = static_cast<std::size_t>(room);
            if (walk.entryCrcNeeded) walk.entryCrc = crcUpdate(walk.entryCrc, data, count);
            if (const ResultCode rc = walk.sink->entryData(walk.sink, walk.next, data, count);
                rc != ResultCode::Ok)
                return rc;
        }
        walk.position += count;
        data += count;
        size -= count;
    }
    return finishReachedEntries(walk, folder);
}

ResultCode streamFolder(const ArchiveDatabase& database, LookAheadInput& input,
                        std::uint32_t folderIndex, EntryWalk& walk, FolderStream& stream,
                        Allocator& allocator) {
    const Folder& folder = database.catalog.folders[folderIndex];
    if (!folderPackedStreamsInRange(database, folderIndex)) return ResultCode::ArchiveError;
    const std::uint64_t position = folderPackedPosition(database, folderIndex, 0);
    if (const ResultCode rc = seekTo(input, position); rc != ResultCode::Ok) return rc;
    const std::uint64_t* packedSizes =
        database.catalog.packedSizes + database.folderFirstPackedStream[folderIndex];
    if (const ResultCode rc = folderStreamOpen(stream, folder, packedSizes, input, position,
                                               walk.folderSize, allocator);
        rc != ResultCode::Ok)
        return rc;
    startEntry(walk, folder);
    std::uint32_t folderCrc = 0xFFFFFFFFu;
    for (;;) {
        const std::uint8_t* data = nullptr;
        std::size_t size = StagePieceSize;
        if (const ResultCode rc = sourcePull(stream.ops, data, size); rc != ResultCode::Ok)
            return rc;
        if (size == 0) break;
        if (folder.outputCrcDefined != 0) folderCrc = crcUpdate(folderCrc, data, size);
        if (const ResultCode rc = takePiece(walk, folder, data, size); rc != ResultCode::Ok)
            return rc;
    }
    if (folder.outputCrcDefined != 0 && ~folderCrc != folder.outputCrc) return ResultCode::CrcError;
    while (walk.next < walk.end)
        if (const ResultCode rc = finishEntry(walk, folder); rc != ResultCode::Ok) return rc;
    return ResultCode::Ok;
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
    const std::uint32_t first = database.folderFirstEntry[folderIndex];
    EntryWalk walk{.database = &database,
                   .sink = &sink,
                   .next = first,
                   .end = first + folderEntryCount(database, folderIndex),
                   .position = 0,
                   .folderSize = folderOutputSize(database.catalog.folders[folderIndex]),
                   .entryCrc = 0,
                   .entryCrcNeeded = false};
    FolderStream stream{};
    const ResultCode rc = streamFolder(database, input, folderIndex, walk, stream, allocator);
    folderStreamClose(stream);
    return rc;
}

}  // namespace qv
