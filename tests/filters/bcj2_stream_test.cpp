#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "filters/bcj2_decoder.h"
#include "filters/bcj2_stream_decoder.h"
#include "tests/filters/bcj2_drive.h"
#include "tests/filters/filters_test_data.h"
#include "tests/support/bcj2_test_encoder.h"
#include "tests/support/piece_source.h"
#include "tests/support/test_data.h"

namespace qv {
namespace {

using test::Bcj2EncodeOptions;
using test::Bcj2Streams;
using test::PieceSource;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t Unwritten = test::Bcj2Unwritten;
using Decoded = test::Bcj2Decoded;
using Cutting = test::Bcj2Cutting;
using Sources = test::Bcj2Sources;

const Cutting Cuttings[] = {
    {1, 1, 1}, {7, 7, 2}, {3, 64, 3}, {64, 3, 4}, {5000, 5000, 5}, {1u << 20, 1u << 20, 6},
};

void expectSameAsBlockDecoder(const Bcj2Streams& s, std::size_t outputSize) {
    const Decoded expected = test::decodeBcj2Separate(s, outputSize);
    for (const Cutting& c : Cuttings) {
        SCOPED_TRACE(testing::Message()
                     << "pulls up to " << c.maxPull << ", output pieces up to " << c.maxOutput);
        EXPECT_EQ(test::decodeBcj2Stream(s, outputSize, c), expected);
    }
}

bool contextPolicy(const Bytes& code, std::uint32_t pos) {
    const std::uint8_t op = code[pos];
    const std::uint8_t before = pos == 0 ? 0 : code[pos - 1];
    if (op == 0xE8) return before % 3 != 0;
    if (op == 0xE9) return (pos & 4) != 0;
    return (pos & 1) != 0;
}

TEST(Bcj2Stream, RoundTripsInTinyPullsAndPieces) {
    std::vector<Bytes> codes = {test::makeExecutableData(200000, 1),
                                test::makeSyntheticX86(50000, 2)};
    for (const std::size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 9u, 33u, 3000u})
        codes.push_back(test::denseBranchBytes(size, static_cast<std::uint32_t>(size) + 1));
    for (const Bytes& code : codes) {
        for (int policy = 0; policy < 3; ++policy) {
            SCOPED_TRACE(testing::Message() << "size " << code.size() << " policy " << policy);
            Bcj2EncodeOptions options;
            if (policy == 1) {
                options.convert = [&code](std::uint32_t pos, std::uint32_t) {
                    return contextPolicy(code, pos);
                };
            } else if (policy == 2) {
                options.convert = [](std::uint32_t, std::uint32_t) { return true; };
                options.convertCutTargets = true;
            }
            const Bcj2Streams s = test::bcj2TestEncode(code, options);
            for (const Cutting& c : Cuttings) {
                // An input is never pulled past the bytes decoding needs: a
                // source that fails in place of ending is never reached.
                Sources sources(s, c);
                for (PieceSource* p :
                     {&sources.main, &sources.call, &sources.jump, &sources.rangeCoded})
                    p->failAt = p->bytes.size();
                const Decoded d = test::decodeBcj2Stream(sources, code.size(), c);
                ASSERT_EQ(d.result, ResultCode::Ok) << "pulls up to " << c.maxPull;
                ASSERT_TRUE(d.output == code) << "pulls up to " << c.maxPull;
            }
        }
    }
}

TEST(Bcj2Stream, EveryOutputSplitMatches) {
    const Bytes code = test::denseBranchBytes(80, 7);
    Bcj2EncodeOptions options;
    options.convert = [](std::uint32_t, std::uint32_t) { return true; };
    const Bcj2Streams s = test::bcj2TestEncode(code, options);
    ASSERT_GT(s.call.size() + s.jump.size(), 20u);
    for (std::size_t split = 1; split <= code.size(); ++split) {
        SCOPED_TRACE(split);
        Sources sources(s, {1, 1, split});
        Bcj2StreamDecoder decoder;
        bcj2StreamInit(decoder, sources.main.ops, sources.call.ops, sources.jump.ops,
                       sources.rangeCoded.ops, code.size());
        Bytes out(code.size() + 1);
        std::size_t first = split;
        ASSERT_EQ(bcj2StreamDecode(decoder, out.data(), first), ResultCode::Ok);
        ASSERT_EQ(first, split);
        std::size_t second = out.size() - split;
        ASSERT_EQ(bcj2StreamDecode(decoder, out.data() + split, second), ResultCode::Ok);
        ASSERT_EQ(split + second, code.size());
        out.pop_back();
        EXPECT_TRUE(out == code);
    }
}

// Candidates, and bytes that only look like one, at every place of a run of
// main bytes long enough for the window-wise search: at both edges of the
// first and second windows of 64 bytes and of their blocks of 16, an escape
// byte at the end of one block or window and its 8x at the start of the next,
// and a target whose top byte is the escape before an 8x, followed by more
// than a window of main bytes (the window's search saw the opcode, not the
// escape, before that 8x).
TEST(Bcj2Stream, FindsCandidatesAtEveryPlaceOfALongRun) {
    const Bytes patterns[] = {
        {0xE8}, {0xE9}, {0x0F, 0x85}, {0x0F, 0x0F, 0x8F}, {0x85, 0x0F}, {0xEA, 0x80, 0x10, 0x8F},
    };
    for (const Bytes& pattern : patterns) {
        for (std::size_t at = 0; at < 140; ++at) {
            Bytes code(300, 0x11);
            std::copy(pattern.begin(), pattern.end(),
                      code.begin() + static_cast<std::ptrdiff_t>(at));
            // A converted call whose target's top byte 0F makes the 85 after it a candidate.
            const Bytes tail = {0xE8, 0x00, 0x00, 0x00, 0x0F, 0x85};
            std::copy(tail.begin(), tail.end(), code.begin() + 150);
            for (const bool convert : {false, true}) {
                SCOPED_TRACE(testing::Message() << "pattern of " << pattern.size() << " at " << at
                                                << " convert " << convert);
                Bcj2EncodeOptions options;
                options.convert = [convert](std::uint32_t, std::uint32_t) { return convert; };
                const Bcj2Streams s = test::bcj2TestEncode(code, options);
                for (const Cutting& c : Cuttings) {
                    const Decoded d = test::decodeBcj2Stream(s, code.size(), c);
                    ASSERT_EQ(d.result, ResultCode::Ok) << "pulls up to " << c.maxPull;
                    ASSERT_TRUE(d.output == code) << "pulls up to " << c.maxPull;
                }
            }
        }
    }
}

// Input and output pieces of every size up to a little over two windows, so
// that runs end at every place of a window and of its blocks, and targets
// are cut by the output's pieces and by the end of the output.
TEST(Bcj2Stream, RoundTripsInPiecesOfEverySmallSize) {
    const Bytes code = test::denseBranchBytes(3000, 11);
    Bcj2EncodeOptions options;
    options.convert = [](std::uint32_t, std::uint32_t) { return true; };
    options.convertCutTargets = true;
    const Bcj2Streams s = test::bcj2TestEncode(code, options);
    for (std::uint32_t n = 1; n <= 140; ++n) {
        for (const Cutting& c :
             {Cutting{n, 1u << 20, n}, Cutting{1u << 20, n, n}, Cutting{n, n, n}}) {
            SCOPED_TRACE(testing::Message()
                         << "pulls up to " << c.maxPull << ", output pieces up to " << c.maxOutput);
            const Decoded d = test::decodeBcj2Stream(s, code.size(), c);
            ASSERT_EQ(d.result, ResultCode::Ok);
            ASSERT_TRUE(d.output == code);
        }
    }
}

Bcj2Streams withTruncated(Bcj2Streams s, Bytes Bcj2Streams::*stream, std::size_t newSize) {
    (s.*stream).resize(newSize);
    return s;
}

// Hand-made streams. Range-coded bytes 00 FF FF FF FF decode as a run of 1
// bits, 00 00 00 00 00 as a run of 0 bits.
const Bytes Ones = {0x00, 0xFF, 0xFF, 0xFF, 0xFF};
const Bytes Zeros = {0x00, 0x00, 0x00, 0x00, 0x00};

TEST(Bcj2Stream, DamagedStreamsGetTheBlockDecodersVerdictAndBytes) {
    struct Case {
        const char* name;
        Bcj2Streams streams;
        std::size_t outputSize;
    };

    const Bytes code = test::denseBranchBytes(20000, 99);
    const Bcj2Streams s = test::bcj2TestEncode(code, {});
    const Bytes call10 = {0x00, 0x00, 0x00, 0x10};
    std::vector<Case> cases = {
        {"4 range-coded bytes and no output", {{}, {}, {}, {0, 0, 0, 0}}, 0},
        {"5 range-coded bytes and no output", {{}, {}, {}, Zeros}, 0},
        {"E8 as the last byte", {{0x00, 0xE8}, {}, {}, Ones}, 2},
        {"E8 with a 1 bit and no call bytes", {{0xE8, 0x00}, {}, {}, Ones}, 2},
        {"output full after 1 target byte", {{0xE8}, call10, {}, Ones}, 2},
        {"output full after 3 target bytes", {{0xE8}, call10, {}, Ones}, 4},
        {"E9 with a 1 bit and only call bytes", {{0xE9}, call10, {}, Ones}, 5},
        {"0F 85 is a candidate", {{0x0F, 0x85, 0x00}, {}, {}, Ones}, 3},
        {"target's top byte is the next context",
         {{0xE8, 0x84}, {0x0F, 0x00, 0x00, 0x05}, {0x00, 0x00, 0x00, 0x0A}, Ones},
         10},
        {"main stream ends early", {{0x01, 0x02}, {}, {}, Zeros}, 3},
        {"run of 1 bits exhausts the range-coded stream",
         {Bytes(40, 0xE9), {}, Bytes(200, 0x00), Ones},
         200},
        {"no range-coded bytes", withTruncated(s, &Bcj2Streams::rangeCoded, 0), code.size()},
        {"range-coded stream one byte short",
         withTruncated(s, &Bcj2Streams::rangeCoded, s.rangeCoded.size() - 1), code.size()},
        {"call stream one byte short", withTruncated(s, &Bcj2Streams::call, s.call.size() - 1),
         code.size()},
        {"jump stream one byte short", withTruncated(s, &Bcj2Streams::jump, s.jump.size() - 1),
         code.size()},
        {"main stream one byte short", withTruncated(s, &Bcj2Streams::main, s.main.size() - 1),
         code.size()},
        {"output one byte larger than the streams give", s, code.size() + 1},
        {"output a prefix of the code", s, code.size() / 2},
    };
    // Flipped decision bytes convert other targets than the encoder did.
    for (std::size_t at = 5; at < s.rangeCoded.size(); at += s.rangeCoded.size() / 7) {
        Bcj2Streams damaged = s;
        damaged.rangeCoded[at] ^= 0xA5;
        cases.push_back({"decision byte flipped", damaged, code.size()});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectSameAsBlockDecoder(c.streams, c.outputSize);
    }
}

// The block decoder run as the folder decoder once did, with the main stream
// in the tail of its own output, lets a damaged stream whose targets exceed
// (output size - main size) overwrite main bytes before they are read. The
// stream decoder always reads the real main stream, as the block decoder does
// over a separate main block.
TEST(Bcj2Stream, DamagedSizesReadTheRealMainStream) {
    const Bcj2Streams s = {{0xE8, 0xAA, 0xBB, 0xCC, 0xDD}, {0x00, 0x00, 0x00, 0x10}, {}, Ones};
    constexpr std::size_t OutputSize = 7;
    Bytes inTail(OutputSize, Unwritten);
    std::memcpy(inTail.data() + OutputSize - s.main.size(), s.main.data(), s.main.size());
    ASSERT_EQ(decodeBcj2(inTail.data() + OutputSize - s.main.size(), 5, s.call.data(), 4, nullptr,
                         0, s.rangeCoded.data(), 5, inTail.data(), OutputSize),
              ResultCode::Ok);
    const Bytes expected = {0xE8, 0x0B, 0x00, 0x00, 0x00, 0xAA, 0xBB};
    EXPECT_NE(inTail, expected);
    const Decoded separate = test::decodeBcj2Separate(s, OutputSize);
    EXPECT_EQ(separate.result, ResultCode::Ok);
    EXPECT_EQ(separate.output, expected);
    expectSameAsBlockDecoder(s, OutputSize);
}

TEST(Bcj2Stream, PassesUpAFailingInputAndNamesIt) {
    const Bytes code = test::denseBranchBytes(4000, 3);
    Bcj2EncodeOptions options;
    options.convert = [](std::uint32_t, std::uint32_t) { return true; };
    const Bcj2Streams s = test::bcj2TestEncode(code, options);
    ASSERT_GT(s.jump.size(), 8u);

    struct Case {
        Bcj2Input input;
        PieceSource Sources::*source;
        ResultCode failure;
    };

    const Case cases[] = {
        {Bcj2Input::Main, &Sources::main, ResultCode::DataError},
        {Bcj2Input::Call, &Sources::call, ResultCode::CrcError},
        {Bcj2Input::Jump, &Sources::jump, ResultCode::InputEnded},
        {Bcj2Input::RangeCoded, &Sources::rangeCoded, static_cast<ResultCode>(-1)},
    };
    for (const Case& c : cases) {
        for (const std::size_t failAt : {std::size_t{0}, std::size_t{3}, std::size_t{8}}) {
            for (const Cutting& cut : {Cutting{1, 1, 1}, Cutting{9, 5000, 2}}) {
                SCOPED_TRACE(testing::Message()
                             << "input " << static_cast<int>(c.input) << " fails at " << failAt);
                Sources sources(s, cut);
                (sources.*c.source).failAt = failAt;
                (sources.*c.source).failure = c.failure;
                const Decoded d = test::decodeBcj2Stream(sources, code.size(), cut);
                EXPECT_EQ(d.result, c.failure);
                EXPECT_EQ(d.failedInput, c.input);
                // Everything before the failure is the code.
                EXPECT_TRUE(std::equal(d.output.begin(),
                                       d.output.begin() + static_cast<std::ptrdiff_t>(d.written),
                                       code.begin()));
            }
        }
    }
}

}  // namespace
}  // namespace qv
