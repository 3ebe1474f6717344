/*
 * Runs a program as a child process with its standard output on a pipe, collects that output, and
 * reports exit status, peak memory and elapsed time. The parent reads the pipe to its end before
 * it reaps the child, because a child that fills the pipe would otherwise block while the parent
 * waits for it. A failed pipe or fork returns a result with nothing measured.
 */
#include "tests/support/measured_run.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace qv::test {

MeasuredRun runMeasured(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const std::filesystem::path& workDir) {
    MeasuredRun run;
    std::vector<std::string> argStrings{program.string()};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // These pointers lead into argStrings, which must stay unchanged until execv has used them.
    std::vector<char*> argv;
    for (std::string& arg : argStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string dir = workDir.string();

    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return run;
    const auto start = std::chrono::steady_clock::now();
    // The child's peak resident size includes what it inherits at the fork:
    // give the test's freed heap back to the system first.
    malloc_trim(0);
    const pid_t child = fork();
    if (child < 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return run;
    }
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(null, 0);
        dup2(null, 2);
        dup2(pipeEnds[1], 1);
        close(pipeEnds[0]);
        // After the chdir a relative program path is resolved from workDir. execv returns on
        // failure alone, and the child then ends with status 127.
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While the parent held this write end open, read would never report end of file.
    close(pipeEnds[1]);
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        run.result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeEnds[0]);
    int status = 0;

    struct rusage usage {};

    if (wait4(child, &status, 0, &usage) == child) {
        run.result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.peakResidentBytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // KiB
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The banner is a line break, a title line and an empty line.
    const std::string& out = run.result.output;
    // Starting at 1 skips the leading line break: "\nTitle\n\nrest" gives "rest", and output
    // without this shape is kept whole.
    const std::size_t end = out.find("\n\n", 1);
    run.result.afterBanner =
        !out.empty() && out[0] == '\n' && end != std::string::npos ? out.substr(end + 2) : out;
    return run;
}

MeasuredRun runQvdecMeasured(const std::vector<std::string>& args,
                             const std::filesystem::path& workDir) {
    return runMeasured(qvdecBinary(), args, workDir);
}

}  // namespace qv::test
