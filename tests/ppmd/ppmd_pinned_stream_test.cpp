// Packed streams of fixed inputs, pinned by size, CRC-32 and model statistics.
// Encoder and decoder share the model code, so a round trip alone would not
// notice a change of model behaviour; these constants do.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "crc/crc32.h"
#include "tests/support/ppmd_test_encoder.h"
#include "tests/support/test_data.h"

namespace qv {
namespace {

// Builds five fixed inputs, packs them under the settings listed in a table, and checks the result
// against the constants in each row. The table row drives everything: it selects the input, sets
// order, memory and end mark for the encoder, and holds the expected size, CRC-32 and model
// counts. The packed bytes then go straight to the decoder, which must give back the input and
// reach the same counts. The inputs are built once and shared between rows, so they must stay
// unmodified.
enum class Input { Text, Code, Random, Runs, Mixed };

// The first call builds the five buffers, whichever one is asked for; later calls only return a
// reference, which stays valid between rows. A changed size, seed or generator changes the data
// and so invalidates the constants pinned for it.
const std::vector<std::uint8_t>& input(Input which) {
    static const std::vector<std::uint8_t> text = test::makeTextData(32 << 10, 3);
    static const std::vector<std::uint8_t> code = test::makeSyntheticX86(32 << 10, 5);
    static const std::vector<std::uint8_t> random = test::makeRandomData(6 << 10, 7);
    static const std::vector<std::uint8_t> runs = test::makeRunData(24 << 10, 2);
    // Four parts of 14, 14, 2 and 6 KiB make 36 KiB, so the model must adapt as the statistics
    // change, and the closing text uses the seed of the opening one.
    static const std::vector<std::uint8_t> mixed = [] {
        std::vector<std::uint8_t> m = test::makeTextData(14 << 10, 9);
        const auto c = test::makeSyntheticX86(14 << 10, 11);
        const auto r = test::makeRandomData(2 << 10, 13);
        m.insert(m.end(), c.begin(), c.end());
        m.insert(m.end(), r.begin(), r.end());
        const auto t = test::makeTextData(6 << 10, 9);
        m.insert(m.end(), t.begin(), t.end());
        return m;
    }();
    switch (which) {
        case Input::Text:
            return text;
        case Input::Code:
            return code;
        case Input::Random:
            return random;
        case Input::Runs:
            return runs;
        // Leaves the switch for the return below it, so that the function ends in a return on each
        // path.
        case Input::Mixed:
            break;
    }
    return mixed;
}

const char* inputName(Input which) {
    // Indexed by the enumerator's value, so the order must match Input; a new enumerator needs its
    // name at the same position.
    static const char* const names[] = {"Text", "Code", "Random", "Runs", "Mixed"};
    return names[static_cast<int>(which)];
}

// Rows fill these fields by position. Neighbours such as order and memory share a type, so
// swapping them would still compile but give the numbers other meanings.
struct Pinned {
    Input input;
    std::uint32_t order;
    std::uint32_t memory;
    bool endMark;
    std::size_t packedSize;
    std::uint32_t packedCrc;
    // Expected of the encoder and the decoder alike. The count depends on memory: Text at order 6
    // gives 91 with 8192 but 0 with 1048576.
    std::uint32_t rebuilds;
    std::uint32_t merges;
};

// Small memories restart the model many times and merge free runs; the
// larger ones grow long context chains and big state lists.
const Pinned pinnedStreams[] = {
    {Input::Text, 2, 2048, false, 25381, 0xC20555F2, 702, 702},
    {Input::Text, 3, 5000, false, 18397, 0x5E06FF3E, 128, 128},
    {Input::Text, 6, 8192, false, 17166, 0x44484650, 91, 91},
    {Input::Text, 6, 1048576, false, 7381, 0xC90E8C35, 0, 0},
    {Input::Text, 8, 65536, false, 10338, 0x011A6A1E, 10, 18},
    {Input::Text, 16, 30000, false, 12784, 0xA210FFC0, 25, 25},
    {Input::Text, 16, 400000, false, 8011, 0xB1E264E9, 1, 8},
    {Input::Text, 32, 150000, false, 9035, 0xC7F61649, 4, 12},
    {Input::Text, 64, 2048, false, 25912, 0x3BA4D204, 799, 799},
    {Input::Text, 64, 1048576, false, 7513, 0xF13BAE68, 0, 0},
    {Input::Code, 2, 2048, false, 27237, 0x7224D188, 503, 504},
    {Input::Code, 3, 5000, false, 22818, 0xAE8FF04D, 95, 95},
    {Input::Code, 6, 8192, false, 21884, 0xF50A8E56, 60, 60},
    {Input::Code, 6, 1048576, false, 17045, 0xBDC2D171, 0, 0},
    {Input::Code, 8, 65536, false, 18872, 0x03659C83, 6, 6},
    {Input::Code, 16, 30000, false, 19835, 0x8DF0326A, 15, 15},
    {Input::Code, 16, 400000, false, 17473, 0x8EE469DC, 1, 2},
    {Input::Code, 16, 4194304, false, 17062, 0xE0FA0FF1, 0, 0},
    {Input::Code, 32, 150000, false, 18134, 0x61358F43, 3, 3},
    {Input::Code, 64, 2048, false, 27711, 0x8AF86203, 592, 592},
    {Input::Code, 64, 1048576, false, 17064, 0xE25F6407, 0, 0},
    {Input::Random, 2, 2048, false, 6464, 0x5CBB5F51, 60, 60},
    {Input::Random, 6, 8192, false, 6641, 0xCB6D963C, 9, 10},
    {Input::Random, 16, 30000, false, 6485, 0xBCDAAAAB, 2, 2},
    {Input::Random, 64, 1048576, false, 6355, 0x0E36C9DC, 0, 0},
    {Input::Runs, 2, 2048, false, 277, 0xF69CC9B3, 3, 3},
    {Input::Runs, 16, 400000, false, 313, 0x4DDB52F1, 0, 0},
    {Input::Runs, 64, 2048, false, 1374, 0xEE7ADE0E, 619, 620},
    {Input::Mixed, 2, 2048, false, 29890, 0x61FB51C9, 680, 680},
    {Input::Mixed, 3, 5000, false, 23780, 0xFECD21DA, 128, 128},
    {Input::Mixed, 6, 8192, false, 22673, 0xE72E34B9, 86, 86},
    {Input::Mixed, 6, 1048576, false, 14565, 0xD2707226, 0, 0},
    {Input::Mixed, 8, 65536, false, 17387, 0x786E85D0, 9, 13},
    {Input::Mixed, 16, 30000, false, 19138, 0xAE63C66E, 23, 23},
    {Input::Mixed, 16, 400000, false, 15952, 0x924AABE7, 1, 2},
    {Input::Mixed, 32, 150000, false, 16487, 0x55CEC51E, 4, 9},
    {Input::Mixed, 64, 2048, false, 30406, 0x5E8A6F8A, 774, 775},
    {Input::Mixed, 64, 1048576, false, 15434, 0x0A32DEA1, 1, 33},
    {Input::Text, 6, 65536, true, 9894, 0x189FBDD4, 8, 10},
    {Input::Mixed, 24, 200000, true, 16484, 0xBDD44797, 3, 8},
};

TEST(PpmdPinnedStreams, EncoderOutputAndDecoderAgreeWithRecordedStreams) {
    crcGenerateTables();
    for (const Pinned& p : pinnedStreams) {
        const std::vector<std::uint8_t>& data = input(p.input);
        // Labels failures with the row's settings. The end mark is not part of the label, so two
        // rows differing only in that would look the same.
        SCOPED_TRACE(std::string(inputName(p.input)) + ", order " + std::to_string(p.order) +
                     ", memory " + std::to_string(p.memory));
        test::PpmdRunStats encoded;
        const std::vector<std::uint8_t> packed =
            test::ppmdTestEncode(data.data(), data.size(), p.order, p.memory, &encoded, p.endMark);
        const std::uint32_t crc = crcCalc(packed.data(), packed.size());
        EXPECT_EQ(packed.size(), p.packedSize);
        EXPECT_EQ(crc, p.packedCrc);
        EXPECT_EQ(encoded.rebuilds, p.rebuilds);
        EXPECT_EQ(encoded.merges, p.merges);
        // The expectations above do not stop the test, so one run prints a replacement line, in
        // table syntax, for each row whose encoder results changed. A mismatch seen only in the
        // decoder prints none.
        if (packed.size() != p.packedSize || crc != p.packedCrc || encoded.rebuilds != p.rebuilds ||
            encoded.merges != p.merges)
            std::printf("    {Input::%s, %u, %u, %s, %zu, 0x%08X, %u, %u},\n", inputName(p.input),
                        p.order, p.memory, p.endMark ? "true" : "false", packed.size(), crc,
                        encoded.rebuilds, encoded.merges);

        // The end mark is met only when a symbol beyond the data is requested: 32768 bytes of Text
        // need 32769 requests. Without a mark, decoding must stop at exactly the data size to end
        // as Ok.
        const std::size_t wanted = data.size() + (p.endMark ? 1 : 0);
        const test::PpmdTestDecodeResult r =
            test::ppmdTestDecode(packed, wanted, p.order, p.memory);
        EXPECT_EQ(r.outcome, p.endMark ? test::PpmdTestOutcome::EndMark : test::PpmdTestOutcome::Ok)
            << test::ppmdTestOutcomeName(r.outcome);
        // Compared as a plain condition, so a failure says that the output differs but not where.
        EXPECT_TRUE(r.output == data);
        EXPECT_EQ(r.stats.rebuilds, p.rebuilds);
        EXPECT_EQ(r.stats.merges, p.merges);
    }
}

}  // namespace
}  // namespace qv
