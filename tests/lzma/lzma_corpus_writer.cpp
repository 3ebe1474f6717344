// Writes the seed corpora of the LZMA, LZMA2 and ring fuzz targets. Run on demand,
// from the source tree:
//   QV_CORPUS_DIR=fuzz/corpus lzma_tests --gtest_also_run_disabled_tests
//     --gtest_filter='*WriteSeedCorpora*'

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/lzma_test_encoder.h"
#include "tests/support/reference_oracle.h"
#include "tests/support/test_data.h"

namespace qv::test {
namespace {

// The fuzz targets read their parameters from the end of the input, most
// significant byte first, the way FuzzedDataProvider consumes integers.
struct Trailer {
    // Holds the parameters in the order the target reads them. The order in the file is the
    // reverse.
    std::vector<std::uint8_t> bytes;

    // Appends the low count bytes of value, highest first. The count must be the number of bytes
    // the target's range needs, or every parameter read after it would be shifted.
    void add(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i)
            bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }

    // Reverses the bytes so that the first one added ends up last in the file, where reading
    // starts. For example, add(0x0102, 2) collects 01 02 and the file ends in 02 01; read from its
    // end, this gives 0x0102 again.
    std::vector<std::uint8_t> after(std::vector<std::uint8_t> stream) const {
        stream.insert(stream.end(), bytes.rbegin(), bytes.rend());
        return stream;
    }
};

// The target directory has to exist, as ofstream does not create it. A failed ASSERT leaves only
// this function, so the calling test still goes on to write its other files.
void write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// props byte, dictionary size, output size, piece seed.
std::vector<std::uint8_t> lzmaSeed(const std::vector<std::uint8_t>& props,
                                   const std::vector<std::uint8_t>& stream, std::uint32_t outSize) {
    // The order of the add calls is the order in which the target consumes its parameters, so a
    // change on either side has to be made on both.
    Trailer t;
    t.add(props[0], 1);
    // The LZMA header stores the dictionary size lowest byte first, so props bytes 00 10 00 00
    // give 4096. add then writes the number in the trailer's own order.
    t.add(static_cast<std::uint32_t>(props[1] | props[2] << 8 | props[3] << 16 | props[4] << 24),
          4);
    // Three bytes hold sizes below 1 << 24; higher bits would be dropped.
    t.add(outSize, 3);
    t.add(0x1234567u, 4);
    return t.after(stream);
}

// dictionary code, output size, piece seed.
std::vector<std::uint8_t> lzma2Seed(std::uint8_t code, const std::vector<std::uint8_t>& stream,
                                    std::uint32_t outSize) {
    Trailer t;
    t.add(code, 1);
    t.add(outSize, 3);
    t.add(0x7654321u, 4);
    return t.after(stream);
}

// Ring target, LZMA: coder flag, props byte, dictionary size, output size, seed.
std::vector<std::uint8_t> ringLzmaSeed(const std::vector<std::uint8_t>& props,
                                       const std::vector<std::uint8_t>& stream,
                                       std::uint32_t outSize) {
    // props has to hold the five LZMA property bytes: one for lc, lp and pb, four for the size.
    const std::uint32_t dictionarySize =
        static_cast<std::uint32_t>(props[1] | props[2] << 8 | props[3] << 16 | props[4] << 24);
    Trailer t;
    // The flag comes first because it tells the target which parameters follow: 0 for LZMA, 1 for
    // LZMA2.
    t.add(0, 1);
    t.add(props[0], 1);
    // A ranged value is stored as its distance from the minimum: 4096 becomes 0, 10000 becomes
    // 5904, and 65536 becomes 61440, which still fits two bytes. A size below 4096 would wrap
    // around.
    t.add(dictionarySize - 4096, 2);  // 4096..65536
    t.add(outSize, 3);
    t.add(0x2468ACEu, 4);
    return t.after(stream);
}

// Ring target, LZMA2: coder flag, dictionary code 0..8, output size, seed.
std::vector<std::uint8_t> ringLzma2Seed(std::uint8_t code, const std::vector<std::uint8_t>& stream,
                                        std::uint32_t outSize) {
    Trailer t;
    t.add(1, 1);
    // Codes 0 to 8 stand for dictionaries from 4 KiB to 64 KiB, the same span as in the LZMA case.
    t.add(code, 1);
    t.add(outSize, 3);
    t.add(0x13579BDu, 4);
    return t.after(stream);
}

TEST(LzmaCorpus, DISABLED_WriteRingSeedCorpus) {
    const char* dir = std::getenv("QV_CORPUS_DIR");
    // Has to stop the test here, since building a std::string from a null pointer is undefined.
    ASSERT_NE(dir, nullptr);
    const std::string ring = std::string(dir) + "/lzma_ring/";

    // Text, code, random bytes and runs: about 20 wraps of a 4 KiB ring.
    std::vector<std::uint8_t> mixed = makeTextData(30000, 61);
    for (const std::vector<std::uint8_t>& part :
         {makeSyntheticX86(30000, 62), makeRandomData(8000, 63), makeRunData(20000, 64)})
        mixed.insert(mixed.end(), part.begin(), part.end());
    const std::uint32_t size = static_cast<std::uint32_t>(mixed.size());

    OracleOptions small;
    // Keeps the encoder's matches within 4 KiB, so that a ring of that size can decode the stream
    // while wrapping many times.
    small.dictionarySize = 4096;
    std::vector<std::uint8_t> props;
    std::vector<std::uint8_t> packed = oracleEncodeLzma1(mixed, small, &props);
    write(ring + "lzma_end_marker_4k", ringLzmaSeed(props, packed, size));
    {
        // This size is not a power of two, so the ring wraps at an odd place. Without an end
        // marker, the output size in the trailer is what tells the decoder where to stop.
        LzmaTestEncoder e(TestEncoderOptions{3, 0, 2, 10000});
        e.encode(mixed);
        write(ring + "lzma_no_end_marker_10000", ringLzmaSeed(e.propertyBytes(), e.flush(), size));
    }
    packed = oracleEncodeLzma2(mixed, small, &props);
    // For LZMA2 the properties are a single byte, the dictionary code.
    write(ring + "lzma2_4k", ringLzma2Seed(props[0], packed, size));
    {
        // A dictionary reset at ring index 3000, then a match reaching back
        // past the wrap into the stored bytes.
        LzmaTestEncoder e(TestEncoderOptions{3, 0, 2, 4096});
        std::vector<std::uint8_t> s;
        e.encode(std::vector<std::uint8_t>(mixed.begin(), mixed.begin() + 3000));
        appendLzmaChunk(s, 3, 3000, e.flush(), e.propertiesByte());
        e.resetDictionary();
        // The 2000 bytes start at ring index 3000 and run past 4096, so the next write position is
        // 5000 - 4096 = 904.
        e.appendStored(mixed.data() + 40000, 2000);
        appendStoredChunk(s, true, mixed.data() + 40000, 2000);
        // The values do not change, but the LZMA chunk after a stored dictionary reset must carry
        // properties, and the call also gives the encoder the fresh model of level 2.
        e.setProperties(3, 0, 2);
        // The argument is the distance minus one: 2000 bytes back is the first byte after the
        // reset, at ring index 3000, and the furthest a match may reach here.
        e.match(1999, 40);
        e.encode(std::vector<std::uint8_t>(mixed.begin() + 3000, mixed.begin() + 9000));
        // 40 bytes from the match and 6000 encoded ones.
        appendLzmaChunk(s, 2, 6040, e.flush(), e.propertiesByte());
        s.push_back(0);
        write(ring + "lzma2_reset_mid_ring",
              ringLzma2Seed(0, s, static_cast<std::uint32_t>(e.history().size())));
    }
}

TEST(LzmaCorpus, DISABLED_WriteSeedCorpora) {
    const char* dir = std::getenv("QV_CORPUS_DIR");
    ASSERT_NE(dir, nullptr);
    const std::string lzma = std::string(dir) + "/lzma/";
    const std::string lzma2 = std::string(dir) + "/lzma2/";

    const std::vector<std::uint8_t> text = makeTextData(1500, 21);
    const std::vector<std::uint8_t> code = makeSyntheticX86(1200, 22);
    const std::vector<std::uint8_t> runs = makeRunData(2000, 23);
    std::vector<std::uint8_t> props;

    std::vector<std::uint8_t> packed = oracleEncodeLzma1(text, {}, &props);
    write(lzma + "text_end_marker", lzmaSeed(props, packed, 1500));
    packed = oracleEncodeLzma1(code, {}, &props);
    write(lzma + "code_end_marker", lzmaSeed(props, packed, 1200));
    {
        LzmaTestEncoder e(TestEncoderOptions{3, 0, 2, 4096});
        e.encode(runs);
        write(lzma + "runs_no_end_marker", lzmaSeed(e.propertyBytes(), e.flush(), 2000));
    }
    {
        // The highest lc, lp and pb that LZMA allows, properties byte 224. LZMA2 would refuse lc +
        // lp = 12, so this seed exists for the LZMA target alone.
        LzmaTestEncoder e(TestEncoderOptions{8, 4, 4, 1u << 16});
        e.encode(std::vector<std::uint8_t>(text.begin(), text.begin() + 600));
        e.endMarker();
        write(lzma + "lc8_lp4", lzmaSeed(e.propertyBytes(), e.flush(), 600));
    }
    {
        // An empty output: the stream has nothing but its end marker, and the output size is 0.
        LzmaTestEncoder e(TestEncoderOptions{});
        e.endMarker();
        write(lzma + "end_marker_only", lzmaSeed(e.propertyBytes(), e.flush(), 0));
    }

    packed = oracleEncodeLzma2(text, {}, &props);
    write(lzma2 + "text", lzma2Seed(props[0], packed, 1500));
    // Random bytes do not compress, so the encoder falls back to stored chunks.
    packed = oracleEncodeLzma2(makeRandomData(300, 24), {}, &props);
    write(lzma2 + "stored", lzma2Seed(props[0], packed, 300));
    {
        // Level 3, stored without reset, level 0, level 2 with new properties.
        LzmaTestEncoder e(TestEncoderOptions{3, 0, 2, 1u << 16});
        std::vector<std::uint8_t> s;
        e.encode(std::vector<std::uint8_t>(code.begin(), code.begin() + 500));
        appendLzmaChunk(s, 3, 500, e.flush(), e.propertiesByte());
        e.appendStored(runs.data(), 200);
        appendStoredChunk(s, false, runs.data(), 200);
        e.encode(std::vector<std::uint8_t>(code.begin() + 500, code.end()));
        // Level 0 needs no reset call: the encoder goes on with the model from the first chunk,
        // which the stored bytes left unchanged.
        appendLzmaChunk(s, 0, 700, e.flush(), e.propertiesByte());
        e.setProperties(0, 2, 1);
        e.encode(std::vector<std::uint8_t>(runs.begin(), runs.begin() + 800));
        appendLzmaChunk(s, 2, 800, e.flush(), e.propertiesByte());
        s.push_back(0);
        // 500 + 200 + 700 + 800 = 2200 bytes. Code 16 is a 1 MiB dictionary, which may be larger
        // than the encoder's 64 KiB because all distances still fit in it.
        write(lzma2 + "mixed_chunks", lzma2Seed(16, s, 2200));
    }
    write(lzma2 + "end_only", lzma2Seed(0, {0x00}, 0));
}

}  // namespace
}  // namespace qv::test
