// Opens an archive from the input and walks every entry the way the command
// runner does: the name fetched into a grow-only block and converted to
// UTF-8, each file extracted in index order through one folder cache, the walk
// ended at the first failure, then the cache block, the database and the name
// block released. Main and temp memory share one budget, so hostile sizes end
// in OutOfMemory; every block must come back to the allocator it came from.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/entry_names.h"
#include "archive/archive_open.h"
#include "archive/entry_extract.h"
#include "archive/folder_reader.h"
#include "crc/crc32.h"
#include "tests/support/memory_input.h"

namespace {

constexpr std::uint64_t MemoryBudget = 64ull << 20;

struct Budget {
    std::uint64_t inUse = 0;
};

// Each block carries its size and its allocator in a 16-byte prefix, so a
// block freed through the other allocator is caught at once.
struct BudgetAllocator {
    qv::Allocator ops;
    Budget* budget;
    std::uint64_t liveBlocks;
};

constexpr std::size_t Prefix = 16;

void* budgetAlloc(qv::Allocator* self, std::uint32_t size) {
    auto& a = *reinterpret_cast<BudgetAllocator*>(self);
    if (size == 0 || a.budget->inUse + size > MemoryBudget) return nullptr;
    auto* raw = static_cast<unsigned char*>(std::malloc(size + Prefix));
    if (raw == nullptr) return nullptr;
    const std::uint64_t size64 = size;
    const BudgetAllocator* owner = &a;
    std::memcpy(raw, &size64, sizeof size64);
    std::memcpy(raw + 8, &owner, sizeof owner);
    a.budget->inUse += size;
    ++a.liveBlocks;
    return raw + Prefix;
}

void budgetFree(qv::Allocator* self, void* block) {
    auto& a = *reinterpret_cast<BudgetAllocator*>(self);
    if (block == nullptr) return;
    auto* raw = static_cast<unsigned char*>(block) - Prefix;
    std::uint64_t size = 0;
    const BudgetAllocator* owner = nullptr;
    std::memcpy(&size, raw, sizeof size);
    std::memcpy(&owner, raw + 8, sizeof owner);
    if (owner != &a) {
        std::fprintf(stderr, "block freed through the wrong allocator\n");
        std::abort();
    }
    a.budget->inUse -= size;
    --a.liveBlocks;
    std::free(raw);
}

// What the runner does with a name before it opens an output file.
qv::ResultCode checkName(const std::uint16_t* name) {
    qv::ByteBuffer text;
    qv::byteBufferInit(text);
    const qv::ResultCode rc = qv::convertName(text, name);
    if (rc == qv::ResultCode::Ok) (void)qv::isConfinedPath(name);
    qv::Allocator heap = qv::heapAllocator();
    qv::byteBufferFree(text, heap);
    return rc;
}

qv::ResultCode walkEntries(const qv::ArchiveDatabase& database, qv::LookAheadInput& input,
                           qv::FolderCache& cache, std::uint16_t*& nameBlock,
                           std::uint32_t& nameCapacity, qv::Allocator& mainAllocator,
                           qv::Allocator& tempAllocator) {
    for (std::uint32_t i = 0; i < database.catalog.entryCount; ++i) {
        const std::uint32_t length = qv::archiveGetEntryName(database, i, nullptr);
        if (length > nameCapacity) {
            qv::freeBytes(mainAllocator, nameBlock);
            nameCapacity = 0;
            nameBlock = qv::allocArray<std::uint16_t>(mainAllocator, length);
            if (nameBlock == nullptr) return qv::ResultCode::OutOfMemory;
            nameCapacity = length;
        }
        (void)qv::archiveGetEntryName(database, i, nameBlock);
        if (nameBlock != nullptr) {
            if (const qv::ResultCode rc = checkName(nameBlock); rc != qv::ResultCode::Ok) return rc;
        }
        if (database.catalog.entries[i].isDirectory != 0) continue;
        std::uint32_t offset = 0;
        std::uint32_t entrySize = 0;
        if (const qv::ResultCode rc = qv::archiveExtractEntry(
                database, input, i, cache, offset, entrySize, mainAllocator, tempAllocator);
            rc != qv::ResultCode::Ok)
            return rc;
        if (entrySize == 0) continue;
        if (cache.block == nullptr || offset > cache.blockSize ||
            entrySize > cache.blockSize - offset) {
            std::fprintf(stderr, "entry %u: slice %u+%u outside the block of %u bytes\n", i, offset,
                         entrySize, cache.blockSize);
            std::abort();
        }
        // Reading the slice lets the sanitizer see any byte outside the block.
        (void)qv::crcCalc(cache.block + offset, entrySize);
    }
    return qv::ResultCode::Ok;
}

// Checks that the folder reader hands each entry of the folder its bytes and
// its end in index order, never an entry of another folder.
struct OrderCheckingSink {
    qv::FolderEntrySink ops;  // first member: the record's address is the object's
    std::uint32_t next;       // the entry that may get data or end next
    std::uint32_t end;
};

qv::ResultCode checkData(qv::FolderEntrySink* self, std::uint32_t index, const std::uint8_t* data,
                         std::size_t size) {
    const auto& sink = *reinterpret_cast<OrderCheckingSink*>(self);
    if (index != sink.next || index >= sink.end) {
        std::fprintf(stderr, "data for entry %u while entry %u is open\n", index, sink.next);
        std::abort();
    }
    (void)qv::crcCalc(data, size);
    return qv::ResultCode::Ok;
}

qv::ResultCode checkEnd(qv::FolderEntrySink* self, std::uint32_t index, qv::ResultCode) {
    auto& sink = *reinterpret_cast<OrderCheckingSink*>(self);
    if (index != sink.next || index >= sink.end) {
        std::fprintf(stderr, "end of entry %u while entry %u is open\n", index, sink.next);
        std::abort();
    }
    ++sink.next;
    return qv::ResultCode::Ok;
}

// Streams every folder that is small enough to decode quickly, as testing
// does, with the same memory budget.
void streamFolders(const qv::ArchiveDatabase& database, qv::LookAheadInput& input,
                   qv::Allocator& allocator) {
    constexpr std::uint64_t MaxStreamedOutput = 16u << 20;
    for (std::uint32_t f = 0; f < database.catalog.folderCount; ++f) {
        if (qv::folderOutputSize(database.catalog.folders[f]) > MaxStreamedOutput) continue;
        const std::uint32_t first = database.folderFirstEntry[f];
        OrderCheckingSink sink{.ops = {.entryData = checkData, .entryEnd = checkEnd},
                               .next = first,
                               .end = first + qv::folderEntryCount(database, f)};
        (void)qv::archiveStreamFolder(database, input, f, sink.ops, allocator, MemoryBudget);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qv::crcGenerateTables();
    Budget budget;
    BudgetAllocator mainAllocator{{budgetAlloc, budgetFree}, &budget, 0};
    BudgetAllocator tempAllocator{{budgetAlloc, budgetFree}, &budget, 0};
    {
        qv::test::MemoryReader reader(std::vector<std::uint8_t>(data, data + size));
        qv::ArchiveDatabase database;
        qv::archiveDbInit(database);
        qv::FolderCache cache;
        std::uint16_t* nameBlock = nullptr;
        std::uint32_t nameCapacity = 0;
        if (qv::archiveOpen(database, reader.input(), mainAllocator.ops, tempAllocator.ops) ==
            qv::ResultCode::Ok) {
            (void)walkEntries(database, reader.input(), cache, nameBlock, nameCapacity,
                              mainAllocator.ops, tempAllocator.ops);
            streamFolders(database, reader.input(), tempAllocator.ops);
        }
        qv::freeBytes(mainAllocator.ops, cache.block);
        qv::archiveDbFree(database, mainAllocator.ops);
        qv::freeBytes(mainAllocator.ops, nameBlock);
    }
    if (mainAllocator.liveBlocks != 0 || tempAllocator.liveBlocks != 0 || budget.inUse != 0) {
        std::fprintf(stderr, "blocks not released: main %llu, temp %llu, %llu bytes\n",
                     static_cast<unsigned long long>(mainAllocator.liveBlocks),
                     static_cast<unsigned long long>(tempAllocator.liveBlocks),
                     static_cast<unsigned long long>(budget.inUse));
        std::abort();
    }
    return 0;
}
