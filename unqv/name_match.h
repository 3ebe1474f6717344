#pragma once

namespace qv {

// True when `pattern` selects the stored name: it matches the whole name, with
// *, ? and [...] free to match "/", or it matches a directory above the name.
// A "/" at the end of the pattern is ignored.
bool nameMatches(const char* pattern, const char* name);

}  // namespace qv
