/*
 * Serves reads and seeks on a byte vector through the SeekableInput operation record. The
 * callbacks share one position, which a seek may move past the end; a read there succeeds with
 * zero bytes. MemoryReader puts a look-ahead reader on top of such an input.
 */
#include "tests/support/memory_input.h"

#include <algorithm>
#include <cstring>

namespace qv::test {

namespace {

// The cast relies on ops being the first member of MemoryInput.
MemoryInput& self(SeekableInput* input) {
    return *reinterpret_cast<MemoryInput*>(input);
}

ResultCode memoryRead(SeekableInput* input, std::uint8_t* buffer, std::uint32_t& size) {
    MemoryInput& m = self(input);
    ++m.readCalls;
    m.lastReadSize = size;
    if (m.failReads) {
        size = 0;
        return ResultCode::ReadError;
    }
    const std::uint64_t left = m.position < m.bytes.size() ? m.bytes.size() - m.position : 0;
    // With 10 bytes, position 8 and a request for 5, this delivers 2.
    const std::uint64_t n = std::min<std::uint64_t>({left, size, m.maxDelivery});
    if (n != 0) std::memcpy(buffer, m.bytes.data() + m.position, n);
    m.position += n;
    size = static_cast<std::uint32_t>(n);
    return ResultCode::Ok;
}

ResultCode memorySeek(SeekableInput* input, std::int64_t& position, SeekOrigin origin) {
    MemoryInput& m = self(input);
    if (m.failSeeks) return static_cast<ResultCode>(-1);
    std::int64_t base = 0;
    if (origin == SeekOrigin::Current) base = static_cast<std::int64_t>(m.position);
    if (origin == SeekOrigin::End) base = static_cast<std::int64_t>(m.bytes.size());
    // position comes in as an offset from base and goes out as the absolute target; a failed seek
    // changes neither it nor the input.
    const std::int64_t target = base + position;
    if (target < 0) return static_cast<ResultCode>(-1);
    m.position = static_cast<std::uint64_t>(target);
    position = target;
    return ResultCode::Ok;
}

}  // namespace

MemoryInput::MemoryInput(std::vector<std::uint8_t> data)
    : ops{.read = memoryRead, .seek = memorySeek}, bytes(std::move(data)) {}

MemoryReader::MemoryReader(std::vector<std::uint8_t> data) : source(std::move(data)), reader{} {
    lookAheadReaderBind(reader);
    // This points into the same object, which cannot be copied because MemoryInput forbids it.
    reader.source = &source.ops;
    lookAheadReaderInit(reader);
}

}  // namespace qv::test
