// Peak resident memory and time of `qvdec t` and `qvdec x` on one-folder
// archives of 64 MiB, 1 GiB and 5 GiB with 1 MiB and 8 MiB dictionaries.
// The folders are periodic LZMA2 (a few MB packed whatever their size), so
// the figures show what the decoder holds, not what the data costs to decode.
//
//   qvmemprobe [path/to/qvdec] [--no-extract] [--only SIZE_MIB]
//
// qvdec defaults to QVDEC_BINARY, then ../qvdec beside this program. `x`
// writes the entries (and the spill store's temporary file) into a temporary
// directory under TMPDIR, removed after each run: the 5 GiB rows need about
// 10 GiB free there.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/archive_writer.h"
#include "tests/support/cli_runner.h"
#include "tests/support/measured_run.h"
#include "tests/support/periodic_folder.h"

namespace {

using namespace qv::test;
namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1u << 20;
constexpr std::uint64_t SpillBudgetMiB = 64;

fs::path defaultQvdec(const char* argv0) {
    if (const char* env = std::getenv("QVDEC_BINARY")) return env;
    return fs::absolute(fs::path(argv0)).parent_path().parent_path() / "qvdec";
}

// Four entries of equal size, the last one taking the rest.
std::vector<std::uint64_t> entrySizes(std::uint64_t folderSize) {
    const std::uint64_t quarter = folderSize / 4;
    return {quarter, quarter, quarter, folderSize - 3 * quarter};
}

void printRow(const char* command, std::uint64_t sizeMiB, std::uint32_t dictionaryMiB,
              const MeasuredRun& run, std::uint64_t goalMiB) {
    const double peak = static_cast<double>(run.peakResidentBytes) / MiB;
    const double mbps = static_cast<double>(sizeMiB * MiB) / 1e6 / run.seconds;
    std::printf("| %s | %llu MiB | %u MiB | %.1f | %llu | %.2f | %.0f | %s |\n", command,
                static_cast<unsigned long long>(sizeMiB), dictionaryMiB, peak,
                static_cast<unsigned long long>(goalMiB), run.seconds, mbps,
                run.result.exitStatus == 0 ? "ok" : "FAILED");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path qvdec;
    bool extract = true;
    std::uint64_t only = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-extract") == 0) {
            extract = false;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = std::strtoull(argv[++i], nullptr, 10);
        } else {
            qvdec = argv[i];
        }
    }
    if (qvdec.empty()) qvdec = defaultQvdec(argv[0]);
    if (!fs::exists(qvdec)) {
        std::fprintf(stderr, "qvdec not found at %s\n", qvdec.c_str());
        return 1;
    }
    std::printf("qvdec: %s\n\n", qvdec.c_str());
    std::printf("| command | folder | dictionary | peak MiB | goal MiB | seconds | MB/s | |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    int failures = 0;
    for (const std::uint64_t sizeMiB :
         {std::uint64_t{64}, std::uint64_t{1024}, std::uint64_t{5120}}) {
        if (only != 0 && only != sizeMiB) continue;
        for (const std::uint32_t dictionaryMiB : {1u, 8u}) {
            const std::uint64_t size = sizeMiB * MiB;
            const PeriodicFolderPlan plan{
                .folderSize = size,
                .entrySizes = entrySizes(size),
                .dictionarySize = dictionaryMiB * static_cast<std::uint32_t>(MiB)};
            const TempDir archiveDir;
            const fs::path archive = archiveDir.path() / "probe.qv";
            writeFile(archive, encodeArchive(periodicArchive(plan)));
            {
                const TempDir work;
                const MeasuredRun run = runMeasured(qvdec, {"t", archive.string()}, work.path());
                printRow("t", sizeMiB, dictionaryMiB, run, dictionaryMiB + 8);
                failures += run.result.exitStatus != 0;
            }
            if (extract) {
                const TempDir work;
                const MeasuredRun run = runMeasured(qvdec, {"x", archive.string()}, work.path());
                printRow("x", sizeMiB, dictionaryMiB, run, dictionaryMiB + SpillBudgetMiB + 8);
                failures += run.result.exitStatus != 0;
            }
        }
    }
    return failures == 0 ? 0 : 1;
}
