#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qv::test {

struct CliResult {
    std::string output;       // whole standard output
    std::string afterBanner;  // standard output without the banner
    int exitStatus = -1;
};

// The qvdec binary named by QVDEC_BINARY (set by the build for every test).
std::filesystem::path qvdecBinary();

// Runs qvdec with `args` in `workDir`, with standard input closed.
CliResult runQvdec(const std::vector<std::string>& args, const std::filesystem::path& workDir);

// A fresh empty directory under the system's temporary directory, removed
// when the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> readFile(const std::filesystem::path& path);

// Every file and directory below `root`: relative path -> content, with
// directories as "<dir>".
std::map<std::string, std::string> snapshotTree(const std::filesystem::path& root);

}  // namespace qv::test
