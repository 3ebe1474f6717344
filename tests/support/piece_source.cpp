/*
 * Hands out a byte vector in pieces of pseudo-random length, each pull pointing into the vector,
 * and fails once the position reaches failAt.
 */
#include "tests/support/piece_source.h"

#include <utility>

namespace qv::test {

namespace {

ResultCode piecePull(PullSource* self, const std::uint8_t*& data, std::size_t& size) {
    PieceSource& s = *reinterpret_cast<PieceSource*>(self);
    ++s.pulls;
    const std::size_t left = s.bytes.size() - s.position;
    if (left == 0) ++s.pullsAtEnd;
    if (s.position >= s.failAt) {
        size = 0;
        return s.failure;
    }
    std::size_t n = 1 + s.rng.below(s.maxPiece);
    if (n > size) n = size;
    if (n > left) n = left;
    // position is below failAt here, so the difference is at least 1. At the end of the bytes n is
    // 0 and the pull still returns Ok.
    if (n > s.failAt - s.position) n = s.failAt - s.position;
    data = s.bytes.data() + s.position;
    size = n;
    s.position += n;
    return ResultCode::Ok;
}

}  // namespace

PieceSource::PieceSource(std::vector<std::uint8_t> data, std::uint32_t maxPieceSize,
                         std::uint64_t seed)
    : ops{piecePull}, bytes(std::move(data)), maxPiece(maxPieceSize), rng(seed) {}

}  // namespace qv::test
