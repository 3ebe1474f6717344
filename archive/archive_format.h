#pragma once

#include <cstdint>

namespace qv {

inline constexpr std::uint8_t ArchiveSignature[6] = {'Q', 'v', 0xBC, 0xAF, 0x27, 0x1C};
inline constexpr std::uint32_t SignatureHeaderSize = 32;

// Counts read from a header are refused above this value.
inline constexpr std::uint32_t MaxCount = 0x3FFFFFF;
inline constexpr std::uint32_t MaxCodersPerFolder = 32;
inline constexpr std::uint32_t MaxStreamsPerCoder = 32;

// Record ids of the next header, as variable-length numbers.
enum class PropertyId : std::uint64_t {
    End = 0,
    Header = 1,
    ArchivePropertyList = 2,
    MainStreams = 4,
    EntryList = 5,
    PackedStreams = 6,
    Folders = 7,
    Substreams = 8,
    Sizes = 9,
    Crcs = 10,
    FolderRecords = 11,
    OutputSizes = 12,
    SubstreamCounts = 13,
    NoStreamFlags = 14,
    EmptyFileFlags = 15,
    EntryNames = 17,
    ModifiedTimes = 20,
    AttributeWords = 21,
    PackedHeader = 23,
};

}  // namespace qv
