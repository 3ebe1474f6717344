/*
 * Feeds byte arrays built in memory to the archive opener and checks the result code, the database
 * it fills and the memory it gives back. Archives come either from a builder that writes a
 * well-formed one or from a description whose fields a test overrides before encoding. Two
 * counting allocators stand behind most opens: main memory holds what the database keeps, temp
 * memory only what the open itself needs. The order matters: temp must balance once the open
 * returns, main only after archiveDbFree.
 */
#include "archive/archive_open.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crc/crc32.h"
#include "folder/folder_stream.h"
#include "tests/support/archive_harness.h"
#include "tests/support/archive_writer.h"
#include "tests/support/folder_encoders.h"
#include "tests/support/memory_input.h"
#include "tests/support/test_allocators.h"

namespace {

using qv::ResultCode;
using namespace qv::test;

// The default mode stores a CRC for the entry; CrcMode::None leaves it out, which is what the
// 68-byte archive below relies on.
Bytes oneFileArchive(CrcMode mode = CrcMode::Entries) {
    return ArchiveBuilder().setCrcMode(mode).addFile("a", bytesOf("hello")).build();
}

// Opens the bytes and reduces the outcome to its code. The database is freed whether or not the
// open succeeded, so a failed open has to leave it in a state that archiveDbFree accepts, and both
// allocators must balance on either path.
ResultCode openCode(const Bytes& archive) {
    CountingAllocator main;
    CountingAllocator temp;
    qv::ArchiveDatabase db;
    const ResultCode rc = openFromBytes(archive, db, main.allocator(), temp.allocator());
    qv::archiveDbFree(db, main.allocator());
    EXPECT_TRUE(main.balanced());
    EXPECT_TRUE(temp.balanced());
    return rc;
}

// Takes the bytes by value, so the caller's archive stays intact and can serve the next case. An
// index past the end throws from at() instead of writing outside the buffer.
Bytes withByte(Bytes bytes, std::size_t index, std::uint8_t value) {
    bytes.at(index) = value;
    return bytes;
}

// An archive whose signature header is as given and whose next header is `next`.
Bytes layout(SignatureFields fields, Bytes next, Bytes packed = {}) {
    // Fields that the caller left unset are filled in to match the given header. That is why a
    // case which sets just the minor version still opens with Ok, and why a case can break one
    // field without tripping an earlier check.
    ArchiveLayout l;
    l.signature = fields;
    l.nextHeader = std::move(next);
    l.packedArea = std::move(packed);
    return assembleArchive(l);
}

TEST(ArchiveOpen, ReproducesAndOpensTheSmallestStoredArchive) {
    // Without CRCs the archive shrinks to its minimum: 32 bytes of signature header, 5 bytes of
    // "hello" and 31 bytes of next header make 68.
    const Bytes archive = oneFileArchive(CrcMode::None);
    ASSERT_EQ(archive.size(), 68u);
    CountingAllocator main;
    CountingAllocator temp;
    qv::ArchiveDatabase db;
    ASSERT_EQ(openFromBytes(archive, db, main.allocator(), temp.allocator()), ResultCode::Ok);
    EXPECT_EQ(db.catalog.entryCount, 1u);
    EXPECT_EQ(db.catalog.entries[0].size, 5u);
    EXPECT_EQ(db.catalog.entries[0].crcDefined, 0);
    EXPECT_EQ(db.entryFolder[0], 0u);
    EXPECT_EQ(db.bodyStart, 32u);
    // With a null buffer the call just reports the length, in units that include the closing zero:
    // "a" plus the zero gives 2.
    EXPECT_EQ(qv::archiveGetEntryName(db, 0, nullptr), 2u);
    EXPECT_TRUE(temp.balanced());  // nothing of the open is left in temp memory
    // Main memory is checked after this call and not before, because the entries and names of an
    // open database still live there.
    qv::archiveDbFree(db, main.allocator());
    EXPECT_TRUE(main.balanced());
}

TEST(ArchiveOpen, ChecksTheSignatureHeaderInOrder) {
    const Bytes good = oneFileArchive();
    // Both the major version and the start header CRC are wrong here. The expected Unsupported can
    // only come out if the version is judged first; the other order would give CrcError.
    SignatureFields majorAndCrc;
    majorAndCrc.majorVersion = 1;
    majorAndCrc.startHeaderCrc = 0x12345678;
    SignatureFields minor;
    minor.minorVersion = 9;
    SignatureFields huge;
    // 2^32 is one more than 32 bits can hold. The code has to be OutOfMemory and not InputEnded,
    // so the size is refused before the missing bytes are noticed.
    huge.nextHeaderSize = 0x100000000ull;
    SignatureFields emptyWithJunk;
    // A next header size of zero means an archive without entries. Offset and CRC then hold junk
    // on purpose, to show that neither is looked at once the size is zero.
    emptyWithJunk.nextHeaderSize = 0;
    emptyWithJunk.nextHeaderOffset = 0xFFFFFFFFFFFFull;
    emptyWithJunk.nextHeaderCrc = 0xDEADBEEF;
    SignatureFields overflow;
    overflow.nextHeaderOffset = 0xFFFFFFFFFFFFFFF0ull;
    SignatureFields overflow32;
    // Traced with the 2-byte header: 2^64 - 34 plus 2 is 2^64 - 32, which still fits, and adding
    // the 32 bytes of the signature header gives exactly 2^64, which is 0 in 64 bits. It is the
    // smallest offset that wraps, so a check of offset plus size alone would miss it.
    overflow32.nextHeaderOffset = 0xFFFFFFFFFFFFFFFFull - 32 - 1;  // + 2 + 32 wraps
    SignatureFields pastEnd;
    // The header is where it was but is announced one byte later, so its last byte lies just
    // behind the input. This pins the bound to the exact byte.
    pastEnd.nextHeaderOffset = 1;
    SignatureFields badHeaderCrc;
    // The start header CRC still matches, since it is computed over the changed field. The open
    // therefore gets as far as the next header and reports ArchiveError, whereas a bad start
    // header CRC gives CrcError.
    badHeaderCrc.nextHeaderCrc = 0;
    const Bytes header = encodeHeader(HeaderDesc{});

    struct Case {
        const char* name;
        Bytes bytes;
        ResultCode expected;
    };

    // Expected codes differ by stage, so each one also tells how far the open got. A new case
    // should break one thing only, or two when it is meant to pin the order of checks as the major
    // version case does.
    const Case cases[] = {
        {"31 bytes", Bytes(good.begin(), good.begin() + 31), ResultCode::NotArchive},
        {"first signature byte", withByte(good, 0, 'q'), ResultCode::NotArchive},
        {"last signature byte", withByte(good, 5, 0x1D), ResultCode::NotArchive},
        {"major version before the crc", layout(majorAndCrc, header), ResultCode::Unsupported},
        {"minor version ignored", layout(minor, header), ResultCode::Ok},
        {"start header crc", withByte(good, 20, static_cast<std::uint8_t>(good[20] ^ 1)),
         ResultCode::CrcError},
        {"next header of 4 GiB", layout(huge, header), ResultCode::OutOfMemory},
        {"empty archive ignores offset and crc", layout(emptyWithJunk, {}), ResultCode::Ok},
        {"offset plus size overflows", layout(overflow, header), ResultCode::NotArchive},
        {"offset plus size plus 32 overflows", layout(overflow32, header), ResultCode::NotArchive},
        {"next header one byte past the end", layout(pastEnd, header), ResultCode::InputEnded},
        {"next header crc", layout(badHeaderCrc, header), ResultCode::ArchiveError},
        {"header byte changed", withByte(good, good.size() - 3, 0x55), ResultCode::ArchiveError},
        {"next header is not a header", layout({}, Bytes{0x02, 0x00}), ResultCode::Unsupported},
    };
    // The trace carries the case name, as a failed expectation would otherwise show just two codes
    // from the same line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openCode(c.bytes), c.expected);
    }
}

