// Whole archives for every coder graph, made with independent encoders and
// decoded through the reader and through the program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/archive_harness.h"
#include "tests/support/archive_writer.h"
#include "tests/support/cli_runner.h"
#include "tests/support/folder_encoders.h"
#include "tests/support/lzma_test_encoder.h"
#include "tests/support/test_data.h"

namespace {

using qv::ResultCode;
using namespace qv::test;

// The initialiser runs before main, so the variable is set by the time a test starts the program.
// The last argument 0 keeps a value that is already in the environment, which lets a caller point
// the tests at another binary.
const int binarySet = setenv("QVDEC_BINARY", QVDEC_BUILT_BINARY, 0);

struct File {
    std::string name;
    Bytes data;
};

// The empty file sits between files with data on purpose: it contributes no bytes to a folder, so
// the reader has to hand out the following files without shifting their data by one entry.
std::vector<File> mixedFiles() {
    return {
        {"text.txt", makeTextData(70'000, 3)},
        {"empty.bin", {}},
        {"one.bin", {0x5A}},
        {"code.bin", makeExecutableData(90'000, 4)},
        {"random.bin", makeRandomData(9'000, 5)},
        {"runs.bin", makeRunData(40'000, 6)},
    };
}

// Adds a directory ahead of the files, so entry 0 of the result is "dir" and file i comes back as
// entry i + 1; expectFiles depends on that. With filesPerFolder 0 the files share one solid
// folder. Files without data must go through addEmptyFile.
Bytes buildArchive(const std::vector<File>& files, const FolderEncoder& encoder,
                   std::size_t filesPerFolder = 0, bool packedHeader = false) {
    ArchiveBuilder b;
    b.setEncoder(encoder).setFilesPerFolder(filesPerFolder).setCrcMode(CrcMode::Both);
    b.addDirectory("dir");
    for (const File& f : files) {
        if (f.data.empty())
            b.addEmptyFile(f.name);
        else
            b.addFile(f.name, f.data);
    }
    // The header is packed with plain LZMA whatever `encoder` is, so a failure under one method
    // points at the file data and not at a different header coder.
    if (packedHeader) b.packHeader(lzmaFolderEncoder());
    return b.build();
}

// The ASSERTs return from this helper only; the calling test goes on with its next archive. The
// size check has to come before the loop, which indexes entries up to files.size().
void expectFiles(const ArchiveRun& run, const std::vector<File>& files) {
    ASSERT_EQ(run.result, ResultCode::Ok);
    ASSERT_EQ(run.entries.size(), files.size() + 1);
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(run.entries[i + 1].data, files[i].data) << files[i].name;
    }
}

struct Method {
    const char* name;
    FolderEncoder encoder;
};

// Three tests loop over this list (byte-exact decoding, damaged data, the program), so a new graph
// added here is covered by each of them. The PPMd rows with orders 2 and 64 and with 2048 bytes
// sit right at the accepted limits: the property cases further down expect orders 1 and 65 and a
// memory of 2047 to be refused.
std::vector<Method> methods() {
    OracleOptions small;
    small.preset = 1;
    // Far smaller than the solid block of mixedFiles (about 209,000 bytes), so the decoder goes
    // through the dictionary some 51 times.
    small.dictionarySize = 4096;
    // Literal contexts taken from the output position alone (lp 4) and none from the previous
    // byte; byteContext below is the opposite. Both keep lc + lp at 4, the most that LZMA2
    // permits.
    OracleOptions wideContext;
    wideContext.lc = 0;
    wideContext.lp = 4;
    wideContext.pb = 4;
    OracleOptions byteContext;
    byteContext.lc = 4;
    byteContext.lp = 0;
    byteContext.pb = 0;
    return {
        {"copy", copyFolderEncoder()},
        {"lzma", lzmaFolderEncoder()},
        {"lzma small dictionary", lzmaFolderEncoder(small)},
        {"lzma lc0 lp4 pb4", lzmaFolderEncoder(wideContext)},
        {"lzma2", lzma2FolderEncoder()},
        {"lzma2 small dictionary", lzma2FolderEncoder(small)},
        {"lzma2 lc4", lzma2FolderEncoder(byteContext)},
        {"ppmd order 6", ppmdFolderEncoder(6, 16 << 20)},
        {"ppmd order 2 in 2048 bytes", ppmdFolderEncoder(2, 2048)},
        {"ppmd order 64 in 64 KiB", ppmdFolderEncoder(64, 64 << 10)},
        {"x86 then lzma2", branchFolderEncoder(OracleBranch::X86, OracleCoder::Lzma2)},
        {"x86 then lzma", branchFolderEncoder(OracleBranch::X86, OracleCoder::Lzma1)},
        {"arm then lzma", branchFolderEncoder(OracleBranch::Arm, OracleCoder::Lzma1)},
        {"arm then lzma2", branchFolderEncoder(OracleBranch::Arm, OracleCoder::Lzma2)},
        {"bcj2 over lzma", bcj2FolderEncoder(lzmaFolderEncoder())},
        {"bcj2 over lzma2", bcj2FolderEncoder(lzma2FolderEncoder())},
        {"bcj2 over copy", bcj2FolderEncoder(copyFolderEncoder())},
        {"bcj2 over ppmd", bcj2FolderEncoder(ppmdFolderEncoder(8, 1 << 20))},
    };
}

TEST(MethodArchives, EveryGraphDecodesByteExactly) {
    const std::vector<File> files = mixedFiles();
    for (const Method& m : methods()) {
        SCOPED_TRACE(m.name);
        expectFiles(openAndExtractAll(buildArchive(files, m.encoder)), files);  // solid
        // One file per folder and a packed header: the decoders are set up anew for each file with
        // data, and the header itself has to be decoded first.
        expectFiles(openAndExtractAll(buildArchive(files, m.encoder, 1, true)), files);
    }
}

TEST(MethodArchives, DamagedPackedDataNeverPasses) {
    const std::vector<File> files = {{"a", makeTextData(3000, 9)},
                                     {"b", makeSyntheticX86(3000, 2)}};
    for (const Method& m : methods()) {
        SCOPED_TRACE(m.name);
        ArchiveBuilder b;
        b.setEncoder(m.encoder).setCrcMode(CrcMode::Both);
        for (const File& f : files) b.addFile(f.name, f.data);
        // describe() is used in place of build() because the sizes of the packed streams are
        // needed below to find where each one starts.
        const ArchiveDesc desc = b.describe();
        const Bytes archive = encodeArchive(desc);
        // The intact archive must pass first; otherwise the failures expected below would prove
        // nothing.
        ASSERT_EQ(openAndExtractAll(archive).result, ResultCode::Ok);
        // Packed streams follow the signature header. The BCJ2 decoder never
        // looks at the first byte of its range-coded stream (packed stream 1)
        // nor at what it does not need of it, so only the others must fail.
        const std::vector<std::uint64_t>& sizes = desc.header.mainStreams->packedStreams->sizes;
        std::uint64_t start = 32;
        // The comma expression adds sizes[k] before k moves on, and it also runs after `continue`,
        // so `start` stays right for a skipped stream. Sizes 100 and 40 give starts 32, 132 and
        // 172.
        for (std::size_t k = 0; k < sizes.size(); start += sizes[k], ++k) {
            if (sizes.size() == 4 && k == 1) continue;
            // Damages at most 25 positions per stream to bound the run time: 1000 bytes give a
            // step of 41 and 25 positions, 24 bytes give a step of 1 and all 24. An empty stream
            // gives none.
            for (std::uint64_t i = start; i < start + sizes[k]; i += 1 + sizes[k] / 25) {
                Bytes bad = archive;
                // XOR with a nonzero mask changes the byte whatever its value, so no round decodes
                // an undamaged archive by accident.
                bad[i] ^= 0x24;
                SCOPED_TRACE(i);
                EXPECT_NE(openAndExtractAll(bad).result, ResultCode::Ok);
            }
        }
        // The result is ignored because this pass also hits bytes that may change without harm,
        // such as those of the skipped BCJ2 stream. It fails only through a crash or a sanitizer
        // report. The first 32 bytes stay intact.
        for (std::uint64_t i = 32; i < archive.size(); i += 53) {  // anything else: no fault
            Bytes bad = archive;
            bad[i] = static_cast<std::uint8_t>(bad[i] + 1);
            (void)openAndExtractAll(bad);
        }
    }
}

// Every stream must decode wherever the pieces it is offered end, including
// a piece that ends just before the last byte (the end byte of an LZMA2
// stream, or the last bytes of an LZMA end marker), which leaves the target
// full while the decoder still asks for input.
TEST(MethodArchives, StreamsEndingOnAPieceBoundary) {
    const Bytes data = makeTextData(5000, 11);
    for (const Method& m :
         {Method{"lzma", lzmaFolderEncoder()}, Method{"lzma2", lzma2FolderEncoder()}}) {
        SCOPED_TRACE(m.name);
        ArchiveBuilder b;
        b.setEncoder(m.encoder).addFile("f", data);
        const ArchiveDesc desc = b.describe();
        const std::uint64_t packedSize = desc.header.mainStreams->packedStreams->sizes.at(0);
        const Bytes archive = encodeArchive(desc);
        for (std::uint64_t tail = 1; tail <= 12; ++tail) {
            SCOPED_TRACE(tail);
            // The first piece runs from the start of the file to `tail` bytes
            // before the end of the packed stream.
            const auto piece = static_cast<std::uint32_t>(32 + packedSize - tail);
            // With a packed stream of 1000 bytes at file offsets 32 to 1031, tail 1 gives a piece
            // of 1031 bytes, which ends just before offset 1031, the last byte of the stream.
            const ArchiveRun run = openAndExtractAll(archive, UINT64_MAX, piece);
            ASSERT_EQ(run.result, ResultCode::Ok);
            // No directory was added here, so the file is entry 0.
            EXPECT_EQ(run.entries.at(0).data, data);
        }
    }
    // The same through the program: an LZMA2 stream of one stored chunk whose
    // end byte lies alone past a 16 KiB boundary of the look-ahead buffer.
    const Bytes stored = makeRandomData(2 * 16384 - 3, 12);
    Bytes stream;
    // The chunk has a 3-byte header, which is why the data is 3 bytes short of 32768: header and
    // data fill exactly two 16 KiB blocks, and the end byte pushed next is byte 32769. The ASSERT
    // guards this arithmetic.
    appendStoredChunk(stream, true, stored.data(), static_cast<std::uint32_t>(stored.size()));
    stream.push_back(0x00);
    ASSERT_EQ(stream.size(), 2u * 16384 + 1);
    ArchiveBuilder b;
    // Returns the ready-made stream and takes only the size from `unpacked`, so it is valid solely
    // for the file `stored`. `stream` is captured by reference and must stay unchanged until
    // b.build() has run.
    b.setEncoder([&](const Bytes& unpacked) {
         EncodedFolder f;
         // Dictionary code 16 means 2 << 19 bytes, 1 MiB, well above the 32765 bytes of output.
         f.folder.coders = {makeCoder(MethodBytesLzma2, Bytes{16})};
         f.folder.outputSizes = {unpacked.size()};
         f.packedStreams = {stream};
         return f;
     }).addFile("stored", stored);
    TempDir dir;
    writeFile(dir.path() / "a.qv", b.build());
    const CliResult result = runQvdec({"x", "a.qv"}, dir.path());
    EXPECT_EQ(result.afterBanner, "Extracting stored\n\nEverything is Ok\n");
    EXPECT_EQ(readFile(dir.path() / "stored"), stored);
}

// Runs one folder of `encoder`'s output, its coder output changed by `change`
// and its folder record by `folderChange`, and returns the result.
ResultCode runChanged(const Bytes& data, const FolderEncoder& encoder,
                      const std::function<void(EncodedFolder&)>& change,
                      const std::function<void(FolderDesc&)>& folderChange) {
    ArchiveBuilder b;
    // Without CRCs a wrong result can't be caught by a checksum, so an expected error has to come
    // from the coder drivers' own checks.
    b.setCrcMode(CrcMode::None)
        .setEncoder([&](const Bytes& unpacked) {
            EncodedFolder f = encoder(unpacked);
            // `change` edits the folder inside the encoder, before the builder receives it. An
            // empty function means no change.
            if (change) change(f);
            return f;
        })
        .addFile("f", data);
    ArchiveDesc desc = b.describe();
    // Applied after encoding, so the record can be made to contradict streams that are already
    // fixed. One file was added, hence folder 0.
    if (folderChange) folderChange(desc.header.mainStreams->folders->folders[0]);
    return openAndExtractAll(encodeArchive(desc)).result;
}

TEST(MethodArchives, CoderDriversCheckPropertiesAndEnds) {
    const Bytes data = makeTextData(4000, 13);
    auto props = [](Bytes p) {
        return [p](EncodedFolder& f) { f.folder.coders[0].properties = p; };
    };
    // Order byte, then the memory size in little-endian order: order 6 with 1 << 20 gives 6, 0, 0,
    // 16, 0.
    auto ppmdProps = [](std::uint8_t order, std::uint32_t memory) {
        return [=](EncodedFolder& f) {
            f.folder.coders[0].properties = Bytes{
                order, static_cast<std::uint8_t>(memory), static_cast<std::uint8_t>(memory >> 8),
                static_cast<std::uint8_t>(memory >> 16), static_cast<std::uint8_t>(memory >> 24)};
        };
    };
    auto trailing = [](EncodedFolder& f) { f.packedStreams[0].push_back(0); };
    // For LZMA2 this removes the end byte, so all the data is there and only the end of the stream
    // is lacking.
    auto cut = [](EncodedFolder& f) { f.packedStreams[0].pop_back(); };
    auto noChange = [](EncodedFolder&) {};
    TestEncoderOptions plain;
    // Borrows the folder layout of the LZMA encoder, then replaces the stream and the properties
    // together; the two must agree, since the decoder learns lc, lp and pb only from the property
    // byte.
    FolderEncoder noMarker = [plain](const Bytes& d) {
        EncodedFolder f = lzmaFolderEncoder()(d);
        f.packedStreams[0] = testEncodeLzma(d, plain, false);
        // The first byte is lc + 9 * lp + 45 * pb, here 93 for 3, 0, 2, and it has to match
        // `plain`. The other four are the dictionary size in little-endian order, 0x400000 or 4
        // MiB.
        f.folder.coders[0].properties = Bytes{3 + 9 * 0 + 45 * 2, 0, 0, 0x40, 0};
        return f;
    };
    FolderEncoder wideLiterals = [](const Bytes& d) {
        TestEncoderOptions o;
        o.lc = 8;
        o.lp = 4;
        o.pb = 4;
        EncodedFolder f = lzmaFolderEncoder()(d);
        f.packedStreams[0] = testEncodeLzma(d, o, true);
        // 8 + 9 * 4 + 45 * 4 = 224, the largest property byte LZMA can have, and so the largest
        // table of literal probabilities.
        f.folder.coders[0].properties = Bytes{224, 0, 0, 0x40, 0};
        return f;
    };

    struct Case {
        const char* name;
        FolderEncoder encoder;
        std::function<void(EncodedFolder&)> change;
        ResultCode expected;
        // Last and defaulted, so that rows which leave the folder record alone can omit it.
        std::function<void(FolderDesc&)> folderChange = {};
    };

    // The rows with Ok are controls for their neighbours: the stream without an end marker passes
    // as it is and fails with one more byte, so the failure is due to that byte and not to the
    // hand-made folder. In the end marker row the record declares one byte more than the stream
    // yields.
    const Case cases[] = {
        {"lzma2 with two property bytes", lzma2FolderEncoder(), props({16, 0}),
         ResultCode::DataError},
        {"lzma2 dictionary byte 41", lzma2FolderEncoder(), props({41}), ResultCode::Unsupported},
        {"lzma with four property bytes", lzmaFolderEncoder(), props({93, 0, 0, 1}),
         ResultCode::Unsupported},
        {"lzma with trailing packed bytes", lzmaFolderEncoder(), trailing, ResultCode::DataError},
        {"lzma2 with trailing packed bytes", lzma2FolderEncoder(), trailing, ResultCode::DataError},
        {"lzma cut short", lzmaFolderEncoder(), cut, ResultCode::DataError},
        {"lzma2 cut short", lzma2FolderEncoder(), cut, ResultCode::DataError},
        {"lzma without end marker ends cleanly", noMarker, noChange, ResultCode::Ok},
        {"lzma without end marker and trailing bytes", noMarker, trailing, ResultCode::DataError},
        {"lzma lc 8 lp 4", wideLiterals, noChange, ResultCode::Ok},
        {"lzma end marker before the block is full", lzmaFolderEncoder(), noChange,
         ResultCode::DataError, [](FolderDesc& f) { f.outputSizes[0] += 1; }},
        {"ppmd with four property bytes", ppmdFolderEncoder(6, 1 << 20), props({6, 0, 0, 1}),
         ResultCode::Unsupported},
        {"ppmd order 1", ppmdFolderEncoder(6, 1 << 20), ppmdProps(1, 1 << 20),
         ResultCode::Unsupported},
        {"ppmd order 65", ppmdFolderEncoder(6, 1 << 20), ppmdProps(65, 1 << 20),
         ResultCode::Unsupported},
        {"ppmd memory 2047", ppmdFolderEncoder(6, 1 << 20), ppmdProps(6, 2047),
         ResultCode::Unsupported},
        {"ppmd memory above the limit", ppmdFolderEncoder(6, 1 << 20), ppmdProps(6, 0xFFFFFFDC),
         ResultCode::Unsupported},
        {"ppmd order 2 in 2048 bytes", ppmdFolderEncoder(2, 2048), noChange, ResultCode::Ok},
        {"ppmd with trailing packed bytes", ppmdFolderEncoder(6, 1 << 20), trailing,
         ResultCode::DataError},
        {"ppmd cut short", ppmdFolderEncoder(6, 1 << 20), cut, ResultCode::DataError},
        {"ppmd first byte not 0", ppmdFolderEncoder(6, 1 << 20),
         [](EncodedFolder& f) { f.packedStreams[0][0] = 1; }, ResultCode::DataError},
        {"bcj2 main stream larger than the output", bcj2FolderEncoder(copyFolderEncoder()),
         noChange, ResultCode::BadParameter,
         [](FolderDesc& f) { f.outputSizes[2] = f.outputSizes[3] + 1; }},
        {"bcj2 range-coded stream of 4 bytes", bcj2FolderEncoder(copyFolderEncoder()),
         [](EncodedFolder& f) { f.packedStreams[1].resize(4); }, ResultCode::DataError},
        // A side stream of 4 GiB is decoded like any other: this copy stream
        // cannot fill it.
        {"bcj2 side stream of 4 GiB", bcj2FolderEncoder(copyFolderEncoder()), noChange,
         ResultCode::DataError, [](FolderDesc& f) { f.outputSizes[0] = 0x100000000ull; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runChanged(data, c.encoder, c.change, c.folderChange), c.expected);
    }
    // Plain text has no branch targets: the call and jump streams are empty.
    EXPECT_EQ(
        runChanged(bytesOf("no calls here"), bcj2FolderEncoder(lzmaFolderEncoder()), noChange, {}),
        ResultCode::Ok);
}

TEST(MethodArchives, ProgramTestsAndExtractsEveryGraph) {
    const std::vector<File> files = {{"t.txt", makeTextData(20'000, 21)},
                                     {"c.bin", makeExecutableData(30'000, 22)}};
    ArchiveBuilder b;
    b.setCrcMode(CrcMode::Both);
    std::string testing;
    std::string extracting;
    int n = 0;
    for (const Method& m : methods()) {
        // Starts a new folder with this graph, so one archive holds all the graphs and the program
        // has to switch decoders between folders in a single run.
        b.startFolder(m.encoder);
        for (const File& f : files) {
            // The prefix m0, m1 and so on keeps the equal file names of different graphs apart and
            // tells from a failing path which entry of methods() is at fault.
            const std::string name = "m" + std::to_string(n) + "/" + f.name;
            b.addFile(name, f.data);
            // The expected output grows in the order the files are added, so the comparison also
            // checks the order of the entries. The four spaces pad "Testing" to the width of
            // "Extracting ".
            testing += "Testing    " + name + "\n";
            extracting += "Extracting " + name + "\n";
        }
        ++n;
    }
    b.packHeader(lzma2FolderEncoder());
    TempDir dir;
    writeFile(dir.path() / "all.qv", b.build());
    const CliResult tested = runQvdec({"t", "all.qv"}, dir.path());
    EXPECT_EQ(tested.afterBanner, testing + "\nEverything is Ok\n");
    EXPECT_EQ(tested.exitStatus, 0);
    const CliResult extracted = runQvdec({"x", "all.qv"}, dir.path());
    EXPECT_EQ(extracted.afterBanner, extracting + "\nEverything is Ok\n");
    for (int i = 0; i < n; ++i)
        for (const File& f : files)
            EXPECT_EQ(readFile(dir.path() / ("m" + std::to_string(i)) / f.name), f.data);
}

}  // namespace
