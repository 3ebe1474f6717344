#include "app/entry_names.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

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

const char* textOf(const ByteBuffer& text) {
    return reinterpret_cast<const char*>(text.data);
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

ResultCode printName(const std::uint16_t* name) {
    ByteBuffer text;
    byteBufferInit(text);
    const ResultCode rc = convertName(text, name);
    if (rc == ResultCode::Ok) std::fputs(textOf(text), stdout);
    byteBufferFree(text, textAllocator());
    return rc;
}

int makeDirectory(const std::uint16_t* name) {
    ByteBuffer text;
    byteBufferInit(text);
    const ResultCode rc = convertName(text, name);
    int result = toInt(rc);
    if (rc == ResultCode::Ok) {
        errno = 0;
        if (mkdir(textOf(text), 0777) == 0)
            result = 0;
        else
            result = errno != 0 ? errno : -1;
    }
    byteBufferFree(text, textAllocator());
    return result;
}

int openOutputFile(FileHandle& handle, const std::uint16_t* name) {
    ByteBuffer text;
    byteBufferInit(text);
    const ResultCode rc = convertName(text, name);
    const int result = rc == ResultCode::Ok ? fileOpenWrite(handle, textOf(text)) : toInt(rc);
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
