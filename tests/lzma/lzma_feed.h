#pragma once

// Drives the LZMA and LZMA2 decoders the way their owner does: the output is
// an exactly sized heap block used as the dictionary, and the input is offered
// in pieces of a chosen pattern.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"
#include "lzma/lzma_decoder.h"

namespace qv::test {

enum class Feed : std::uint8_t { Whole, ByteByByte, RandomPieces };

inline constexpr Feed AllFeeds[] = {Feed::Whole, Feed::ByteByByte, Feed::RandomPieces};

const char* feedName(Feed feed);

struct FeedOutcome {
    ResultCode result = ResultCode::Ok;
    LzmaStatus status = LzmaStatus::Unset;
    std::uint64_t used = 0;            // bytes used up in total
    std::vector<std::uint8_t> output;  // bytes 0..writePos of the dictionary
};

bool operator==(const FeedOutcome& a, const FeedOutcome& b);

// Exactly sized heap block (none for size 0), so overruns are caught by ASan.
struct OutputBlock {
    std::unique_ptr<std::uint8_t[]> data;
    std::uint32_t size = 0;

    explicit OutputBlock(std::uint32_t n) : data(n != 0 ? new std::uint8_t[n] : nullptr), size(n) {}
};

// Decodes `packed` with lzmaDecode (5 property bytes) or lzma2Decode (1 byte)
// into a block of `outputSize` bytes, with every call given `limit` (default:
// the block size). Stops at the first failure, at StreamEnd or CleanLimit, at
// a call that makes no progress, or when no input is left.
FeedOutcome feedLzma(const std::vector<std::uint8_t>& properties,
                     const std::vector<std::uint8_t>& packed, std::uint32_t outputSize, Feed feed,
                     LzmaFinishMode mode = LzmaFinishMode::End, std::uint32_t seed = 1);
FeedOutcome feedLzma2(std::uint8_t property, const std::vector<std::uint8_t>& packed,
                      std::uint32_t outputSize, Feed feed,
                      LzmaFinishMode mode = LzmaFinishMode::End, std::uint32_t seed = 1);

}  // namespace qv::test
