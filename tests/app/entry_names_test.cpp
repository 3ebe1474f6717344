/*
 * Checks how entry names held as UTF-16 units become UTF-8 text, get printed, are judged as paths
 * and are turned into directories and files. The conversion and path rules are driven by tables of
 * cases, while the disk tests share a fixture that gives each one its own temporary directory.
 * Apart from utf16ToUtf8, which takes a count, the name functions get a bare pointer, so names
 * must end in a zero unit. The last tests also follow state kept between calls:
 * makeParentDirectories may leave a directory open for the next openOutputFile, and descriptor
 * counts show when it is closed.
 */
#include "app/entry_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/allocator.h"

namespace qv {
namespace {

using Units = std::vector<std::uint16_t>;
using Bytes = std::vector<std::uint8_t>;

// The units followed by the terminating zero unit.
Units named(Units units) {
    // The callee sees only a pointer, so without this unit it would read past the end of the
    // vector.
    units.push_back(0);
    return units;
}

// Widens each char to one unit, which is right for ASCII only: the bytes of a UTF-8 sequence would
// become separate units.
Units unitsOf(const std::string& ascii) {
    return Units(ascii.begin(), ascii.end());
}

// Copies unit by unit, so a character above U+FFFF stays two units, as the name functions expect.
Units unitsOf(const std::u16string& text) {
    return Units(text.begin(), text.end());
}

struct ConversionCase {
    const char* name;
    // Has no terminator, because the count is passed along with it.
    Units units;
    bool ok;
    Bytes bytes;  // produced, on failure those before the bad unit
};

// The rows sit on both sides of each change of encoded length and around the surrogate range. A
// pair is joined before encoding: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
// written as F0 9F 98 80.
const ConversionCase ConversionCases[] = {
    {"mixed widths",
     {0x0061, 0x00E9, 0x20AC, 0xD83D, 0xDE00},
     true,
     {0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}},
    {"one-byte limit", {0x007F, 0x0080}, true, {0x7F, 0xC2, 0x80}},
    {"two-byte limit", {0x07FF, 0x0800}, true, {0xDF, 0xBF, 0xE0, 0xA0, 0x80}},
    {"around the surrogates",
     {0xD7FF, 0xE000, 0xFFFF},
     true,
     {0xED, 0x9F, 0xBF, 0xEE, 0x80, 0x80, 0xEF, 0xBF, 0xBF}},
    {"lowest and highest pairs",
     {0xD800, 0xDC00, 0xDBFF, 0xDFFF},
     true,
     {0xF0, 0x90, 0x80, 0x80, 0xF4, 0x8F, 0xBF, 0xBF}},
    {"empty", {}, true, {}},
    {"first half at the end", {0x0061, 0xD83D}, false, {0x61}},
    {"second half alone", {0xDE00}, false, {}},
    {"first half before a letter", {0xD83D, 0x0041}, false, {}},
    {"two first halves", {0xD83D, 0xD83D, 0xDE00}, false, {}},
    {"bad unit after others", {0x0062, 0x00E9, 0xDC00, 0x0063}, false, {0x62, 0xC3, 0xA9}},
};

TEST(EntryNames, Utf16ToUtf8) {
    for (const ConversionCase& c : ConversionCases) {
        SCOPED_TRACE(c.name);
        // Starts at a value no row expects, so a call that leaves the length unset is caught.
        std::size_t counted = 999;
        // A null output only measures. The length must match the writing pass below, even for a
        // bad name, where it counts the bytes before the bad unit.
        EXPECT_EQ(utf16ToUtf8(nullptr, counted, c.units.data(), c.units.size()), c.ok);
        EXPECT_EQ(counted, c.bytes.size());

        // One sentinel byte past the output shows that no terminator is written.
        std::vector<std::uint8_t> out(c.bytes.size() + 4 * c.units.size() + 1, 0xAA);
        std::size_t length = 999;
        EXPECT_EQ(utf16ToUtf8(out.data(), length, c.units.data(), c.units.size()), c.ok);
        // Has to be fatal, since the next two checks use length as an offset into out.
        ASSERT_EQ(length, c.bytes.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length)), c.bytes);
        EXPECT_EQ(out[length], 0xAA);
    }
}

