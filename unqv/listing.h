#pragma once

#include <cstdint>

#include "qvdec/qvdec.h"

namespace qv {

// Room for "YYYY-MM-DD hh:mm" of any stored time (five-digit years at the
// end of the range) and more than a formatter can prove it needs.
inline constexpr int ListingTimeSize = 40;

// "YYYY-MM-DD hh:mm" of a stored time, in UTC.
void formatListingTime(std::uint64_t fileTime, char* text);

// Prints the listing of the selected entries (`selected` may be none: all),
// the short form or, with `verbose`, one with packed sizes, methods, CRCs and
// attributes and the archive's compression ratio.
void printListing(qv_archive* archive, const qv_entry_info* entries, const bool* selected,
                  bool verbose);

}  // namespace qv
