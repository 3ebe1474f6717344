/*
 * Parses archive headers, some encoded from descriptions and some written by hand byte by byte,
 * and checks the result code or the database that comes out. Records carry an id and mostly a
 * size, and numbers have a variable length, so many cases differ from a good header in a single
 * byte or count. Refusals fall into two groups: Unsupported for what the parser does not handle,
 * and ArchiveError for data that contradicts itself or ends too early. Nearly all cases run
 * through a full open and only parse; no entry is extracted.
 */
#include "archive/header_parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/support/archive_harness.h"
#include "tests/support/archive_writer.h"
#include "tests/support/test_allocators.h"

namespace {

using qv::ResultCode;
using namespace qv::test;

// Opens an archive and hands the database to `check` before releasing it.
ResultCode openAndInspect(const Bytes& archive,
                          const std::function<void(const qv::ArchiveDatabase&)>& check = {}) {
    CountingAllocator main;
    CountingAllocator temp;
    qv::ArchiveDatabase db;
    const ResultCode rc = openFromBytes(archive, db, main.allocator(), temp.allocator());
    // The check runs on success only and before the release, since the tables it reads are gone
    // afterwards. The second condition is needed because calling an empty std::function throws.
    if (rc == ResultCode::Ok && check) check(db);
    qv::archiveDbFree(db, main.allocator());
    EXPECT_TRUE(main.balanced());
    EXPECT_TRUE(temp.balanced());
    return rc;
}

// Wraps a finished header in a signature header that matches it, so the open gets as far as the
// parser and the code under test is the parser's own.
Bytes withHeader(const Bytes& nextHeader, const Bytes& packed = {}) {
    ArchiveLayout l;
    l.nextHeader = nextHeader;
    l.packedArea = packed;
    return assembleArchive(l);
}

std::u16string nameOf(const qv::ArchiveDatabase& db, std::uint32_t i) {
    std::u16string name(qv::archiveGetEntryName(db, i, nullptr), u'\0');
    (void)qv::archiveGetEntryName(db, i, reinterpret_cast<std::uint16_t*>(name.data()));
    name.pop_back();
    return name;
}

TEST(HeaderParser, ReadsVariableLengthNumbers) {
    struct Case {
        Bytes bytes;
        std::uint64_t value;
    };

    // The leading one bits of the first byte tell how many bytes follow, lowest first, and the
    // bits left over in the first byte go on top. E1 02 03 04 has three leading ones and a rest of
    // 1, so it gives 0x040302 plus 1 shifted by 24, 0x01040302. C0 00 01 and 81 00 are two
    // spellings of 256.
    const Case cases[] = {
        {{0x7F}, 0x7F},
        {{0x80, 0x80}, 128},
        {{0xC0, 0x00, 0x01}, 256},
        {{0xBF, 0xFF}, 0x3FFF},
        {{0xE1, 0x02, 0x03, 0x04}, 0x01040302},
        {{0xFE, 1, 2, 3, 4, 5, 6, 7}, 0x07060504030201},
        {{0xFF, 1, 2, 3, 4, 5, 6, 7, 8}, 0x0807060504030201},
        {{0x81, 0x00}, 0x100},  // non-minimal forms are accepted
    };
    for (const Case& c : cases) {
        qv::HeaderCursor cursor{c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size())};
        std::uint64_t value = 0;
        EXPECT_EQ(qv::readNumber(cursor, value), ResultCode::Ok);
        EXPECT_EQ(value, c.value);
        // The number must use up its bytes exactly; leaving one behind would shift everything that
        // follows in a real header.
        EXPECT_EQ(cursor.remaining, 0u);
        // Every shorter prefix ends inside the number.
        for (std::size_t n = 0; n < c.bytes.size(); ++n) {
            // Includes the empty prefix, so a cursor with nothing left is an error and not a zero.
            qv::HeaderCursor cut{c.bytes.data(), static_cast<std::uint32_t>(n)};
            EXPECT_EQ(qv::readNumber(cut, value), ResultCode::ArchiveError);
        }
    }
    // Counts stop at 2^26 - 1. The next value is well formed as a number but refused as a count,
    // before any table is sized from it.
    for (const auto& [number, expected] : std::vector<std::pair<std::uint64_t, ResultCode>>{
             {0x3FFFFFF, ResultCode::Ok}, {0x4000000, ResultCode::Unsupported}}) {
        HeaderWriter w;
        w.number(number);
        qv::HeaderCursor cursor{w.out.data(), static_cast<std::uint32_t>(w.out.size())};
        std::uint32_t count = 0;
        EXPECT_EQ(qv::readCount(cursor, count), expected);
    }
}

