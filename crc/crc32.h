#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// CRC-32 of IEEE 802.3: reflected polynomial 0xEDB88320, initial value and
// final complement 0xFFFFFFFF.

// Fills the four 256-entry tables; call once before any CRC is computed.
void crcGenerateTables();

// Running CRC after `size` more bytes, not complemented.
std::uint32_t crcUpdate(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

// CRC-32 of `size` bytes at `data`.
std::uint32_t crcCalc(const std::uint8_t* data, std::size_t size);

}  // namespace qv
