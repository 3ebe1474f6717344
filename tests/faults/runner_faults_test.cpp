// `t` and `x` through the runner on archives of every method and graph, with
// the k-th call of one kind failing for every k that a clean run reaches. Each
// run must end in that kind's code, release every block, close every
// descriptor, and leave nothing but a prefix of the clean run's files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/command_runner.h"
#include "app/entry_names.h"
#include "base/file_io.h"
#include "base/spill_store.h"
#include "tests/support/archive_writer.h"
#include "tests/support/cli_runner.h"
#include "tests/support/folder_encoders.h"
#include "tests/support/test_allocators.h"

namespace {

using namespace qv::test;
using qv::ResultCode;
namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

enum Fault : int { Alloc, Read, Seek, Open, Write, Close, SpillOpen, SpillWrite, SpillRead, Kinds };

const char* const FaultNames[Kinds] = {"alloc", "read",       "seek",        "open",      "write",
                                       "close", "spill open", "spill write", "spill read"};

// Counts the calls of every kind and fails call `at` of kind `kind`.
struct Faults {
    std::array<std::uint64_t, Kinds> calls{};
    int kind = Kinds;
    std::uint64_t at = 0;

    bool fail(Fault f) { return ++calls[f] == at && kind == f; }
};

struct FaultyArchive {
    qv::FileInputStream stream;  // first member: what the runner reads
    qv::SeekableInput real;
    Faults* faults;
};

ResultCode archiveRead(qv::SeekableInput* self, std::uint8_t* buffer, std::uint32_t& size) {
    auto& a = *reinterpret_cast<FaultyArchive*>(self);
    if (a.faults->fail(Read)) return ResultCode::ReadError;
    return a.real.read(self, buffer, size);
}

ResultCode archiveSeek(qv::SeekableInput* self, std::int64_t& position, qv::SeekOrigin origin) {
    auto& a = *reinterpret_cast<FaultyArchive*>(self);
    if (a.faults->fail(Seek)) return static_cast<ResultCode>(-1);  // the runtime's value
    return a.real.seek(self, position, origin);
}

struct FaultyFiles {
    qv::OutputFileOps ops;
    Faults* faults;
};

int filesOpen(qv::OutputFileOps* self, qv::FileHandle& handle, const std::uint16_t* name,
              const qv::FileIdentity& keep) {
    if (reinterpret_cast<FaultyFiles*>(self)->faults->fail(Open)) return EACCES;
    return qv::openOutputFile(handle, name, keep);
}

int filesWrite(qv::OutputFileOps* self, qv::FileHandle& handle, const std::uint8_t* data,
               std::size_t& size) {
    if (reinterpret_cast<FaultyFiles*>(self)->faults->fail(Write)) {
        size /= 2;  // a short write, as on a full disk
        (void)qv::fileWrite(handle, data, size);
        return ENOSPC;
    }
    return qv::fileWrite(handle, data, size);
}

int filesClose(qv::OutputFileOps* self, qv::FileHandle& handle) {
    const int rc = qv::fileClose(handle);  // the stream goes whatever close says
    return reinterpret_cast<FaultyFiles*>(self)->faults->fail(Close) ? EIO : rc;
}

struct FaultySpill {
    qv::SpillFileOps ops;
    Faults* faults;
};

int spillOpen(qv::SpillFileOps* self, const char* directory) {
    if (reinterpret_cast<FaultySpill*>(self)->faults->fail(SpillOpen)) return -1;
    return open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

ssize_t spillWriteAt(qv::SpillFileOps* self, int file, const std::uint8_t* data, std::size_t size,
                     std::uint64_t offset) {
    if (reinterpret_cast<FaultySpill*>(self)->faults->fail(SpillWrite)) return -1;
    return pwrite(file, data, size, static_cast<off_t>(offset));
}

ssize_t spillReadAt(qv::SpillFileOps* self, int file, std::uint8_t* buffer, std::size_t size,
                    std::uint64_t offset) {
    if (reinterpret_cast<FaultySpill*>(self)->faults->fail(SpillRead)) return -1;
    return pread(file, buffer, size, static_cast<off_t>(offset));
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

struct Outcome {
    ResultCode result = ResultCode::Ok;
    std::string out;
    Tree tree;  // what the run left in its directory
    std::uint64_t allocations = 0;
    Faults faults;
};

// Runs `command` on scratch/archive.qv in a fresh scratch/work. Everything the
// run leaves outside work/ is a fault.
Outcome runOnce(const fs::path& scratch, const char* command, int kind, std::uint64_t at) {
    const fs::path work = scratch / "work";
    fs::remove_all(work);
    fs::create_directory(work);
    Outcome outcome;
    outcome.faults.kind = kind;
    outcome.faults.at = at;
    CountingAllocator allocator;
    if (kind == Alloc) allocator.failAtCall = at;
    const std::size_t descriptors = openDescriptors();
    FaultyArchive archive{};
    if (qv::fileOpenRead(archive.stream.file, (scratch / "archive.qv").c_str()) != 0) {
        ADD_FAILURE() << "archive not opened";
        return outcome;
    }
    qv::fileInputStreamBind(archive.stream);
    archive.real = archive.stream.ops;
    archive.stream.ops = {.read = archiveRead, .seek = archiveSeek};
    archive.faults = &outcome.faults;
    FaultyFiles files{.ops = {.open = filesOpen, .write = filesWrite, .close = filesClose},
                      .faults = &outcome.faults};
    FaultySpill spill{.ops = {.open = spillOpen, .writeAt = spillWriteAt, .readAt = spillReadAt},
                      .faults = &outcome.faults};

    const fs::path previous = fs::current_path();
    fs::current_path(work);
    std::fflush(stdout);
    const int savedOut = dup(STDOUT_FILENO);
    const int capture =
        open((scratch / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(capture, STDOUT_FILENO);
    // A budget of 0 puts every extracted byte in the spill file.
    outcome.result =
        qv::runCommand(command, archive.stream, allocator.allocator(), allocator.allocator(),
                       {.spillBudget = 0, .outputFiles = &files.ops, .spillFiles = &spill.ops});
    std::fflush(stdout);
    dup2(savedOut, STDOUT_FILENO);
    close(savedOut);
    close(capture);
    fs::current_path(previous);
    (void)qv::fileClose(archive.stream.file);

    const Bytes out = readFile(scratch / "out");
    outcome.out.assign(out.begin(), out.end());
    outcome.tree = snapshotTree(work);
    outcome.allocations = allocator.calls;
    EXPECT_TRUE(allocator.balanced())
        << allocator.allocations << " blocks, " << allocator.frees << " freed";
    EXPECT_EQ(openDescriptors(), descriptors) << "a descriptor stays open";
    for (const auto& entry : fs::directory_iterator(scratch)) {
        const std::string leaf = entry.path().filename().string();
        EXPECT_TRUE(leaf == "archive.qv" || leaf == "work" || leaf == "out") << leaf;
    }
    return outcome;
}

// The code a failing call of each kind must end the run with, and the
// message the runner prints for it.
struct Expected {
    ResultCode result;
    const char* message;
};

Expected expectedFor(int kind) {
    switch (kind) {
        case Alloc:
        case SpillOpen:
        case SpillWrite:
            return {ResultCode::OutOfMemory, nullptr};
        case Read:
        case SpillRead:  // the temporary file, read back
            return {ResultCode::ReadError, nullptr};
        case Seek:
            return {static_cast<ResultCode>(-1), nullptr};
        case Open:
            return {ResultCode::Failed, "\nERROR: can not open output file\n"};
        case Close:
            return {ResultCode::Failed, "\nERROR: can not close output file\n"};
        default:  // Write
            return {ResultCode::Failed, "\nERROR: can not write output file\n"};
    }
}

void checkFaultyRun(const Outcome& run, const Outcome& clean, int kind) {
    const Expected expected = expectedFor(kind);
    // A spill chunk that cannot be allocated sends the bytes to the file.
    const bool absorbed = kind == Alloc && run.result == ResultCode::Ok && run.tree == clean.tree;
    if (!absorbed) {
        EXPECT_EQ(qv::toInt(run.result), qv::toInt(expected.result)) << run.out;
    }
    if (expected.message != nullptr) {
        EXPECT_NE(run.out.find(expected.message), std::string::npos) << run.out;
    }
    for (const auto& [path, content] : run.tree) {
        const auto it = clean.tree.find(path);
        ASSERT_NE(it, clean.tree.end()) << path << " is not the archive's";
        EXPECT_EQ(it->second.compare(0, content.size(), content), 0) << path << " is not a prefix";
    }
}

struct ArchiveCase {
    const char* name;
    FolderEncoder encoder;
};

Bytes sampleData(std::size_t size, std::uint32_t seed) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Calls and jumps every few bytes give the branch converters work.
        data[i] =
            i % 7 == 0 ? 0xE8 : static_cast<std::uint8_t>("qvdec fault "[i % 12] ^ (seed >> 29));
    }
    return data;
}

// Two folders of the method, an empty file and directories, so that `x`
// opens, writes and closes more than one file and holds more than one folder.
Bytes buildArchive(const FolderEncoder& encoder, bool packedHeader) {
    ArchiveBuilder b;
    b.setEncoder(encoder)
        .addDirectory("d")
        .addFile("d/one.bin", sampleData(3000, 1))
        .addFile("d/two.bin", sampleData(1700, 2))
        .addEmptyFile("d/empty")
        .startFolder()
        .addFile("three.bin", sampleData(2500, 3));
    b.setCrcMode(CrcMode::Both);
    if (packedHeader) b.packHeader(lzmaFolderEncoder({.dictionarySize = 1u << 16}));
    return b.build();
}

TEST(RunnerFaults, EveryFailingCallEndsInItsCodeAndLeavesNothingBehind) {
    const qv::test::OracleOptions small{.dictionarySize = 1u << 16};
    const ArchiveCase cases[] = {
        {"copy", copyFolderEncoder()},
        {"lzma", lzmaFolderEncoder(small)},
        {"lzma2", lzma2FolderEncoder(small)},
        {"ppmd", ppmdFolderEncoder(6, 1u << 20)},
        {"x86+lzma2", branchFolderEncoder(OracleBranch::X86, OracleCoder::Lzma2, small)},
        {"arm+lzma", branchFolderEncoder(OracleBranch::Arm, OracleCoder::Lzma1, small)},
        {"bcj2", bcj2FolderEncoder(lzmaFolderEncoder(small))},
    };
    TempDir scratch;
    std::uint64_t runs = 0;
    for (const ArchiveCase& c : cases) {
        for (const bool packed : {false, true}) {
            writeFile(scratch.path() / "archive.qv", buildArchive(c.encoder, packed));
            for (const char* command : {"t", "x"}) {
                SCOPED_TRACE(std::string(c.name) + (packed ? " packed " : " plain ") + command);
                const Outcome clean = runOnce(scratch.path(), command, Kinds, 0);
                ASSERT_EQ(clean.result, ResultCode::Ok) << clean.out;
                if (command[0] == 'x') {
                    ASSERT_EQ(clean.tree.size(), 5u);
                    // Every kind is reached: the spill file is used.
                    for (int kind = Alloc + 1; kind < Kinds; ++kind)
                        EXPECT_GT(clean.faults.calls[kind], 0u) << FaultNames[kind];
                } else {
                    // Testing writes nothing: no output file, and no bytes held
                    // for writing in the spill file.
                    for (int kind = Open; kind < Kinds; ++kind)
                        EXPECT_EQ(clean.faults.calls[kind], 0u) << FaultNames[kind];
                }
                for (int kind = 0; kind < Kinds; ++kind) {
                    const std::uint64_t total =
                        kind == Alloc ? clean.allocations : clean.faults.calls[kind];
                    for (std::uint64_t k = 1; k <= total; ++k) {
                        SCOPED_TRACE(std::string(FaultNames[kind]) + " " + std::to_string(k));
                        checkFaultyRun(runOnce(scratch.path(), command, kind, k), clean, kind);
                        ++runs;
                    }
                }
            }
        }
    }
    EXPECT_GT(runs, 500u);
}

}  // namespace
