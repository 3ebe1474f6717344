/*
 * Streams whole folders into a recording sink and checks what arrives, in which order and within
 * how much memory. The reader decodes a folder in pieces, hands each piece to the entry it belongs
 * to and closes an entry with a verdict. That verdict is separate from the result of the whole
 * call: an entry can fail while the folder succeeds. Decoding uses a work allocator apart from the
 * one that holds the database, so its peak and its call count measure the streaming alone.
 */
#include "archive/folder_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/archive_open.h"
#include "crc/crc32.h"
#include "folder/folder_stream.h"
#include "tests/support/archive_writer.h"
#include "tests/support/folder_encoders.h"
#include "tests/support/memory_input.h"
#include "tests/support/test_allocators.h"
#include "tests/support/test_data.h"

namespace {

using qv::ResultCode;
using namespace qv::test;

// Records what a folder reader hands to its sink.
struct RecordingSink {
    qv::FolderEntrySink ops;  // first member: the record's address is the object's
    std::vector<Bytes> data;  // by entry index
    std::vector<std::pair<std::uint32_t, ResultCode>> ends;
    std::string order;  // 'd' for data, 'e' for an end, in call order

    // The number given must cover each entry index the folder reports, because the callbacks index
    // data without a check.
    explicit RecordingSink(std::size_t entries) : data(entries) {
        ops.entryData = [](qv::FolderEntrySink* self, std::uint32_t index,
                           const std::uint8_t* bytes, std::size_t size) {
            // The lambdas capture nothing, so the recorder is found again from the pointer to its
            // first member. Moving ops away from the front would make this cast point to the wrong
            // place.
            auto& sink = *reinterpret_cast<RecordingSink*>(self);
            sink.data[index].insert(sink.data[index].end(), bytes, bytes + size);
            // A run of data calls is noted as a single 'd', so the string does not depend on how
            // large the decoder's pieces are.
            if (sink.order.empty() || sink.order.back() != 'd') sink.order += 'd';
            return ResultCode::Ok;
        };
        ops.entryEnd = [](qv::FolderEntrySink* self, std::uint32_t index, ResultCode verdict) {
            auto& sink = *reinterpret_cast<RecordingSink*>(self);
            sink.ends.emplace_back(index, verdict);
            sink.order += 'e';
            return ResultCode::Ok;
        };
    }
};

// Holds an open archive for the streaming tests. Main serves as the temp allocator of the open as
// well, since these tests measure only the work allocator.
struct OpenedArchive {
    MemoryReader reader;
    CountingAllocator main;
    qv::ArchiveDatabase db{};
    ResultCode openResult;

    explicit OpenedArchive(const Bytes& archive) : reader(archive) {
        qv::crcGenerateTables();
        qv::archiveDbInit(db);
        openResult = qv::archiveOpen(db, reader.input(), main.allocator(), main.allocator());
    }

    ~OpenedArchive() { qv::archiveDbFree(db, main.allocator()); }

