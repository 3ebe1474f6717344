/*
 * Checks decodeBcj2 on streams from the test encoder and on streams written by hand. Decoding goes
 * through decodeSeparate, where each stream and the output have a block of their own, or
 * decodeInTail, where the main stream shares the output block. expectRoundTrip encodes code and
 * requires both layouts to give it back. The later tests shorten, lengthen or corrupt encoded
 * streams and check the verdict, and where decoding must succeed also the bytes.
 */
#include "filters/bcj2_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tests/filters/filters_test_data.h"
#include "tests/support/bcj2_test_encoder.h"

namespace qv {
namespace {

using test::Bcj2EncodeOptions;
using test::Bcj2Streams;
using Bytes = std::vector<std::uint8_t>;

// An exactly sized heap copy, so the sanitizers see any access past its end.
struct Block {
    explicit Block(const Bytes& bytes) : data(new std::uint8_t[bytes.size()]), size(bytes.size()) {
        // An empty vector may return a null data(), which memcpy must not be given even for zero
        // bytes.
        if (size != 0) std::memcpy(data.get(), bytes.data(), size);
    }

    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size;

    // decodeBcj2 is given 32-bit sizes, so a block has to stay below 4 GiB.
    std::uint32_t size32() const { return static_cast<std::uint32_t>(size); }
};

struct Decoded {
    ResultCode result;
    Bytes output;
};

// The output is filled with 0xCC first, so a byte the decoder skips doesn't pass for a decoded
// zero. The whole block is returned on failure too.
Decoded decodeSeparate(const Bcj2Streams& s, std::size_t outputSize) {
    const Block main(s.main), call(s.call), jump(s.jump), rc(s.rangeCoded);
    Block out(Bytes(outputSize, 0xCC));
    const ResultCode result =
        decodeBcj2(main.data.get(), main.size32(), call.data.get(), call.size32(), jump.data.get(),
                   jump.size32(), rc.data.get(), rc.size32(), out.data.get(), out.size32());
    return {result, Bytes(out.data.get(), out.data.get() + outputSize)};
}

// As the folder decoder runs it: the main stream sits in the last bytes of the
// output block that is written from the front.
Decoded decodeInTail(const Bcj2Streams& s, std::size_t outputSize) {
    // A main stream larger than the output would make the subtraction below wrap, so callers have
    // to rule that out first.
    EXPECT_LE(s.main.size(), outputSize);
    const Block call(s.call), jump(s.jump), rc(s.rangeCoded);
    Block out(Bytes(outputSize, 0xCC));
    // With 10 bytes of output and 4 of main, the main stream starts at offset 6. The 6 bytes
    // before it are the room for targets rebuilt from the other streams.
    std::uint8_t* main = out.data.get() + (outputSize - s.main.size());
    if (!s.main.empty()) std::memcpy(main, s.main.data(), s.main.size());
    const ResultCode result = decodeBcj2(
        main, static_cast<std::uint32_t>(s.main.size()), call.data.get(), call.size32(),
        jump.data.get(), jump.size32(), rc.data.get(), rc.size32(), out.data.get(), out.size32());
    return {result, Bytes(out.data.get(), out.data.get() + outputSize)};
}

// The vectors are compared inside EXPECT_TRUE so that a mismatch in a large sample doesn't print
// both of them.
void expectRoundTrip(const Bytes& code, const Bcj2EncodeOptions& options = {}) {
    const Bcj2Streams s = test::bcj2TestEncode(code, options);
    const Decoded separate = decodeSeparate(s, code.size());
    EXPECT_EQ(separate.result, ResultCode::Ok);
    EXPECT_TRUE(separate.output == code);
    const Decoded tail = decodeInTail(s, code.size());
    EXPECT_EQ(tail.result, ResultCode::Ok);
    EXPECT_TRUE(tail.output == code);
}

TEST(Bcj2Decoder, RoundTripsExecutables) {
    const std::vector<test::NamedData> samples = test::executableSamples();
    if (samples.empty()) GTEST_SKIP() << "no executables found";
    for (const test::NamedData& sample : samples) {
        SCOPED_TRACE(sample.name);
        const Bcj2Streams s = test::bcj2TestEncode(sample.bytes);
        // Both decisions occur, and on both target streams.
        EXPECT_GT(s.call.size(), 1000u);
        EXPECT_GT(s.jump.size(), 100u);
        // A converted target moves its four bytes out of the main stream into the call or jump
        // stream, so the sum may reach the sample's size but not pass it.
        EXPECT_LT(s.main.size() + s.call.size() + s.jump.size(), sample.bytes.size() + 1);
        expectRoundTrip(sample.bytes);
    }
}

// The choice depends on each candidate's context, so a decoder that picks the
// wrong probability entry (the E8 context byte, or E9 against 0F 8x) drifts
// out of step with the encoder.
bool contextPolicy(const Bytes& code, std::uint32_t pos) {
    // An E8 at position 0 counts as following a 0 byte and stays unconverted, since 0 % 3 is 0;
    // after 0x01 it is converted, after 0x0F (15) it is not. An E9 is converted at positions 4 to
    // 7 of each group of eight, and anything else at odd positions.
    const std::uint8_t op = code[pos];
    const std::uint8_t before = pos == 0 ? 0 : code[pos - 1];
    if (op == 0xE8) return before % 3 != 0;
    if (op == 0xE9) return (pos & 4) != 0;
    return (pos & 1) != 0;
}

TEST(Bcj2Decoder, RoundTripsDenseBranchBytesUnderContextPolicies) {
    // The sizes from 0 to 6 lie around the five bytes of an E8 or E9 with its target, so branches
    // cut off by the end of the code occur as well.
    for (const std::size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 9u, 33u, 4000u, 60000u}) {
        for (std::uint32_t seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE(testing::Message() << "size " << size << " seed " << seed);
            const Bytes code = test::denseBranchBytes(size, seed);
            Bcj2EncodeOptions options;
            options.convert = [&code](std::uint32_t pos, std::uint32_t) {
                return contextPolicy(code, pos);
            };
            options.convertCutTargets = (seed & 1) != 0;
            expectRoundTrip(code, options);
            // Only the policy is replaced; convertCutTargets keeps its value, so odd seeds also
            // convert cut targets under this one.
            options.convert = [](std::uint32_t, std::uint32_t) { return true; };
            expectRoundTrip(code, options);
        }
    }
}

TEST(Bcj2Decoder, RebuildsTargetFromCallStream) {
    // The call stream holds the absolute target 0x10; the field is 0x10 - 5.
    const Bytes code = {0xE8, 0x0B, 0x00, 0x00, 0x00};
    Bcj2EncodeOptions always;
    always.convert = [](std::uint32_t, std::uint32_t) { return true; };
    const Bcj2Streams s = test::bcj2TestEncode(code, always);
    EXPECT_EQ(s.main, Bytes{0xE8});
    // The stream holds the target with its most significant byte first, the code holds its field
    // with the least significant first. The field 0B 00 00 00 ends at offset 5, and 0x0B + 5 =
    // 0x10.
    EXPECT_EQ(s.call, (Bytes{0x00, 0x00, 0x00, 0x10}));
    EXPECT_TRUE(s.jump.empty());
    expectRoundTrip(code, always);
}

// Hand-made streams. Range-coded bytes 00 FF FF FF FF decode as a run of 1
// bits, 00 00 00 00 00 as a run of 0 bits.
const Bytes Ones = {0x00, 0xFF, 0xFF, 0xFF, 0xFF};
const Bytes Zeros = {0x00, 0x00, 0x00, 0x00, 0x00};

struct StreamCase {
    const char* name;
    // The initializers below list the streams in the order main, call, jump, range-coded.
    Bcj2Streams streams;
    std::size_t outputSize;
    ResultCode expected;
    Bytes expectedOutput;  // checked on Ok
};

// A rebuilt field is the target minus the offset just after the field. For E9 at 0 with target 5
// that is 5 - 5 = 0; for 0F 85 the field ends at 6, so target 9 gives 3. In the context case
// 0x0F000005 - 5 gives the bytes 00 00 00 0F, and the 0x84 after them has a field ending at 10, so
// target 0x0A gives 0.
TEST(Bcj2Decoder, HandMadeStreams) {
    const Bytes call10 = {0x00, 0x00, 0x00, 0x10};
    // Ones together with empty target streams shows whether a decision is taken at all: any
    // decision would be a 1 bit, find no target and end in DataError, so Ok proves that the byte
    // was no candidate. In the last case the jump stream has more than the 160 bytes that 40
    // targets need, so only the range-coded stream can run out.
    const StreamCase cases[] = {
        {"4 range-coded bytes fail even for no output",
         {{}, {}, {}, {0, 0, 0, 0}},
         0,
         ResultCode::DataError,
         {}},
        {"5 range-coded bytes and no output", {{}, {}, {}, Zeros}, 0, ResultCode::Ok, {}},
        {"E8 as the last byte takes no decision",
         {{0x00, 0xE8}, {}, {}, Ones},
         2,
         ResultCode::Ok,
         {0x00, 0xE8}},
        {"E8 with a 1 bit and no call bytes",
         {{0xE8, 0x00}, {}, {}, Ones},
         2,
         ResultCode::DataError,
         {}},
        {"E8 with a 1 bit rebuilds its target",
         {{0xE8}, call10, {}, Ones},
         5,
         ResultCode::Ok,
         {0xE8, 0x0B, 0x00, 0x00, 0x00}},
        {"output full after 1 target byte",
         {{0xE8}, call10, {}, Ones},
         2,
         ResultCode::Ok,
         {0xE8, 0x0B}},
        {"output full after 2 target bytes",
         {{0xE8}, call10, {}, Ones},
         3,
         ResultCode::Ok,
         {0xE8, 0x0B, 0x00}},
        {"output full after 3 target bytes",
         {{0xE8}, call10, {}, Ones},
         4,
         ResultCode::Ok,
         {0xE8, 0x0B, 0x00, 0x00}},
        {"E9 takes its target from the jump stream",
         {{0xE9, 0x90}, {}, {0, 0, 0, 5}, Ones},
         6,
         ResultCode::Ok,
         {0xE9, 0x00, 0x00, 0x00, 0x00, 0x90}},
        {"E9 with a 1 bit and only call bytes",
         {{0xE9}, call10, {}, Ones},
         5,
         ResultCode::DataError,
         {}},
        {"lone 0x85 takes no decision",
         {{0x85, 0x00}, {}, {}, Ones},
         2,
         ResultCode::Ok,
         {0x85, 0x00}},
        {"0F 85 is a candidate", {{0x0F, 0x85, 0x00}, {}, {}, Ones}, 3, ResultCode::DataError, {}},
        {"0F 85 with a 1 bit uses the jump stream",
         {{0x0F, 0x85}, {}, {0, 0, 0, 9}, Ones},
         6,
         ResultCode::Ok,
         {0x0F, 0x85, 0x03, 0x00, 0x00, 0x00}},
        {"0F 85 with a 0 bit goes on with main bytes",
         {{0x0F, 0x85, 0x01, 0x02}, {}, {}, Zeros},
         4,
         ResultCode::Ok,
         {0x0F, 0x85, 0x01, 0x02}},
        // The rebuilt field 00 00 00 0F makes the next main byte 0x84 a candidate.
        {"converted target's top byte is the next context",
         {{0xE8, 0x84}, {0x0F, 0x00, 0x00, 0x05}, {0x00, 0x00, 0x00, 0x0A}, Ones},
         10,
         ResultCode::Ok,
         {0xE8, 0x00, 0x00, 0x00, 0x0F, 0x84, 0x00, 0x00, 0x00, 0x00}},
        {"main stream ends early", {{0x01, 0x02}, {}, {}, Zeros}, 3, ResultCode::DataError, {}},
        {"run of 1 bits exhausts the range-coded stream",
         {Bytes(40, 0xE9), {}, Bytes(200, 0x00), Ones},
         200,
         ResultCode::DataError,
         {}},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decodeSeparate(c.streams, c.outputSize);
        EXPECT_EQ(d.result, c.expected);
        // After a failure the output is left unchecked; only the verdict counts here.
        if (c.expected == ResultCode::Ok) {
            EXPECT_EQ(d.output, c.expectedOutput);
        }
    }
}

// Takes the streams by value, so the caller's set stays whole and can be cut in another way for
// the next case.
Bcj2Streams withTruncated(Bcj2Streams s, Bytes Bcj2Streams::*stream, std::size_t newSize) {
    (s.*stream).resize(newSize);
    return s;
}

TEST(Bcj2Decoder, RefusesDamagedOrMismatchedStreams) {
    const Bytes code = test::denseBranchBytes(20000, 99);
    const Bcj2Streams s = test::bcj2TestEncode(code, {});
    // The cases below subtract 1 from these sizes, which would wrap for an empty stream.
    ASSERT_FALSE(s.call.empty());
    ASSERT_FALSE(s.jump.empty());

    struct Case {
        const char* name;
        Bcj2Streams streams;
        std::size_t outputSize;
    };

    // Apart from the last case the output size stays that of the whole code, so the decoder can't
    // finish without the bytes that were removed.
    const Case cases[] = {
        {"no range-coded bytes", withTruncated(s, &Bcj2Streams::rangeCoded, 0), code.size()},
        {"4 range-coded bytes", withTruncated(s, &Bcj2Streams::rangeCoded, 4), code.size()},
        {"range-coded stream one byte short",
         withTruncated(s, &Bcj2Streams::rangeCoded, s.rangeCoded.size() - 1), code.size()},
        {"call stream one byte short", withTruncated(s, &Bcj2Streams::call, s.call.size() - 1),
         code.size()},
        {"no call stream", withTruncated(s, &Bcj2Streams::call, 0), code.size()},
        {"jump stream one byte short", withTruncated(s, &Bcj2Streams::jump, s.jump.size() - 1),
         code.size()},
        {"main stream one byte short", withTruncated(s, &Bcj2Streams::main, s.main.size() - 1),
         code.size()},
        {"no main stream", withTruncated(s, &Bcj2Streams::main, 0), code.size()},
        {"output one byte larger than the streams give", s, code.size() + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeSeparate(c.streams, c.outputSize).result, ResultCode::DataError);
        // decodeInTail needs a main stream that fits in the output block.
        if (c.streams.main.size() <= c.outputSize) {
            EXPECT_EQ(decodeInTail(c.streams, c.outputSize).result, ResultCode::DataError);
        }
    }
}

TEST(Bcj2Decoder, OutputSizeAloneDecidesSuccess) {
    const Bytes code = test::denseBranchBytes(5000, 5);
    Bcj2Streams s = test::bcj2TestEncode(code, {});
    // A shorter output is a prefix of the code; the main stream may then be
    // larger than the whole output.
    for (const std::size_t size : {code.size() - 1, code.size() / 2, std::size_t{1}}) {
        SCOPED_TRACE(size);
        // Only the separate layout is possible here: with an output of 1 byte the main stream
        // would not fit in its tail.
        const Decoded d = decodeSeparate(s, size);
        EXPECT_EQ(d.result, ResultCode::Ok);
        EXPECT_TRUE(d.output ==
                    Bytes(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(size)));
    }
    // Bytes left over in any stream are ignored.
    for (Bytes* stream : {&s.main, &s.call, &s.jump, &s.rangeCoded})
        stream->resize(stream->size() + 7, 0xE8);
    // Each stream now ends in seven extra 0xE8 bytes. In the main stream these are opcodes, so a
    // decoder that read on after filling the output would meet new candidates.
    const Decoded d = decodeSeparate(s, code.size());
    EXPECT_EQ(d.result, ResultCode::Ok);
    EXPECT_TRUE(d.output == code);
}

TEST(Bcj2Decoder, CorruptStreamsStayInBoundsWithMainInTail) {
    const Bytes code = test::denseBranchBytes(3000, 11);
    const Bcj2Streams s = test::bcj2TestEncode(code, {});
    // A corrupt decision stream can convert more targets than the encoder did,
    // so writing overtakes the main stream; that must stay inside the block.
    for (std::size_t at = 5; at < s.rangeCoded.size(); at += 3) {
        // Starting from a fresh copy keeps the damage to one byte per round. The loop begins at
        // index 5, after the bytes that start the range decoder, and tries every third byte from
        // there.
        Bcj2Streams damaged = s;
        damaged.rangeCoded[at] ^= 0xA5;
        // 64 more bytes are enough for 16 further targets in each stream, so extra conversions can
        // go ahead instead of stopping at once for lack of target bytes.
        damaged.call.resize(damaged.call.size() + 64, 0x11);
        damaged.jump.resize(damaged.jump.size() + 64, 0x22);
        const Decoded d = decodeInTail(damaged, code.size());
        // Either verdict is fine, since damaged decisions may still fill the output exactly. The
        // point is that the decoder returns without an access outside the heap blocks, which the
        // sanitizers would report.
        EXPECT_TRUE(d.result == ResultCode::Ok || d.result == ResultCode::DataError);
    }
}

}  // namespace
}  // namespace qv
