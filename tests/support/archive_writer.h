#pragma once

// Builds Qv archives for tests, in three layers:
//  - HeaderWriter and assembleArchive: the primitives of the next header and the
//    placement of the three regions, every field of the signature header
//    overridable, so a test can make exactly the malformed archive it needs;
//  - descriptions (HeaderDesc, StreamsDesc, FolderDesc, EntryListDesc, ...) and
//    encodeHeader/encodeArchive, which write them in the reader's grammar;
//  - ArchiveBuilder, which turns a list of files and directories into a
//    description, with every folder produced by a pluggable FolderEncoder.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

using Bytes = std::vector<std::uint8_t>;

// One entry per item; an empty optional is an item without a CRC.
using CrcList = std::vector<std::optional<std::uint32_t>>;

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

// Method ids as stored in a coder record, most significant byte first.
inline const Bytes MethodBytesCopy{0x00};
inline const Bytes MethodBytesLzma2{0x21};
inline const Bytes MethodBytesLzma{0x03, 0x01, 0x01};
inline const Bytes MethodBytesPpmd{0x03, 0x04, 0x01};
inline const Bytes MethodBytesX86{0x03, 0x03, 0x01, 0x03};
inline const Bytes MethodBytesArm{0x03, 0x03, 0x05, 0x01};
inline const Bytes MethodBytesBcj2{0x03, 0x03, 0x01, 0x1B};

inline constexpr std::array<std::uint8_t, 6> ArchiveSignature{'Q', 'v', 0xBC, 0xAF, 0x27, 0x1C};

// CRC-32 computed bit by bit, independent of the product's table-driven engine.
std::uint32_t referenceCrc32(const std::uint8_t* data, std::size_t size);
std::uint32_t referenceCrc32(const Bytes& data);

// Number of bytes that follow the first byte in the shortest encoding of `value`.
unsigned minimalNumberTail(std::uint64_t value);

Bytes bytesOf(std::string_view text);

// UTF-8 to UTF-16 code units, for writing names as text; the input must be
// well-formed.
std::u16string utf16FromUtf8(std::string_view text);

// --- Low level -----------------------------------------------------------

// Appends header primitives to `out`. Every call returns the writer, so calls chain.
struct HeaderWriter {
    Bytes out{};

    HeaderWriter& byte(std::uint8_t value);
    HeaderWriter& raw(const Bytes& bytes);
    HeaderWriter& raw(std::initializer_list<std::uint8_t> bytes);
    // Variable-length number in its shortest form.
    HeaderWriter& number(std::uint64_t value);
    // Variable-length number with exactly `tailBytes` (0 to 8) bytes after the
    // first one; the value must fit that form. Longer than minimal is allowed.
    HeaderWriter& numberWithTail(std::uint64_t value, unsigned tailBytes);
    HeaderWriter& uint32(std::uint32_t value);
    HeaderWriter& uint64(std::uint64_t value);
    HeaderWriter& id(PropertyId value);
    // Flag i is bit 7 - (i mod 8) of byte i / 8; unused low bits are 0.
    HeaderWriter& bitVector(const std::vector<bool>& flags);
    // With `allowAllDefined` and every flag set: the single byte `allDefinedValue`.
    // Otherwise the byte 0 and a plain bit vector.
    HeaderWriter& bitVectorOrAll(const std::vector<bool>& flags, bool allowAllDefined = true,
                                 std::uint8_t allDefinedValue = 1);
    // Which items have a CRC (as bitVectorOrAll), then a UInt32 for each that has one.
    HeaderWriter& crcList(const CrcList& crcs, bool allowAllDefined = true);
    HeaderWriter& externalByte(std::uint8_t value = 0);
    // A record as skipped by the reader: id, size, data.
    HeaderWriter& record(std::uint64_t recordId, const Bytes& data);
};

// A record written as id, size and data; `declaredSize` replaces the true size.
struct RawRecord {
    std::uint64_t id = 0;
    Bytes data{};
    std::optional<std::uint64_t> declaredSize{};
};

void writeRawRecord(HeaderWriter& writer, const RawRecord& record);

struct SignatureFields {
    std::array<std::uint8_t, 6> signature = ArchiveSignature;
    std::uint8_t majorVersion = 0;
    std::uint8_t minorVersion = 0;
    // Each of these is computed when left empty.
    std::optional<std::uint32_t> startHeaderCrc{};    // over bytes 12..31 as written
    std::optional<std::uint64_t> nextHeaderOffset{};  // packed area + gap
    std::optional<std::uint64_t> nextHeaderSize{};    // the next header's length
    std::optional<std::uint32_t> nextHeaderCrc{};     // over the next header as written
};

// prefix | signature header | packed area | gap | next header | trailing.
// The archive starts after `prefix`; offsets are counted from its byte 32.
struct ArchiveLayout {
    SignatureFields signature{};
    Bytes prefix{};
    Bytes packedArea{};
    Bytes gap{};
    Bytes nextHeader{};
    Bytes trailing{};
};

