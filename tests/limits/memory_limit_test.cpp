// unqv -M: a folder whose coders need more than the limit is refused before
// anything is allocated for it, and nothing of it is written.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/archive_writer.h"
#include "tests/support/cli_runner.h"
#include "tests/support/folder_encoders.h"
#include "unqv/unqv_options.h"

namespace {

using namespace qv::test;
namespace fs = std::filesystem;

struct Result {
    std::string err;
    int status = -1;
};

std::string quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

Result runUnqv(const std::vector<std::string>& args, const fs::path& dir) {
    TempDir capture;
    std::string command = "cd " + quoted(dir.string()) + " && exec " + quoted(UNQV_BINARY);
    for (const std::string& arg : args) command += " " + quoted(arg);
    command += " </dev/null >/dev/null 2>" + quoted((capture.path() / "err").string());
    const int status = std::system(command.c_str());
    const Bytes err = readFile(capture.path() / "err");
    return {std::string(err.begin(), err.end()), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(UnqvMemoryLimit, SizesTakeSuffixes) {
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t size;
    };

    const Case cases[] = {
        {"0", true, 0},
        {"4096", true, 4096},
        {"64K", true, 64u << 10},
        {"3m", true, 3u << 20},
        {"2G", true, 2ull << 30},
        {"16MiB", true, 16u << 20},
        {"1KB", true, 1024},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"17179869184G", false, 0},  // 2^34 GiB overflows
        {"", false, 0},
        {"K", false, 0},
        {"-1", false, 0},
        {"12T", false, 0},
        {"5Mx", false, 0},
        {"1 M", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint64_t size = 12345;
        EXPECT_EQ(qv::parseSize(c.text, size), c.ok);
        if (c.ok) {
            EXPECT_EQ(size, c.size);
        }
    }
}

// A PPMd folder takes its model size whatever its output, and a folder of
// the x86 converter over LZMA takes its dictionary (up to the output size)
// plus the stage between them.
TEST(UnqvMemoryLimit, RefusesAFolderOverTheLimitAndWritesNothingOfIt) {
    TempDir work;
    const Bytes text = bytesOf(std::string(3000, 'a') + "some text to model, some text to model");
    Bytes code(300000);
    for (std::size_t i = 0; i < code.size(); ++i)
        code[i] = static_cast<std::uint8_t>(i % 5 == 0 ? 0xE8 : (i * 131) >> 3);
    // A refused folder ends the run, so the smaller one comes first.
    ArchiveBuilder b;
    b.setEncoder(
         branchFolderEncoder(OracleBranch::X86, OracleCoder::Lzma1, {.dictionarySize = 1u << 20}))
        .addFile("code.bin", code);
    b.startFolder(ppmdFolderEncoder(6, 16u << 20)).addFile("model.txt", text);
    writeFile(work.path() / "a.qv", b.build());

    struct Case {
        std::vector<std::string> limit;
        int status;
        bool model;  // model.txt extracted
        bool code;
    };

    const Case cases[] = {
        {{}, 0, true, true},
        {{"-M", "0"}, 0, true, true},
        {{"-M", "64M"}, 0, true, true},
        {{"-M8M"}, 2, false, true},         // under the model, over the dictionary
        {{"-M", "300K"}, 2, false, false},  // under both
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit.empty() ? "none" : c.limit.back());
        const fs::path out = work.path() / "out";
        fs::remove_all(out);
        std::vector<std::string> args = c.limit;
        args.insert(args.end(), {"-q", "-d", out.string(), (work.path() / "a.qv").string()});
        const Result r = runUnqv(args, work.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(fs::exists(out / "model.txt"), c.model);
        EXPECT_EQ(fs::exists(out / "code.bin"), c.code);
        if (c.status != 0) {
            EXPECT_NE(r.err.find("can not allocate memory"), std::string::npos);
        }
        // Nothing half-written stays behind.
        for (const auto& entry : fs::directory_iterator(out))
            EXPECT_NE(entry.path().filename().string().rfind(".unqv-", 0), 0u);
        // Testing is refused the same way.
        std::vector<std::string> testArgs = c.limit;
        testArgs.insert(testArgs.end(), {"-t", "-q", (work.path() / "a.qv").string()});
        EXPECT_EQ(runUnqv(testArgs, work.path()).status, c.status);
    }
    EXPECT_EQ(runUnqv({"-M", "lots", "a.qv"}, work.path()).status, 3);
    EXPECT_EQ(runUnqv({"a.qv", "-M"}, work.path()).status, 3);
}

}  // namespace
