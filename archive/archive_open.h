#pragma once

#include <cstdint>

#include "archive/archive_db.h"
#include "archive/header_parser.h"
#include "base/allocator.h"
#include "base/streams.h"

namespace qv {

// Opens the archive that starts at the input's current position. The database
// must be empty; on any failure it is released and empty again.
ResultCode archiveOpen(ArchiveDatabase& database, LookAheadInput& input, Allocator& mainAllocator,
                       Allocator& tempAllocator);

// The same, refusing with OutOfMemory a packed header whose folder's coders
// would take more than `memoryLimit` bytes, before anything is allocated for
// them.
ResultCode archiveOpen(ArchiveDatabase& database, LookAheadInput& input, Allocator& mainAllocator,
                       Allocator& tempAllocator, std::uint64_t memoryLimit);

}  // namespace qv
