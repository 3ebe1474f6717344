// The whole program, run as a user runs it: standard output after the banner,
// exit status, and every file and directory it leaves behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/driver_messages.h"
#include "tests/support/archive_writer.h"
#include "tests/support/cli_runner.h"

namespace {

using namespace qv::test;
using Tree = std::map<std::string, std::string>;

// The leading newline puts a blank line between the last entry's line and this message. With no
// entries, the output after the banner is this string alone.
const std::string Ok = "\nEverything is Ok\n";

// Run directly, the tests use the qvdec of their own build.
const int binarySet = setenv("QVDEC_BINARY", QVDEC_BUILT_BINARY, 0);

// Pairs what the process printed and returned with the files it left, so that one expectRun call
// can check all of it.
struct Run {
    CliResult result;
    Tree tree;  // what the run created in its working directory
};

// Runs `qvdec <command> <archive>` in a fresh directory.
Run runOn(const std::string& command, const Bytes& archive) {
    // The archive gets a directory of its own, so the snapshot of work holds only what the run
    // created.
    TempDir archiveDir;
    TempDir work;
    const auto path = archiveDir.path() / "archive.qv";
    writeFile(path, archive);
    Run run;
    run.result = runQvdec({command, path.string()}, work.path());
    run.tree = snapshotTree(work.path());
    return run;
}

// Without a tree argument the run must leave nothing behind, so every such call also checks for
// stray files. The checks are EXPECT, not ASSERT, so one failing run reports its output, status
// and tree together.
void expectRun(const Run& run, const std::string& output, int status, const Tree& tree = {}) {
    EXPECT_EQ(run.result.afterBanner, output);
    EXPECT_EQ(run.result.exitStatus, status);
    EXPECT_EQ(run.tree, tree);
}

// One entry of each sort: a directory, a file with a time, an empty file, and a name outside ASCII
// whose parent directory has no entry. Several tests spell out the listing and tree of this
// archive, so a change here must be repeated in them.
Bytes sampleTree() {
    ArchiveBuilder b;
    // Times count 100 ns steps from 1601. This one is 1970-01-01 00:00:00. The file's is larger by
    // 16070400000000000, that is 1607040000 seconds or 18600 days, which gives the 2020-12-04
    // 00:00:00 expected in ListsEntries.
    b.addDirectory("docs", {.modificationTime = 116444736000000000ull})
        .addFile("docs/read me.txt", bytesOf("hello\n"),
                 {.modificationTime = 132515136000000000ull, .attributes = 0x20})
        .addEmptyFile("empty")
        .addFile(u"caf\u00e9/\u20ac", bytesOf("euro"));
    return b.setCrcMode(CrcMode::Both).build();
}

TEST(Cli, BannerUsageAndArgumentErrors) {
    TempDir work;
    const CliResult none = runQvdec({}, work.path());
    // With no arguments the usage text follows the banner and the status is 0. The whole output is
    // compared here, banner included, while the other checks look only at what comes after it.
    EXPECT_EQ(none.output, std::string("\n") + qv::BannerTitle + "\n\n" + qv::UsageText);
    EXPECT_EQ(none.exitStatus, 0);
    // A valid command without an archive is reported as an incorrect command.
    const CliResult one = runQvdec({"l"}, work.path());
    EXPECT_EQ(one.afterBanner, "\nERROR: incorrect command\n");
    EXPECT_EQ(one.exitStatus, 1);
    // The command is not looked at when the archive cannot be opened.
    const CliResult missing = runQvdec({"zz", "no-such-file.qv"}, work.path());
    EXPECT_EQ(missing.afterBanner, "\nERROR: can not open input file\n");
    EXPECT_EQ(missing.exitStatus, 1);
    // Further arguments change nothing: the missing file is still what gets reported.
    const CliResult extra = runQvdec({"zz", "no-such-file.qv", "more", "args"}, work.path());
    EXPECT_EQ(extra.afterBanner, "\nERROR: can not open input file\n");
}

TEST(Cli, CommandsAreCheckedAfterTheArchiveIsRead) {
    // Near misses of real commands: wrong case, a longer word, a dash, an empty string, a doubled
    // letter, a trailing space. The command must match exactly.
    for (const char* command : {"L", "list", "-l", "", "ll", "x "}) {
        SCOPED_TRACE(command);
        // The same bad command gives two results. A readable archive gets as far as the command
        // check and ends in #11, while unreadable bytes end in #17 with no word about the command.
        expectRun(runOn(command, sampleTree()), "\nERROR: incorrect command\n\nERROR #11\n", 1);
        expectRun(runOn(command, bytesOf("not an archive at all, but long enough to be one")),
                  "\nERROR #17\n", 1);
    }
}

TEST(Cli, EmptyArchivesSucceedForEveryCommand) {
    ArchiveLayout empty;
    // No header follows the signature, so the archive has no entries and each command goes
    // straight to the closing message.
    empty.signature.nextHeaderSize = 0;
    for (const char* command : {"l", "t", "e", "x"})
        expectRun(runOn(command, assembleArchive(empty)), Ok, 0);
    // Here entries exist, but t and e pass over directories, so nothing is printed or created for
    // them. The commands l and x would print both names and are left out.
    ArchiveBuilder dirs;
    dirs.addDirectory("a").addDirectory("a/b");
    expectRun(runOn("t", dirs.build()), Ok, 0);
    expectRun(runOn("e", dirs.build()), Ok, 0);
}

TEST(Cli, ListsEntries) {
    // As wide as "1970-01-01 00:00:00", so entries without a modification time keep their size and
    // name in the same columns.
    const std::string blank(19, ' ');
    expectRun(runOn("l", sampleTree()),
              "1970-01-01 00:00:00           0  docs/\n"
              "2020-12-04 00:00:00           6  docs/read me.txt\n" +
                  blank + "           0  empty\n" + blank +
                  "           4  caf\xC3\xA9/\xE2\x82\xAC\n" + Ok,
              0);
    ArchiveBuilder big;
    std::vector<std::uint8_t> data(5);
    ArchiveDesc d = big.addFile("big", data).describe();
    // Only the declared size grows; the archive still holds five bytes of data. Listing succeeds
    // because it reports sizes without decoding. The twelve digits are wider than the usual size
    // column and push the name to the right, with no digit lost.
    d.header.mainStreams->folders->folders[0].outputSizes = {123456789012ull};
    expectRun(runOn("l", encodeArchive(d)), blank + "  123456789012  big\n" + Ok, 0);
}

TEST(Cli, ArchivesWithoutNamesGiveEmptyNames) {
    ArchiveDesc d =
        ArchiveBuilder().addFile("a", bytesOf("abc")).addFile("b", bytesOf("d")).describe();
    // Sizes and data stay intact, so l and t still work and simply print nothing where the name
    // would be.
    d.header.entryList->writeNames = false;
    const std::string blank(19, ' ');
    expectRun(runOn("l", encodeArchive(d)),
              blank + "           3  \n" + blank + "           1  \n" + Ok, 0);
    expectRun(runOn("t", encodeArchive(d)), "Testing    \nTesting    \n" + Ok, 0);
    // An empty output name cannot be opened.
    expectRun(runOn("e", encodeArchive(d)),
              "Extracting \nERROR: can not open output file\n\nERROR #11\n", 1);
}

// The directory docs gets no line, but the empty file does. The default tree checks that testing
// writes nothing.
TEST(Cli, TestsFilesOnly) {
    expectRun(
        runOn("t", sampleTree()),
        "Testing    docs/read me.txt\nTesting    empty\nTesting    caf\xC3\xA9/\xE2\x82\xAC\n" + Ok,
        0);
}

// Covers where x and e put the same entries, and what happens when names collide or parent
// directories have no entry.
TEST(Cli, ExtractsFlatAndWithPaths) {
    expectRun(runOn("x", sampleTree()),
              "Extracting docs/\nExtracting docs/read me.txt\nExtracting empty\n"
              "Extracting caf\xC3\xA9/\xE2\x82\xAC\n" +
                  Ok,
              0,
              {{"docs", "<dir>"},
               {"docs/read me.txt", "hello\n"},
               {"empty", ""},
               {"caf\xC3\xA9", "<dir>"},
               {"caf\xC3\xA9/\xE2\x82\xAC", "euro"}});
    // e drops the directory part on disk only: the progress line still shows the full stored name,
    // and no directory is created.
    expectRun(
        runOn("e", sampleTree()),
        "Extracting docs/read me.txt\nExtracting empty\nExtracting caf\xC3\xA9/\xE2\x82\xAC\n" + Ok,
        0, {{"read me.txt", "hello\n"}, {"empty", ""}, {"\xE2\x82\xAC", "euro"}});
    // Flattened, both entries become x.txt. The later one replaces the earlier without a message,
    // so only "second" remains.
    ArchiveBuilder same;
    same.addFile("a/x.txt", bytesOf("first")).addFile("b/x.txt", bytesOf("second"));
    expectRun(runOn("e", same.build()), "Extracting a/x.txt\nExtracting b/x.txt\n" + Ok, 0,
              {{"x.txt", "second"}});
    // Neither a nor a/b has an entry, so x must create them for the first file and accept that
    // they already exist for the second.
    ArchiveBuilder deep;
    deep.addFile("a/b/c.txt", bytesOf("c")).addFile("a/b/d.txt", bytesOf("d"));
    expectRun(runOn("x", deep.build()), "Extracting a/b/c.txt\nExtracting a/b/d.txt\n" + Ok, 0,
              {{"a", "<dir>"}, {"a/b", "<dir>"}, {"a/b/c.txt", "c"}, {"a/b/d.txt", "d"}});
}

// Runs `qvdec <command> <archive>` in a fresh directory two levels inside
// `scratch`, and returns with the run what it left in `scratch` outside that
// directory: where names that climb out of it, or name a place in `scratch`,
// would land.
struct NestedRun {
    Run run;
    Tree outside;
};

// Works on a scratch directory owned by the caller and empties it before returning, so one scratch
// can serve many runs.
NestedRun runNested(const std::filesystem::path& scratch, const std::string& command,
                    const Bytes& archive) {
    TempDir archiveDir;
    const auto path = archiveDir.path() / "archive.qv";
    writeFile(path, archive);
    // The depth keeps climbing names within view: from one/two, "../escape" leads to one/escape,
    // which is still inside scratch and appears in its snapshot.
    const auto work = scratch / "one" / "two";
    std::filesystem::create_directories(work);
    NestedRun nested;
    nested.run.result = runQvdec({command, path.string()}, work);
    nested.run.tree = snapshotTree(work);
    // Leaves out the two directories made above and whatever lies below one/two. A file at
    // one/escape or escape would remain and be reported.
    for (const auto& [name, content] : snapshotTree(scratch))
        if (name != "one" && name != "one/two" && name.rfind("one/two/", 0) != 0)
            nested.outside[name] = content;
    // What one run leaves must not count against the next run in the same scratch.
    for (const auto& entry : std::filesystem::directory_iterator(scratch))
        std::filesystem::remove_all(entry.path());
    return nested;
}

TEST(Cli, KeepsExtractedPathsInsideTheCurrentDirectory) {
    TempDir scratch;
    // An absolute name that points into scratch, so a file written there would show up in outside.
    const std::string absolute = (scratch.path() / "escape").string();
    for (const std::string& name :
         {absolute, std::string("a/../../escape"), std::string("../escape"), std::string("..")}) {
        SCOPED_TRACE(name);
        ArchiveBuilder b;
        b.addFile(name, bytesOf("x"));
        const NestedRun nested = runNested(scratch.path(), "x", b.build());
        // A file entry whose name leads out of the directory ends the run at the open step, with
        // status 1.
        expectRun(nested.run,
                  "Extracting " + name + "\nERROR: can not open output file\n\nERROR #11\n", 1);
        EXPECT_EQ(nested.outside, Tree{});
    }
    ArchiveBuilder dir;
    // Directory entries differ from files: they are printed, nothing is created, and the run still
    // succeeds. Not even the leading d of the second name appears in the tree.
    dir.addDirectory(absolute + "-dir").addDirectory("d/../../up");
    const NestedRun nested = runNested(scratch.path(), "x", dir.build());
    expectRun(nested.run, "Extracting " + absolute + "-dir/\nExtracting d/../../up/\n" + Ok, 0);
    EXPECT_EQ(nested.outside, Tree{});
    // Only a component that is exactly ".." climbs. Names that merely begin or end with two dots
    // are ordinary and must be extracted.
    ArchiveBuilder fine;
    fine.addFile("a/..b/x", bytesOf("1")).addFile("a/b../y", bytesOf("2"));
    expectRun(runOn("x", fine.build()), "Extracting a/..b/x\nExtracting a/b../y\n" + Ok, 0,
              {{"a", "<dir>"},
               {"a/..b", "<dir>"},
               {"a/..b/x", "1"},
               {"a/b..", "<dir>"},
               {"a/b../y", "2"}});
}

TEST(Cli, ArchiveFailuresGetTheirClosingMessage) {
    // Failures while the archive is opened: no progress line at all.
    struct OpenCase {
        const char* what;
        // Edits the description before it is encoded, so each case differs from a good archive in
        // one signature field.
        std::function<void(ArchiveDesc&)> change;
        std::string output;
    };

    const std::vector<OpenCase> opens = {
        {"start header CRC", [](ArchiveDesc& d) { d.signature.startHeaderCrc = 1; },
         "\nERROR: CRC error\n"},
        {"major version", [](ArchiveDesc& d) { d.signature.majorVersion = 1; },
         "\nERROR: decoder doesn't support this archive\n"},
        {"next header CRC", [](ArchiveDesc& d) { d.signature.nextHeaderCrc = 1; }, "\nERROR #16\n"},
        {"next header past the end", [](ArchiveDesc& d) { d.signature.nextHeaderOffset = 1000; },
         "\nERROR #6\n"},
        {"next header of 4 GiB", [](ArchiveDesc& d) { d.signature.nextHeaderSize = 1ull << 32; },
         "\nERROR: can not allocate memory\n"},
    };
    for (const OpenCase& c : opens) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so the changes do not add up.
        ArchiveDesc d = ArchiveBuilder().addFile("a", bytesOf("abc")).describe();
        c.change(d);
        // The output is the same for all three commands, since the failure comes before any entry
        // is handled.
        for (const char* command : {"l", "t", "x"})
            expectRun(runOn(command, encodeArchive(d)), c.output, 1);
    }

