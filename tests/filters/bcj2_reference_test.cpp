// Both BCJ2 decoders checked against the plain reference decoder: over fixed
// seeds, valid streams of real-looking code under several conversion
// policies, and random or damaged streams with output sizes that do not
// match. The block decoder runs with every stream in its own exactly sized
// block, the stream decoder over inputs and output cut into random pieces;
// each must give the reference's verdict and every byte it wrote, also when
// the verdict is a failure.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "filters/bcj2_decoder.h"
#include "filters/bcj2_stream_decoder.h"
#include "tests/filters/bcj2_drive.h"
#include "tests/filters/filters_test_data.h"
#include "tests/support/bcj2_reference_decoder.h"
#include "tests/support/bcj2_test_encoder.h"
#include "tests/support/test_data.h"

namespace qv {
namespace {

using test::Bcj2EncodeOptions;
using test::Bcj2Streams;
using test::TestRandom;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t Unwritten = test::Bcj2Unwritten;
// A verdict and the whole output block; bytes never written stay Unwritten.
using Outcome = test::Bcj2Decoded;
using Cutting = test::Bcj2Cutting;

std::uint32_t size32(std::size_t n) {
    return static_cast<std::uint32_t>(n);
}

Outcome decodeReference(const Bcj2Streams& s, std::size_t outputSize) {
    test::ReferenceBcj2Result r = test::referenceDecodeBcj2(s.main, s.call, s.jump, s.rangeCoded,
                                                            size32(outputSize), Unwritten);
    return {r.result, std::move(r.output)};
}

// As the folder decoder runs it: the main stream in the tail of the output.
// Only for streams whose targets fit the room before the main stream.
Outcome decodeBlockInTail(const Bcj2Streams& s, std::size_t outputSize) {
    const auto call = test::bcj2HeapCopy(s.call), jump = test::bcj2HeapCopy(s.jump),
               rc = test::bcj2HeapCopy(s.rangeCoded);
    const auto out = test::bcj2HeapCopy(Bytes(outputSize, Unwritten));
    std::uint8_t* main = out.get() + (outputSize - s.main.size());
    if (!s.main.empty()) std::memcpy(main, s.main.data(), s.main.size());
    const ResultCode result =
        decodeBcj2(main, size32(s.main.size()), call.get(), size32(s.call.size()), jump.get(),
                   size32(s.jump.size()), rc.get(), size32(s.rangeCoded.size()), out.get(),
                   size32(outputSize));
    return {result, Bytes(out.get(), out.get() + outputSize)};
}

std::string describe(const Cutting& c) {
    std::ostringstream os;
    os << "stream decoder, pulls up to " << c.maxPull << ", output pieces up to " << c.maxOutput;
    return os.str();
}

// The inputs end normally, so any failure must be the decoder's own.
Outcome decodeStream(const Bcj2Streams& s, std::size_t outputSize, const Cutting& c) {
    Outcome o = test::decodeBcj2Stream(s, outputSize, c);
    EXPECT_EQ(o.failedInput, Bcj2Input::None);
    return o;
}

// Where two outcomes part, for the failure message.
std::string difference(const Outcome& expected, const Outcome& actual) {
    std::ostringstream os;
    if (expected.result != actual.result) {
        os << "verdict " << toInt(actual.result) << ", the reference's " << toInt(expected.result)
           << "; ";
    }
    std::size_t at = 0;
    while (at < expected.output.size() && expected.output[at] == actual.output[at]) ++at;
    if (at < expected.output.size()) {
        os << "output differs first at " << at << " of " << expected.output.size() << ": "
           << std::hex << "0x" << int{actual.output[at]} << ", the reference's 0x"
           << int{expected.output[at]} << " (0x" << int{Unwritten} << " is unwritten)";
    }
    return os.str();
}

void expectSame(const Outcome& expected, const Outcome& actual, const std::string& decoder,
                const std::string& label) {
    const bool same = expected.result == actual.result && expected.output == actual.output;
    EXPECT_TRUE(same) << label << ": " << decoder << ": " << difference(expected, actual);
}

// Three cuttings per case: tiny pieces; sizes drawn from the seed, from a
// few bytes to more than the whole stream; and pieces as large as the
// streams, where the decoder can run whole windows without end tests.
std::vector<Cutting> cuttingsFor(std::uint64_t seed) {
    TestRandom rng(seed * 7 + 3);
    static constexpr std::uint32_t Sizes[] = {1, 2, 3, 5, 16, 63, 64, 65, 200, 4096, 1u << 20};
    const auto pick = [&rng] { return Sizes[rng.below(sizeof Sizes / sizeof Sizes[0])]; };
    return {{1 + rng.below(4), 1 + rng.below(4), seed * 11 + 1},
            {pick(), pick(), seed * 11 + 2},
            {1u << 20, 1u << 20, seed * 11 + 3}};
}

// Compares both decoders with the reference and returns the reference's outcome.
Outcome expectAgree(const Bcj2Streams& s, std::size_t outputSize, const std::string& label,
                    bool alsoInTail = false) {
    const Outcome expected = decodeReference(s, outputSize);
    expectSame(expected, test::decodeBcj2Separate(s, outputSize), "block decoder", label);
    if (alsoInTail) {
        expectSame(expected, decodeBlockInTail(s, outputSize), "block decoder, main in tail",
                   label);
    }
    std::uint64_t cuttingSeed = 0;
    for (const char ch : label) cuttingSeed = cuttingSeed * 131 + static_cast<unsigned char>(ch);
    for (const Cutting& c : cuttingsFor(cuttingSeed))
        expectSame(expected, decodeStream(s, outputSize, c), describe(c), label);
    return expected;
}

std::string caseLabel(const char* kind, std::uint32_t seed, const std::string& detail) {
    std::ostringstream os;
    os << kind << ", seed " << seed;
    if (!detail.empty()) os << ", " << detail;
    return os.str();
}

// Range-coded bytes 00 FF FF FF FF decode as a run of 1 bits, 00 00 00 00 00
// as a run of 0 bits.
const Bytes Ones = {0x00, 0xFF, 0xFF, 0xFF, 0xFF};
const Bytes Zeros = {0x00, 0x00, 0x00, 0x00, 0x00};

// The reference's own verdicts and bytes at the format's edges, which both
// decoders must share.
TEST(Bcj2Reference, EdgesOfTheFormat) {
    struct Case {
        const char* name;
        Bcj2Streams streams;
        std::size_t outputSize;
        ResultCode expected;
        Bytes output;  // the whole block, Unwritten where nothing was written
    };

    constexpr ResultCode Ok = ResultCode::Ok, Bad = ResultCode::DataError;
    constexpr std::uint8_t U = Unwritten;
    const Bytes call10 = {0x00, 0x00, 0x00, 0x10};
    const Case cases[] = {
        {"4 range-coded bytes fail even for no output", {{}, {}, {}, {0, 0, 0, 0}}, 0, Bad, {}},
        {"5 range-coded bytes and no output", {{}, {}, {}, Zeros}, 0, Ok, {}},
        {"the first start byte is shifted out unchecked",
         {{0xE8, 0x01}, {}, {}, {0xA7, 0, 0, 0, 0}},
         2,
         Ok,
         {0xE8, 0x01}},
        {"no output written when the start bytes are short", {{0x01}, {}, {}, {0, 0}}, 1, Bad, {U}},
        {"E8 as the last output byte takes no decision",
         {{0x00, 0xE8}, {}, {}, {0, 0, 0, 0, 0}},
         2,
         Ok,
         {0x00, 0xE8}},
        {"a converted E8 at 0", {{0xE8}, call10, {}, Ones}, 5, Ok, {0xE8, 0x0B, 0x00, 0x00, 0x00}},
        {"output full after 1 target byte", {{0xE8}, call10, {}, Ones}, 2, Ok, {0xE8, 0x0B}},
        {"output full after 3 target bytes",
         {{0xE8}, call10, {}, Ones},
         4,
         Ok,
         {0xE8, 0x0B, 0x00, 0x00}},
        {"the opcode stays written when its target is short",
         {{0xE8, 0x00}, {0, 0, 0}, {}, Ones},
         5,
         Bad,
         {0xE8, U, U, U, U}},
        {"E9 takes its target from the jump stream",
         {{0xE9}, call10, {0, 0, 0, 5}, Ones},
         5,
         Ok,
         {0xE9, 0x00, 0x00, 0x00, 0x00}},
        {"0F 85 takes a jump target",
         {{0x0F, 0x85}, {}, {0, 0, 0, 9}, Ones},
         6,
         Ok,
         {0x0F, 0x85, 0x03, 0x00, 0x00, 0x00}},
        {"a lone 85 is an ordinary byte", {{0x85, 0x01}, {}, {}, Ones}, 2, Ok, {0x85, 0x01}},
        {"0F 90 is an ordinary pair", {{0x0F, 0x90}, {}, {}, Ones}, 2, Ok, {0x0F, 0x90}},
        {"a 0 bit leaves the target in the main stream",
         {{0x0F, 0x85, 0x01, 0x02}, {}, {}, Zeros},
         4,
         Ok,
         {0x0F, 0x85, 0x01, 0x02}},
        // The rebuilt field 00 00 00 0F makes the main byte 84 after it a candidate.
        {"a target's top byte is the next context",
         {{0xE8, 0x84}, {0x0F, 0x00, 0x00, 0x05}, {0x00, 0x00, 0x00, 0x0A}, Ones},
         10,
         Ok,
         {0xE8, 0x00, 0x00, 0x00, 0x0F, 0x84, 0x00, 0x00, 0x00, 0x00}},
        {"main stream ends early", {{0x01, 0x02}, {}, {}, Zeros}, 3, Bad, {0x01, 0x02, U}},
        // Each 1 bit takes a byte once the range has shrunk: the five start
        // bytes leave too few for 40 decisions.
        {"a run of 1 bits exhausts the range-coded stream",
         {Bytes(40, 0xE9), {}, Bytes(160, 0x00), Ones},
         200,
         Bad,
         {}},
    };
    for (const Case& c : cases) {
        const Outcome o = expectAgree(c.streams, c.outputSize, c.name);
        EXPECT_EQ(o.result, c.expected) << c.name;
        if (!c.output.empty() || c.outputSize == 0) {
            EXPECT_EQ(o.output, c.output) << c.name;
        }
    }
}

// Conversion policies of the test encoder.
enum class Policy { InsideCode, Never, Always, AlwaysWithCutTargets, Hashed, ByContext };

const char* policyName(Policy p) {
    switch (p) {
        case Policy::InsideCode:
            return "targets inside the code";
        case Policy::Never:
            return "never";
        case Policy::Always:
            return "always";
        case Policy::AlwaysWithCutTargets:
            return "always, cut targets too";
        case Policy::Hashed:
            return "by a hash of position and target";
        case Policy::ByContext:
            return "by opcode and the byte before it";
    }
    return "?";
}

Bcj2EncodeOptions optionsFor(Policy p, const Bytes& code, std::uint32_t seed) {
    Bcj2EncodeOptions o;
    switch (p) {
        case Policy::InsideCode:
            break;
        case Policy::Never:
            o.convert = [](std::uint32_t, std::uint32_t) { return false; };
            break;
        case Policy::AlwaysWithCutTargets:
            o.convertCutTargets = true;
            [[fallthrough]];
        case Policy::Always:
            o.convert = [](std::uint32_t, std::uint32_t) { return true; };
            break;
        case Policy::Hashed:
            o.convertCutTargets = (seed & 1) != 0;
            o.convert = [seed](std::uint32_t pos, std::uint32_t target) {
                const std::uint32_t h = (pos * 0x9E3779B1u) ^ (target * 0x85EBCA6Bu) ^ seed;
                return ((h >> 13) & 3) != 0;
            };
            break;
        case Policy::ByContext:
            o.convert = [&code](std::uint32_t pos, std::uint32_t) {
                const std::uint8_t op = code[pos];
                const std::uint8_t before = pos == 0 ? 0 : code[pos - 1];
                if (op == 0xE8) return before % 3 != 0;
                if (op == 0xE9) return (pos & 4) != 0;
                return (pos & 1) != 0;
            };
            break;
    }
    return o;
}

constexpr Policy Policies[] = {Policy::InsideCode,           Policy::Never,  Policy::Always,
                               Policy::AlwaysWithCutTargets, Policy::Hashed, Policy::ByContext};

// Valid streams: the reference rebuilds the code, and both decoders (the
// block decoder also with the main stream in its output's tail) agree.
TEST(Bcj2Reference, ValidStreamsOfCodeUnderEveryPolicy) {
    struct Source {
        const char* kind;
        Bytes (*make)(std::uint32_t seed);
    };

    const Source sources[] = {
        {"synthetic x86", [](std::uint32_t seed) { return test::makeSyntheticX86(40000, seed); }},
        {"executable code",
         [](std::uint32_t seed) { return test::makeExecutableData(40000, seed); }},
        {"dense branch bytes",
         [](std::uint32_t seed) {
             TestRandom rng(seed);
             return test::denseBranchBytes(rng.below(3000), seed);
         }},
        {"short dense branch bytes",
         [](std::uint32_t seed) { return test::denseBranchBytes(seed % 12, seed); }},
    };
    for (const Source& source : sources) {
        for (std::uint32_t seed = 1; seed <= 3; ++seed) {
            const Bytes code = source.make(seed);
            for (const Policy policy : Policies) {
                const std::string label = caseLabel(source.kind, seed, policyName(policy));
                const Bcj2Streams s = test::bcj2TestEncode(code, optionsFor(policy, code, seed));
                const Outcome expected = expectAgree(s, code.size(), label, true);
                EXPECT_EQ(expected.result, ResultCode::Ok) << label << ": reference";
                EXPECT_TRUE(expected.output == code) << label << ": reference output";
            }
        }
    }
}

Bytes randomBytes(TestRandom& rng, std::size_t size) {
    Bytes b(size);
    for (std::uint8_t& x : b) x = static_cast<std::uint8_t>(rng.next() >> 24);
    return b;
}

// Random bytes for all four streams, the main stream either uniform or
// crowded with candidates, and an output size around what they could give.
TEST(Bcj2Reference, RandomStreams) {
    int verdicts[2] = {0, 0};
    for (std::uint32_t seed = 1; seed <= 1000; ++seed) {
        TestRandom rng(seed);
        Bcj2Streams s;
        s.main = (seed & 1) != 0 ? randomBytes(rng, rng.below(2000))
                                 : test::denseBranchBytes(rng.below(2000), seed);
        s.call = randomBytes(rng, rng.below(300));
        s.jump = randomBytes(rng, rng.below(300));
        s.rangeCoded = randomBytes(rng, rng.below(200));
        const std::size_t most = s.main.size() + s.call.size() + s.jump.size();
        const std::size_t outputSize = rng.below(static_cast<std::uint32_t>(most + 20));
        const Outcome o = expectAgree(s, outputSize, caseLabel("random streams", seed, ""));
        ++verdicts[o.result == ResultCode::Ok ? 0 : 1];
    }
    // Both verdicts occur.
    EXPECT_GT(verdicts[0], 50);
    EXPECT_GT(verdicts[1], 50);
}

// Valid streams of candidate-dense code, damaged one way per case: a stream
// cut short, bytes flipped, the target streams swapped, an output size larger
// or smaller than the code.
TEST(Bcj2Reference, DamagedStreams) {
    int verdicts[2] = {0, 0};
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        TestRandom rng(seed);
        const Bytes code = test::denseBranchBytes(200 + rng.below(3000), seed);
        const Policy policy = Policies[seed % (sizeof Policies / sizeof Policies[0])];
        const Bcj2Streams s = test::bcj2TestEncode(code, optionsFor(policy, code, seed));

        struct Case {
            std::string name;
            Bcj2Streams streams;
            std::size_t outputSize;
        };

        std::vector<Case> cases;
        const auto cut = [&](const char* name, Bytes Bcj2Streams::*stream) {
            Bcj2Streams d = s;
            const std::size_t size = (d.*stream).size();
            for (const std::size_t keep :
                 {std::size_t{0}, size / 2 + rng.below(static_cast<std::uint32_t>(size / 2 + 1)),
                  size == 0 ? 0 : size - 1}) {
                if (keep > size) continue;
                (d.*stream).resize(keep);
                cases.push_back(
                    {std::string(name) + " cut to " + std::to_string(keep), d, code.size()});
                d = s;
            }
        };
        cut("main stream", &Bcj2Streams::main);
        cut("call stream", &Bcj2Streams::call);
        cut("jump stream", &Bcj2Streams::jump);
        cut("range-coded stream", &Bcj2Streams::rangeCoded);
        for (int i = 0; i < 3; ++i) {
            Bcj2Streams d = s;
            const std::size_t at = rng.below(static_cast<std::uint32_t>(d.rangeCoded.size()));
            d.rangeCoded[at] ^= static_cast<std::uint8_t>(1 + rng.below(255));
            cases.push_back(
                {"range-coded byte " + std::to_string(at) + " flipped", d, code.size()});
        }
        if (!s.main.empty()) {
            Bcj2Streams d = s;
            const std::size_t at = rng.below(static_cast<std::uint32_t>(d.main.size()));
            d.main[at] = (rng.next() & 1) != 0 ? 0xE8 : 0x0F;
            cases.push_back(
                {"main byte " + std::to_string(at) + " made an opcode or escape", d, code.size()});
        }
        {
            Bcj2Streams d = s;
            std::swap(d.call, d.jump);
            cases.push_back({"call and jump streams swapped", d, code.size()});
        }
        for (const std::size_t extra : {std::size_t{1}, std::size_t{4}, std::size_t{1000}})
            cases.push_back(
                {"output " + std::to_string(extra) + " larger", s, code.size() + extra});
        for (const std::size_t less : {std::size_t{1}, std::size_t{2}, std::size_t{3},
                                       std::size_t{1 + rng.below(200)}, code.size()})
            cases.push_back({"output " + std::to_string(less) + " smaller", s, code.size() - less});

        for (const Case& c : cases) {
            const Outcome o =
                expectAgree(c.streams, c.outputSize, caseLabel(policyName(policy), seed, c.name));
            ++verdicts[o.result == ResultCode::Ok ? 0 : 1];
        }
    }
    EXPECT_GT(verdicts[0], 40);
    EXPECT_GT(verdicts[1], 40);
}

}  // namespace
}  // namespace qv
