/*
 * Checks that the x86 and ARM piece converters produce the same bytes as one call on the whole
 * block, wherever the input is cut. The tests send their input through one loop that imitates a
 * streaming caller: it keeps the bytes a call left unfinished, puts new ones behind them and calls
 * again until the last piece is in. That loop also checks the contract between calls, namely how
 * long the tail may be, that it is unchanged, and where the position ends. The expected bytes come
 * from a whole-block conversion, from code that liblzma converted forward, or from small cases
 * worked out by hand around the 2^32 address wrap.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "filters/branch_converters.h"
#include "tests/filters/filters_test_data.h"
#include "tests/support/branch_oracle.h"
#include "tests/support/test_data.h"

namespace qv {
namespace {

using test::BranchFilter;
using Bytes = std::vector<std::uint8_t>;

// Adding this to a start offset changes the 64-bit position but leaves its low 32 bits as they
// were.
constexpr std::uint64_t Wrap = std::uint64_t{1} << 32;

// Takes its input by value, so the conversion in place works on a copy and the caller can compare
// against the original again. No start offset is passed: the block counts as starting at address
// 0.
Bytes convertBlock(BranchFilter filter, Bytes bytes) {
    if (filter == BranchFilter::X86)
        convertX86Block(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    else
        convertArmBlock(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return bytes;
}

// Feeds `in` through a piece converter the way a caller with its own buffer
// does: the unfinished tail moves to the front and `nextPiece()` new bytes
// follow it. Each call sees an exactly sized heap copy, so the sanitizers
// catch any access past the piece.
Bytes convertInPieces(BranchFilter filter, const Bytes& in, std::uint64_t start,
                      const std::function<std::size_t()>& nextPiece) {
    // Both states are set up whichever filter runs; only the chosen one advances, and the position
    // check after the loop reads that one.
    X86ConverterState x86;
    ArmConverterState arm;
    x86ConverterInit(x86, start);
    armConverterInit(arm, start);
    const std::size_t tailLimit = filter == BranchFilter::X86 ? X86PieceTail : ArmPieceTail;
    Bytes out;
    // Holds the bytes offered but not yet final, in unconverted form.
    Bytes carry;
    std::size_t fed = 0;
    for (;;) {
        // A piece may be empty or ask for more than is left. Only reaching the end of `in` stops
        // the loop, so `nextPiece` must not return 0 for ever.
        const std::size_t n = std::min(nextPiece(), in.size() - fed);
        carry.insert(carry.end(), in.begin() + static_cast<std::ptrdiff_t>(fed),
                     in.begin() + static_cast<std::ptrdiff_t>(fed + n));
        fed += n;
        // The call that brings the final byte is already the last one; no empty call follows it.
        // An empty input still gets one call, with size 0 and `last` set.
        const bool last = fed == in.size();
        std::unique_ptr<std::uint8_t[]> piece(new std::uint8_t[carry.size() + 1]);
        // An empty vector may return a null pointer from `data()`, which memcpy must not be given
        // even for zero bytes.
        if (!carry.empty()) std::memcpy(piece.get(), carry.data(), carry.size());
        const std::size_t done = filter == BranchFilter::X86
                                     ? convertX86Piece(x86, piece.get(), carry.size(), last)
                                     : convertArmPiece(arm, piece.get(), carry.size(), last);
        EXPECT_LE(done, carry.size());
        if (last) {
            // With no more bytes to come, the converter may not hold anything back.
            EXPECT_EQ(done, carry.size());
        }
        EXPECT_LE(carry.size() - done, tailLimit);
        // Bytes not yet final are still as they were offered.
        if (done != carry.size()) {
            EXPECT_EQ(0, std::memcmp(piece.get() + done, carry.data() + done, carry.size() - done));
        }
        out.insert(out.end(), piece.get(), piece.get() + done);
        // The tail is kept from `carry`, not from the converted copy. This equals what a caller
        // converting in place would keep only because the check above proves the tail unchanged.
        carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(done));
        if (last) break;
    }
    // The position counts in 64 bits from `start` and is not reduced modulo 2^32, even though the
    // addresses are.
    EXPECT_EQ(filter == BranchFilter::X86 ? x86.position : arm.position, start + in.size());
    return out;
}

// The generator is created anew for each call, so the same seed, limit and input repeat the same
// cuts.
Bytes convertInRandomPieces(BranchFilter filter, const Bytes& in, std::uint64_t start,
                            std::uint32_t seed, std::uint32_t maxPiece) {
    test::TestRandom rng(seed);
    return convertInPieces(filter, in, start, [&] { return rng.below(maxPiece + 1); });
}

const BranchFilter Filters[] = {BranchFilter::X86, BranchFilter::Arm};

const char* filterName(BranchFilter filter) {
    return filter == BranchFilter::X86 ? "x86" : "ARM";
}

// Branch-dense inputs put opcodes, fields and groups across every cut.
std::vector<Bytes> denseInputs() {
    std::vector<Bytes> inputs;
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        // The dense inputs are 47 to 82 bytes long. The ARM ones run from 38 to 43 bytes, so each
        // remainder modulo 4 occurs and some end in an incomplete group.
        inputs.push_back(test::denseBranchBytes(40 + seed * 7, seed));
        inputs.push_back(test::armLikeWords(37 + seed, seed));
    }
    // Each byte is an opcode, and each field is made of opcodes.
    inputs.push_back(Bytes(30, 0xE8));
    // The second E8 lies inside the first one's field. The first field, 00 E8 00 12, has the top
    // byte 0x12; the second, 00 12 00 00, has 0x00, so the two look different to a check on the
    // top byte.
    inputs.push_back({0xE8, 0x00, 0xE8, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    inputs.push_back({0xE8, 0xE8, 0xE8, 0x00, 0x12, 0xE8, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00});
    return inputs;
}

TEST(BranchPieces, EveryTwoPieceSplitMatchesOneBlock) {
    for (const BranchFilter filter : Filters) {
        for (const Bytes& in : denseInputs()) {
            const Bytes whole = convertBlock(filter, in);
            // Both ends count: split 0 starts with an empty piece that is not the last, and split
            // `in.size()` delivers everything in the first call.
            for (std::size_t split = 0; split <= in.size(); ++split) {
                SCOPED_TRACE(testing::Message()
                             << filterName(filter) << " size " << in.size() << " split " << split);
                int call = 0;
                // The second request is larger than what remains and is clipped to it, so there
                // are at most two calls.
                const Bytes pieces =
                    convertInPieces(filter, in, 0, [&] { return call++ == 0 ? split : in.size(); });
                ASSERT_EQ(pieces, whole);
            }
        }
    }
}

TEST(BranchPieces, RandomPiecesMatchOneBlock) {
    std::vector<Bytes> inputs = {test::makeExecutableData(300000, 1),
                                 test::makeSyntheticX86(100000, 2),
                                 test::denseBranchBytes(50000, 3), test::armLikeWords(50001, 4)};
    for (const BranchFilter filter : Filters) {
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            const Bytes whole = convertBlock(filter, inputs[k]);
            // A limit of 3 is below both the five bytes of an x86 branch and the four of an ARM
            // group, so neither can arrive whole in one piece.
            for (const std::uint32_t maxPiece : {3u, 9u, 70u, 5000u}) {
                SCOPED_TRACE(testing::Message() << filterName(filter) << " input " << k
                                                << " pieces up to " << maxPiece);
                // Comparing inside EXPECT_TRUE keeps a failure from printing vectors of up to
                // 300,000 bytes.
                EXPECT_TRUE(convertInRandomPieces(filter, inputs[k], 0, maxPiece + k, maxPiece) ==
                            whole);
            }
        }
    }
}

// Addresses are taken modulo 2^32, so a stream offset of 2^32 + s converts
// like offset s, and offset s like a whole block behind s bytes of filler
// that holds no branch.
TEST(BranchPieces, OffsetsModulo32BitsMatchBlockBehindFiller) {
    for (const BranchFilter filter : Filters) {
        // For ARM, 4 and 1000 keep the groups aligned with the start of the data, while 1, 3 and 7
        // shift them.
        for (const std::uint64_t shift : {0u, 1u, 3u, 4u, 7u, 1000u}) {
            const Bytes in = test::denseBranchBytes(3000, static_cast<std::uint32_t>(shift) + 5);
            Bytes framed(shift, 0x00);
            framed.insert(framed.end(), in.begin(), in.end());
            const Bytes block = convertBlock(filter, framed);
            const Bytes expected(block.begin() + static_cast<std::ptrdiff_t>(shift), block.end());
            for (const std::uint64_t start : {shift, Wrap + shift, 5 * Wrap + shift}) {
                SCOPED_TRACE(testing::Message() << filterName(filter) << " start " << start);
                EXPECT_TRUE(convertInRandomPieces(filter, in, start, 9, 40) == expected);
            }
        }
    }
}

// Across the 2^32 boundary: liblzma's forward conversion from the same start
// offset, followed by ours, gives the code back.
TEST(BranchPieces, StreamCrossingFourGibibytesRoundTrips) {
    const Bytes code = test::makeExecutableData(200000, 3);
    for (const BranchFilter filter : Filters) {
        // The boundary lies 16 bytes into the code for the first start and 65,536 bytes in for the
        // second, both well inside the 200,000 bytes.
        for (const std::uint32_t start : {0xFFFFFFF0u, 0xFFFF0000u}) {
            SCOPED_TRACE(testing::Message() << filterName(filter) << " start " << start);
            Bytes forward;
            ASSERT_TRUE(test::branchOracleConvertAt(filter, code, start, forward));
            EXPECT_TRUE(convertInRandomPieces(filter, forward, start, 3, 5000) == code);
            EXPECT_TRUE(convertInRandomPieces(filter, forward, Wrap + start, 4, 17) == code);
        }
    }
}

TEST(BranchPieces, HandMadeAddressesAroundTheWrap) {
    struct Case {
        const char* name;
        BranchFilter filter;
        std::uint64_t start;
        Bytes in;
        Bytes expected;
    };

    // Decoding subtracts the address base from the field. For x86 the base is the address after
    // the instruction: 0x10 + 5 = 0x15, and 0x20 - 0x15 = 0x0B. For ARM it is (address + 8) / 4 in
    // words: a group at offset 4 gives 3, and 5 - 3 = 2.
    const Case cases[] = {
        // Next address 0xFFFFFFFC + 5 wraps to 1.
        {"x86 next address wraps",
         BranchFilter::X86,
         0xFFFFFFFC,
         {0xE8, 0x00, 0x00, 0x00, 0x00},
         {0xE8, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"x86 after the wrap",
         BranchFilter::X86,
         Wrap + 0x10,
         {0xE8, 0x20, 0x00, 0x00, 0x00},
         {0xE8, 0x0B, 0x00, 0x00, 0x00}},
        // (0xFFFFFFFC + 8) / 4 wraps to word 1.
        {"ARM base wraps",
         BranchFilter::Arm,
         0xFFFFFFFC,
         {0x05, 0x00, 0x00, 0xEB},
         {0x04, 0x00, 0x00, 0xEB}},
        // The group starts at offset 4, two bytes in; offsets 2 and 3 are left.
        {"ARM start off a multiple of 4",
         BranchFilter::Arm,
         2,
         {0x00, 0xEB, 0x05, 0x00, 0x00, 0xEB, 0x00},
         {0x00, 0xEB, 0x02, 0x00, 0x00, 0xEB, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::uint32_t maxPiece : {1u, 2u, 100u}) {
            EXPECT_EQ(convertInRandomPieces(c.filter, c.in, c.start, maxPiece, maxPiece),
                      c.expected);
        }
    }
}

}  // namespace
}  // namespace qv
