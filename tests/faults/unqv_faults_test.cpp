// unqv extracting with its k-th file creation, write, close or rename failing,
// for every k that a clean run reaches: the run reports the file and exits
// with status 4, every other file is extracted whole, a file already in place
// keeps its content, and no temporary file or descriptor stays behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "unqv/output_tree.h"
#include "unqv/unqv_run.h"

namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// Calls is both the number of kinds, which sizes the arrays, and the kind to pass when no call
// should fail, since no hook ever asks about it.
enum Call : int { Create, Write, Close, Rename, Calls };

const char* const CallNames[Calls] = {"create", "write", "close", "rename"};

// ops must stay the first member: each hook gets only a pointer to it, and fails() casts that
// pointer back to the whole struct. at counts from 1; with 0 nothing fails, as a counter is raised
// before it is compared.
struct FaultyCalls {
    qv::OutputCalls ops;
    std::array<int, Calls> calls{};
    int kind = Calls;
    int at = 0;
};

// Counts the call whatever its kind, so a run without a fault still reports how often each kind
// was made. With kind Write and at 2, the first write compares 1 and goes through, the second
// compares 2 and fails, and the third goes through again: a run has at most one fault.
bool fails(qv::OutputCalls* self, Call call) {
    auto& f = *reinterpret_cast<FaultyCalls*>(self);
    return ++f.calls[call] == f.at && f.kind == call;
}

qv::OutputCalls& system() {
    return qv::systemOutputCalls();
}

int faultyCreate(qv::OutputCalls* self, int directory, const char* name) {
    if (fails(self, Create)) {
        errno = EACCES;
        return -1;
    }
    // The real table is passed on in place of self, so the system call sees its own OutputCalls
    // and not the faulty one.
    return system().create(&system(), directory, name);
}

ssize_t faultyWrite(qv::OutputCalls* self, int fd, const void* data, std::size_t size) {
    if (fails(self, Write)) {
        errno = ENOSPC;
        return -1;
    }
    return system().write(&system(), fd, data, size);
}

// The real close comes before the simulated failure; otherwise the hook itself would leak a
// descriptor and trip the count in extract().
int faultyClose(qv::OutputCalls* self, int fd) {
    const int rc = system().close(&system(), fd);  // the descriptor goes whatever close says
    if (fails(self, Close)) {
        errno = EIO;
        return -1;
    }
    return rc;
}

// On a simulated failure nothing is renamed, so the file is still there under from and it is up to
// the caller to remove it.
int faultyRename(qv::OutputCalls* self, int directory, const char* from, const char* to) {
    if (fails(self, Rename)) {
        errno = EXDEV;
        return -1;
    }
    return system().rename(&system(), directory, from, to);
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keys are paths relative to root, so trees of different runs compare directly. Directories are
// entries too, which makes a lost or extra one show up.
Tree snapshot(const fs::path& root) {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        tree[fs::relative(entry.path(), root).string()] =
            entry.is_directory() ? "<dir>" : slurp(entry.path());
    return tree;
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    // The iterator's own descriptor is counted as well. That does no harm, as the result is only
    // compared with another count taken the same way.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

struct Outcome {
    int status = -1;
    std::string err;
    Tree tree;
    std::array<int, Calls> calls{};
};

const char* const OldContent = "kept unless replaced whole";

// `unqv -o -q -d out ARCHIVE` with three.txt already in out/.
Outcome extract(const fs::path& scratch, int kind, int at) {
    const fs::path out = scratch / "out";
    // Each run starts from an empty directory, so nothing an earlier fault left can hide or
    // imitate a result of this one.
    fs::remove_all(out);
    fs::create_directory(out);
    std::ofstream(out / "three.txt") << OldContent;
    FaultyCalls calls{.ops = {.create = faultyCreate,
                              .write = faultyWrite,
                              .close = faultyClose,
                              .rename = faultyRename},
                      .kind = kind,
                      .at = at};
    std::string outArg = out.string();
    std::string archive = UNQV_FAULT_ARCHIVE;
    char* argv[] = {const_cast<char*>("unqv"),
                    const_cast<char*>("-oq"),
                    const_cast<char*>("-d"),
                    outArg.data(),
                    archive.data(),
                    nullptr};
    const std::size_t descriptors = openDescriptors();
    // Text still buffered from before the run would otherwise end up in the capture file.
    std::fflush(stderr);
    const int savedErr = dup(STDERR_FILENO);
    const int capture =
        open((scratch / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(capture, STDERR_FILENO);
    Outcome outcome;
    outcome.status = qv::runUnqv(5, argv, calls.ops);
    // Must come before stderr is restored, or buffered messages of the run would miss the capture
    // file.
    std::fflush(stderr);
    dup2(savedErr, STDERR_FILENO);
    close(savedErr);
    close(capture);
    // savedErr and capture were opened after the first count and are closed by now, so any
    // difference comes from the run.
    EXPECT_EQ(openDescriptors(), descriptors) << "a descriptor stays open";
    outcome.err = slurp(scratch / "err");
    outcome.tree = snapshot(out);
    outcome.calls = calls.calls;
    return outcome;
}

TEST(UnqvFaults, AFailingWriteOrRenameLosesOnlyThatFile) {
    const fs::path scratch =
        fs::temp_directory_path() / ("unqv-faults-" + std::to_string(getpid()));
    fs::create_directories(scratch);
    // Kind Calls matches no hook: this run only counts the calls and gives the tree the others are
    // compared with.
    const Outcome clean = extract(scratch, Calls, 0);
    ASSERT_EQ(clean.status, 0) << clean.err;
    ASSERT_EQ(clean.tree.size(), 5u);
    ASSERT_NE(clean.tree.at("three.txt"), OldContent);
    for (int kind = 0; kind < Calls; ++kind) {
        // With a count of 0 the loop below would pass without testing anything.
        ASSERT_GT(clean.calls[kind], 0) << CallNames[kind];
        for (int k = 1; k <= clean.calls[kind]; ++k) {
            SCOPED_TRACE(std::string(CallNames[kind]) + " " + std::to_string(k));
            const Outcome run = extract(scratch, kind, k);
            EXPECT_EQ(run.status, 4) << run.err;
            const char* message = kind == Create ? "can not create file" : "can not write";
            EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
            // One file is missing or, for three.txt, not replaced; the rest are whole.
            int lost = 0;
            for (const auto& [path, content] : clean.tree) {
                const auto it = run.tree.find(path);
                if (it != run.tree.end() && it->second == content) continue;
                ++lost;
                if (path == "three.txt") {
                    EXPECT_TRUE(it != run.tree.end() && it->second == OldContent);
                } else {
                    EXPECT_TRUE(it == run.tree.end()) << path << " is partly written";
                }
            }
            EXPECT_EQ(lost, 1);
            // The loop above can't see extra entries, such as a temporary file, so the comparison
            // is also made the other way round.
            for (const auto& [path, content] : run.tree)
                EXPECT_TRUE(clean.tree.count(path)) << path << " stays behind";
        }
    }
    fs::remove_all(scratch);
}

}  // namespace
