/*
 * Wraps liblzma's raw encoder and decoder so that tests can make and check LZMA1 and LZMA2 data
 * with chosen settings. The coding functions turn their options into liblzma settings, build a
 * filter chain that points at them, and run it over a complete buffer. Encoding failures and
 * refused presets abort the process, while decoding failures come back as false or an empty
 * vector. Raw streams carry no settings, so decoding needs options that match those used for
 * encoding.
 */
#include "tests/support/reference_oracle.h"

#include <lzma.h>

#include <cstdio>
#include <cstdlib>

namespace qv::test {

namespace {

[[noreturn]] void fail(const char* what, lzma_ret ret) {
    std::fprintf(stderr, "liblzma oracle: %s failed (%d)\n", what, static_cast<int>(ret));
    std::abort();
}

lzma_options_lzma coderOptions(const OracleOptions& options) {
    lzma_options_lzma lz{};
    std::uint32_t preset = options.preset;
    if (options.extreme) preset |= LZMA_PRESET_EXTREME;
    if (lzma_lzma_preset(&lz, preset)) fail("lzma_lzma_preset", LZMA_OPTIONS_ERROR);
    // The preset has filled in all fields; the options then replace single ones. Zero keeps the
    // preset's dictionary, but lc, lp and pb use negative values for that, because 0 is a valid
    // setting for them.
    if (options.dictionarySize != 0) lz.dict_size = options.dictionarySize;
    if (options.lc >= 0) lz.lc = static_cast<std::uint32_t>(options.lc);
    if (options.lp >= 0) lz.lp = static_cast<std::uint32_t>(options.lp);
    if (options.pb >= 0) lz.pb = static_cast<std::uint32_t>(options.pb);
    if (options.mode == 1) lz.mode = LZMA_MODE_FAST;
    if (options.mode == 2) lz.mode = LZMA_MODE_NORMAL;
    return lz;
}

// Builds the chain [branch] + coder into `filters` (4 entries).
void buildChain(OracleCoder coder, const OracleOptions& options, lzma_options_lzma* lz,
                bool withBranch, lzma_filter* filters) {
    // The chain stores the lz pointer, not a copy, so the caller's options must stay alive until
    // the coder has run. At most three entries are filled: one branch filter, the coder and the
    // terminator.
    int n = 0;
    if (withBranch && options.branch == OracleBranch::X86)
        filters[n++] = {LZMA_FILTER_X86, nullptr};
    if (withBranch && options.branch == OracleBranch::Arm)
        filters[n++] = {LZMA_FILTER_ARM, nullptr};
    // The coder comes after the branch filter because liblzma accepts LZMA1 and LZMA2 only as the
    // last filter of a chain.
    filters[n++] = {coder == OracleCoder::Lzma1 ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2, lz};
    filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
}

std::vector<std::uint8_t> runEncoder(const lzma_filter* filters,
                                     const std::vector<std::uint8_t>& data) {
    lzma_stream strm = LZMA_STREAM_INIT;
    if (const lzma_ret ret = lzma_raw_encoder(&strm, filters); ret != LZMA_OK)
        fail("lzma_raw_encoder", ret);
    // A first guess with room for data that does not compress; the loop enlarges it when it fills
    // up.
    std::vector<std::uint8_t> out(data.size() + data.size() / 2 + 4096);
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    for (;;) {
        const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
        if (ret == LZMA_STREAM_END) break;
        if (ret != LZMA_OK) fail("lzma_code (encode)", ret);
        if (strm.avail_out == 0) {
            const std::size_t done = out.size();
            out.resize(out.size() * 2);
            // Resizing may move the buffer, so the write position is rebuilt from the count of
            // finished bytes. A full 4096-byte buffer grows to 8192 and writing resumes at offset
            // 4096.
            strm.next_out = out.data() + done;
            strm.avail_out = out.size() - done;
        }
    }
    out.resize(out.size() - strm.avail_out);
    lzma_end(&strm);
    return out;
}

bool runDecoder(const lzma_filter* filters, const std::vector<std::uint8_t>& packed,
                std::uint8_t* output, std::size_t outputSize) {
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&strm, filters) != LZMA_OK) return false;
    strm.next_in = packed.data();
    strm.avail_in = packed.size();
    strm.next_out = output;
    strm.avail_out = outputSize;
    bool ok = false;
    for (;;) {
        const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
        if (ret == LZMA_STREAM_END) {
            // Success requires exactly outputSize bytes; a stream that ends early leaves room and
            // counts as a failure.
            ok = strm.avail_out == 0;
            break;
        }
        // An LZMA2 stream may fill the output exactly before its end byte.
        if (ret != LZMA_OK || (strm.avail_in == 0 && strm.avail_out == 0)) {
            // Reached on an error, which gives false, or when input and room run out together,
            // which counts as success even though no stream end was reported.
            ok = ret == LZMA_OK && strm.avail_out == 0;
            break;
        }
        if (strm.avail_out == 0) break;
    }
    lzma_end(&strm);
    return ok;
}

}  // namespace

