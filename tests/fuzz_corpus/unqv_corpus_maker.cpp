// Writes the named seeds of the unqv fuzz target into <dir>/unqv (run with
// fuzz/corpus as <dir>): archives that exercise what unqv must refuse or
// hold back, which the archive corpus does not reach: names that leave the
// target directory or are no file name, names in each other's way, damaged
// entries and folders (with and without entry CRCs), an unknown method,
// stored modes that lock a directory, names that begin like the last one and
// names that are not valid UTF-16.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/archive_writer.h"

namespace {

using namespace qv::test;

Bytes hostileNames() {
    ArchiveBuilder b;
    b.addFile("/unqv-absolute", bytesOf("x"))
        .addFile("a/../../escape", bytesOf("x"))
        .addFile("../escape", bytesOf("x"))
        .addFile("..", bytesOf("x"))
        .addDirectory("d/../../up")
        .addFile("a/..b/fine", bytesOf("1"))
        .addFile("./a/b../fine", bytesOf("2"))
        .addFile("a//c/./d", bytesOf("3"))
        .addFile("dir/.", bytesOf("4"))
        .addFile("dir/", bytesOf("5"))
        .addDirectory(".")
        .addEmptyFile("e/../../empty");
    return b.setCrcMode(CrcMode::Both).build();
}

Bytes namesInTheWay() {
    ArchiveBuilder b;
    b.addFile("a", bytesOf("file a"))
        .addFile("a/b", bytesOf("below a file"))
        .addDirectory("c")
        .addFile("c", bytesOf("a directory is here"))
        .addFile("dup", bytesOf("first"))
        .addFile("dup", bytesOf("second"))
        .addEmptyFile("dup");
    return b.setCrcMode(CrcMode::Entries).build();
}

// The first byte of the first file's data is damaged.
Bytes damagedFirstByte(CrcMode mode) {
    ArchiveBuilder b;
    b.addFile("one", bytesOf("first")).addFile("d/two", bytesOf("second"));
    b.startFolder().addFile("three", bytesOf("third"));
    Bytes archive = b.setCrcMode(mode).build();
    archive[32] ^= 0xFF;
    return archive;
}

Bytes unknownMethod() {
    ArchiveBuilder b;
    b.setEncoder([](const Bytes& data) {
        EncodedFolder folder = copyFolderEncoder()(data);
        folder.folder.coders[0] = makeCoder(Bytes{0x7E, 0x7E});
        return folder;
    });
    b.addFile("first", bytesOf("1111")).addFile("also first", bytesOf("11"));
    b.startFolder(copyFolderEncoder()).addEmptyFile("empty").addFile("second", bytesOf("2222"));
    return b.build();
}

// A directory and a file stored with mode 0, and set-id bits that are dropped.
Bytes lockedModes() {
    const std::uint32_t none = 0x8000u;
    const std::uint32_t setId = 0x8000u | (06755u << 16);
    ArchiveBuilder b;
    b.addDirectory("locked", {.modificationTime = 0, .attributes = none | 0x10})
        .addFile("locked/file", bytesOf("no mode"), {.attributes = none})
        .addFile("locked/run", bytesOf("#!/bin/sh\n"), {.attributes = setId});
    return b.setCrcMode(CrcMode::Both).build();
}

// The target passes the last name, or its first part, as a NAME argument:
// "selx" and "sel/xy" begin like them but lie outside both.
Bytes namePrefixes() {
    ArchiveBuilder b;
    b.addFile("selx", bytesOf("1"))
        .addFile("sel/xy", bytesOf("2"))
        .addDirectory("sel")
        .addFile("other/sel/x", bytesOf("3"))
        .addFile("sel/x", bytesOf("4"));
    return b.setCrcMode(CrcMode::Both).build();
}

// A lone first half of a surrogate pair, in a file's name and in a
// directory's, beside a file that is fine.
Bytes badNames() {
    ArchiveBuilder b;
    b.addFile(std::u16string{u'b', 0xD800, u'd'}, bytesOf("bad"))
        .addDirectory(std::u16string{0xDC00})
        .addFile("fine", bytesOf("fine"));
    return b.setCrcMode(CrcMode::Both).build();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: unqv_corpus_maker <corpus dir>\n");
        return 2;
    }
    const std::filesystem::path dir = std::filesystem::path(argv[1]) / "unqv";
    std::filesystem::create_directories(dir);
    const std::vector<std::pair<const char*, Bytes>> seeds = {
        {"hostile_names.qv", hostileNames()},
        {"names_in_the_way.qv", namesInTheWay()},
        {"damaged_entry_crc.qv", damagedFirstByte(CrcMode::Entries)},
        {"damaged_folder_crc_only.qv", damagedFirstByte(CrcMode::Folder)},
        {"unknown_method.qv", unknownMethod()},
        {"locked_modes.qv", lockedModes()},
        {"name_prefixes.qv", namePrefixes()},
        {"bad_names.qv", badNames()},
    };
    for (const auto& [name, bytes] : seeds) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    return 0;
}
