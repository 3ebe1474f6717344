/*
 * Pins down how the buffered reader over an input stream divides work between its buffer and its
 * source. A MemoryReader serves bytes from memory and records how often and how much its source
 * was asked, which lets the tests tell buffered bytes from fresh ones. Looking shows bytes without
 * consuming them, while skipping, reading and seeking move the position. Sizes go in as the
 * request and come back as the count delivered.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "base/streams.h"
#include "tests/support/memory_input.h"

namespace {

using qv::ResultCode;
using qv::test::MemoryReader;

std::vector<std::uint8_t> iota(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    // Since 7 is odd, the values repeat only after 256 bytes, so a small error in the offset gives
    // a different value. Byte 10 is 10 * 7 + 3 = 73.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return v;
}

ResultCode look(MemoryReader& m, const std::uint8_t*& p, std::uint32_t& size) {
    return qv::inputLook(m.input(), p, size);
}

TEST(LookAheadReader, LookOfZeroReadsNothing) {
    MemoryReader m(iota(100));
    const std::uint8_t* p = nullptr;
    std::uint32_t size = 0;
    EXPECT_EQ(look(m, p, size), ResultCode::Ok);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(m.source.readCalls, 0u);
}

TEST(LookAheadReader, ServesBufferedBytesBeforeRefilling) {
    MemoryReader m(iota(1000));
    const std::uint8_t* p = nullptr;
    std::uint32_t size = 10;
    ASSERT_EQ(look(m, p, size), ResultCode::Ok);
    ASSERT_EQ(size, 10u);
    size = 100;
    ASSERT_EQ(look(m, p, size), ResultCode::Ok);
    EXPECT_EQ(size, 10u);  // only what is buffered
    EXPECT_EQ(m.source.readCalls, 1u);
    // Skipping the 10 buffered bytes empties the buffer, so the next look has to go to the source,
    // and its data starts at offset 10.
    ASSERT_EQ(qv::inputSkip(m.input(), 10), ResultCode::Ok);
    size = 100;
    ASSERT_EQ(look(m, p, size), ResultCode::Ok);
    EXPECT_EQ(m.source.readCalls, 2u);
    EXPECT_EQ(m.source.lastReadSize, 100u);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(p[0], iota(1000)[10]);
}

TEST(LookAheadReader, LargeLookIsCutToTheBuffer) {
    MemoryReader m(iota(2'000'000));
    const std::uint8_t* p = nullptr;
    std::uint32_t size = 1'000'000;
    ASSERT_EQ(look(m, p, size), ResultCode::Ok);
    // A request above the buffer size is shortened, not refused; callers must use the size that
    // comes back.
    EXPECT_EQ(size, qv::LookAheadBufferSize);
    EXPECT_EQ(m.source.lastReadSize, qv::LookAheadBufferSize);
}

TEST(LookAheadReader, ReadBypassesAnEmptyBufferAndNeverJoins) {
    const std::vector<std::uint8_t> data = iota(200'000);
    MemoryReader m(data);
    std::vector<std::uint8_t> out(100'000);
    std::uint32_t size = 100'000;
    ASSERT_EQ(qv::inputRead(m.input(), out.data(), size), ResultCode::Ok);
    EXPECT_EQ(size, 100'000u);
    EXPECT_EQ(m.source.lastReadSize, 100'000u);  // straight from the source
    EXPECT_EQ(out, std::vector<std::uint8_t>(data.begin(), data.begin() + 100'000));

    const std::uint8_t* p = nullptr;
    size = 5;
    ASSERT_EQ(look(m, p, size), ResultCode::Ok);
    size = 8;
    // The look left 5 bytes in the buffer. A read of 8 hands over those 5 and stops, without
    // fetching the other 3, so a short count does not mean the end of input.
    ASSERT_EQ(qv::inputRead(m.input(), out.data(), size), ResultCode::Ok);
    EXPECT_EQ(size, 5u);
}

TEST(LookAheadReader, EndOfInputIsNotAFailure) {
    MemoryReader m(iota(3));
    std::uint8_t buf[8];
    std::uint32_t size = 8;
    ASSERT_EQ(qv::inputRead(m.input(), buf, size), ResultCode::Ok);
    EXPECT_EQ(size, 3u);
    size = 8;
    EXPECT_EQ(qv::inputRead(m.input(), buf, size), ResultCode::Ok);
    // Ok with size 0 is what marks the end, for reads and looks alike.
    EXPECT_EQ(size, 0u);
    const std::uint8_t* p = nullptr;
    size = 8;
    EXPECT_EQ(look(m, p, size), ResultCode::Ok);
    EXPECT_EQ(size, 0u);
}

TEST(LookAheadReader, SeekDropsTheBuffer) {
    MemoryReader m(iota(100));
    const std::uint8_t* p = nullptr;
    std::uint32_t size = 50;
    ASSERT_EQ(look(m, p, size), ResultCode::Ok);
    // Offset 20 lies within the 50 bytes already buffered, yet the seek discards them: the next
    // look costs a second source read.
    ASSERT_EQ(qv::seekTo(m.input(), 20), ResultCode::Ok);
    size = 10;
    ASSERT_EQ(look(m, p, size), ResultCode::Ok);
    EXPECT_EQ(m.source.readCalls, 2u);
    EXPECT_EQ(p[0], iota(100)[20]);
}

TEST(LookAheadReader, ReadExactReportsItsCode) {
    MemoryReader m(iota(20));
    std::uint8_t buf[32];
    // With 20 of 32 bytes available, the caller's own code comes back; plain readExact reports
    // InputEnded for the same shortage.
    EXPECT_EQ(qv::readExactOr(m.input(), buf, 32, ResultCode::NotArchive), ResultCode::NotArchive);
    MemoryReader m2(iota(20));
    EXPECT_EQ(qv::readExact(m2.input(), buf, 32), ResultCode::InputEnded);
    MemoryReader m3(iota(40));
    // At 3 bytes a time, 32 bytes take at least 11 reads.
    m3.source.maxDelivery = 3;  // many short reads still fill the block
    EXPECT_EQ(qv::readExact(m3.input(), buf, 32), ResultCode::Ok);
    EXPECT_EQ(buf[31], iota(40)[31]);
}

TEST(LookAheadReader, SourceFailuresPassThrough) {
    MemoryReader m(iota(20));
    m.source.failReads = true;
    const std::uint8_t* p = nullptr;
    std::uint32_t size = 4;
    EXPECT_EQ(look(m, p, size), ResultCode::ReadError);
    m.source.failSeeks = true;
    // The source's failed seek arrives as the number -1.
    EXPECT_EQ(qv::toInt(qv::seekTo(m.input(), 0)), -1);
}

}  // namespace
