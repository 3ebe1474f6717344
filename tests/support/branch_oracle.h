#pragma once

#include <cstdint>
#include <vector>

namespace qv::test {

enum class BranchFilter { X86, Arm };

// Applies liblzma's forward branch conversion to `code`, addresses counted from
// its first byte: a raw chain of the filter and LZMA2 is encoded, then decoded
// with LZMA2 alone, which leaves the converted bytes. False if liblzma fails.
bool branchOracleConvert(BranchFilter filter, const std::vector<std::uint8_t>& code,
                         std::vector<std::uint8_t>& converted);

// The same with addresses counted from `startOffset` at the first byte (a
// multiple of 4 for ARM).
bool branchOracleConvertAt(BranchFilter filter, const std::vector<std::uint8_t>& code,
                           std::uint32_t startOffset, std::vector<std::uint8_t>& converted);

}  // namespace qv::test
