// Arbitrary data through liblzma's raw LZMA or LZMA2 encoder, with lc, lp,
// pb, the dictionary size, the preset and optionally an x86 or ARM filter in
// front taken from the input, then decoded here in random pieces (and again
// with rising limits in finish mode Any) into an exactly sized block: the
// stream must end where the encoder ended it, and the bytes (after our
// converter, when a filter was used) must be the data.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/allocator.h"
#include "filters/branch_converters.h"
#include "fuzz/lzma_feed.h"
#include "fuzz/seed_writer.h"
#include "lzma/lzma2_decoder.h"
#include "lzma/lzma_decoder.h"
#include "tests/support/fuzzed_data_provider.h"
#include "tests/support/reference_oracle.h"

namespace {

using qv::fuzz::Feed;
using qv::fuzz::FeedOutcome;
using qv::test::OracleBranch;
using qv::test::OracleCoder;
using qv::test::OracleOptions;
using Bytes = std::vector<std::uint8_t>;

// Each input is turned into encoder options and data by parse(), packed by liblzma, and decoded
// twice by roundTrip(), which compares the result with the original data. The encoder's property
// bytes travel with the packed stream to decode(), so both sides use the same settings. A mismatch
// ends in fail(), which prints the settings and aborts. When asked at start-up, writeSeeds()
// produces sample inputs through seedInput(), which has to mirror parse() field by field.
constexpr std::size_t MaxDataSize = 256u << 10;
constexpr std::uint32_t MinDictionaryShift = 12;
constexpr std::uint32_t MaxDictionaryShift = 20;

struct Input {
    OracleCoder coder;
    OracleOptions options;
    std::uint32_t seed;
    Bytes data;
};

// The order, type and range of these draws form the seed format. A change here needs the same
// change in seedInput(), or the written seeds will be read as different settings.
Input parse(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider fdp(bytes, size);
    Input in;
    in.coder = fdp.ConsumeBool() ? OracleCoder::Lzma2 : OracleCoder::Lzma1;
    OracleOptions& o = in.options;
    o.lc = fdp.ConsumeIntegralInRange<int>(0, 4);
    o.lp = fdp.ConsumeIntegralInRange<int>(0, 4 - o.lc);  // the encoder allows lc + lp <= 4
    o.pb = fdp.ConsumeIntegralInRange<int>(0, 4);
    const std::uint32_t shift =
        fdp.ConsumeIntegralInRange<std::uint32_t>(MinDictionaryShift, MaxDictionaryShift);
    // The shift fixes the top bit and the random bits fill in below it, so sizes that are not
    // powers of two occur too: shift 12 gives 4096 to 8191, shift 20 gives 1048576 to 2097151.
    o.dictionarySize = (1u << shift) | (fdp.ConsumeIntegral<std::uint32_t>() & ((1u << shift) - 1));
    o.preset = fdp.ConsumeIntegralInRange<std::uint32_t>(0, 9);
    o.extreme = fdp.ConsumeBool();
    o.mode = fdp.ConsumeIntegralInRange<int>(0, 2);
    o.branch = static_cast<OracleBranch>(fdp.ConsumeIntegralInRange<int>(0, 2));
    in.seed = fdp.ConsumeIntegral<std::uint32_t>();
    in.data = fdp.ConsumeRemainingBytes<std::uint8_t>();
    if (in.data.size() > MaxDataSize) in.data.resize(MaxDataSize);
    return in;
}

[[noreturn]] void fail(const Input& in, const char* what, const FeedOutcome& out,
                       std::size_t packedSize) {
    std::fprintf(stderr,
                 "lzma round trip: %s; %s lc %d lp %d pb %d dictionary %u preset %u, %zu bytes "
                 "packed to %zu; status %d, written %u, used %zu\n",
                 what, in.coder == OracleCoder::Lzma2 ? "LZMA2" : "LZMA", in.options.lc,
                 in.options.lp, in.options.pb, in.options.dictionarySize, in.options.preset,
                 in.data.size(), packedSize, static_cast<int>(out.status), out.written, out.used);
    std::abort();
}

// The LZMA state d lives inside d2, so one object serves both coders and feedStream() can watch
// d.writePos in either case. The block doubles as output and dictionary, which is why its capacity
// is the data size and not the encoder's dictionary size.
FeedOutcome decode(const Input& in, const Bytes& props, const Bytes& packed, Feed feed,
                   std::uint8_t* block) {
    FeedOutcome out;
    qv::Allocator heap = qv::heapAllocator();
    qv::Lzma2Decoder d2;
    qv::LzmaDecoder& d = d2.lzma;
    qv::lzmaConstruct(d);
    const bool lzma2 = in.coder == OracleCoder::Lzma2;
    out.result =
        lzma2 ? qv::lzma2Allocate(d2, props[0], heap)
              : qv::lzmaAllocate(d, props.data(), static_cast<std::uint32_t>(props.size()), heap);
    // If allocation is refused, out keeps that result with its status still Unset, and roundTrip()
    // reports the stream as not accepted.
    if (out.result == qv::ResultCode::Ok) {
        const auto size = static_cast<std::uint32_t>(in.data.size());
        d.dictionary = block;
        d.dictionaryCapacity = size;
        if (lzma2)
            qv::lzma2BeginStream(d2);
        else
            qv::lzmaBeginStream(d);
        qv::fuzz::startFormFromSeed(d, in.seed);
        out = qv::fuzz::feedStream(
            d,
            [&](std::uint32_t limit, const std::uint8_t* bytes, std::uint32_t& count,
                qv::LzmaFinishMode mode, qv::LzmaStatus& status) {
                return lzma2 ? qv::lzma2Decode(d2, limit, bytes, count, mode, status)
                             : qv::lzmaDecode(d, limit, bytes, count, mode, status);
            },
            packed, size, in.seed, feed);
    }
    qv::lzmaFree(d, heap);
    return out;
}

void roundTrip(const Input& in) {
    Bytes props;
    const Bytes packed = qv::test::oracleEncode(in.coder, in.data, in.options, &props);
    const std::size_t size = in.data.size();
    // Empty data still gets a one-byte block, but decode() sets the capacity from the data size,
    // so the decoder is allowed to write 0 bytes.
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[size == 0 ? 1 : size]);
    for (const Feed feed : {Feed::Pieces, Feed::RisingLimits}) {
        const FeedOutcome out = decode(in, props, packed, feed, block.get());
        // Filling the block is not enough: a CleanLimit status fails here, because the decoder
        // must also have read the stream's own end.
        if (out.result != qv::ResultCode::Ok || out.status != qv::LzmaStatus::StreamEnd)
            fail(in, "the stream is not accepted", out, packed.size());
        if (out.written != size || out.used != packed.size())
            fail(in, "the stream ends elsewhere", out, packed.size());
        const auto n = static_cast<std::uint32_t>(size);
        // Conversion happens in place and must wait until decoding is over, since later matches
        // copy from the unconverted bytes in this block. The next feed decodes from the start
        // again, overwriting the converted bytes.
        if (in.options.branch == OracleBranch::X86) qv::convertX86Block(block.get(), n);
        if (in.options.branch == OracleBranch::Arm) qv::convertArmBlock(block.get(), n);
        if (size != 0 && std::memcmp(block.get(), in.data.data(), size) != 0)
            fail(in, "the bytes differ", out, packed.size());
    }
}

