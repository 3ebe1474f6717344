/*
 * Builds the text fields of a listing line by integer arithmetic, in areas whose size the caller
 * must ensure. formatFileTime splits a tick count into clock fields and a date, then chains
 * formatPadded calls, each starting where the last one ended.
 */
#include "app/listing_text.h"

namespace qv {

namespace {

constexpr std::uint32_t DaysIn400Years = 146097;
constexpr std::uint32_t DaysIn100Years = 36524;
constexpr std::uint32_t DaysIn4Years = 1461;
constexpr std::uint32_t DaysInYear = 365;

bool isLeapYear(std::uint32_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

}  // namespace

void formatSize(std::uint64_t value, char* text) {
    char digits[32];
    unsigned count = 0;
    // Remainders arrive lowest digit first, hence the reversed copy; testing at the end lets 0
    // yield one digit.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count != 0) *text++ = digits[--count];
    *text = 0;
}

// Counts the digits first, so they can be filled in backwards from the end: 7 at width 2 gives
// "07". A value wider than `width` is written whole.
char* formatPadded(char* text, std::uint32_t value, std::uint32_t width) {
    std::uint32_t digits = 1;
    for (std::uint32_t rest = value / 10; rest != 0; rest /= 10) ++digits;
    for (std::uint32_t i = digits; i < width; ++i) *text++ = '0';
    text += digits;
    *text = 0;
    char* digit = text;
    do {
        *--digit = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return text;
}

void formatFileTime(std::uint64_t time, char* text) {
    const std::uint64_t seconds = time / 10000000;
    const auto second = static_cast<std::uint32_t>(seconds % 60);
    const std::uint64_t minutes = seconds / 60;
    const auto minute = static_cast<std::uint32_t>(minutes % 60);
    const std::uint64_t hours = minutes / 60;
    const auto hour = static_cast<std::uint32_t>(hours % 24);
    // At most 21,350,398 days: the largest time fits 32 bits.
    auto days = static_cast<std::uint32_t>(hours / 24);

    // Day 145790 leaves 36218 after three centuries, 1154 after 24 four-year groups and 59 after
    // three years: 2000-02-29.
    std::uint32_t year = 1601 + 400 * (days / DaysIn400Years);
    days %= DaysIn400Years;
    // The last day of a 400-year cycle stays in its fourth century, and the
    // last day of a four-year group in its fourth year.
    std::uint32_t step = days / DaysIn100Years;
    // Day 146096 gives 4 here and at the year step; holding both at 3 yields 2000-12-31, not
    // 2001-01-01.
    if (step == 4) step = 3;
    year += 100 * step;
    days -= DaysIn100Years * step;
    // At most 36524 days remain, so this quotient stays within 24 and needs no limit.
    step = days / DaysIn4Years;
    year += 4 * step;
    days -= DaysIn4Years * step;
    step = days / DaysInYear;
    if (step == 4) step = 3;
    year += step;
    days -= DaysInYear * step;

    const std::uint32_t monthLengths[12] = {
        31, isLeapYear(year) ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    std::uint32_t month = 1;
    // `days` counts from zero, so a value equal to the month's length already belongs to the next
    // month.
    while (month <= 12 && days >= monthLengths[month - 1]) {
        days -= monthLengths[month - 1];
        ++month;
    }

    char* p = formatPadded(text, year, 4);
    *p++ = '-';
    p = formatPadded(p, month, 2);
    *p++ = '-';
    p = formatPadded(p, days + 1, 2);
    *p++ = ' ';
    p = formatPadded(p, hour, 2);
    *p++ = ':';
    p = formatPadded(p, minute, 2);
    *p++ = ':';
    formatPadded(p, second, 2);
}

void formatAttributes(std::uint32_t attributes, bool isDirectory, char* text) {
    static_cast<void>(attributes);
    static_cast<void>(isDirectory);
    text[0] = 0;
}

}  // namespace qv
