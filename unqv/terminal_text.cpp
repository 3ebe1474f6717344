/*
 * Replaces control characters in text bound for a terminal, working in one static buffer that
 * grows to the longest text seen.
 */
#include "unqv/terminal_text.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qv {

const char* shownText(const char* text, std::FILE* stream) {
    if (isatty(fileno(stream)) == 0) return text;
    static char* copy = nullptr;
    static std::size_t capacity = 0;
    const std::size_t length = std::strlen(text);
    if (length + 1 > capacity) {
        char* grown = static_cast<char*>(std::realloc(copy, length + 1));
        // The old buffer and its capacity stay valid for later calls.
        if (grown == nullptr) return "?";
        copy = grown;
        capacity = length + 1;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    std::size_t out = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (in[i] < 0x20 || in[i] == 0x7F) {
            copy[out++] = '?';
        } else if (in[i] == 0xC2 && in[i + 1] >= 0x80 && in[i + 1] <= 0x9F) {
            copy[out++] = '?';
            // U+0085 is stored as C2 85; skipping its second byte gives one "?" for the pair.
            ++i;
        } else {
            copy[out++] = static_cast<char>(in[i]);
        }
    }
    copy[out] = 0;
    return copy;
}

}  // namespace qv