TEST(ArchiveOpen, ThirtyTwoByteEmptyArchive) {
    SignatureFields empty;
    // Size zero is all that an empty archive needs; with neither packed data nor a header the file
    // is the 32-byte signature header alone.
    empty.nextHeaderSize = 0;
    const Bytes bytes = layout(empty, {});
    ASSERT_EQ(bytes.size(), 32u);
    const ArchiveRun run = openAndExtractAll(bytes);
    EXPECT_EQ(run.result, ResultCode::Ok);
    EXPECT_TRUE(run.entries.empty());
}

TEST(ArchiveOpen, ArchiveMayStartInsideTheInput) {
    ArchiveDesc desc = ArchiveBuilder().addFile("f", bytesOf("0123456789")).describe();
    desc.prefix = Bytes(100, 0xAA);
    const Bytes bytes = encodeArchive(desc);
    // The tables have to exist before any CRC is computed. This test calls archiveOpen directly
    // and not through openFromBytes, so it sets up the tables and the database itself.
    qv::crcGenerateTables();
    MemoryReader reader(bytes);
    // The archive is expected at the reader's current position, not at offset 0. Without this seek
    // the open would meet the 0xAA filler where the signature belongs.
    ASSERT_EQ(qv::seekTo(reader.input(), 100), ResultCode::Ok);
    CountingAllocator main;
    CountingAllocator temp;
    qv::ArchiveDatabase db;
    qv::archiveDbInit(db);
    ASSERT_EQ(qv::archiveOpen(db, reader.input(), main.allocator(), temp.allocator()),
              ResultCode::Ok);
    // Positions are counted from the start of the input: 100 bytes of prefix plus 32 of signature
    // header make 132. An open that counted from the archive's own start would give 32 and later
    // read packed data from the wrong place.
    EXPECT_EQ(db.bodyStart, 132u);
    EXPECT_EQ(db.packedDataStart, 132u);
    qv::archiveDbFree(db, main.allocator());
}

