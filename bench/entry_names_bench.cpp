// Cost of creating the directories of a directory entry made of one name and
// many slashes, as command x does. Directory creation must cost linear time
// in the name's length, so bytes/s should hardly change between the sizes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "app/entry_names.h"

namespace {

void BM_SlashHeavyDirectoryName(benchmark::State& state) {
    const auto slashes = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint16_t> name(slashes + 2, '/');
    name[0] = 'a';
    name.back() = 0;
    // The directory is made inside a scratch directory that is removed again.
    const std::filesystem::path before = std::filesystem::current_path();
    const std::filesystem::path scratch =
        std::filesystem::temp_directory_path() / ("qvbench-names-" + std::to_string(getpid()));
    std::filesystem::create_directory(scratch);
    std::filesystem::current_path(scratch);
    for (auto _ : state) {
        benchmark::DoNotOptimize(qv::makeParentDirectories(name.data()));
        benchmark::DoNotOptimize(qv::makeDirectory(name.data()));
    }
    std::filesystem::current_path(before);
    std::filesystem::remove_all(scratch);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (slashes + 1)));
}

BENCHMARK(BM_SlashHeavyDirectoryName)->Arg(80'000)->Arg(320'000);

}  // namespace
