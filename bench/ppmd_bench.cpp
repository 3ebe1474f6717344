// PPMd decoding speed in bytes of output per second, over text and over
// executable code, with 16 MiB of model memory; and the merge of free runs
// over a fragmented model block, as a hostile stream can leave it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "base/allocator.h"
#include "ppmd/ppmd_decoder.h"
#include "ppmd/ppmd_model.h"
#include "ppmd/ppmd_suballoc_internal.h"
#include "tests/support/ppmd_sample_data.h"
#include "tests/support/ppmd_test_encoder.h"

namespace {

constexpr std::size_t SampleSize = 6 << 20;
constexpr std::uint32_t ModelMemory = 16 << 20;

enum class Sample { Text, Executable };

struct Prepared {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> packed;
};

// Encoded once per sample and order, outside the timed loops.
const Prepared& prepared(Sample sample, std::uint32_t order) {
    static std::map<std::pair<Sample, std::uint32_t>, Prepared> cache;
    Prepared& p = cache[{sample, order}];
    if (p.data.empty()) {
        p.data = sample == Sample::Text ? qv::test::makeSampleText(SampleSize, 1)
                                        : qv::test::readExecutableSample(SampleSize);
        p.packed = qv::test::ppmdTestEncode(p.data, order, ModelMemory);
    }
    return p;
}

void decodePpmd(benchmark::State& state, Sample sample) {
    const auto order = static_cast<std::uint32_t>(state.range(0));
    const Prepared& p = prepared(sample, order);
    std::vector<std::uint8_t> out(p.data.size());
    qv::Allocator heap = qv::heapAllocator();
    qv::PpmdModel model;
    qv::ppmdConstruct(model);
    for (auto _ : state) {
        if (!qv::ppmdAllocate(model, ModelMemory, heap)) {
            state.SkipWithError("no memory");
            break;
        }
        qv::ppmdStart(model, order);
        qv::test::PpmdMemorySource source(p.packed.data(), p.packed.size());
        qv::PpmdRangeDecoder rc{.range = 0, .code = 0, .byteSource = &source.ops};
        bool ok = qv::rangeStart(rc);
        const bool never = false;
        int failure = 0;
        ok = ok &&
             qv::ppmdDecodeSymbols(model, rc, out.data(), out.size(), never, failure) == out.size();
        qv::ppmdFree(model, heap);
        if (!ok || rc.code != 0 || out != p.data) {
            state.SkipWithError("decoded data differ");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(out.size()));
    state.counters["ratio"] =
        static_cast<double>(p.packed.size()) / static_cast<double>(p.data.size());
}

void BM_PpmdDecodeText(benchmark::State& state) {
    decodePpmd(state, Sample::Text);
}

void BM_PpmdDecodeExecutable(benchmark::State& state) {
    decodePpmd(state, Sample::Executable);
}

// A 64 MiB block carved into one-unit runs, every other one free and filed in
// a random order, so that no two free runs join. Arg 0: each merge starts from
// lists in that order; 1: merges follow each other, each finding the lists as
// the one before left them.
void BM_PpmdMergeFragmented(benchmark::State& state) {
    using namespace qv::ppmd;
    constexpr std::uint32_t Memory = 64 << 20;
    qv::Allocator heap = qv::heapAllocator();
    static qv::PpmdModel model;
    qv::ppmdConstruct(model);
    if (!qv::ppmdAllocate(model, Memory, heap)) {
        state.SkipWithError("no memory");
        return;
    }
    qv::ppmdStart(model, 6);
    std::vector<Ref> freed;
    for (bool keep = false; model.highFree - model.lowFree >= UnitSize; keep = !keep) {
        const Ref run = allocUnits(model, 0);
        store16(at(model, run), 1);
        if (!keep) freed.push_back(run);
    }
    std::shuffle(freed.begin(), freed.end(), std::mt19937(1));
    const auto file = [&] {
        model.freeHeads[0] = 0;
        for (const Ref run : freed) pushFree(model, run, 0);
    };
    file();
    if (state.range(0) == 1) mergeFreeBlocks(model);
    for (auto _ : state) {
        if (state.range(0) == 0) {
            state.PauseTiming();
            file();
            state.ResumeTiming();
        }
        mergeFreeBlocks(model);
    }
    qv::ppmdFree(model, heap);
    state.counters["time_per_run"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(freed.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_PpmdDecodeText)->Arg(6)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PpmdDecodeExecutable)->Arg(6)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PpmdMergeFragmented)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
