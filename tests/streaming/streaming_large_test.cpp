// Folders of gigabytes decoded in bounded memory: through the library with a
// checking sink, and through the built qvdec with the child's peak resident
// memory measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_db.h"
#include "archive/folder_reader.h"
#include "tests/support/archive_harness.h"
#include "tests/support/archive_writer.h"
#include "tests/support/cli_runner.h"
#include "tests/support/folder_encoders.h"
#include "tests/support/measured_run.h"
#include "tests/support/memory_input.h"
#include "tests/support/periodic_folder.h"
#include "tests/support/test_allocators.h"

namespace {

using namespace qv::test;
using qv::ResultCode;

const int binarySet = setenv("QVDEC_BINARY", QVDEC_BUILT_BINARY, 0);

constexpr std::uint64_t MiB = 1u << 20;
const std::string Ok = "\nEverything is Ok\n";

// Resident memory says nothing under the address sanitizer, whose shadow
// and quarantine grow with the work done.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool MeasureResidentMemory = false;
#else
constexpr bool MeasureResidentMemory = true;
#endif

// 5 GiB in three entries, the middle one across 2^32.
constexpr std::uint64_t FiveGiB = 5ull << 30;
const std::vector<std::uint64_t> AcrossSizes{(1ull << 32) - 100, 200, FiveGiB - (1ull << 32) - 100};

PeriodicFolderPlan acrossPlan() {
    return {.folderSize = FiveGiB, .entrySizes = AcrossSizes, .dictionarySize = 1u << 20};
}

// Checks that every byte reaches its entry in order and keeps the verdicts.
struct CheckingSink {
    qv::FolderEntrySink ops;
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint64_t> received;
    std::vector<ResultCode> verdicts;
    std::uint64_t folderPosition = 0;
    Bytes reference;  // the pattern repeated, read at folderPosition % 16
    bool inOrder = true;
    bool contentMatches = true;

    explicit CheckingSink(std::vector<std::uint64_t> entrySizes)
        : ops{.entryData = data, .entryEnd = end},
          sizes(std::move(entrySizes)),
          received(sizes.size(), 0) {}

    static ResultCode data(qv::FolderEntrySink* self, std::uint32_t index,
                           const std::uint8_t* bytes, std::size_t size) {
        CheckingSink& sink = *reinterpret_cast<CheckingSink*>(self);
        if (index != sink.verdicts.size() || index >= sink.sizes.size() ||
            sink.received[index] + size > sink.sizes[index]) {
            sink.inOrder = false;
            return ResultCode::Ok;
        }
        if (sink.reference.size() < size + 16)
            sink.reference = periodicBytes(PeriodicContent{}, 0, size + 16);
        if (std::memcmp(bytes, sink.reference.data() + sink.folderPosition % 16, size) != 0)
            sink.contentMatches = false;
        sink.received[index] += size;
        sink.folderPosition += size;
        return ResultCode::Ok;
    }

    static ResultCode end(qv::FolderEntrySink* self, std::uint32_t index, ResultCode verdict) {
        CheckingSink& sink = *reinterpret_cast<CheckingSink*>(self);
        if (index != sink.verdicts.size() || sink.received[index] != sink.sizes[index])
            sink.inOrder = false;
        sink.verdicts.push_back(verdict);
        return ResultCode::Ok;
    }
};

static_assert(offsetof(CheckingSink, ops) == 0);

struct StreamedFolder {
    ResultCode result = ResultCode::Ok;
    std::vector<ResultCode> verdicts;
    std::uint64_t peakAllocated = 0;
};

StreamedFolder streamFolder(const Bytes& archive, const std::vector<std::uint64_t>& sizes) {
    StreamedFolder out;
    CountingAllocator main;
    CountingAllocator temp;
    qv::ArchiveDatabase database;
    out.result = openFromBytes(archive, database, main.allocator(), temp.allocator());
    if (out.result != ResultCode::Ok) return out;
    CheckingSink sink(sizes);
    CountingAllocator work;
    MemoryReader reader(archive);
    out.result = qv::archiveStreamFolder(database, reader.input(), 0, sink.ops, work.allocator());
    EXPECT_TRUE(sink.inOrder);
    EXPECT_TRUE(sink.contentMatches);
    EXPECT_TRUE(work.balanced());
    out.verdicts = sink.verdicts;
    out.peakAllocated = work.peak;
    qv::archiveDbFree(database, main.allocator());
    return out;
}

TEST(StreamingLarge, FolderAcross4GiBThroughTheLibrary) {
    const StreamedFolder good =
        streamFolder(encodeArchive(periodicArchive(acrossPlan())), AcrossSizes);
    EXPECT_EQ(good.result, ResultCode::Ok);
    EXPECT_EQ(good.verdicts,
              (std::vector<ResultCode>{ResultCode::Ok, ResultCode::Ok, ResultCode::Ok}));
    // A 1 MiB dictionary and the stages' fixed buffers.
    EXPECT_LT(good.peakAllocated, 8 * MiB);
}

TEST(StreamingLarge, WrongCrcOfTheEntryAcross4GiBFailsThatEntryAlone) {
    ArchiveDesc damaged = periodicArchive(acrossPlan());
    *(*damaged.header.mainStreams->substreams->crcs)[1] ^= 0x80;
    const StreamedFolder bad = streamFolder(encodeArchive(damaged), AcrossSizes);
    EXPECT_EQ(bad.result, ResultCode::Ok);
    EXPECT_EQ(bad.verdicts,
              (std::vector<ResultCode>{ResultCode::Ok, ResultCode::CrcError, ResultCode::Ok}));
}

// Writes `archive` into a fresh directory for runs of qvdec.
struct ArchiveFile {
    TempDir dir;
    std::filesystem::path path;

