// Writes the archives the C interface tests read: api_fixture_writer DIR
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/archive_writer.h"
#include "tests/support/cli_runner.h"
#include "tests/support/folder_encoders.h"

namespace {

using namespace qv::test;

// 2024-03-01 12:00:00 in 100 ns ticks since 1601.
constexpr std::uint64_t BaseTime = (1709294400ull + 11644473600ull) * 10000000ull;

Bytes pattern(std::size_t size) {
    Bytes data(size);
    std::uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return data;
}

// Entries: d/ (dir), d/a.txt "alpha" and big.bin (200000 bytes) in one LZMA2
// folder, the empty file "e", then c.txt "charlie" in a Copy folder.
Bytes mixed() {
    ArchiveBuilder b;
    b.setEncoder(lzma2FolderEncoder())
        .addDirectory("d", {.modificationTime = BaseTime, .attributes = 0x10})
        .addFile("d/a.txt", bytesOf("alpha"),
                 {.modificationTime = BaseTime + 10000000, .attributes = 0x20})
        .addFile("big.bin", pattern(200000))
        .addEmptyFile("e")
        .startFolder(copyFolderEncoder())
        .addFile(u"caf\u00e9.txt", bytesOf("charlie"));
    return b.setCrcMode(CrcMode::Both).build();
}

// Two Copy files in one folder with entry CRCs; the first byte of "one" is damaged.
Bytes entryCrcError() {
    ArchiveBuilder b;
    b.addFile("one", bytesOf("first")).addFile("two", bytesOf("second"));
    Bytes archive = b.setCrcMode(CrcMode::Entries).build();
    archive[32] ^= 0xFF;
    return archive;
}

// The same damage, but only the folder carries a CRC.
Bytes folderCrcError() {
    ArchiveBuilder b;
    b.addFile("one", bytesOf("first")).addFile("two", bytesOf("second"));
    Bytes archive = b.setCrcMode(CrcMode::Folder).build();
    archive[32] ^= 0xFF;
    return archive;
}

// Three files in a folder with entry and folder CRCs, the second damaged (so
// the folder's CRC fails too), then a folder of one more file.
Bytes bothCrcsError() {
    ArchiveBuilder b;
    b.setFilesPerFolder(3)
        .addFile("one", bytesOf("first"))
        .addFile("two", bytesOf("second"))
        .addFile("three", bytesOf("third"))
        .addFile("four", bytesOf("fourth"));
    Bytes archive = b.setCrcMode(CrcMode::Both).build();
    archive[32 + 5] ^= 0xFF;
    return archive;
}

// A folder of "one" without a CRC of its own and "two" with one, both
// damaged, so that the folder's CRC fails too; then a folder of "three".
Bytes uncheckedAmongDamaged() {
    ArchiveBuilder b;
    b.setFilesPerFolder(2)
        .addFile("one", bytesOf("first"))
        .addFile("two", bytesOf("second"))
        .addFile("three", bytesOf("third"));
    ArchiveDesc desc = b.setCrcMode(CrcMode::Both).describe();
    (*desc.header.mainStreams->substreams->crcs)[0].reset();
    Bytes archive = encodeArchive(desc);
    archive[32] ^= 0xFF;
    archive[32 + 5] ^= 0xFF;
    return archive;
}

// An empty file among the two damaged files of folderCrcError.
Bytes emptyAmongDamaged() {
    ArchiveBuilder b;
    b.addFile("one", bytesOf("first")).addEmptyFile("m").addFile("two", bytesOf("second"));
    Bytes archive = b.setCrcMode(CrcMode::Folder).build();
    archive[32] ^= 0xFF;
    return archive;
}

// A packed header whose LZMA coder declares a 1 GiB dictionary and 3 GiB of
// output: opening it would take the dictionary.
Bytes packedHeaderWithHugeDictionary() {
    ArchiveDesc desc = ArchiveBuilder().addFile("x", bytesOf("data")).describe();
    HeaderPacking packing;
    packing.encoder = lzmaFolderEncoder();
    packing.folderCrc = false;
    packing.adjust = [](StreamsDesc& streams) {
        FolderDesc& folder = streams.folders->folders[0];
        folder.coders[0].properties = Bytes{0x5D, 0x00, 0x00, 0x00, 0x40};
        folder.outputSizes[0] = 3ull << 30;
    };
    desc.headerPacking = packing;
    return encodeArchive(desc);
}

// A coder with a method id the decoder does not know.
Bytes unsupportedMethod() {
    ArchiveBuilder b;
    b.setEncoder([](const Bytes& data) {
         EncodedFolder folder;
         folder.folder.coders = {makeCoder(Bytes{0x7E})};
         folder.folder.outputSizes = {data.size()};
         folder.packedStreams = {data};
         return folder;
     }).addFile("x", bytesOf("data"));
    return b.build();
}

// A name with an unpaired first surrogate half.
Bytes badName() {
    ArchiveBuilder b;
    b.addFile(std::u16string(u"ok"), bytesOf("1"));
    b.addFile(std::u16string{u'b', static_cast<char16_t>(0xD800), u'x'}, bytesOf("2"));
    return b.build();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: api_fixture_writer DIR\n", stderr);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    writeFile(dir / "mixed.qv", mixed());
    writeFile(dir / "entry_crc.qv", entryCrcError());
    writeFile(dir / "folder_crc.qv", folderCrcError());
    writeFile(dir / "both_crcs.qv", bothCrcsError());
    writeFile(dir / "unsupported.qv", unsupportedMethod());
    writeFile(dir / "bad_name.qv", badName());
    writeFile(dir / "empty_among_damaged.qv", emptyAmongDamaged());
    writeFile(dir / "unchecked_among_damaged.qv", uncheckedAmongDamaged());
    writeFile(dir / "huge_header_dictionary.qv", packedHeaderWithHugeDictionary());
    writeFile(dir / "not_archive.qv",
              bytesOf("plain text, long enough to look like a header....."));
    return 0;
}
