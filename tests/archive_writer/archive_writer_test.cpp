/*
 * Checks the support code that writes test archives against byte sequences spelled out by hand, so
 * that an encoding mistake there shows up here and not in tests that use the archives. The checks
 * climb in layers: HeaderWriter primitives, then the functions that turn description structs into
 * sections, then ArchiveBuilder, which produces such descriptions from a list of files. The
 * smallest archive is built at each of these levels and must come out identical. CRC expectations
 * mostly come from referenceCrc32, which is itself tied to a fixed check value first. Each test
 * builds its own writers and descriptions, so the tests can run in any order.
 */
#include "tests/support/archive_writer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/sample_archives.h"

namespace qv::test {
namespace {

// One entry "a" holding "hello" stored with Copy, no CRC: signature header
// (next header at offset 5, 31 bytes), the content, the plain header.
const Bytes SmallestArchive = {
    0x51, 0x76, 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x00, 0xEA, 0x66,
    0x5F, 0x04,                                      // signature, version, crc
    0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // next header offset
    0x1F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // next header size
    0x48, 0xD5, 0xE5, 0xAD,                          // next header crc
    0x68, 0x65, 0x6C, 0x6C, 0x6F,                    // "hello"
    0x01, 0x04,                                      // Header, MainStreams
    0x06, 0x00, 0x01, 0x09, 0x05, 0x00,              // PackedStreams: pos 0, 1 stream of 5
    0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x00, 0x0C, 0x05, 0x00,  // Folders: one Copy coder, size 5
    0x08, 0x00,                                                  // Substreams: nothing
    0x00,                                                        // end of the streams section
    0x05, 0x01, 0x11, 0x05, 0x00, 0x61, 0x00, 0x00, 0x00, 0x00,  // EntryList: names "a", End
};

// Copies count bytes starting at from. There is no bounds check, so from + count must not exceed
// bytes.size(); callers that take positions from archive fields assert the sizes first or rely on
// a known layout.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// Reads width bytes with the lowest byte first, so 34 12 gives 0x1234. The caller keeps width at 8
// or less and at + width within the vector.
std::uint64_t readLe(const Bytes& bytes, std::size_t at, unsigned width) {
    std::uint64_t value = 0;
    // Each byte is widened to 64 bits before the shift. As a plain int it could not be shifted by
    // up to 56 bits for the 8-byte fields.
    for (unsigned i = 0; i < width; ++i) value |= std::uint64_t{bytes[at + i]} << (8 * i);
    return value;
}

// 0xCBF43926 is the well-known CRC-32 result for the digits 1 to 9. The other tests use
// referenceCrc32 to compute what they expect, so this fixed value is what ties them to the real
// algorithm.
TEST(ArchiveWriter, ReferenceCrcMatchesTheCheckValue) {
    EXPECT_EQ(referenceCrc32(bytesOf("123456789")), 0xCBF43926u);
    EXPECT_EQ(referenceCrc32(Bytes{}), 0u);
}

TEST(ArchiveWriter, SmallestArchiveFromPrimitives) {
    HeaderWriter w;
    w.id(PropertyId::Header).id(PropertyId::MainStreams);
    // Pack position 0, then a count of one stream, then its size 5. The order is fixed by the
    // format, since the count says how many sizes follow.
    w.id(PropertyId::PackedStreams).number(0).number(1).id(PropertyId::Sizes).number(5);
    w.id(PropertyId::End);
    // The 1 is the folder count and externalByte adds the 0x00 after it; the next line starts the
    // folder record itself with its coder count.
    w.id(PropertyId::Folders).id(PropertyId::FolderRecords).number(1).externalByte();
    w.number(1).byte(0x01).byte(0x00);  // one coder: id length 1, Copy
    w.id(PropertyId::OutputSizes).number(5).id(PropertyId::End);
    w.id(PropertyId::Substreams).id(PropertyId::End);
    w.id(PropertyId::End);
    // The record's length is 5: one 0x00 byte, then "a" as the UTF-16 unit 61 00, then the
    // two-byte terminator 00 00.
    w.id(PropertyId::EntryList).number(1).record(17, {0x00, 0x61, 0x00, 0x00, 0x00});
    w.id(PropertyId::End);

    // Only the two payloads are given. assembleArchive has to derive the signature header from
    // them: offset 5 from the packed area, size 31 from the header bytes, and both CRCs.
    ArchiveLayout layout;
    layout.packedArea = bytesOf("hello");
    layout.nextHeader = w.out;
    EXPECT_EQ(assembleArchive(layout), SmallestArchive);
}

TEST(ArchiveWriter, SmallestArchiveFromDescription) {
    FolderDesc folder;
    folder.coders.push_back(makeCoder(MethodBytesCopy));
    folder.outputSizes = {5};
    StreamsDesc streams;
    streams.packedStreams = PackedStreamsDesc{.sizes = {5}};
    streams.folders = FoldersDesc{.folders = {folder}};
    // An empty but present SubstreamsDesc still writes its id and End (08 00). Leaving the member
    // unset would drop those two bytes and break the match.
    streams.substreams = SubstreamsDesc{};
    ArchiveDesc desc;
    desc.header.mainStreams = streams;
    desc.header.entryList = EntryListDesc{.entries = {EntryDesc{.name = u"a"}}};
    desc.packedArea = bytesOf("hello");
    EXPECT_EQ(encodeArchive(desc), SmallestArchive);

    // CrcMode::None is needed for this match, because the builder's default mode adds a CRC record
    // to the substreams, as the solid folder test below shows.
    const Bytes built =
        ArchiveBuilder().setCrcMode(CrcMode::None).addFile("a", bytesOf("hello")).build();
    EXPECT_EQ(built, SmallestArchive);
    EXPECT_EQ(sampleArchives().front(), SmallestArchive);
}

// The count of leading one bits in the first byte is the number of tail bytes, and its remaining
// low bits hold the top bits of the value. The tail is little-endian. For 0x3FFF one tail byte
// takes 0xFF and the high part 0x3F joins 0x80, giving BF FF.
TEST(ArchiveWriter, NumbersUseTheShortestForm) {
    struct Case {
        std::uint64_t value;
        Bytes expected;
    };

    // With n tail bytes, for n up to 7, a number holds 7 + 7n bits. The cases therefore sit on
    // both sides of each limit: 0x3FFF is the last 14-bit value, and 0x4000 needs a second tail
    // byte. Beyond 56 bits the first byte is 0xFF and carries no value bits.
    const Case cases[] = {
        {0, {0x00}},
        {0x7F, {0x7F}},
        {0x80, {0x80, 0x80}},
        {256, {0x81, 0x00}},
        {0x3FFF, {0xBF, 0xFF}},
        {0x4000, {0xC0, 0x00, 0x40}},
        {0x1FFFFF, {0xDF, 0xFF, 0xFF}},
        {0x200000, {0xE0, 0x00, 0x00, 0x20}},
        {0x0FFFFFFF, {0xEF, 0xFF, 0xFF, 0xFF}},
        {0x3FFFFFF, {0xE3, 0xFF, 0xFF, 0xFF}},
        {0x10000000, {0xF0, 0x00, 0x00, 0x00, 0x10}},
        {0x7FFFFFFFFull, {0xF7, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x800000000ull, {0xF8, 0x00, 0x00, 0x00, 0x00, 0x08}},
        {0x3FFFFFFFFFFull, {0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x40000000000ull, {0xFC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}},
        {0x1FFFFFFFFFFFFull, {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x2000000000000ull, {0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}},
        {0xFFFFFFFFFFFFFFull, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x0100000000000000ull, {0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(HeaderWriter{}.number(c.value).out, c.expected);
        // minimalNumberTail leaves out the first byte, hence the + 1: for 256 it is 1, and the
        // encoding 81 00 has 2 bytes.
        EXPECT_EQ(minimalNumberTail(c.value) + 1, c.expected.size());
    }
}

// The tail length is chosen by the caller, and the spare places are filled with zeros. 0x1234
// would fit one tail byte as 92 34, but with two it becomes C0 34 12.
TEST(ArchiveWriter, NumbersCanBeForcedLonger) {
    EXPECT_EQ(HeaderWriter{}.numberWithTail(5, 1).out, (Bytes{0x80, 0x05}));
    EXPECT_EQ(HeaderWriter{}.numberWithTail(0x1234, 2).out, (Bytes{0xC0, 0x34, 0x12}));
    EXPECT_EQ(HeaderWriter{}.numberWithTail(128, 8).out,
              (Bytes{0xFF, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(HeaderWriter{}.numberWithTail(0, 7).out, (Bytes{0xFE, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ArchiveWriter, FixedWidthValuesAreLittleEndian) {
    EXPECT_EQ(HeaderWriter{}.uint32(0x11223344).out, (Bytes{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(HeaderWriter{}.uint64(0x0102030405060708ull).out,
              (Bytes{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
}

// The first flag lands in bit 0x80. Flags 1 and 7 give 0x40 + 0x01 = 0x41, and ten flags take two
// bytes, with flag 9 as 0x40 of the second and the unused low bits zero.
TEST(ArchiveWriter, BitVectorsAreMostSignificantBitFirst) {
    EXPECT_EQ(HeaderWriter{}.bitVector({}).out, Bytes{});
    EXPECT_EQ(HeaderWriter{}.bitVector({true}).out, Bytes{0x80});
    EXPECT_EQ(HeaderWriter{}.bitVector({false, true, false, false, false, false, false, true}).out,
              Bytes{0x41});
    EXPECT_EQ(HeaderWriter{}
                  .bitVector({true, false, false, false, false, false, false, false, false, true})
                  .out,
              (Bytes{0x80, 0x40}));

    // When every flag is set, the single byte 0x01 replaces the vector; otherwise 0x00 comes first
    // and the vector follows. Passing false as second argument turns this shortcut off (00 E0),
    // and the third argument replaces the 0x01 marker.
    EXPECT_EQ(HeaderWriter{}.bitVectorOrAll({true, true, true}).out, Bytes{0x01});
    EXPECT_EQ(HeaderWriter{}.bitVectorOrAll({true, true, true}, false).out, (Bytes{0x00, 0xE0}));
    EXPECT_EQ(HeaderWriter{}.bitVectorOrAll({true, false, true}).out, (Bytes{0x00, 0xA0}));
    EXPECT_EQ(HeaderWriter{}.bitVectorOrAll({true}, true, 0xFF).out, Bytes{0xFF});

    // An undefined CRC takes up a clear bit but no value bytes, so only four bytes follow the
    // vector 0x40. A reader must walk the bits to know which item a value belongs to.
    EXPECT_EQ(HeaderWriter{}.crcList({std::nullopt, 0x01020304u}).out,
              (Bytes{0x00, 0x40, 0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(HeaderWriter{}.crcList({0xAABBCCDDu}).out, (Bytes{0x01, 0xDD, 0xCC, 0xBB, 0xAA}));
}

// The first half checks the computed fields, the second replaces them one by one. The prefix
// shifts the whole archive by 3 bytes but must not affect the stored offset, which counts from the
// end of the 32-byte signature header.
TEST(ArchiveWriter, SignatureFieldsCanBeOverridden) {
    ArchiveLayout layout;
    layout.prefix = {0xEE, 0xEE, 0xEE};
    layout.packedArea = {1, 2, 3};
    layout.gap = {9, 9};
    layout.nextHeader = {0x01, 0x00};
    layout.trailing = {0x77};
    const Bytes normal = assembleArchive(layout);
    ASSERT_EQ(normal.size(), 3u + 32 + 3 + 2 + 2 + 1);
    const Bytes a = slice(normal, 3, normal.size() - 3);  // the archive proper
    EXPECT_EQ(slice(a, 0, 6), Bytes(ArchiveSignature.begin(), ArchiveSignature.end()));
    // The start header CRC covers the 20 bytes from 12 to 31: next header offset, size and CRC.
    // Those three must be final before it is computed.
    EXPECT_EQ(readLe(a, 8, 4), referenceCrc32(a.data() + 12, 20));
    EXPECT_EQ(readLe(a, 12, 8), 5u);  // packed area and gap
    EXPECT_EQ(readLe(a, 20, 8), 2u);
    EXPECT_EQ(readLe(a, 28, 4), referenceCrc32(Bytes{0x01, 0x00}));
    EXPECT_EQ(slice(a, 32, 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(slice(a, 32 + 5, 2), (Bytes{0x01, 0x00}));
    EXPECT_EQ(a.back(), 0x77);

    layout.signature.signature[0] = 'q';
    layout.signature.majorVersion = 1;
    layout.signature.minorVersion = 9;
    layout.signature.startHeaderCrc = 0x12345678;
    layout.signature.nextHeaderOffset = 0xFFFFFFFFFFFFFFF0ull;
    layout.signature.nextHeaderSize = 0x100000000ull;
    layout.signature.nextHeaderCrc = 0xCAFEBABE;
    // Overrides go out as given, even where they contradict the real layout, such as an offset far
    // beyond the end. This result still includes the prefix, which is why 3 is added to each
    // position below.
    const Bytes odd = assembleArchive(layout);
    EXPECT_EQ(odd[3], 'q');
    EXPECT_EQ(odd[3 + 6], 1);
    EXPECT_EQ(odd[3 + 7], 9);
    EXPECT_EQ(readLe(odd, 3 + 8, 4), 0x12345678u);
    EXPECT_EQ(readLe(odd, 3 + 12, 8), 0xFFFFFFFFFFFFFFF0ull);
    EXPECT_EQ(readLe(odd, 3 + 20, 8), 0x100000000ull);
    EXPECT_EQ(readLe(odd, 3 + 28, 4), 0xCAFEBABEu);

    // A computed start header CRC covers the overridden fields.
    layout.signature.startHeaderCrc.reset();
    const Bytes recomputed = assembleArchive(layout);
    EXPECT_EQ(readLe(recomputed, 3 + 8, 4), referenceCrc32(recomputed.data() + 3 + 12, 20));
}

// In the flags byte the low bits give the id length, 0x10 announces stream counts, 0x20
// properties, and 0x80 another alternative record. LZMA2 with one property byte thus starts with
// 0x20 + 1 = 0x21, which happens to equal its method id.
TEST(ArchiveWriter, CoderFlagsFollowTheDescription) {
    struct Case {
        const char* name;
        FolderDesc folder;
        Bytes expected;
    };

    CoderDesc lzma2 = makeCoder(MethodBytesLzma2, Bytes{0x18});
    CoderDesc counted = makeCoder(MethodBytesCopy);
    counted.writeStreamCounts = true;
    CoderDesc withAlternatives = makeCoder({1, 2, 3}, Bytes{0x44});
    withAlternatives.alternatives.push_back(MethodRecord{.methodId = {9, 9, 9, 9, 9}});
    // Properties that are present but empty still set 0x20 and write a length of 0. With two
    // inputs the flags are 0x30, followed by 02 01 for the counts and 00 for the length; 0x80
    // stays clear because this is the last record.
    withAlternatives.alternatives.push_back(
        MethodRecord{.methodId = {}, .inputCount = 2, .properties = Bytes{}});
    CoderDesc overridden = makeCoder(MethodBytesCopy);
    overridden.flags = 0x41;
    // Four inputs set the stream count flag without writeStreamCounts: 0x10 + id length 4 = 0x14.
    // Together with the LZMA coder there are five inputs; one is bound, so four packed stream
    // inputs have to be listed.
    CoderDesc bcj2 = makeCoder(MethodBytesBcj2);
    bcj2.inputCount = 4;

    const Case cases[] = {
        {"coder with properties", FolderDesc{.coders = {lzma2}}, {0x01, 0x21, 0x21, 0x01, 0x18}},
        {"forced stream counts", FolderDesc{.coders = {counted}}, {0x01, 0x11, 0x00, 0x01, 0x01}},
        {"alternative records chain with 0x80",
         FolderDesc{.coders = {withAlternatives}},
         {0x01, 0xA3, 1, 2, 3, 0x01, 0x44, 0x85, 9, 9, 9, 9, 9, 0x30, 0x02, 0x01, 0x00}},
        {"flags byte override", FolderDesc{.coders = {overridden}}, {0x01, 0x41, 0x00}},
        {"packed stream inputs only when not exactly one",
         FolderDesc{.coders = {bcj2, makeCoder(MethodBytesLzma)},
                    .bindPairs = {{.inputIndex = 0, .outputIndex = 1}},
                    .packedStreamInputs = {1, 2, 3, 4}},
         {0x02, 0x14, 0x03, 0x03, 0x01, 0x1B, 0x04, 0x01, 0x03, 0x03, 0x01, 0x01, 0x00, 0x01, 1, 2,
          3, 4}},
        {"single packed stream input forced",
         FolderDesc{.coders = {makeCoder(MethodBytesCopy)},
                    .packedStreamInputs = {0},
                    .writePackedStreamInputs = true},
         {0x01, 0x01, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderWriter w;
        writeFolderRecord(w, c.folder);
        EXPECT_EQ(w.out, c.expected);
    }
}

// The folder's size is that of the output no bind pair consumes. With output 1 bound, output 0
// remains and gives 100; once output 0 is bound instead, the result is 90. Two inputs less one
// bind pair leave one packed stream.
TEST(ArchiveWriter, FolderOutputSizeIsTheLastUnboundOutput) {
    FolderDesc folder{.coders = {makeCoder(MethodBytesX86), makeCoder(MethodBytesLzma)},
                      .bindPairs = {{.inputIndex = 0, .outputIndex = 1}},
                      .outputSizes = {100, 90}};
    EXPECT_EQ(folderOutputSize(folder), 100u);
    EXPECT_EQ(folderPackedStreamCount(folder), 1u);
    folder.bindPairs = {{.inputIndex = 1, .outputIndex = 0}};
    EXPECT_EQ(folderOutputSize(folder), 90u);
}

TEST(ArchiveWriter, BuilderSplitsASolidFolderIntoSubstreams) {
    const ArchiveDesc desc =
        ArchiveBuilder().addFile("a", bytesOf("abc")).addFile("b", bytesOf("de")).describe();
    HeaderWriter expected;
    expected.raw({0x01, 0x04});
    expected.raw({0x06, 0x00, 0x01, 0x09, 0x05, 0x00});
    expected.raw({0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x00, 0x0C, 0x05, 0x00});
    // The size of the last substream is not stored, because it follows from the folder size: 5 - 3
    // = 2. The final 0A 01 opens the CRC list with each CRC defined, so the two values follow
    // directly.
    expected.raw({0x08, 0x0D, 0x02, 0x09, 0x03, 0x0A, 0x01});  // two substreams, first of 3
    expected.uint32(referenceCrc32(bytesOf("abc"))).uint32(referenceCrc32(bytesOf("de")));
    expected.raw({0x00, 0x00});
    // The names record has length 9: one 0x00 byte plus two names of four bytes each, terminators
    // included.
    expected.raw({0x05, 0x02, 0x11, 0x09, 0x00, 0x61, 0x00, 0x00, 0x00, 0x62, 0x00, 0x00, 0x00});
    expected.raw({0x00});
    EXPECT_EQ(encodeHeader(desc.header), expected.out);
    EXPECT_EQ(desc.packedArea, bytesOf("abcde"));
}

TEST(ArchiveWriter, BuilderCrcModes) {
    const Bytes solo = bytesOf("solo");
    // Builds one folder with a sole file and one with two files, the two cases that CRC placement
    // distinguishes. The section is returned by value, so it outlives the local description.
    auto substreams = [&](CrcMode mode) {
        const ArchiveDesc desc = ArchiveBuilder()
                                     .setCrcMode(mode)
                                     .addFile("s", solo)
                                     .startFolder()
                                     .addFile("p", bytesOf("p1"))
                                     .addFile("q", bytesOf("q22"))
                                     .describe();
        return *desc.header.mainStreams;
    };
    const std::uint32_t soloCrc = referenceCrc32(solo);
    const std::uint32_t pCrc = referenceCrc32(bytesOf("p1"));
    const std::uint32_t qCrc = referenceCrc32(bytesOf("q22"));
    const std::uint32_t pairCrc = referenceCrc32(bytesOf("p1q22"));

    const StreamsDesc none = substreams(CrcMode::None);
    EXPECT_FALSE(none.folders->folders[0].crc);
    EXPECT_FALSE(none.substreams->crcs);
    EXPECT_EQ(*none.substreams->counts, (std::vector<std::uint64_t>{1, 2}));
    // Only "p1" has a stored size. "solo" is alone in its folder, and "q22" is last in its own, so
    // both follow from their folder sizes: 4, and 5 - 2 = 3.
    EXPECT_EQ(*none.substreams->sizes, (std::vector<std::uint64_t>{2}));

    const StreamsDesc folder = substreams(CrcMode::Folder);
    EXPECT_EQ(folder.folders->folders[0].crc, soloCrc);
    // A folder CRC covers the joined output of its files, "p1q22", and so cannot be put together
    // by listing the two entry CRCs.
    EXPECT_EQ(folder.folders->folders[1].crc, pairCrc);
    EXPECT_FALSE(folder.substreams->crcs);

    const StreamsDesc entries = substreams(CrcMode::Entries);
    EXPECT_FALSE(entries.folders->folders[1].crc);
    EXPECT_EQ(*entries.substreams->crcs, (CrcList{soloCrc, pCrc, qCrc}));

    // The sole substream of a folder with a CRC has no item of its own.
    const StreamsDesc both = substreams(CrcMode::Both);
    EXPECT_EQ(both.folders->folders[0].crc, soloCrc);
    EXPECT_EQ(*both.substreams->crcs, (CrcList{pCrc, qCrc}));
}

TEST(ArchiveWriter, EntryListRecords) {
    EntryListDesc list;
    list.entries = {
        EntryDesc{.name = u"d", .hasStream = false, .isDirectory = true, .modificationTime = 7},
        EntryDesc{.name = u"f", .attributes = 0x20},
        EntryDesc{.name = u"e", .hasStream = false},
    };
    // Without names, the expected bytes go straight from the entry count to the stream flags.
    list.writeNames = false;
    // declaredSize replaces the true length, so the record claims 9 bytes but only 2 are written.
    list.trailingRecords.push_back({.id = 25, .data = {1, 2}, .declaredSize = 9});
    HeaderWriter w;
    writeEntryList(w, list);
    HeaderWriter expected;
    expected.raw({0x05, 0x03});
    expected.raw({0x0E, 0x01, 0xA0});  // entries 0 and 2 have no stream
    expected.raw({0x0F, 0x01, 0x40});  // the second stream-less entry is an empty file
    // The length 0x0B counts a flag byte, one vector byte, a 0x00 byte and the 8-byte time. The
    // attributes below have the same three leading bytes and a 4-byte value, hence 7.
    expected.raw({0x14, 0x0B, 0x00, 0x80, 0x00}).uint64(7);  // one time, for entry 0
    expected.raw({0x15, 0x07, 0x00, 0x40, 0x00}).uint32(0x20);
    expected.raw({0x19, 0x09, 0x01, 0x02});
    expected.raw({0x00});
    EXPECT_EQ(w.out, expected.out);

    // Ill-formed UTF-16 is written as given, little-endian.
    EntryListDesc names{.entries = {EntryDesc{.name = std::u16string(1, char16_t(0xD83D))}}};
    HeaderWriter n;
    writeEntryList(n, names);
    EXPECT_EQ(n.out, (Bytes{0x05, 0x01, 0x11, 0x05, 0x00, 0x3D, 0xD8, 0x00, 0x00, 0x00}));
}

TEST(ArchiveWriter, StreamsSectionOrderAndExtraRecords) {
    StreamsDesc streams;
    streams.packedStreams = PackedStreamsDesc{.packPosition = 3,
                                              .sizes = {1},
                                              .crcs = CrcList{std::nullopt},
                                              .beforeSizes = {{.id = 40, .data = {0xAB}}}};
    streams.substreams = SubstreamsDesc{.beforeEnd = {{.id = 41, .data = {}}}};
    // The parts are written in the listed order. Folders is listed too, but no folders were
    // described, so it adds no bytes.
    streams.order = {StreamsPart::Substreams, StreamsPart::Folders, StreamsPart::PackedStreams};
    streams.beforeEnd = {{.id = 99, .data = {}}};
    HeaderWriter w;
    writeStreamsSection(w, streams);
    const Bytes expected = {
        0x08, 0x29, 0x00, 0x00,              // Substreams: a skipped record, End
        0x06, 0x03, 0x01, 0x28, 0x01, 0xAB,  // PackedStreams at 3, one stream, skipped record
        0x09, 0x01, 0x0A, 0x00, 0x00, 0x00,  // Sizes 1, Crcs with none defined, End
        0x63, 0x00, 0x00,                    // an id the section does not allow, End
    };
    EXPECT_EQ(w.out, expected);
}

// The plain header is stored in the packed area behind the file data, and the next header becomes
// a small streams section that tells how to unpack it. Its pack position is therefore 7, the
// length of "payload", and the signature's offset is 7 + plain.size().
TEST(ArchiveWriter, PackedHeaderFollowsTheMainStreams) {
    ArchiveBuilder builder;
    builder.addFile("f", bytesOf("payload")).packHeader(copyFolderEncoder());
    const ArchiveDesc desc = builder.describe();
    const Bytes archive = encodeArchive(desc);
    const Bytes plain = encodeHeader(desc.header);

    const std::uint64_t offset = readLe(archive, 12, 8);
    const std::uint64_t size = readLe(archive, 20, 8);
    ASSERT_EQ(32 + offset + size, archive.size());
    EXPECT_EQ(offset, 7 + plain.size());
    EXPECT_EQ(slice(archive, 32, 7), bytesOf("payload"));
    EXPECT_EQ(slice(archive, 32 + 7, plain.size()), plain);

    HeaderWriter expected;
    expected.raw({0x17, 0x06, 0x07, 0x01, 0x09}).number(plain.size()).raw({0x00});
    expected.raw({0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x00, 0x0C}).number(plain.size());
    // The CRC of the plain header is stored with the folder. The two zeros that follow end the
    // folders and the whole section, as no substreams part is written.
    expected.raw({0x0A, 0x01}).uint32(referenceCrc32(plain)).raw({0x00, 0x00});
    EXPECT_EQ(slice(archive, 32 + offset, size), expected.out);

    // The hook sees the section before it is written.
    ArchiveDesc twoFolders = desc;
    twoFolders.headerPacking->adjust = [](StreamsDesc& s) {
        // push_back may take an element of the same vector, even if the vector has to reallocate.
        s.folders->folders.push_back(s.folders->folders.front());
    };
    const Bytes adjusted = encodeArchive(twoFolders);
    // The earlier offset still holds because the hook changes only the final section. The count is
    // at index 9 as long as the plain header size fits one number byte, that is, stays below 128.
    EXPECT_EQ(adjusted[32 + offset + 9], 0x02);  // folder count

    // Any bytes can stand for the plain header, e.g. another packed header.
    ArchiveDesc nested = desc;
    // The given bytes take the place of the encoded desc.header, so they appear where the plain
    // header was, right after the 7 content bytes.
    nested.plainHeader = Bytes{0x17, 0x00};
    EXPECT_EQ(slice(encodeArchive(nested), 32 + 7, 2), (Bytes{0x17, 0x00}));
}

TEST(ArchiveWriter, SampleArchivesAreDistinctAndConsistent) {
    const std::vector<Bytes> samples = sampleArchives();
    EXPECT_GE(samples.size(), 12u);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes& a = samples[i];
        // The assertions on size must stop the test before the reads that depend on them: this one
        // guards the signature fields, the later one the CRC over the next header.
        ASSERT_GE(a.size(), 32u);
        EXPECT_EQ(slice(a, 0, 6), Bytes(ArchiveSignature.begin(), ArchiveSignature.end()));
        EXPECT_EQ(readLe(a, 8, 4), referenceCrc32(a.data() + 12, 20));
        const std::uint64_t offset = readLe(a, 12, 8);
        const std::uint64_t size = readLe(a, 20, 8);
        // Bytes after the next header are accepted here, so this is an upper bound and not an
        // equality.
        ASSERT_LE(32 + offset + size, a.size());
        EXPECT_EQ(readLe(a, 28, 4), referenceCrc32(a.data() + 32 + offset, size));
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(samples[j], a) << "same as sample " << j;
    }
}

}  // namespace
}  // namespace qv::test