Bytes assembleArchive(const ArchiveLayout& layout);

// --- Description level ---------------------------------------------------

struct MethodRecord {
    Bytes methodId{};  // as stored; its length goes into the flags byte
    std::uint64_t inputCount = 1;
    std::uint64_t outputCount = 1;
    bool writeStreamCounts = false;       // flag 0x10 even for 1 input and 1 output
    std::optional<Bytes> properties{};    // flag 0x20
    std::optional<std::uint8_t> flags{};  // replaces the computed flags byte as a whole
};

struct CoderDesc : MethodRecord {
    // Alternative method records that follow the coder (flag 0x80 chain).
    std::vector<MethodRecord> alternatives{};
};

CoderDesc makeCoder(const Bytes& methodId, std::optional<Bytes> properties = std::nullopt);

struct BindPairDesc {
    std::uint64_t inputIndex = 0;
    std::uint64_t outputIndex = 0;
};

struct FolderDesc {
    std::vector<CoderDesc> coders{};
    std::vector<BindPairDesc> bindPairs{};
    // Written when the packed stream count (inputs minus bind pairs) is not 1,
    // or when forced.
    std::vector<std::uint64_t> packedStreamInputs{};
    bool writePackedStreamInputs = false;
    std::vector<std::uint64_t> outputSizes{};  // one per coder output, in output order
    std::optional<std::uint32_t> crc{};        // of the folder's final output
};

std::uint64_t folderTotalInputs(const FolderDesc& folder);
std::uint64_t folderTotalOutputs(const FolderDesc& folder);
// Inputs minus bind pairs (0 when there are more bind pairs than inputs).
std::uint64_t folderPackedStreamCount(const FolderDesc& folder);
// Size of the highest-numbered output that no bind pair names (0 if none).
std::uint64_t folderOutputSize(const FolderDesc& folder);

// Writes one folder record (without its output sizes).
void writeFolderRecord(HeaderWriter& writer, const FolderDesc& folder);

struct PackedStreamsDesc {
    std::uint64_t packPosition = 0;
    std::vector<std::uint64_t> sizes{};
    std::optional<std::uint64_t> countOverride{};  // written instead of sizes.size()
    std::optional<CrcList> crcs{};                 // a Crcs record when present
    std::vector<RawRecord> beforeSizes{};          // skipped while looking for Sizes
    std::vector<RawRecord> beforeEnd{};            // skipped after the sizes
};

struct FoldersDesc {
    std::vector<FolderDesc> folders{};
    std::optional<std::uint64_t> countOverride{};  // written instead of folders.size()
    std::uint8_t externalByte = 0;
    // A Crcs record is written when any folder has a CRC, or when forced.
    bool writeCrcs = false;
    bool crcsAllowAllDefined = true;
    std::vector<RawRecord> beforeRecords{};      // skipped while looking for FolderRecords
    std::vector<RawRecord> beforeOutputSizes{};  // skipped while looking for OutputSizes
    std::vector<RawRecord> beforeEnd{};
};

struct SubstreamsDesc {
    std::optional<std::vector<std::uint64_t>> counts{};  // SubstreamCounts, one per folder
    // The Sizes record: for each folder with n >= 1 substreams, its first n - 1 sizes.
    std::optional<std::vector<std::uint64_t>> sizes{};
    std::optional<CrcList> crcs{};          // the substreams whose CRC is not known from the folder
    std::vector<RawRecord> beforeCounts{};  // skipped before SubstreamCounts
    std::vector<RawRecord> beforeEnd{};     // after the CRCs
};

enum class StreamsPart : std::uint8_t { PackedStreams, Folders, Substreams };

struct StreamsDesc {
    std::optional<PackedStreamsDesc> packedStreams{};
    std::optional<FoldersDesc> folders{};
    std::optional<SubstreamsDesc> substreams{};
    // Sub-sections in writing order; absent ones are left out, repeated ones
    // are written again.
    std::vector<StreamsPart> order{StreamsPart::PackedStreams, StreamsPart::Folders,
                                   StreamsPart::Substreams};
    // Written as records just before End; the reader accepts no such id here.
    std::vector<RawRecord> beforeEnd{};
};

void writeStreamsSection(HeaderWriter& writer, const StreamsDesc& streams);

struct EntryDesc {
    std::u16string name{};  // code units without the terminating zero; may be ill-formed
    bool hasStream = true;
    bool isDirectory = false;  // for an entry without a stream: directory or empty file
    std::optional<std::uint64_t> modificationTime{};
    std::optional<std::uint32_t> attributes{};
};

struct EntryListDesc {
    std::vector<EntryDesc> entries{};
    std::optional<std::uint64_t> countOverride{};  // written instead of entries.size()
    bool writeNames = true;
    // NoStreamFlags is written when an entry has no stream, EmptyFileFlags when
    // a stream-less entry is an empty file; either can be forced.
    bool writeNoStreamFlags = false;
    bool writeEmptyFileFlags = false;
    // Times and attributes are written when an entry has one; with all of them
    // defined the all-defined byte is used unless these are false.
    bool timesAllowAllDefined = true;
    bool attributesAllowAllDefined = true;
    std::vector<RawRecord> leadingRecords{};   // before the known records
    std::vector<RawRecord> trailingRecords{};  // after them, before End
};

