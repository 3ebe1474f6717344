#include "tests/fuzz_corpus/archive_seeds.h"

#include <utility>

#include "tests/support/folder_encoders.h"
#include "tests/support/lzma_test_encoder.h"
#include "tests/support/test_data.h"

namespace qv::test {

namespace {

// Records what goes into an ArchiveBuilder, so the seed knows its entries.
class SeedBuilder {
  public:
    SeedBuilder& file(std::string name, Bytes content) {
        builder.addFile(name, content);
        entries.push_back({std::move(name), false, std::move(content)});
        return *this;
    }

    SeedBuilder& emptyFile(std::string name) {
        builder.addEmptyFile(name);
        entries.push_back({std::move(name), false, {}});
        return *this;
    }

    SeedBuilder& directory(std::string name) {
        builder.addDirectory(name);
        entries.push_back({std::move(name), true, {}});
        return *this;
    }

    ArchiveSeed finish(std::string fileName) const {
        return {std::move(fileName), entries, builder.build()};
    }

    ArchiveBuilder builder;
    std::vector<SeedEntry> entries;
};

// Small dictionaries keep liblzma's encoder set-up quick; the decoder uses the
// output block as its dictionary, so the stored size does not matter to it.
const OracleOptions SmallDictionary{.dictionarySize = 1u << 16};

FolderEncoder lzma() {
    return lzmaFolderEncoder(SmallDictionary);
}

FolderEncoder lzma2() {
    return lzma2FolderEncoder(SmallDictionary);
}

FolderEncoder branch(OracleBranch filter) {
    return branchFolderEncoder(filter, OracleCoder::Lzma2, SmallDictionary);
}

// One LZMA coder fed by the test encoder: no end marker, the folder's output
// size ends the stream.
FolderEncoder lzmaNoEndMarker() {
    return [](const Bytes& unpacked) {
        LzmaTestEncoder encoder(TestEncoderOptions{.dictionarySize = 1u << 16});
        encoder.encode(unpacked);
        EncodedFolder encoded;
        encoded.folder.coders.push_back(makeCoder(MethodBytesLzma, encoder.propertyBytes()));
        encoded.folder.outputSizes.push_back(unpacked.size());
        encoded.packedStreams.push_back(encoder.flush());
        return encoded;
    };
}

// BCJ2 with its side streams packed by LZMA, or stored when empty.
FolderEncoder bcj2() {
    return bcj2FolderEncoder([](const Bytes& stream) {
        return stream.empty() ? copyFolderEncoder()(stream) : lzma()(stream);
    });
}

// Words with a BL instruction (top byte 0xEB) every few words, so the ARM
// converter has something to change.
Bytes makeArmCode(std::size_t words, std::uint32_t seed) {
    TestRandom rng(seed);
    Bytes out;
    for (std::size_t i = 0; i < words; ++i) {
        const std::uint32_t word = rng.next();
        out.push_back(static_cast<std::uint8_t>(word));
        out.push_back(static_cast<std::uint8_t>(word >> 8));
        out.push_back(static_cast<std::uint8_t>(rng.below(4)));
        out.push_back(i % 3 == 0 ? 0xEB : static_cast<std::uint8_t>(word >> 24));
    }
    return out;
}

ArchiveSeed lzmaSolid() {
    SeedBuilder s;
    s.builder.setEncoder(lzma()).setCrcMode(CrcMode::Both);
    return s.file("text/one.txt", makeTextData(1500, 1))
        .file("text/two.txt", makeTextData(700, 2))
        .file("runs.bin", makeRunData(900, 3))
        .finish("lzma_solid.qv");
}

ArchiveSeed lzmaWithoutEndMarker() {
    SeedBuilder s;
    s.builder.setEncoder(lzmaNoEndMarker()).setCrcMode(CrcMode::Folder);
    return s.file("a.txt", makeTextData(1200, 4))
        .emptyFile("empty")
        .file("b.txt", makeTextData(300, 5))
        .finish("lzma_no_end_marker.qv");
}

// LZMA2 folders of two files each, behind a header packed with LZMA.
ArchiveSeed lzma2PackedHeader() {
    SeedBuilder s;
    s.builder.setEncoder(lzma2()).setFilesPerFolder(2).packHeader(lzma());
    return s.directory("d")
        .file("d/1", makeTextData(800, 6))
        .file("d/2", makeRandomData(200, 7))
        .file("d/3", makeTextData(600, 8))
        .finish("lzma2_packed_header.qv");
}

ArchiveSeed ppmdText() {
    SeedBuilder s;
    s.builder.setEncoder(ppmdFolderEncoder(6, 1u << 20)).setCrcMode(CrcMode::Both);
    return s.file("notes.txt", makeTextData(2500, 9))
        .directory("sub")
        .file("sub/short.txt", bytesOf("short"))
        .finish("ppmd_text.qv");
}

ArchiveSeed x86Code() {
    SeedBuilder s;
    s.builder.setEncoder(branch(OracleBranch::X86));
    return s.file("code.x86", makeSyntheticX86(3000, 10)).finish("x86_code.qv");
}

ArchiveSeed armCode() {
    SeedBuilder s;
    s.builder.setEncoder(branch(OracleBranch::Arm));
    return s.file("code.arm", makeArmCode(600, 11)).finish("arm_code.qv");
}

ArchiveSeed bcj2Code() {
    SeedBuilder s;
    s.builder.setEncoder(bcj2()).setCrcMode(CrcMode::Both);
    return s.file("code.bin", makeSyntheticX86(3000, 12))
        .file("tail.bin", makeSyntheticX86(500, 13))
        .finish("bcj2_code.qv");
}

// One folder per graph, stream-less entries between them, and a header
// packed with LZMA2.
ArchiveSeed everyGraph() {
    SeedBuilder s;
    s.builder.setCrcMode(CrcMode::Both).packHeader(lzma2());
    s.file("copy", bytesOf("stored as it is"));
    s.builder.startFolder(lzma());
    s.file("lzma", makeTextData(400, 14)).directory("dir");
    s.builder.startFolder(lzma2());
    s.file("lzma2", makeTextData(400, 15)).emptyFile("dir/empty");
    s.builder.startFolder(ppmdFolderEncoder(4, 1u << 16));
    s.file("ppmd", makeTextData(400, 16));
    s.builder.startFolder(branch(OracleBranch::X86));
    s.file("x86", makeSyntheticX86(600, 17));
    s.builder.startFolder(branch(OracleBranch::Arm));
    s.file("arm", makeArmCode(150, 18));
    s.builder.startFolder(bcj2());
    s.file("bcj2", makeSyntheticX86(600, 19));
    return s.finish("every_graph.qv");
}

}  // namespace

std::vector<ArchiveSeed> codedArchiveSeeds() {
    std::vector<ArchiveSeed> seeds;
    seeds.push_back(lzmaSolid());
    seeds.push_back(lzmaWithoutEndMarker());
    seeds.push_back(lzma2PackedHeader());
    seeds.push_back(ppmdText());
    seeds.push_back(x86Code());
    seeds.push_back(armCode());
    seeds.push_back(bcj2Code());
    seeds.push_back(everyGraph());
    return seeds;
}

}  // namespace qv::test
