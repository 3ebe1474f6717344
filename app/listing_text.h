#pragma once

#include <cstdint>

namespace qv {

// Text pieces of a listing line. Each writes a NUL-terminated text into the
// caller's area and never fails.

// Decimal digits of `value`: at least one, at most 20, no padding.
void formatSize(std::uint64_t value, char* text);

// '0' characters until `width` is reached, then the digits of `value`.
// Returns the position of the terminating zero, where more text can follow.
char* formatPadded(char* text, std::uint32_t value, std::uint32_t width);

// YYYY-MM-DD hh:mm:ss of a count of 100-nanosecond ticks since 1601-01-01
// 00:00:00 in the proleptic Gregorian calendar, without time-zone adjustment.
// 19 characters for the years 1601 to 9999; 20 for the five-digit years of the
// largest times, so the area needs 21 bytes.
void formatFileTime(std::uint64_t time, char* text);

// The attribute text, which is empty for every input.
void formatAttributes(std::uint32_t attributes, bool isDirectory, char* text);

}  // namespace qv
