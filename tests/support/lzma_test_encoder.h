#pragma once

// A small LZMA encoder for tests: range encoder, the same probability model
// and state machine as the decoder, and a greedy hash-chain parser. Unlike the
// reference encoder it can end a stream without end marker, use any lc/lp/pb
// (lc + lp above 4 included), emit chosen symbols one at a time, and restart
// its range coder or reset its state between the chunks of a chunked stream.

#include <cstdint>
#include <vector>

namespace qv::test {

struct TestEncoderOptions {
    std::uint32_t lc = 3;
    std::uint32_t lp = 0;
    std::uint32_t pb = 2;
    std::uint32_t dictionarySize = 1u << 22;
    std::uint32_t chainDepth = 32;  // candidates tried per position
    std::uint32_t niceLength = 96;  // stop searching at a match this long
};

struct TestEncoderCounts {
    std::uint64_t literals = 0;
    std::uint64_t matchedLiterals = 0;  // literals coded against the match byte
    std::uint64_t matches = 0;
    std::uint64_t repeats[4] = {0, 0, 0, 0};  // long repeats by offset index
    std::uint64_t shortRepeats = 0;
};

class LzmaTestEncoder {
  public:
    explicit LzmaTestEncoder(const TestEncoderOptions& options);

    // Single symbols. Each updates the model and appends the bytes a decoder
    // would produce to history(); an out-of-range source yields zero bytes.
    void literal(std::uint8_t byte);
    void match(std::uint32_t distance, std::uint32_t length);  // distance = offset - 1; 2..273
    void repeat(std::uint32_t index, std::uint32_t length);    // long repeat of offset `index`
    void shortRepeat();                                        // one byte at offset 0
    void endMarker(std::uint32_t length = 2);                  // distance 0xFFFFFFFF, any length

    // Greedy parse of `size` bytes, appended to the history.
    void encode(const std::uint8_t* data, std::size_t size);

    void encode(const std::vector<std::uint8_t>& data) { encode(data.data(), data.size()); }

    // Ends the range coder's output and returns it (starting with its 0
    // byte); the next symbol starts a new range coder. Model, offsets, state
    // and history are kept.
    std::vector<std::uint8_t> flush();

    // Resets of a chunked stream. resetDictionary also resets the state, and
    // setProperties takes effect together with a state reset.
    void resetState();
    void resetDictionary();
    void setProperties(std::uint32_t lc, std::uint32_t lp, std::uint32_t pb);
    // Stored bytes that a decoder appends without decoding.
    void appendStored(const std::uint8_t* data, std::size_t size);

    // lc + 9 lp + 45 pb, then the dictionary size little-endian.
    std::vector<std::uint8_t> propertyBytes() const;
    std::uint8_t propertiesByte() const;

    const std::vector<std::uint8_t>& history() const { return history_; }

    const TestEncoderCounts& counts() const { return counts_; }

  private:
    struct LengthCoder {
        std::uint16_t choice;
        std::uint16_t choice2;
        std::uint16_t low[16][8];
        std::uint16_t mid[16][8];
        std::uint16_t high[256];
    };

    void bit(std::uint16_t& prob, std::uint32_t b);
    void directBits(std::uint32_t value, std::uint32_t count);
    void shiftLow();
    void tree(std::uint16_t* probs, std::uint32_t bits, std::uint32_t value);
    void reverseTree(std::uint16_t* probs, std::uint32_t bits, std::uint32_t value);
    void length(LengthCoder& coder, std::uint32_t symbol, std::uint32_t posState);
    void distance(std::uint32_t distance, std::uint32_t lengthSymbol);
    void copyBytes(std::uint32_t offset, std::uint32_t count);
    std::uint32_t produced() const;
    std::uint32_t posState() const;
    std::uint32_t maxOffset() const;

    TestEncoderOptions options_;
    std::vector<std::uint8_t> history_;
    std::size_t dictionaryStart_ = 0;
    TestEncoderCounts counts_;

    // Range encoder.
    std::uint64_t low_ = 0;
    std::uint32_t range_ = 0xFFFFFFFF;
    std::uint8_t cache_ = 0;
    std::uint64_t cacheSize_ = 1;
    std::vector<std::uint8_t> out_;

    // Model.
    std::uint32_t state_ = 0;
    std::uint32_t reps_[4] = {1, 1, 1, 1};
    std::uint16_t isMatch_[12][16];
    std::uint16_t isRep_[12];
    std::uint16_t isRepG0_[12];
    std::uint16_t isRepG1_[12];
    std::uint16_t isRepG2_[12];
    std::uint16_t isRep0Long_[12][16];
    std::uint16_t slot_[4][64];
    std::uint16_t special_[114];
    std::uint16_t align_[16];
    LengthCoder matchLength_;
    LengthCoder repeatLength_;
    std::vector<std::uint16_t> literal_;
};

// One-call form: greedy parse of `data`, optional end marker, flushed.
std::vector<std::uint8_t> testEncodeLzma(const std::vector<std::uint8_t>& data,
                                         const TestEncoderOptions& options, bool endMarker);

// Chunk framing of a chunked (LZMA2) stream, written by hand in tests.
// Stored chunk: control 1 (dictionary reset) or 2, size - 1 big-endian.
void appendStoredChunk(std::vector<std::uint8_t>& out, bool resetDictionary,
                       const std::uint8_t* data, std::uint32_t size);
// LZMA chunk of reset level 0..3; `propertiesByte` is written for levels 2
// and 3. `packed` is the range coder output of the chunk (flush()).
void appendLzmaChunk(std::vector<std::uint8_t>& out, std::uint32_t resetLevel,
                     std::uint32_t unpackedSize, const std::vector<std::uint8_t>& packed,
                     std::uint8_t propertiesByte);

}  // namespace qv::test
