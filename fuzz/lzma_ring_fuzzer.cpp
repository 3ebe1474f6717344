// LZMA and LZMA2 decoders over a circular dictionary. The input is decoded
// once into a linear block of the whole output size in one call, and once
// through a ring of min(dictionary size, output size) bytes, or 64 bytes more
// (dictionaries of 4 KiB to 64 KiB), with random input pieces, random limits
// and a wrap at every ring end. Both must give the same result code, the same
// bytes up to where either stops and, when they succeed, the same status and
// output size.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/allocator.h"
#include "fuzz/lzma_feed.h"
#include "lzma/lzma2_decoder.h"
#include "lzma/lzma_decoder.h"
#include "tests/support/fuzzed_data_provider.h"

namespace {

using qv::fuzz::nextRandom;

struct Params {
    bool lzma2;
    std::uint8_t props[5];  // LZMA: the 5 property bytes; LZMA2: props[0], 0..8
    std::uint32_t outSize;
    std::uint32_t seed;
};

struct Outcome {
    qv::ResultCode result = qv::ResultCode::Ok;
    qv::LzmaStatus status = qv::LzmaStatus::Unset;
    std::vector<std::uint8_t> output;
};

// `decode(d2, capacity, block)` gets an allocated decoder whose dictionary is
// set and whose stream is begun.
template <typename Decode>
Outcome withDecoder(const Params& p, std::uint32_t capacity, std::uint8_t* block, Decode decode) {
    Outcome out;
    qv::Allocator heap = qv::heapAllocator();
    qv::Lzma2Decoder d2;
    qv::LzmaDecoder& d = d2.lzma;
    qv::lzmaConstruct(d);
    out.result =
        p.lzma2 ? qv::lzma2Allocate(d2, p.props[0], heap) : qv::lzmaAllocate(d, p.props, 5, heap);
    if (out.result == qv::ResultCode::Ok) {
        d.dictionary = block;
        d.dictionaryCapacity = capacity;
        if (p.lzma2)
            qv::lzma2BeginStream(d2);
        else
            qv::lzmaBeginStream(d);
        qv::fuzz::startFormFromSeed(d, p.seed);
        out = decode(d2);
    }
    qv::lzmaFree(d, heap);
    return out;
}

qv::ResultCode call(const Params& p, qv::Lzma2Decoder& d2, std::uint32_t limit,
                    const std::uint8_t* in, std::uint32_t& size, qv::LzmaFinishMode mode,
                    qv::LzmaStatus& status) {
    return p.lzma2 ? qv::lzma2Decode(d2, limit, in, size, mode, status)
                   : qv::lzmaDecode(d2.lzma, limit, in, size, mode, status);
}

Outcome decodeWhole(const Params& p, const std::vector<std::uint8_t>& stream) {
    std::unique_ptr<std::uint8_t[]> block(p.outSize != 0 ? new std::uint8_t[p.outSize] : nullptr);
    return withDecoder(p, p.outSize, block.get(), [&](qv::Lzma2Decoder& d2) {
        Outcome out;
        std::uint32_t size = static_cast<std::uint32_t>(stream.size());
        out.result =
            call(p, d2, p.outSize, stream.data(), size, qv::LzmaFinishMode::End, out.status);
        out.output.assign(block.get(), block.get() + d2.lzma.writePos);
        return out;
    });
}

Outcome decodeRing(const Params& p, std::uint32_t capacity,
                   const std::vector<std::uint8_t>& stream) {
    std::unique_ptr<std::uint8_t[]> ring(capacity != 0 ? new std::uint8_t[capacity] : nullptr);
    return withDecoder(p, capacity, ring.get(), [&](qv::Lzma2Decoder& d2) {
        Outcome out;
        qv::LzmaDecoder& d = d2.lzma;
        std::uint32_t x = p.seed | 1;
        std::size_t offset = 0;
        for (int calls = 0; calls < 4000000; ++calls) {
            const std::uint32_t left = p.outSize - static_cast<std::uint32_t>(out.output.size());
            if (d.writePos == capacity && (left != 0 || (nextRandom(x) & 1) != 0))
                qv::lzmaWrapDictionary(d);
            const std::uint32_t start = d.writePos;
            const std::uint32_t most = std::min(capacity - start, left);
            std::uint32_t step = most;
            if (most != 0 && (nextRandom(x) & 3) != 0) step = 1 + nextRandom(x) % most;
            const qv::LzmaFinishMode mode =
                step == left ? qv::LzmaFinishMode::End : qv::LzmaFinishMode::Any;
            const std::size_t piece =
                std::min<std::size_t>(stream.size() - offset, nextRandom(x) % 64);
            std::uint32_t size = static_cast<std::uint32_t>(piece);
            out.result = call(p, d2, start + step, stream.data() + offset, size, mode, out.status);
            if (size > piece || d.writePos > start + step || d.writePos < start) std::abort();
            offset += size;
            out.output.insert(out.output.end(), ring.get() + start, ring.get() + d.writePos);
            if (out.result != qv::ResultCode::Ok || out.status == qv::LzmaStatus::StreamEnd) break;
            if (mode == qv::LzmaFinishMode::End && out.status == qv::LzmaStatus::CleanLimit) break;
            const bool progress = size != 0 || d.writePos != start;
            if (!progress && offset == stream.size() &&
                out.status == qv::LzmaStatus::InputExhausted)
                break;
        }
        return out;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    Params p{};
    p.lzma2 = fdp.ConsumeBool();
    std::uint32_t dictionarySize = 0;
    if (p.lzma2) {
        p.props[0] = fdp.ConsumeIntegralInRange<std::uint8_t>(0, 8);
        if (qv::lzma2DictionarySize(p.props[0], dictionarySize) != qv::ResultCode::Ok) return 0;
    } else {
        p.props[0] = fdp.ConsumeIntegral<std::uint8_t>();
        dictionarySize = fdp.ConsumeIntegralInRange<std::uint32_t>(4096, 65536);
        for (int i = 0; i < 4; ++i)
            p.props[1 + i] = static_cast<std::uint8_t>(dictionarySize >> (8 * i));
    }
    p.outSize = fdp.ConsumeIntegralInRange<std::uint32_t>(0, 1u << 20);
    p.seed = fdp.ConsumeIntegral<std::uint32_t>();
    const std::vector<std::uint8_t> stream = fdp.ConsumeRemainingBytes<std::uint8_t>();

    const Outcome whole = decodeWhole(p, stream);
    // Bit 30 of the seed gives the ring the slack that lets match copies
    // overshoot their ends.
    const std::uint32_t slack = (p.seed >> 30 & 1) != 0 ? qv::LzmaRingSlack : 0;
    const Outcome ring = decodeRing(p, std::min(dictionarySize + slack, p.outSize), stream);
    if (whole.result != ring.result) std::abort();
    const std::size_t common = std::min(whole.output.size(), ring.output.size());
    if (common != 0 && std::memcmp(whole.output.data(), ring.output.data(), common) != 0)
        std::abort();
    if (whole.result == qv::ResultCode::Ok &&
        (whole.status != ring.status || whole.output.size() != ring.output.size()))
        std::abort();
    return 0;
}
