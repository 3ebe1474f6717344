#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/pull_source.h"
#include "base/result.h"
#include "tests/support/test_data.h"

namespace qv::test {

// A PullSource over bytes in memory that hands them out in pieces of
// pseudo-random size and can be told to fail. Begins with its operation record.
struct PieceSource {
    PullSource ops;
    std::vector<std::uint8_t> bytes;
    std::size_t position = 0;
    std::uint32_t maxPiece;  // pieces hold 1 to maxPiece bytes (never more than asked)
    TestRandom rng;
    // Once `failAt` bytes are handed out, every pull fails with `failure`
    // (when failAt is the size, in place of reporting the end).
    std::size_t failAt = std::numeric_limits<std::size_t>::max();
    ResultCode failure = ResultCode::ReadError;
    std::uint32_t pulls = 0;
    std::uint32_t pullsAtEnd = 0;  // pulls made after every byte was handed out

    PieceSource(std::vector<std::uint8_t> data, std::uint32_t maxPieceSize, std::uint64_t seed);
    PieceSource(const PieceSource&) = delete;
    PieceSource& operator=(const PieceSource&) = delete;
};

}  // namespace qv::test
