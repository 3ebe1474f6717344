/*
 * Turns archive entry records into a table on standard output, in a short or a detailed form.
 * printListing makes one pass over the entries, formats each selected row and adds up its sizes,
 * then prints those sums below the table. The detailed form also asks the archive about each
 * entry's folder, and ends with a second pass over the folders for a summary that ignores the
 * selection. Times pass through formatListingTime, which splits them into days and a rest and
 * leaves the calendar to civilFromDays.
 */
#include "unqv/listing.h"

#include <cinttypes>
#include <cstdio>

#include "unqv/terminal_text.h"

namespace qv {

namespace {

constexpr std::uint64_t TicksPerSecond = 10000000;

// Days since 1970-01-01 to a proleptic Gregorian date.
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    // Day zero moves from 1970-01-01 to 0000-03-01. With years starting in March, the leap day is
    // the last day of its year and needs no special case below.
    days += 719468;
    // An era is 400 years or 146097 days. Division truncates toward zero, so negative days are
    // shifted first to round down, which keeps dayOfEra within 0 to 146096.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // mp counts months from March as 0 to February as 11. For 1970-01-01 dayOfYear is 306, so mp
    // is 10, the day is 1 and the month is 1.
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year that began the March before, so they count towards the
    // next calendar year.
    year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

// Percentage saved by packing, 0 for nothing to pack.
int savedPercent(std::uint64_t size, std::uint64_t packed) {
    // This also keeps the result from going negative when packing made the data larger.
    if (size == 0 || packed >= size) return 0;
    // The fraction is cut off, not rounded: 1000 bytes packed into 333 give 66. Working in double
    // avoids overflow in the multiplication by 100.
    return static_cast<int>(100 - static_cast<double>(packed) * 100.0 / static_cast<double>(size));
}

// `text` needs 11 bytes. Both branches fill ten columns, so the name after them stays aligned.
void formatAttributeWord(const qv_entry_info& entry, char* text) {
    if ((entry.flags & QV_ENTRY_HAS_ATTRIBUTES) == 0) {
        std::snprintf(text, 11, "%10s", "-");
        return;
    }
    std::snprintf(text, 11, "0x%08" PRIX32, entry.attributes);
}

}  // namespace

void formatListingTime(std::uint64_t fileTime, char* text) {
    // Seconds since 1601 shifted to days since 1970.
    const auto seconds = static_cast<std::int64_t>(fileTime / TicksPerSecond) - 11644473600;
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Before 1970 the remainder is negative. One second before the epoch gives days 0 and rest -1,
    // which becomes day -1 and rest 86399, or 1969-12-31 23:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civilFromDays(days, year, month, day);
    std::snprintf(text, ListingTimeSize, "%04" PRId64 "-%02u-%02u %02u:%02u", year, month, day,
                  static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest % 3600 / 60));
}

// `entries` and a given `selected` are indexed by the archive's entry number, so both need
// qv_archive_entry_count elements.
void printListing(qv_archive* archive, const qv_entry_info* entries, const bool* selected,
                  bool verbose) {
    const std::uint32_t count = qv_archive_entry_count(archive);
    if (verbose) {
        std::fputs(
            "    Length  Method                    Packed Saved  Date       Time   CRC-32    "
            "Attributes  Name\n"
            "----------  ----------------------  -------- -----  ---------- -----  --------  "
            "----------  ----\n",
            stdout);
    } else {
        std::fputs(
            "    Length  Date       Time   Name\n"
            "----------  ---------- -----  ----\n",
            stdout);
    }
    std::uint64_t totalSize = 0;
    std::uint64_t totalPacked = 0;
    std::uint32_t listed = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (selected != nullptr && !selected[i]) continue;
        const qv_entry_info& entry = entries[i];
        ++listed;
        totalSize += entry.data_size;
        // Sixteen blanks, the width of a four-digit-year time, hold the column for an entry
        // without one.
        char time[ListingTimeSize] = "                ";
        if ((entry.flags & QV_ENTRY_HAS_MTIME) != 0) formatListingTime(entry.mtime, time);
        const char* slash = (entry.flags & QV_ENTRY_DIRECTORY) != 0 ? "/" : "";
        if (!verbose) {
            std::printf("%10" PRIu64 "  %s  %s%s\n", entry.data_size, time,
                        shownText(entry.name, stdout), slash);
            continue;
        }
        // An entry's share of its folder's packed bytes, by its share of the output.
        std::uint64_t packed = 0;
        qv_folder_info folder{};
        folder.size = sizeof folder;
        const char* methods = "-";
        if (entry.folder != QV_NO_FOLDER &&
            qv_archive_folder_info(archive, entry.folder, &folder) == QV_OK) {
            methods = folder.methods;
            // An entry of 400 bytes in a folder that packs 1000 bytes into 250 is given 100. The
            // test avoids dividing by zero.
            if (folder.unpacked_size != 0)
                packed = static_cast<std::uint64_t>(static_cast<double>(folder.packed_size) *
                                                    static_cast<double>(entry.data_size) /
                                                    static_cast<double>(folder.unpacked_size));
        }
        // The shares are estimates cut to whole bytes, so their sum can fall slightly below the
        // folders' packed size.
        totalPacked += packed;
        char crc[9] = "        ";
        if ((entry.flags & QV_ENTRY_HAS_CRC) != 0)
            std::snprintf(crc, sizeof crc, "%08" PRIx32, entry.crc);
        char attributes[11];
        formatAttributeWord(entry, attributes);
        std::printf("%10" PRIu64 "  %-22s  %8" PRIu64 " %4d%%  %s  %s  %s  %s%s\n", entry.data_size,
                    methods, packed, savedPercent(entry.data_size, packed), time, crc, attributes,
                    shownText(entry.name, stdout), slash);
    }
    const char* noun = listed == 1 ? "entry" : "entries";
    if (!verbose) {
        std::printf(
            "----------                     -------\n"
            "%10" PRIu64 "                     %" PRIu32 " %s\n",
            totalSize, listed, noun);
        return;
    }
    // The archive's own totals count every folder once.
    std::uint64_t archivePacked = 0;
    std::uint64_t archiveSize = 0;
    for (std::uint32_t f = 0; f < qv_archive_folder_count(archive); ++f) {
        qv_folder_info folder{};
        folder.size = sizeof folder;
        // A folder that can't be queried is left out of both sums, so the ratio still compares the
        // same folders.
        if (qv_archive_folder_info(archive, f, &folder) != QV_OK) continue;
        archivePacked += folder.packed_size;
        archiveSize += folder.unpacked_size;
    }
    std::printf(
        "----------                          -------- -----                                    "
        "   -------\n"
        "%10" PRIu64 "                          %8" PRIu64
        " %4d%%"
        "                                       %" PRIu32 " %s\n",
        totalSize, totalPacked, savedPercent(totalSize, totalPacked), listed, noun);
    std::printf("archive: %" PRIu32 " folders, %" PRIu64 " bytes packed into %" PRIu64
                " (%d%% saved)\n",
                qv_archive_folder_count(archive), archiveSize, archivePacked,
                savedPercent(archiveSize, archivePacked));
}

}  // namespace qv
