/*
 * Opens archives held in memory for tests and, in the full run, extracts the entries one by one
 * into copies that a test can inspect. Both functions build the CRC tables first and then read
 * through a MemoryReader. The full run passes one FolderCache to successive extractions, stops at
 * the first failure, and frees the cache block and the database before it compares the allocators'
 * counts.
 */
#include "tests/support/archive_harness.h"

#include <cstdio>
#include <cstdlib>

#include "archive/archive_open.h"
#include "archive/entry_extract.h"
#include "crc/crc32.h"
#include "tests/support/memory_input.h"
#include "tests/support/test_allocators.h"

namespace qv::test {

ResultCode openFromBytes(const std::vector<std::uint8_t>& archive, ArchiveDatabase& database,
                         Allocator& mainAllocator, Allocator& tempAllocator) {
    crcGenerateTables();
    MemoryReader reader(archive);
    archiveDbInit(database);
    return archiveOpen(database, reader.input(), mainAllocator, tempAllocator);
}

ArchiveRun openAndExtractAll(const std::vector<std::uint8_t>& archive, std::uint64_t budget,
                             std::uint32_t maxDelivery) {
    crcGenerateTables();
    ArchiveRun run;
    CountingAllocator mainAllocator;
    CountingAllocator tempAllocator;
    mainAllocator.budget = budget;
    tempAllocator.budget = budget;
    {
        MemoryReader reader(archive);
        reader.source.maxDelivery = maxDelivery;
        ArchiveDatabase database;
        archiveDbInit(database);
        run.openResult = archiveOpen(database, reader.input(), mainAllocator.allocator(),
                                     tempAllocator.allocator());
        run.result = run.openResult;
        FolderCache cache;
        for (std::uint32_t i = 0; run.result == ResultCode::Ok && i < database.catalog.entryCount;
             ++i) {
            ExtractedEntry entry;
            // The first call, without a buffer, gives the length in UTF-16 units including the
            // terminating zero, which resize() drops below.
            const std::uint32_t length = archiveGetEntryName(database, i, nullptr);
            std::u16string name(length, u'\0');
            (void)archiveGetEntryName(database, i, reinterpret_cast<std::uint16_t*>(name.data()));
            name.resize(length - 1);
            entry.name = name;
            entry.isDirectory = database.catalog.entries[i].isDirectory != 0;
            std::uint32_t offset = 0;
            std::uint32_t size = 0;
            run.result = archiveExtractEntry(database, reader.input(), i, cache, offset, size,
                                             mainAllocator.allocator(), tempAllocator.allocator());
            if (run.result != ResultCode::Ok) break;
            // Copied, because `cache.block` is passed on to later extractions and freed after the
            // loop. Size 0 leaves `data` empty without touching the block.
            if (size != 0) entry.data.assign(cache.block + offset, cache.block + offset + size);
            run.entries.push_back(std::move(entry));
        }
        freeBytes(mainAllocator.allocator(), cache.block);
        archiveDbFree(database, mainAllocator.allocator());
    }
    // Compared after the inner scope has ended, so the reader, cache and database are gone on
    // success and failure alike. An imbalance aborts the test program; it is not reported through
    // `run`.
    if (!mainAllocator.balanced() || !tempAllocator.balanced()) {
        std::fprintf(stderr, "allocations not balanced: main %llu/%llu temp %llu/%llu\n",
                     static_cast<unsigned long long>(mainAllocator.allocations),
                     static_cast<unsigned long long>(mainAllocator.frees),
                     static_cast<unsigned long long>(tempAllocator.allocations),
                     static_cast<unsigned long long>(tempAllocator.frees));
        std::abort();
    }
    return run;
}

}  // namespace qv::test
