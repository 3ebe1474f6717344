#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_buffer.h"
#include "base/file_io.h"
#include "base/result.h"

namespace qv {

// Entry names arrive as UTF-16 code units and leave as UTF-8, the only 8-bit
// form used for standard output and for file names. A Utf8Text is a
// ByteBuffer holding a NUL-terminated text, whose `size` is the block's
// capacity rather than the text's length.

// Converts `count` units at `source`; with no destination it only counts.
// `length` receives the bytes produced, on failure those before the offending
// unit. Fails at the first unpaired surrogate. Writes no terminator.
bool utf16ToUtf8(std::uint8_t* destination, std::size_t& length, const std::uint16_t* source,
                 std::size_t count);

// True at once when the capacity is at least `needed`; otherwise replaces the
// block by one of exactly `needed` bytes (content not kept), false when that
// allocation fails.
bool ensureTextCapacity(ByteBuffer& text, std::uint32_t needed);

// Converts `name` up to its first zero unit into `text`. A bad surrogate gives
// Failed, with the text holding the part before it.
ResultCode convertName(ByteBuffer& text, const std::uint16_t* name);

// Writes the converted name to standard output, nothing else; nothing at all
// when the conversion fails.
ResultCode printName(const std::uint16_t* name);

// Creates the directory with permission bits 0777 (less the file-creation
// mask). Returns 0, the runtime's error number, or the conversion's code.
int makeDirectory(const std::uint16_t* name);

// Opens the output file with fileOpenWrite. Returns its result, or the
// conversion's code.
int openOutputFile(FileHandle& handle, const std::uint16_t* name);

// False for a name that starts with "/" or that has a component, between "/"
// separators, of exactly "..": such a name would leave the current directory.
bool isConfinedPath(const std::uint16_t* name);

}  // namespace qv
