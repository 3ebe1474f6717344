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

// The runner skips a directory whose name leaves the current directory and
// goes on, but stops at the first file it can not place; so each seed below
// ends with the one file it means to refuse.

// Directory names that leave the current directory, between files that stay.
Bytes hostileDirectories() {
    ArchiveBuilder b;
    b.addFile("fine", bytesOf("0"))
        .addDirectory("/qvdec-absolute-dir")
        .addDirectory("d/../../up")
        .addDirectory("..")
        .addFile("a/..b/fine", bytesOf("1"));
    return b.setCrcMode(CrcMode::Both).build();
}

// One file name that is refused, after one that is placed.
Bytes refusedFile(const char* name) {
    ArchiveBuilder b;
    b.addFile("fine", bytesOf("0")).addFile(name, bytesOf("x"));
    return b.setCrcMode(CrcMode::Both).build();
}

// A name stored twice, a file and then a directory of one name (the directory
// is not made), then the other way round.
Bytes namesInTheWay() {
    ArchiveBuilder b;
    b.addFile("dup", bytesOf("first"))
        .addFile("dup", bytesOf("second"))
        .addFile("a", bytesOf("file a"))
        .addDirectory("a")
        .addDirectory("c")
        .addFile("c", bytesOf("a directory is here"));
    return b.setCrcMode(CrcMode::Entries).build();
}

Bytes belowAFile() {
    ArchiveBuilder b;
    b.addFile("a", bytesOf("file a")).addFile("a/b", bytesOf("below a file"));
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

// A folder that decodes to more than the target extracts, so it only lists.
Bytes largeFolder() {
    ArchiveBuilder b;
    b.setEncoder(smallLzma());
    b.addFile("zeros", Bytes(5u << 20, 0)).addFile("after", bytesOf("after"));
    return b.build();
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
        {"hostile_directories.qv", hostileDirectories()},
        {"absolute_file.qv", refusedFile("/qvdec-absolute")},
        {"dot_dot_file.qv", refusedFile("a/../../escape")},
        {"trailing_slash_file.qv", refusedFile("slash/")},
        {"names_in_the_way.qv", namesInTheWay()},
        {"below_a_file.qv", belowAFile()},
        {"damaged_entry_crc.qv", damagedCrc(CrcMode::Entries)},
        {"damaged_folder_crc.qv", damagedCrc(CrcMode::Folder)},
        {"large_folder.qv", largeFolder()},
        {"truncated.qv", truncated},
    };
    for (const auto& [name, bytes] : seeds) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    return 0;
}
