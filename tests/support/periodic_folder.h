#pragma once

// Folders of any size whose packed stream stays small: content that repeats a
// 16-byte pattern, coded as LZMA2 chunks of 2 MiB. Every chunk after the first
// resets the coder state but keeps the dictionary, and with pb = lp = 0 no
// symbol depends on the position, so all of them are the same bytes: a match
// at distance 16 followed by long repeats. A 5 GiB folder packs into a few MB.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/archive_writer.h"

namespace qv::test {

// Unpacked bytes of every LZMA2 chunk but the last.
inline constexpr std::uint32_t PeriodicChunkSize = 0x200000;

// Content byte i is pattern[i % 16].
struct PeriodicContent {
    std::array<std::uint8_t, 16> pattern{'p', 'e', 'r', 'i', 'o', 'd', 'i', 'c',
                                         '-', 'c', 'o', 'n', 't', 'e', 'n', 't'};
};

inline constexpr PeriodicContent ZeroContent{.pattern = {}};

// Fills `out` with the content bytes at [offset, offset + out.size()).
void periodicFill(const PeriodicContent& content, std::uint64_t offset, std::uint8_t* out,
                  std::size_t size);

Bytes periodicBytes(const PeriodicContent& content, std::uint64_t offset, std::size_t size);

// CRC-32 of the content bytes at [offset, offset + size), in time logarithmic
// in `size`.
std::uint32_t periodicCrc(const PeriodicContent& content, std::uint64_t offset, std::uint64_t size);

// CRC-32 of `crcA`'s bytes followed by `sizeB` bytes whose CRC-32 is `crcB`.
std::uint32_t crcConcat(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t sizeB);

// The LZMA2 properties byte for a dictionary of `size` bytes (2 or 3 times a
// power of two, 4 KiB at least).
std::uint8_t lzma2DictionaryByte(std::uint32_t size);

// An LZMA2 stream of the first `size` (at least 1) content bytes, with its end
// byte.
Bytes periodicLzma2(const PeriodicContent& content, std::uint64_t size);

struct PeriodicFolderPlan {
    PeriodicContent content{};
    std::uint64_t folderSize = 0;
    // Sizes of the entries, which share the folder; they must add up to
    // folderSize. Entry i is named "e<i>".
    std::vector<std::uint64_t> entrySizes{};
    std::uint32_t dictionarySize = 1u << 20;
    bool entryCrcs = true;
    bool folderCrc = true;
};

// An archive of one LZMA2 folder holding the plan's entries, with their true
// CRCs; a test changes the description to damage it.
ArchiveDesc periodicArchive(const PeriodicFolderPlan& plan);

// The name of entry `index` in periodicArchive.
std::string periodicEntryName(std::size_t index);

}  // namespace qv::test
