#pragma once

#include <cstdio>

namespace qv {

// `text` as it may be shown on `stream`: on a terminal its control code points
// (below 0x20, 0x7F, and 0x80 to 0x9F) become "?", one for each, so a stored
// name cannot drive the terminal; any other stream gets `text` itself. The
// copy stays valid until the next call.
const char* shownText(const char* text, std::FILE* stream);

}  // namespace qv
