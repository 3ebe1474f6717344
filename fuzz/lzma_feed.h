#pragma once

// Shared by the LZMA and LZMA2 fuzz targets: feeds a stream to a decoder in
// one piece, in random pieces, or with rising limits, and compares the feeds.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lzma/lzma_decoder.h"

namespace qv::fuzz {

struct FeedOutcome {
    ResultCode result = ResultCode::Ok;
    LzmaStatus status = LzmaStatus::Unset;
    std::size_t used = 0;
    std::uint32_t written = 0;
};

// Whole: one piece, the end as limit. Pieces: random pieces, the end as limit.
// RisingLimits: random pieces and limits with finish mode Any until the end.
enum class Feed { Whole, Pieces, RisingLimits };

// The decoder's first run normalises with a branch or without, as the seed's
// top bit says; later runs choose by the data.
inline void startFormFromSeed(LzmaDecoder& lzma, std::uint32_t seed) {
    lzma.normalizeWithoutBranch = seed >> 31;
}

inline std::uint32_t nextRandom(std::uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// `decode(limit, bytes, size, mode, status)` is one decode call of the
// decoder whose dictionary state is `lzma`. Aborts when a call uses more than
// it was offered or writes past its limit.
template <typename Decode>
FeedOutcome feedStream(const LzmaDecoder& lzma, Decode decode,
                       const std::vector<std::uint8_t>& stream, std::uint32_t outSize,
                       std::uint32_t seed, Feed feed) {
    FeedOutcome out;
    std::uint32_t x = seed | 1;
    std::uint32_t limit = feed == Feed::RisingLimits ? 0 : outSize;
    std::size_t offset = 0;
    for (int calls = 0; calls < 1000000; ++calls) {
        std::size_t piece = stream.size() - offset;
        if (feed != Feed::Whole) {
            const std::size_t want = nextRandom(x) % 64;
            if (want < piece) piece = want;
        }
        LzmaFinishMode mode = LzmaFinishMode::End;
        if (feed == Feed::RisingLimits) {
            limit += nextRandom(x) % 512;
            if (limit >= outSize)
                limit = outSize;
            else
                mode = LzmaFinishMode::Any;
        }
        std::uint32_t size = static_cast<std::uint32_t>(piece);
        const std::uint32_t before = lzma.writePos;
        out.result = decode(limit, stream.data() + offset, size, mode, out.status);
        if (size > piece || lzma.writePos > limit) std::abort();
        offset += size;
        out.used = offset;
        out.written = lzma.writePos;
        if (out.result != ResultCode::Ok) break;
        if (out.status == LzmaStatus::StreamEnd) break;
        if (mode == LzmaFinishMode::End && out.status != LzmaStatus::InputExhausted) break;
        const bool progress = size != 0 || lzma.writePos != before;
        if (!progress && mode == LzmaFinishMode::End && (piece != 0 || offset == stream.size()))
            break;
        if (feed == Feed::Whole) break;
    }
    return out;
}

// Runs `run(feed, block)` for every feed into exactly sized blocks (so any
// write past the end is caught) and aborts when the whole and the piecewise
// decodes disagree.
template <typename Run>
void compareFeeds(Run run, std::uint32_t outSize) {
    std::unique_ptr<std::uint8_t[]> a(outSize != 0 ? new std::uint8_t[outSize] : nullptr);
    std::unique_ptr<std::uint8_t[]> b(outSize != 0 ? new std::uint8_t[outSize] : nullptr);
    const FeedOutcome whole = run(Feed::Whole, a.get());
    const FeedOutcome pieces = run(Feed::Pieces, b.get());
    if (whole.result != pieces.result) std::abort();
    if (whole.result == ResultCode::Ok &&
        (whole.status != pieces.status || whole.used != pieces.used ||
         whole.written != pieces.written ||
         (whole.written != 0 && std::memcmp(a.get(), b.get(), whole.written) != 0)))
        std::abort();
    run(Feed::RisingLimits, b.get());
}

}  // namespace qv::fuzz