std::uint8_t lzma2DictionaryCode(std::uint32_t dictionarySize) {
    for (std::uint32_t b = 0; b < 40; ++b) {
        // Even codes give 2 and odd codes 3, shifted left: code 0 is 4 KiB, 1 is 6 KiB, 2 is 8
        // KiB. The first size that is large enough wins, so 5000 yields code 1 and the dictionary
        // is not rounded down.
        const std::uint32_t size = (2u | (b & 1u)) << (b / 2 + 11);
        if (size >= dictionarySize) return static_cast<std::uint8_t>(b);
    }
    // Code 39 stands for 3 GiB; larger requests get the last code.
    return 40;
}

std::vector<std::uint8_t> oracleEncode(OracleCoder coder, const std::vector<std::uint8_t>& data,
                                       const OracleOptions& options,
                                       std::vector<std::uint8_t>* propertyBytes) {
    lzma_options_lzma lz = coderOptions(options);
    lzma_filter filters[4];
    buildChain(coder, options, &lz, true, filters);
    std::vector<std::uint8_t> out = runEncoder(filters, data);
    if (propertyBytes != nullptr) {
        // LZMA1 gets five bytes: the packed lc, lp and pb, then the dictionary size in
        // little-endian order. With lc 3, lp 0, pb 2 and 65536 the bytes are 93, 0, 0, 1, 0. LZMA2
        // gets a single size code. Both read lz, so a dictionary size taken from the preset is
        // reported correctly.
        if (coder == OracleCoder::Lzma1) {
            const std::uint32_t d = lz.dict_size;
            *propertyBytes = {static_cast<std::uint8_t>(lz.lc + 9 * lz.lp + 45 * lz.pb),
                              static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(d >> 8),
                              static_cast<std::uint8_t>(d >> 16),
                              static_cast<std::uint8_t>(d >> 24)};
        } else {
            *propertyBytes = {lzma2DictionaryCode(lz.dict_size)};
        }
    }
    return out;
}

std::vector<std::uint8_t> oracleEncodeLzma1(const std::vector<std::uint8_t>& data,
                                            const OracleOptions& options,
                                            std::vector<std::uint8_t>* propertyBytes) {
    return oracleEncode(OracleCoder::Lzma1, data, options, propertyBytes);
}

std::vector<std::uint8_t> oracleEncodeLzma2(const std::vector<std::uint8_t>& data,
                                            const OracleOptions& options,
                                            std::vector<std::uint8_t>* propertyBytes) {
    return oracleEncode(OracleCoder::Lzma2, data, options, propertyBytes);
}

bool oracleDecode(OracleCoder coder, const std::vector<std::uint8_t>& packed,
                  const OracleOptions& options, std::uint8_t* output, std::size_t outputSize) {
    lzma_options_lzma lz = coderOptions(options);
    lzma_filter filters[4];
    buildChain(coder, options, &lz, true, filters);
    return runDecoder(filters, packed, output, outputSize);
}

std::vector<std::uint8_t> oracleDecodeCoderOnly(OracleCoder coder,
                                                const std::vector<std::uint8_t>& packed,
                                                const OracleOptions& options,
                                                std::size_t outputSize) {
    lzma_options_lzma lz = coderOptions(options);
    lzma_filter filters[4];
    // Leaves out the branch filter even if the options name one, so the result still holds the
    // converted branch addresses.
    buildChain(coder, options, &lz, false, filters);
    std::vector<std::uint8_t> out(outputSize);
    // An empty result means failure, but it is also what a successful decode of zero bytes
    // returns.
    if (!runDecoder(filters, packed, out.data(), out.size())) out.clear();
    return out;
}

}  // namespace qv::test