TEST(ArchiveOpen, PackedHeaders) {
    ArchiveBuilder builder;
    builder.addFile("dir/one", bytesOf("first file")).addDirectory("dir").addEmptyFile("e");
    // The header is stored in a folder of its own and must be decoded before it can be parsed. The
    // copy encoder leaves its bytes unchanged, so failures below come from the description of that
    // folder and not from a decoder.
    builder.packHeader(copyFolderEncoder());
    {
        const ArchiveRun run = openAndExtractAll(builder.build());
        ASSERT_EQ(run.result, ResultCode::Ok);
        ASSERT_EQ(run.entries.size(), 3u);
        EXPECT_EQ(run.entries[0].name, u"dir/one");
        EXPECT_EQ(run.entries[0].data, bytesOf("first file"));
        EXPECT_TRUE(run.entries[1].isDirectory);
    }
    // The blocks below change copies of this description through adjust, which edits the packed
    // header's stream description, so no block sees the damage done by another.
    ArchiveDesc desc = builder.describe();
    {
        // The second folder gets a packed stream of its own, of size 0, so the number of streams
        // still fits. What remains wrong is that a header is packed in two folders.
        ArchiveDesc twoFolders = desc;
        twoFolders.headerPacking->adjust = [](StreamsDesc& s) {
            s.folders->folders.push_back(s.folders->folders.front());
            s.packedStreams->sizes.push_back(0);
        };
        EXPECT_EQ(openAndExtractAll(encodeArchive(twoFolders)).result, ResultCode::ArchiveError);
    }
    {
        // A wrong CRC on the packed header's folder gives CrcError, while a wrong CRC on the next
        // header itself gives ArchiveError. Callers can tell the two apart.
        ArchiveDesc badCrc = desc;
        badCrc.headerPacking->adjust = [](StreamsDesc& s) { s.folders->folders[0].crc = 1; };
        EXPECT_EQ(openAndExtractAll(encodeArchive(badCrc)).result, ResultCode::CrcError);
    }
    {
        // A packed header of 4 GiB or more is not decoded.
        ArchiveDesc huge = desc;
        huge.headerPacking->adjust = [](StreamsDesc& s) {
            s.folders->folders[0].outputSizes = {1ull << 32};
        };
        EXPECT_EQ(openAndExtractAll(encodeArchive(huge)).result, ResultCode::OutOfMemory);
    }
    {
        // The folder still needs one packed stream but the list is empty, so the opener has to
        // compare the two before it uses a stream offset or size.
        ArchiveDesc noStream = desc;
        noStream.headerPacking->adjust = [](StreamsDesc& s) { s.packedStreams->sizes.clear(); };
        EXPECT_EQ(openAndExtractAll(encodeArchive(noStream)).result, ResultCode::ArchiveError);
    }
    {
        // A packed header whose decoded bytes are themselves a packed header.
        const Bytes inner = encodePackedHeader(StreamsDesc{});
        // With the copy encoder the packed area equals the inner header byte for byte. Unpacking
        // is done once: the decoded bytes must start a plain header, so a chain of packed headers
        // ends in Unsupported and cannot recurse.
        ArchiveLayout l;
        l.packedArea = inner;
        StreamsDesc streams;
        EncodedFolder folder = copyFolderEncoder()(inner);
        streams.packedStreams = PackedStreamsDesc{.sizes = {inner.size()}};
        streams.folders = FoldersDesc{.folders = {folder.folder}};
        l.nextHeader = encodePackedHeader(streams);
        EXPECT_EQ(openAndExtractAll(assembleArchive(l)).result, ResultCode::Unsupported);
    }
}

