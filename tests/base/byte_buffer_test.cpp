/*
 * Checks how a ByteBuffer behaves around allocation, using an allocator that counts its calls and
 * can be told to fail, for an empty request and for a refused one.
 */
#include "base/byte_buffer.h"

#include <gtest/gtest.h>

#include "tests/support/test_allocators.h"

namespace {

TEST(ByteBuffer, ZeroSizeNeverCallsTheAllocator) {
    qv::test::CountingAllocator a;
    qv::ByteBuffer b;
    qv::byteBufferInit(b);
    EXPECT_TRUE(qv::byteBufferAllocate(b, 0, a.allocator()));
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(a.calls, 0u);
    qv::byteBufferFree(b, a.allocator());
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
    qv::Allocator heap = qv::heapAllocator();
    EXPECT_EQ(qv::allocBytes(heap, 0), nullptr);
}

TEST(ByteBuffer, FailedAllocationLeavesItEmpty) {
    qv::test::CountingAllocator a;
    // The first call fails and the next succeeds, so the same buffer must be usable again without
    // another init.
    a.failAtCall = 1;
    qv::ByteBuffer b;
    qv::byteBufferInit(b);
    EXPECT_FALSE(qv::byteBufferAllocate(b, 10, a.allocator()));
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
    EXPECT_TRUE(qv::byteBufferAllocate(b, 10, a.allocator()));
    EXPECT_EQ(b.size, 10u);
    qv::byteBufferFree(b, a.allocator());
    EXPECT_TRUE(a.balanced());
}

}  // namespace
