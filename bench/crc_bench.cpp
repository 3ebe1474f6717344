// CRC-32 speed of each path of the engine and of crcCalc as the rest of the
// decoder calls it, next to liblzma's lzma_crc32 in the same run, over
// buffers from 4 KiB (in L1/L2) to 64 MiB (from memory).

#include <benchmark/benchmark.h>
#include <lzma.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crc/crc32.h"
#include "crc/crc32_internal.h"

namespace {

// The first three name a CrcPath driven through crcUpdatePath; the last two are complete CRC
// functions with their own start and end steps.
enum class Engine { Reference, Slicing, Clmul, Calc, Liblzma };

const std::vector<std::uint8_t>& buffer(std::size_t size) {
    static std::vector<std::uint8_t> data;
    // The vector only grows, so it may be longer than asked and callers must pass their own size
    // along. Growing refills it from the same seed, which keeps the shorter prefixes unchanged,
    // but it can move the data and invalidate pointers from earlier calls.
    if (data.size() < size) {
        std::mt19937 rng(1);
        data.resize(size);
        for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(rng());
    }
    return data;
}

std::uint32_t run(Engine engine, const std::uint8_t* data, std::size_t size) {
    switch (engine) {
        case Engine::Reference:
            // crcUpdatePath works on the raw CRC state, so the all-ones start value and the final
            // inversion are supplied here. crcCalc and lzma_crc32 return the finished value, which
            // makes all five results comparable.
            return ~qv::crcUpdatePath(qv::CrcPath::Reference, 0xFFFFFFFFu, data, size);
        case Engine::Slicing:
            return ~qv::crcUpdatePath(qv::CrcPath::Slicing, 0xFFFFFFFFu, data, size);
        case Engine::Clmul:
            return ~qv::crcUpdatePath(qv::CrcPath::Clmul, 0xFFFFFFFFu, data, size);
        case Engine::Calc:
            return qv::crcCalc(data, size);
        case Engine::Liblzma:
            return lzma_crc32(data, size, 0);
    }
    return 0;
}

void benchCrc(benchmark::State& state, Engine engine) {
    qv::crcGenerateTables();
    // Checked before the first run, since this path needs a CPU instruction that may be absent.
    if (engine == Engine::Clmul && !qv::crcPathAvailable(qv::CrcPath::Clmul)) {
        state.SkipWithError("no carry-less multiply on this CPU");
        return;
    }
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::uint8_t* data = buffer(size).data();
    // Compared once, outside the timed loop, so a wrong engine reports an error rather than a
    // speed and the check costs no measured time.
    if (run(engine, data, size) != run(Engine::Reference, data, size)) {
        state.SkipWithError("CRC differs from the reference");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(run(engine, data, size));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void registerAll() {
    const struct {
        const char* name;
        Engine engine;
    } engines[] = {{"reference", Engine::Reference},
                   {"slicing", Engine::Slicing},
                   {"clmul", Engine::Clmul},
                   {"crcCalc", Engine::Calc},
                   {"liblzma", Engine::Liblzma}};

    for (const auto& e : engines) {
        // Copied so that the lambda captures a value: the benchmarks run after this function has
        // returned, when the local array and e no longer exist.
        const Engine engine = e.engine;
        benchmark::RegisterBenchmark((std::string("Crc32/") + e.name).c_str(),
                                     [engine](benchmark::State& s) { benchCrc(s, engine); })
            ->Arg(4 << 10)
            ->Arg(64 << 10)
            ->Arg(1 << 20)
            ->Arg(64 << 20);
    }
}

// The comma expression runs registerAll during static initialization and yields true; the variable
// exists only to trigger that call.
const bool registered = (registerAll(), true);

}  // namespace
