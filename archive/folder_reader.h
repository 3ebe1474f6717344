#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/archive_db.h"
#include "base/allocator.h"
#include "base/result.h"
#include "base/streams.h"

namespace qv {

// Receives one folder's entries in archive order while the folder is decoded
// once.
struct FolderEntrySink {
    // The next bytes of entry `index`, in order. A result other than Ok stops
    // decoding and is returned.
    ResultCode (*entryData)(FolderEntrySink* self, std::uint32_t index, const std::uint8_t* data,
                            std::size_t size);
    // Entry `index` is complete: `verdict` is Ok, CrcError (its stored CRC
    // differs) or Failed (it lies outside the folder's output). Called for
    // every entry of the folder, empty ones and directories included, in index
    // order; an entry that ends where the folder ends only after the folder
    // has passed its coders' end checks and its own CRC. A result other than
    // Ok stops decoding and is returned.
    ResultCode (*entryEnd)(FolderEntrySink* self, std::uint32_t index, ResultCode verdict);
};

// Number of entries of folder `folderIndex`: the consecutive entries from
// folderFirstEntry whose entryFolder is the folder.
std::uint32_t folderEntryCount(const ArchiveDatabase& database, std::uint32_t folderIndex);

// Decodes folder `folderIndex` once, from its first entry to its last, with
// its CRC and every entry's CRC computed on the way. Returns Ok, ArchiveError
// for a folder whose packed streams lie outside the archive's list, the
// decoder's failure, CrcError for the folder's own CRC, or the sink's code.
// Working memory comes from `allocator` and follows the coders' dictionaries
// and models, not the folder's size.
ResultCode archiveStreamFolder(const ArchiveDatabase& database, LookAheadInput& input,
                               std::uint32_t folderIndex, FolderEntrySink& sink,
                               Allocator& allocator);

// The same with a limit on the memory that decoding may take: a folder whose
// coders need more (folderStreamMemory) is refused with OutOfMemory before
// anything is allocated.
ResultCode archiveStreamFolder(const ArchiveDatabase& database, LookAheadInput& input,
                               std::uint32_t folderIndex, FolderEntrySink& sink,
                               Allocator& allocator, std::uint64_t memoryLimit);

}  // namespace qv
