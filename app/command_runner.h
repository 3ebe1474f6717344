#pragma once

#include "base/allocator.h"
#include "base/file_io.h"
#include "base/result.h"

namespace qv {

// Opens the archive behind `archive`, checks `command` ("l", "t", "e" or "x")
// and lists, tests or extracts every entry in index order, printing listing
// and progress lines. Returns the first failure, or Ok.
ResultCode runCommand(const char* command, FileInputStream& archive, Allocator& mainAllocator,
                      Allocator& tempAllocator);

}  // namespace qv
