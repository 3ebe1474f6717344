#pragma once

#include <cstdint>
#include <vector>

#include "base/streams.h"

namespace qv::test {

// A SeekableInput over bytes in memory that records how it is used and can be
// told to fail. Begins with its operation record.
struct MemoryInput {
    SeekableInput ops;
    std::vector<std::uint8_t> bytes;
    std::uint64_t position = 0;
    std::uint32_t readCalls = 0;
    std::uint32_t lastReadSize = 0;          // what the last read asked for
    std::uint32_t maxDelivery = UINT32_MAX;  // deliver at most this much per read
    bool failReads = false;
    bool failSeeks = false;

    explicit MemoryInput(std::vector<std::uint8_t> data);
    MemoryInput(const MemoryInput&) = delete;
    MemoryInput& operator=(const MemoryInput&) = delete;
};

// A look-ahead reader bound over a memory input, ready for use.
struct MemoryReader {
    MemoryInput source;
    LookAheadReader reader;

    explicit MemoryReader(std::vector<std::uint8_t> data);

    LookAheadInput& input() { return reader.ops; }
};

}  // namespace qv::test
