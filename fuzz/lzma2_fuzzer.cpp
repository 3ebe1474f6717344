// LZMA2 decoder: random dictionary code, output size and piece sizes. The stream is
// decoded in one piece and in random pieces; both must agree, and rising
// limits with finish mode Any must stay inside the block.

#include <cstdint>
#include <vector>

#include "base/allocator.h"
#include "fuzz/lzma_feed.h"
#include "lzma/lzma2_decoder.h"
#include "tests/support/fuzzed_data_provider.h"

namespace {

using qv::fuzz::Feed;
using qv::fuzz::FeedOutcome;

FeedOutcome run(std::uint8_t property, const std::vector<std::uint8_t>& stream,
                std::uint32_t outSize, std::uint32_t seed, Feed feed, std::uint8_t* block) {
    FeedOutcome out;
    qv::Allocator heap = qv::heapAllocator();
    qv::Lzma2Decoder d2;
    qv::LzmaDecoder& d = d2.lzma;
    qv::lzmaConstruct(d);
    out.result = qv::lzma2Allocate(d2, property, heap);
    if (out.result != qv::ResultCode::Ok) {
        qv::lzmaFree(d, heap);
        return out;
    }
    d.dictionary = block;
    d.dictionaryCapacity = outSize;
    qv::lzma2BeginStream(d2);
    qv::fuzz::startFormFromSeed(d, seed);
    out = qv::fuzz::feedStream(
        d,
        [&](std::uint32_t limit, const std::uint8_t* bytes, std::uint32_t& size,
            qv::LzmaFinishMode mode, qv::LzmaStatus& status) {
            return qv::lzma2Decode(d2, limit, bytes, size, mode, status);
        },
        stream, outSize, seed, feed);
    qv::lzmaFree(d, heap);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    const std::uint8_t props = fdp.ConsumeIntegralInRange<std::uint8_t>(0, 41);
    const std::uint32_t outSize = fdp.ConsumeIntegralInRange<std::uint32_t>(0, 1u << 20);
    const std::uint32_t seed = fdp.ConsumeIntegral<std::uint32_t>();
    const std::vector<std::uint8_t> stream = fdp.ConsumeRemainingBytes<std::uint8_t>();
    qv::fuzz::compareFeeds(
        [&](Feed feed, std::uint8_t* block) {
            return run(props, stream, outSize, seed, feed, block);
        },
        outSize);
    return 0;
}
