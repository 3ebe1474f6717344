#pragma once

// Stand-in for archive/folder_reader.h until the streaming folder reader is in
// place; same declarations, so only the include changes when it arrives.

#include <cstddef>
#include <cstdint>

#include "archive/archive_db.h"
#include "base/allocator.h"
#include "base/result.h"
#include "base/streams.h"

namespace qv {

// Receives one folder's entries in archive order while the folder is decoded once.
struct FolderEntrySink {
    // The next bytes of entry `index`, in order; a result other than Ok stops
    // decoding and is returned.
    ResultCode (*entryData)(FolderEntrySink* self, std::uint32_t index, const std::uint8_t* data,
                            std::size_t size);
    // Entry `index` is complete: `verdict` is Ok, CrcError (its stored CRC
    // differs) or Failed (it lies outside the folder's output). Called for every
    // entry of the folder in index order. Non-Ok return stops decoding.
    ResultCode (*entryEnd)(FolderEntrySink* self, std::uint32_t index, ResultCode verdict);
};

// Decodes folder `folderIndex` once, from its first entry to its last; returns
// Ok, a decode failure, CrcError for the folder's own CRC, ArchiveError for a
// folder whose packed streams lie outside the archive's list, or the sink's code.
ResultCode archiveStreamFolder(const ArchiveDatabase& database, LookAheadInput& input,
                               std::uint32_t folderIndex, FolderEntrySink& sink,
                               Allocator& allocator);

}  // namespace qv
