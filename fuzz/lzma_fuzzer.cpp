// LZMA decoder: random properties, output size and piece sizes. The stream is
// decoded in one piece and in random pieces; both must agree, and rising
// limits with finish mode Any must stay inside the block.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/allocator.h"
#include "lzma/lzma_decoder.h"
#include "tests/support/fuzzed_data_provider.h"

namespace {

// Fuzzer bytes become five property bytes, an output size of up to 1 MiB, a seed and the stream,
// and run() decodes that stream three times, setting up a new decoder each time. The seed alone
// drives the cuts, so a failing input replays exactly. The first two Outcomes are compared, down
// to the bytes written if decoding succeeded, while the third is dropped because that run relies
// on the abort checks inside run().
struct Outcome {
    qv::ResultCode result = qv::ResultCode::Ok;
    qv::LzmaStatus status = qv::LzmaStatus::Unset;
    std::size_t used = 0;
    std::uint32_t written = 0;
};

std::uint32_t nextRandom(std::uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// pieces: 0 = whole, 1 = random pieces with the end as limit, 2 = rising
// limits with Any.
Outcome run(const std::uint8_t props[5], const std::vector<std::uint8_t>& stream,
            std::uint32_t outSize, std::uint32_t seed, int pieces, std::uint8_t* block) {
    Outcome out;
    qv::Allocator heap = qv::heapAllocator();
    qv::LzmaDecoder d;
    qv::lzmaConstruct(d);
    out.result = qv::lzmaAllocate(d, props, 5, heap);
    if (out.result != qv::ResultCode::Ok) return out;
    d.dictionary = block;
    d.dictionaryCapacity = outSize;
    qv::lzmaBeginStream(d);
    // Xorshift never leaves zero, so the low bit is forced on; seeds 0 and 1 therefore cut the
    // stream alike.
    std::uint32_t x = seed | 1;
    std::uint32_t limit = pieces == 2 ? 0 : outSize;
    std::size_t offset = 0;
    for (int calls = 0; calls < 1000000; ++calls) {
        std::size_t piece = stream.size() - offset;
        if (pieces != 0) {
            // The piece is 0 to 63 bytes: from state 1 the first draw is 270369, which gives 33. A
            // draw of 0 calls the decoder with no input at all.
            const std::size_t want = nextRandom(x) % 64;
            if (want < piece) piece = want;
        }
        qv::LzmaFinishMode mode = qv::LzmaFinishMode::End;
        if (pieces == 2) {
            // The limit may stay put when the draw is 0. Once it reaches outSize it is clamped
            // there, and every later call uses mode End.
            limit += nextRandom(x) % 512;
            if (limit >= outSize)
                limit = outSize;
            else
                mode = qv::LzmaFinishMode::Any;
        }
        std::uint32_t size = static_cast<std::uint32_t>(piece);
        const std::uint32_t before = d.writePos;
        // size goes in as the bytes offered and comes back as the bytes used, which is what moves
        // offset on.
        out.result = qv::lzmaDecode(d, limit, stream.data() + offset, size, mode, out.status);
        if (size > piece || d.writePos > limit) std::abort();
        offset += size;
        out.used = offset;
        out.written = d.writePos;
        if (out.result != qv::ResultCode::Ok) break;
        if (out.status == qv::LzmaStatus::StreamEnd) break;
        if (mode == qv::LzmaFinishMode::End && out.status != qv::LzmaStatus::InputExhausted) break;
        const bool progress = size != 0 || d.writePos != before;
        // An End call that moved nothing is final if it was offered bytes or none are left. An
        // empty piece with stream remaining is only an unlucky draw, so the loop goes on.
        if (!progress && mode == qv::LzmaFinishMode::End && (piece != 0 || offset == stream.size()))
            break;
        if (pieces == 0) break;
    }
    qv::lzmaFree(d, heap);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    std::uint8_t props[5];
    props[0] = fdp.ConsumeIntegral<std::uint8_t>();
    const std::uint32_t dictionarySize = fdp.ConsumeIntegral<std::uint32_t>();
    // Little-endian order: 0x00012000 is stored as 00 20 01 00.
    for (int i = 0; i < 4; ++i) props[1 + i] = static_cast<std::uint8_t>(dictionarySize >> (8 * i));
    const std::uint32_t outSize = fdp.ConsumeIntegralInRange<std::uint32_t>(0, 1u << 20);
    const std::uint32_t seed = fdp.ConsumeIntegral<std::uint32_t>();
    const std::vector<std::uint8_t> stream = fdp.ConsumeRemainingBytes<std::uint8_t>();

    // Exactly sized blocks, so any write past the end is caught.
    std::unique_ptr<std::uint8_t[]> a(outSize != 0 ? new std::uint8_t[outSize] : nullptr);
    std::unique_ptr<std::uint8_t[]> b(outSize != 0 ? new std::uint8_t[outSize] : nullptr);
    const Outcome whole = run(props, stream, outSize, seed, 0, a.get());
    const Outcome pieces = run(props, stream, outSize, seed, 1, b.get());
    if (whole.result != pieces.result) std::abort();
    if (whole.result == qv::ResultCode::Ok &&
        (whole.status != pieces.status || whole.used != pieces.used ||
         whole.written != pieces.written ||
         (whole.written != 0 && std::memcmp(a.get(), b.get(), whole.written) != 0)))
        std::abort();
    run(props, stream, outSize, seed, 2, b.get());
    return 0;
}
