#pragma once

#include <cstdint>

#include "qvdec/qvdec.h"

namespace qv {

// "YYYY-MM-DD hh:mm" of a stored time, in UTC; 17 bytes with the terminator.
void formatListingTime(std::uint64_t fileTime, char* text);

// Prints the listing of the selected entries (`selected` may be none: all),
// the short form or, with `verbose`, one with packed sizes, methods, CRCs and
// attributes and the archive's compression ratio.
void printListing(qv_archive* archive, const qv_entry_info* entries, const bool* selected,
                  bool verbose);

}  // namespace qv
