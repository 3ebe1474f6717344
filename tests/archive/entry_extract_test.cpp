/*
 * Opens archives from memory and extracts single entries through a folder cache, checking offsets,
 * sizes and result codes. An extraction decodes the entry's whole folder into the cache block and
 * answers with a position inside it, so later entries of that folder need no second decode. The
 * cache passes from call to call, which makes the order of extractions part of what is tested.
 * Several archives are bent on purpose so that the open succeeds and the fault must be met during
 * extraction.
 */
#include "archive/entry_extract.h"

#include <gtest/gtest.h>

#include "archive/archive_open.h"
#include "crc/crc32.h"
#include "tests/support/archive_harness.h"
#include "tests/support/archive_writer.h"
#include "tests/support/memory_input.h"
#include "tests/support/test_allocators.h"

namespace {

using qv::ResultCode;
using namespace qv::test;

// An opened archive with its reader and a folder cache, for calling
// archiveExtractEntry directly.
struct Opened {
    MemoryReader reader;
    CountingAllocator main;
    CountingAllocator temp;
    qv::ArchiveDatabase db{};
    qv::FolderCache cache;
    // Kept as a member since a constructor cannot return it; tests look at it before they extract.
    ResultCode openResult;

    explicit Opened(const Bytes& archive) : reader(archive) {
        // Order counts: the CRC tables and an initialised database must be ready before
        // archiveOpen.
        qv::crcGenerateTables();
        qv::archiveDbInit(db);
        openResult = qv::archiveOpen(db, reader.input(), main.allocator(), temp.allocator());
    }

    ~Opened() {
        // The cached block comes from the main allocator and belongs to the caller, so it is
        // released here, before the balance is checked. Leaving it out would make every test that
        // decoded a folder fail.
        qv::freeBytes(main.allocator(), cache.block);
        qv::archiveDbFree(db, main.allocator());
        EXPECT_TRUE(main.balanced());
        EXPECT_TRUE(temp.balanced());
    }

