#pragma once

#include <cstdint>

#include "archive/archive_db.h"
#include "base/allocator.h"
#include "base/streams.h"

namespace qv {

// The one unpacked folder held between extractions; owned by the caller, who
// frees `block` through the main allocator when done.
struct FolderCache {
    std::uint32_t folderIndex = NoFolder;
    std::uint8_t* block = nullptr;
    std::uint32_t blockSize = 0;
};

// Makes entry `index`'s bytes available: on Ok they are the `entrySize` bytes
// at `offset` in `cache.block`. The entry's folder is decoded (and its CRC
// checked) only when the cache does not hold it. After a failure the caller
// must stop using the cache or reset it.
ResultCode archiveExtractEntry(const ArchiveDatabase& database, LookAheadInput& input,
                               std::uint32_t index, FolderCache& cache, std::uint32_t& offset,
                               std::uint32_t& entrySize, Allocator& mainAllocator,
                               Allocator& tempAllocator);

}  // namespace qv
