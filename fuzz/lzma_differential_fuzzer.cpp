// Raw LZMA and raw LZMA2 decoded by this decoder (random input pieces, the
// whole output as dictionary, finish mode End at the output size) and by
// liblzma's raw decoder with the same properties and output size. The bytes
// both produce agree up to where the first of them stops, and both reach the
// same verdict (accepted, truncated or refused) except where the two sets of
// acceptance rules differ on purpose:
//
// LZMA
// - lc + lp above 4: liblzma refuses the properties; this decoder takes them.
// - An end marker before the output size: this decoder reports the stream's
//   end (its owner then compares sizes); liblzma, told the size, refuses, and
//   is asked again with the size this decoder reached.
// LZMA2
// - A stream longer than the output size: liblzma, which is not told the
//   size, keeps going; this decoder stops at its limit, so it refuses, or asks
//   for more input when what it has ends before it can tell.
// Both
// - At its output size this decoder decides from what it has: an LZMA chunk
//   header or the first bits of a symbol other than the end marker are
//   refused there, where liblzma may still be asking for input.
// - Bytes after the end are never looked at by either; their counts of used
//   input are compared only for accepted streams.
// - The first refusal may come at different places: this decoder checks the
//   range decoder's first byte once it has all five, and a chunk's sizes only
//   where they end, while liblzma may refuse sooner (or, for a chunk with too
//   few packed bytes, decode past them first). So where liblzma refuses, this
//   decoder may still be asking for input, and a refused stream's output is
//   compared only up to where the first decoder stopped.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/allocator.h"
#include "fuzz/lzma_feed.h"
#include "fuzz/seed_writer.h"
#include "lzma/lzma2_decoder.h"
#include "lzma/lzma_decoder.h"
#include "tests/support/fuzzed_data_provider.h"
#include "tests/support/raw_decoder_oracle.h"
#include "tests/support/reference_oracle.h"