Bytes seedInput(bool lzma2, int lc, int lp, int pb, std::uint32_t dictionaryShift, int preset,
                int branch, const Bytes& data, std::uint32_t feedSeed = 11) {
    qv::fuzz::SeedBuilder b;
    b.integer<std::uint8_t>(lzma2 ? 1 : 0, 0, 255);
    // The upper bound of lp depends on lc just as in parse(): lc 3 leaves lp the range 0 to 1.
    b.integer<int>(lc, 0, 4).integer<int>(lp, 0, 4 - lc).integer<int>(pb, 0, 4);
    b.integer<std::uint32_t>(dictionaryShift, MinDictionaryShift, MaxDictionaryShift);
    // No extra low bits, so the dictionary is exactly 1 << dictionaryShift: shift 12 means 4096
    // bytes.
    b.integer<std::uint32_t>(0, 0, UINT32_MAX);
    b.integer<std::uint32_t>(static_cast<std::uint32_t>(preset), 0, 9);
    b.integer<std::uint8_t>(0, 0, 255);                  // not extreme
    b.integer<int>(0, 0, 2).integer<int>(branch, 0, 2);  // the preset's mode
    b.integer<std::uint32_t>(feedSeed, 0, UINT32_MAX);
    return b.finish(data);
}

void writeSeeds(const char* dir) {
    Bytes text;
    const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon "};
    std::uint32_t x = 5;
    // Whole words are appended, so the text ends between 12000 and 12007 bytes.
    while (text.size() < 12000) {
        const char* w = words[qv::fuzz::nextRandom(x) % 5];
        text.insert(text.end(), w, w + std::strlen(w));
    }
    Bytes code(3000);
    // 0xE8 is the x86 CALL opcode; placing it at every seventh byte, with small values between,
    // gives the x86 filter operands to convert.
    for (std::size_t i = 0; i < code.size(); ++i)
        code[i] = static_cast<std::uint8_t>(i % 7 == 0 ? 0xE8 : qv::fuzz::nextRandom(x) % 4);
    Bytes arm(2048);
    // In a little-endian ARM word the fourth byte holds the condition and opcode, and 0xEB there
    // makes the word a BL instruction, which the ARM filter rewrites.
    for (std::size_t i = 0; i < arm.size(); ++i)
        arm[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 0xEB : qv::fuzz::nextRandom(x) % 8);
    // The full text is copied before the cut because the window seeds need data longer than their
    // 4096-byte dictionary; the 4000 bytes left in text would fit inside it.
    const Bytes longText(text);
    text.resize(4000);
    qv::fuzz::writeSeed(dir, "lzma_text", seedInput(false, 3, 0, 2, 12, 6, 0, text));
    qv::fuzz::writeSeed(dir, "lzma_lp4_pb4", seedInput(false, 0, 4, 4, 13, 1, 0, text));
    qv::fuzz::writeSeed(dir, "lzma2_text", seedInput(true, 3, 0, 2, 16, 9, 0, text));
    qv::fuzz::writeSeed(dir, "lzma2_x86", seedInput(true, 1, 1, 0, 12, 4, 1, code));
    qv::fuzz::writeSeed(dir, "lzma_arm", seedInput(false, 2, 2, 2, 12, 2, 2, arm));
    qv::fuzz::writeSeed(dir, "lzma2_empty", seedInput(true, 3, 0, 2, 12, 0, 0, {}));
    // A 4 KiB window over 12000 bytes, fed with rising limits so that a match
    // cut at a limit fills the window while its rest is written (feed seed
    // found by trying).
    qv::fuzz::writeSeed(dir, "lzma_window_fills_in_pending_match",
                        seedInput(false, 3, 0, 2, 12, 6, 0, longText, 50));
    qv::fuzz::writeSeed(dir, "lzma2_window_fills_in_pending_match",
                        seedInput(true, 3, 0, 2, 12, 6, 0, longText, 50));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qv::fuzz::writeSeedsIfAsked(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    roundTrip(parse(data, size));
    return 0;
}
