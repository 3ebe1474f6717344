#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "base/allocator.h"
#include "base/result.h"

namespace qv {

// Memory held by a spill store before it writes to a temporary file.
inline constexpr std::uint64_t DefaultSpillBudget = 64ull << 20;

// Bytes held in memory per chunk of a spill store.
inline constexpr std::size_t SpillChunkSize = 1u << 20;

// The calls behind a store's temporary file, so a test can stand in for them
// and fail one. They behave as open (a descriptor, or -1), pwrite and pread.
struct SpillFileOps {
    int (*open)(SpillFileOps* self, const char* directory);
    ssize_t (*writeAt)(SpillFileOps* self, int file, const std::uint8_t* data, std::size_t size,
                       std::uint64_t offset);
    ssize_t (*readAt)(SpillFileOps* self, int file, std::uint8_t* buffer, std::size_t size,
                      std::uint64_t offset);
};

// Holds a stream of bytes appended in order and read back at any offset: in
// memory up to a budget, beyond it in a temporary file that is unlinked as
// soon as it is created, so it disappears on any exit.
struct SpillStore {
    Allocator* allocator;
    std::uint64_t budget;   // bytes kept in memory at most
    std::uint8_t** chunks;  // budget / SpillChunkSize slots, allocated lazily
    std::uint32_t chunkSlots;
    std::uint64_t size;      // bytes appended
    std::uint64_t inMemory;  // the first bytes, held in chunks
    int file;                // the temporary file, or -1
    const char* directory;   // where the temporary file is made
    std::uint8_t* bounce;    // SpillChunkSize bytes for reads from the file
    SpillFileOps* fileOps;   // none: the system's calls
};

// `directory` must outlive the store.
void spillInit(SpillStore& store, Allocator& allocator, std::uint64_t budget,
               const char* directory);

// Appends bytes; OutOfMemory when neither memory nor the temporary file can
// hold them.
ResultCode spillAppend(SpillStore& store, const std::uint8_t* data, std::size_t size);

// Exposes up to `size` bytes at `offset` (which must lie below the stored
// size); the bytes stay valid until the next call. ReadError when the
// temporary file cannot be read.
ResultCode spillRead(SpillStore& store, std::uint64_t offset, const std::uint8_t*& data,
                     std::size_t& size);

// Drops everything held; the store can be appended to again.
void spillClear(SpillStore& store);

// Releases everything; the store must be initialised again before use.
void spillRelease(SpillStore& store);

}  // namespace qv
