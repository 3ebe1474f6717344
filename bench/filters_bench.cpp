// Throughput of the branch converters and the BCJ2 decoder over executable
// code of this machine (or synthetic code where none is found).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "filters/bcj2_decoder.h"
#include "filters/branch_converters.h"
#include "tests/support/bcj2_test_encoder.h"
#include "tests/support/branch_oracle.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t DataSize = 8u << 20;

// Executables concatenated up to DataSize, topped up with random bytes.
const Bytes& executableData() {
    static const Bytes data = [] {
        Bytes bytes;
        const char* const paths[] = {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/bin/bash",
                                     "/usr/bin/cmake", "/usr/bin/ls"};
        for (const char* path : paths) {
            std::ifstream in(path, std::ios::binary);
            bytes.insert(bytes.end(), std::istreambuf_iterator<char>(in),
                         std::istreambuf_iterator<char>());
            if (bytes.size() >= DataSize) break;
        }
        std::mt19937 rng(1);
        while (bytes.size() < DataSize) bytes.push_back(static_cast<std::uint8_t>(rng()));
        bytes.resize(DataSize);
        return bytes;
    }();
    return data;
}

// Words of which about one in eight is a BL instruction.
const Bytes& armData() {
    static const Bytes data = [] {
        std::mt19937 rng(2);
        Bytes bytes(DataSize);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = (i % 4 == 3 && rng() % 8 == 0) ? 0xEB : static_cast<std::uint8_t>(rng());
        return bytes;
    }();
    return data;
}

void benchConverter(benchmark::State& state, void (*convert)(std::uint8_t*, std::uint32_t),
                    qv::test::BranchFilter filter, const Bytes& original) {
    Bytes converted;
    if (!qv::test::branchOracleConvert(filter, original, converted)) {
        state.SkipWithError("liblzma conversion failed");
        return;
    }
    Bytes work(converted.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), converted.data(), converted.size());
        state.ResumeTiming();
        convert(work.data(), static_cast<std::uint32_t>(work.size()));
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    if (work != original) state.SkipWithError("conversion did not restore the code");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(work.size()));
}

void BM_ConvertX86(benchmark::State& state) {
    benchConverter(state, qv::convertX86Block, qv::test::BranchFilter::X86, executableData());
}

BENCHMARK(BM_ConvertX86)->Unit(benchmark::kMillisecond);

void BM_ConvertArm(benchmark::State& state) {
    benchConverter(state, qv::convertArmBlock, qv::test::BranchFilter::Arm, armData());
}

BENCHMARK(BM_ConvertArm)->Unit(benchmark::kMillisecond);

void BM_DecodeBcj2(benchmark::State& state) {
    const Bytes& code = executableData();
    const qv::test::Bcj2Streams s = qv::test::bcj2TestEncode(code);
    Bytes out(code.size());
    for (auto _ : state) {
        const qv::ResultCode result =
            qv::decodeBcj2(s.main.data(), static_cast<std::uint32_t>(s.main.size()), s.call.data(),
                           static_cast<std::uint32_t>(s.call.size()), s.jump.data(),
                           static_cast<std::uint32_t>(s.jump.size()), s.rangeCoded.data(),
                           static_cast<std::uint32_t>(s.rangeCoded.size()), out.data(),
                           static_cast<std::uint32_t>(out.size()));
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    if (out != code) state.SkipWithError("decoded bytes differ");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(out.size()));
}

BENCHMARK(BM_DecodeBcj2)->Unit(benchmark::kMillisecond);

}  // namespace