void writeEntryList(HeaderWriter& writer, const EntryListDesc& list);

struct HeaderDesc {
    std::optional<std::vector<RawRecord>> archiveProperties{};  // ArchivePropertyList when present
    std::optional<StreamsDesc> mainStreams{};
    std::optional<EntryListDesc> entryList{};  // absent: the body ends with End
    Bytes trailing{};                          // after the closing End
};

// The plain header: Header, the body, trailing bytes.
Bytes encodeHeader(const HeaderDesc& header);

// PackedHeader followed by the streams section.
Bytes encodePackedHeader(const StreamsDesc& streams);

// A folder's description (without CRC, which the caller decides) and its
// packed streams, in folder packed-stream order.
struct EncodedFolder {
    FolderDesc folder{};
    std::vector<Bytes> packedStreams{};
};

using FolderEncoder = std::function<EncodedFolder(const Bytes& unpacked)>;

// One Copy coder (stored method id byte 00); the packed stream is the data itself.
FolderEncoder copyFolderEncoder();

// How the plain header is packed: its bytes are encoded by `encoder` into a
// folder whose packed streams follow the main ones in the packed area.
struct HeaderPacking {
    FolderEncoder encoder{};
    bool folderCrc = true;
    // Last change to the packed header's streams section before it is written.
    std::function<void(StreamsDesc&)> adjust{};
};

struct ArchiveDesc {
    HeaderDesc header{};
    std::optional<Bytes> plainHeader{};  // stored or packed instead of encodeHeader(header)
    Bytes packedArea{};                  // the main packed streams, one after another
    std::optional<HeaderPacking> headerPacking{};
    SignatureFields signature{};
    Bytes prefix{};
    Bytes gap{};  // between the packed streams and the next header
    Bytes trailing{};
};

// The streams section of a packed header for `plainHeader`, and the packed
// bytes to place at offset 32 + `packPosition`.
struct PackedHeaderParts {
    StreamsDesc streams{};
    Bytes packedStreams{};
};

PackedHeaderParts packHeader(const Bytes& plainHeader, const HeaderPacking& packing,
                             std::uint64_t packPosition);

Bytes encodeArchive(const ArchiveDesc& archive);

// --- Convenience ---------------------------------------------------------

struct EntryOptions {
    std::optional<std::uint64_t> modificationTime{};
    std::optional<std::uint32_t> attributes{};
};

enum class CrcMode : std::uint8_t {
    None,     // no CRC at all
    Folder,   // folder CRCs only
    Entries,  // entry CRCs only
    Both,     // folder CRCs and entry CRCs
};

// Files, empty files and directories in entry order. Files with content are
// grouped into folders: each file joins the current folder unless a new one
// was started or the folder holds `filesPerFolder` files already. Entries
// without a stream never break a folder.
class ArchiveBuilder {
  public:
    ArchiveBuilder& addFile(std::u16string name, Bytes content, EntryOptions options = {});
    ArchiveBuilder& addFile(std::string_view name, Bytes content, EntryOptions options = {});
    ArchiveBuilder& addEmptyFile(std::u16string name, EntryOptions options = {});
    ArchiveBuilder& addEmptyFile(std::string_view name, EntryOptions options = {});
    ArchiveBuilder& addDirectory(std::u16string name, EntryOptions options = {});
    ArchiveBuilder& addDirectory(std::string_view name, EntryOptions options = {});

    // The next file starts a new folder; with an encoder, that folder and the
    // ones after it use it.
    ArchiveBuilder& startFolder(FolderEncoder encoder = {});
    ArchiveBuilder& setEncoder(FolderEncoder encoder);     // for folders not yet started
    ArchiveBuilder& setFilesPerFolder(std::size_t count);  // 0: no limit
    ArchiveBuilder& setCrcMode(CrcMode mode);
    ArchiveBuilder& setPackedStreamCrcs(bool enabled);
    ArchiveBuilder& packHeader(FolderEncoder encoder, bool folderCrc = true);

    ArchiveDesc describe() const;

    Bytes build() const { return encodeArchive(describe()); }

  private:
    struct Item {
        EntryDesc entry{};
        Bytes content{};
        bool startsFolder = false;
        FolderEncoder encoder{};  // set on the item that starts a folder
    };

    ArchiveBuilder& add(EntryDesc entry, Bytes content, const EntryOptions& options);

    std::vector<Item> items{};
    FolderEncoder encoder = copyFolderEncoder();
    bool nextStartsFolder = false;
    std::size_t filesPerFolder = 0;
    CrcMode crcMode = CrcMode::Entries;
    bool packedStreamCrcs = false;
    std::optional<HeaderPacking> headerPacking{};
};

}  // namespace qv::test
