#include "unqv/name_match.h"

#include <fnmatch.h>

#include <cstdlib>
#include <cstring>

namespace qv {

bool nameMatches(const char* pattern, const char* name) {
    std::size_t length = std::strlen(pattern);
    while (length > 1 && pattern[length - 1] == '/') --length;
    // The pattern, then "/*" to select what lies under a matching directory.
    char* text = static_cast<char*>(std::malloc(length + 3));
    if (text == nullptr) return false;
    std::memcpy(text, pattern, length);
    text[length] = 0;
    // Without FNM_PATHNAME a wildcard matches "/" too.
    bool matched = fnmatch(text, name, 0) == 0;
    if (!matched) {
        std::memcpy(text + length, "/*", 3);
        matched = fnmatch(text, name, 0) == 0;
    }
    // A literal directory name matches even when it holds wildcard characters.
    if (!matched)
        matched =
            std::strncmp(name, pattern, length) == 0 && (name[length] == 0 || name[length] == '/');
    std::free(text);
    return matched;
}

}  // namespace qv