// A description of one Copy folder holding `files`, to be tweaked by a case.
ArchiveDesc filesDesc(std::initializer_list<const char*> files, CrcMode mode = CrcMode::Entries) {
    ArchiveBuilder builder;
    builder.setCrcMode(mode);
    for (const char* f : files) builder.addFile(f, bytesOf(std::string(f) + " content"));
    return builder.describe();
}

// A plain header that is well formed up to a coder whose flags and following
// bytes are `coder`, and ends there.
Bytes headerEndingInCoder(const Bytes& coder) {
    HeaderWriter w;
    w.id(PropertyId::Header).id(PropertyId::MainStreams).id(PropertyId::Folders);
    // One folder whose records are inline, with one coder, whose bytes follow. Nothing closes the
    // sections, so a test may append more bytes or let the header end in the middle of the coder.
    w.id(PropertyId::FolderRecords).number(1).externalByte().number(1).raw(coder);
    return w.out;
}

TEST(HeaderParser, RefusesMalformedHeadersWithTheirCodes) {
    struct Case {
        const char* name;
        Bytes archive;
        ResultCode expected;
    };

    std::vector<Case> cases;
    // Encodes at once and takes the description by value, so a block can go on changing d for its
    // next case without touching the one just added.
    auto add = [&](const char* name, ArchiveDesc desc, ResultCode expected) {
        cases.push_back({name, encodeArchive(desc), expected});
    };
    {
        ArchiveDesc d = filesDesc({"a"});
        d.header.archiveProperties = std::vector<RawRecord>{{3, {1, 2, 3}}, {99, {}}};
        add("archive properties are skipped", d, ResultCode::Ok);
        // The third field overrides the declared size: 1000 is announced while three bytes are
        // there, so skipping by size would leave the header.
        d.header.archiveProperties = std::vector<RawRecord>{{3, {1, 2, 3}, 1000}};
        add("archive property larger than the header", d, ResultCode::ArchiveError);
    }
    add("header that is just End", ArchiveDesc{}, ResultCode::Ok);
    {
        ArchiveDesc d = filesDesc({"a"});
        // A method id is kept in 64 bits, that is eight bytes; a ninth has no room.
        d.header.mainStreams->folders->folders[0].coders[0] = makeCoder(Bytes(9, 0x01));
        add("method id of 9 bytes", d, ResultCode::Unsupported);
    }
    // Nine bytes are announced here too but only three follow. The expected ArchiveError shows
    // that running out of header is reported ahead of the id being too long.
    cases.push_back({"header ends inside a long method id",
                     withHeader(headerEndingInCoder({0x09, 1, 2, 3})), ResultCode::ArchiveError});
    {
        HeaderWriter w;
        // The flags 0x21 mean a one-byte id with properties, and 0x21 is then the id. No property
        // bytes follow the size, so Unsupported shows that the size is judged before its bytes are
        // looked for.
        w.raw(headerEndingInCoder({0x21, 0x21})).numberWithTail(0x100000000ull, 4);
        cases.push_back({"property size of 2^32", withHeader(w.out), ResultCode::Unsupported});
    }
    {
        ArchiveDesc d = filesDesc({"a"});
        CoderDesc& c = d.header.mainStreams->folders->folders[0].coders[0];
        c.flags = 0x81;  // an alternative record follows
        MethodRecord alt;
        alt.methodId = {1, 2, 3, 4, 5};
        // The alternative has a five-byte id and two property bytes. All of them must be stepped
        // over, or the parser would read the rest of the header from the wrong place.
        alt.properties = Bytes{7, 7};
        c.alternatives = {alt};
        add("alternative method records are skipped", d, ResultCode::Ok);
    }
    {
        ArchiveDesc d = filesDesc({"a"});
        d.header.mainStreams->folders->folders[0].coders[0].inputCount = 33;
        // Forces the counts to be written, so the value 33 reaches the parser instead of being
        // implied by a simple coder.
        d.header.mainStreams->folders->folders[0].coders[0].writeStreamCounts = true;
        add("33 inputs", d, ResultCode::Unsupported);
    }
    {
        ArchiveDesc d = filesDesc({"a"});
        d.header.mainStreams->folders->externalByte = 1;
        add("external folder records", d, ResultCode::Unsupported);
    }
    {
        ArchiveDesc d = filesDesc({"a"});
        // At this level an unknown id is refused, while the next block puts unknown records in
        // places where they are skipped by their size.
        d.header.mainStreams->beforeEnd = {RawRecord{25, {}}};
        add("unknown id in a streams section", d, ResultCode::Unsupported);
    }
    {
        ArchiveDesc d = filesDesc({"a"});
        d.header.mainStreams->packedStreams->beforeSizes = {RawRecord{30, {1, 2}}};
        d.header.mainStreams->packedStreams->beforeEnd = {RawRecord{31, {3}}};
        d.header.mainStreams->folders->beforeOutputSizes = {RawRecord{32, {}}};
        d.header.entryList->leadingRecords = {RawRecord{16, {0xFF}}, RawRecord{25, {1, 2, 3}}};
        // This id does not fit in one byte. It has to be read as a full number, since cutting it
        // down to its low byte would give 0, the id of End.
        d.header.entryList->trailingRecords = {RawRecord{0x80000000ull, {9}}};
        add("unknown records where skipping is allowed", d, ResultCode::Ok);
    }
    {
        ArchiveDesc d = filesDesc({"a", "b"});
        // Now three entries have streams but the folder provides two substreams, so the third
        // would have no data to point to.
        d.header.entryList->entries.push_back(EntryDesc{.name = u"c"});
        add("more entries with streams than substreams", d, ResultCode::ArchiveError);
    }
    {
        ArchiveDesc d = filesDesc({"a", "b"});
        // With two substreams one size must be stored, as only the last can be worked out from the
        // folder's output.
        d.header.mainStreams->substreams->sizes.reset();
        add("two substreams without sizes", d, ResultCode::ArchiveError);
    }
    {
        ArchiveDesc d = filesDesc({"a"});
        d.header.mainStreams->substreams.reset();
        // The section is taken out of the writing order as well. An entry with a stream is then
        // not matched to the folder, even though there is exactly one of each.
        d.header.mainStreams->order = {StreamsPart::PackedStreams, StreamsPart::Folders};
        add("no substreams section while entries have streams", d, ResultCode::ArchiveError);
    }
    {
        ArchiveDesc d = filesDesc({"a"});
        // Keeps the writer from adding its own names record, so the handmade one is the only one
        // and decides the result.
        d.header.entryList->writeNames = false;
        // The whole name "a" and its zero unit, then one byte more: only the
        // odd size is wrong.
        d.header.entryList->leadingRecords = {RawRecord{17, {0, 'a', 0, 0, 0, 'b'}}};
        add("names of odd size", d, ResultCode::ArchiveError);
        // Two name bytes, the unit 'a' and nothing after it. The search for the zero unit must
        // stop at the end of the record and not run into the bytes behind it.
        d.header.entryList->leadingRecords = {RawRecord{17, {0, 'a', 0}}};
        add("name without its zero unit", d, ResultCode::ArchiveError);
        // Holds the names "a" and "b" for a single entry, so four bytes remain once every entry
        // has its name.
        d.header.entryList->leadingRecords = {RawRecord{17, {0, 'a', 0, 0, 0, 'b', 0, 0, 0}}};
        add("names left over", d, ResultCode::ArchiveError);
        d.header.entryList->leadingRecords = {RawRecord{17, {1, 'a', 0, 0, 0}}};
        add("external names", d, ResultCode::Unsupported);
        // The leading byte that tells inline from external names does not fit into a size of 0, so
        // it must not be read.
        d.header.entryList->leadingRecords = {RawRecord{17, {}, 0}};
        add("names record of size 0", d, ResultCode::ArchiveError);
    }
    {
        ArchiveDesc d = filesDesc({"a"});
        // Ten bytes are there but 100 are declared. The declared size is held against the end of
        // the header and not just against what the record needs.
        d.header.entryList->leadingRecords = {RawRecord{20, {1, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 100}};
        add("record size beyond the header", d, ResultCode::ArchiveError);
    }
    {
        // Counts beyond the bytes that follow: what the records that are there
        // say comes first, then the header's end.
        const Bytes folders = {0x01, 0x04, 0x07, 0x0B, 0x09, 0x00};  // nine folders
        // Joins a fixed beginning with the bytes of a case and leaves the beginning unchanged for
        // the next one.
        const auto plus = [](Bytes b, const Bytes& tail) {
            b.insert(b.end(), tail.begin(), tail.end());
            return b;
        };
        // Eight of the nine folders are absent, yet the answer is about the first: a folder
        // without coders is Unsupported. Comparing the count with the remaining bytes up front
        // would give ArchiveError.
        cases.push_back({"nine folders, the first of 0 coders",
                         withHeader(plus(folders, {0x00, 0x0C, 0x00, 0x00, 0x00})),
                         ResultCode::Unsupported});
        cases.push_back({"nine folders, the first of 33 coders",
                         withHeader(plus(folders, {0x21, 0x0C, 0x00, 0x00, 0x00})),
                         ResultCode::Unsupported});
        // Nine bytes are three complete folders: one coder, flags for a one-byte id, id 0. The
        // fourth has no bytes left, so the header's end is what gets reported.
        cases.push_back(
            {"nine folders, three of them there",
             withHeader(plus(folders, {0x01, 0x01, 0x00, 0x01, 0x01, 0x00, 0x01, 0x01, 0x00})),
             ResultCode::ArchiveError});
        // The count is a variable-length number: 0x80 says that one byte follows, and 0xC8 is 200.
        const Bytes entries = {0x01, 0x05, 0x80, 0xC8};  // 200 entries, no streams
        cases.push_back({"200 entries, external names", withHeader(plus(entries, {17, 1, 1, 0})),
                         ResultCode::Unsupported});
        // Three bytes hold the inline marker and a single zero unit, which is one empty name; 199
        // names are missing.
        cases.push_back({"200 entries, inline names", withHeader(plus(entries, {17, 3, 0, 0, 0})),
                         ResultCode::ArchiveError});
        cases.push_back({"200 entries, external times for all",
                         withHeader(plus(entries, {20, 2, 1, 1, 0})), ResultCode::Unsupported});
        // The first byte says that not all entries have attributes, so 200 flags should follow.
        // They take 25 bytes and two are left.
        cases.push_back({"200 entries, attributes of some",
                         withHeader(plus(entries, {21, 2, 0, 1, 0})), ResultCode::ArchiveError});
        // The unknown record with its one byte is skipped first, which shows that the cursor lands
        // exactly on the next id.
        cases.push_back({"200 entries, skipped record then external attributes",
                         withHeader(plus(entries, {25, 1, 9, 21, 2, 1, 1, 0})),
                         ResultCode::Unsupported});
        // 200 flags need 25 bytes, and the record declares one.
        cases.push_back({"200 entries, no-stream flags",
                         withHeader(plus(entries, {14, 1, 0xFF, 0})), ResultCode::ArchiveError});
        // Without flags an entry counts as having a stream, and there are no substreams for 200 of
        // them.
        cases.push_back(
            {"200 entries, no records", withHeader(plus(entries, {0})), ResultCode::ArchiveError});
    }
    {
        // Header, 0x42: neither End nor an entry list.
        cases.push_back(
            {"unknown section", withHeader(Bytes{0x01, 0x42}), ResultCode::ArchiveError});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openAndInspect(c.archive), c.expected);
    }
}

