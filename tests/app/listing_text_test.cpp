/*
 * Checks the text written for listing columns: sizes, padded numbers, file times and attributes.
 * The formatters write into arrays supplied by the caller, which the tests mostly fill with "x"
 * first so that a missing terminator is not hidden by a zero already there. File times are checked
 * twice, against fixed dates and then day by day against civilDate, which works out the calendar
 * in a different way.
 */
#include "app/listing_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace qv {
namespace {

TEST(ListingText, SizesAreBareDecimalDigits) {
    struct Case {
        std::uint64_t value;
        const char* text;
    };

    const Case cases[] = {
        {0, "0"},
        {9, "9"},
        {10, "10"},
        {123456789012ull, "123456789012"},
        {UINT64_MAX, "18446744073709551615"},
    };
    for (const Case& c : cases) {
        // UINT64_MAX has 20 digits, so 21 bytes is the longest result with its terminator.
        char text[21];
        std::memset(text, 'x', sizeof text);
        formatSize(c.value, text);
        EXPECT_STREQ(text, c.text);
    }
}

// The width is a minimum: 12345 at width 4 keeps all five digits, and 0 at width 0 still gives
// one. The returned pointer stands on the terminator.
TEST(ListingText, PaddedNumbersReturnTheirEnd) {
    struct Case {
        std::uint32_t value;
        std::uint32_t width;
        const char* text;
    };

    const Case cases[] = {
        {7, 2, "07"},  {12345, 4, "12345"}, {0, 0, "0"},
        {0, 3, "000"}, {42, 2, "42"},       {UINT32_MAX, 12, "004294967295"},
    };
    for (const Case& c : cases) {
        char text[16];
        std::memset(text, 'x', sizeof text);
        char* end = formatPadded(text, c.value, c.width);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(end, text + std::strlen(c.text));
    }
    // The returned position is where the next text is appended.
    char text[16];
    // p points at the zero after "05"; the colon overwrites it, and the next call ends the text
    // again after "09".
    char* p = formatPadded(text, 5, 2);
    *p++ = ':';
    formatPadded(p, 9, 2);
    EXPECT_STREQ(text, "05:09");
}

// One tick is 100 nanoseconds.
constexpr std::uint64_t TicksPerSecond = 10000000;
constexpr std::uint64_t TicksPerDay = 86400 * TicksPerSecond;
// Times TicksPerDay this gives 116444736000000000, the 1970 row below.
constexpr std::int64_t DaysFrom1601To1970 = 134774;

std::string timeText(std::uint64_t ticks) {
    // Years of four digits need 20 bytes, but the largest tick value has a five-digit year and
    // fills all 21.
    char text[21];
    std::memset(text, 'x', sizeof text);
    formatFileTime(ticks, text);
    return text;
}

std::uint64_t ticksOf(std::int64_t daysSince1601, int hour, int minute, int second) {
    return static_cast<std::uint64_t>(daysSince1601) * TicksPerDay +
           static_cast<std::uint64_t>(hour * 3600 + minute * 60 + second) * TicksPerSecond;
}

// Calendar date of a day counted from 1970-01-01, computed by era arithmetic
// over March-based years: a method unrelated to the one under test.
std::string civilDate(std::int64_t z) {
    // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last and does not
    // shift the other months. For 1970-01-01, z = 719468 gives era 4, doe 135080, yoe 369, doy 306
    // and mp 10, hence day 1, month 1, year 369 + 1600 + 1.
    z += 719468;
    // Division truncates toward zero, so a negative z is lowered first to round down.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d));
    return text;
}

TEST(ListingText, FileTimesOfNotableDays) {
    struct Case {
        std::uint64_t ticks;
        const char* text;
    };

    // 1700 is not a leap year, so day 36217 is 28 February and day 36218 is already 1 March,
    // whereas 2000 and 2400 do have a 29 February.
    const Case cases[] = {
        {0, "1601-01-01 00:00:00"},
        {TicksPerSecond - 1, "1601-01-01 00:00:00"},  // the fraction of a second is dropped
        {116444736000000000ull, "1970-01-01 00:00:00"},
        {ticksOf(364, 23, 59, 59), "1601-12-31 23:59:59"},
        {ticksOf(1154, 12, 0, 0), "1604-02-29 12:00:00"},
        {ticksOf(36217, 0, 0, 0), "1700-02-28 00:00:00"},
        {ticksOf(36218, 0, 0, 0), "1700-03-01 00:00:00"},
        {ticksOf(145790, 1, 2, 3), "2000-02-29 01:02:03"},
        {ticksOf(146096, 23, 59, 59), "2000-12-31 23:59:59"},  // last day of a 400-year cycle
        {ticksOf(146097, 0, 0, 0), "2001-01-01 00:00:00"},
        {ticksOf(291887, 0, 0, 0), "2400-02-29 00:00:00"},
        {ticksOf(3067670, 23, 59, 59), "9999-12-31 23:59:59"},
        {UINT64_MAX, "60056-05-28 05:36:10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(timeText(c.ticks), c.text);
    }
}

TEST(ListingText, FileTimesAgreeWithAnIndependentCalendarOverTwoCycles) {
    // Every day of 1601 to 2400, at a time of day that moves through the clock.
    for (std::int64_t day = 0; day < 2 * 146097; ++day) {
        // Each day is one second later than the one before, so day 3661 is tested at 01:01:01 and
        // the clock is run through more than three times.
        const int second = static_cast<int>(day % 86400);
        const std::uint64_t ticks = ticksOf(day, second / 3600, second / 60 % 60, second % 60);
        char clock[32];
        std::snprintf(clock, sizeof clock, " %02d:%02d:%02d", second / 3600, second / 60 % 60,
                      second % 60);
        const std::string expected = civilDate(day - DaysFrom1601To1970) + clock;
        const std::string text = timeText(ticks);
        if (text != expected) {
            ADD_FAILURE() << "day " << day << ": " << text << " instead of " << expected;
            // Stops at the first mismatch, since one wrong calendar rule could otherwise report
            // thousands of days.
            return;
        }
    }
}

TEST(ListingText, AttributeTextIsAlwaysEmpty) {
    for (std::uint32_t attributes : {0u, 0x10u, 0x20u, 0xFFFFFFFFu}) {
        for (bool directory : {false, true}) {
            // Begins as seven letters, so an empty result means the call itself wrote the
            // terminator, whatever bits are set.
            char text[8] = "xxxxxxx";
            formatAttributes(attributes, directory, text);
            EXPECT_STREQ(text, "");
        }
    }
}

}  // namespace
}  // namespace qv
