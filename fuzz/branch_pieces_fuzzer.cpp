// Runs the x86 and ARM piece converters over arbitrary data cut into pieces
// of arbitrary sizes, the way a caller with its own buffer does: from stream
// offset 0 the result must equal the block converters', and from an
// arbitrary offset it must equal one piece call over the whole data. No call
// may leave more than the allowed tail unfinished.
//
// Input layout: the data comes from the front; the parameters are taken from
// the end by FuzzedDataProvider.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "filters/branch_converters.h"
#include "tests/support/fuzzed_data_provider.h"
#include "tests/support/test_data.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t MaxDataSize = 1u << 20;

template <typename State>
Bytes convertInPieces(const Bytes& in, std::uint64_t start, std::uint32_t maxPiece,
                      std::uint32_t seed, std::size_t tailLimit,
                      void (*init)(State&, std::uint64_t),
                      std::size_t (*convert)(State&, std::uint8_t*, std::size_t, bool)) {
    State state;
    init(state, start);
    qv::test::TestRandom rng(seed);
    Bytes out;
    Bytes carry;
    std::size_t fed = 0;
    for (;;) {
        std::size_t n = rng.below(maxPiece + 1);
        if (n > in.size() - fed) n = in.size() - fed;
        carry.insert(carry.end(), in.begin() + static_cast<std::ptrdiff_t>(fed),
                     in.begin() + static_cast<std::ptrdiff_t>(fed + n));
        fed += n;
        const bool last = fed == in.size();
        std::unique_ptr<std::uint8_t[]> piece(new std::uint8_t[carry.size() + 1]);
        if (!carry.empty()) std::memcpy(piece.get(), carry.data(), carry.size());
        const std::size_t done = convert(state, piece.get(), carry.size(), last);
        if (done > carry.size() || carry.size() - done > tailLimit) std::abort();
        if (last && done != carry.size()) std::abort();
        if (done != carry.size() &&
            std::memcmp(piece.get() + done, carry.data() + done, carry.size() - done) != 0)
            std::abort();
        out.insert(out.end(), piece.get(), piece.get() + done);
        carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(done));
        if (last) break;
    }
    if (state.position != start + in.size()) std::abort();
    return out;
}

template <typename State>
Bytes convertWhole(const Bytes& in, std::uint64_t start, void (*init)(State&, std::uint64_t),
                   std::size_t (*convert)(State&, std::uint8_t*, std::size_t, bool)) {
    State state;
    init(state, start);
    Bytes out = in;
    if (convert(state, out.data(), out.size(), true) != out.size()) std::abort();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const auto seed = provider.ConsumeIntegral<std::uint32_t>();
    const auto maxPiece = provider.ConsumeIntegralInRange<std::uint32_t>(1, 300);
    const auto start = provider.ConsumeIntegral<std::uint64_t>();
    Bytes in = provider.ConsumeRemainingBytes<std::uint8_t>();
    if (in.size() > MaxDataSize) in.resize(MaxDataSize);

    Bytes x86Block = in;
    qv::convertX86Block(x86Block.data(), static_cast<std::uint32_t>(x86Block.size()));
    if (convertInPieces(in, 0, maxPiece, seed, qv::X86PieceTail, qv::x86ConverterInit,
                        qv::convertX86Piece) != x86Block)
        std::abort();
    if (convertInPieces(in, start, maxPiece, seed, qv::X86PieceTail, qv::x86ConverterInit,
                        qv::convertX86Piece) !=
        convertWhole(in, start, qv::x86ConverterInit, qv::convertX86Piece))
        std::abort();

    Bytes armBlock = in;
    qv::convertArmBlock(armBlock.data(), static_cast<std::uint32_t>(armBlock.size()));
    if (convertInPieces(in, 0, maxPiece, seed, qv::ArmPieceTail, qv::armConverterInit,
                        qv::convertArmPiece) != armBlock)
        std::abort();
    if (convertInPieces(in, start, maxPiece, seed, qv::ArmPieceTail, qv::armConverterInit,
                        qv::convertArmPiece) !=
        convertWhole(in, start, qv::armConverterInit, qv::convertArmPiece))
        std::abort();
    return 0;
}