    // The default limit is the largest 64-bit value, which refuses nothing.
    ResultCode stream(std::uint32_t folder, RecordingSink& sink, CountingAllocator& work,
                      std::uint64_t limit = UINT64_MAX) {
        return qv::archiveStreamFolder(db, reader.input(), folder, sink.ops, work.allocator(),
                                       limit);
    }
};

TEST(FolderReader, HandsEveryEntryItsBytesAndVerdictInOrder) {
    // 70,000 bytes are 17 pieces of 4096 and 368 bytes more, so the border between the entries
    // does not fall on a multiple of the dictionary size. Both entries are far larger than the
    // dictionary and cannot arrive whole.
    const Bytes a = makeTextData(70'000, 3);
    const Bytes b = makeTextData(50'000, 4);
    ArchiveBuilder builder;
    builder.setEncoder(lzma2FolderEncoder({.dictionarySize = 4096}))
        .setCrcMode(CrcMode::Both)
        .addFile("a", a)
        .addEmptyFile("empty")
        .addFile("b", b);
    OpenedArchive o(builder.build());
    ASSERT_EQ(o.openResult, ResultCode::Ok);
    RecordingSink sink(3);
    CountingAllocator work;
    ASSERT_EQ(o.stream(0, sink, work), ResultCode::Ok);
    EXPECT_EQ(sink.data[0], a);
    EXPECT_TRUE(sink.data[1].empty());
    EXPECT_EQ(sink.data[2], b);
    // The empty entry gets a verdict too, in its place between the others, though it never
    // receives data.
    const std::vector<std::pair<std::uint32_t, ResultCode>> ends{
        {0, ResultCode::Ok}, {1, ResultCode::Ok}, {2, ResultCode::Ok}};
    EXPECT_EQ(sink.ends, ends);
    // The first entries end as soon as their bytes are complete; the last only
    // after the folder's end checks, when no data can follow.
    EXPECT_EQ(sink.order.substr(sink.order.size() - 2), "de");
    EXPECT_TRUE(work.balanced());
}

TEST(FolderReader, ReportsEntryAndFolderChecks) {
    const Bytes a = bytesOf("first entry");
    const Bytes b = bytesOf("second entry");
    {
        // A wrong entry CRC is that entry's verdict; the folder is fine.
        ArchiveDesc d = ArchiveBuilder().addFile("a", a).addFile("b", b).describe();
        (*d.header.mainStreams->substreams->crcs)[0] = 0x12345678u;
        OpenedArchive o(encodeArchive(d));
        ASSERT_EQ(o.openResult, ResultCode::Ok);
        RecordingSink sink(2);
        CountingAllocator work;
        // The call reports the folder, the sink reports the entries. A caller who looks at the
        // return value alone would miss the bad entry.
        EXPECT_EQ(o.stream(0, sink, work), ResultCode::Ok);
        const std::vector<std::pair<std::uint32_t, ResultCode>> ends{{0, ResultCode::CrcError},
                                                                     {1, ResultCode::Ok}};
        EXPECT_EQ(sink.ends, ends);
    }
    // A wrong folder CRC: a last entry with a CRC of its own still gets its
    // verdict; one that only the folder's CRC vouches for is never completed.
    for (const CrcMode mode : {CrcMode::Both, CrcMode::Folder}) {
        SCOPED_TRACE(mode == CrcMode::Both ? "entry CRCs" : "folder CRC only");
        ArchiveDesc d =
            ArchiveBuilder().setCrcMode(mode).addFile("a", a).addFile("b", b).describe();
        d.header.mainStreams->folders->folders[0].crc = 0x12345678u;
        OpenedArchive o(encodeArchive(d));
        ASSERT_EQ(o.openResult, ResultCode::Ok);
        RecordingSink sink(2);
        CountingAllocator work;
        EXPECT_EQ(o.stream(0, sink, work), ResultCode::CrcError);
        // Entry 0 is closed with Ok in both modes, because its bytes are complete before the
        // folder's CRC can be known. Entry 1 is closed only when it has a CRC of its own;
        // otherwise a missing end is the sink's sign that its data is unverified.
        std::vector<std::pair<std::uint32_t, ResultCode>> ends{{0, ResultCode::Ok}};
        if (mode == CrcMode::Both) ends.emplace_back(1, ResultCode::Ok);
        EXPECT_EQ(sink.ends, ends);
        // All bytes of the last entry arrived even though the folder failed. Data must therefore
        // not be taken as good until entryEnd has been called for it.
        EXPECT_EQ(sink.data[1], b);
    }
    {
        // A substream size beyond the folder's output: both entries lie outside.
        ArchiveDesc d = ArchiveBuilder().addFile("a", a).addFile("b", b).describe();
        // "first entry" has 11 bytes and "second entry" 12, so the output is 23 and the first
        // entry claims 24.
        d.header.mainStreams->substreams->sizes =
            std::vector<std::uint64_t>{a.size() + b.size() + 1};
        // Without stored CRCs the verdict can come only from the bounds.
        d.header.mainStreams->substreams->crcs.reset();
        OpenedArchive o(encodeArchive(d));
        ASSERT_EQ(o.openResult, ResultCode::Ok);
        RecordingSink sink(2);
        CountingAllocator work;
        EXPECT_EQ(o.stream(0, sink, work), ResultCode::Ok);
        const std::vector<std::pair<std::uint32_t, ResultCode>> ends{{0, ResultCode::Failed},
                                                                     {1, ResultCode::Failed}};
        EXPECT_EQ(sink.ends, ends);
        // The first entry still gets the 23 bytes that exist before it ends as Failed, so a sink
        // may hold partial data for a failed entry.
        EXPECT_EQ(sink.data[0].size(), a.size() + b.size());
    }
}

// The memory estimate bounds what decoding takes, and a limit below it
// refuses the folder before anything is allocated.
TEST(FolderReader, MemoryLimitRefusesBeforeAllocating) {
    // 300,000 bytes exceed the 65,536-byte dictionaries used below, so an estimate that covered
    // the input size alone or the dictionary alone would be put to the test.
    const Bytes code = makeExecutableData(300'000, 5);

    // Covers a folder without compression, single coders, a filter chained to a coder, and a
    // folder with several packed streams, since the estimate has to add up the needs of each coder
    // in the folder.
    const struct {
        const char* name;
        FolderEncoder encoder;
    } cases[] = {
        {"copy", copyFolderEncoder()},
        {"lzma", lzmaFolderEncoder({.dictionarySize = 1u << 16})},
        {"lzma2", lzma2FolderEncoder({.dictionarySize = 1u << 16})},
        {"ppmd", ppmdFolderEncoder(6, 1u << 20)},
        {"x86 then lzma2", branchFolderEncoder(OracleBranch::X86, OracleCoder::Lzma2)},
        {"arm then lzma", branchFolderEncoder(OracleBranch::Arm, OracleCoder::Lzma1)},
        {"bcj2 over lzma", bcj2FolderEncoder(lzmaFolderEncoder({.dictionarySize = 1u << 16}))},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveBuilder builder;
        builder.setEncoder(c.encoder).setCrcMode(CrcMode::Both).addFile("code", code);
        OpenedArchive o(builder.build());
        ASSERT_EQ(o.openResult, ResultCode::Ok);
        const qv::Folder& folder = o.db.catalog.folders[0];
        // Computed from the folder record alone, before anything is decoded.
        const std::uint64_t need = qv::folderStreamMemory(folder, qv::folderOutputSize(folder));
        {
            RecordingSink sink(1);
            CountingAllocator work;
            // The limit is inclusive: exactly the estimated amount must be enough.
            ASSERT_EQ(o.stream(0, sink, work, need), ResultCode::Ok);
            EXPECT_EQ(sink.data[0], code);
            // The estimate is an upper bound, so using less is fine. Using more would mean that a
            // caller's limit does not hold.
            EXPECT_LE(work.peak, need);
            EXPECT_TRUE(work.balanced());
        }
        {
            RecordingSink sink(1);
            CountingAllocator work;
            // One byte less is refused outright. Zero allocator calls and no entry verdicts show
            // that the decision comes before any work, not from an allocation that fails halfway.
            EXPECT_EQ(o.stream(0, sink, work, need - 1), ResultCode::OutOfMemory);
            EXPECT_EQ(work.calls, 0u);
            EXPECT_TRUE(sink.ends.empty());
        }
    }
}

}  // namespace
