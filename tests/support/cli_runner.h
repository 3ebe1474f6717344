#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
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

// How runQvdecChild sets up the child's standard output and limits.
enum class ChildOutput : std::uint8_t {
    Pipe,      // captured through a pipe
    Terminal,  // captured through a pseudo-terminal that passes bytes unchanged
    File,      // written to `outputPath`, nothing captured
};

struct ChildOptions {
    ChildOutput output = ChildOutput::Pipe;
    std::filesystem::path outputPath{};
    std::optional<std::uint64_t> fileSizeLimit{};  // RLIMIT_FSIZE in bytes
    int timeoutSeconds = 30;                       // then the child is killed
    std::optional<unsigned> user{};                // run as this user and group id (needs root)
    std::filesystem::path binary{};                // instead of qvdecBinary()
};

struct ChildResult : CliResult {
    bool timedOut = false;
    int signal = 0;  // the signal that ended the child, if one did
};

// Runs qvdec with `args` in `workDir` as a child process with standard input
// and error on /dev/null and SIGXFSZ at its default action.
ChildResult runQvdecChild(const std::vector<std::string>& args,
                          const std::filesystem::path& workDir, const ChildOptions& options);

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