    explicit ArchiveFile(const Bytes& archive) : path(dir.path() / "archive.qv") {
        writeFile(path, archive);
    }
};

TEST(StreamingLarge, TestCommandOnA5GiBFolderStaysSmall) {
    const ArchiveFile file(encodeArchive(periodicArchive(acrossPlan())));
    TempDir work;
    const MeasuredRun run = runQvdecMeasured({"t", file.path.string()}, work.path());
    EXPECT_EQ(run.result.afterBanner, "Testing    e0\nTesting    e1\nTesting    e2\n" + Ok);
    EXPECT_EQ(run.result.exitStatus, 0);
    std::printf("qvdec t, 5 GiB folder: peak %.1f MiB, %.1f s\n",
                static_cast<double>(run.peakResidentBytes) / MiB, run.seconds);
    if (MeasureResidentMemory) {
        EXPECT_LT(run.peakResidentBytes, 64 * MiB);
    }
}

// A packed header whose folder holds 2^32 - 1 zero bytes: the archive is small,
// the header it unpacks to is no header.
Bytes zeroHeaderArchive(bool rightCrc) {
    constexpr std::uint64_t Size = 0xFFFFFFFFull;
    const Bytes packed = periodicLzma2(ZeroContent, Size);
    FolderDesc folder;
    folder.coders = {makeCoder(MethodBytesLzma2, Bytes{lzma2DictionaryByte(1u << 20)})};
    folder.outputSizes = {Size};
    folder.crc = periodicCrc(ZeroContent, 0, Size) ^ (rightCrc ? 0u : 1u);
    StreamsDesc streams;
    streams.packedStreams = PackedStreamsDesc{.sizes = {packed.size()}};
    streams.folders = FoldersDesc{.folders = {folder}};
    ArchiveLayout layout;
    layout.packedArea = packed;
    layout.nextHeader = encodePackedHeader(streams);
    return assembleArchive(layout);
}

TEST(StreamingLarge, PackedHeaderOf4GiBOfZeros) {
    struct Case {
        bool rightCrc;
        const char* output;
    };

    // A wrong folder CRC wins over the header that does not parse.
    const Case cases[] = {{true, "\nERROR: decoder doesn't support this archive\n"},
                          {false, "\nERROR: CRC error\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rightCrc ? "right CRC" : "wrong CRC");
        const ArchiveFile file(zeroHeaderArchive(c.rightCrc));
        TempDir work;
        const MeasuredRun run = runQvdecMeasured({"l", file.path.string()}, work.path());
        EXPECT_EQ(run.result.afterBanner, c.output);
        EXPECT_EQ(run.result.exitStatus, 1);
        std::printf("qvdec l, 4 GiB packed header: peak %.1f MiB, %.1f s\n",
                    static_cast<double>(run.peakResidentBytes) / MiB, run.seconds);
        if (MeasureResidentMemory) {
            EXPECT_LT(run.peakResidentBytes, 64 * MiB);
        }
    }
}

TEST(StreamingLarge, ExtractBeyondTheDefaultSpillBudget) {
    // 96 MiB: a third of it goes to the spill store's temporary file.
    const std::vector<std::uint64_t> sizes{40 * MiB, 1, 56 * MiB - 1};
    const PeriodicFolderPlan plan{.folderSize = 96 * MiB, .entrySizes = sizes};
    {
        const ArchiveFile file(encodeArchive(periodicArchive(plan)));
        TempDir work;
        const MeasuredRun run = runQvdecMeasured({"x", file.path.string()}, work.path());
        EXPECT_EQ(run.result.afterBanner, "Extracting e0\nExtracting e1\nExtracting e2\n" + Ok);
        EXPECT_EQ(run.result.exitStatus, 0);
        std::vector<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(work.path()))
            names.push_back(item.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"e0", "e1", "e2"}));
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(readFile(work.path() / periodicEntryName(i)) ==
                        periodicBytes(PeriodicContent{}, offset, sizes[i]));
            offset += sizes[i];
        }
        std::printf("qvdec x, 96 MiB folder: peak %.1f MiB, %.1f s\n",
                    static_cast<double>(run.peakResidentBytes) / MiB, run.seconds);
        // Dictionary, the 64 MiB held in memory and a fixed amount.
        if (MeasureResidentMemory) {
            EXPECT_LT(run.peakResidentBytes, 1 * MiB + 64 * MiB + 8 * MiB);
        }
    }
    // A wrong folder CRC: nothing written, the temporary file gone with the run.
    ArchiveDesc damaged = periodicArchive(plan);
    *damaged.header.mainStreams->folders->folders[0].crc ^= 1;
    const ArchiveFile file(encodeArchive(damaged));
    TempDir work;
    const MeasuredRun run = runQvdecMeasured({"x", file.path.string()}, work.path());
    EXPECT_EQ(run.result.afterBanner, "Extracting e0\nERROR: CRC error\n");
    EXPECT_EQ(run.result.exitStatus, 1);
    EXPECT_TRUE(std::filesystem::is_empty(work.path()));
}

