// Truncated and altered streams fail or decode to other bytes, and never
// read or write outside their blocks (run under the sanitizers).

#include <gtest/gtest.h>

#include "tests/lzma/lzma_feed.h"
#include "tests/support/lzma_test_encoder.h"
#include "tests/support/reference_oracle.h"
#include "tests/support/test_data.h"

namespace qv::test {
namespace {

// chunked selects LZMA2, where props is the one dictionary code byte; otherwise props holds the
// five LZMA property bytes. data is the expected output.
struct Sample {
    const char* name;
    bool chunked;
    std::vector<std::uint8_t> props;
    std::vector<std::uint8_t> packed;
    std::vector<std::uint8_t> data;
};

std::vector<Sample> samples() {
    std::vector<Sample> out;
    {
        Sample s{"lzma, text", false, {}, {}, makeTextData(3000, 8)};
        s.packed = oracleEncodeLzma1(s.data, {}, &s.props);
        out.push_back(s);
    }
    {
        std::vector<std::uint8_t> data = makeExecutableData(2500, 3);
        const std::vector<std::uint8_t> runs = makeRunData(1500, 2);
        data.insert(data.end(), runs.begin(), runs.end());
        OracleOptions small;
        small.dictionarySize = 4096;
        Sample s{"lzma2, code and runs", true, {}, {}, data};
        s.packed = oracleEncodeLzma2(s.data, small, &s.props);
        out.push_back(s);
    }
    {
        Sample s{"lzma2, incompressible: stored chunk", true, {}, {}, makeRandomData(600, 5)};
        s.packed = oracleEncodeLzma2(s.data, {}, &s.props);
        out.push_back(s);
    }
    {
        // Without an end marker this stream can end only at its output size, which brings in the
        // CleanLimit status that cleanEnd accepts.
        Sample s{"lzma, test encoder, no end marker", false, {}, {}, makeTextData(2000, 9)};
        LzmaTestEncoder encoder(TestEncoderOptions{3, 0, 2, 4096});
        encoder.encode(s.data);
        s.packed = encoder.flush();
        s.props = encoder.propertyBytes();
        out.push_back(s);
    }
    return out;
}

// The output limit is the exact size of the original data, and LzmaFinishMode::End asks the
// decoder to finish there. The seed decides how Feed::RandomPieces cuts the input.
FeedOutcome decode(const Sample& s, const std::vector<std::uint8_t>& packed, Feed feed,
                   std::uint32_t seed) {
    const std::uint32_t size = static_cast<std::uint32_t>(s.data.size());
    return s.chunked ? feedLzma2(s.props[0], packed, size, feed, LzmaFinishMode::End, seed)
                     : feedLzma(s.props, packed, size, feed, LzmaFinishMode::End, seed);
}

// Plain LZMA may stop at its size without a marker, so CleanLimit counts as an end. LZMA2 has to
// reach its end byte, so there only StreamEnd will do.
bool cleanEnd(const Sample& s, const FeedOutcome& out) {
    return out.result == ResultCode::Ok && (out.status == LzmaStatus::StreamEnd ||
                                            (!s.chunked && out.status == LzmaStatus::CleanLimit));
}

TEST(LzmaCorruption, EveryTruncationStopsShort) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        const FeedOutcome full = decode(s, s.packed, Feed::Whole, 1);
        // The uncut stream has to decode first. If it did not, the checks on the cut ones would
        // pass without proving anything.
        ASSERT_TRUE(cleanEnd(s, full));
        ASSERT_TRUE(full.output == s.data);
        for (std::size_t n = 0; n < s.packed.size(); ++n) {
            const std::vector<std::uint8_t> cut(s.packed.begin(),
                                                s.packed.begin() + static_cast<std::ptrdiff_t>(n));
            const FeedOutcome out = decode(s, cut, n % 2 == 0 ? Feed::Whole : Feed::RandomPieces,
                                           static_cast<std::uint32_t>(n));
            // A cut near the end may still give all the data, and that is allowed as long as the
            // decoder does not report a clean end as well.
            EXPECT_FALSE(cleanEnd(s, out) && out.output == s.data) << "cut at " << n;
            if (out.result == ResultCode::Ok) {
                // Ok on a cut stream means that the decoder wants more input, so it must have
                // taken all n bytes.
                EXPECT_EQ(out.used, n) << "cut at " << n;
            }
        }
    }
}

TEST(LzmaCorruption, ChangedBytesFailOrDecodeOtherwise) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        // The fixed seed, set again for each sample, makes the same changes on every run, so a
        // failure can be repeated from its message.
        TestRandom rng(77);
        for (std::size_t i = 0; i < s.packed.size(); ++i) {
            for (int k = 0; k < 2; ++k) {
                std::vector<std::uint8_t> bad = s.packed;
                // The first round flips one bit, the second uses a value from 1 to 255. Neither
                // can be 0, so the byte always changes.
                const std::uint8_t delta = k == 0 ? static_cast<std::uint8_t>(1u << rng.below(8))
                                                  : static_cast<std::uint8_t>(1 + rng.below(255));
                bad[i] = static_cast<std::uint8_t>(bad[i] ^ delta);
                const FeedOutcome whole = decode(s, bad, Feed::Whole, 1);
                // The same data with a clean end is accepted if some input is left over, because a
                // caller can detect the change from the unused bytes.
                EXPECT_FALSE(cleanEnd(s, whole) && whole.output == s.data &&
                             whole.used == bad.size())
                    << "byte " << i << " ^ " << int(delta);
                // Decodes in pieces for one byte in eight, which keeps the running time down.
                if (i % 8 != 0) continue;
                // A successful decode does not depend on how the input is cut.
                const FeedOutcome pieces =
                    decode(s, bad, Feed::RandomPieces, static_cast<std::uint32_t>(i));
                EXPECT_EQ(pieces.result, whole.result) << "byte " << i;
                // After a failure just the result codes must agree, since how much was written or
                // read by then may depend on the cuts.
                if (whole.result == ResultCode::Ok && pieces.result == ResultCode::Ok) {
                    EXPECT_TRUE(pieces == whole) << "byte " << i;
                }
            }
        }
    }
}

}  // namespace
}  // namespace qv::test
