// Drives decodeBcj2 with arbitrary streams (never reading or writing outside
// the exactly sized blocks) and with the test encoder's streams of arbitrary
// code (which must decode to that code). Input layout: fuzz/bcj2_fuzz_input.h.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "filters/bcj2_decoder.h"
#include "fuzz/bcj2_fuzz_input.h"
#include "tests/support/bcj2_test_encoder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Caps round-trip mode only; in stream mode the output size is a 16-bit field and so stays at or
// below 65535.
constexpr std::size_t MaxCodeSize = 1u << 20;

// The block has no spare bytes, so a memory checker such as AddressSanitizer can catch a read even
// one byte past the end. For size 0 the copy is skipped, since `data` may then be null, as from an
// empty vector.
std::unique_ptr<std::uint8_t[]> exactCopy(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[size]);
    if (size != 0) std::memcpy(block.get(), data, size);
    return block;
}

qv::ResultCode decode(const std::uint8_t* main, std::size_t mainSize, const std::uint8_t* call,
                      std::size_t callSize, const std::uint8_t* jump, std::size_t jumpSize,
                      const std::uint8_t* rc, std::size_t rcSize, std::size_t outputSize,
                      bool mainInTail, Bytes& output) {
    // In tail mode only as much of the main stream as fits is placed.
    if (mainInTail && mainSize > outputSize) mainSize = outputSize;
    const auto callBlock = exactCopy(call, callSize);
    const auto jumpBlock = exactCopy(jump, jumpSize);
    const auto rcBlock = exactCopy(rc, rcSize);
    auto outBlock = std::unique_ptr<std::uint8_t[]>(new std::uint8_t[outputSize]);
    // Declared outside the branch so that a separate main block outlives the decoder call; it
    // stays null in tail mode.
    std::unique_ptr<std::uint8_t[]> mainBlock;
    const std::uint8_t* mainPtr;
    if (mainInTail) {
        // The decoder reads the main stream from the block it writes to. With 10 output bytes and
        // 4 main bytes the stream starts at offset 6. The cut above keeps the subtraction from
        // wrapping.
        std::uint8_t* tail = outBlock.get() + (outputSize - mainSize);
        if (mainSize != 0) std::memcpy(tail, main, mainSize);
        mainPtr = tail;
    } else {
        mainBlock = exactCopy(main, mainSize);
        mainPtr = mainBlock.get();
    }
    const qv::ResultCode result = qv::decodeBcj2(
        mainPtr, static_cast<std::uint32_t>(mainSize), callBlock.get(),
        static_cast<std::uint32_t>(callSize), jumpBlock.get(), static_cast<std::uint32_t>(jumpSize),
        rcBlock.get(), static_cast<std::uint32_t>(rcSize), outBlock.get(),
        static_cast<std::uint32_t>(outputSize));
    output.assign(outBlock.get(), outBlock.get() + outputSize);
    return result;
}

void runStreamMode(const std::uint8_t* data, std::size_t size, bool mainInTail) {
    // Zero-filled, so sizes missing from a short input read as 0.
    std::uint8_t header[qv::fuzz::Bcj2StreamHeaderSize] = {};
    std::memcpy(header, data, size < sizeof header ? size : sizeof header);
    // Field 0 is the output size, 1 to 3 the main, call and jump sizes. Field 1 takes header bytes
    // 3 (low) and 4 (high): 0x34, 0x12 give 0x1234.
    const auto field = [&header](std::size_t i) {
        return static_cast<std::size_t>(header[1 + 2 * i] | (header[2 + 2 * i] << 8));
    };
    const std::uint8_t* p = data + (size < sizeof header ? size : sizeof header);
    std::size_t left = size < sizeof header ? 0 : size - sizeof header;
    const std::uint8_t* streams[3];
    std::size_t sizes[3];
    for (std::size_t i = 0; i < 3; ++i) {
        // Each size is cut to what earlier streams left: with 10 bytes left, sizes 6, 7 and 5
        // become 6, 4 and 0.
        sizes[i] = field(i + 1) < left ? field(i + 1) : left;
        streams[i] = p;
        p += sizes[i];
        left -= sizes[i];
    }
    Bytes output;
    // After the loop `p` and `left` describe the range-coded stream.
    const qv::ResultCode result = decode(streams[0], sizes[0], streams[1], sizes[1], streams[2],
                                         sizes[2], p, left, field(0), mainInTail, output);
    // Arbitrary streams may decode or be rejected as bad data; any other result is a failure. The
    // output bytes are not checked here.
    if (result != qv::ResultCode::Ok && result != qv::ResultCode::DataError) std::abort();
}

void runRoundTrip(const std::uint8_t* data, std::size_t size, std::uint8_t flags) {
    if (size < 2) return;
    const std::uint8_t selector = data[1];
    // The limit counts code bytes, hence the 2 added for the flags and selector. An input of
    // exactly 2 bytes tests empty code.
    const Bytes code(data + 2, data + (size - 2 > MaxCodeSize ? 2 + MaxCodeSize : size));
    qv::test::Bcj2EncodeOptions options;
    options.convert = [selector, &code](std::uint32_t pos, std::uint32_t target) {
        return qv::fuzz::bcj2FuzzPolicy(selector, pos, target, code.size());
    };
    options.convertCutTargets = (flags & qv::fuzz::Bcj2CutTargets) != 0;
    const qv::test::Bcj2Streams s = qv::test::bcj2TestEncode(code, options);
    Bytes output;
    const qv::ResultCode result =
        decode(s.main.data(), s.main.size(), s.call.data(), s.call.size(), s.jump.data(),
               s.jump.size(), s.rangeCoded.data(), s.rangeCoded.size(), code.size(),
               (flags & qv::fuzz::Bcj2MainInTail) != 0, output);
    // The encoder made these streams, so even DataError is a failure here.
    if (result != qv::ResultCode::Ok || output != code) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    if ((flags & qv::fuzz::Bcj2RoundTrip) != 0)
        runRoundTrip(data, size, flags);
    else
        runStreamMode(data, size, (flags & qv::fuzz::Bcj2MainInTail) != 0);
    return 0;
}
