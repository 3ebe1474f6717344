// unqv run as a user runs it, in temporary directories, on archives from the
// test-side writer: standard output, standard error, exit status and the tree
// it leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/archive_writer.h"
#include "tests/support/cli_runner.h"
#include "tests/support/folder_encoders.h"

namespace {

using namespace qv::test;
namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// 2024-03-01 12:00:00 in 100 ns ticks since 1601, and its Unix seconds.
constexpr std::uint64_t BaseTime = (1709294400ull + 11644473600ull) * 10000000ull;
constexpr std::int64_t BaseUnix = 1709294400;

struct Result {
    std::string out;
    std::string err;
    int status = -1;
};

std::string quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string slurp(const fs::path& path) {
    const Bytes bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Runs unqv in `dir` with standard input from /dev/null, so neither standard
// input nor standard error is a terminal.
// `prefix` runs it through another command (one that drops privileges).
Result runUnqv(const std::vector<std::string>& args, const fs::path& dir,
               const std::string& prefix = "") {
    TempDir capture;
    std::string command = "cd " + quoted(dir.string()) + " && exec " + prefix + quoted(UNQV_BINARY);
    for (const std::string& arg : args) command += " " + quoted(arg);
    command += " </dev/null >" + quoted((capture.path() / "out").string()) + " 2>" +
               quoted((capture.path() / "err").string());
    const int status = std::system(command.c_str());
    Result result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = slurp(capture.path() / "out");
    result.err = slurp(capture.path() / "err");
    return result;
}

// A work directory with the archive beside it.
struct Workspace {
    TempDir top;
    fs::path archive;
    fs::path work;

    explicit Workspace(const Bytes& bytes) {
        archive = top.path() / "archive.qv";
        work = top.path() / "work";
        writeFile(archive, bytes);
        fs::create_directory(work);
    }

    Result run(std::vector<std::string> args) const {
        args.push_back(archive.string());
        return runUnqv(args, work);
    }

    // Options, then the archive, then NAMEs.
    Result run(std::vector<std::string> args, const std::vector<std::string>& names) const {
        args.push_back(archive.string());
        args.insert(args.end(), names.begin(), names.end());
        return runUnqv(args, work);
    }

    // As a user without privileges: as root, through setpriv as nobody, with
    // the workspace opened to it; empty when that is not possible here.
    std::optional<Result> runUnprivileged(std::vector<std::string> args) const {
        std::string prefix;
        if (geteuid() == 0) {
            if (std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true "
                            ">/dev/null 2>&1") != 0)
                return std::nullopt;
            prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
            fs::permissions(top.path(),
                            fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
            fs::permissions(work, fs::perms::all);
        }
        args.push_back(archive.string());
        return runUnqv(args, work, prefix);
    }

    Tree tree() const { return snapshotTree(work); }
};

Bytes sampleTree() {
    ArchiveBuilder b;
    b.addFile("top.txt", bytesOf("top\n"))
        .addDirectory("dir")
        .addFile("dir/a.txt", bytesOf("a\n"))
        .addFile("dir/b.bin", bytesOf("b\n"))
        .addDirectory("dir/sub")
        .addFile("dir/sub/c.txt", bytesOf("c\n"))
        .addEmptyFile("empty");
    return b.setCrcMode(CrcMode::Both).build();
}

const Tree SampleFiles = {{"top.txt", "top\n"}, {"dir", "<dir>"},     {"dir/a.txt", "a\n"},
                          {"dir/b.bin", "b\n"}, {"dir/sub", "<dir>"}, {"dir/sub/c.txt", "c\n"},
                          {"empty", ""}};

// Two files in one Copy folder with entry CRCs; the first byte of "one" is damaged.
Bytes damagedFirstEntry() {
    ArchiveBuilder b;
    b.addFile("one", bytesOf("first")).addFile("two", bytesOf("second"));
    Bytes archive = b.setCrcMode(CrcMode::Entries).build();
    archive[32] ^= 0xFF;
    return archive;
}

TEST(Unqv, UsageVersionAndArgumentErrors) {
    TempDir dir;
    const Result none = runUnqv({}, dir.path());
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out.rfind("Usage: unqv", 0), 0u);
    const Result help = runUnqv({"--help"}, dir.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, none.out);
    const Result version = runUnqv({"--version"}, dir.path());
    EXPECT_EQ(version.out, "unqv 1.0.0\n");
    EXPECT_EQ(version.status, 0);

    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };

