#pragma once

#include "archive/archive_db.h"
#include "archive/header_parser.h"
#include "base/allocator.h"
#include "base/streams.h"

namespace qv {

// Opens the archive that starts at the input's current position. The database
// must be empty; on any failure it is released and empty again.
ResultCode archiveOpen(ArchiveDatabase& database, LookAheadInput& input, Allocator& mainAllocator,
                       Allocator& tempAllocator);

}  // namespace qv
