/*
 * Obtains branch-converted bytes from liblzma by a round trip through its raw buffer functions.
 * The code is encoded with the branch filter followed by LZMA2, and the result is decoded with
 * LZMA2 alone, so the conversion is never undone. Both chains share one set of LZMA2 options, and
 * each liblzma failure is returned as false.
 */
#include "tests/support/branch_oracle.h"

#include <lzma.h>

#include <algorithm>

namespace qv::test {

namespace {

bool rawEncode(const lzma_filter* filters, const std::vector<std::uint8_t>& in,
               std::vector<std::uint8_t>& out) {
    // Leaves room for data that does not compress: 1000 input bytes get a buffer of 1000 + 500 +
    // 4096 = 5596 bytes.
    out.resize(in.size() + in.size() / 2 + 4096);
    std::size_t outPos = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, in.data(), in.size(), out.data(), &outPos,
                               out.size()) != LZMA_OK)
        return false;
    out.resize(outPos);
    return true;
}

bool rawDecode(const lzma_filter* filters, const std::vector<std::uint8_t>& in,
               std::size_t expectedSize, std::vector<std::uint8_t>& out) {
    std::size_t inPos = 0;
    std::size_t outPos = 0;
    // One spare byte so that a decoder producing too much is noticed.
    std::vector<std::uint8_t> buffer(expectedSize + 1);
    const lzma_ret ret = lzma_raw_buffer_decode(filters, nullptr, in.data(), &inPos, in.size(),
                                                buffer.data(), &outPos, buffer.size());
    // The whole input must be used and the size must match exactly; out is assigned only after
    // that check.
    if (ret != LZMA_OK || outPos != expectedSize || inPos != in.size()) return false;
    out.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(outPos));
    return true;
}

}  // namespace

bool branchOracleConvert(BranchFilter filter, const std::vector<std::uint8_t>& code,
                         std::vector<std::uint8_t>& converted) {
    return branchOracleConvertAt(filter, code, 0, converted);
}

bool branchOracleConvertAt(BranchFilter filter, const std::vector<std::uint8_t>& code,
                           std::uint32_t startOffset, std::vector<std::uint8_t>& converted) {
    lzma_options_lzma lzma2{};
    // lzma_lzma_preset returns true when it fails.
    if (lzma_lzma_preset(&lzma2, 0)) return false;
    // A dictionary no larger than the data keeps setup cheap for small blocks.
    if (code.size() < lzma2.dict_size)
        lzma2.dict_size =
            std::max<std::uint32_t>(LZMA_DICT_SIZE_MIN, static_cast<std::uint32_t>(code.size()));
    const lzma_vli branchId = filter == BranchFilter::X86 ? LZMA_FILTER_X86 : LZMA_FILTER_ARM;
    lzma_options_bcj branchOptions{};
    // The filter counts addresses from this offset, so the same code converts to other bytes at
    // another offset.
    branchOptions.start_offset = startOffset;
    const lzma_filter encodeChain[] = {
        {branchId, &branchOptions}, {LZMA_FILTER_LZMA2, &lzma2}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_filter decodeChain[] = {{LZMA_FILTER_LZMA2, &lzma2}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::vector<std::uint8_t> packed;
    if (!rawEncode(encodeChain, code, packed)) return false;
    return rawDecode(decodeChain, packed, code.size(), converted);
}

}  // namespace qv::test
