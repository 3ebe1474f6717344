// Inputs of the whole-process comparison (whole_process.sh): each corpus is
// compressed once as raw LZMA2 by liblzma, and the very same stream is wrapped
// both as a one-folder Qv archive and as an .xz file (one block, CRC-32 check,
// the container written by hand around the raw stream).
//
//   qvwholeinputs DIRECTORY
//   qvwholeinputs --create-files DIRECTORY
//
// writes into DIRECTORY: text.qv/.xz (64 MiB of text, preset 6), exe.qv/.xz
// (64 MiB of executables, preset 6), zeros.qv/.xz (1 GiB of zeros, preset 0),
// stored.qv (a 512 MiB Copy folder of four entries), small.qv (twenty small
// entries, for listing) and many.qv (100,000 small files in 1,000 directories,
// one LZMA2 folder, for extraction). Files already present are kept.
// With --create-files it creates the files of many.qv in DIRECTORY (which must
// exist and be empty) by the plainest system calls, the floor of extracting
// them there.
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/archive_writer.h"
#include "tests/support/cli_runner.h"
#include "tests/support/folder_encoders.h"
#include "tests/support/reference_oracle.h"
#include "tests/support/test_data.h"

namespace {

using namespace qv::test;
namespace fs = std::filesystem;

constexpr std::size_t MiB = std::size_t{1} << 20;

void putLe32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void putVarint(Bytes& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

void padTo4(Bytes& out, std::size_t from) {
    while ((out.size() - from) % 4 != 0) out.push_back(0);
}

std::uint32_t crcOf(const std::uint8_t* data, std::size_t size) {
    return lzma_crc32(data, size, 0);
}

// An .xz stream of one block holding `packed` (raw LZMA2 with dictionary code
// `dictionaryByte`) and the CRC-32 of the `size` bytes it unpacks to.
Bytes xzContainer(const Bytes& packed, std::uint8_t dictionaryByte, std::uint64_t size,
                  std::uint32_t crc) {
    Bytes out{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};  // the stream's magic bytes
    const Bytes streamFlags{0x00, 0x01};            // check: CRC-32
    out.insert(out.end(), streamFlags.begin(), streamFlags.end());
    putLe32(out, crcOf(streamFlags.data(), streamFlags.size()));

    // Block header: size, flags (one filter, both sizes), sizes, the LZMA2
    // filter with its one property byte, padding, CRC-32.
    Bytes header{0x00, 0xC0};
    putVarint(header, packed.size());
    putVarint(header, size);
    putVarint(header, 0x21);
    putVarint(header, 1);
    header.push_back(dictionaryByte);
    while ((header.size() + 4) % 4 != 0) header.push_back(0);
    header[0] = static_cast<std::uint8_t>((header.size() + 4) / 4 - 1);
    putLe32(header, crcOf(header.data(), header.size()));
    const std::size_t blockStart = out.size();
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), packed.begin(), packed.end());
    const std::uint64_t unpadded = header.size() + packed.size() + 4;
    padTo4(out, blockStart);
    putLe32(out, crc);

    const std::size_t indexStart = out.size();
    out.push_back(0x00);
    putVarint(out, 1);
    putVarint(out, unpadded);
    putVarint(out, size);
    padTo4(out, indexStart);
    putLe32(out, crcOf(out.data() + indexStart, out.size() - indexStart));
    const auto backward = static_cast<std::uint32_t>((out.size() - indexStart) / 4 - 1);

    Bytes footer;
    putLe32(footer, backward);
    footer.insert(footer.end(), streamFlags.begin(), streamFlags.end());
    putLe32(out, crcOf(footer.data(), footer.size()));
    out.insert(out.end(), footer.begin(), footer.end());
    out.push_back('Y');
    out.push_back('Z');
    return out;
}

// A Qv archive of one folder: the coder `coder` over the packed stream
// `packed`, and entries of `entrySizes` (adding up to the folder's size) with
// their CRCs.
Bytes oneFolderArchive(const Bytes& packed, const CoderDesc& coder, const Bytes& content,
                       const std::vector<std::uint64_t>& entrySizes) {
    ArchiveDesc archive;
    archive.packedArea = packed;
    FolderDesc folder;
    folder.coders = {coder};
    folder.outputSizes = {content.size()};
    SubstreamsDesc substreams;
    substreams.counts = std::vector<std::uint64_t>{entrySizes.size()};
    substreams.sizes = std::vector<std::uint64_t>(entrySizes.begin(), entrySizes.end() - 1);
    CrcList crcs;
    EntryListDesc entries;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < entrySizes.size(); ++i) {
        crcs.push_back(crcOf(content.data() + offset, entrySizes[i]));
        offset += entrySizes[i];
        entries.entries.push_back({.name = utf16FromUtf8("entry" + std::to_string(i))});
    }
    substreams.crcs = std::move(crcs);
    StreamsDesc streams;
    streams.packedStreams = PackedStreamsDesc{.sizes = {packed.size()}};
    streams.folders = FoldersDesc{.folders = {folder}};
    streams.substreams = std::move(substreams);
    archive.header.mainStreams = std::move(streams);
    archive.header.entryList = std::move(entries);
    return encodeArchive(archive);
}