TEST(HeaderParser, SubstreamSizesAndInheritedCrcs) {
    ArchiveDesc d;
    StreamsDesc s;
    s.packedStreams = PackedStreamsDesc{.sizes = {100, 5}};
    FolderDesc big = copyFolderEncoder()(Bytes(100, 1)).folder;
    FolderDesc small = copyFolderEncoder()(Bytes(5, 2)).folder;
    small.crc = 0xABCD;
    s.folders = FoldersDesc{.folders = {big, small}};
    // Three substreams need two stored sizes, and the folder with a single one needs none. The CRC
    // list has three values, not four, because that single substream takes over the CRC of its
    // folder.
    s.substreams = SubstreamsDesc{.counts = std::vector<std::uint64_t>{3, 1},
                                  .sizes = std::vector<std::uint64_t>{10, 20},
                                  .crcs = CrcList{11, std::nullopt, 33}};
    d.header.mainStreams = s;
    // Zeros are enough, since nothing is decoded; the 105 bytes are the two packed streams of 100
    // and 5.
    d.packedArea = Bytes(105, 0);
    EntryListDesc list;
    for (const char16_t* n : {u"a", u"b", u"c", u"d"}) list.entries.push_back({.name = n});
    d.header.entryList = list;
    const ResultCode rc = openAndInspect(encodeArchive(d), [](const qv::ArchiveDatabase& db) {
        ASSERT_EQ(db.catalog.entryCount, 4u);
        const auto& e = db.catalog.entries;
        EXPECT_EQ(e[0].size, 10u);
        EXPECT_EQ(e[1].size, 20u);
        // The last substream gets the remainder: 100 - 10 - 20 = 70.
        EXPECT_EQ(e[2].size, 70u);
        EXPECT_EQ(e[3].size, 5u);
        EXPECT_TRUE(e[0].crcDefined && e[0].crc == 11u);
        // Has no CRC in the list and must stay undefined, without taking the value of a neighbour.
        EXPECT_FALSE(e[1].crcDefined);
        EXPECT_TRUE(e[2].crcDefined && e[2].crc == 33u);
        EXPECT_TRUE(e[3].crcDefined && e[3].crc == 0xABCDu);  // from its folder
        // Offsets count inside the folder, so the third entry starts at 10 + 20 = 30.
        EXPECT_EQ(db.entryOffsets[2], 30u);
        EXPECT_EQ(db.entryFolder[3], 1u);
        EXPECT_EQ(db.folderFirstEntry[1], 3u);
        // Each packed stream starts where the one before it ends, so the second begins at 100.
        EXPECT_EQ(db.packedStreamOffsets[1], 100u);
    });
    EXPECT_EQ(rc, ResultCode::Ok);

    // A second Crcs record fills the table again from its start.
    HeaderWriter w;
    w.id(PropertyId::Header).id(PropertyId::MainStreams);
    writeStreamsSection(w, [&] {
        StreamsDesc copy = *d.header.mainStreams;
        copy.substreams->crcs.reset();
        // Leaves the Substreams section out, because it is written by hand below with two CRC
        // records, which the description cannot express.
        copy.order = {StreamsPart::PackedStreams, StreamsPart::Folders};
        return copy;
    }());
    // Replace the closing End of the streams section by a hand-made Substreams.
    w.out.pop_back();
    w.id(PropertyId::Substreams).id(PropertyId::SubstreamCounts).number(3).number(1);
    w.id(PropertyId::Sizes).number(10).number(20);
    w.id(PropertyId::Crcs).crcList(CrcList{1, 2, 3});
    w.id(PropertyId::Crcs).crcList(CrcList{44, std::nullopt, 66});
    // The first End closes the substreams and the second the streams section whose own was
    // removed.
    w.id(PropertyId::End).id(PropertyId::End);
    writeEntryList(w, list);
    w.id(PropertyId::End);
    EXPECT_EQ(openAndInspect(withHeader(w.out, Bytes(105, 0)),
                             [](const qv::ArchiveDatabase& db) {
                                 const auto& e = db.catalog.entries;
                                 EXPECT_EQ(e[0].crc, 44u);
                                 // The first record gave this entry the CRC 2. Since the second
                                 // leaves it undefined, the old value has to be cleared and not
                                 // just left where no new one comes.
                                 EXPECT_FALSE(e[1].crcDefined);
                                 EXPECT_EQ(e[2].crc, 66u);
                                 EXPECT_EQ(e[3].crc, 0xABCDu);
                             }),
              ResultCode::Ok);
}

