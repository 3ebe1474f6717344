#pragma once

#include <cstdint>

#include "base/allocator.h"
#include "base/file_io.h"
#include "base/result.h"
#include "base/spill_store.h"

namespace qv {

// Opens the archive behind `archive`, checks `command` ("l", "t", "e" or "x")
// and lists, tests or extracts every entry in index order, printing listing
// and progress lines. Returns the first failure, or Ok.
ResultCode runCommand(const char* command, FileInputStream& archive, Allocator& mainAllocator,
                      Allocator& tempAllocator);

struct RunOptions {
    // Bytes of an extracted folder held in memory; the rest goes to an
    // unlinked temporary file in the current directory.
    std::uint64_t spillBudget = DefaultSpillBudget;
};

ResultCode runCommand(const char* command, FileInputStream& archive, Allocator& mainAllocator,
                      Allocator& tempAllocator, const RunOptions& options);

}  // namespace qv