void writeLzma2Pair(const fs::path& directory, const char* name, const Bytes& content,
                    std::uint32_t preset) {
    const fs::path qv = directory / (std::string(name) + ".qv");
    const fs::path xz = directory / (std::string(name) + ".xz");
    if (fs::exists(qv) && fs::exists(xz)) return;
    Bytes properties;
    const Bytes packed = oracleEncodeLzma2(content, {.preset = preset}, &properties);
    writeFile(qv, oneFolderArchive(packed, makeCoder(MethodBytesLzma2, properties), content,
                                   {content.size()}));
    writeFile(xz, xzContainer(packed, properties[0], content.size(),
                              crcOf(content.data(), content.size())));
    std::printf("%s: %zu bytes in, %zu packed\n", name, content.size(), packed.size());
}

void writeStored(const fs::path& path) {
    if (fs::exists(path)) return;
    const Bytes content = makeRandomData(512 * MiB);
    const std::uint64_t quarter = content.size() / 4;
    writeFile(path, oneFolderArchive(content, makeCoder(MethodBytesCopy), content,
                                     {quarter, quarter, quarter, quarter}));
}

void writeSmall(const fs::path& path) {
    if (fs::exists(path)) return;
    ArchiveBuilder builder;
    for (std::uint32_t i = 0; i < 20; ++i)
        builder.addFile("dir/file" + std::to_string(i) + ".txt", makeTextData(2048, i + 1));
    writeFile(path, builder.build());
}

constexpr std::uint32_t ManyFiles = 100000;
constexpr std::uint32_t FilesPerDirectory = 100;

std::string formatted(const char* format, std::uint32_t value, int width = 0) {
    char text[128];
    std::snprintf(text, sizeof text, format, value, width, "");
    return text;
}

std::string manyDirectory(std::uint32_t i) {
    return formatted("d%u", i / FilesPerDirectory);
}

std::string manyLeaf(std::uint32_t i) {
    return formatted("f%u.txt", i);
}

// 24 to 84 bytes.
std::string manyContent(std::uint32_t i) {
    return formatted("file %06u of the many, %*s\n", i, static_cast<int>(i % 61));
}

void writeMany(const fs::path& path) {
    if (fs::exists(path)) return;
    ArchiveBuilder builder;
    builder.setEncoder(lzma2FolderEncoder());
    for (std::uint32_t i = 0; i < ManyFiles; ++i) {
        const std::string content = manyContent(i);
        builder.addFile(manyDirectory(i) + "/" + manyLeaf(i),
                        Bytes(content.begin(), content.end()));
    }
    writeFile(path, builder.build());
}

int createMany(const char* directory) {
    const int root = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return 1;
    int parent = -1;
    for (std::uint32_t i = 0; i < ManyFiles; ++i) {
        if (i % FilesPerDirectory == 0) {
            if (parent >= 0) close(parent);
            const std::string name = manyDirectory(i);
            if (mkdirat(root, name.c_str(), 0777) != 0) return 1;
            parent = openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (parent < 0) return 1;
        }
        const std::string content = manyContent(i);
        const int fd = openat(parent, manyLeaf(i).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 ||
            write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
            close(fd) != 0)
            return 1;
    }
    close(parent);
    close(root);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--create-files") == 0) return createMany(argv[2]);
    if (argc != 2) {
        std::fprintf(stderr, "usage: qvwholeinputs [--create-files] DIRECTORY\n");
        return 2;
    }
    const fs::path directory = argv[1];
    fs::create_directories(directory);
    // The two slow encodings run side by side.
    std::thread text([&] { writeLzma2Pair(directory, "text", makeTextData(64 * MiB), 6); });
    std::thread exe([&] { writeLzma2Pair(directory, "exe", makeExecutableData(64 * MiB), 6); });
    writeLzma2Pair(directory, "zeros", Bytes(1024 * MiB, 0), 0);
    writeStored(directory / "stored.qv");
    writeSmall(directory / "small.qv");
    writeMany(directory / "many.qv");
    text.join();
    exe.join();
    return 0;
}
