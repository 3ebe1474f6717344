#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "base/streams.h"

namespace qv {

// Operations return 0 on success and otherwise the runtime's own nonzero value;
// callers translate these where they need a ResultCode.
struct FileHandle {
    std::FILE* stream;  // none when no file is open
};

int fileOpenRead(FileHandle& handle, const char* path);  // mode "rb"
// The same with the descriptor closed on exec, for a library's caller.
int fileOpenReadPrivate(FileHandle& handle, const char* path);
int fileOpenWrite(FileHandle& handle, const char* path);  // mode "wb+"
int fileClose(FileHandle& handle);

// Device and inode of a file; `known` is false when they could not be read.
struct FileIdentity {
    std::uint64_t device;
    std::uint64_t inode;
    bool known;
};

inline constexpr FileIdentity NoFileIdentity{0, 0, false};

FileIdentity fileIdentity(const FileHandle& handle);

// Whether the open file is a directory.
bool fileIsDirectory(const FileHandle& handle);

// Creates `name` in the directory open as descriptor `directory` and opens it
// for reading and writing, as a new regular file with permission bits 0666
// less the file-creation mask, or those of the regular file it replaces (and,
// for root, its owner). No link is followed: an entry of that name that is not
// a directory is removed first, so the other names of a replaced file keep
// their content. Only a regular file of one's own with no other name, in a
// directory that does not let it be removed, is rewritten in place. Refused,
// with nothing removed: a directory, the file `keep`, and a regular file that
// could not be opened for writing.
int fileCreateAt(FileHandle& handle, int directory, const char* name, const FileIdentity& keep);

// `size` in: wanted, out: transferred. A short transfer returns the stream's
// error indicator: 0 when the file simply ended.
int fileRead(FileHandle& handle, std::uint8_t* buffer, std::size_t& size);
int fileWrite(FileHandle& handle, const std::uint8_t* buffer, std::size_t& size);

// Positions are 64-bit. Returns the seek's result (0 or -1), or 1 for an origin
// outside 0..2, in which case `position` is left as it was. Otherwise
// `position` receives the resulting position, whatever the seek returned.
int fileSeek(FileHandle& handle, std::int64_t& position, SeekOrigin origin);
// The C library's SEEK_ value for `origin` in `whence`; false for none.
bool seekWhence(SeekOrigin origin, int& whence);

// The archive file as a SeekableInput: read failures become ReadError, seek
// failures pass through as the runtime's value.
struct FileInputStream {
    SeekableInput ops;  // first member: the record's address is the object's
    FileHandle file;
};

static_assert(std::is_standard_layout_v<FileInputStream>);
static_assert(offsetof(FileInputStream, ops) == 0);

void fileInputStreamBind(FileInputStream& stream);

}  // namespace qv
