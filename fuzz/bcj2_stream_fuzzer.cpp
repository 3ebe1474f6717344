// Drives the BCJ2 stream decoder with arbitrary streams, pulled and read in
// pieces of arbitrary sizes, and compares it with decodeBcj2 over separate
// blocks: same verdict and same bytes. One input may be told to fail; then
// the decoder either reports that failure, naming the input, after a prefix
// of the reference output, or never reached it and matches the reference.
//
// Input layout: the streams come from the front (main, call, jump with the
// sizes below, cut to what is there, then the range-coded stream); the
// parameters are taken from the end by FuzzedDataProvider.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "filters/bcj2_decoder.h"
#include "filters/bcj2_stream_decoder.h"
#include "tests/support/fuzzed_data_provider.h"
#include "tests/support/piece_source.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t Unwritten = 0xCC;

std::unique_ptr<std::uint8_t[]> exactCopy(const Bytes& bytes) {
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[bytes.size()]);
    if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const auto seed = provider.ConsumeIntegral<std::uint32_t>();
    const auto maxPull = provider.ConsumeIntegralInRange<std::uint32_t>(1, 64);
    const auto maxOutput = provider.ConsumeIntegralInRange<std::uint32_t>(1, 64);
    const auto outputSize = provider.ConsumeIntegral<std::uint16_t>();
    std::size_t sizes[3];
    for (std::size_t& s : sizes) s = provider.ConsumeIntegral<std::uint16_t>();
    // 0: no failure; 1 to 4: main, call, jump, range-coded.
    const auto failing = provider.ConsumeIntegralInRange<std::uint32_t>(0, 4);
    const auto failAt = provider.ConsumeIntegral<std::uint16_t>();
    const Bytes rest = provider.ConsumeRemainingBytes<std::uint8_t>();

    Bytes streams[4];
    std::size_t at = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t n = sizes[i] < rest.size() - at ? sizes[i] : rest.size() - at;
        streams[i].assign(rest.begin() + static_cast<std::ptrdiff_t>(at),
                          rest.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    streams[3].assign(rest.begin() + static_cast<std::ptrdiff_t>(at), rest.end());

    // The reference.
    const auto main = exactCopy(streams[0]), call = exactCopy(streams[1]),
               jump = exactCopy(streams[2]), rc = exactCopy(streams[3]);
    const auto expected = exactCopy(Bytes(outputSize, Unwritten));
    const auto u32 = [](const Bytes& b) { return static_cast<std::uint32_t>(b.size()); };
    const qv::ResultCode expectedResult =
        qv::decodeBcj2(main.get(), u32(streams[0]), call.get(), u32(streams[1]), jump.get(),
                       u32(streams[2]), rc.get(), u32(streams[3]), expected.get(), outputSize);

    qv::test::PieceSource mainSource(streams[0], maxPull, seed + 1);
    qv::test::PieceSource callSource(streams[1], maxPull, seed + 2);
    qv::test::PieceSource jumpSource(streams[2], maxPull, seed + 3);
    qv::test::PieceSource rcSource(streams[3], maxPull, seed + 4);
    qv::test::PieceSource* const sources[] = {&mainSource, &callSource, &jumpSource, &rcSource};
    constexpr qv::ResultCode Injected = qv::ResultCode::ReadError;
    if (failing != 0) {
        sources[failing - 1]->failAt = failAt;
        sources[failing - 1]->failure = Injected;
    }

    qv::Bcj2StreamDecoder decoder;
    qv::bcj2StreamInit(decoder, mainSource.ops, callSource.ops, jumpSource.ops, rcSource.ops,
                       outputSize);
    qv::test::TestRandom rng(seed);
    Bytes output(outputSize, Unwritten);
    std::size_t pos = 0;
    qv::ResultCode result;
    for (;;) {
        const std::size_t room = 1 + rng.below(maxOutput);
        std::unique_ptr<std::uint8_t[]> piece(new std::uint8_t[room]);
        std::size_t n = room;
        result = qv::bcj2StreamDecode(decoder, piece.get(), n);
        if (n > room || pos + n > outputSize) std::abort();
        if (n != 0) std::memcpy(output.data() + pos, piece.get(), n);
        pos += n;
        if (result != qv::ResultCode::Ok || n == 0) break;
    }
    if (decoder.outputPos != pos) std::abort();

    if (decoder.failedInput != qv::Bcj2Input::None) {
        if (failing == 0 || static_cast<std::uint32_t>(decoder.failedInput) != failing ||
            result != Injected)
            std::abort();
        if (pos != 0 && std::memcmp(output.data(), expected.get(), pos) != 0) std::abort();
        return 0;
    }
    if (result != expectedResult) std::abort();
    if (outputSize != 0 && std::memcmp(output.data(), expected.get(), outputSize) != 0)
        std::abort();
    if (result == qv::ResultCode::Ok && pos != outputSize) std::abort();
    return 0;
}