// x86 code of 5-byte calls and jumps whose targets lie inside it, so the
// encoder moves every target to the call or jump stream.
Bytes callsAndJumps(std::size_t size) {
    Bytes code(size, 0x90);
    for (std::size_t at = 0; at + 10 <= size; at += 10) {
        for (std::size_t k = 0; k < 2; ++k) {
            const std::size_t op = at + 5 * k;
            const auto target = static_cast<std::uint32_t>((op * 7 + 3) % size);
            const std::uint32_t field = target - static_cast<std::uint32_t>(op + 5);
            code[op] = k == 0 ? 0xE8 : 0xE9;
            for (std::size_t b = 0; b < 4; ++b)
                code[op + 1 + b] = static_cast<std::uint8_t>(field >> (8 * b));
        }
    }
    return code;
}

TEST(StreamingLarge, Bcj2FolderWithLargeSideStreams) {
    // The archive is written and every large buffer released before the run:
    // a child's peak resident size counts what it inherited at the fork.
    std::optional<ArchiveFile> file;
    {
        // Main 6 MiB, call and jump 12 MiB each.
        const Bytes code = callsAndJumps(30 * MiB);
        ArchiveBuilder builder;
        builder.setEncoder(bcj2FolderEncoder(copyFolderEncoder())).addFile("code", code);
        const ArchiveDesc desc = builder.describe();
        const std::vector<std::uint64_t>& outputs =
            desc.header.mainStreams->folders->folders[0].outputSizes;
        ASSERT_EQ(outputs.size(), 4u);
        EXPECT_GT(outputs[0], 10 * MiB);
        EXPECT_GT(outputs[1], 10 * MiB);
        EXPECT_GT(outputs[2], 5 * MiB);
        file.emplace(encodeArchive(desc));
    }
    TempDir work;
    const MeasuredRun run = runQvdecMeasured({"t", file->path.string()}, work.path());
    EXPECT_EQ(run.result.afterBanner, "Testing    code\n" + Ok);
    EXPECT_EQ(run.result.exitStatus, 0);
    std::printf("qvdec t, BCJ2 folder of 30 MiB: peak %.1f MiB, %.1f s\n",
                static_cast<double>(run.peakResidentBytes) / MiB, run.seconds);
    // The side streams are streamed too: memory stays far below their 30 MiB.
    if (MeasureResidentMemory) {
        EXPECT_LT(run.peakResidentBytes, 16 * MiB);
    }
}

}  // namespace