TEST(HeaderParser, EntryListRecords) {
    {
        // EmptyFileFlags before any NoStreamFlags reads no flags: its declared
        // byte is read as the next id, End, and the rest is never read.
        ArchiveDesc d = filesDesc({"a"});
        d.header.entryList->leadingRecords = {RawRecord{15, {0x00}}};
        EXPECT_EQ(openAndInspect(encodeArchive(d),
                                 [](const qv::ArchiveDatabase& db) {
                                     EXPECT_TRUE(db.catalog.entries[0].hasStream);
                                     EXPECT_EQ(db.nameOffsets, nullptr);
                                     // The names record was never reached, so there is no offset
                                     // table and the name is just its zero unit.
                                     EXPECT_EQ(qv::archiveGetEntryName(db, 0, nullptr), 1u);
                                 }),
                  ResultCode::Ok);
    }
    {
        // NoStreamFlags with a surplus byte: it is read as the next id (End).
        ArchiveBuilder b;
        b.addFile("a", bytesOf("1")).addDirectory("d").addFile("b", bytesOf("2"));
        ArchiveDesc d = b.describe();
        // Flags run from the highest bit down: 0x40 is 0100 0000, so of three entries only the
        // second has no stream. Three flags fit in one byte, which leaves the other as surplus.
        d.header.entryList->leadingRecords = {RawRecord{14, {0x40, 0x00}}};
        EXPECT_EQ(openAndInspect(encodeArchive(d),
                                 [](const qv::ArchiveDatabase& db) {
                                     EXPECT_FALSE(db.catalog.entries[1].hasStream);
                                     // An entry without a stream counts as a directory unless
                                     // another record marks it as an empty file, and none is read
                                     // here.
                                     EXPECT_TRUE(db.catalog.entries[1].isDirectory);
                                     EXPECT_EQ(db.entryFolder[1], 0u);  // inside folder 0
                                     // The directory takes no bytes, so the next entry starts
                                     // right after the one byte of "a".
                                     EXPECT_EQ(db.entryOffsets[2], 1u);
                                 }),
                  ResultCode::Ok);
    }
    {
        ArchiveBuilder b;
        // Eight different bytes, so a value read in the wrong byte order cannot pass. Only this
        // entry has a time and only the last has attributes, which forces a flag for each entry
        // instead of the form that covers all.
        b.addFile("a", bytesOf("1"), {.modificationTime = 0x0102030405060708ull})
            .addEmptyFile("e")
            .addDirectory(u"d\u00e9")
            .addFile("b", bytesOf("2"), {.attributes = 0x20});
        EXPECT_EQ(openAndInspect(b.build(),
                                 [](const qv::ArchiveDatabase& db) {
                                     const auto& e = db.catalog.entries;
                                     EXPECT_TRUE(e[0].modificationTimeDefined);
                                     EXPECT_EQ(e[0].modificationTime, 0x0102030405060708ull);
                                     EXPECT_FALSE(e[3].modificationTimeDefined);
                                     EXPECT_TRUE(e[3].attributesDefined && e[3].attributes == 0x20);
                                     EXPECT_FALSE(e[1].isDirectory || e[1].hasStream);
                                     EXPECT_TRUE(e[2].isDirectory);
                                     // Entries without data that stand between two substreams of a
                                     // folder are assigned to it, although they have no bytes in
                                     // it.
                                     EXPECT_EQ(db.entryFolder[1], 0u);
                                     EXPECT_EQ(db.entryFolder[2], 0u);
                                     EXPECT_EQ(nameOf(db, 2), u"d\u00e9");
                                 }),
                  ResultCode::Ok);
    }
    {
        // All-defined times over three entries read eight bytes each.
        ArchiveBuilder b;
        for (const char* n : {"a", "b", "c"})
            b.addFile(n, bytesOf(n), {.modificationTime = 116444736000000000ull});
        EXPECT_EQ(openAndInspect(b.build(),
                                 [](const qv::ArchiveDatabase& db) {
                                     for (std::uint32_t i = 0; i < 3; ++i)
                                         EXPECT_EQ(db.catalog.entries[i].modificationTime,
                                                   116444736000000000ull);
                                 }),
                  ResultCode::Ok);
    }
    {
        // An empty names record for no entries; entries without any stream.
        ArchiveDesc d;
        d.header.entryList = EntryListDesc{};
        EXPECT_EQ(openAndInspect(encodeArchive(d)), ResultCode::Ok);
        ArchiveBuilder b;
        b.addDirectory("only").addEmptyFile("e");
        EXPECT_EQ(openAndInspect(b.build(),
                                 [](const qv::ArchiveDatabase& db) {
                                     // With no folder at all there is nothing to assign such
                                     // entries to, so the marker is used and not index 0.
                                     EXPECT_EQ(db.entryFolder[0], qv::NoFolder);
                                     EXPECT_EQ(db.entryFolder[1], qv::NoFolder);
                                 }),
                  ResultCode::Ok);
    }
}

