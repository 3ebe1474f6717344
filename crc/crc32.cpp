#include "crc/crc32.h"

namespace qv {

namespace {

constexpr std::uint32_t Polynomial = 0xEDB88320u;

// Table k, entry i is table k-1, entry i advanced by one more zero byte.
std::uint32_t crcTables[4 * 256];

}  // namespace

void crcGenerateTables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit) r = (r >> 1) ^ ((r & 1u) != 0 ? Polynomial : 0u);
        crcTables[i] = r;
    }
    for (std::uint32_t j = 256; j < 4 * 256; ++j) {
        const std::uint32_t v = crcTables[j - 256];
        crcTables[j] = (v >> 8) ^ crcTables[v & 0xFF];
    }
}

std::uint32_t crcUpdate(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    const std::uint32_t* t = crcTables;
    for (; size != 0 && (reinterpret_cast<std::uintptr_t>(data) & 3) != 0; --size, ++data)
        crc = t[(crc ^ *data) & 0xFF] ^ (crc >> 8);
    for (; size >= 4; size -= 4, data += 4) {
        crc ^= static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
               static_cast<std::uint32_t>(data[2]) << 16 |
               static_cast<std::uint32_t>(data[3]) << 24;
        crc = t[0x300 + (crc & 0xFF)] ^ t[0x200 + ((crc >> 8) & 0xFF)] ^
              t[0x100 + ((crc >> 16) & 0xFF)] ^ t[crc >> 24];
    }
    for (; size != 0; --size, ++data) crc = t[(crc ^ *data) & 0xFF] ^ (crc >> 8);
    return crc;
}

std::uint32_t crcCalc(const std::uint8_t* data, std::size_t size) {
    return ~crcUpdate(0xFFFFFFFFu, data, size);
}

}  // namespace qv
