#pragma once

// Thin wrappers over liblzma's raw encoder and decoder, used as a black-box
// reference for raw LZMA and LZMA2 streams and for the branch converters.

#include <cstdint>
#include <vector>

namespace qv::test {

enum class OracleCoder : std::uint8_t { Lzma1, Lzma2 };

// Branch converter placed before the coder in the chain.
enum class OracleBranch : std::uint8_t { None, X86, Arm };

struct OracleOptions {
    std::uint32_t preset = 6;
    bool extreme = false;
    std::uint32_t dictionarySize = 0;  // 0: the preset's
    int lc = -1;                       // -1: the preset's
    int lp = -1;
    int pb = -1;
    int mode = 0;  // 0: the preset's, 1: fast, 2: normal
    OracleBranch branch = OracleBranch::None;
};

// Raw encoding of `data`. An LZMA1 stream always ends with an end marker. On
// return `propertyBytes` holds the coder's properties as an archive stores
// them: 5 bytes for LZMA1 (lc/lp/pb byte, dictionary size little-endian) and
// 1 byte for LZMA2 (dictionary size code). Aborts the test program on failure.
std::vector<std::uint8_t> oracleEncode(OracleCoder coder, const std::vector<std::uint8_t>& data,
                                       const OracleOptions& options,
                                       std::vector<std::uint8_t>* propertyBytes = nullptr);

// Convenience forms.
std::vector<std::uint8_t> oracleEncodeLzma1(const std::vector<std::uint8_t>& data,
                                            const OracleOptions& options = {},
                                            std::vector<std::uint8_t>* propertyBytes = nullptr);
std::vector<std::uint8_t> oracleEncodeLzma2(const std::vector<std::uint8_t>& data,
                                            const OracleOptions& options = {},
                                            std::vector<std::uint8_t>* propertyBytes = nullptr);

// The 1-byte LZMA2 dictionary code for the smallest size code >= `dictionarySize`.
std::uint8_t lzma2DictionaryCode(std::uint32_t dictionarySize);

// Raw decoding of a stream made by oracleEncode with the same options (the
// branch converter, if any, included) into `output`, which must be sized to
// the unpacked size. Returns false when the decoder reports an error or the
// output does not fill exactly.
bool oracleDecode(OracleCoder coder, const std::vector<std::uint8_t>& packed,
                  const OracleOptions& options, std::uint8_t* output, std::size_t outputSize);

// Decodes with only the coder of the chain (no branch converter), so the
// result is the data as the converter left it.
std::vector<std::uint8_t> oracleDecodeCoderOnly(OracleCoder coder,
                                                const std::vector<std::uint8_t>& packed,
                                                const OracleOptions& options,
                                                std::size_t outputSize);

}  // namespace qv::test