// A packed header much larger than the pieces it is decoded in: its large
// records are decoded ahead before their tables are trusted, and the result
// is the same database as with the plain header.
TEST(ArchiveOpen, LargePackedHeadersParseLikePlainOnes) {
    ArchiveBuilder builder;
    // Each name has 42 fixed characters, one to five digits and a zero unit, so at least 44 UTF-16
    // units or 88 bytes. Over 30,000 entries that is more than 2.6 million bytes, hundreds of
    // times the 4 KiB pieces. The time grows with i, so a table read one record off would show.
    for (std::uint32_t i = 0; i < 30'000; ++i) {
        std::string name = std::to_string(i);
        name.insert(0, "a directory with a long name/entry number ");
        builder.addEmptyFile(name, {.modificationTime = 116444736000000000ull + i * 10'000'000ull,
                                    .attributes = 0x20});
    }
    const ArchiveDesc plain = builder.describe();
    ArchiveDesc packed = plain;
    // A 4 KiB dictionary: the header comes out in pieces of at most 4 KiB.
    packed.headerPacking = HeaderPacking{.encoder = lzma2FolderEncoder({.dictionarySize = 4096})};
    // One allocator serves as main and temp for both opens, so it can balance only after both
    // databases are freed.
    CountingAllocator allocator;
    qv::ArchiveDatabase a{};
    qv::ArchiveDatabase b{};
    ASSERT_EQ(openFromBytes(encodeArchive(plain), a, allocator.allocator(), allocator.allocator()),
              ResultCode::Ok);
    ASSERT_EQ(openFromBytes(encodeArchive(packed), b, allocator.allocator(), allocator.allocator()),
              ResultCode::Ok);
    ASSERT_EQ(b.catalog.entryCount, 30'000u);
    // Stops the test when the sizes differ; the memcmp below uses a's size for both buffers and
    // would otherwise read past the end of b's.
    ASSERT_EQ(a.names.size, b.names.size);
    EXPECT_GT(b.names.size, 100'000u);
    EXPECT_EQ(std::memcmp(a.names.data, b.names.data, a.names.size), 0);
    for (std::uint32_t i = 0; i < b.catalog.entryCount; ++i) {
        EXPECT_EQ(a.catalog.entries[i].modificationTime, b.catalog.entries[i].modificationTime);
        EXPECT_EQ(a.catalog.entries[i].attributes, b.catalog.entries[i].attributes);
    }
    qv::archiveDbFree(a, allocator.allocator());
    qv::archiveDbFree(b, allocator.allocator());
    EXPECT_TRUE(allocator.balanced());
}

TEST(ArchiveOpen, EveryAllocationFailureIsReportedAndCleanedUp) {
    // The mix is chosen to reach many allocations: a packed header, both kinds of CRC, names,
    // times, attributes, and entries with and without data.
    ArchiveBuilder builder;
    builder.addFile(u"n\u00e9", bytesOf("abc"), {.modificationTime = 1, .attributes = 2})
        .addEmptyFile("empty")
        .addDirectory("d")
        .addFile("x/y", bytesOf("zz"));
    builder.setCrcMode(CrcMode::Both).packHeader(copyFolderEncoder());
    const Bytes archive = builder.build();
    // A first run without failures counts the allocator calls. The sum over both allocators is an
    // upper bound for either, so one loop limit covers both.
    std::uint64_t calls = 0;
    {
        CountingAllocator main;
        CountingAllocator temp;
        qv::ArchiveDatabase db;
        ASSERT_EQ(openFromBytes(archive, db, main.allocator(), temp.allocator()), ResultCode::Ok);
        qv::archiveDbFree(db, main.allocator());
        calls = main.calls + temp.calls;
    }
    ASSERT_GT(calls, 10u);
    // Each n is tried on main and then on temp. With 12 calls on one and 6 on the other, for
    // instance, n runs to 18 and the surplus rounds pass without a failure.
    for (std::uint64_t n = 1; n <= calls; ++n) {
        for (int which = 0; which < 2; ++which) {
            CountingAllocator main;
            CountingAllocator temp;
            (which == 0 ? main : temp).failAtCall = n;
            qv::ArchiveDatabase db;
            const ResultCode rc = openFromBytes(archive, db, main.allocator(), temp.allocator());
            SCOPED_TRACE(testing::Message() << "call " << n << " of " << (which ? "temp" : "main"));
            // Tells whether the planned failure was reached. If the allocator had fewer than n
            // calls nothing failed, and the code is not checked; the balance below still is.
            if ((which == 0 ? main : temp).calls >= n) {
                EXPECT_EQ(rc, ResultCode::OutOfMemory);
                EXPECT_EQ(db.catalog.entries, nullptr);  // released on failure
            }
            // Runs after a failed open too, so anything the open has already released must not be
            // released a second time here.
            qv::archiveDbFree(db, main.allocator());
            EXPECT_TRUE(main.balanced());
            EXPECT_TRUE(temp.balanced());
        }
    }
}

}  // namespace
