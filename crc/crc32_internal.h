#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// The ways the engine can compute a CRC; all give the same values.
// Reference: four tables, one word per step. Slicing: sixteen tables, sixteen
// bytes per step. Clmul: carry-less multiply folding on x86-64 CPUs that have
// it; inputs shorter than CrcClmulMinimum go through Slicing.
enum class CrcPath : std::uint8_t { Reference, Slicing, Clmul };

inline constexpr std::size_t CrcClmulMinimum = 64;

// True when this CPU can run `path`.
bool crcPathAvailable(CrcPath path);

// crcUpdate through `path`, which must be available.
std::uint32_t crcUpdatePath(CrcPath path, std::uint32_t crc, const std::uint8_t* data,
                            std::size_t size);

}  // namespace qv
