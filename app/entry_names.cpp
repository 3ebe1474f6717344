#include "app/entry_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/allocator.h"

namespace qv {

namespace {

// Lead byte of a UTF-8 sequence, indexed by its number of continuation bytes.
constexpr std::uint8_t LeadBytes[4] = {0x00, 0xC0, 0xE0, 0xF0};

// The one allocator of the name texts, shared by the whole program.
Allocator& textAllocator() {
    static Allocator allocator = heapAllocator();
    return allocator;
}

char* textOf(ByteBuffer& text) {
    return reinterpret_cast<char*>(text.data);
}

int lastError() {
    return errno != 0 ? errno : -1;
}

// A path-only descriptor serves as a parent even for a directory that may be
// searched but not read.
#ifdef O_PATH
constexpr int DirectoryAccess = O_PATH;
#else
constexpr int DirectoryAccess = O_RDONLY;
#endif
constexpr int DirectoryFlags = DirectoryAccess | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void closeDirectory(int directory) {
    if (directory != AT_FDCWD) (void)close(directory);
}

// Opens the directory that holds the last component of `text` without
// following links, creating missing directories on the way when `create`.
// On success `directory` is open (or AT_FDCWD; closeDirectory releases either)
// and `leaf` points at the last component, which may be empty.
int openParent(char* text, bool create, int& directory, const char*& leaf) {
    errno = 0;
    // A relative name starts from the current directory as it is, without
    // a descriptor of its own.
    int fd = AT_FDCWD;
    if (text[0] == '/') {
        fd = open("/", DirectoryFlags);
        if (fd < 0) return lastError();
    }
    char* component = text;
    for (char* p = text; *p != 0; ++p) {
        if (*p != '/') continue;
        // An empty component names the directory already held.
        if (p != component) {
            if (p - text >= PATH_MAX) {
                closeDirectory(fd);
                return ENAMETOOLONG;
            }
            *p = 0;
            errno = 0;
            int next = openat(fd, component, DirectoryFlags);
            if (next < 0 && create && errno == ENOENT && mkdirat(fd, component, 0777) == 0)
                next = openat(fd, component, DirectoryFlags);
            const int error = lastError();
            *p = '/';
            closeDirectory(fd);
            if (next < 0) return error;
            fd = next;
        }
        component = p + 1;
    }
    directory = fd;
    leaf = component;
    return 0;
}

// Converts `name` into `text`; with `trimSlashes` a trailing "/" is dropped,
// so that it names the component before it. Fails on a bad name and, unless
// `create` (creating ancestors goes as far as the prefixes allow), on one of
// PATH_MAX bytes or more.
int prepareName(ByteBuffer& text, const std::uint16_t* name, bool create, bool trimSlashes) {
    const ResultCode rc = convertName(text, name);
    if (rc != ResultCode::Ok) return toInt(rc);
    char* path = textOf(text);
    std::size_t length = 0;
    while (path[length] != 0) ++length;
    while (trimSlashes && length > 1 && path[length - 1] == '/') path[--length] = 0;
    if (!create && length >= PATH_MAX) return ENAMETOOLONG;
    return 0;
}

// Converts `name` and opens its parent; the caller releases `text`.
int openParentOf(ByteBuffer& text, const std::uint16_t* name, bool create, bool trimSlashes,
                 int& directory, const char*& leaf) {
    const int result = prepareName(text, name, create, trimSlashes);
    return result != 0 ? result : openParent(textOf(text), create, directory, leaf);
}

// The parent that makeParentDirectories opened last, with the name it walked.
// The command runner opens the output file of that name next, which then takes
// this parent instead of walking the name again: the walk of a name costs two
// system calls a component.
struct HeldParent {
    int directory = -1;
    ByteBuffer text{};
    std::size_t leafOffset = 0;
};

HeldParent& heldParent() {
    static HeldParent held;
    return held;
}

// The held parent, with the offset of the name's last component, when it was
// opened for the very name in `text`; else -1. Nothing is held afterwards.
int takeHeldParent(const ByteBuffer& text, std::size_t& leafOffset) {
    HeldParent& held = heldParent();
    const int directory = held.directory;
    if (directory == -1 || std::strcmp(reinterpret_cast<const char*>(held.text.data),
                                       reinterpret_cast<const char*>(text.data)) != 0) {
        releaseHeldParent();
        return -1;
    }
    leafOffset = held.leafOffset;
    held.directory = -1;
    byteBufferFree(held.text, textAllocator());
    return directory;
}

}  // namespace

bool utf16ToUtf8(std::uint8_t* destination, std::size_t& length, const std::uint16_t* source,
                 std::size_t count) {
    std::size_t out = 0;
    std::size_t i = 0;
    while (i < count) {
        const std::uint32_t unit = source[i++];
        if (unit < 0x80) {
            if (destination != nullptr) destination[out] = static_cast<std::uint8_t>(unit);
            ++out;
            continue;
        }
        std::uint32_t codePoint = unit;
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            // Only a first half followed by a second half makes a code point.
            if (unit >= 0xDC00 || i == count || source[i] < 0xDC00 || source[i] > 0xDFFF) {
                length = out;
                return false;
            }
            codePoint = 0x10000 + ((unit - 0xD800) << 10) + (source[i++] - 0xDC00u);
        }
        const unsigned k = codePoint < 0x800 ? 1 : codePoint < 0x10000 ? 2 : 3;
        if (destination != nullptr) {
            destination[out] = static_cast<std::uint8_t>(LeadBytes[k] + (codePoint >> (6 * k)));
            for (unsigned j = 0; j < k; ++j)
                destination[out + k - j] =
                    static_cast<std::uint8_t>(0x80 + ((codePoint >> (6 * j)) & 0x3F));
        }
        out += k + 1;
    }
    length = out;
    return true;
}

