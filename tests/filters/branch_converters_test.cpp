/*
 * Tests the in-place x86 and ARM converters that turn absolute branch targets back into relative
 * ones, using hand-written byte tables and round trips. In a table case, the converter must
 * produce the expected bytes, and an independent forward conversion must lead from those back to
 * the input. In a round trip, the forward conversion runs first over original bytes and the
 * converter must undo it. Both paths run the converter through convertCopy, so inputs stay
 * unmodified and can be compared afterwards.
 */
#include "filters/branch_converters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tests/filters/filters_test_data.h"
#include "tests/support/branch_oracle.h"

namespace qv {
namespace {

using test::BranchFilter;
using Bytes = std::vector<std::uint8_t>;

// Runs a converter over an exactly sized heap copy, so the sanitizers see any
// access past either end.
Bytes convertCopy(void (*convert)(std::uint8_t*, std::uint32_t), const Bytes& in) {
    // A zero-length array new still yields a non-null pointer, so the empty case hands the
    // converter a real address with size 0.
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[in.size()]);
    // An empty vector may return a null data(), which memcpy must not receive even for zero bytes.
    if (!in.empty()) std::memcpy(block.get(), in.data(), in.size());
    convert(block.get(), static_cast<std::uint32_t>(in.size()));
    return Bytes(block.get(), block.get() + in.size());
}

// Bytes before and after conversion: in holds absolute targets, expected holds relative ones. Both
// have the same length, because a converter rewrites its block without resizing it.
struct ConvertCase {
    const char* name;
    Bytes in;
    Bytes expected;
};

void checkCases(void (*convert)(std::uint8_t*, std::uint32_t), BranchFilter filter,
                const std::vector<ConvertCase>& cases) {
    // The cases share one source line for their assertions, so the trace name is what tells a
    // failing case apart.
    for (const ConvertCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(convertCopy(convert, c.in), c.expected);
        // The independent forward conversion must map the expected bytes back.
        Bytes forward;
        // This starts from c.expected, not from the converter's result, so it tests the table
        // itself: a mistaken expected value fails here even if the converter agrees with it. A
        // failed ASSERT returns from this helper and leaves the remaining cases unchecked.
        ASSERT_TRUE(test::branchOracleConvert(filter, c.expected, forward));
        EXPECT_EQ(forward, c.in);
    }
}

TEST(X86Converter, ByteLevelCases) {
    // A target becomes relative by subtracting the address after the five-byte instruction: an
    // opcode at 2 with field 0 gives 0 - 7, stored as F9 FF FF FF. The mask records nearby earlier
    // opcode bytes and can call for a second subtraction. In the mask 1 case the field 0x00010002
    // minus 6 is 0x0000FFFC; inverting its low 24 bits gives 0x00FF0003, and minus 6 again gives
    // 0x00FEFFFD, stored as FD FF FE 00.
    checkCases(
        convertX86Block, BranchFilter::X86,
        {
            {"empty block", {}, {}},
            {"four bytes are never converted", {0xE8, 0, 0, 0}, {0xE8, 0, 0, 0}},
            {"target 0 minus next address 5", {0xE8, 0, 0, 0, 0}, {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}},
            {"E9 with top byte 0xFF",
             {0xE9, 0x10, 0x00, 0x00, 0xFF},
             {0xE9, 0x0B, 0x00, 0x00, 0xFF}},
            {"opcode at size - 5 is converted",
             {0x00, 0x00, 0xE8, 0x00, 0x00, 0x00, 0x00},
             {0x00, 0x00, 0xE8, 0xF9, 0xFF, 0xFF, 0xFF}},
            {"opcode at size - 4 is not",
             {0x00, 0x00, 0x00, 0xE9, 0x00, 0x00, 0x00},
             {0x00, 0x00, 0x00, 0xE9, 0x00, 0x00, 0x00}},
            {"top field byte neither 0x00 nor 0xFF",
             {0xE8, 0x00, 0x00, 0x00, 0x12, 0x00},
             {0xE8, 0x00, 0x00, 0x00, 0x12, 0x00}},
            {"opcode inside a converted field is skipped",
             {0xE8, 0xE8, 0, 0, 0, 0, 0, 0},
             {0xE8, 0xE3, 0, 0, 0, 0, 0, 0}},
            {"mask 2 passes on the byte 0x12",
             {0xE8, 0x00, 0xE8, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
             {0xE8, 0x00, 0xE8, 0xF9, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
            {"mask 3 is refused",
             {0xE8, 0xE8, 0xE8, 0x00, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00},
             {0xE8, 0xE8, 0xE8, 0x00, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00}},
            // Opcodes at 0 and 1 are left with non-zero top bytes, the one at 2
            // meets mask 3; the one at 5 then has mask 4 and looks at byte 6.
            {"mask 4 refused on a 0x00 overlap byte",
             {0xE8, 0xE8, 0xE8, 0x00, 0x12, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
             {0xE8, 0xE8, 0xE8, 0x00, 0x12, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
            {"mask 4 takes the second pass",
             {0xE8, 0xE8, 0xE8, 0x00, 0x12, 0xE8, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00},
             {0xE8, 0xE8, 0xE8, 0x00, 0x12, 0xE8, 0xF5, 0x00, 0x00, 0x00, 0x00, 0x00}},
            {"mask 1 takes the second pass",
             {0xE8, 0xE8, 0x02, 0x00, 0x01, 0x00},
             {0xE8, 0xE8, 0xFD, 0xFF, 0xFE, 0x00}},
            {"opcode more than 3 bytes on starts with an empty mask",
             {0xE8, 0x00, 0x00, 0x00, 0x12, 0x00, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
             {0xE8, 0x00, 0x00, 0x00, 0x12, 0x00, 0xE8, 0xF5, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00}},
        });
}

TEST(ArmConverter, ByteLevelCases) {
    // The low three bytes of a group count four-byte words, relative to the group's position plus
    // 8. At position 4 a field of 5 means 20 - 12 = 8 bytes, stored as 2; at position 0 a field of
    // 0 gives -2, which wraps to 0xFFFFFE.
    checkCases(convertArmBlock, BranchFilter::Arm,
               {
                   {"empty block", {}, {}},
                   {"shorter than a group", {0x02, 0x00, 0xEB}, {0x02, 0x00, 0xEB}},
                   {"field 2 at position 0", {0x02, 0x00, 0x00, 0xEB}, {0x00, 0x00, 0x00, 0xEB}},
                   {"field 0 wraps to 24 bits", {0x00, 0x00, 0x00, 0xEB}, {0xFE, 0xFF, 0xFF, 0xEB}},
                   {"group at position 4",
                    {0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0xEB},
                    {0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0xEB}},
                   {"0xEB off the group's fourth byte is ignored",
                    {0x00, 0xEB, 0x00, 0xEA, 0x00, 0x00, 0xEB, 0x0B},
                    {0x00, 0xEB, 0x00, 0xEA, 0x00, 0x00, 0xEB, 0x0B}},
                   {"trailing 3 bytes are left alone",
                    {0x02, 0x00, 0x00, 0xEB, 0x02, 0x00, 0xEB},
                    {0x00, 0x00, 0x00, 0xEB, 0x02, 0x00, 0xEB}},
               });
}

// The forward conversion of liblzma followed by ours gives the original back.
void expectRoundTrip(void (*convert)(std::uint8_t*, std::uint32_t), BranchFilter filter,
                     const Bytes& original) {
    Bytes forward;
    // A failure here ends only this helper, so the calling test goes on with its next sample or
    // size.
    ASSERT_TRUE(test::branchOracleConvert(filter, original, forward));
    EXPECT_TRUE(convertCopy(convert, forward) == original);
}

TEST(X86Converter, RoundTripsExecutables) {
    const std::vector<test::NamedData> samples = test::executableSamples();
    // Without the skip, an empty sample list would pass without having checked anything.
    if (samples.empty()) GTEST_SKIP() << "no executables found";
    for (const test::NamedData& sample : samples) {
        SCOPED_TRACE(sample.name);
        expectRoundTrip(convertX86Block, BranchFilter::X86, sample.bytes);
        // The same code seen from another start address.
        expectRoundTrip(convertX86Block, BranchFilter::X86,
                        Bytes(sample.bytes.begin() + 4097, sample.bytes.end()));
    }
}

TEST(X86Converter, RoundTripsDenseBranchBytes) {
    // Five bytes is the shortest block with room for an opcode and its field; the next few sizes
    // put the end of the block at varying distances behind an opcode.
    for (const std::size_t size : {5u, 6u, 7u, 8u, 9u, 12u, 17u, 64u, 1000u, 200003u}) {
        for (std::uint32_t seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE(testing::Message() << "size " << size << " seed " << seed);
            expectRoundTrip(convertX86Block, BranchFilter::X86, test::denseBranchBytes(size, seed));
        }
    }
}

TEST(ArmConverter, RoundTripsArmWordsAndExecutables) {
    // Sizes 5, 6 and 7 leave one, two and three bytes after the last whole group, and the two
    // large sizes leave one and two.
    for (const std::size_t size : {4u, 5u, 6u, 7u, 8u, 4093u, 200002u}) {
        SCOPED_TRACE(testing::Message() << "size " << size);
        expectRoundTrip(convertArmBlock, BranchFilter::Arm, test::armLikeWords(size, 7));
    }
    // The samples need not be ARM code, since the round trip must hold for any bytes. With no
    // samples the loop does nothing and the generated words above still count as a test.
    for (const test::NamedData& sample : test::executableSamples(1u << 20)) {
        SCOPED_TRACE(sample.name);
        expectRoundTrip(convertArmBlock, BranchFilter::Arm, sample.bytes);
    }
}

}  // namespace
}  // namespace qv
