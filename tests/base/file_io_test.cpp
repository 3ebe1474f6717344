/*
 * Runs the file handle functions and the input stream built on them against real files in a
 * temporary directory. The fixture makes that directory before a test and removes it afterwards,
 * and makeFile fills files with a known pattern. The size and position arguments go in as a
 * request and come back as the result, so the tests set them again before a call.
 */
#include "base/file_io.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class FileIo : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test name is part of the path, so tests of this fixture running side by side do not
        // share a directory.
        dir_ = fs::temp_directory_path() /
               ("qv_file_io_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }

    // Also runs after a failed ASSERT, so an aborted test leaves no directory behind.
    void TearDown() override { fs::remove_all(dir_); }

    std::string makeFile(const std::string& name, std::size_t size) {
        const fs::path p = dir_ / name;
        std::ofstream out(p, std::ios::binary);
        // Byte i holds i modulo 256, so a value read back tells its offset.
        for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i));
        return p.string();
    }

    fs::path dir_;
};

TEST_F(FileIo, ReadsShortAtTheEndWithoutError) {
    qv::FileHandle h{nullptr};
    ASSERT_EQ(qv::fileOpenRead(h, makeFile("sixty", 60).c_str()), 0);
    std::uint8_t buf[100];
    std::size_t size = 0;
    // Asking for zero bytes succeeds and does not move the position: the next read still gets all
    // 60.
    EXPECT_EQ(qv::fileRead(h, buf, size), 0);
    size = 100;
    EXPECT_EQ(qv::fileRead(h, buf, size), 0);
    EXPECT_EQ(size, 60u);
    size = 100;
    // The end of the file shows as size 0 with a result of 0, not as an error code.
    EXPECT_EQ(qv::fileRead(h, buf, size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(qv::fileClose(h), 0);
    EXPECT_EQ(h.stream, nullptr);
    EXPECT_EQ(qv::fileClose(h), 0);  // nothing open
}

TEST_F(FileIo, SeekReportsPositionsAndRefusesBadOrigins) {
    qv::FileHandle h{nullptr};
    ASSERT_EQ(qv::fileOpenRead(h, makeFile("f", 60).c_str()), 0);
    std::int64_t pos = 0;
    EXPECT_EQ(qv::fileSeek(h, pos, qv::SeekOrigin::End), 0);
    EXPECT_EQ(pos, 60);
    std::uint8_t buf[4];
    std::size_t size = 4;
    EXPECT_EQ(qv::fileRead(h, buf, size), 0);
    EXPECT_EQ(size, 0u);
    pos = 12345;
    // An origin outside the enum gives 1 and must leave pos as the caller set it.
    EXPECT_EQ(qv::fileSeek(h, pos, static_cast<qv::SeekOrigin>(3)), 1);
    EXPECT_EQ(pos, 12345);
    pos = 7;
    EXPECT_EQ(qv::fileSeek(h, pos, qv::SeekOrigin::Set), 0);
    pos = 0;
    // Moving by 0 from the current position is how to ask for it; pos comes back as the absolute
    // 7.
    EXPECT_EQ(qv::fileSeek(h, pos, qv::SeekOrigin::Current), 0);
    EXPECT_EQ(pos, 7);
    EXPECT_EQ(qv::fileClose(h), 0);
}

TEST_F(FileIo, OpenWriteTruncatesAndMissingFilesFail) {
    const std::string path = makeFile("existing", 50);
    qv::FileHandle h{nullptr};
    ASSERT_EQ(qv::fileOpenWrite(h, path.c_str()), 0);
    EXPECT_EQ(qv::fileClose(h), 0);
    // Nothing was written, so opening alone cut the 50 bytes to 0.
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_NE(qv::fileOpenRead(h, (dir_ / "missing").c_str()), 0);
    EXPECT_EQ(h.stream, nullptr);
}

TEST_F(FileIo, InputStreamReadsAndSeeks) {
    qv::FileInputStream s{};
    ASSERT_EQ(qv::fileOpenRead(s.file, makeFile("s", 10).c_str()), 0);
    // Needed before ops is used: s starts zeroed, and binding supplies its seek and read.
    qv::fileInputStreamBind(s);
    std::int64_t pos = 4;
    EXPECT_EQ(s.ops.seek(&s.ops, pos, qv::SeekOrigin::Set), qv::ResultCode::Ok);
    std::uint8_t buf[16];
    std::uint32_t size = 16;
    EXPECT_EQ(s.ops.read(&s.ops, buf, size), qv::ResultCode::Ok);
    // From position 4 of 10 bytes, 6 of the 16 requested remain, the first with value 4.
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(buf[0], 4);
    EXPECT_EQ(qv::fileClose(s.file), 0);
}

}  // namespace
