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

// Replaces, in the UTF-8 `text` of `length` bytes, every control character
// (below 0x20, 0x7F, and 0x80 to 0x9F) by one "?". Returns the new length.
std::size_t maskControlCharacters(std::uint8_t* text, std::size_t length);

// Writes the converted name to standard output, nothing else; nothing at all
// when the conversion fails. On a terminal its control characters show as "?".
ResultCode printName(const std::uint16_t* name);

// Names are resolved component by component from the current directory (or
// from the root for a name that starts with "/"), following no symbolic link;
// empty components are skipped. A name of PATH_MAX bytes or more fails.

// Creates the directory with permission bits 0777 (less the file-creation
// mask) in its existing parent. Returns 0, the runtime's error number, or the
// conversion's code.
int makeDirectory(const std::uint16_t* name);

// Creates each missing ancestor directory of `name`, outermost first, as
// makeDirectory would. Stops quietly at a component that exists as anything
// but a directory, that cannot be created, or whose prefix reaches PATH_MAX
// bytes. Returns 0 when every ancestor exists afterwards; the parent it opened
// is then held for an openOutputFile of the same name, which takes it instead
// of walking the name again, until releaseHeldParent or the next call here.
int makeParentDirectories(const std::uint16_t* name);

// Closes the parent that makeParentDirectories holds, if any.
void releaseHeldParent();

// Creates the output file with fileCreateAt in its existing parent; the file
// `keep` (the archive being read) is never replaced. Returns its result, or the
// conversion's code.
int openOutputFile(FileHandle& handle, const std::uint16_t* name,
                   const FileIdentity& keep = NoFileIdentity);

// False for a name that starts with "/" or that has a component, between "/"
// separators, of exactly "..": such a name would leave the current directory.
bool isConfinedPath(const std::uint16_t* name);

}  // namespace qv
