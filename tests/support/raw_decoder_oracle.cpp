/*
 * Runs liblzma's raw decoders over whole buffers in memory and reports how decoding ended and how
 * many bytes went in and out. The public decoding functions build a filter chain and hand it to
 * runRaw, which owns the liblzma stream for the duration of the call. A branch filter is tested by
 * first wrapping the data in stored LZMA2 chunks.
 */
#include "tests/support/raw_decoder_oracle.h"

#include <lzma.h>

#include <algorithm>

namespace qv::test {

namespace {

// A chunk header stores size - 1 in 16 bits, so 65536 is the most one chunk can hold.
constexpr std::size_t StoredChunkMax = 1u << 16;

RawDecodeResult runRaw(const lzma_filter* filters, const std::uint8_t* in, std::size_t inSize,
                       std::uint8_t* out, std::size_t outCapacity) {
    RawDecodeResult result;
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&strm, filters) != LZMA_OK) {
        lzma_end(&strm);
        return result;
    }
    strm.next_in = in;
    strm.avail_in = inSize;
    strm.next_out = out;
    strm.avail_out = outCapacity;
    for (;;) {
        const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
        // LZMA_OK means progress was made. Once neither input nor room is left to advance, liblzma
        // answers LZMA_BUF_ERROR, which ends the loop.
        if (ret == LZMA_OK) continue;
        if (ret == LZMA_STREAM_END)
            result.outcome = RawOutcome::End;
        else if (ret == LZMA_BUF_ERROR)
            result.outcome = RawOutcome::Truncated;
        else if (ret == LZMA_DATA_ERROR)
            result.outcome = RawOutcome::Refused;
        else
            result.outcome = RawOutcome::Unsupported;
        break;
    }
    result.produced = outCapacity - strm.avail_out;
    result.used = inSize - strm.avail_in;
    lzma_end(&strm);
    return result;
}

}  // namespace

RawDecodeResult rawDecodeLzma(std::uint8_t propsByte, std::uint32_t dictionarySize,
                              const std::uint8_t* in, std::size_t inSize, std::uint8_t* out,
                              std::size_t outSize) {
    // 224 is 8 + 9 * 4 + 45 * 4, the largest valid byte. For example, 93 splits into lc 3, lp 0
    // and pb 2.
    if (propsByte > 224) return {};
    lzma_options_lzma lz{};
    if (lzma_lzma_preset(&lz, 0)) return {};
    lz.lc = propsByte % 9u;
    lz.lp = (propsByte / 9u) % 5u;
    lz.pb = propsByte / 45u;
    lz.dict_size = std::max<std::uint32_t>(dictionarySize, LZMA_DICT_SIZE_MIN);
    lz.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lz.ext_size_low = static_cast<std::uint32_t>(outSize);
    lz.ext_size_high = static_cast<std::uint32_t>(static_cast<std::uint64_t>(outSize) >> 32);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
    return runRaw(filters, in, inSize, out, outSize);
}

RawDecodeResult rawDecodeLzma2(std::uint32_t dictionarySize, const std::uint8_t* in,
                               std::size_t inSize, std::uint8_t* out, std::size_t outCapacity) {
    lzma_options_lzma lz{};
    if (lzma_lzma_preset(&lz, 0)) return {};
    lz.dict_size = std::max<std::uint32_t>(dictionarySize, LZMA_DICT_SIZE_MIN);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
    return runRaw(filters, in, inSize, out, outCapacity);
}

std::vector<std::uint8_t> storedLzma2Stream(const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> stream;
    // Three header bytes per full chunk, three for a partial one, and the end byte: 70000 bytes
    // need 7 extra.
    stream.reserve(data.size() + data.size() / StoredChunkMax * 3 + 4);
    for (std::size_t pos = 0; pos < data.size(); pos += StoredChunkMax) {
        const std::size_t count = std::min(StoredChunkMax, data.size() - pos);
        stream.push_back(pos == 0 ? 0x01 : 0x02);  // stored; the first resets the dictionary
        stream.push_back(static_cast<std::uint8_t>((count - 1) >> 8));  // size - 1, big-endian
        // A last chunk of 4464 bytes stores 4463, as 0x11 0x6F.
        stream.push_back(static_cast<std::uint8_t>(count - 1));
        stream.insert(stream.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                      data.begin() + static_cast<std::ptrdiff_t>(pos + count));
    }
    stream.push_back(0x00);  // end of stream
    return stream;
}

bool rawBranchDecode(RawBranch filter, const std::vector<std::uint8_t>& data,
                     std::vector<std::uint8_t>& decoded) {
    lzma_options_lzma lz{};
    if (lzma_lzma_preset(&lz, 0)) return false;
    // The smallest dictionary is enough, because stored chunks contain no matches that reach back.
    lz.dict_size = LZMA_DICT_SIZE_MIN;
    const lzma_vli branchId = filter == RawBranch::X86 ? LZMA_FILTER_X86 : LZMA_FILTER_ARM;
    // Filters are listed in encoding order; decoding unpacks the LZMA2 chunks first and then
    // applies the branch filter.
    const lzma_filter filters[] = {
        {branchId, nullptr}, {LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
    const std::vector<std::uint8_t> stream = storedLzma2Stream(data);
    // One spare byte so that a filter producing too much is noticed.
    decoded.assign(data.size() + 1, 0);
    const RawDecodeResult r =
        runRaw(filters, stream.data(), stream.size(), decoded.data(), decoded.size());
    // Done before the verdict, so after a failed run the caller still sees what was produced.
    decoded.resize(r.produced);
    return r.outcome == RawOutcome::End && r.produced == data.size() && r.used == stream.size();
}

}  // namespace qv::test
