#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// Undo the branch-target conversion of executable code in place. Addresses
// count from the stream's first byte, modulo 2^32; neither converter can fail
// or change the length of what it converts.

// x86: turns the absolute targets of E8 (call) and E9 (jump) back into
// relative ones. Opcodes in the last four bytes of the stream are never
// converted.
void convertX86Block(std::uint8_t* block, std::uint32_t size);

// ARM: turns the absolute word targets of BL instructions (4-byte groups at
// multiples of 4 whose last byte is 0xEB) back into relative ones.
void convertArmBlock(std::uint8_t* block, std::uint32_t size);

// Resumable forms, for a stream that arrives in consecutive pieces. The
// caller keeps its own buffer: each call converts `data` in place and returns
// how many leading bytes are final; the rest (at most X86PieceTail or
// ArmPieceTail bytes, never converted yet) must be offered again at the start
// of the next call, followed by new bytes. With `last` set the piece ends the
// stream and every byte is final. The result over any cutting into pieces is
// that of one block call over the whole stream.

inline constexpr std::size_t X86PieceTail = 4;
inline constexpr std::size_t ArmPieceTail = 3;

struct X86ConverterState {
    std::uint64_t position;       // stream offset of the next piece's first byte
    std::uint64_t lastOpcodePos;  // stream offset of the last examined opcode
    std::uint32_t recentMask;     // recent opcodes left unconverted, bit 0 the latest
};

// `startPosition` is the stream offset of the first byte (0 for a whole stream).
void x86ConverterInit(X86ConverterState& state, std::uint64_t startPosition = 0);
std::size_t convertX86Piece(X86ConverterState& state, std::uint8_t* data, std::size_t size,
                            bool last);

struct ArmConverterState {
    std::uint64_t position;  // stream offset of the next piece's first byte
};

// Groups start at stream offsets that are multiples of 4; bytes before the
// first such offset are left alone.
void armConverterInit(ArmConverterState& state, std::uint64_t startPosition = 0);
std::size_t convertArmPiece(ArmConverterState& state, std::uint8_t* data, std::size_t size,
                            bool last);

}  // namespace qv