    // Passes the same cache on each call. On success the entry's bytes are at cache.block +
    // offset, and they last only until a call replaces or drops that block.
    ResultCode extract(std::uint32_t index, std::uint32_t& offset, std::uint32_t& size) {
        return qv::archiveExtractEntry(db, reader.input(), index, cache, offset, size,
                                       main.allocator(), temp.allocator());
    }
};

TEST(EntryExtract, ServesAFolderOnceAndKeepsEmptyFilesInside) {
    ArchiveBuilder b;
    // Indexes 0 to 4. The 10 bytes of entry 1 and the 20 of entry 3 share one folder of 30 bytes;
    // entry 2 is empty but sits between them, while 0 and 4 lie outside.
    b.addEmptyFile("before")
        .addFile("a", Bytes(10, 'a'))
        .addEmptyFile("inside")
        .addFile("b", Bytes(20, 'b'))
        .addEmptyFile("after");
    Opened o(b.setCrcMode(CrcMode::Both).build());
    ASSERT_EQ(o.openResult, ResultCode::Ok);
    // Neither value can come out of this archive, so a size of 0 below proves that the call wrote
    // it.
    std::uint32_t offset = 99;
    std::uint32_t size = 99;
    ASSERT_EQ(o.extract(0, offset, size), ResultCode::Ok);
    EXPECT_EQ(size, 0u);
    // An empty entry in front of the first substream needs no folder, so nothing is decoded for
    // it.
    EXPECT_EQ(o.cache.block, nullptr);
    ASSERT_EQ(o.extract(1, offset, size), ResultCode::Ok);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(size, 10u);
    // Noted after the only decode. If the count is the same after entries 2 and 3, they were
    // served from the cache.
    const std::uint32_t readsAfterDecode = o.reader.source.readCalls;
    ASSERT_EQ(o.extract(2, offset, size), ResultCode::Ok);
    // An empty entry inside a folder gets the position where it would lie, right after the 10
    // bytes of entry 1, and the cache stays.
    EXPECT_EQ(offset, 10u);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(o.extract(3, offset, size), ResultCode::Ok);
    EXPECT_EQ(offset, 10u);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(o.reader.source.readCalls, readsAfterDecode);  // no second decode
    EXPECT_EQ(Bytes(o.cache.block + offset, o.cache.block + offset + size), Bytes(20, 'b'));
    ASSERT_EQ(o.extract(4, offset, size), ResultCode::Ok);  // after the last substream
    // This entry belongs to no folder, and asking for it drops the cached block. Another entry of
    // the old folder would have to be decoded again.
    EXPECT_EQ(o.cache.block, nullptr);
    EXPECT_EQ(o.cache.folderIndex, qv::NoFolder);
}

TEST(EntryExtract, ChecksFolderCrcBeforeEntryCrc) {
    ArchiveDesc d = ArchiveBuilder()
                        .setCrcMode(CrcMode::Both)
                        .addFile("a", bytesOf("xxxx"))
                        .addFile("b", bytesOf("yyyy"))
                        .describe();
    // The entry CRCs stay right, so the CrcError below can only come from the folder's own CRC.
    d.header.mainStreams->folders->folders[0].crc = 1;
    {
        Opened o(encodeArchive(d));
        ASSERT_EQ(o.openResult, ResultCode::Ok);
        std::uint32_t offset = 0, size = 0;
        EXPECT_EQ(o.extract(0, offset, size), ResultCode::CrcError);
    }
    {
        // The folder's CRC passes; an entry that spans the whole folder still
        // has its own CRC checked when that CRC is another.
        ArchiveDesc whole = d;
        whole.header.mainStreams->folders->folders[0].crc = referenceCrc32(bytesOf("xxxxyyyy"));
        // One size is stored and the last is the remainder: the first entry takes all 8 bytes and
        // the second gets 8 - 8 = 0.
        whole.header.mainStreams->substreams->sizes = std::vector<std::uint64_t>{8};
        whole.header.mainStreams->substreams->crcs =
            CrcList{referenceCrc32(bytesOf("xxxx")), referenceCrc32(Bytes{})};
        Opened o(encodeArchive(whole));
        ASSERT_EQ(o.openResult, ResultCode::Ok);
        std::uint32_t offset = 0, size = 0;
        EXPECT_EQ(o.extract(0, offset, size), ResultCode::CrcError);
        // The failed check of entry 0 does not stop its neighbour: zero bytes match the CRC of
        // empty data.
        EXPECT_EQ(o.extract(1, offset, size), ResultCode::Ok);
        EXPECT_EQ(size, 0u);
    }
    // Needed before the next block, because the wrong folder CRC would otherwise fail both entries
    // before their own CRCs counted.
    d.header.mainStreams->folders->folders[0].crc.reset();
    d.header.mainStreams->substreams->crcs = CrcList{referenceCrc32(bytesOf("xxxx")), 5};
    {
        Opened o(encodeArchive(d));
        std::uint32_t offset = 0, size = 0;
        EXPECT_EQ(o.extract(0, offset, size), ResultCode::Ok);
        EXPECT_EQ(o.extract(1, offset, size), ResultCode::CrcError);
    }
}

TEST(EntryExtract, RefusesEntriesAndFoldersOutsideTheirBounds) {
    {
        // Substream sizes larger than the folder output.
        ArchiveDesc d =
            ArchiveBuilder().addFile("a", Bytes(4, 1)).addFile("b", Bytes(4, 2)).describe();
        // The output is 4 + 4 = 8 bytes but the first entry claims 9. The open accepts this, so
        // the bound has to be kept at extraction.
        d.header.mainStreams->substreams->sizes = std::vector<std::uint64_t>{9};
        Opened o(encodeArchive(d));
        ASSERT_EQ(o.openResult, ResultCode::Ok);
        std::uint32_t offset = 0, size = 0;
        EXPECT_EQ(o.extract(0, offset, size), ResultCode::Failed);
    }
    {
        // Sizes that wrap around 2^64 must not wrap the offset.
        ArchiveDesc d = ArchiveBuilder()
                            .setCrcMode(CrcMode::None)
                            .addFile("a", Bytes(4, 1))
                            .addFile("b", Bytes(4, 2))
                            .addFile("c", Bytes(4, 3))
                            .describe();
        // Entry 2 would start at 2^64 - 1 + 2, which wraps to 1, and the rest of the 12 bytes
        // computed the same way is 11. Since 1 + 11 = 12 looks like a perfect fit, checking just
        // the wrapped sum would let it through. There are no CRCs, so none can hide the result.
        d.header.mainStreams->substreams->sizes =
            std::vector<std::uint64_t>{0xFFFFFFFFFFFFFFFFull, 2};
        Opened o(encodeArchive(d));
        ASSERT_EQ(o.openResult, ResultCode::Ok);
        std::uint32_t offset = 0, size = 0;
        EXPECT_EQ(o.extract(0, offset, size), ResultCode::Failed);
        EXPECT_EQ(o.extract(2, offset, size), ResultCode::Failed);
    }
    {
        // A folder whose packed stream is missing from the packed stream list.
        ArchiveDesc d = ArchiveBuilder().addFile("a", Bytes(4, 1)).describe();
        // The folder still expects one packed stream. The open does not compare the two, so the
        // extraction has to before it looks up an offset.
        d.header.mainStreams->packedStreams->sizes.clear();
        Opened o(encodeArchive(d));
        ASSERT_EQ(o.openResult, ResultCode::Ok);
        std::uint32_t offset = 0, size = 0;
        EXPECT_EQ(o.extract(0, offset, size), ResultCode::ArchiveError);
    }
    {
        // A folder output of 4 GiB cannot be held; the cache is left alone.
        ArchiveDesc d = ArchiveBuilder().addFile("a", Bytes(4, 1)).describe();
        // Offsets and sizes inside the block are 32-bit, and 2^32 is the first size that no longer
        // fits.
        d.header.mainStreams->folders->folders[0].outputSizes = {0x100000000ull};
        Opened o(encodeArchive(d));
        ASSERT_EQ(o.openResult, ResultCode::Ok);
        std::uint32_t offset = 0, size = 0;
        EXPECT_EQ(o.extract(0, offset, size), ResultCode::OutOfMemory);
        // The refusal comes before the cache is touched, so a folder cached earlier would not be
        // lost to it.
        EXPECT_EQ(o.cache.folderIndex, qv::NoFolder);
    }
}

}  // namespace
