#pragma once

#include "archive/archive_db.h"
#include "archive/header_parser.h"
#include "base/allocator.h"
#include "base/byte_buffer.h"
#include "base/streams.h"

namespace qv {

// Opens the archive that starts at the input's current position. The database
// must be empty; on any failure it is released and empty again.
ResultCode archiveOpen(ArchiveDatabase& database, LookAheadInput& input, Allocator& mainAllocator,
                       Allocator& tempAllocator);

// Reads the streams section after a PackedHeader id and decodes its single
// folder into `output` (temp allocator; on failure the caller frees it).
ResultCode decodePackedHeader(LookAheadInput& input, HeaderCursor& cursor, ByteBuffer& output,
                              std::uint64_t bodyStart, Allocator& tempAllocator);

}  // namespace qv
