/*
 * Builds, queries and releases the tables of an opened archive. buildIndexes takes a filled
 * catalog and derives where each folder's packed streams begin, which entry opens it and where
 * each entry's bytes lie in its output; the position lookups read those tables.
 * folderPackedPosition checks nothing itself, so folderPackedStreamsInRange has to accept the
 * folder first. Everything must be released through the allocator it came from.
 */
#include "archive/archive_db.h"

#include <cstring>

namespace qv {

void archiveCatalogInit(ArchiveCatalog& catalog) {
    catalog = ArchiveCatalog{.packedSizes = nullptr,
                             .packedCrcDefined = nullptr,
                             .packedCrcs = nullptr,
                             .folders = nullptr,
                             .entries = nullptr,
                             .packedStreamCount = 0,
                             .folderCount = 0,
                             .entryCount = 0};
}

void archiveCatalogFree(ArchiveCatalog& catalog, Allocator& allocator) {
    // The folders own memory of their own, so they are released while the array that holds them
    // still exists. The loop indexes the array, so a count without a table must not reach it.
    if (catalog.folders != nullptr) {
        for (std::uint32_t i = 0; i < catalog.folderCount; ++i)
            folderFree(catalog.folders[i], allocator);
    }
    freeBytes(allocator, catalog.packedSizes);
    freeBytes(allocator, catalog.packedCrcDefined);
    freeBytes(allocator, catalog.packedCrcs);
    freeBytes(allocator, catalog.folders);
    freeBytes(allocator, catalog.entries);
    // Clears the pointers and counts together, so that no count outlives its table and no pointer
    // to released memory stays behind.
    archiveCatalogInit(catalog);
}

void archiveDbInit(ArchiveDatabase& database) {
    archiveCatalogInit(database.catalog);
    database.bodyStart = 0;
    database.packedDataStart = 0;
    database.folderFirstPackedStream = nullptr;
    database.packedStreamOffsets = nullptr;
    database.folderFirstEntry = nullptr;
    database.entryFolder = nullptr;
    database.entryOffsets = nullptr;
    database.nameOffsets = nullptr;
    byteBufferInit(database.names);
}

// The database must have been initialized, even if it was never filled, because each pointer is
// passed on as it stands. A partly built database can be released here too.
void archiveDbFree(ArchiveDatabase& database, Allocator& allocator) {
    freeBytes(allocator, database.folderFirstPackedStream);
    freeBytes(allocator, database.packedStreamOffsets);
    freeBytes(allocator, database.folderFirstEntry);
    freeBytes(allocator, database.entryFolder);
    freeBytes(allocator, database.entryOffsets);
    freeBytes(allocator, database.nameOffsets);
    byteBufferFree(database.names, allocator);
    archiveCatalogFree(database.catalog, allocator);
    archiveDbInit(database);
}

// Input position of the folder's packed stream k, counted from the folder's first. With
// packedDataStart 32 and packed sizes 100, 50 and 25, the offsets are 0, 100 and 150, so stream 2
// of the first folder starts at 182.
std::uint64_t folderPackedPosition(const ArchiveDatabase& database, std::uint32_t folderIndex,
                                   std::uint32_t k) {
    const std::uint32_t stream = database.folderFirstPackedStream[folderIndex] + k;
    return database.packedDataStart + database.packedStreamOffsets[stream];
}

bool folderPackedStreamsInRange(const ArchiveDatabase& database, std::uint32_t folderIndex) {
    const ArchiveCatalog& catalog = database.catalog;
    if (folderIndex >= catalog.folderCount || database.folderFirstPackedStream == nullptr)
        return false;
    // Both values are widened to 64 bits so that their sum cannot wrap. A first index that was
    // saturated at UINT32_MAX fails the test below, since packedStreamCount can be no larger.
    const std::uint64_t first = database.folderFirstPackedStream[folderIndex];
    const std::uint64_t count = catalog.folders[folderIndex].packedStreamCount;
    // A folder always needs the offset of its first stream, even with none.
    if (first + count > catalog.packedStreamCount || first >= catalog.packedStreamCount)
        return false;
    // Offsets saturate at 2^64 - 1, so one that wrapped fails here too.
    std::uint64_t end = database.packedDataStart;
    if (database.packedStreamOffsets[first] > UINT64_MAX - end) return false;
    end += database.packedStreamOffsets[first];
    // Adds the sizes one by one, testing before each addition, so end never wraps. Callers may
    // then add up the folder's stream positions without checks.
    for (std::uint64_t k = first; k < first + count; ++k) {
        if (catalog.packedSizes[k] > UINT64_MAX - end) return false;
        end += catalog.packedSizes[k];
    }
    return true;
}

// On failure the tables allocated so far stay in the database, for archiveDbFree to release. The
// database should hold no derived tables yet, as their pointers are overwritten.
ResultCode buildIndexes(ArchiveDatabase& database, Allocator& allocator) {
    ArchiveCatalog& catalog = database.catalog;
    if (catalog.folderCount != 0) {
        database.folderFirstPackedStream =
            allocArray<std::uint32_t>(allocator, catalog.folderCount);
        if (database.folderFirstPackedStream == nullptr) return ResultCode::OutOfMemory;
        // Folder counts are 32-bit and each folder has at most 32 x 32 inputs,
        // so the running sum is kept in 64 bits and saturated.
        std::uint64_t sum = 0;
        for (std::uint32_t f = 0; f < catalog.folderCount; ++f) {
            database.folderFirstPackedStream[f] =
                sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
            sum += catalog.folders[f].packedStreamCount;
        }
    }
    if (catalog.packedStreamCount != 0) {
        database.packedStreamOffsets =
            allocArray<std::uint64_t>(allocator, catalog.packedStreamCount);
        if (database.packedStreamOffsets == nullptr) return ResultCode::OutOfMemory;
        std::uint64_t sum = 0;
        for (std::uint32_t k = 0; k < catalog.packedStreamCount; ++k) {
            database.packedStreamOffsets[k] = sum;
            // Once the sum reaches UINT64_MAX it stays there, so an overflow cannot turn into a
            // small offset that looks valid.
            sum = catalog.packedSizes[k] > UINT64_MAX - sum ? UINT64_MAX
                                                            : sum + catalog.packedSizes[k];
        }
    }
    if (catalog.folderCount != 0) {
        database.folderFirstEntry = allocArray<std::uint32_t>(allocator, catalog.folderCount);
        if (database.folderFirstEntry == nullptr) return ResultCode::OutOfMemory;
        // The walk below may end before it reaches the last folders. Their first entry then reads
        // as 0 instead of an indeterminate value, and as entry 0 is not assigned to them, they
        // count as having no entries.
        std::memset(database.folderFirstEntry, 0, sizeof(std::uint32_t) * catalog.folderCount);
    }
    if (catalog.entryCount != 0) {
        database.entryFolder = allocArray<std::uint32_t>(allocator, catalog.entryCount);
        if (database.entryFolder == nullptr) return ResultCode::OutOfMemory;
        database.entryOffsets = allocArray<std::uint64_t>(allocator, catalog.entryCount);
        if (database.entryOffsets == nullptr) return ResultCode::OutOfMemory;
    }
    // Hands out entries to folders in order. With substream counts 2, 0 and 1 and entries A (10
    // bytes), a streamless D (size 0), B (5) and C (7), A, D and B go to folder 0 at offsets 0, 10
    // and 10, and C goes to folder 2 at offset 0.
    std::uint32_t folder = 0;
    std::uint32_t indexInFolder = 0;
    std::uint64_t offset = 0;  // of the next entry inside the current folder
    for (std::uint32_t i = 0; i < catalog.entryCount; ++i) {
        const FileEntry& entry = catalog.entries[i];
        database.entryOffsets[i] = 0;
        // Zero means that no folder is partly filled. A streamless entry here belongs to no
        // folder, while one inside a partly filled folder is assigned to it, which keeps the
        // folder's entries in one unbroken run.
        if (indexInFolder == 0) {
            if (entry.hasStream == 0) {
                database.entryFolder[i] = NoFolder;
                continue;
            }
            // Skips folders without substreams, giving them the same first entry as the folder
            // that takes it. Running out of folders means more entries have streams than the
            // folders provide.
            for (;;) {
                if (folder >= catalog.folderCount) return ResultCode::ArchiveError;
                database.folderFirstEntry[folder] = i;
                if (catalog.folders[folder].substreamCount != 0) break;
                ++folder;
            }
            offset = 0;
        }
        database.entryFolder[i] = folder;
        database.entryOffsets[i] = offset;
        offset = entry.size > UINT64_MAX - offset ? UINT64_MAX : offset + entry.size;
        // Only entries with a stream use up the folder's substreams, so a streamless one must not
        // bring the folder closer to its end.
        if (entry.hasStream == 0) continue;
        ++indexInFolder;
        if (indexInFolder >= catalog.folders[folder].substreamCount) {
            ++folder;
            indexInFolder = 0;
        }
    }
    return ResultCode::Ok;
}

// The destination needs room for the returned length, which a first call with a null destination
// provides. The index must be below entryCount, as the offset after it is read too.
std::uint32_t archiveGetEntryName(const ArchiveDatabase& database, std::uint32_t index,
                                  std::uint16_t* destination) {
    if (database.nameOffsets == nullptr) {
        if (destination != nullptr) destination[0] = 0;
        return 1;
    }
    const std::uint32_t start = database.nameOffsets[index];
    const std::uint32_t length = database.nameOffsets[index + 1] - start;
    if (destination != nullptr) {
        // Offsets count 16-bit units and the data is bytes, hence the doubling: start 6 and length
        // 4 cover bytes 12 to 19. Each unit is put together from two bytes, which works for any
        // alignment and host byte order.
        const std::uint8_t* bytes = database.names.data + 2 * static_cast<std::size_t>(start);
        for (std::uint32_t u = 0; u < length; ++u)
            destination[u] = static_cast<std::uint16_t>(bytes[2 * u] | bytes[2 * u + 1] << 8);
    }
    return length;
}

}  // namespace qv
