/*
 * Keeps an append-only byte stream whose first part sits in fixed-size memory chunks and whose
 * remainder goes to a temporary file. Appending fills chunks until the budget is reached or an
 * allocation fails, then writes the rest to the file, which is opened on first need. Reading picks
 * the side by comparing the offset with the in-memory length, and may return less than was asked,
 * so callers loop. Initialise first; clearing allows another round of appends, while releasing
 * ends the store's use.
 */
#include "base/spill_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv {

namespace {

// An unnamed file in `directory`: a nameless one where the system offers it,
// else a named one that is unlinked at once.
int openTemporaryFile(const char* directory) {
#ifdef O_TMPFILE
    const int fd = open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    char path[4096];
    const int length = std::snprintf(path, sizeof path, "%s/.qvdec-spill-XXXXXX", directory);
    // snprintf returns the length it needed, so a value of 4096 or more means the path was cut and
    // its XXXXXX template damaged.
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) return -1;
    const int named = mkstemp(path);
    if (named < 0) return -1;
    unlink(path);
    return named;
}

int openFile(SpillStore& store) {
    if (store.fileOps != nullptr) return store.fileOps->open(store.fileOps, store.directory);
    return openTemporaryFile(store.directory);
}

ssize_t writeAt(SpillStore& store, const std::uint8_t* data, std::size_t size,
                std::uint64_t offset) {
    if (store.fileOps != nullptr)
        return store.fileOps->writeAt(store.fileOps, store.file, data, size, offset);
    return pwrite(store.file, data, size, static_cast<off_t>(offset));
}

ssize_t readAt(SpillStore& store, std::uint8_t* buffer, std::size_t size, std::uint64_t offset) {
    if (store.fileOps != nullptr)
        return store.fileOps->readAt(store.fileOps, store.file, buffer, size, offset);
    return pread(store.file, buffer, size, static_cast<off_t>(offset));
}

ResultCode writeToFile(SpillStore& store, const std::uint8_t* data, std::size_t size) {
    if (store.file < 0) {
        store.file = openFile(store);
        if (store.file < 0) return ResultCode::OutOfMemory;
    }
    // The file holds only what follows the in-memory part: with 2 MiB in chunks and 3 MiB stored,
    // the next byte goes to file offset 1 MiB.
    std::uint64_t offset = store.size - store.inMemory;
    while (size != 0) {
        const ssize_t written = writeAt(store, data, size, offset);
        if (written < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure too, otherwise this loop might never end.
        if (written <= 0) return ResultCode::OutOfMemory;
        const auto count = static_cast<std::size_t>(written);
        data += count;
        size -= count;
        offset += count;
        // Advanced after each partial write, so after a failure the size still covers exactly the
        // bytes that were stored.
        store.size += count;
    }
    return ResultCode::Ok;
}

}  // namespace

void spillInit(SpillStore& store, Allocator& allocator, std::uint64_t budget,
               const char* directory) {
    // The budget is rounded down to whole chunks: 2.5 MiB becomes 2 MiB, and anything under 1 MiB
    // sends all bytes to the file.
    store = SpillStore{.allocator = &allocator,
                       .budget = budget - budget % SpillChunkSize,
                       .chunks = nullptr,
                       .chunkSlots = 0,
                       .size = 0,
                       .inMemory = 0,
                       .file = -1,
                       .directory = directory,
                       .bounce = nullptr,
                       .fileOps = nullptr};
}

ResultCode spillAppend(SpillStore& store, const std::uint8_t* data, std::size_t size) {
    // Equal sizes mean that nothing has reached the file yet. Once something has, memory takes no
    // more bytes until a clear, since the chunks must hold an unbroken start of the stream.
    while (size != 0 && store.inMemory == store.size && store.size < store.budget) {
        const auto slot = static_cast<std::uint32_t>(store.size / SpillChunkSize);
        if (store.chunks == nullptr) {
            const std::uint64_t slots = store.budget / SpillChunkSize;
            store.chunks = allocArray<std::uint8_t*>(*store.allocator, slots);
            if (store.chunks == nullptr) break;
            // A null slot marks a chunk not yet allocated; both the test below and the release
            // rely on it.
            std::memset(store.chunks, 0, sizeof(std::uint8_t*) * slots);
            store.chunkSlots = static_cast<std::uint32_t>(slots);
        }
        if (store.chunks[slot] == nullptr) {
            store.chunks[slot] = static_cast<std::uint8_t*>(
                allocBytes(*store.allocator, static_cast<std::uint32_t>(SpillChunkSize)));
            // Running out of memory is not an error here: the remaining bytes go to the file
            // instead.
            if (store.chunks[slot] == nullptr) break;
        }
        const std::size_t at = static_cast<std::size_t>(store.size % SpillChunkSize);
        std::size_t count = SpillChunkSize - at;
        if (count > size) count = size;
        std::memcpy(store.chunks[slot] + at, data, count);
        store.size += count;
        store.inMemory = store.size;
        data += count;
        size -= count;
    }
    if (size == 0) return ResultCode::Ok;
    return writeToFile(store, data, size);
}

ResultCode spillRead(SpillStore& store, std::uint64_t offset, const std::uint8_t*& data,
                     std::size_t& size) {
    const std::uint64_t left = store.size - offset;
    if (size > left) size = static_cast<std::size_t>(left);
    if (offset < store.inMemory) {
        const std::size_t at = static_cast<std::size_t>(offset % SpillChunkSize);
        const std::size_t room = SpillChunkSize - at;
        if (size > room) size = room;
        // The limits combine: 1 MiB asked at offset 1.5 MiB lies in chunk 1 at 0.5 MiB, so at most
        // 0.5 MiB is returned.
        if (size > store.inMemory - offset)
            size = static_cast<std::size_t>(store.inMemory - offset);
        data = store.chunks[offset / SpillChunkSize] + at;
        return ResultCode::Ok;
    }
    if (store.bounce == nullptr) {
        store.bounce = static_cast<std::uint8_t*>(
            allocBytes(*store.allocator, static_cast<std::uint32_t>(SpillChunkSize)));
        if (store.bounce == nullptr) return ResultCode::OutOfMemory;
    }
    if (size > SpillChunkSize) size = SpillChunkSize;
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n =
            readAt(store, store.bounce + got, size - got, offset - store.inMemory + got);
        if (n < 0 && errno == EINTR) continue;
        // End of file before the recorded size is reached is a read error, not a short result.
        if (n <= 0) return ResultCode::ReadError;
        got += static_cast<std::size_t>(n);
    }
    data = store.bounce;
    return ResultCode::Ok;
}

// Closing the unlinked file gives up its contents, while the chunks and the bounce buffer stay
// allocated for the next appends.
void spillClear(SpillStore& store) {
    if (store.file >= 0) close(store.file);
    store.file = -1;
    store.size = 0;
    store.inMemory = 0;
}

void spillRelease(SpillStore& store) {
    spillClear(store);
    if (store.chunks != nullptr) {
        // The slots must be freed before the table that holds them; unused ones are null, which
        // the allocator accepts.
        for (std::uint32_t i = 0; i < store.chunkSlots; ++i)
            freeBytes(*store.allocator, store.chunks[i]);
    }
    freeBytes(*store.allocator, store.chunks);
    freeBytes(*store.allocator, store.bounce);
    store.chunks = nullptr;
    store.chunkSlots = 0;
    store.bounce = nullptr;
}

}  // namespace qv
