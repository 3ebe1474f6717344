#pragma once

#include <cstdint>

namespace qv {

// Undo the branch-target conversion of executable code in place. Addresses
// count from the block's first byte; neither converter can fail or change the
// block's length.

// x86: turns the absolute targets of E8 (call) and E9 (jump) back into
// relative ones. Opcodes in the last four bytes are never converted.
void convertX86Block(std::uint8_t* block, std::uint32_t size);

// ARM: turns the absolute word targets of BL instructions (4-byte groups at
// multiples of 4 whose last byte is 0xEB) back into relative ones.
void convertArmBlock(std::uint8_t* block, std::uint32_t size);

}  // namespace qv
