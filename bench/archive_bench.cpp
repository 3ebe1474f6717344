// Cost of testing an archive through the reader, as command t does: open it,
// fetch every name and extract every entry in order, over one Copy folder of
// many tiny entries. Extracting all entries must cost linear time overall, so
// items/s should hardly change between the sizes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archive/archive_open.h"
#include "archive/entry_extract.h"
#include "crc/crc32.h"
#include "tests/support/archive_writer.h"
#include "tests/support/memory_input.h"

namespace {

using qv::test::Bytes;

// `count` entries of 1 to 8 bytes each, with names and entry CRCs, in one
// folder; or, `empty`, as many empty files with names and no folder. Each
// archive is made once.
const Bytes& entryArchive(std::uint32_t count, bool empty) {
    static std::map<std::pair<std::uint32_t, bool>, Bytes> archives;
    Bytes& archive = archives[{count, empty}];
    if (archive.empty()) {
        qv::test::ArchiveBuilder builder;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string name = std::to_string(i);
            name.insert(0, "dir/entry");
            if (empty)
                builder.addEmptyFile(name);
            else
                builder.addFile(name, Bytes(1 + i % 8, static_cast<std::uint8_t>(i)));
        }
        archive = builder.build();
    }
    return archive;
}

void BM_TestTinyEntries(benchmark::State& state) {
    const auto count = static_cast<std::uint32_t>(state.range(0));
    const Bytes& archive = entryArchive(count, false);
    qv::crcGenerateTables();
    qv::Allocator mainAllocator = qv::heapAllocator();
    qv::Allocator tempAllocator = qv::heapAllocator();
    std::vector<std::uint16_t> name;
    std::uint64_t checksum = 0;
    for (auto _ : state) {
        state.PauseTiming();
        qv::test::MemoryReader reader(archive);
        state.ResumeTiming();
        qv::ArchiveDatabase database;
        qv::archiveDbInit(database);
        qv::ResultCode rc = qv::archiveOpen(database, reader.input(), mainAllocator, tempAllocator);
        qv::FolderCache cache;
        for (std::uint32_t i = 0; rc == qv::ResultCode::Ok && i < database.catalog.entryCount;
             ++i) {
            const std::uint32_t length = qv::archiveGetEntryName(database, i, nullptr);
            if (length > name.size()) name.resize(length);
            (void)qv::archiveGetEntryName(database, i, name.data());
            std::uint32_t offset = 0;
            std::uint32_t size = 0;
            rc = qv::archiveExtractEntry(database, reader.input(), i, cache, offset, size,
                                         mainAllocator, tempAllocator);
            checksum += offset + size;
        }
        qv::freeBytes(mainAllocator, cache.block);
        qv::archiveDbFree(database, mainAllocator);
        if (rc != qv::ResultCode::Ok) {
            state.SkipWithError("the archive did not test clean");
            break;
        }
    }
    benchmark::DoNotOptimize(checksum);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(archive.size()));
}

BENCHMARK(BM_TestTinyEntries)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Listing, as command l does: open and fetch every name. A genuine archive of
// many entries must list in linear time: items/s should hardly change.
void BM_ListEmptyEntries(benchmark::State& state) {
    const auto count = static_cast<std::uint32_t>(state.range(0));
    const Bytes& archive = entryArchive(count, true);
    qv::crcGenerateTables();
    qv::Allocator heap = qv::heapAllocator();
    std::vector<std::uint16_t> name;
    std::uint64_t units = 0;
    for (auto _ : state) {
        state.PauseTiming();
        qv::test::MemoryReader reader(archive);
        state.ResumeTiming();
        qv::ArchiveDatabase database;
        qv::archiveDbInit(database);
        const qv::ResultCode rc = qv::archiveOpen(database, reader.input(), heap, heap);
        for (std::uint32_t i = 0; rc == qv::ResultCode::Ok && i < database.catalog.entryCount;
             ++i) {
            const std::uint32_t length = qv::archiveGetEntryName(database, i, nullptr);
            if (length > name.size()) name.resize(length);
            units += qv::archiveGetEntryName(database, i, name.data());
        }
        qv::archiveDbFree(database, heap);
        if (rc != qv::ResultCode::Ok) {
            state.SkipWithError("the archive did not open");
            break;
        }
    }
    benchmark::DoNotOptimize(units);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}

BENCHMARK(BM_ListEmptyEntries)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
