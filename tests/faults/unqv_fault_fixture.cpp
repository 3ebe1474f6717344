// Writes the archive the unqv fault test extracts: unqv_fault_fixture PATH
#include <cstdio>

#include "tests/support/archive_writer.h"
#include "tests/support/cli_runner.h"
#include "tests/support/folder_encoders.h"

int main(int argc, char** argv) {
    using namespace qv::test;
    if (argc != 2) {
        std::fputs("usage: unqv_fault_fixture PATH\n", stderr);
        return 2;
    }
    // Entries: d/, d/one.txt and d/two.txt in an LZMA2 folder, the empty
    // file d/empty, then three.txt in a Copy folder.
    Bytes big(200000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>("one two three "[i % 14] + i / 9973);
    ArchiveBuilder b;
    b.setEncoder(lzma2FolderEncoder({.dictionarySize = 1u << 16}))
        .addDirectory("d")
        .addFile("d/one.txt", big)
        .addFile("d/two.txt", bytesOf("second"))
        .addEmptyFile("d/empty")
        .startFolder(copyFolderEncoder())
        .addFile("three.txt", bytesOf("third, in its own folder"));
    writeFile(argv[1], b.setCrcMode(CrcMode::Both).build());
    return 0;
}
