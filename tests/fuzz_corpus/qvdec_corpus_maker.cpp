// Writes the named seeds of the qvdec fuzz target into <dir>/qvdec (run with
// fuzz/corpus as <dir>): archives whose names the runner must place, skip or
// refuse under `x`, and damaged data it must not place.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "tests/support/archive_writer.h"
#include "tests/support/folder_encoders.h"

namespace {

using namespace qv::test;

FolderEncoder smallLzma() {
    return lzmaFolderEncoder({.dictionarySize = 1u << 16});
}

// Directories, empty and "." components and trailing slashes, over an LZMA
// and an LZMA2 folder and a stored one.
Bytes paths() {
    ArchiveBuilder b;
    b.setEncoder(smallLzma());
    b.addDirectory("top")
        .addFile("top/one", bytesOf("one one one one"))
        .addFile("top//two", bytesOf("two"))
        .addFile("./top/./three", bytesOf("three"))
        .addDirectory("top/sub/")
        .addFile("top/sub/deep/file", bytesOf("deep"))
        .addEmptyFile("top/empty");
    b.startFolder(lzma2FolderEncoder({.dictionarySize = 1u << 16}))
        .addFile("second/a", bytesOf("aaaaaaaaaaaaaaaaaaaaaaaaaa"))
        .addFile("second/b", bytesOf("b"));
    b.startFolder(copyFolderEncoder()).addFile("stored", bytesOf("stored bytes"));
    return b.setCrcMode(CrcMode::Both).build();
}

// Names that leave the current directory, between ones that stay.
Bytes hostileNames() {
    ArchiveBuilder b;
    b.addFile("fine", bytesOf("0"))
        .addFile("/qvdec-absolute", bytesOf("x"))
        .addFile("../escape", bytesOf("x"))
        .addFile("a/../../escape", bytesOf("x"))
        .addFile("..", bytesOf("x"))
        .addDirectory("/qvdec-absolute-dir")
        .addDirectory("d/../../up")
        .addFile("a/..b/fine", bytesOf("1"));
    return b.setCrcMode(CrcMode::Both).build();
}

// A file and a directory of one name, both ways round, a name stored twice
// and a file name with a trailing slash.
Bytes namesInTheWay() {
    ArchiveBuilder b;
    b.addFile("a", bytesOf("file a"))
        .addDirectory("a")
        .addFile("a/b", bytesOf("below a file"))
        .addFile("dup", bytesOf("first"))
        .addFile("dup", bytesOf("second"))
        .addDirectory("c")
        .addFile("c", bytesOf("a directory is here"))
        .addFile("slash/", bytesOf("a file stored with a trailing slash"));
    return b.setCrcMode(CrcMode::Entries).build();
}

// The first byte of the first file's stored data is damaged, so its CRC
// (the entry's or the folder's) does not match.
Bytes damagedCrc(CrcMode mode) {
    ArchiveBuilder b;
    b.setEncoder(copyFolderEncoder());
    b.addFile("one", bytesOf("first")).addFile("d/two", bytesOf("second"));
    b.startFolder(copyFolderEncoder()).addFile("three", bytesOf("third"));
    Bytes archive = b.setCrcMode(mode).build();
    archive[32] ^= 0xFF;
    return archive;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qvdec_corpus_maker <corpus dir>\n");
        return 2;
    }
    const std::filesystem::path dir = std::filesystem::path(argv[1]) / "qvdec";
    std::filesystem::create_directories(dir);
    Bytes truncated = paths();
    truncated.resize(40);
    const std::vector<std::pair<const char*, Bytes>> seeds = {
        {"paths.qv", paths()},
        {"hostile_names.qv", hostileNames()},
        {"names_in_the_way.qv", namesInTheWay()},
        {"damaged_entry_crc.qv", damagedCrc(CrcMode::Entries)},
        {"damaged_folder_crc.qv", damagedCrc(CrcMode::Folder)},
        {"truncated.qv", truncated},
    };
    for (const auto& [name, bytes] : seeds) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    return 0;
}
