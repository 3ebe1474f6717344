// Time that testing one folder of executable code takes for each coder graph,
// so the converters' share of it shows next to the LZMA decoding.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_open.h"
#include "archive/entry_extract.h"
#include "archive/folder_reader.h"
#include "bench/paired_rounds.h"
#include "crc/crc32.h"
#include "tests/support/archive_writer.h"
#include "tests/support/bcj2_test_encoder.h"
#include "tests/support/folder_encoders.h"
#include "tests/support/memory_input.h"
#include "tests/support/reference_oracle.h"
#include "tests/support/test_data.h"

namespace {

using qv::bench::median;
using qv::bench::pairedRounds;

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
const Bytes& bcj2CodersOnlyArchive() {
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
    return archive;
}

void BM_StreamBcj2CodersOnly(benchmark::State& state) {
    streamFolder(state, bcj2CodersOnlyArchive());
}

// An archive opened once for repeated streaming.
struct OpenArchive {
    explicit OpenArchive(const Bytes& archive) : reader(archive) {
        qv::archiveDbInit(db);
        ok = qv::archiveOpen(db, reader.input(), heap, heap) == qv::ResultCode::Ok;
    }

    ~OpenArchive() { qv::archiveDbFree(db, heap); }

    // Streams every folder as `t` does; the seconds it took, or a negative
    // value when decoding failed.
    double streamAll() {
        qv::FolderEntrySink sink{
            .entryData = [](qv::FolderEntrySink*, std::uint32_t, const std::uint8_t*,
                            std::size_t) { return qv::ResultCode::Ok; },
            .entryEnd = [](qv::FolderEntrySink*, std::uint32_t,
                           qv::ResultCode verdict) { return verdict; }};
        const auto start = std::chrono::steady_clock::now();
        for (std::uint32_t f = 0; f < db.catalog.folderCount; ++f)
            if (qv::archiveStreamFolder(db, reader.input(), f, sink, heap) != qv::ResultCode::Ok)
                return -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    MemoryReader reader;
    qv::Allocator heap = qv::heapAllocator();
    qv::ArchiveDatabase db;
    bool ok = false;
};

// A converter's folder and its coders alone streamed in turn, the order
// swapped every round: both see the same conditions, so the median of the
// rounds' ratios (folder time over coders time) is steadier on a shared
// machine than two separate benchmarks, whose single runs move by more
// than the converters cost.
void pairedStage(benchmark::State& state, const Bytes& staged, const Bytes& codersOnly) {
    qv::crcGenerateTables();
    OpenArchive a(staged);
    OpenArchive b(codersOnly);
    if (!a.ok || !b.ok) {
        state.SkipWithError("archive does not open");
        return;
    }
    std::vector<double> ratios;
    std::vector<double> stagedMs;
    std::vector<double> coderMs;
    bool stagedFirst = true;
    for (auto _ : state) {
        const double first = stagedFirst ? a.streamAll() : b.streamAll();
        const double second = stagedFirst ? b.streamAll() : a.streamAll();
        if (first < 0 || second < 0) {
            state.SkipWithError("decoding failed");
            return;
        }
        const double withStage = stagedFirst ? first : second;
        const double alone = stagedFirst ? second : first;
        state.SetIterationTime(first + second);
        ratios.push_back(withStage / alone);
        stagedMs.push_back(withStage * 1e3);
        coderMs.push_back(alone * 1e3);
        stagedFirst = !stagedFirst;
    }
    state.counters["ratio"] = median(ratios);
    state.counters["staged_ms"] = median(stagedMs);
    state.counters["coders_ms"] = median(coderMs);
}

// Each benchmark makes its two archives when it runs (its rounds run in one
// call).
const bool PairedRegistered = [] {
    struct Stage {
        const char* name;
        Bytes (*staged)();
        Bytes (*codersOnly)();
    };
    static const Stage stages[] = {
        {"X86",
         [] { return archiveWith(branchFolderEncoder(OracleBranch::X86, OracleCoder::Lzma2)); },
         [] { return coderOnlyArchive(OracleBranch::X86, OracleCoder::Lzma2); }},
        {"Arm",
         [] { return archiveWith(branchFolderEncoder(OracleBranch::Arm, OracleCoder::Lzma1)); },
         [] { return coderOnlyArchive(OracleBranch::Arm, OracleCoder::Lzma1); }},
        {"Bcj2", [] { return archiveWith(bcj2FolderEncoder(lzmaFolderEncoder())); },
         [] { return bcj2CodersOnlyArchive(); }},
    };
    for (const Stage& stage : stages)
        benchmark::RegisterBenchmark((std::string("PairedStage/") + stage.name).c_str(),
                                     [&stage](benchmark::State& s) {
                                         const Bytes staged = stage.staged();
                                         const Bytes codersOnly = stage.codersOnly();
                                         pairedStage(s, staged, codersOnly);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(static_cast<benchmark::IterationCount>(pairedRounds()));
    return true;
}();

BENCHMARK(BM_StreamX86CoderOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamArmCoderOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamBcj2CodersOnly)->Unit(benchmark::kMillisecond);

}  // namespace
