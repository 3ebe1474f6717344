// Time that testing one folder of executable code takes for each coder graph,
// so the converters' share of it shows next to the LZMA decoding.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "archive/archive_open.h"
#include "archive/entry_extract.h"
#include "archive/folder_reader.h"
#include "crc/crc32.h"
#include "tests/support/archive_writer.h"
#include "tests/support/bcj2_test_encoder.h"
#include "tests/support/folder_encoders.h"
#include "tests/support/memory_input.h"
#include "tests/support/reference_oracle.h"
#include "tests/support/test_data.h"

namespace {

using namespace qv::test;

constexpr std::size_t DataSize = 16u << 20;

const Bytes& codeData() {
    static const Bytes data = makeExecutableData(DataSize, 7);
    return data;
}

Bytes archiveWith(const FolderEncoder& encoder) {
    ArchiveBuilder b;
    b.setEncoder(encoder).setCrcMode(CrcMode::Folder).addFile("code", codeData());
    return b.build();
}

// Opens `archive` and times `decode(database, input)` on its first folder.
template <typename Decode>
void timeFolder(benchmark::State& state, const Bytes& archive, Decode decode) {
    qv::crcGenerateTables();
    MemoryReader reader(archive);
    qv::Allocator heap = qv::heapAllocator();
    qv::ArchiveDatabase db;
    qv::archiveDbInit(db);
    if (qv::archiveOpen(db, reader.input(), heap, heap) != qv::ResultCode::Ok) {
        state.SkipWithError("archive does not open");
        return;
    }
    for (auto _ : state) {
        const qv::ResultCode rc = decode(db, reader.input(), heap);
        benchmark::DoNotOptimize(rc);
        if (rc != qv::ResultCode::Ok) state.SkipWithError("decoding failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(DataSize));
    qv::archiveDbFree(db, heap);
}

// Through the whole-block interface: the folder decoded into one block.
void testFolder(benchmark::State& state, const Bytes& archive) {
    timeFolder(state, archive,
               [](const qv::ArchiveDatabase& db, qv::LookAheadInput& input, qv::Allocator& heap) {
                   qv::FolderCache cache;
                   std::uint32_t offset = 0;
                   std::uint32_t size = 0;
                   const qv::ResultCode rc =
                       qv::archiveExtractEntry(db, input, 0, cache, offset, size, heap, heap);
                   qv::freeBytes(heap, cache.block);
                   return rc;
               });
}

// What `t` does: every folder streamed once, with its CRCs, nothing held.
void streamFolder(benchmark::State& state, const Bytes& archive) {
    timeFolder(state, archive,
               [](const qv::ArchiveDatabase& db, qv::LookAheadInput& input, qv::Allocator& heap) {
                   qv::FolderEntrySink sink{
                       .entryData = [](qv::FolderEntrySink*, std::uint32_t, const std::uint8_t*,
                                       std::size_t) { return qv::ResultCode::Ok; },
                       .entryEnd = [](qv::FolderEntrySink*, std::uint32_t,
                                      qv::ResultCode verdict) { return verdict; }};
                   for (std::uint32_t f = 0; f < db.catalog.folderCount; ++f) {
                       const qv::ResultCode rc = qv::archiveStreamFolder(db, input, f, sink, heap);
                       if (rc != qv::ResultCode::Ok) return rc;
                   }
                   return qv::ResultCode::Ok;
               });
}

struct Graph {
    const char* name;
    FolderEncoder (*encoder)();
};

const Graph Graphs[] = {
    {"Lzma2", [] { return lzma2FolderEncoder(); }},
    {"X86ThenLzma2", [] { return branchFolderEncoder(OracleBranch::X86, OracleCoder::Lzma2); }},
    {"Bcj2OverLzma", [] { return bcj2FolderEncoder(lzmaFolderEncoder()); }},
    {"ArmThenLzma", [] { return branchFolderEncoder(OracleBranch::Arm, OracleCoder::Lzma1); }},
};

// BM_Test<graph> goes through the whole-block sink, BM_Stream<graph> streams
// the folder as testing does; each archive is made once.
const bool Registered = [] {
    for (const Graph& graph : Graphs) {
        const auto archive = [&graph]() -> const Bytes& {
            static std::vector<Bytes> made(std::size(Graphs));
            Bytes& slot = made[static_cast<std::size_t>(&graph - Graphs)];
            if (slot.empty()) slot = archiveWith(graph.encoder());
            return slot;
        };
        benchmark::RegisterBenchmark(
            (std::string("BM_Test") + graph.name).c_str(),
            [archive](benchmark::State& state) { testFolder(state, archive()); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(
            (std::string("BM_Stream") + graph.name).c_str(),
            [archive](benchmark::State& state) { streamFolder(state, archive()); })
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

// The code as the converter leaves it: the encoder's coder-only input, so the
// primary coder alone decodes the same packed stream as the two-coder folder.
Bytes convertedCode(OracleBranch branch, OracleCoder coder) {
    const OracleOptions options{.branch = branch};
    const Bytes packed = oracleEncode(coder, codeData(), options);
    return oracleDecodeCoderOnly(coder, packed, options, DataSize);
}

Bytes coderOnlyArchive(OracleBranch branch, OracleCoder coder) {
    ArchiveBuilder b;
    b.setEncoder(coder == OracleCoder::Lzma2 ? lzma2FolderEncoder() : lzmaFolderEncoder())
        .setCrcMode(CrcMode::Folder)
        .addFile("code", convertedCode(branch, coder));
    return b.build();
}

// The primary coders of the two-coder folders above without their converters:
// the difference is the converter stage's whole cost.
void BM_StreamX86CoderOnly(benchmark::State& state) {
    static const Bytes archive = coderOnlyArchive(OracleBranch::X86, OracleCoder::Lzma2);
    streamFolder(state, archive);
}

void BM_StreamArmCoderOnly(benchmark::State& state) {
    static const Bytes archive = coderOnlyArchive(OracleBranch::Arm, OracleCoder::Lzma1);
    streamFolder(state, archive);
}

// The three LZMA coders of the BCJ2 folder without BCJ2: its main, call and
// jump streams, each an LZMA folder of its own as in the four-coder folder
// (the range-coded stream is stored there and left out here).
void BM_StreamBcj2CodersOnly(benchmark::State& state) {
    static const Bytes archive = [] {
        Bcj2Streams streams = bcj2TestEncode(codeData());
        ArchiveBuilder b;
        b.setEncoder(lzmaFolderEncoder())
            .setFilesPerFolder(1)
            .setCrcMode(CrcMode::Folder)
            .addFile("main", std::move(streams.main))
            .addFile("call", std::move(streams.call))
            .addFile("jump", std::move(streams.jump));
        return b.build();
    }();
    streamFolder(state, archive);
}

BENCHMARK(BM_StreamX86CoderOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamArmCoderOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamBcj2CodersOnly)->Unit(benchmark::kMillisecond);

}  // namespace
