#pragma once

#include <cstdint>

#include "base/allocator.h"
#include "base/byte_buffer.h"
#include "base/result.h"
#include "folder/folder_graph.h"

namespace qv {

// The in-memory model of an opened archive; folders are described by folder/.

struct FileEntry {
    std::uint64_t modificationTime;  // 100 ns ticks since 1601-01-01
    std::uint64_t size;
    std::uint32_t crc;
    std::uint32_t attributes;
    std::uint8_t hasStream;
    std::uint8_t isDirectory;
    std::uint8_t crcDefined;
    std::uint8_t modificationTimeDefined;
    std::uint8_t attributesDefined;
};

struct ArchiveCatalog {
    std::uint64_t* packedSizes;
    std::uint8_t* packedCrcDefined;
    std::uint32_t* packedCrcs;  // kept, never verified
    Folder* folders;
    FileEntry* entries;
    std::uint32_t packedStreamCount;
    std::uint32_t folderCount;
    std::uint32_t entryCount;
};

inline constexpr std::uint32_t NoFolder = 0xFFFFFFFFu;

struct ArchiveDatabase {
    ArchiveCatalog catalog;
    std::uint64_t bodyStart;        // input position right after the signature header
    std::uint64_t packedDataStart;  // input position of the first packed stream
    std::uint32_t* folderFirstPackedStream;
    std::uint64_t* packedStreamOffsets;  // from packedDataStart, saturated at 2^64 - 1
    std::uint32_t* folderFirstEntry;
    std::uint32_t* entryFolder;  // NoFolder for an entry without one
    // Offset of each entry's data inside its folder's output: the sum of the
    // sizes of the entries before it in that folder, saturated at 2^64 - 1.
    // Built once so that extracting every entry costs linear time.
    std::uint64_t* entryOffsets;
    std::uint32_t* nameOffsets;  // entryCount + 1 values, in 16-bit units
    ByteBuffer names;            // UTF-16LE, each name with its zero unit
};

void archiveCatalogInit(ArchiveCatalog& catalog);
// Releases every table of the catalog and its folders, then empties it.
void archiveCatalogFree(ArchiveCatalog& catalog, Allocator& allocator);

void archiveDbInit(ArchiveDatabase& database);
void archiveDbFree(ArchiveDatabase& database, Allocator& allocator);

// Fills the derived tables; called by the header parser with the main allocator.
ResultCode buildIndexes(ArchiveDatabase& database, Allocator& allocator);

std::uint64_t folderPackedPosition(const ArchiveDatabase& database, std::uint32_t folderIndex,
                                   std::uint32_t k);

// True when the folder's packed streams lie inside the packed stream list and
// their positions and end fit 64 bits.
bool folderPackedStreamsInRange(const ArchiveDatabase& database, std::uint32_t folderIndex);

// Length of the entry's name in 16-bit units, the zero unit included; copies
// the name when `destination` is given. Without a names record every name is
// empty (length 1).
std::uint32_t archiveGetEntryName(const ArchiveDatabase& database, std::uint32_t index,
                                  std::uint16_t* destination);

}  // namespace qv
