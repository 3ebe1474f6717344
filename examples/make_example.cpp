// Writes the example archive: qv_make_example [OUTPUT [METHOD]]
// OUTPUT defaults to example.qv; METHOD names the folder encoder: "lzma" (the
// default, with the header packed the same way) or "copy".
// The committed examples/example.qv is made from the repository root with
//   qv_make_example examples/example.qv
#include <cstdio>
#include <cstring>
#include <string_view>

#include "tests/support/archive_writer.h"
#include "tests/support/lzma_test_encoder.h"

namespace {

using qv::test::Bytes;

// 2024-03-01 12:00:00 and a few minutes later, in 100-nanosecond ticks since 1601.
constexpr std::uint64_t BaseTime = (1709294400ull + 11644473600ull) * 10000000ull;
// 600,000,000 ticks. The entries below are stamped at whole multiples of it after BaseTime, so the
// last one, at 5 * Minute, reads 12:05:00.
constexpr std::uint64_t Minute = 60ull * 10000000ull;

constexpr std::uint32_t FileAttributes = 0x20;
constexpr std::uint32_t DirectoryAttributes = 0x10;

// Stored unchanged whichever METHOD is chosen. It describes the entries added in main and the
// default encoding, so a change to either has to be carried over here.
const char ReadmeText[] =
    "This is an example Qv archive.\n"
    "\n"
    "It holds a text file, a directory with a nested directory and files,\n"
    "and an empty file, compressed with LZMA in one solid folder; the\n"
    "archive's header is compressed too.\n"
    "\n"
    "  qvdec l example.qv    lists the entries\n"
    "  qvdec t example.qv    tests them\n"
    "  qvdec x example.qv    extracts them with their paths\n";

const char NotesText[] = "Notes kept in dir/.\n";

const char DeepText[] = "A file two directories down.\n";

// LZMA through the project's own test-side encoder, so the archive does not
// depend on the version of any library.
qv::test::FolderEncoder lzmaEncoder() {
    // The lambda captures nothing and builds its options afresh on each call, so the returned
    // encoder can be copied and used again, as main does for the data and then the header.
    return [](const Bytes& data) {
        const qv::test::TestEncoderOptions options;
        qv::test::EncodedFolder folder;
        const std::uint32_t d = options.dictionarySize;
        // The coder's five property bytes: lc, lp and pb packed into one, then the dictionary
        // size, lowest byte first. With lc 3, lp 0 and pb 2 the first byte would be 3 + 0 + 90 =
        // 93. They must come from the same options that testEncodeLzma gets below, or a decoder
        // would set itself up for a different stream.
        folder.folder.coders = {qv::test::makeCoder(
            qv::test::MethodBytesLzma,
            Bytes{static_cast<std::uint8_t>(options.lc + 9 * options.lp + 45 * options.pb),
                  static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(d >> 8),
                  static_cast<std::uint8_t>(d >> 16), static_cast<std::uint8_t>(d >> 24)})};
        // The size before compression.
        folder.folder.outputSizes = {data.size()};
        folder.packedStreams = {qv::test::testEncodeLzma(data, options, true)};
        return folder;
    };
}

// Matches the exact lower-case name. On an unknown one it returns false and leaves `encoder` as it
// was.
bool encoderFor(std::string_view method, qv::test::FolderEncoder& encoder) {
    if (method == "lzma") {
        encoder = lzmaEncoder();
        return true;
    }
    if (method == "copy") {
        encoder = qv::test::copyFolderEncoder();
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const char* output = argc > 1 ? argv[1] : "example.qv";
    const std::string_view method = argc > 2 ? argv[2] : "lzma";
    qv::test::FolderEncoder encoder;
    if (argc > 3 || !encoderFor(method, encoder)) {
        std::fprintf(stderr, "usage: qv_make_example [OUTPUT [lzma|copy]]\n");
        return 2;
    }

    qv::test::ArchiveBuilder builder;
    builder.setEncoder(encoder);
    // Each directory is added before the entries inside it, and each entry is stamped one minute
    // after the one before.
    builder.addFile("README.txt", qv::test::bytesOf(ReadmeText),
                    {.modificationTime = BaseTime, .attributes = FileAttributes});
    builder.addDirectory(
        "dir", {.modificationTime = BaseTime + Minute, .attributes = DirectoryAttributes});
    builder.addFile("dir/notes.txt", qv::test::bytesOf(NotesText),
                    {.modificationTime = BaseTime + 2 * Minute, .attributes = FileAttributes});
    builder.addDirectory(
        "dir/sub", {.modificationTime = BaseTime + 3 * Minute, .attributes = DirectoryAttributes});
    builder.addFile("dir/sub/deep.txt", qv::test::bytesOf(DeepText),
                    {.modificationTime = BaseTime + 4 * Minute, .attributes = FileAttributes});
    builder.addEmptyFile("empty.txt",
                         {.modificationTime = BaseTime + 5 * Minute, .attributes = FileAttributes});
    // With "copy" this call is skipped, so only the default method packs the header.
    if (method == "lzma") builder.packHeader(encoder);
    const Bytes archive = builder.build();

    // Opened only once the whole archive is in memory, because "wb" empties an existing file.
    std::FILE* file = std::fopen(output, "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "qv_make_example: cannot create %s\n", output);
        return 1;
    }
    const bool written = std::fwrite(archive.data(), 1, archive.size(), file) == archive.size();
    // fclose comes first in the condition so that the file is closed even after a short write. It
    // also flushes buffered data, so a full disk may show up only here.
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "qv_make_example: cannot write %s\n", output);
        return 1;
    }
    return 0;
}
