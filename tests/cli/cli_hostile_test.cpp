// Hostile archives and hostile working directories, run as an attacker would
// prepare them: links and special files in the way of extracted paths, packed
// positions that wrap, names that fight the terminal, limits on the process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/archive_writer.h"
#include "tests/support/cli_runner.h"

namespace {

using namespace qv::test;
namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

const std::string Ok = "\nEverything is Ok\n";
// Starts with a line break because it finishes a line such as "Extracting f" that the failure cut
// short. Cases therefore append it directly to the name, while Ok follows a line that is already
// ended.
const std::string CannotOpen = "\nERROR: can not open output file\n\nERROR #11\n";

// The variable exists for its initializer, which runs before main and so before the tests. The
// last argument 0 keeps a QVDEC_BINARY that is already set in the environment.
const int binarySet = setenv("QVDEC_BINARY", QVDEC_BUILT_BINARY, 0);

// Runs qvdec in `work` on `archive`, written next to it in its own directory;
// a run that blocks fails by its timeout instead of hanging the suite.
ChildResult runIn(const fs::path& work, const std::string& command, const Bytes& archive,
                  ChildOptions options = {.timeoutSeconds = 20}) {
    // Keeping the archive out of `work` means that a snapshot of `work` shows just what the run
    // created there.
    TempDir archiveDir;
    const fs::path path = archiveDir.path() / "archive.qv";
    writeFile(path, archive);
    return runQvdecChild({command, path.string()}, work, options);
}

std::string contentOf(const fs::path& path) {
    const Bytes bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

bool isRegularFile(const fs::path& path) {
    // symlink_status does not follow links, so a link to a regular file does not count as one.
    // This is what lets a check tell a replaced link from one that was written through.
    return fs::symlink_status(path).type() == fs::file_type::regular;
}

// A working directory and a directory beside it that extraction must leave
// exactly as it was.
struct Scene {
    TempDir work;
    TempDir outside;

    fs::path in(const char* name) const { return work.path() / name; }
};

// One scene with the expected outcome of a run in it. The exit status is not listed because the
// loop derives it from how `output` ends, and `check` may be left empty when the output and the
// untouched `outside` say enough.
struct LinkCase {
    const char* what;
    std::function<void(const Scene&)> prepare;
    std::string command;
    Bytes archive;
    std::string output;  // after the banner
    std::function<void(const Scene&)> check;
};

TEST(HostileDirectories, NothingOutsideTheCurrentDirectoryChanges) {
    // Makes a link in the working directory that points into `outside`, where "target" and "dir"
    // exist. Any other target name, such as "missing", gives a dangling link.
    const auto linkTo = [](const char* target, const char* name) {
        // Captures by value because the returned function runs long after linkTo has returned; a
        // reference to its parameters would dangle.
        return [=](const Scene& s) {
            writeFile(s.outside.path() / "target", bytesOf("old"));
            fs::create_directory(s.outside.path() / "dir");
            fs::create_symlink(s.outside.path() / target, s.in(name));
        };
    };
    const auto replacedBy = [](const char* name, const char* content) {
        // A failed ASSERT leaves just this function, not the test or a caller such as keepsMode,
        // which goes on to its own check.
        return [=](const Scene& s) {
            // Read only a regular file: a FIFO left in place would block.
            ASSERT_TRUE(isRegularFile(s.in(name)));
            EXPECT_EQ(contentOf(s.in(name)), content);
        };
    };
    // A replaced regular file keeps its permission bits, whatever the
    // file-creation mask.
    const auto withMode = [](const char* name, unsigned mode) {
        return [=](const Scene& s) {
            fs::create_directories(s.in(name).parent_path());
            writeFile(s.in(name), bytesOf("old"));
            // Set by a separate call after the file exists, so the mode is exact and the
            // file-creation mask of the test process plays no part.
            fs::permissions(s.in(name), static_cast<fs::perms>(mode));
        };
    };
    const auto keepsMode = [=](const char* name, unsigned mode) {
        return [=](const Scene& s) {
            replacedBy(name, "new")(s);
            EXPECT_EQ(fs::status(s.in(name)).permissions(), static_cast<fs::perms>(mode));
        };
    };
    // Two rules run through the table. A link or FIFO standing where a file is to go is replaced
    // by a new regular file. One standing where a directory is needed is left alone: a file below
    // it ends the run with CannotOpen, while a directory entry is passed over and the run still
    // ends with Ok. The command matters for the place: `e` drops the directories of a name, so
    // "d/f" lands on the link "f", while `x` keeps them.
    const LinkCase cases[] = {
        {"a file below a link to a directory", linkTo("dir", "out"), "x",
         ArchiveBuilder().addFile("out/file", bytesOf("new")).build(),
         "Extracting out/file" + CannotOpen,
         [](const Scene& s) { EXPECT_TRUE(fs::is_symlink(s.in("out"))); }},
        {"a file two levels below a link to a directory",
         linkTo("dir", "out"),
         "x",
         ArchiveBuilder().addFile("out/sub/file", bytesOf("new")).build(),
         "Extracting out/sub/file" + CannotOpen,
         {}},
        {"a directory below a link to a directory",
         linkTo("dir", "out"),
         "x",
         ArchiveBuilder().addDirectory("out/sub").addDirectory("out/a/b").build(),
         "Extracting out/sub/\nExtracting out/a/b/\n" + Ok,
         {}},
        {"a link to a file, x", linkTo("target", "f"), "x",
         ArchiveBuilder().addFile("f", bytesOf("new")).build(), "Extracting f\n" + Ok,
         replacedBy("f", "new")},
        {"a link to a file, e", linkTo("target", "f"), "e",
         ArchiveBuilder().addFile("d/f", bytesOf("new")).build(), "Extracting d/f\n" + Ok,
         replacedBy("f", "new")},
        {"a link to a file, empty entry", linkTo("target", "f"), "e",
         ArchiveBuilder().addEmptyFile("f").build(), "Extracting f\n" + Ok, replacedBy("f", "")},
        {"a dangling link", linkTo("missing", "f"), "x",
         ArchiveBuilder().addFile("f", bytesOf("new")).build(), "Extracting f\n" + Ok,
         replacedBy("f", "new")},
        {"a dangling link as a directory",
         linkTo("missing", "d"),
         "x",
         ArchiveBuilder().addDirectory("d").addFile("d/f", bytesOf("new")).build(),
         "Extracting d/\nExtracting d/f" + CannotOpen,
         {}},
        {"a hard link",
         [](const Scene& s) {
             writeFile(s.outside.path() / "target", bytesOf("old"));
             // Both names now share one file, so writing into "h" in place would also change
             // "target". The snapshot of `outside` would then differ; the new content has to go
             // into a separate file.
             fs::create_hard_link(s.outside.path() / "target", s.in("h"));
         },
         "x", ArchiveBuilder().addFile("h", bytesOf("new")).build(), "Extracting h\n" + Ok,
         replacedBy("h", "new")},
        {"a private file", withMode("f", 0600), "x",
         ArchiveBuilder().addFile("f", bytesOf("new")).build(), "Extracting f\n" + Ok,
         keepsMode("f", 0600)},
        {"a shared script", withMode("d/run", 0775), "x",
         ArchiveBuilder().addFile("d/run", bytesOf("new")).build(), "Extracting d/run\n" + Ok,
         keepsMode("d/run", 0775)},
        {"another user's file",
         [=](const Scene& s) {
             // Content and mode are set before the owner changes, and the check then expects mode
             // 0640 along with the owner.
             withMode("f", 0640)(s);
             if (geteuid() == 0) {
                 // Two different numbers, so a swap of user and group would show.
                 ASSERT_EQ(chown(s.in("f").c_str(), 1234, 1235), 0);
             }
         },
         "x", ArchiveBuilder().addFile("f", bytesOf("new")).build(), "Extracting f\n" + Ok,
         [=](const Scene& s) {
             keepsMode("f", 0640)(s);
             struct stat status {};
             ASSERT_EQ(stat(s.in("f").c_str(), &status), 0);
             // Only root can give the new file to the old file's owner.
             EXPECT_EQ(status.st_uid, geteuid() == 0 ? 1234u : geteuid());
             EXPECT_EQ(status.st_gid, geteuid() == 0 ? 1235u : getegid());
         }},
        {"a FIFO", [](const Scene& s) { ASSERT_EQ(mkfifo(s.in("p").c_str(), 0666), 0); }, "e",
         ArchiveBuilder().addFile("p", bytesOf("new")).build(), "Extracting p\n" + Ok,
         replacedBy("p", "new")},
        {"a FIFO on the way", [](const Scene& s) { ASSERT_EQ(mkfifo(s.in("p").c_str(), 0666), 0); },
         "x", ArchiveBuilder().addFile("p/f", bytesOf("new")).build(),
         "Extracting p/f" + CannotOpen,
         [](const Scene& s) {
             // The FIFO has to survive, since here it stands in the place of a directory and not
             // of the extracted file.
             EXPECT_EQ(fs::symlink_status(s.in("p")).type(), fs::file_type::fifo);
         }},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new pair of directories for each case, so nothing is carried over from the one before.
        Scene scene;
        c.prepare(scene);
        // Taken after prepare, which itself writes into `outside`; what it put there is part of
        // the state to be kept.
        const Tree before = snapshotTree(scene.outside.path());
        const ChildResult run = runIn(scene.work.path(), c.command, c.archive);
        // Opening a FIFO can block until someone opens its other end, and nobody does here. Such a
        // hang would appear as a timeout.
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.afterBanner, c.output);
        EXPECT_EQ(run.exitStatus, c.output.ends_with(Ok) ? 0 : 1);
        EXPECT_EQ(snapshotTree(scene.outside.path()), before);
        // Calling an empty std::function throws, so cases given as {} must be passed over.
        if (c.check) c.check(scene);
    }
}

TEST(HostileDirectories, AnEntryNeverReplacesTheArchiveBeingRead) {
    // The archive's own name, the same file under a second name, and a link
    // that only points at it (the link is replaced, its target is not).
    const Bytes archive = ArchiveBuilder()
                              .addFile("link", bytesOf("new"))
                              .addFile("d/archive.qv", bytesOf("new"))
                              .addFile("second name", bytesOf("new"))
                              .build();

    struct Case {
        const char* command;
        const char* name;  // the archive's name as given to qvdec
        std::string output;
    };

    // With `e`, "d/archive.qv" loses its directory and lands on the archive itself, whichever of
    // its two names was on the command line. With `x` the same entry goes to a file of its own in
    // "d" and succeeds; the run then stops at "second name", which is the archive again under its
    // hard link.
    const Case cases[] = {
        {"e", "archive.qv", "Extracting link\nExtracting d/archive.qv" + CannotOpen},
        {"e", "second name", "Extracting link\nExtracting d/archive.qv" + CannotOpen},
        {"x", "archive.qv",
         "Extracting link\nExtracting d/archive.qv\nExtracting second name" + CannotOpen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.name);
        TempDir dir;
        const fs::path path = dir.path() / "archive.qv";
        writeFile(path, archive);
        // A hard link has no sign of being second: both names lead to the same file, so comparing
        // the names would not reveal that it is the archive.
        fs::create_hard_link(path, dir.path() / "second name");
        fs::create_symlink(path, dir.path() / "link");
        const ChildResult run = runQvdecChild({c.command, c.name}, dir.path(), {});
        EXPECT_EQ(run.afterBanner, c.output);
        EXPECT_EQ(run.exitStatus, 1);
        // The bytes must be the same after the failed run, which rules out truncating the file
        // before noticing what it is.
        EXPECT_EQ(readFile(path), archive);
        // The link became a file of its own holding "new", so the entry did not go through it into
        // the archive.
        EXPECT_TRUE(isRegularFile(dir.path() / "link"));
        EXPECT_EQ(contentOf(dir.path() / "link"), "new");
    }
}

TEST(HostileDirectories, OnlyAnOwnFileIsRewrittenWhereItsDirectoryIsReadOnly) {
    // The working directory does not let the extracting user remove or add
    // entries: root's, as root the run goes to an ordinary user; otherwise
    // made read-only.
    constexpr unsigned User = 65534;
    const bool root = geteuid() == 0;
    TempDir shared;  // the binary and the archive, readable by that user
    fs::permissions(shared.path(), fs::perms(0755));
    const fs::path binary = shared.path() / "qvdec";
    fs::copy_file(QVDEC_BUILT_BINARY, binary);
    fs::permissions(binary, fs::perms(0755));
    const fs::path archive = shared.path() / "archive.qv";
    writeFile(archive, ArchiveBuilder()
                           .addFile("own", bytesOf("new"))
                           .addFile("linked", bytesOf("new"))
                           .addFile("other's", bytesOf("new"))
                           .build());
    fs::permissions(archive, fs::perms(0644));

    TempDir work;
    fs::permissions(work.path(), fs::perms(0755));
    for (const char* name : {"own", "linked", "other's"}) {
        writeFile(work.path() / name, bytesOf("old"));
        // Writable for everybody, so the permission bits do not explain a refusal. What sets the
        // three files apart is the owner and the number of names.
        fs::permissions(work.path() / name, fs::perms(0666));
    }
    // Gives "linked" its second name. This has to happen before the directory becomes read-only
    // below, as no entry can be added after that.
    fs::create_hard_link(work.path() / "linked", work.path() / "link");
    if (root) {
        // "other's" is left out and stays with root. The directory stays with root too, and its
        // mode 0755 lets User enter it but not add or remove entries.
        for (const char* name : {"own", "linked"})
            ASSERT_EQ(chown((work.path() / name).c_str(), User, User), 0);
    } else {
        // Without root the files and the run share one owner, so the directory's missing write bit
        // takes the place of a foreign owner.
        fs::permissions(work.path(), fs::perms(0555));
    }
    ChildOptions options{.timeoutSeconds = 20, .binary = binary};
    if (root) options.user = User;
    const ChildResult run = runQvdecChild({"e", archive.string()}, work.path(), options);
    // Makes the directory writable again; until then an ordinary user could not remove the files
    // in it.
    fs::permissions(work.path(), fs::perms(0755));

    // A file with a second name keeps its content under both; only as root can
    // the third file belong to someone else.
    EXPECT_EQ(run.afterBanner, "Extracting own\nExtracting linked" + CannotOpen);
    // Replacing a file needs a change to the directory, which is barred here, so "own" can get its
    // new content only by being rewritten in place.
    EXPECT_EQ(contentOf(work.path() / "own"), "new");
    // Rewriting in place would change "link" as well, so a file with two names is refused, and the
    // run ends there.
    EXPECT_EQ(contentOf(work.path() / "linked"), "old");
    EXPECT_EQ(contentOf(work.path() / "link"), "old");
    if (!root) {
        std::printf("not run as root: no file of another owner is tried\n");
        return;
    }
    // The first run stopped at "linked" and did not reach "other's", so that entry needs an
    // archive of its own.
    const Bytes other = ArchiveBuilder().addFile("other's", bytesOf("new")).build();
    writeFile(archive, other);
    const ChildResult second = runQvdecChild({"e", archive.string()}, work.path(), options);
    EXPECT_EQ(second.afterBanner, "Extracting other's" + CannotOpen);
    // Mode 0666 would have let User write here; the foreign owner alone is the reason for the
    // refusal.
    EXPECT_EQ(contentOf(work.path() / "other's"), "old");
}

TEST(HostileArchives, PackedPositionsThatWrapAreRefused) {
    struct Case {
        const char* what;
        std::function<void(PackedStreamsDesc&)> change;
    };

    // Unsigned 64-bit sums wrap silently: adding 2^64 - 3 is the same as subtracting 3, and adding
    // 2^64 - 1 the same as subtracting 1. From a pack position of 2^64 - 16, 16 more bytes give 0.
    // A bounds check made on the wrapped sum would see a small, plausible position.
    const Case cases[] = {
        // The second stream's position wraps onto the first.
        {"a packed size of 2^64 - 3", [](PackedStreamsDesc& p) { p.sizes[0] = UINT64_MAX - 2; }},
        {"a pack position of 2^64 - 16",
         [](PackedStreamsDesc& p) { p.packPosition = UINT64_MAX - 15; }},
        {"a packed size of 2^64 - 1 after the first stream",
         [](PackedStreamsDesc& p) { p.sizes[1] = UINT64_MAX; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One file per folder gives more than one packed stream, so sizes[1] exists and there is a
        // stream behind the first whose position depends on sizes[0].
        ArchiveDesc d = ArchiveBuilder()
                            .setFilesPerFolder(1)
                            .addFile("a", bytesOf("abc"))
                            .addFile("b", bytesOf("de"))
                            .addFile("c", bytesOf("fgh"))
                            .describe();
        // The description is changed before encoding, so encodeArchive writes the header with the
        // changed number already in it.
        c.change(*d.header.mainStreams->packedStreams);
        TempDir work;
        const ChildResult run = runIn(work.path(), "t", encodeArchive(d));
        // Compares just the end of the output, so a case may print something before the error; the
        // whole text is shown on a mismatch.
        EXPECT_TRUE(run.afterBanner.ends_with("\nERROR #16\n")) << run.afterBanner;
        EXPECT_EQ(run.exitStatus, 1);
    }
}

TEST(HostileArchives, SlashHeavyNamesCreateTheSameDirectories) {
    const std::string many(80'000, '/');
    // PATH_MAX slashes alone use up the longest path the system takes, so whatever follows them
    // lies beyond the limit.
    const std::string beyondLimit(PATH_MAX, '/');

    struct Case {
        const char* what;
        std::string name;
        bool directory;
        bool ok;
        // What the working directory must hold afterwards: paths relative to it, with "<dir>" in
        // place of content for a directory.
        Tree tree;
    };

    // A run of slashes counts as one separator, so "a//b///c/" makes a, a/b and a/b/c. Past the
    // limit, the parts before the long run are still created. "b" is then silently left out for a
    // directory entry, and the run ends with Ok, but a file that cannot be placed ends it with
    // CannotOpen.
    const Case cases[] = {
        {"a directory and 80000 slashes", "a" + many, true, true, {{"a", "<dir>"}}},
        {"empty components",
         "a//b///c/",
         true,
         true,
         {{"a", "<dir>"}, {"a/b", "<dir>"}, {"a/b/c", "<dir>"}}},
        {"a component past the path limit", "a" + beyondLimit + "b", true, true, {{"a", "<dir>"}}},
        {"a file past the path limit",
         "a/b" + beyondLimit + "c/f",
         false,
         false,
         {{"a", "<dir>"}, {"a/b", "<dir>"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveBuilder b;
        if (c.directory)
            b.addDirectory(c.name);
        else
            b.addFile(c.name, bytesOf("x"));
        TempDir work;
        const ChildResult run = runIn(work.path(), "x", b.build());
        // The name is printed as stored, and a directory gets one more slash, so "a//b///c/" ends
        // in two. The one file in the table fails; a file that succeeds would also need a line
        // break before Ok.
        EXPECT_EQ(run.afterBanner,
                  "Extracting " + c.name + (c.directory ? "/\n" : "") + (c.ok ? Ok : CannotOpen));
        EXPECT_EQ(snapshotTree(work.path()), c.tree);
    }
}

TEST(HostileEnvironment, StandardOutputThatCannotBeWrittenFailsTheRun) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const Bytes archive =
        ArchiveBuilder().addDirectory("d").addFile("d/f", bytesOf("data")).build();
    for (const char* command : {"l", "t", "x"}) {
        SCOPED_TRACE(command);
        TempDir work;
        // Writes to /dev/full fail with "no space left". Output this short may sit in a buffer
        // until the program ends, so the failure may surface only at the final flush, and it must
        // still reach the exit status.
        const ChildResult full = runIn(work.path(), command, archive,
                                       {.output = ChildOutput::File, .outputPath = "/dev/full"});
        EXPECT_EQ(full.exitStatus, 1);
        TempDir again;
        // The same command with an ordinary file as its output has to succeed, which shows that
        // the device caused the failure above and not the redirection.
        const ChildResult file =
            runIn(again.path(), command, archive,
                  {.output = ChildOutput::File, .outputPath = again.path() / "transcript"});
        EXPECT_EQ(file.exitStatus, 0);
    }
}

TEST(HostileEnvironment, AFileSizeLimitFailsTheWriteInsteadOfEndingTheRun) {
    TempDir work;
    const ChildResult run = runIn(work.path(), "x",
                                  ArchiveBuilder()
                                      .addFile("small", bytesOf("fits"))
                                      .addFile("large", Bytes(200'000, 'x'))
                                      .addFile("later", bytesOf("y"))
                                      .build(),
                                  {.fileSizeLimit = 65'536});
    // Writing past a file size limit raises SIGXFSZ, which by default ends the process. Signal 0
    // means that the run survived to report the failed write itself.
    EXPECT_EQ(run.signal, 0);
    // "large" has 200000 bytes against a limit of 65536, so it can be opened but not completed.
    // The message therefore speaks of writing, unlike CannotOpen, though the number is the same.
    EXPECT_EQ(
        run.afterBanner,
        "Extracting small\nExtracting large\nERROR: can not write output file\n\nERROR #11\n");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(contentOf(work.path() / "small"), "fits");
    // The first failed write stops the run, so entries behind it are not created, while "small",
    // finished earlier, is kept.
    EXPECT_FALSE(fs::exists(work.path() / "later"));
}

TEST(HostileArchives, NamesCannotDriveTheTerminal) {
    // A line break, a forged closing line, an escape sequence that hides the
    // text after it, DEL, and the C1 controls U+0085 and U+009B; U+00A0 and
    // U+20AC are printable and stay.
    const std::string forged =
        "a\nEverything is Ok\n\x1B[8mb\x7F\xC2\x85\xC2\x9B"
        "c\xC2\xA0\xE2\x82\xAC\t";
    // One question mark stands for one character, not one byte: U+0085 takes two bytes but gives a
    // single mark. The seven marks are the two line breaks, the escape, DEL, the two C1 controls
    // and the tab. The literal above is split before "c" because that letter would otherwise be
    // read as part of the hex escape.
    const std::string masked = "a?Everything is Ok??[8mb???c\xC2\xA0\xE2\x82\xAC?";
    const Bytes archive = ArchiveBuilder().addFile(forged, bytesOf("x")).build();

    struct Case {
        ChildOutput output;
        const char* command;
        std::string transcript;
    };

    const std::string blank(19, ' ');
    // What decides about masking is where standard output goes, not the command: `l` and `x` print
    // the masked name on a terminal and the exact bytes into a pipe. The 1 in the listing is the
    // size of the one-byte file.
    const Case cases[] = {
        {ChildOutput::Terminal, "l", blank + "           1  " + masked + "\n" + Ok},
        {ChildOutput::Terminal, "t", "Testing    " + masked + "\n" + Ok},
        {ChildOutput::Terminal, "x", "Extracting " + masked + "\n" + Ok},
        {ChildOutput::Pipe, "l", blank + "           1  " + forged + "\n" + Ok},
        {ChildOutput::Pipe, "x", "Extracting " + forged + "\n" + Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) +
                     (c.output == ChildOutput::Terminal ? " on a terminal" : " into a pipe"));
        TempDir work;
        const ChildResult run = runIn(work.path(), c.command, archive, {.output = c.output});
        EXPECT_EQ(run.afterBanner, c.transcript);
        EXPECT_EQ(run.exitStatus, 0);
        // Files keep their real names.
        if (std::string(c.command) == "x") {
            // Looks the file up under the unmasked name, so this also fails if the mask had been
            // applied to the path.
            EXPECT_EQ(contentOf(work.path() / forged), "x");
        }
    }
}

}  // namespace
