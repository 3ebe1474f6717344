/*
 * Runs the qvdec program for tests and collects what it prints, and offers helpers for temporary
 * directories and file contents. The simple runner builds a quoted shell command and reads it
 * through popen. The other forks, lets the child arrange its own descriptors, limits and user
 * before exec, and reads a pipe or pseudo-terminal in the parent until the output ends or the
 * deadline passes. Both turn the wait status into an exit status, with -1 for a child that did not
 * exit normally, and strip the banner from a copy of the output.
 */
#include "tests/support/cli_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace qv::test {

namespace fs = std::filesystem;

namespace {

// Within single quotes the shell treats nothing but the closing quote as special, so a quote in
// the text closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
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

// Standard output without the banner (a line break, a title line, an empty line).
std::string withoutBanner(const std::string& output) {
    // The search starts at 1 so that the leading line break cannot count as the first half of the
    // empty line. Output without this shape is returned whole.
    const std::size_t end = output.find("\n\n", 1);
    return output.size() > 0 && output[0] == '\n' && end != std::string::npos
               ? output.substr(end + 2)
               : output;
}

// The child's side: only async-signal-safe calls until exec.
[[noreturn]] void execChild(char* const* argv, const fs::path& workDir, const ChildOptions& options,
                            int outputFd, const char* terminal) {
    int fd = outputFd;
    if (options.output == ChildOutput::Terminal) {
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the child.
        fd = ::open(terminal, O_RDWR | O_NOCTTY);
        termios mode{};
        if (fd >= 0 && tcgetattr(fd, &mode) == 0) {
            mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // no "\r" before "\n"
            (void)tcsetattr(fd, TCSANOW, &mode);
        }
    } else if (options.output == ChildOutput::File) {
        fd = ::open(options.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (fd < 0 || null < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(null, STDIN_FILENO) < 0 ||
        dup2(null, STDERR_FILENO) < 0 || chdir(workDir.c_str()) != 0)
        _exit(127);
    // Both the soft and the hard limit are set, so an unprivileged child cannot raise it again.
    // This comes before the user change, while the process still has its original rights.
    if (options.fileSizeLimit) {
        const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (options.user &&
        (setgroups(0, nullptr) != 0 || setgid(*options.user) != 0 || setuid(*options.user) != 0))
        _exit(127);
    // An ignored signal stays ignored across exec, so the default action is restored explicitly.
    std::signal(SIGXFSZ, SIG_DFL);
    execv(argv[0], argv);
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
}

}  // namespace

ChildResult runQvdecChild(const std::vector<std::string>& args, const fs::path& workDir,
                          const ChildOptions& options) {
    ChildResult result;
    int readFd = -1;
    int writeFd = -1;
    std::string terminal;
    if (options.output == ChildOutput::Pipe) {
        int fds[2];
        if (pipe(fds) != 0) return result;
        readFd = fds[0];
        writeFd = fds[1];
    } else if (options.output == ChildOutput::Terminal) {
        readFd = posix_openpt(O_RDWR | O_NOCTTY);
        if (readFd < 0 || grantpt(readFd) != 0 || unlockpt(readFd) != 0) return result;
        terminal = ptsname(readFd);
    }
    // The strings and the pointer array are built before fork, because allocating memory in the
    // child is not async-signal-safe. argv points into binary and args, which must outlive the
    // exec.
    const std::string binary =
        options.binary.empty() ? qvdecBinary().string() : options.binary.string();
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (readFd >= 0) ::close(readFd);
        execChild(argv.data(), workDir, options, writeFd, terminal.c_str());
    }
    // The parent's copy of the write end has to be closed, or read would never report the end of
    // the output.
    if (writeFd >= 0) ::close(writeFd);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    int status = 0;
    bool reaped = false;
    // Read until the output ends (a terminal reports EIO once the child is
    // gone), or until the deadline.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        // With output going to a file there is no descriptor to watch, so the child is polled
        // every 10 ms.
        if (readFd < 0) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                reaped = true;
                break;
            }
            usleep(10'000);
            continue;
        }
        pollfd wanted{readFd, POLLIN, 0};
        // Waits at most 100 ms at a time, then the deadline is checked again.
        const int ready = poll(&wanted, 1, static_cast<int>(std::min<long>(left.count(), 100)));
        if (ready < 0) break;
        if (ready == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(readFd, buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    if (readFd >= 0) ::close(readFd);
    if (result.timedOut) ::kill(pid, SIGKILL);
    // Collects the child unless the file branch already did; a second waitpid would find no such
    // child and leave status without a new value.
    if (!reaped) waitpid(pid, &status, 0);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.afterBanner = withoutBanner(result.output);
    return result;
}

// A relative path is resolved after the change to workDir. A bare name is looked up in PATH by the
// shell of runQvdec, but not by the execv of runQvdecChild.
fs::path qvdecBinary() {
    const char* path = std::getenv("QVDEC_BINARY");
    return path != nullptr ? fs::path(path) : fs::path("qvdec");
}

CliResult runQvdec(const std::vector<std::string>& args, const fs::path& workDir) {
    // exec replaces the shell, so the status from pclose is that of qvdec itself.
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
    result.afterBanner = withoutBanner(result.output);
    return result;
}

TempDir::TempDir() {
    std::random_device device;
    for (;;) {
        path_ = fs::temp_directory_path() /
                ("qvdec-test-" + std::to_string(::getpid()) + "-" + std::to_string(device()));
        std::error_code error;
        // create_directory returns false when the name already exists, so another random number is
        // tried and an existing directory is never taken over.
        if (fs::create_directory(path_, error)) break;
    }
}

TempDir::~TempDir() {
    std::error_code error;
    // The overload with an error code reports failure without throwing a filesystem error out of
    // the destructor.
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