bool ensureTextCapacity(ByteBuffer& text, std::uint32_t needed) {
    if (text.size >= needed) return true;
    byteBufferFree(text, textAllocator());
    return byteBufferAllocate(text, needed, textAllocator());
}

ResultCode convertName(ByteBuffer& text, const std::uint16_t* name) {
    std::size_t count = 0;
    while (name[count] != 0) ++count;
    // The count pass stops at a bad unit too; the write pass reports it.
    std::size_t length = 0;
    utf16ToUtf8(nullptr, length, name, count);
    // The text and its terminator must fit a 32-bit capacity.
    if (length >= UINT32_MAX) return ResultCode::OutOfMemory;
    if (!ensureTextCapacity(text, static_cast<std::uint32_t>(length + 1)))
        return ResultCode::OutOfMemory;
    const bool converted = utf16ToUtf8(text.data, length, name, count);
    text.data[length] = 0;
    return converted ? ResultCode::Ok : ResultCode::Failed;
}

std::size_t maskControlCharacters(std::uint8_t* text, std::size_t length) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t byte = text[i];
        if (byte < 0x20 || byte == 0x7F) {
            text[out++] = '?';
        } else if (byte == 0xC2 && i + 1 < length && text[i + 1] >= 0x80 && text[i + 1] <= 0x9F) {
            text[out++] = '?';
            ++i;
        } else {
            text[out++] = byte;
        }
    }
    return out;
}

ResultCode printName(const std::uint16_t* name) {
    // Standard output stays what it was for the whole run.
    static const bool terminal = isatty(STDOUT_FILENO) != 0;
    ByteBuffer text;
    byteBufferInit(text);
    const ResultCode rc = convertName(text, name);
    if (rc == ResultCode::Ok) {
        std::size_t length = 0;
        while (text.data[length] != 0) ++length;
        if (terminal) length = maskControlCharacters(text.data, length);
        std::fwrite(text.data, 1, length, stdout);
    }
    byteBufferFree(text, textAllocator());
    return rc;
}

int makeDirectory(const std::uint16_t* name) {
    releaseHeldParent();
    ByteBuffer text;
    byteBufferInit(text);
    int directory = -1;
    const char* leaf = nullptr;
    int result = openParentOf(text, name, false, true, directory, leaf);
    if (result == 0) {
        errno = 0;
        // An empty leaf is the empty name or the root.
        result = *leaf != 0             ? (mkdirat(directory, leaf, 0777) == 0 ? 0 : lastError())
                 : leaf == textOf(text) ? ENOENT
                                        : EEXIST;
        closeDirectory(directory);
    }
    byteBufferFree(text, textAllocator());
    return result;
}

void releaseHeldParent() {
    HeldParent& held = heldParent();
    if (held.directory == -1) return;
    closeDirectory(held.directory);
    held.directory = -1;
    byteBufferFree(held.text, textAllocator());
}

int makeParentDirectories(const std::uint16_t* name) {
    releaseHeldParent();
    ByteBuffer text;
    byteBufferInit(text);
    int directory = -1;
    const char* leaf = nullptr;
    const int result = openParentOf(text, name, true, false, directory, leaf);
    if (result == 0) {
        HeldParent& held = heldParent();
        held.text = text;
        held.leafOffset = static_cast<std::size_t>(leaf - textOf(text));
        held.directory = directory;
        return 0;
    }
    byteBufferFree(text, textAllocator());
    return result;
}

int openOutputFile(FileHandle& handle, const std::uint16_t* name, const FileIdentity& keep) {
    ByteBuffer text;
    byteBufferInit(text);
    int directory = -1;
    const char* leaf = nullptr;
    int result = prepareName(text, name, false, false);
    if (result == 0) {
        std::size_t leafOffset = 0;
        directory = takeHeldParent(text, leafOffset);
        if (directory != -1)
            leaf = textOf(text) + leafOffset;
        else
            result = openParent(textOf(text), false, directory, leaf);
    } else {
        releaseHeldParent();
    }
    if (result == 0) {
        result = *leaf != 0             ? fileCreateAt(handle, directory, leaf, keep)
                 : leaf == textOf(text) ? ENOENT
                                        : EISDIR;
        closeDirectory(directory);
    }
    byteBufferFree(text, textAllocator());
    return result;
}

bool isConfinedPath(const std::uint16_t* name) {
    if (name[0] == '/') return false;
    std::size_t start = 0;
    for (std::size_t i = 0;; ++i) {
        if (name[i] != '/' && name[i] != 0) continue;
        if (i - start == 2 && name[start] == '.' && name[start + 1] == '.') return false;
        if (name[i] == 0) return true;
        start = i + 1;
    }
}

}  // namespace qv
