// Writes the seed corpus of the whole-archive fuzz target into <dir>/archive
// (run with fuzz/corpus as <dir>): the sample archives and the coded seeds.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fuzz_corpus/archive_seeds.h"
#include "tests/support/sample_archives.h"

namespace {

void write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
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
    for (const qv::test::ArchiveSeed& seed : qv::test::codedArchiveSeeds())
        write(dir / seed.fileName, seed.archive);
    return 0;
}
