#pragma once

// Drivers of the two BCJ2 decoders for tests: the block decoder over exactly
// sized heap copies of the streams, and the stream decoder over piece
// sources with output taken in pieces of random size, so the sanitizers see
// any access past an end.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "filters/bcj2_decoder.h"
#include "filters/bcj2_stream_decoder.h"
#include "tests/support/bcj2_test_encoder.h"
#include "tests/support/piece_source.h"
#include "tests/support/test_data.h"

namespace qv::test {

inline constexpr std::uint8_t Bcj2Unwritten = 0xCC;

struct Bcj2Decoded {
    ResultCode result;
    std::vector<std::uint8_t> output;  // the whole output block; bytes never written stay
                                       // Bcj2Unwritten
    Bcj2Input failedInput = Bcj2Input::None;
    std::size_t written = 0;  // by the stream decoder
};

inline bool operator==(const Bcj2Decoded& a, const Bcj2Decoded& b) {
    return a.result == b.result && a.output == b.output && a.failedInput == b.failedInput;
}

inline std::ostream& operator<<(std::ostream& os, const Bcj2Decoded& d) {
    return os << "result " << toInt(d.result) << " failed input " << static_cast<int>(d.failedInput)
              << " output of " << d.output.size();
}

// An exactly sized heap copy.
inline std::unique_ptr<std::uint8_t[]> bcj2HeapCopy(const std::vector<std::uint8_t>& b) {
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[b.size()]);
    if (!b.empty()) std::memcpy(block.get(), b.data(), b.size());
    return block;
}

// The block decoder with every stream in its own exactly sized block, so no
// write can reach a main byte.
inline Bcj2Decoded decodeBcj2Separate(const Bcj2Streams& s, std::size_t outputSize) {
    const auto main = bcj2HeapCopy(s.main), call = bcj2HeapCopy(s.call),
               jump = bcj2HeapCopy(s.jump), rc = bcj2HeapCopy(s.rangeCoded);
    const auto out = bcj2HeapCopy(std::vector<std::uint8_t>(outputSize, Bcj2Unwritten));
    const auto u32 = [](const std::vector<std::uint8_t>& b) {
        return static_cast<std::uint32_t>(b.size());
    };
    const ResultCode result =
        decodeBcj2(main.get(), u32(s.main), call.get(), u32(s.call), jump.get(), u32(s.jump),
                   rc.get(), u32(s.rangeCoded), out.get(), static_cast<std::uint32_t>(outputSize));
    return {result, std::vector<std::uint8_t>(out.get(), out.get() + outputSize)};
}

struct Bcj2Cutting {
    std::uint32_t maxPull;    // input pieces of 1..maxPull bytes
    std::uint32_t maxOutput;  // output pieces of 1..maxOutput bytes
    std::uint64_t seed;
};

// The four sources of a cutting; a test may make one of them fail.
struct Bcj2Sources {
    PieceSource main, call, jump, rangeCoded;

    Bcj2Sources(const Bcj2Streams& s, const Bcj2Cutting& c)
        : main(s.main, c.maxPull, c.seed + 1),
          call(s.call, c.maxPull, c.seed + 2),
          jump(s.jump, c.maxPull, c.seed + 3),
          rangeCoded(s.rangeCoded, c.maxPull, c.seed + 4) {}
};

// Reads the whole output in pieces, each an exactly sized heap block, and
// checks that a verdict is final.
inline Bcj2Decoded decodeBcj2Stream(Bcj2Sources& sources, std::size_t outputSize,
                                    const Bcj2Cutting& c) {
    Bcj2StreamDecoder decoder;
    bcj2StreamInit(decoder, sources.main.ops, sources.call.ops, sources.jump.ops,
                   sources.rangeCoded.ops, outputSize);
    TestRandom rng(c.seed);
    Bcj2Decoded d{ResultCode::Ok, std::vector<std::uint8_t>(outputSize, Bcj2Unwritten)};
    std::size_t pos = 0;
    for (;;) {
        const std::size_t room = 1 + rng.below(c.maxOutput);
        std::unique_ptr<std::uint8_t[]> piece(new std::uint8_t[room]);
        std::size_t size = room;
        d.result = bcj2StreamDecode(decoder, piece.get(), size);
        EXPECT_LE(size, room);
        EXPECT_LE(pos + size, outputSize);
        if (pos + size > outputSize) break;
        if (size != 0) std::memcpy(d.output.data() + pos, piece.get(), size);
        pos += size;
        if (d.result != ResultCode::Ok || size == 0) break;
    }
    EXPECT_EQ(decoder.outputPos, pos);
    if (d.result == ResultCode::Ok) {
        EXPECT_EQ(pos, outputSize);
    }
    d.failedInput = decoder.failedInput;
    d.written = pos;
    std::uint8_t spare[8];
    std::size_t size = sizeof spare;
    EXPECT_EQ(bcj2StreamDecode(decoder, spare, size), d.result);
    EXPECT_EQ(size, 0u);
    return d;
}

inline Bcj2Decoded decodeBcj2Stream(const Bcj2Streams& s, std::size_t outputSize,
                                    const Bcj2Cutting& c) {
    Bcj2Sources sources(s, c);
    return decodeBcj2Stream(sources, outputSize, c);
}

}  // namespace qv::test