TEST(HeaderParser, FolderRecords) {
    {
        // Main streams without a PackedStreams sub-section keep pack position 0.
        ArchiveDesc d = filesDesc({"a"});
        // Leaves out one section of the order. The entry list goes as well, so the folder keeps a
        // substream that no entry uses, which is accepted.
        d.header.mainStreams->order = {StreamsPart::Folders, StreamsPart::Substreams};
        d.header.entryList.reset();
        EXPECT_EQ(openAndInspect(encodeArchive(d),
                                 [](const qv::ArchiveDatabase& db) {
                                     EXPECT_EQ(db.packedDataStart, db.bodyStart);
                                     EXPECT_EQ(db.catalog.packedStreamCount, 0u);
                                 }),
                  ResultCode::Ok);
    }
    {
        // One LZMA2 coder record: flags 0x21, id 0x21, one property byte.
        ArchiveDesc d = filesDesc({"a"});
        // The stored data is not in this format, which does not matter because the test only
        // parses the record.
        d.header.mainStreams->folders->folders[0].coders[0] =
            makeCoder(MethodBytesLzma2, Bytes{24});
        EXPECT_EQ(openAndInspect(encodeArchive(d),
                                 [](const qv::ArchiveDatabase& db) {
                                     const qv::Folder& f = db.catalog.folders[0];
                                     EXPECT_EQ(f.coders[0].methodId, 0x21u);
                                     EXPECT_EQ(f.coders[0].properties.size, 1u);
                                     EXPECT_EQ(f.coders[0].properties.data[0], 24);
                                     EXPECT_EQ(f.bindPairCount, 0u);
                                     EXPECT_EQ(f.packedStreamCount, 1u);
                                     // The only input is bound to no output, so input 0 is the one
                                     // that reads the packed stream.
                                     EXPECT_EQ(f.packedStreamInputs[0], 0u);
                                     EXPECT_EQ(db.catalog.packedCrcDefined[0], 0);
                                 }),
                  ResultCode::Ok);
    }
    {
        // Folder output size: the highest unbound output; all bound gives 0.
        std::vector<qv::CoderInfo> coders(2, qv::CoderInfo{1, 1, 0, {}});
        // Input 1 reads output 0, so output 1 is the free one and the folder yields its 9 bytes,
        // not 7.
        std::vector<qv::BindPair> pairs{{1, 0}};
        std::vector<std::uint64_t> sizes{7, 9};
        qv::Folder f{};
        f.coders = coders.data();
        f.coderCount = 2;
        f.bindPairs = pairs.data();
        f.bindPairCount = 1;
        f.outputSizes = sizes.data();
        EXPECT_EQ(qv::folderOutputSize(f), 9u);
        // Now output 1 is bound too. No output leaves the folder, and the size is 0 instead of an
        // index outside the table.
        pairs.push_back({0, 1});
        // Set again because push_back may have moved the vector's storage and left the old pointer
        // dangling.
        f.bindPairs = pairs.data();
        f.bindPairCount = 2;
        EXPECT_EQ(qv::folderOutputSize(f), 0u);
    }
    {
        // Substream counts 0 and 2: the first entry belongs to folder 1.
        ArchiveDesc d;
        StreamsDesc s;
        s.packedStreams = PackedStreamsDesc{.sizes = {3, 4}};
        s.folders = FoldersDesc{.folders = {copyFolderEncoder()(Bytes(3, 1)).folder,
                                            copyFolderEncoder()(Bytes(4, 2)).folder}};
        // A folder with no substreams needs no size. The second has two, so one size of 1 is
        // stored and the other is 4 - 1 = 3.
        s.substreams = SubstreamsDesc{.counts = std::vector<std::uint64_t>{0, 2},
                                      .sizes = std::vector<std::uint64_t>{1}};
        d.header.mainStreams = s;
        d.packedArea = Bytes(7, 0);
        d.header.entryList = EntryListDesc{.entries = {{.name = u"x"}, {.name = u"y"}}};
        EXPECT_EQ(openAndInspect(encodeArchive(d),
                                 [](const qv::ArchiveDatabase& db) {
                                     EXPECT_EQ(db.entryFolder[0], 1u);
                                     // Both folders start at entry 0. The span of folder 0, from
                                     // its first entry to that of the next folder, is therefore
                                     // empty, and a search for an entry's folder has to step over
                                     // it.
                                     EXPECT_EQ(db.folderFirstEntry[0], 0u);
                                     EXPECT_EQ(db.folderFirstEntry[1], 0u);
                                     EXPECT_EQ(db.catalog.entries[1].size, 3u);
                                 }),
                  ResultCode::Ok);
    }
}

}  // namespace