    const Case cases[] = {
        {{"-Z", "a.qv"}, 3, "unknown option -Z"},
        {{"--what", "a.qv"}, 3, "unknown option --what"},
        {{"-o"}, 3, "no archive given"},
        {{"-d"}, 3, "-d needs a directory"},
        {{"missing.qv"}, 4, "can not open missing.qv: No such file or directory\n"},
        {{"."}, 4, "can not open .: Is a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Result r = runUnqv(c.args, dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // After --, arguments that begin with "-" are the archive and the names.
    TempDir dashes;
    writeFile(dashes.path() / "-a.qv",
              ArchiveBuilder().addFile("-n", bytesOf("n")).addFile("o", bytesOf("o")).build());
    const Result ended = runUnqv({"-q", "--", "-a.qv", "-n"}, dashes.path());
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(slurp(dashes.path() / "-n"), "n");
    EXPECT_FALSE(fs::exists(dashes.path() / "o"));
    Workspace notArchive(bytesOf("plain text that is long enough to be a start header"));
    const Result r = notArchive.run({});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("not an archive"), std::string::npos);
}

TEST(Unqv, ExtractsWithPathsOrFlat) {
    Workspace w(sampleTree());
    const Result r = w.run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");  // no progress line: standard error is not a terminal
    EXPECT_EQ(r.out,
              "  extracting: top.txt\n    creating: dir/\n  extracting: dir/a.txt\n"
              "  extracting: dir/b.bin\n    creating: dir/sub/\n  extracting: dir/sub/c.txt\n"
              "  extracting: empty\n");
    EXPECT_EQ(w.tree(), SampleFiles);

    Workspace flat(sampleTree());
    const Result j = flat.run({"-j", "-q"});
    EXPECT_EQ(j.status, 0);
    EXPECT_EQ(j.out, "");
    EXPECT_EQ(flat.tree(), (Tree{{"top.txt", "top\n"},
                                 {"a.txt", "a\n"},
                                 {"b.bin", "b\n"},
                                 {"c.txt", "c\n"},
                                 {"empty", ""}}));
}

TEST(Unqv, TargetDirectoryIsCreatedAndHoldsEverything) {
    Workspace w(sampleTree());
    const Result r = w.run({"-q", "-d", "out/deeper"});
    EXPECT_EQ(r.status, 0);
    Tree expected;
    expected["out"] = "<dir>";
    expected["out/deeper"] = "<dir>";
    for (const auto& [path, content] : SampleFiles) expected["out/deeper/" + path] = content;
    EXPECT_EQ(w.tree(), expected);
    // The attached form -dDIR.
    Workspace attached(sampleTree());
    EXPECT_EQ(attached.run({"-qdout"}, {"top.txt"}).status, 0);
    EXPECT_EQ(attached.tree(), (Tree{{"out", "<dir>"}, {"out/top.txt", "top\n"}}));
}

TEST(Unqv, HostileNamesStayInsideTheTargetDirectory) {
    TempDir outside;
    const std::string absolute = (outside.path() / "absolute").string();
    ArchiveBuilder b;
    b.addFile(absolute, bytesOf("x"))
        .addFile("a/../../escape", bytesOf("x"))
        .addFile("../escape", bytesOf("x"))
        .addFile("..", bytesOf("x"))
        .addDirectory("d/../../up")
        .addFile("a/..b/fine", bytesOf("1"))
        .addFile("./a/b../fine", bytesOf("2"))
        .addFile(u"bad\xDC00name", bytesOf("x"));  // the library gives "bad" and marks it
    Workspace w(b.build());
    const Result r = w.run({"-q", "-d", "target"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("a/../../escape: skipped: the name leaves the target directory"),
              std::string::npos);
    EXPECT_NE(r.err.find("entry 7: skipped: its stored name can not be used"), std::string::npos)
        << r.err;
    EXPECT_EQ(w.tree(), (Tree{{"target", "<dir>"},
                              {"target/a", "<dir>"},
                              {"target/a/..b", "<dir>"},
                              {"target/a/..b/fine", "1"},
                              {"target/a/b..", "<dir>"},
                              {"target/a/b../fine", "2"}}));
    EXPECT_EQ(snapshotTree(outside.path()), Tree{});
    EXPECT_FALSE(fs::exists(w.top.path() / "escape"));
    EXPECT_FALSE(fs::exists(w.top.path() / "up"));

    // With -j only last parts are used; ".." is no file name.
    Workspace flat(b.build());
    const Result j = flat.run({"-q", "-o", "-j"});
    EXPECT_EQ(j.status, 2);
    EXPECT_NE(j.err.find("..: skipped: not a file name"), std::string::npos) << j.err;
    EXPECT_EQ(flat.tree(), (Tree{{"absolute", "x"}, {"escape", "x"}, {"fine", "2"}}));
    EXPECT_EQ(snapshotTree(outside.path()), Tree{});
    EXPECT_FALSE(fs::exists(flat.top.path() / "escape"));

    // A directory part longer than a file name can be is refused, not cut.
    Workspace tooLong(ArchiveBuilder().addFile(std::string(300, 'd') + "/f", bytesOf("x")).build());
    const Result longPart = tooLong.run({"-q"});
    EXPECT_EQ(longPart.status, 4);
    EXPECT_NE(longPart.err.find("can not create directory: File name too long"), std::string::npos)
        << longPart.err;
    EXPECT_EQ(tooLong.tree(), Tree{});
}

TEST(Unqv, NeverWritesThroughALink) {
    TempDir outside;
    writeFile(outside.path() / "victim", bytesOf("keep"));
    ArchiveBuilder b;
    b.addFile("link/file", bytesOf("through a directory link"))
        .addFile("leaf", bytesOf("replaces the link itself"));
    Workspace w(b.build());
    fs::create_directory_symlink(outside.path(), w.work / "link");
    fs::create_symlink(outside.path() / "victim", w.work / "leaf");

    // Without -o the link at "leaf" counts as an existing file.
    const Result keep = w.run({"-q"});
    EXPECT_EQ(keep.status, 4);
    EXPECT_NE(keep.err.find("link/file: can not create directory"), std::string::npos);
    EXPECT_NE(keep.err.find("leaf exists; not replaced"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(w.work / "leaf"));

    const Result replace = w.run({"-q", "-o"});
    EXPECT_EQ(replace.status, 4);
    EXPECT_FALSE(fs::is_symlink(w.work / "leaf"));
    EXPECT_EQ(slurp(w.work / "leaf"), "replaces the link itself");
    EXPECT_EQ(snapshotTree(outside.path()), (Tree{{"victim", "keep"}}));
}

TEST(Unqv, NamesSelectEntriesWithWildcards) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> files;  // what is extracted, directories aside
        int status;
    };

    const Case cases[] = {
        {{"top.txt"}, {"top.txt"}, 0},
        {{"dir/*.txt"}, {"dir/a.txt", "dir/sub/c.txt"}, 0},  // "*" crosses "/"
        {{"*.bin"}, {"dir/b.bin"}, 0},
        {{"dir/?.txt"}, {"dir/a.txt"}, 0},
        {{"dir/[ab].*"}, {"dir/a.txt", "dir/b.bin"}, 0},
        {{"dir/sub"}, {"dir/sub/c.txt"}, 0},  // a directory selects what lies under it
        {{"dir/sub/"}, {"dir/sub/c.txt"}, 0},
        {{"d?r/s[u]b"}, {"dir/sub/c.txt"}, 0},  // and so does a pattern that matches one
        {{"di"}, {}, 1},
        {{"top.txt", "nothing*"}, {"top.txt"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names[0]);
        Workspace w(sampleTree());
        const Result r = w.run({"-q"}, c.names);
        EXPECT_EQ(r.status, c.status);
        std::vector<std::string> files;
        for (const auto& [path, content] : w.tree())
            if (content != "<dir>") files.push_back(path);
        EXPECT_EQ(files, c.files);
        if (c.status == 1) {
            EXPECT_NE(r.err.find("no entry matches"), std::string::npos);
        }
    }

    // A name with wildcard characters also selects the entry stored under
    // that very name, and what lies under it, which the pattern alone misses.
    ArchiveBuilder b;
    b.addFile("a[1].txt", bytesOf("literal"))
        .addFile("a1.txt", bytesOf("matched"))
        .addFile("[d]/f", bytesOf("under"));
    Workspace w(b.build());
    const Result r = w.run({"-q"}, {"a[1].txt", "[d]"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        w.tree(),
        (Tree{
            {"a[1].txt", "literal"}, {"a1.txt", "matched"}, {"[d]", "<dir>"}, {"[d]/f", "under"}}));
}

TEST(Unqv, PipeWritesOnlyTheDataToStandardOutput) {
    Bytes binary;
    for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<std::uint8_t>(i * 7));
    ArchiveBuilder b;
    b.addFile("one", bytesOf("first\n")).addDirectory("d").addFile("d/bin", binary);
    Workspace w(b.build());
    const Result all = w.run({"-p"});
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.err, "");
    EXPECT_EQ(all.out, "first\n" + std::string(binary.begin(), binary.end()));
    EXPECT_EQ(w.run({"-p"}, {"d/bin"}).out, std::string(binary.begin(), binary.end()));
    EXPECT_EQ(w.tree(), Tree{});

    Workspace damaged(damagedFirstEntry());
    const Result bad = damaged.run({"-p"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("one: CRC error"), std::string::npos);
}

TEST(Unqv, ExistingFilesFollowTheOverwriteMode) {
    struct Case {
        const char* option;
        int status;
        const char* content;  // of the existing file afterwards
        const char* out;
    };

    const Case cases[] = {
        {nullptr, 1, "old", "  extracting: new\n"},
        {"-n", 0, "old", "    skipping: file (exists)\n  extracting: new\n"},
        {"-o", 0, "stored", "  extracting: file\n  extracting: new\n"},
        {"-on", 0, "old", "    skipping: file (exists)\n  extracting: new\n"},  // the last counts
        {"-no", 0, "stored", "  extracting: file\n  extracting: new\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option != nullptr ? c.option : "neither");
        ArchiveBuilder b;
        b.addFile("file", bytesOf("stored")).addFile("new", bytesOf("n"));
        Workspace w(b.build());
        writeFile(w.work / "file", bytesOf("old"));
        const Result r = c.option != nullptr ? w.run({c.option}) : w.run({});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(w.tree(), (Tree{{"file", c.content}, {"new", "n"}}));
        if (c.status == 1) {
            EXPECT_NE(r.err.find("file exists; not replaced"), std::string::npos);
        }
    }
}

// Extracting beside the archive: an entry of its name, or one reaching it
// through another name, never replaces it; -n skips it like any file.
TEST(Unqv, TheArchiveBeingReadIsNeverReplaced) {
    struct Case {
        const char* option;
        const char* entry;
        int status;
        const char* out;
        const char* err;
    };

    const Case cases[] = {
        {"-o", "archive.qv", 4, "  extracting: other\n",
         "unqv: archive.qv: not replaced: it is the archive being read\n"},
        {"-o", "alias.qv", 4, "  extracting: other\n",
         "unqv: alias.qv: not replaced: it is the archive being read\n"},
        {nullptr, "archive.qv", 4, "  extracting: other\n",
         "unqv: archive.qv: not replaced: it is the archive being read\n"},
        {"-n", "archive.qv", 0, "    skipping: archive.qv (exists)\n  extracting: other\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option != nullptr ? c.option : "neither") + " " + c.entry);
        ArchiveBuilder b;
        b.addFile(c.entry, bytesOf("replacement")).addFile("other", bytesOf("x"));
        const Bytes archive = b.build();
        Workspace w(archive);
        fs::create_hard_link(w.archive, w.top.path() / "alias.qv");
        std::vector<std::string> args = {"-d", w.top.path().string()};
        if (c.option != nullptr) args.insert(args.begin(), c.option);
        const Result r = w.run(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(readFile(w.archive), archive);
        EXPECT_EQ(readFile(w.top.path() / "other"), bytesOf("x"));
    }
}

TEST(Unqv, RestoresTimesAndPermissionBits) {
    // 0x8000 flags Unix mode bits in the high 16 bits; set-id and sticky bits are dropped.
    const std::uint32_t script = 0x8000u | (04755u << 16) | 0x20;
    const std::uint32_t privateDir = 0x8000u | (01750u << 16) | 0x10;
    ArchiveBuilder b;
    b.addDirectory("d", {.modificationTime = BaseTime, .attributes = privateDir})
        .addFile("d/run.sh", bytesOf("#!/bin/sh\n"),
                 {.modificationTime = BaseTime + 600000000ull, .attributes = script})
        .addFile("plain", bytesOf("p"), {.modificationTime = BaseTime + 1234567ull})
        .addFile("dos", bytesOf("q"), {.attributes = 0x21});
    Workspace w(b.build());
    ASSERT_EQ(w.run({"-q"}).status, 0);

    struct stat st {};

    ASSERT_EQ(stat((w.work / "d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_mtim.tv_sec, BaseUnix);  // set after its contents were written
    ASSERT_EQ(stat((w.work / "d/run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_mtim.tv_sec, BaseUnix + 60);
    ASSERT_EQ(stat((w.work / "plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, BaseUnix);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456700);
    const mode_t mask = umask(022);
    umask(mask);
    ASSERT_EQ(stat((w.work / "dos").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);

    Workspace noTimes(b.build());
    ASSERT_EQ(noTimes.run({"-q", "-D"}).status, 0);
    ASSERT_EQ(stat((noTimes.work / "plain").c_str(), &st), 0);
    EXPECT_GT(st.st_mtim.tv_sec, BaseUnix + 86400);
    ASSERT_EQ(stat((noTimes.work / "d").c_str(), &st), 0);
    EXPECT_GT(st.st_mtim.tv_sec, BaseUnix + 86400);  // directories keep theirs too
    EXPECT_EQ(st.st_mode & 07777, 0750u);            // but still take their mode
}

TEST(Unqv, DirectoriesThatWereThereKeepTheirModeAndTime) {
    // Only directories the run makes take the stored mode and time, also when
    // one was made for an earlier file before its own entry came.
    const auto dir = [](unsigned mode) { return 0x8000u | (mode << 16) | 0x10; };
    ArchiveBuilder b;
    b.addDirectory("old", {.modificationTime = BaseTime, .attributes = dir(0777)})
        .addFile("old/f", bytesOf("f"))
        .addFile("made/x", bytesOf("x"))
        .addDirectory("made",
                      {.modificationTime = BaseTime + 600000000ull, .attributes = dir(0750)})
        .addDirectory("new", {.modificationTime = BaseTime, .attributes = dir(0700)});
    for (const char* option : {"-o", "-n"}) {
        SCOPED_TRACE(option);
        Workspace w(b.build());
        fs::create_directory(w.work / "old");
        fs::permissions(w.work / "old", fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
        const Result r = w.run({"-q", option});
        EXPECT_EQ(r.status, 0) << r.err;

        struct stat st {};

        ASSERT_EQ(stat((w.work / "old").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);  // not made world-writable
        EXPECT_GT(st.st_mtim.tv_sec, BaseUnix + 86400);
        ASSERT_EQ(stat((w.work / "made").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
        EXPECT_EQ(st.st_mtim.tv_sec, BaseUnix + 60);
        ASSERT_EQ(stat((w.work / "new").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_mtim.tv_sec, BaseUnix);
        EXPECT_EQ(readFile(w.work / "old/f"), bytesOf("f"));
    }
}

TEST(Unqv, DirectoriesAreFinishedDeepestFirst) {
    // The parent comes after its child and keeps no search bit for its owner:
    // the child must get its mode and time before the parent's mode shuts it.
    // A "." component does not make the parent any deeper.
    const std::uint32_t open = 0x8000u | (0700u << 16) | 0x10;
    const std::uint32_t shut = 0x8000u | (0600u << 16) | 0x10;
    for (const char* parent : {"a", "./a"}) {
        SCOPED_TRACE(parent);
        ArchiveBuilder b;
        b.addDirectory("a/b", {.modificationTime = BaseTime, .attributes = open})
            .addDirectory(parent,
                          {.modificationTime = BaseTime + 600000000ull, .attributes = shut});
        Workspace w(b.build());
        const std::optional<Result> r = w.runUnprivileged({"-q"});
        if (!r) GTEST_SKIP() << "no way to run without privileges here";
        EXPECT_EQ(r->status, 0) << r->err;
        EXPECT_EQ(r->err, "");

        struct stat st {};

        ASSERT_EQ(stat((w.work / "a").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_mtim.tv_sec, BaseUnix + 60);
        fs::permissions(w.work / "a", fs::perms::owner_all);  // to look inside, and to clean up
        ASSERT_EQ(stat((w.work / "a/b").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_mtim.tv_sec, BaseUnix);
    }
}

TEST(Unqv, ADamagedEntryNeverReplacesAFile) {
    Workspace w(damagedFirstEntry());
    writeFile(w.work / "one", bytesOf("good"));
    const Result r = w.run({"-o"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("one: CRC error"), std::string::npos);
    // Nothing half-written is left, under the entry's name or a temporary one.
    EXPECT_EQ(w.tree(), (Tree{{"one", "good"}, {"two", "second"}}));

    Workspace fresh(damagedFirstEntry());
    EXPECT_EQ(fresh.run({"-q"}).status, 2);
    EXPECT_EQ(fresh.tree(), (Tree{{"two", "second"}}));

    // With the folder's CRC as well, which the damage breaks too: the intact
    // last entry is still placed, and the failure is named once.
    ArchiveBuilder both;
    both.addFile("one", bytesOf("first")).addFile("two", bytesOf("second"));
    Bytes archive = both.setCrcMode(CrcMode::Both).build();
    archive[32] ^= 0xFF;
    Workspace folderToo(archive);
    const Result f = folderToo.run({"-q"});
    EXPECT_EQ(f.status, 2);
    EXPECT_EQ(f.err, "unqv: one: CRC error\n");
    EXPECT_EQ(folderToo.tree(), (Tree{{"two", "second"}}));
    // The intact entry alone: what failed is not selected.
    Workspace alone(archive);
    const Result a = alone.run({"-q"}, {"two"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(alone.tree(), (Tree{{"two", "second"}}));
}

TEST(Unqv, FilesWithoutTheirOwnCrcWaitForTheirFolder) {
    // Only the folder has a CRC: its entries take their place once it passed,
    // and a damaged folder replaces nothing and leaves no temporary; the next
    // folder is extracted all the same.
    const auto folderCrcOnly = [](bool damaged) {
        ArchiveBuilder b;
        b.addFile("one", bytesOf("first")).addFile("d/two", bytesOf("second"));
        b.startFolder().addFile("three", bytesOf("third"));
        Bytes archive = b.setCrcMode(CrcMode::Folder).build();
        if (damaged) archive[32] ^= 0xFF;  // the first byte of "one"
        return archive;
    };
    Workspace damaged(folderCrcOnly(true));
    writeFile(damaged.work / "one", bytesOf("good"));
    const Result r = damaged.run({"-o"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("one: CRC error"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("d/two: CRC error"), std::string::npos) << r.err;
    EXPECT_EQ(damaged.tree(), (Tree{{"one", "good"}, {"d", "<dir>"}, {"three", "third"}}));

    Workspace good(folderCrcOnly(false));
    writeFile(good.work / "one", bytesOf("good"));
    EXPECT_EQ(good.run({"-o", "-q"}).status, 0);
    EXPECT_EQ(good.tree(),
              (Tree{{"one", "first"}, {"d", "<dir>"}, {"d/two", "second"}, {"three", "third"}}));
}

// Copy folders with a method id the decoder does not know.
FolderEncoder unknownMethod() {
    return [](const Bytes& data) {
        EncodedFolder folder = copyFolderEncoder()(data);
        folder.folder.coders[0] = makeCoder(Bytes{0x7E, 0x7E});
        return folder;
    };
}

TEST(Unqv, AFailingFolderDoesNotStopTheOthers) {
    // The first folder's method is unknown: its entries are named, the other
    // folders' entries and the empty file between them are extracted.
    ArchiveBuilder b;
    b.setEncoder(unknownMethod());
    b.addFile("first", bytesOf("1111")).addFile("also first", bytesOf("11"));
    b.startFolder(copyFolderEncoder()).addEmptyFile("empty").addFile("second", bytesOf("2222"));
    Workspace w(b.build());
    const Result r = w.run({"-q"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("first: decoder doesn't support this archive"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("also first: decoder"), std::string::npos) << r.err;
    EXPECT_EQ(w.tree(), (Tree{{"empty", ""}, {"second", "2222"}}));

    const Result tested = w.run({"-t"});
    EXPECT_EQ(tested.status, 2);
    EXPECT_NE(tested.out.find("testing: first  FAILED"), std::string::npos) << tested.out;
    EXPECT_NE(tested.out.find("testing: second  OK"), std::string::npos) << tested.out;
}

TEST(Unqv, PackedDataPastTheFileEndIsDamage) {
    // However far past the end the packed data is said to lie, even beyond
    // what a file offset can hold, the archive is damaged, not unreadable.
    for (const std::uint64_t position :
         {std::uint64_t{1} << 40, std::uint64_t{1} << 63, UINT64_MAX - 4096}) {
        SCOPED_TRACE(position);
        ArchiveDesc d = ArchiveBuilder().addFile("a", bytesOf("abc")).describe();
        d.header.mainStreams->packedStreams->packPosition = position;
        Workspace w(encodeArchive(d));
        const Result r = w.run({"-q"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "unqv: a: unexpected end of archive\n");
        EXPECT_EQ(w.tree(), Tree{});
    }
}

TEST(Unqv, EachFolderIsJudgedOnItsOwn) {
    // A folder that passed keeps its files, without CRCs of their own too,
    // when the next one fails at once (an unknown method, the memory limit).
    for (const bool overLimit : {false, true}) {
        SCOPED_TRACE(overLimit);
        ArchiveBuilder b;
        b.addFile("a", bytesOf("aaaa"));
        if (overLimit)
            b.startFolder(lzma2FolderEncoder()).addFile("b", Bytes(2u << 20, 0x42));
        else
            b.startFolder(unknownMethod()).addFile("b", bytesOf("bbbb"));
        Workspace w(b.setCrcMode(CrcMode::Folder).build());
        const Result r = w.run(overLimit ? std::vector<std::string>{"-q", "-M", "1m"}
                                         : std::vector<std::string>{"-q"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.find("a: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("b: "), std::string::npos) << r.err;
        EXPECT_EQ(w.tree(), (Tree{{"a", "aaaa"}}));
    }

    // Two failing folders in a row: each entry is named once, in every mode;
    // a directory and an empty file among a failing folder's files need none
    // of its data and are made.
    ArchiveBuilder b;
    b.setEncoder(unknownMethod());
    b.addFile("x", bytesOf("xx")).addDirectory("d").addEmptyFile("e").addFile("y", bytesOf("yy"));
    b.startFolder().addFile("z", bytesOf("zz"));
    Workspace w(b.build());
    for (const char* option : {"-q", "-t", "-p"}) {
        SCOPED_TRACE(option);
        const Result r = w.run({option});
        EXPECT_EQ(r.status, 2);
        for (const char* name : {"x", "y", "z"}) {
            const std::string named = std::string("unqv: ") + name + ": decoder";
            const auto at = r.err.find(named);
            EXPECT_NE(at, std::string::npos) << r.err;
            EXPECT_EQ(r.err.find(named, at + 1), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(w.tree(), (Tree{{"d", "<dir>"}, {"e", ""}}));

    // A folder that holds nothing asked for is not decoded.
    ArchiveBuilder picked;
    picked.setEncoder(unknownMethod()).addFile("a", bytesOf("aa"));
    picked.startFolder(copyFolderEncoder()).addFile("b", bytesOf("bb"));
    Workspace p(picked.build());
    const Result r = p.run({"-q"}, {"b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(p.tree(), (Tree{{"b", "bb"}}));
}

TEST(Unqv, EntriesWithoutTheirOwnCrcAreJudgedWithTheirFolder) {
    // Two entries that land on one name: the second meets the first as an
    // existing file whether or not they carry CRCs of their own.
    for (const CrcMode mode : {CrcMode::Entries, CrcMode::Folder}) {
        SCOPED_TRACE(static_cast<int>(mode));
        ArchiveBuilder b;
        b.addFile("p/x", bytesOf("first")).addFile("q/x", bytesOf("second"));
        const Bytes archive = b.setCrcMode(mode).build();
        Workspace kept(archive);
        EXPECT_EQ(kept.run({"-j"}).status, 1);
        EXPECT_EQ(kept.tree(), (Tree{{"x", "first"}}));
        Workspace skipped(archive);
        EXPECT_EQ(skipped.run({"-n", "-j", "-q"}).status, 0);
        EXPECT_EQ(skipped.tree(), (Tree{{"x", "first"}}));
        Workspace replaced(archive);
        EXPECT_EQ(replaced.run({"-o", "-j", "-q"}).status, 0);
        EXPECT_EQ(replaced.tree(), (Tree{{"x", "second"}}));
    }

    // The same when only one of them carries a CRC of its own: the one without
    // waits for its folder, and the other, wherever it comes, still meets it in
    // archive order.
    const Bytes first = bytesOf("first");
    const Bytes second = bytesOf("second");
    for (const bool firstHasCrc : {false, true}) {
        SCOPED_TRACE(firstHasCrc);
        ArchiveDesc d = ArchiveBuilder()
                            .addFile("f", first)
                            .addFile("f", second)
                            .setCrcMode(CrcMode::Both)
                            .describe();
        d.header.mainStreams->substreams->crcs =
            firstHasCrc ? CrcList{referenceCrc32(first), std::nullopt}
                        : CrcList{std::nullopt, referenceCrc32(second)};
        const Bytes archive = encodeArchive(d);
        Workspace kept(archive);
        const Result r = kept.run({"-q"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "unqv: f exists; not replaced (-o overwrites, -n skips)\n");
        EXPECT_EQ(kept.tree(), (Tree{{"f", "first"}}));
        Workspace skipped(archive);
        EXPECT_EQ(skipped.run({"-n", "-q"}).status, 0);
        EXPECT_EQ(skipped.tree(), (Tree{{"f", "first"}}));
        Workspace replaced(archive);
        EXPECT_EQ(replaced.run({"-o", "-q"}).status, 0);
        EXPECT_EQ(replaced.tree(), (Tree{{"f", "second"}}));
    }

    // When that folder fails, the waiting entry goes and those their own CRC
    // vouched for are still put in place, the last entry of the folder
    // included.
    {
        const Bytes third = bytesOf("third");
        ArchiveDesc d = ArchiveBuilder()
                            .addFile("f", first)
                            .addFile("f", second)
                            .addFile("g", third)
                            .setCrcMode(CrcMode::Both)
                            .describe();
        d.header.mainStreams->substreams->crcs =
            CrcList{std::nullopt, referenceCrc32(second), referenceCrc32(third)};
        Bytes archive = encodeArchive(d);
        archive[32] ^= 0xFF;  // the first byte of the first entry
        Workspace w(archive);
        const Result r = w.run({"-o", "-q"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "unqv: f: CRC error\n");
        EXPECT_EQ(w.tree(), (Tree{{"f", "second"}, {"g", "third"}}));
    }

    // Testing and piping a damaged folder whose only CRC is its own: no entry
    // of it is called OK, and each is named.
    ArchiveBuilder b;
    b.addFile("one", bytesOf("first")).addFile("two", bytesOf("second"));
    Bytes archive = b.setCrcMode(CrcMode::Folder).build();
    archive[32] ^= 0xFF;  // the first byte of "one"
    Workspace w(archive);
    const Result tested = w.run({"-t"});
    EXPECT_EQ(tested.status, 2);
    EXPECT_EQ(tested.out.find("testing: one  OK"), std::string::npos) << tested.out;
    EXPECT_NE(tested.out.find("testing: one  FAILED"), std::string::npos) << tested.out;
    const Result piped = w.run({"-p"});
    EXPECT_EQ(piped.status, 2);
    EXPECT_NE(piped.err.find("one: CRC error"), std::string::npos) << piped.err;

    Workspace good(
        ArchiveBuilder().addFile("one", bytesOf("1")).setCrcMode(CrcMode::Folder).build());
    EXPECT_NE(good.run({"-t"}).out.find("testing: one  OK"), std::string::npos);
}

TEST(Unqv, ADotEntryLeavesTheTargetDirectoryAlone) {
    ArchiveBuilder b;
    b.addFile("f", bytesOf("f"));
    for (const char* name : {".", "./"})
        b.addDirectory(name, {.modificationTime = 0, .attributes = 0x8000u | (0777u << 16) | 0x10});
    Workspace w(b.build());
    fs::permissions(w.work, fs::perms::owner_all);

    struct stat before {};

    ASSERT_EQ(stat(w.work.c_str(), &before), 0);
    EXPECT_EQ(w.run({"-q"}).status, 0);

    struct stat after {};

    ASSERT_EQ(stat(w.work.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0700u);  // not made world-writable
    EXPECT_GE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(w.tree(), (Tree{{"f", "f"}}));
}

TEST(Unqv, OutputLimitsAreOutputErrors) {
    // A write past the file size limit is a write that fails: status 4, and
    // no temporary file is left.
    Workspace big(ArchiveBuilder().addFile("big.bin", Bytes(1u << 20, 0x41)).build());
    TempDir capture;
    const std::string command = "ulimit -f 100; cd " + quoted(big.work.string()) + " && " +
                                quoted(UNQV_BINARY) + " -q " + quoted(big.archive.string()) +
                                " </dev/null 2>" + quoted((capture.path() / "err").string());
    const int status = std::system(("(" + command + ")").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_NE(slurp(capture.path() / "err").find("big.bin: can not write"), std::string::npos);
    EXPECT_EQ(big.tree(), Tree{});

    // Standard output that cannot be written is status 4 however the lines
    // were flushed.
    Workspace w(ArchiveBuilder().addFile("a", bytesOf("a")).build());
    for (const char* option : {"-l", "-t", "-o"}) {
        SCOPED_TRACE(option);
        const std::string run = "cd " + quoted(w.work.string()) + " && " + quoted(UNQV_BINARY) +
                                " " + option + " " + quoted(w.archive.string()) +
                                " </dev/null >/dev/full 2>/dev/null";
        const int rc = std::system(run.c_str());
        ASSERT_TRUE(WIFEXITED(rc));
        EXPECT_EQ(WEXITSTATUS(rc), 4);
    }
}

// Extracts `archive` in `dir` with standard output a pipe that nobody reads
// until unqv is stuck writing to it, then sends `signal` and reads the rest.
// With `closed` the pipe's reader is gone from the start instead. Returns the
// raw wait status.
int extractStuckOnOutput(const fs::path& archive, const fs::path& dir, int signal, bool ignored,
                         bool closed) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const int capacity = fcntl(fds[1], F_SETPIPE_SZ, 65536);
    std::string binary = UNQV_BINARY;
    std::string path = archive.string();
    char* argv[] = {binary.data(), path.data(), nullptr};
    const pid_t child = fork();
    if (child == 0) {
        if (ignored) std::signal(signal, SIG_IGN);
        const int in = open("/dev/null", O_RDWR);
        if (in < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(fds[1], 1);
        dup2(in, 2);
        close(fds[0]);
        execv(argv[0], argv);
        _exit(127);
    }
    close(fds[1]);
    if (closed) {
        close(fds[0]);
    } else {
        // Within a page of full (the last page may stay partly empty).
        for (int waited = 0; waited < 2000; ++waited) {
            int queued = 0;
            if (ioctl(fds[0], FIONREAD, &queued) != 0 || queued >= capacity - 4096) break;
            usleep(5000);
        }
        kill(child, signal);
        char buffer[4096];
        while (read(fds[0], buffer, sizeof buffer) > 0) {
        }
        close(fds[0]);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

TEST(Unqv, AnInterruptedExtractionLeavesNoTemporaryFile) {
    // 3000 files of folder CRCs only, 1000 to a folder: the first folder is in
    // place when the 64 KiB pipe fills, in the second, the file being written
    // and those waiting for their folder are temporaries.
    ArchiveBuilder b;
    b.setFilesPerFolder(1000).setCrcMode(CrcMode::Folder);
    Tree all;
    Tree firstFolder;
    for (int i = 0; i < 3000; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "entry-with-a-long-name-%04d", i);
        b.addFile(name, bytesOf(name));
        all[name] = name;
        if (i < 1000) firstFolder[name] = name;
    }
    const Bytes archive = b.build();

    const struct {
        int signal;
        bool closed;
        Tree left;
    } cases[] = {
        {SIGINT, false, firstFolder},
        {SIGTERM, false, firstFolder},
        {SIGHUP, false, firstFolder},
        {SIGPIPE, true, {}},  // the first line meets a closed pipe
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        Workspace w(archive);
        const int status = extractStuckOnOutput(w.archive, w.work, c.signal, false, c.closed);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
        EXPECT_EQ(w.tree(), c.left);
    }

    // A signal the process was started ignoring stays ignored.
    Workspace w(archive);
    const int status = extractStuckOnOutput(w.archive, w.work, SIGHUP, true, false);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(w.tree(), all);
}

TEST(Unqv, ListsAndTests) {
    ArchiveBuilder b;
    b.addDirectory("dir", {.modificationTime = BaseTime})
        .addFile("dir/a.txt", bytesOf("aaaa"), {.modificationTime = BaseTime + 600000000ull})
        .addEmptyFile("e");
    Workspace w(b.setCrcMode(CrcMode::Both).build());
    const Result list = w.run({"-l"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out,
              "    Length  Date       Time   Name\n"
              "----------  ---------- -----  ----\n"
              "         0  2024-03-01 12:00  dir/\n"
              "         4  2024-03-01 12:01  dir/a.txt\n"
              "         0                    e\n"
              "----------                     -------\n"
              "         4                     3 entries\n");
    const Result one = w.run({"-l"}, {"dir/a*"});
    EXPECT_EQ(one.out.find("dir/\n"), std::string::npos);
    EXPECT_NE(one.out.find("\n         4                     1 entry\n"), std::string::npos)
        << one.out;
    // Times before 1970, down to the first tick of 1601.
    ArchiveBuilder early;
    early.addFile("first", bytesOf("1"), {.modificationTime = 0})
        .addFile("late", bytesOf("2"), {.modificationTime = (11644473600ull - 60) * 10000000ull});
    const Result earlyList = Workspace(early.build()).run({"-l"});
    EXPECT_NE(earlyList.out.find("1601-01-01 00:00  first\n"), std::string::npos) << earlyList.out;
    EXPECT_NE(earlyList.out.find("1969-12-31 23:59  late\n"), std::string::npos) << earlyList.out;

    const Result verbose = w.run({"-v"});
    EXPECT_EQ(verbose.status, 0);
    EXPECT_NE(verbose.out.find("         4  Copy                           4    0%  "
                               "2024-03-01 12:01  ad98e545           -  dir/a.txt\n"),
              std::string::npos)
        << verbose.out;
    EXPECT_NE(verbose.out.find("archive: 1 folders, 4 bytes packed into 4 (0% saved)\n"),
              std::string::npos);
    // A folder that packs saves the share of its size that the archive's
    // packed size leaves out.
    const ArchiveDesc packing =
        ArchiveBuilder().setEncoder(lzmaFolderEncoder()).addFile("a", Bytes(10000, 'a')).describe();
    const std::uint64_t packed = packing.header.mainStreams->packedStreams->sizes.at(0);
    ASSERT_LT(packed, 1000u);
    const Result saving = Workspace(encodeArchive(packing)).run({"-v"});
    EXPECT_NE(
        saving.out.find("archive: 1 folders, 10000 bytes packed into " + std::to_string(packed) +
                        " (" + std::to_string((10000 - packed) / 100) + "% saved)\n"),
        std::string::npos)
        << saving.out;
    // A folder of several coders shows them all, and its packed size is that
    // of all its packed streams; a method without a name shows its id.
    Bytes code(3000);
    for (std::size_t i = 0; i < code.size(); ++i)
        code[i] = static_cast<std::uint8_t>(i % 7 == 0 ? 0xE8 : i * 13);
    ArchiveBuilder graphs;
    graphs.setEncoder(bcj2FolderEncoder(copyFolderEncoder())).addFile("code", code);
    graphs.startFolder([](const Bytes& data) {
        EncodedFolder f;
        f.folder.coders = {makeCoder(Bytes{0x0A, 0xBC})};
        f.folder.outputSizes = {data.size()};
        f.packedStreams = {data};
        return f;
    });
    graphs.addFile("other", bytesOf("unknown"));
    const ArchiveDesc graphsDesc = graphs.describe();
    std::uint64_t graphsPacked = 0;
    for (const std::uint64_t size : graphsDesc.header.mainStreams->packedStreams->sizes)
        graphsPacked += size;
    const Result graphsList = Workspace(encodeArchive(graphsDesc)).run({"-v"});
    EXPECT_NE(graphsList.out.find("  Copy+Copy+Copy+BCJ2  "), std::string::npos) << graphsList.out;
    EXPECT_NE(graphsList.out.find("  0ABC  "), std::string::npos) << graphsList.out;
    EXPECT_NE(graphsList.out.find("archive: 2 folders, 3007 bytes packed into " +
                                  std::to_string(graphsPacked) + " ("),
              std::string::npos)
        << graphsList.out;

    const Result test = w.run({"-t"});
    EXPECT_EQ(test.status, 0);
    EXPECT_EQ(test.out, "     testing: dir/a.txt  OK\n     testing: e  OK\nNo errors detected in " +
                            w.archive.string() + "\n");
    // Of the modes given, the last counts.
    EXPECT_EQ(w.run({"-p", "-lt"}).out, test.out);
    EXPECT_EQ(w.run({"-t", "-v", "-l"}).out, w.run({"-l"}).out);
    Workspace damaged(damagedFirstEntry());
    const Result bad = damaged.run({"-t"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.out.find("testing: one  FAILED\n"), std::string::npos);
    EXPECT_NE(bad.err.find("one: CRC error"), std::string::npos);
    EXPECT_EQ(damaged.tree(), Tree{});
    // Only the entries named are tested: the damaged one, decoded with them
    // but not named, is not reported.
    const Result named = damaged.run({"-t"}, {"two"});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out,
              "     testing: two  OK\nNo errors detected in " + damaged.archive.string() + "\n");
}

// Runs unqv with standard input and standard error on a terminal, `typed`
// already waiting as input; standard output goes to a file, or with
// `outputToo` to the terminal as well. Returns what the terminal showed.
Result runOnTerminal(const std::vector<std::string>& args, const fs::path& dir,
                     const std::string& typed, bool outputToo = false) {
    Result result;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return result;
    const std::string slave = ptsname(master);
    TempDir capture;
    const std::string outPath = (capture.path() / "out").string();
    std::vector<std::string> argv{UNQV_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        const int terminal = open(slave.c_str(), O_RDWR);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (terminal < 0 || out < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(terminal, 0);
        dup2(outputToo ? terminal : out, 1);
        dup2(terminal, 2);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    if (!typed.empty()) {
        EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child has closed the terminal
        result.err.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = slurp(outPath);
    return result;
}

TEST(Unqv, AsksAndShowsProgressOnATerminal) {
    ArchiveBuilder b;
    b.addFile("first", bytesOf("new 1")).addFile("second", bytesOf("new 2"));
    b.addFile("third", bytesOf("new 3"));
    Workspace w(b.build());
    for (const char* name : {"first", "second", "third"}) writeFile(w.work / name, bytesOf("old"));
    // "n" keeps the first file, "A" replaces the second and all after it.
    const Result r = runOnTerminal({w.archive.string()}, w.work, "n\nA\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("replace first? [y]es, [n]o, [A]ll, [N]one: "), std::string::npos);
    EXPECT_NE(r.err.find("replace second?"), std::string::npos);
    EXPECT_EQ(r.err.find("replace third?"), std::string::npos);
    EXPECT_NE(r.err.find("% first"), std::string::npos);  // the progress line
    EXPECT_EQ(r.out, "    skipping: first (exists)\n  extracting: second\n  extracting: third\n");
    EXPECT_EQ(w.tree(), (Tree{{"first", "old"}, {"second", "new 2"}, {"third", "new 3"}}));

    // -q silences the progress line; -n answers before any question is asked.
    const Result quiet = runOnTerminal({"-q", "-n", w.archive.string()}, w.work, "");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

TEST(Unqv, AFileThatWaitsForItsFolderIsAskedAboutOnce) {
    // Without a CRC of its own the file waits for its folder's check before
    // it takes the place of the file there: the answer given when it began
    // stands, and a second question would take the "n" typed after it.
    ArchiveBuilder b;
    b.addFile("w", bytesOf("new")).addFile("other", bytesOf("x"));
    Workspace w(b.setCrcMode(CrcMode::Folder).build());
    writeFile(w.work / "w", bytesOf("old"));
    const Result r = runOnTerminal({w.archive.string()}, w.work, "y\nn\n");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string question = "replace w? [y]es, [n]o, [A]ll, [N]one: ";
    const std::size_t asked = r.err.find(question);
    EXPECT_NE(asked, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(question, asked + 1), std::string::npos) << r.err;
    EXPECT_EQ(w.tree(), (Tree{{"w", "new"}, {"other", "x"}}));
}

TEST(Unqv, NamesCannotDriveATerminal) {
    // Control characters of stored names reach a terminal as "?"; a file
    // gets the names byte for byte.
    const std::string name = "e\x1b[2J\x07vil\xc2\x9b";
    Workspace w(ArchiveBuilder().addFile(name, bytesOf("new")).build());
    writeFile(w.work / name, bytesOf("old"));
    const Result r = runOnTerminal({w.archive.string()}, w.work, "y\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("replace e?[2J?vil?? [y]es"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out, "  extracting: " + name + "\n");
    EXPECT_EQ(w.tree(), (Tree{{name, "new"}}));

    const Result listed = runOnTerminal({"-l", w.archive.string()}, w.work, "", true);
    EXPECT_NE(listed.err.find("e?[2J?vil?"), std::string::npos) << listed.err;
    EXPECT_EQ(listed.err.find('\x1b'), std::string::npos);

    // Nor can the name of an archive from elsewhere, in the test's last line.
    const fs::path hostile = w.top.path() / "a\x1b[2J.qv";
    fs::copy_file(w.archive, hostile);
    const Result tested = runOnTerminal({"-t", hostile.string()}, w.work, "", true);
    EXPECT_EQ(tested.status, 0);
    EXPECT_NE(tested.err.find("No errors detected in "), std::string::npos) << tested.err;
    EXPECT_NE(tested.err.find("a?[2J.qv"), std::string::npos) << tested.err;
    EXPECT_EQ(tested.err.find('\x1b'), std::string::npos);
}

}  // namespace
