#pragma once

// Header machine of the LZMA2 decoder, shared with its tests.

#include <cstdint>

#include "lzma/lzma2_decoder.h"

namespace qv {

// Takes one header byte and returns the next phase (Corrupt for a bad byte).
Lzma2Phase consumeHeaderByte(Lzma2Decoder& decoder, std::uint8_t byte);

}  // namespace qv