    // Failures of one entry: the walk stops there, the progress line stays open.
    // A folder of 4 GiB is decoded like any other: its 3-byte copy stream
    // cannot fill it.
    ArchiveDesc huge = ArchiveBuilder().addFile("big", bytesOf("abc")).describe();
    huge.header.mainStreams->folders->folders[0].outputSizes = {1ull << 32};
    // The message begins with a newline, which ends the open progress line, so no blank line
    // stands between them.
    expectRun(runOn("t", encodeArchive(huge)), "Testing    big\nERROR #1\n", 1);
    // Substream sizes beyond the folder output: the first entry lies outside it.
    ArchiveDesc outside =
        ArchiveBuilder().addFile("a", bytesOf("abc")).addFile("b", bytesOf("de")).describe();
    // The folder yields 5 bytes, 3 + 2, so a first size of 9 runs past its end.
    outside.header.mainStreams->substreams->sizes = std::vector<std::uint64_t>{9};
    // Without stored checksums a CRC mismatch cannot be what stops the run.
    outside.header.mainStreams->substreams->crcs.reset();
    expectRun(runOn("x", encodeArchive(outside)), "Extracting a\nERROR #11\n", 1);
}

TEST(Cli, FailuresLeaveTheProgressLineOpen) {
    ArchiveDesc bad =
        ArchiveBuilder().addFile("a", bytesOf("abc")).addFile("b", bytesOf("d")).describe();
    // Both checksums are wrong, but b is never mentioned because the run ends at a. With x the
    // tree stays empty too: no file for a is left behind.
    bad.header.mainStreams->substreams->crcs = CrcList{1, 2};
    expectRun(runOn("t", encodeArchive(bad)), "Testing    a\nERROR: CRC error\n", 1);
    expectRun(runOn("x", encodeArchive(bad)), "Extracting a\nERROR: CRC error\n", 1);

    ArchiveDesc unsupported = ArchiveBuilder().addFile("a", bytesOf("abc")).describe();
    // A method the decoder does not support matters only when data is decoded: t fails, while l
    // lists the entry and succeeds.
    unsupported.header.mainStreams->folders->folders[0].coders[0].methodId = {0x04, 0x01, 0x08};
    expectRun(runOn("t", encodeArchive(unsupported)),
              "Testing    a\nERROR: decoder doesn't support this archive\n", 1);
    expectRun(runOn("l", encodeArchive(unsupported)),
              std::string(19, ' ') + "           3  a\n" + Ok, 0);

    // A file entry whose output path is an existing directory.
    ArchiveBuilder clash;
    // The directory made by the first entry stays, the file of the same name cannot be opened over
    // it, and "later" is never reached.
    clash.addDirectory("d").addFile("d", bytesOf("x")).addFile("later", bytesOf("y"));
    expectRun(runOn("x", clash.build()),
              "Extracting d/\nExtracting d\nERROR: can not open output file\n\nERROR #11\n", 1,
              {{"d", "<dir>"}});

    // Writing past the file size limit: a large entry fails while it is
    // written, a small one when the file is closed and its buffer flushed.
    ArchiveBuilder big;
    // 100,000 bytes against a limit of 50,000, so the data cannot all be written.
    big.addFile("dir/full", Bytes(100'000, 'x'));
    TempDir archiveDir;
    TempDir work;
    writeFile(archiveDir.path() / "big.qv", big.build());
    const ChildResult write = runQvdecChild({"e", (archiveDir.path() / "big.qv").string()},
                                            work.path(), {.fileSizeLimit = 50'000});
    EXPECT_EQ(write.afterBanner,
              "Extracting dir/full\nERROR: can not write output file\n\nERROR #11\n");
    EXPECT_EQ(write.exitStatus, 1);
    ArchiveBuilder small;
    small.addFile("full", bytesOf("tiny"));
    writeFile(archiveDir.path() / "small.qv", small.build());
    // With a limit of 0 even four bytes are too many, yet the error must carry the close message,
    // not the write message of the run above.
    const ChildResult close = runQvdecChild({"e", (archiveDir.path() / "small.qv").string()},
                                            work.path(), {.fileSizeLimit = 0});
    EXPECT_EQ(close.afterBanner,
              "Extracting full\nERROR: can not close output file\n\nERROR #11\n");
    EXPECT_EQ(close.exitStatus, 1);

    // A name with an unpaired surrogate cannot be printed.
    ArchiveBuilder name;
    // The name is printed whole or not at all: even its valid first letter is missing from the
    // output. The entry before it is already extracted and stays. In the listing, the size is
    // printed before the name fails.
    name.addFile("ok", bytesOf("1")).addFile(std::u16string{u'a', char16_t(0xD800)}, bytesOf("2"));
    expectRun(runOn("x", name.build()), "Extracting ok\nExtracting \nERROR #11\n", 1,
              {{"ok", "1"}});
    expectRun(runOn("l", name.build()),
              std::string(19, ' ') + "           1  ok\n" + std::string(19, ' ') +
                  "           1  \nERROR #11\n",
              1);
}

}  // namespace