// The size of a converted name includes its terminator: 61 C3 A9 00 makes 4, and the 0x62 behind
// the zero unit is not read as part of the name.
TEST(EntryNames, ConvertNameStopsAtTheFirstZeroUnit) {
    ByteBuffer text;
    byteBufferInit(text);
    const Units name = {0x0061, 0x00E9, 0x0000, 0x0062};
    ASSERT_EQ(convertName(text, name.data()), ResultCode::Ok);
    EXPECT_STREQ(reinterpret_cast<const char*>(text.data), "a\xC3\xA9");
    EXPECT_EQ(text.size, 4u);

    // A shorter name reuses the block; a bad one leaves the part before it.
    std::uint8_t* block = text.data;
    const Units bad = named({0x0062, 0xDE00, 0x0063});
    EXPECT_EQ(convertName(text, bad.data()), ResultCode::Failed);
    // "b" and its terminator fit in the 4 bytes already there, so no new block is needed.
    EXPECT_EQ(text.data, block);
    EXPECT_STREQ(reinterpret_cast<const char*>(text.data), "b");

    const Units empty = named({});
    EXPECT_EQ(convertName(text, empty.data()), ResultCode::Ok);
    EXPECT_STREQ(reinterpret_cast<const char*>(text.data), "");

    const Units longer = named(unitsOf("longer name"));
    ASSERT_EQ(convertName(text, longer.data()), ResultCode::Ok);
    // Eleven characters and the terminator exceed the old 4 bytes, so the buffer grows to exactly
    // 12.
    EXPECT_EQ(text.size, 12u);
    EXPECT_STREQ(reinterpret_cast<const char*>(text.data), "longer name");
    Allocator heap = heapAllocator();
    byteBufferFree(text, heap);
}

// A need of 0 allocates nothing, and needs of 10 or 3 keep a block of 10. A need of 11 grows it to
// 11, without rounding up; the pointer is not compared then, because growing may move the block.
TEST(EntryNames, EnsureTextCapacityGrowsToExactlyTheNeed) {
    ByteBuffer text;
    byteBufferInit(text);
    EXPECT_TRUE(ensureTextCapacity(text, 0));
    EXPECT_EQ(text.data, nullptr);
    ASSERT_TRUE(ensureTextCapacity(text, 10));
    EXPECT_EQ(text.size, 10u);
    std::uint8_t* block = text.data;
    EXPECT_TRUE(ensureTextCapacity(text, 10));
    EXPECT_TRUE(ensureTextCapacity(text, 3));
    EXPECT_EQ(text.data, block);
    EXPECT_EQ(text.size, 10u);
    ASSERT_TRUE(ensureTextCapacity(text, 11));
    EXPECT_EQ(text.size, 11u);
    Allocator heap = heapAllocator();
    byteBufferFree(text, heap);
}

