// One Copy folder of 200,000 tiny entries, tested through the reader and
// through the program. Extracting every entry must stay linear overall (the
// benchmark measures it); here it must simply complete, serve every entry from
// the one decoded block and give each entry its own bytes, also with
// stream-less entries among the substreams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "archive/archive_open.h"
#include "archive/entry_extract.h"
#include "crc/crc32.h"
#include "tests/support/archive_writer.h"
#include "tests/support/cli_runner.h"
#include "tests/support/memory_input.h"
#include "tests/support/test_allocators.h"

namespace {

using namespace qv::test;

// Run directly, the test uses the qvdec of its own build.
const int binarySet = setenv("QVDEC_BINARY", QVDEC_BUILT_BINARY, 0);

constexpr std::uint32_t EntryCount = 200000;
constexpr std::uint32_t EmptyEvery = 997;  // every such entry is an empty file

bool isEmptyFile(std::uint32_t i) {
    return i % EmptyEvery == EmptyEvery - 1;
}

// 1 to 8 bytes that differ from one entry to the next.
Bytes contentOf(std::uint32_t i) {
    Bytes bytes(1 + i % 8);
    for (std::size_t k = 0; k < bytes.size(); ++k)
        bytes[k] = static_cast<std::uint8_t>(i * 31 + k * 7 + (i >> 8));
    return bytes;
}

const Bytes& hugeFolderArchive() {
    static const Bytes archive = [] {
        ArchiveBuilder builder;
        builder.addDirectory("d");
        for (std::uint32_t i = 0; i < EntryCount; ++i) {
            const std::string name = "d/" + std::to_string(i);
            if (isEmptyFile(i))
                builder.addEmptyFile(name);
            else
                builder.addFile(name, contentOf(i));
        }
        return builder.build();
    }();
    return archive;
}

TEST(ArchiveScale, ReaderServesEveryTinyEntryFromOneDecodedBlock) {
    qv::crcGenerateTables();
    CountingAllocator mainAllocator;
    CountingAllocator tempAllocator;
    MemoryReader reader(hugeFolderArchive());
    qv::ArchiveDatabase database;
    qv::archiveDbInit(database);
    ASSERT_EQ(qv::archiveOpen(database, reader.input(), mainAllocator.allocator(),
                              tempAllocator.allocator()),
              qv::ResultCode::Ok);
    ASSERT_EQ(database.catalog.entryCount, EntryCount + 1);

    qv::FolderCache cache;
    const std::uint8_t* firstBlock = nullptr;
    std::uint32_t mismatches = 0;
    for (std::uint32_t index = 1; index <= EntryCount; ++index) {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
        ASSERT_EQ(qv::archiveExtractEntry(database, reader.input(), index, cache, offset, size,
                                          mainAllocator.allocator(), tempAllocator.allocator()),
                  qv::ResultCode::Ok)
            << "entry " << index;
        if (firstBlock == nullptr) firstBlock = cache.block;
        ASSERT_EQ(cache.block, firstBlock) << "folder decoded again at entry " << index;
        const std::uint32_t i = index - 1;
        const Bytes expected = isEmptyFile(i) ? Bytes{} : contentOf(i);
        if (Bytes(cache.block + offset, cache.block + offset + size) != expected) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
    qv::freeBytes(mainAllocator.allocator(), cache.block);
    qv::archiveDbFree(database, mainAllocator.allocator());
    EXPECT_TRUE(mainAllocator.balanced());
    EXPECT_TRUE(tempAllocator.balanced());
}

TEST(ArchiveScale, ProgramTestsEveryTinyEntry) {
    TempDir dir;
    writeFile(dir.path() / "huge.qv", hugeFolderArchive());
    const CliResult result = runQvdec({"t", (dir.path() / "huge.qv").string()}, dir.path());
    EXPECT_EQ(result.exitStatus, 0);
    std::size_t lines = 0;
    for (std::size_t pos = 0;
         (pos = result.afterBanner.find("Testing    ", pos)) != std::string::npos; ++pos)
        ++lines;
    EXPECT_EQ(lines, EntryCount);
    const std::string ok = "\nEverything is Ok\n";
    ASSERT_GE(result.afterBanner.size(), ok.size());
    EXPECT_EQ(result.afterBanner.substr(result.afterBanner.size() - ok.size()), ok);
}

}  // namespace
