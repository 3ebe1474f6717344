/*
 * Feeds a packed stream to an LZMA or LZMA2 decoder in pieces and records how decoding ended. Both
 * feed functions set up a decoder, lend it an output block as its dictionary and pass a decode
 * lambda and a writePos lambda to one shared loop. That loop offers input, advances by what each
 * call used and decides when to stop. The block has to outlive the decoder's use of it, so it is
 * declared before the loop runs and released on return.
 */
#include "tests/lzma/lzma_feed.h"

#include <gtest/gtest.h>

#include "base/allocator.h"
#include "lzma/lzma2_decoder.h"
#include "tests/support/test_data.h"

namespace qv::test {

namespace {

// Calls `step(piece, size)` -> (result, status, used) until done.
template <typename Step, typename WritePos>
FeedOutcome drive(const std::vector<std::uint8_t>& packed, Feed feed, std::uint32_t seed, Step step,
                  WritePos writePos, const std::uint8_t* output) {
    FeedOutcome outcome;
    TestRandom rng(seed);
    std::size_t offset = 0;
    for (;;) {
        std::size_t piece = packed.size() - offset;
        if (feed == Feed::ByteByByte && piece > 1) piece = 1;
        if (feed == Feed::RandomPieces) {
            // Mostly short pieces, sometimes empty ones, sometimes long ones.
            const std::uint32_t r = rng.below(16);
            // One draw in 16 is empty, eleven give 1 to 40 bytes and four give 1 to 5000. A want
            // of 100 with 30 bytes left becomes 30.
            const std::size_t want =
                r == 0 ? 0 : (r < 12 ? 1 + rng.below(40) : 1 + rng.below(5000));
            if (want < piece) piece = want;
        }
        // Remembered because a call may use no input yet still write output, which counts as
        // progress.
        const std::uint32_t before = writePos();
        // In: bytes offered; out: bytes used. Unused bytes are offered again next time, since
        // offset moves only by the returned count.
        std::uint32_t size = static_cast<std::uint32_t>(piece);
        LzmaStatus status = LzmaStatus::Unset;
        const ResultCode rc = step(packed.data() + offset, size, status);
        EXPECT_LE(size, piece);
        offset += size;
        outcome.used += size;
        outcome.result = rc;
        outcome.status = status;
        if (rc != ResultCode::Ok) break;
        if (status == LzmaStatus::StreamEnd || status == LzmaStatus::CleanLimit ||
            status == LzmaStatus::OutputLimit)
            break;
        const bool progress = size != 0 || writePos() != before;
        // An empty random piece that achieves nothing is no stall: the loop goes on and draws
        // another piece.
        if (!progress && piece != 0) break;
        if (offset == packed.size() && status == LzmaStatus::InputExhausted && !progress) break;
        // Three bytes fed singly take up to four calls: the last, empty one lets the decoder write
        // pending output or report its final status.
        if (offset == packed.size() && piece == 0) break;
    }
    outcome.output.assign(output, output + writePos());
    return outcome;
}

}  // namespace

const char* feedName(Feed feed) {
    switch (feed) {
        case Feed::Whole:
            return "whole";
        case Feed::ByteByByte:
            return "byte by byte";
        case Feed::RandomPieces:
            return "random pieces";
    }
    return "?";
}

bool operator==(const FeedOutcome& a, const FeedOutcome& b) {
    return a.result == b.result && a.status == b.status && a.used == b.used && a.output == b.output;
}

FeedOutcome feedLzma(const std::vector<std::uint8_t>& properties,
                     const std::vector<std::uint8_t>& packed, std::uint32_t outputSize, Feed feed,
                     LzmaFinishMode mode, std::uint32_t seed) {
    Allocator heap = heapAllocator();
    LzmaDecoder decoder;
    lzmaConstruct(decoder);
    FeedOutcome outcome;
    outcome.result = lzmaAllocate(decoder, properties.data(),
                                  static_cast<std::uint32_t>(properties.size()), heap);
    // A refused allocation leaves status Unset, used 0 and the output empty.
    if (outcome.result != ResultCode::Ok) return outcome;
    OutputBlock block(outputSize);
    decoder.dictionary = block.data.get();
    // Capacity equals the limit given to each call, so the dictionary never has to wrap.
    decoder.dictionaryCapacity = outputSize;
    lzmaBeginStream(decoder);
    outcome = drive(
        packed, feed, seed,
        [&](const std::uint8_t* in, std::uint32_t& size, LzmaStatus& status) {
            return lzmaDecode(decoder, outputSize, in, size, mode, status);
        },
        [&] { return decoder.writePos; }, block.data.get());
    lzmaFree(decoder, heap);
    return outcome;
}

FeedOutcome feedLzma2(std::uint8_t property, const std::vector<std::uint8_t>& packed,
                      std::uint32_t outputSize, Feed feed, LzmaFinishMode mode,
                      std::uint32_t seed) {
    Allocator heap = heapAllocator();
    Lzma2Decoder decoder;
    // The dictionary and writePos live in the inner LZMA decoder, so construction and freeing go
    // through it.
    lzmaConstruct(decoder.lzma);
    FeedOutcome outcome;
    outcome.result = lzma2Allocate(decoder, property, heap);
    if (outcome.result != ResultCode::Ok) return outcome;
    OutputBlock block(outputSize);
    decoder.lzma.dictionary = block.data.get();
    decoder.lzma.dictionaryCapacity = outputSize;
    lzma2BeginStream(decoder);
    outcome = drive(
        packed, feed, seed,
        [&](const std::uint8_t* in, std::uint32_t& size, LzmaStatus& status) {
            return lzma2Decode(decoder, outputSize, in, size, mode, status);
        },
        [&] { return decoder.lzma.writePos; }, block.data.get());
    lzmaFree(decoder.lzma, heap);
    return outcome;
}

}  // namespace qv::test
