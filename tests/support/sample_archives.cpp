/*
 * Produces a fixed set of small archives as byte vectors, one function per archive, gathered by
 * sampleArchives() at the end. Most samples chain ArchiveBuilder calls and finish with build().
 * The two bare ones encode a default layout or description directly, and the last takes
 * describe()'s result, edits it and encodes that. No sample reads a clock, a file or a random
 * source, so each depends only on the literals here and on the archive writer.
 */
#include "tests/support/sample_archives.h"

#include <string>

#include "tests/support/archive_writer.h"

namespace qv::test {

namespace {

// Moves the epoch from 1970 back to 1601, 11644473600 seconds earlier, then scales to 100 ns
// ticks. Unix second 0 becomes 116444736000000000.
constexpr std::uint64_t ticksFromUnixSeconds(std::uint64_t seconds) {
    return (seconds + 11644473600ull) * 10000000ull;
}

// Zero times or an empty piece gives an empty result; "abc" 40 times gives 120 bytes.
Bytes repeated(std::string_view piece, std::size_t times) {
    Bytes out;
    for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

// One entry "a" with five bytes, no CRC: the smallest archive with content.
Bytes minimalArchive() {
    return ArchiveBuilder().setCrcMode(CrcMode::None).addFile("a", bytesOf("hello")).build();
}

// A next header of size 0.
Bytes emptyArchive() {
    return assembleArchive(ArchiveLayout{});
}

// A header that holds nothing but End.
Bytes headerOnlyArchive() {
    return encodeArchive(ArchiveDesc{});
}

// Nothing here starts a second folder, so the three files share one and lie back to back in it:
// 11, 29 and 120 bytes.
Bytes solidFolder() {
    return ArchiveBuilder()
        .addFile("one.txt", bytesOf("first file\n"))
        .addFile("two.txt", bytesOf("second file, a little longer\n"))
        .addFile("three.txt", repeated("abc", 40))
        .build();
}

// With one file to a folder and only folder CRCs, each CRC still covers exactly one file.
Bytes folderPerFile() {
    return ArchiveBuilder()
        .setFilesPerFolder(1)
        .setCrcMode(CrcMode::Folder)
        .addFile("x", bytesOf("x content"))
        .addFile("y", bytesOf("y content"))
        .build();
}

Bytes mixedFoldersBothCrcs() {
    return ArchiveBuilder()
        .setCrcMode(CrcMode::Both)
        .setPackedStreamCrcs(true)
        .addFile("solo", bytesOf("alone in its folder"))
        .startFolder()
        .addFile("pair/1", bytesOf("first of two"))
        .addFile("pair/2", bytesOf("second of two"))
        .build();
}

// Entries without data stand before, between and after the one with content, so a reader can't
// pair data with entries by position alone. "dir/zero-length" reaches emptiness through addFile
// with no bytes instead of addEmptyFile.
Bytes emptyFilesAndDirectories() {
    return ArchiveBuilder()
        .addDirectory("dir")
        .addEmptyFile("dir/empty")
        .addFile("dir/zero-length", {})
        .addFile("dir/data", bytesOf("data"))
        .addDirectory("dir/sub")
        .addEmptyFile("last-empty")
        .build();
}

Bytes nonAsciiNames() {
    ArchiveBuilder builder;
    builder.addFile(u"caf\u00e9.txt", bytesOf("accented"));
    builder.addFile(u"\u20ac/\u65e5\u672c.txt", bytesOf("euro and CJK"));
    builder.addFile(std::u16string(u"smile-") + char16_t(0xD83D) + char16_t(0xDE00), bytesOf(":)"));
    builder.addDirectory(u"\u00fcber");
    return builder.build();
}

// Covers entries with both values, with neither and with a time only. A time of 0 is a defined
// value, distinct from no time, and UINT64_MAX is the largest the field can hold.
Bytes timesAndAttributes() {
    return ArchiveBuilder()
        .addFile("dated", bytesOf("has a time and attributes"),
                 {.modificationTime = ticksFromUnixSeconds(1704164645), .attributes = 0x20})
        .addFile("undated", bytesOf("has neither"))
        .addDirectory("d", {.modificationTime = 0, .attributes = 0x10})
        .addFile("max-time", bytesOf("last tick"), {.modificationTime = UINT64_MAX})
        .build();
}

Bytes allTimesDefined() {
    const EntryOptions options{.modificationTime = ticksFromUnixSeconds(951782400),
                               .attributes = 0x00010021u};
    return ArchiveBuilder()
        .addFile("leap-day", bytesOf("2000-02-29"), options)
        .addEmptyFile("also", options)
        .build();
}

// The directory is added after the files below it, so its path is already in use when its own
// entry comes.
Bytes packedHeader() {
    return ArchiveBuilder()
        .packHeader(copyFolderEncoder())
        .addFile("inside/packed.txt", bytesOf("the header of this archive is packed"))
        .addFile("inside/second.txt", bytesOf("second"))
        .addDirectory("inside")
        .build();
}

Bytes onlyDirectories() {
    return ArchiveBuilder().addDirectory("a").addDirectory("a/b").addDirectory("c").build();
}

// Records that the reader skips, in every place that allows them, and a
// folder that owns no entry.
Bytes skippableRecords() {
    ArchiveDesc desc = ArchiveBuilder()
                           .setPackedStreamCrcs(true)
                           .addFile("kept", bytesOf("kept entry"))
                           .startFolder()
                           .addFile("orphan", bytesOf("folder without entries"))
                           .describe();
    desc.header.archiveProperties = std::vector<RawRecord>{{.id = 3, .data = {1, 2, 3}}};
    // The dereferences here and below rely on the builder having filled these parts, which the two
    // files with content ensure.
    StreamsDesc& streams = *desc.header.mainStreams;
    streams.packedStreams->beforeSizes.push_back({.id = 30, .data = {0xAA}});
    streams.packedStreams->beforeEnd.push_back({.id = 31, .data = {}});
    streams.folders->beforeRecords.push_back({.id = 32, .data = {0xBB, 0xCC}});
    streams.folders->beforeOutputSizes.push_back({.id = 33, .data = {0}});
    streams.folders->beforeEnd.push_back({.id = 34, .data = {}});
    // The second folder holds no substream, so the second entry goes away.
    streams.substreams->counts = std::vector<std::uint64_t>{1, 0};
    streams.substreams->beforeCounts.push_back({.id = 35, .data = {7}});
    // CRCs and entries must shrink along with the counts: {1, 0} leaves one substream, so one CRC
    // and one entry remain of two.
    streams.substreams->crcs->pop_back();
    desc.header.entryList->entries.pop_back();
    desc.header.entryList->leadingRecords.push_back({.id = 25, .data = {0, 0, 0, 0}});
    desc.header.entryList->trailingRecords.push_back({.id = 18, .data = {9}});
    // This id needs 32 bits and its record has no data, so both a wide id and a zero length must
    // be skipped correctly.
    desc.header.entryList->trailingRecords.push_back({.id = 0x80000000u, .data = {}});
    desc.header.trailing = {0xDE, 0xAD};
    desc.trailing = {0x00, 0x11};
    return encodeArchive(desc);
}

}  // namespace

std::vector<std::vector<std::uint8_t>> sampleArchives() {
    return {
        minimalArchive(),
        emptyArchive(),
        headerOnlyArchive(),
        solidFolder(),
        folderPerFile(),
        mixedFoldersBothCrcs(),
        emptyFilesAndDirectories(),
        nonAsciiNames(),
        timesAndAttributes(),
        allTimesDefined(),
        packedHeader(),
        onlyDirectories(),
        skippableRecords(),
    };
}

}  // namespace qv::test
