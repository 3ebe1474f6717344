#pragma once

#include <cstdint>

#include "archive/archive_db.h"
#include "archive/archive_format.h"
#include "base/allocator.h"
#include "base/pull_source.h"
#include "base/result.h"

namespace qv {

// Reads a header; owns nothing. `remaining` counts the header's bytes still
// to be read. Without `source` they all lie at `next`; with one, only the
// bytes up to `end` do, and the rest are pulled from it as the parse needs
// them, so a header is parsed while it is decoded.
struct HeaderLookahead;

struct HeaderCursor {
    const std::uint8_t* next;
    std::uint32_t remaining;
    const std::uint8_t* end = nullptr;
    PullSource* source = nullptr;
    HeaderLookahead* lookahead = nullptr;  // needed with a source
};

// Bytes of a pulled header decoded ahead of the parse; the owner frees `data`
// through `allocator`.
struct HeaderLookahead {
    std::uint8_t* data = nullptr;
    std::uint32_t capacity = 0;
    Allocator* allocator = nullptr;
};

// Checks that `count` more bytes of the header exist before the parse trusts a
// count or size that needs them: ArchiveError when the header is shorter. A
// pulled header is decoded ahead that far, so a table is sized by bytes that
// really follow, not by the size the header declares.
ResultCode requireHeaderBytes(HeaderCursor& cursor, std::uint64_t count);

// The same without the check: sets `available` to how many of the next
// `wanted` bytes exist (at most `remaining`), decoding a pulled header ahead
// that far.
ResultCode bufferHeaderBytes(HeaderCursor& cursor, std::uint32_t wanted, std::uint32_t& available);

// Per-substream results of a Substreams sub-section, kept while one header is
// parsed (temp allocator). All tables are absent when `count` is 0.
struct SubstreamTables {
    std::uint32_t count;
    std::uint64_t* sizes;
    std::uint8_t* substreamCrcDefined;
    std::uint32_t* crcs;
};

void substreamTablesInit(SubstreamTables& tables);
void substreamTablesFree(SubstreamTables& tables, Allocator& allocator);

ResultCode readByte(HeaderCursor& cursor, std::uint8_t& value);
ResultCode readUInt32(HeaderCursor& cursor, std::uint32_t& value);
ResultCode readNumber(HeaderCursor& cursor, std::uint64_t& value);
ResultCode readCount(HeaderCursor& cursor, std::uint32_t& value);
ResultCode skipBytes(HeaderCursor& cursor, std::uint64_t count);
// Copies `count` bytes to `destination`, or skips them when it is none.
ResultCode readBytes(HeaderCursor& cursor, std::uint8_t* destination, std::uint64_t count);

// Reads a streams section up to its End. The pack position goes to
// `packPosition`; the catalog's tables come from `mainAllocator`, the
// substream tables and scratch from `tempAllocator`.
ResultCode readStreamsSection(HeaderCursor& cursor, std::uint64_t& packPosition,
                              ArchiveCatalog& catalog, SubstreamTables& tables,
                              Allocator& mainAllocator, Allocator& tempAllocator);

// Reads a header body that starts right after its Header id into the database,
// then builds the derived indexes.
ResultCode readHeader(ArchiveDatabase& database, HeaderCursor& cursor, Allocator& mainAllocator,
                      Allocator& tempAllocator);

}  // namespace qv