// Masking works in place and returns the new length, which shrinks when a two-byte control becomes
// one mark: C2 80 78 C2 9F goes from 5 bytes to the 3 of "?x?".
TEST(EntryNames, MaskControlCharactersReplacesEachControlCodePointByOneMark) {
    struct Case {
        const char* name;
        std::string text;
        std::string masked;
    };

    const Case cases[] = {
        {"printable text stays", "a b~\xC2\xA0\xC3\xA9\xE2\x82\xAC",
         "a b~\xC2\xA0\xC3\xA9\xE2\x82\xAC"},
        {"C0 controls and DEL", std::string("\x01\n\x1B[8m\x1F\x7F", 8), "???[8m??"},
        {"C1 controls, two bytes each", "\xC2\x80x\xC2\x9F", "?x?"},
        {"C2 before a byte outside 80..9F", "\xC2\xA0\xC2\xBF", "\xC2\xA0\xC2\xBF"},
        {"a lone C2 at the end", "x\xC2", "x\xC2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        const std::size_t length =
            maskControlCharacters(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
        // Only the first length bytes are the result; the string itself keeps its old size.
        EXPECT_EQ(text.substr(0, length), c.masked);
    }
}

// Returns what printName wrote and passes its result out through rc. Each capture must be
// collected before another begins, as the framework allows one at a time.
std::string printed(const Units& name, ResultCode& rc) {
    testing::internal::CaptureStdout();
    rc = printName(name.data());
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// In the last row a valid 0x0078 comes before the broken pair, yet nothing may be printed: a bad
// name must not leave half its text on the output.
TEST(EntryNames, PrintNameWritesOnlyAWellFormedName) {
    struct Case {
        const char* name;
        Units units;
        ResultCode rc;
        std::string output;
    };

    const Case cases[] = {
        {"mixed widths", named({0x0061, 0x00E9, 0x20AC, 0xD83D, 0xDE00}), ResultCode::Ok,
         "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"path with a separator", named(unitsOf("dir/file.txt")), ResultCode::Ok, "dir/file.txt"},
        {"empty", named({}), ResultCode::Ok, ""},
        {"first half at the end", named({0x0061, 0xD83D}), ResultCode::Failed, ""},
        {"second half alone", named({0xDE00}), ResultCode::Failed, ""},
        {"first half before a letter", named({0x0078, 0xD83D, 0x0041}), ResultCode::Failed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResultCode rc = ResultCode::DataError;
        // Must run before the check of rc, because this call fills it in.
        EXPECT_EQ(printed(c.units, rc), c.output);
        EXPECT_EQ(rc, c.rc);
    }
}

// A path is refused if it starts with "/" or has a component that is exactly "..". This looks at
// the text alone: a/b/../c would end up inside as a/c and is still refused, while "..b", "b.." and
// "..." are ordinary names.
TEST(EntryNames, ConfinedPaths) {
    struct Case {
        const char* name;
        bool confined;
    };

    const Case cases[] = {
        {"/etc/x", false},  {"/", false},    {"a/../../x", false}, {"..", false},
        {"../a", false},    {"a/..", false}, {"a/b/../c", false},  {"a/..b/x", true},
        {"a/b../x", true},  {"...", true},   {".", true},          {"./a", true},
        {"a//b", true},     {"", true},      {"a/", true},         {".a/..b", true},
        {"a\\..\\b", true},  // only "/" separates components
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Units name = named(unitsOf(std::string(c.name)));
        EXPECT_EQ(isConfinedPath(name.data()), c.confined);
    }
}

// A fresh directory for one test, removed with everything in it afterwards.
class EntryNamesOnDisk : public testing::Test {
  protected:
    // mkdtemp overwrites the X characters in place, so the pattern must be a writable string. If
    // it fails, root stays empty and the test body is not run.
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-names-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }

    void TearDown() override {
        // Selects the overload that reports errors instead of throwing, so a failed cleanup does
        // not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // Absolute name below the directory, as UTF-16 units with a terminator.
    Units below(const std::u16string& leaf) const {
        Units units = unitsOf(root.u16string() + u"/" + leaf);
        units.push_back(0);
        return units;
    }

    // Counts direct children only, without descending, which is enough to notice a stray file or
    // directory.
    std::size_t entryCount() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root)) ++n;
        return n;
    }

    std::filesystem::path root;
};

// The result is 0, an errno value, or ResultCode::Failed as an int when the name cannot be
// converted.
TEST_F(EntryNamesOnDisk, MakeDirectory) {
    const std::u16string leaf = u"d\u00e9j\u00e0-\U0001F600";
    EXPECT_EQ(makeDirectory(below(leaf).data()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(root / "d\xC3\xA9j\xC3\xA0-\xF0\x9F\x98\x80"));

    // An existing directory gives the runtime's error number and stays as it was.
    EXPECT_EQ(makeDirectory(below(leaf).data()), EEXIST);
    EXPECT_EQ(makeDirectory(below(u"missing/child").data()), ENOENT);

    Units bad = below(u"x");
    // The last element is the terminator, so size() - 2 is the "x", replaced here by a second half
    // without its first.
    bad[bad.size() - 2] = 0xDC00;
    EXPECT_EQ(makeDirectory(bad.data()), toInt(ResultCode::Failed));
    // Only the first directory exists: neither the missing parent nor the bad name left anything
    // behind.
    EXPECT_EQ(entryCount(), 1u);
}

TEST_F(EntryNamesOnDisk, OpenOutputFileCreatesOrTruncates) {
    const Units name = below(u"out.bin");
    FileHandle handle{nullptr};
    ASSERT_EQ(openOutputFile(handle, name.data()), 0);
    ASSERT_NE(handle.stream, nullptr);
    const std::uint8_t data[] = {1, 2, 3};
    std::size_t size = sizeof data;
    EXPECT_EQ(fileWrite(handle, data, size), 0);
    EXPECT_EQ(fileClose(handle), 0);
    EXPECT_EQ(std::filesystem::file_size(root / "out.bin"), 3u);

    // An existing file is replaced by an empty one.
    ASSERT_EQ(openOutputFile(handle, name.data()), 0);
    EXPECT_EQ(fileClose(handle), 0);
    EXPECT_EQ(std::filesystem::file_size(root / "out.bin"), 0u);

    EXPECT_EQ(openOutputFile(handle, below(u"missing/out.bin").data()), ENOENT);
    // A failed open leaves the stream null, so there is nothing to close.
    EXPECT_EQ(handle.stream, nullptr);

    Units bad = below(u"y");
    bad[bad.size() - 2] = 0xD800;
    EXPECT_EQ(openOutputFile(handle, bad.data()), toInt(ResultCode::Failed));
    EXPECT_EQ(handle.stream, nullptr);
    EXPECT_EQ(entryCount(), 1u);
}

TEST_F(EntryNamesOnDisk, PathsRunThroughNoLink) {
    std::filesystem::create_directory(root / "real");
    std::filesystem::create_directory_symlink(root / "real", root / "link");
    FileHandle handle{nullptr};
    // The link leads to a real directory, so an ordinary lookup would succeed; a nonzero result
    // shows that the link itself is refused.
    EXPECT_NE(makeDirectory(below(u"link/x").data()), 0);
    EXPECT_NE(makeParentDirectories(below(u"link/x/y").data()), 0);
    EXPECT_NE(openOutputFile(handle, below(u"link/f").data()), 0);
    EXPECT_EQ(handle.stream, nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(root / "real"));

    // Ancestors only, outermost first; a trailing "/" names the directory.
    EXPECT_EQ(makeParentDirectories(below(u"p//q/r").data()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(root / "p" / "q"));
    EXPECT_FALSE(std::filesystem::exists(root / "p" / "q" / "r"));
    EXPECT_EQ(makeDirectory(below(u"p/q/r//").data()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(root / "p" / "q" / "r"));
    // A trailing "/" leaves no file name to create, so the open must fail.
    EXPECT_NE(openOutputFile(handle, below(u"p/q/").data()), 0);
}

// The iterator's own descriptor is part of every count, so it cancels out when two counts are
// compared.
std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The parent that makeParentDirectories leaves open serves the output file of
// that very name only, and is never left behind.
TEST_F(EntryNamesOnDisk, AHeldParentServesItsOwnNameOnly) {
    const std::size_t descriptors = openDescriptors();
    FileHandle handle{nullptr};

    ASSERT_EQ(makeParentDirectories(below(u"a/b/f").data()), 0);
    // a/c was never made. Had the held a/b been used for this name, the open would have succeeded
    // and put g into the wrong directory.
    EXPECT_EQ(openOutputFile(handle, below(u"a/c/g").data()), ENOENT);
    EXPECT_FALSE(std::filesystem::exists(root / "a" / "b" / "g"));
    EXPECT_EQ(openDescriptors(), descriptors);

    ASSERT_EQ(makeParentDirectories(below(u"a/b/f").data()), 0);
    ASSERT_EQ(openOutputFile(handle, below(u"a/b/f").data()), 0);
    EXPECT_EQ(fileClose(handle), 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(root / "a" / "b" / "f"));
    EXPECT_EQ(openDescriptors(), descriptors);

    // Another name's walk, a directory, or the release let it go.
    ASSERT_EQ(makeParentDirectories(below(u"a/b/h").data()), 0);
    // Same last component but another directory, so matching by the leaf alone would be noticed.
    ASSERT_EQ(makeParentDirectories(below(u"a/e/h").data()), 0);
    ASSERT_EQ(openOutputFile(handle, below(u"a/b/h").data()), 0);
    EXPECT_EQ(fileClose(handle), 0);
    ASSERT_EQ(makeParentDirectories(below(u"a/b/i").data()), 0);
    EXPECT_EQ(makeDirectory(below(u"a/b/i").data()), 0);
    ASSERT_EQ(makeParentDirectories(below(u"a/b/j").data()), 0);
    releaseHeldParent();
    // One count covers the three sequences above, since a parent left open by any of them would
    // raise it.
    EXPECT_EQ(openDescriptors(), descriptors);
}

}  // namespace
}  // namespace qv
