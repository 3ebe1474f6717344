// Writes the seed corpus of the whole-archive fuzz target into <dir>/archive
// (run with fuzz/corpus as <dir>): the sample archives and the coded seeds.
// A coded seed is written only after it extracts, through the whole reader, to
// exactly the entries it was built from.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fuzz_corpus/archive_seeds.h"
#include "tests/support/archive_harness.h"
#include "tests/support/sample_archives.h"

namespace {

void write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

bool extractsToItsEntries(const qv::test::ArchiveSeed& seed) {
    const qv::test::ArchiveRun run = qv::test::openAndExtractAll(seed.archive);
    if (run.result != qv::ResultCode::Ok || run.entries.size() != seed.entries.size()) return false;
    for (std::size_t i = 0; i < seed.entries.size(); ++i) {
        const qv::test::SeedEntry& expected = seed.entries[i];
        const qv::test::ExtractedEntry& got = run.entries[i];
        if (got.name != qv::test::utf16FromUtf8(expected.name) ||
            got.isDirectory != expected.isDirectory || got.data != expected.content)
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: archive_corpus_maker <corpus dir>\n");
        return 2;
    }
    const std::filesystem::path dir = std::filesystem::path(argv[1]) / "archive";
    std::filesystem::create_directories(dir);
    const std::vector<std::vector<std::uint8_t>> samples = qv::test::sampleArchives();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "sample_%02zu.qv", i);
        write(dir / name, samples[i]);
    }
    int status = 0;
    for (const qv::test::ArchiveSeed& seed : qv::test::codedArchiveSeeds()) {
        if (!extractsToItsEntries(seed)) {
            std::fprintf(stderr, "%s does not extract to its entries\n", seed.fileName.c_str());
            status = 1;
            continue;
        }
        write(dir / seed.fileName, seed.archive);
    }
    return status;
}
