#pragma once

#include <cstddef>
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

// The calls that create, fill and close output files, so a test can stand in
// for them and fail one. Each returns 0 or a nonzero failure, as the file
// layer's openOutputFile, fileWrite and fileClose do.
struct OutputFileOps {
    int (*open)(OutputFileOps* self, FileHandle& handle, const std::uint16_t* name,
                const FileIdentity& keep);
    int (*write)(OutputFileOps* self, FileHandle& handle, const std::uint8_t* data,
                 std::size_t& size);
    int (*close)(OutputFileOps* self, FileHandle& handle);
};

struct RunOptions {
    // Bytes of an extracted folder held in memory; the rest goes to an
    // unlinked temporary file in the current directory.
    std::uint64_t spillBudget = DefaultSpillBudget;
    OutputFileOps* outputFiles = nullptr;  // none: the file layer's
    SpillFileOps* spillFiles = nullptr;    // none: the system's
};

ResultCode runCommand(const char* command, FileInputStream& archive, Allocator& mainAllocator,
                      Allocator& tempAllocator, const RunOptions& options);

}  // namespace qv
