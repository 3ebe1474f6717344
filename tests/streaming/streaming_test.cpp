// The periodic folder generator that the large tests rely on, and extraction
// of folders larger than the spill budget through the runner.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/command_runner.h"
#include "base/allocator.h"
#include "base/file_io.h"
#include "crc/crc32.h"
#include "tests/support/archive_harness.h"
#include "tests/support/cli_runner.h"
#include "tests/support/periodic_folder.h"

namespace {

using namespace qv::test;
using qv::ResultCode;
using Tree = std::map<std::string, std::string>;

const int binarySet = setenv("QVDEC_BINARY", QVDEC_BUILT_BINARY, 0);

TEST(PeriodicFolder, CrcsOfRangesMatchADirectComputation) {
    qv::crcGenerateTables();
    const PeriodicContent content;

    struct Range {
        std::uint64_t offset;
        std::uint64_t size;
    };

    const Range ranges[] = {{0, 0},  {0, 1},  {0, 16},    {3, 13},    {3, 14},
                            {5, 40}, {16, 1}, {17, 1000}, {31, 4099}, {1u << 20, 123457}};
    for (const Range& r : ranges) {
        SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.size));
        const Bytes bytes = periodicBytes(content, r.offset, r.size);
        EXPECT_EQ(periodicCrc(content, r.offset, r.size), qv::crcCalc(bytes.data(), bytes.size()));
        EXPECT_EQ(periodicCrc(ZeroContent, r.offset, r.size), referenceCrc32(Bytes(r.size, 0)));
    }
    const Bytes a = bytesOf("first part, ");
    const Bytes b = bytesOf("and the second part of the text");
    Bytes ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    EXPECT_EQ(crcConcat(referenceCrc32(a), referenceCrc32(b), b.size()), referenceCrc32(ab));
}

TEST(PeriodicFolder, StreamsDecodeToTheContent) {
    // Sizes around the first chunk, the repeated ones and the short last one,
    // with last pieces of one byte.
    const std::uint64_t sizes[] = {1,
                                   15,
                                   17,
                                   290,
                                   PeriodicChunkSize,
                                   PeriodicChunkSize + 1,
                                   2 * PeriodicChunkSize + 274,
                                   3 * PeriodicChunkSize};
    for (const std::uint64_t size : sizes) {
        SCOPED_TRACE(size);
        const ArchiveRun run = openAndExtractAll(
            encodeArchive(periodicArchive({.folderSize = size, .entrySizes = {size}})));
        ASSERT_EQ(run.result, ResultCode::Ok);
        ASSERT_EQ(run.entries.size(), 1u);
        EXPECT_TRUE(run.entries[0].data == periodicBytes(PeriodicContent{}, 0, size));
    }
    // Chunks after the first are the same bytes, so the stream grows by one
    // chunk's packed size per 2 MiB.
    const Bytes two = periodicLzma2(PeriodicContent{}, 2 * PeriodicChunkSize);
    const Bytes four = periodicLzma2(PeriodicContent{}, 4 * PeriodicChunkSize);
    EXPECT_LT(two.size(), 4096u);
    EXPECT_EQ(four.size() - two.size(),
              2 * (two.size() - periodicLzma2({}, PeriodicChunkSize).size()));
}

// Runs `x` through the library in a fresh directory with a small spill budget.
struct LibraryRun {
    ResultCode result = ResultCode::Ok;
    Tree tree;
};

LibraryRun extractWithBudget(const Bytes& archive, std::uint64_t budget) {
    TempDir archiveDir;
    TempDir work;
    const std::filesystem::path path = archiveDir.path() / "archive.qv";
    writeFile(path, archive);
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(work.path());
    LibraryRun run;
    qv::FileInputStream input{};
    if (qv::fileOpenRead(input.file, path.c_str()) != 0) {
        ADD_FAILURE() << "archive not opened";
    } else {
        qv::fileInputStreamBind(input);
        qv::Allocator mainAllocator = qv::heapAllocator();
        qv::Allocator tempAllocator = qv::heapAllocator();
        run.result = qv::runCommand("x", input, mainAllocator, tempAllocator,
                                    qv::RunOptions{.spillBudget = budget});
        (void)qv::fileClose(input.file);
    }
    std::filesystem::current_path(previous);
    run.tree = snapshotTree(work.path());
    return run;
}

std::string periodicText(std::uint64_t offset, std::size_t size) {
    const Bytes bytes = periodicBytes(PeriodicContent{}, offset, size);
    return std::string(bytes.begin(), bytes.end());
}

TEST(SpillStore, ExtractsAFolderLargerThanTheBudgetAndLeavesNothingElse) {
    const std::uint64_t sizes[] = {5u << 20, 3, (11u << 20) - 3};
    const PeriodicFolderPlan plan{.folderSize = 16u << 20,
                                  .entrySizes = {sizes[0], sizes[1], sizes[2]}};
    Tree expected;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        expected[periodicEntryName(i)] = periodicText(offset, sizes[i]);
        offset += sizes[i];
    }

    const LibraryRun good = extractWithBudget(encodeArchive(periodicArchive(plan)), 2u << 20);
    EXPECT_EQ(good.result, ResultCode::Ok);
    EXPECT_TRUE(good.tree == expected);

    // A wrong folder CRC is found once the whole folder is held: no entry is
    // written, and the spilled part goes with the store.
    ArchiveDesc badFolder = periodicArchive(plan);
    *badFolder.header.mainStreams->folders->folders[0].crc ^= 1;
    const LibraryRun bad = extractWithBudget(encodeArchive(badFolder), 2u << 20);
    EXPECT_EQ(bad.result, ResultCode::CrcError);
    EXPECT_TRUE(bad.tree.empty());

    // A wrong CRC on the last entry: the ones before it are written from the
    // store, the damaged one is not.
    ArchiveDesc badEntry = periodicArchive(plan);
    *(*badEntry.header.mainStreams->substreams->crcs)[2] ^= 1;
    const LibraryRun partial = extractWithBudget(encodeArchive(badEntry), 2u << 20);
    EXPECT_EQ(partial.result, ResultCode::CrcError);
    expected.erase("e2");
    EXPECT_TRUE(partial.tree == expected);
}

}  // namespace
