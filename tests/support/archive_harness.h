#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_db.h"
#include "base/result.h"

namespace qv::test {

struct ExtractedEntry {
    std::u16string name;
    bool isDirectory = false;
    std::vector<std::uint8_t> data;
};

struct ArchiveRun {
    ResultCode openResult = ResultCode::Ok;
    ResultCode result = ResultCode::Ok;   // the first failure of open or extraction
    std::vector<ExtractedEntry> entries;  // those extracted before any failure
};

// Opens `archive` from memory and extracts every entry in index order through
// one folder cache, as the command runner does. Checks that every allocation
// made by the reader is released. `budget` caps each allocator; the source
// delivers at most `maxDelivery` bytes per read, which sets where the pieces
// that decoders see end.
ArchiveRun openAndExtractAll(const std::vector<std::uint8_t>& archive,
                             std::uint64_t budget = UINT64_MAX,
                             std::uint32_t maxDelivery = UINT32_MAX);

// Opens `archive` into `database` (caller frees it with `allocator`).
ResultCode openFromBytes(const std::vector<std::uint8_t>& archive, ArchiveDatabase& database,
                         Allocator& mainAllocator, Allocator& tempAllocator);

}  // namespace qv::test
