#include "tests/support/cli_runner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace qv::test {

namespace fs = std::filesystem;

namespace {

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace

fs::path qvdecBinary() {
    const char* path = std::getenv("QVDEC_BINARY");
    return path != nullptr ? fs::path(path) : fs::path("qvdec");
}

CliResult runQvdec(const std::vector<std::string>& args, const fs::path& workDir) {
    std::string command =
        "cd " + shellQuote(workDir.string()) + " && exec " + shellQuote(qvdecBinary().string());
    // Appended in two steps: prepending to a temporary trips a false -Wrestrict
    // in GCC 12 at -O3.
    for (const std::string& arg : args) {
        command += ' ';
        command += shellQuote(arg);
    }
    command += " </dev/null 2>/dev/null";
    CliResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) != 0) result.output.append(buffer, n);
    const int status = pclose(pipe);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The banner is a line break, a title line and an empty line.
    const std::size_t end = result.output.find("\n\n", 1);
    result.afterBanner =
        result.output.size() > 0 && result.output[0] == '\n' && end != std::string::npos
            ? result.output.substr(end + 2)
            : result.output;
    return result;
}

TempDir::TempDir() {
    std::random_device device;
    for (;;) {
        path_ = fs::temp_directory_path() /
                ("qvdec-test-" + std::to_string(::getpid()) + "-" + std::to_string(device()));
        std::error_code error;
        if (fs::create_directory(path_, error)) break;
    }
}

TempDir::~TempDir() {
    std::error_code error;
    fs::remove_all(path_, error);
}

void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
}

std::map<std::string, std::string> snapshotTree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        if (entry.is_directory()) {
            tree[relative] = "<dir>";
        } else {
            const std::vector<std::uint8_t> bytes = readFile(entry.path());
            tree[relative] = std::string(bytes.begin(), bytes.end());
        }
    }
    return tree;
}

}  // namespace qv::test
