#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// CRC-32 of IEEE 802.3: reflected polynomial 0xEDB88320, initial value and
// final complement 0xFFFFFFFF.

// Generates the tables and picks the fastest path this CPU runs. Safe to call
// more than once and from several threads; the first CRC computed does it too.
void crcGenerateTables();

// Running CRC after `size` more bytes, not complemented.
std::uint32_t crcUpdate(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

// CRC-32 of `size` bytes at `data`.
std::uint32_t crcCalc(const std::uint8_t* data, std::size_t size);

// CRC-32 of A followed by B, from the CRC-32s of A and B and the length of B
// in bytes. Takes O(log lengthB) steps.
std::uint32_t crcCombine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lengthB);

}  // namespace qv