namespace {

using qv::fuzz::Feed;
using qv::fuzz::FeedOutcome;
using qv::test::RawDecodeResult;
using qv::test::RawOutcome;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t MaxOutput = 1u << 20;
constexpr std::uint8_t MaxLzma2Property = 41;  // one past the largest valid byte

enum class Verdict { End, Truncated, Refused, Unsupported };

struct Input {
    bool lzma2;
    std::uint8_t property;         // LZMA: lc + 9 lp + 45 pb; LZMA2: dictionary code
    std::uint32_t dictionarySize;  // LZMA only
    std::uint32_t outSize;
    std::uint32_t seed;
    Bytes stream;
};

Input parse(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    Input in;
    in.lzma2 = fdp.ConsumeBool();
    in.property = in.lzma2 ? fdp.ConsumeIntegralInRange<std::uint8_t>(0, MaxLzma2Property)
                           : fdp.ConsumeIntegral<std::uint8_t>();
    in.dictionarySize = in.lzma2 ? 0 : fdp.ConsumeIntegral<std::uint32_t>();
    in.outSize = fdp.ConsumeIntegralInRange<std::uint32_t>(0, MaxOutput);
    in.seed = fdp.ConsumeIntegral<std::uint32_t>();
    in.stream = fdp.ConsumeRemainingBytes<std::uint8_t>();
    return in;
}

// Says which check failed, so a reproducer explains itself.
[[noreturn]] void fail(const Input& in, const char* what, Verdict mine, const FeedOutcome& here,
                       const RawDecodeResult& ref) {
    std::fprintf(stderr,
                 "lzma differential: %s, property %u, dictionary %u, output size %u, stream %zu "
                 "bytes\n",
                 in.lzma2 ? "LZMA2" : "LZMA", in.property, in.dictionarySize, in.outSize,
                 in.stream.size());
    // Verdict and RawOutcome list the same four cases in the same order.
    const char* const names[] = {"accepted", "truncated", "refused", "unsupported"};
    std::fprintf(stderr,
                 "lzma differential: %s (here: %s, written %u, used %zu; liblzma: %s, produced "
                 "%zu, used %zu)\n",
                 what, names[static_cast<int>(mine)], here.written, here.used,
                 names[static_cast<int>(ref.outcome)], ref.produced, ref.used);
    std::abort();
}

Verdict verdictOf(const FeedOutcome& out, std::uint32_t outSize, std::size_t streamSize) {
    if (out.result == qv::ResultCode::Unsupported) return Verdict::Unsupported;
    if (out.result != qv::ResultCode::Ok) return Verdict::Refused;
    if (out.status == qv::LzmaStatus::StreamEnd) return Verdict::End;
    if (out.status == qv::LzmaStatus::CleanLimit && out.written == outSize) return Verdict::End;
    // Asking for more while input is left is a stall, which owners refuse.
    if (out.status == qv::LzmaStatus::InputExhausted)
        return out.used == streamSize ? Verdict::Truncated : Verdict::Refused;
    std::abort();  // finish mode End allows no other outcome
}

FeedOutcome decodeHere(const Input& in, std::uint8_t* block) {
    FeedOutcome out;
    qv::Allocator heap = qv::heapAllocator();
    qv::Lzma2Decoder d2;
    qv::LzmaDecoder& d = d2.lzma;
    qv::lzmaConstruct(d);
    if (in.lzma2) {
        out.result = qv::lzma2Allocate(d2, in.property, heap);
    } else {
        std::uint8_t props[5] = {in.property};
        for (int i = 0; i < 4; ++i)
            props[1 + i] = static_cast<std::uint8_t>(in.dictionarySize >> (8 * i));
        out.result = qv::lzmaAllocate(d, props, 5, heap);
    }
    if (out.result == qv::ResultCode::Ok) {
        d.dictionary = block;
        d.dictionaryCapacity = in.outSize;
        if (in.lzma2)
            qv::lzma2BeginStream(d2);
        else
            qv::lzmaBeginStream(d);
        qv::fuzz::startFormFromSeed(d, in.seed);
        out = qv::fuzz::feedStream(
            d,
            [&](std::uint32_t limit, const std::uint8_t* bytes, std::uint32_t& size,
                qv::LzmaFinishMode mode, qv::LzmaStatus& status) {
                return in.lzma2 ? qv::lzma2Decode(d2, limit, bytes, size, mode, status)
                                : qv::lzmaDecode(d, limit, bytes, size, mode, status);
            },
            in.stream, in.outSize, in.seed, Feed::Pieces);
    }
    qv::lzmaFree(d, heap);
    return out;
}

// liblzma's dictionary is capped at the output size (at least its minimum):
// beyond that the size changes nothing, and the cap keeps its allocation small.
std::uint32_t referenceDictionary(std::uint32_t dictionarySize, std::uint32_t outSize) {
    const std::uint32_t cap = outSize < 4096 ? 4096 : outSize;
    return dictionarySize < cap ? dictionarySize : cap;
}

// An LZMA stream that this decoder ended early with its end marker: told
// that shorter size, liblzma accepts the same bytes. It may stop before the
// marker when the range decoder's code happens to be 0 there.
void checkEarlyEnd(const Input& in, Verdict mine, const FeedOutcome& here,
                   const std::uint8_t* ours) {
    std::unique_ptr<std::uint8_t[]> theirs(new std::uint8_t[here.written]);
    const RawDecodeResult ref =
        qv::test::rawDecodeLzma(in.property, referenceDictionary(in.dictionarySize, in.outSize),
                                in.stream.data(), in.stream.size(), theirs.get(), here.written);
    if (ref.outcome != RawOutcome::End || ref.produced != here.written || ref.used > here.used ||
        (here.written != 0 && std::memcmp(ours, theirs.get(), here.written) != 0))
        fail(in, "liblzma told the shorter size does not agree", mine, here, ref);
}

void compare(const Input& in) {
    const std::size_t capacity = in.outSize + (in.lzma2 ? 1 : 0);
    // Exactly sized, so that a write past the output is caught.
    std::unique_ptr<std::uint8_t[]> ours(new std::uint8_t[in.outSize]);
    std::unique_ptr<std::uint8_t[]> theirs(new std::uint8_t[capacity]);
    const FeedOutcome here = decodeHere(in, ours.get());
    const Verdict mine = verdictOf(here, in.outSize, in.stream.size());

    RawDecodeResult ref;
    if (in.lzma2) {
        std::uint32_t dictionarySize = 0;
        if (qv::lzma2DictionarySize(in.property, dictionarySize) == qv::ResultCode::Ok)
            ref = qv::test::rawDecodeLzma2(referenceDictionary(dictionarySize, in.outSize),
                                           in.stream.data(), in.stream.size(), theirs.get(),
                                           capacity);
    } else {
        ref =
            qv::test::rawDecodeLzma(in.property, referenceDictionary(in.dictionarySize, in.outSize),
                                    in.stream.data(), in.stream.size(), theirs.get(), capacity);
    }

    if (ref.outcome == RawOutcome::Unsupported) {
        const bool wideLiterals =
            !in.lzma2 && in.property <= 224 && in.property % 9 + (in.property / 9) % 5 > 4;
        if (!wideLiterals && mine != Verdict::Unsupported)
            fail(in, "only liblzma refuses the properties", mine, here, ref);
        return;
    }
    if (mine == Verdict::Unsupported)
        fail(in, "only this decoder refuses the properties", mine, here, ref);

    const std::size_t common = here.written < ref.produced ? here.written : ref.produced;
    if (common != 0 && std::memcmp(ours.get(), theirs.get(), common) != 0)
        fail(in, "the output differs", mine, here, ref);

    if (ref.produced > in.outSize) {
        if (!in.lzma2 || mine == Verdict::End)
            fail(in, "liblzma runs past the size", mine, here, ref);
        return;
    }
    switch (ref.outcome) {
        case RawOutcome::End:
            if (mine != Verdict::End || here.written != ref.produced || here.used != ref.used)
                fail(in, "liblzma accepts", mine, here, ref);
            break;
        case RawOutcome::Truncated:
        case RawOutcome::Refused: {
            const bool earlyEnd = !in.lzma2 && mine == Verdict::End && here.written < in.outSize;
            const bool laterRefusal =
                ref.outcome == RawOutcome::Refused && mine == Verdict::Truncated;
            const bool refusedAtLimit = ref.outcome == RawOutcome::Truncated &&
                                        mine == Verdict::Refused && here.written == in.outSize;
            const Verdict expected =
                ref.outcome == RawOutcome::Truncated ? Verdict::Truncated : Verdict::Refused;
            if (mine != expected && !earlyEnd && !laterRefusal && !refusedAtLimit)
                fail(in, "liblzma does not accept", mine, here, ref);
            if (earlyEnd) checkEarlyEnd(in, mine, here, ours.get());
            break;
        }
        default:
            fail(in, "unexpected liblzma outcome", mine, here, ref);
    }
}

Bytes sampleData(std::size_t size, std::uint32_t seed) {
    Bytes data(size);
    std::uint32_t x = seed | 1;
    for (std::size_t i = 0; i < size; ++i) {
        // Runs of a few symbols, so the encoder finds matches and repeats.
        if (qv::fuzz::nextRandom(x) % 4 == 0 || i == 0)
            data[i] = static_cast<std::uint8_t>('a' + qv::fuzz::nextRandom(x) % 6);
        else
            data[i] = data[i - 1 - qv::fuzz::nextRandom(x) % (i < 8 ? i : 8)];
    }
    return data;
}

Bytes seedInput(bool lzma2, std::uint8_t property, std::uint32_t dictionarySize,
                std::uint32_t outSize, std::uint32_t seed, const Bytes& stream) {
    qv::fuzz::SeedBuilder b;
    b.integer<std::uint8_t>(lzma2 ? 1 : 0, 0, 255);
    if (lzma2) {
        b.integer<std::uint8_t>(property, 0, MaxLzma2Property);
    } else {
        b.integer<std::uint8_t>(property, 0, 255);
        b.integer<std::uint32_t>(dictionarySize, 0, UINT32_MAX);
    }
    b.integer<std::uint32_t>(outSize, 0, MaxOutput);
    b.integer<std::uint32_t>(seed, 0, UINT32_MAX);
    return b.finish(stream);
}

void writeSeeds(const char* dir) {
    using qv::test::OracleOptions;

    struct Case {
        const char* name;
        bool lzma2;
        std::size_t size;
        OracleOptions options;
        int outDelta;  // output size relative to the data
    };

    const Case cases[] = {
        {"lzma_exact", false, 3000, {.preset = 6}, 0},
        {"lzma_lc0_lp2_pb1_small_window",
         false,
         6000,
         {.preset = 1, .dictionarySize = 4096, .lc = 0, .lp = 2, .pb = 1},
         0},
        {"lzma_output_short", false, 2000, {.preset = 3}, -100},
        {"lzma_output_long", false, 1500, {.preset = 9, .extreme = true}, 50},
        {"lzma2_exact", true, 3000, {.preset = 6}, 0},
        {"lzma2_lp1_pb0", true, 5000, {.preset = 2, .lc = 3, .lp = 1, .pb = 0}, 0},
        {"lzma2_output_short", true, 2000, {.preset = 0}, -1},
    };
    for (const Case& c : cases) {
        const Bytes data = sampleData(c.size, static_cast<std::uint32_t>(c.size));
        Bytes props;
        const Bytes stream = qv::test::oracleEncode(
            c.lzma2 ? qv::test::OracleCoder::Lzma2 : qv::test::OracleCoder::Lzma1, data, c.options,
            &props);
        const std::uint32_t dictionarySize =
            c.lzma2 ? 0
                    : static_cast<std::uint32_t>(props[1] | props[2] << 8 | props[3] << 16 |
                                                 static_cast<std::uint32_t>(props[4]) << 24);
        const auto outSize = static_cast<std::uint32_t>(static_cast<int>(c.size) + c.outDelta);
        qv::fuzz::writeSeed(dir, c.name,
                            seedInput(c.lzma2, props[0], dictionarySize, outSize, 7, stream));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qv::fuzz::writeSeedsIfAsked(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    compare(parse(data, size));
    return 0;
}
