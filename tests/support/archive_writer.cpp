/*
 * Builds archive bytes for tests from descriptions that may be deliberately inconsistent.
 * ArchiveBuilder collects entries, and describe() groups them into folders, runs their encoders
 * and yields an ArchiveDesc. encodeArchive() turns that into header bytes through HeaderWriter,
 * packs them if asked, and assembleArchive() lays out the file with its offsets and CRCs. A test
 * can change the ArchiveDesc between those two steps. Override fields replace derived counts,
 * sizes and CRCs while the content is still written, so damaged archives take the same path as
 * good ones.
 */
#include "tests/support/archive_writer.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace qv::test {

namespace {

// A description that cannot be written is a mistake in the test itself.
[[noreturn]] void fail(const char* message) {
    // Aborting lets helpers that return values stop at once, without an error path in their
    // callers.
    std::fprintf(stderr, "archive writer: %s\n", message);
    std::abort();
}

// Tells whether `value` can be stored with `tailBytes` bytes after the first one. With no tail the
// limit is 127; with one it is 16383, since the first byte adds 6 bits to the tail's 8 (16383 >> 8
// is 63, below 64). Eight tail bytes hold any 64-bit value, and returning early for them also
// avoids a shift by 64, which is undefined.
bool fitsTail(std::uint64_t value, unsigned tailBytes) {
    if (tailBytes >= 8) return true;
    if (tailBytes == 7) return value < (std::uint64_t{1} << 56);
    // The first byte holds 7 - tailBytes value bits below its leading ones and zero.
    return (value >> (8 * tailBytes)) < (std::uint64_t{1} << (7 - tailBytes));
}

void append(Bytes& to, const Bytes& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// Stores the low `width` bytes, least significant first. `width` may be at most 8, and `at` must
// have room for that many bytes.
void putLe(std::uint8_t* at, std::uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void writeRecords(HeaderWriter& writer, const std::vector<RawRecord>& records) {
    for (const RawRecord& r : records) writeRawRecord(writer, r);
}

// Writes one method as flags, id, optional stream counts and optional properties. The flags byte
// holds the id length in its low four bits, 0x10 for counts, 0x20 for properties and 0x80 when
// another alternative follows. A 3-byte id with properties and no counts therefore gives 0x23.
void writeMethodRecord(HeaderWriter& writer, const MethodRecord& method, bool another) {
    const bool counts =
        method.writeStreamCounts || method.inputCount != 1 || method.outputCount != 1;
    std::uint8_t flags = 0;
    if (method.flags) {
        flags = *method.flags;
    } else {
        // A length of 16 or more would run into the 0x10 bit and be read as stream counts.
        if (method.methodId.size() > 15)
            fail("method id longer than 15 bytes needs a flags override");
        flags = static_cast<std::uint8_t>(method.methodId.size());
        if (counts) flags |= 0x10;
        if (method.properties) flags |= 0x20;
        if (another) flags |= 0x80;
    }
    // The record's content follows the description even when the flags byte
    // was overridden, so inconsistent records can be made.
    writer.byte(flags).raw(method.methodId);
    if (counts) writer.number(method.inputCount).number(method.outputCount);
    // Properties that are present but empty are still written, as a size of 0; only an unset
    // optional leaves the field out.
    if (method.properties) writer.number(method.properties->size()).raw(*method.properties);
}

void writePackedStreams(HeaderWriter& writer, const PackedStreamsDesc& packed) {
    writer.id(PropertyId::PackedStreams).number(packed.packPosition);
    // An override changes the declared count alone; the sizes below are still written one per
    // element of `sizes`.
    writer.number(packed.countOverride.value_or(packed.sizes.size()));
    writeRecords(writer, packed.beforeSizes);
    writer.id(PropertyId::Sizes);
    for (std::uint64_t size : packed.sizes) writer.number(size);
    if (packed.crcs) writer.id(PropertyId::Crcs).crcList(*packed.crcs);
    writeRecords(writer, packed.beforeEnd);
    writer.id(PropertyId::End);
}

void writeFolders(HeaderWriter& writer, const FoldersDesc& folders) {
    writer.id(PropertyId::Folders);
    writeRecords(writer, folders.beforeRecords);
    writer.id(PropertyId::FolderRecords)
        .number(folders.countOverride.value_or(folders.folders.size()));
    writer.externalByte(folders.externalByte);
    for (const FolderDesc& folder : folders.folders) writeFolderRecord(writer, folder);
    writeRecords(writer, folders.beforeOutputSizes);
    // Output sizes come after the records of all folders, in folder order and then output order,
    // not beside each record.
    writer.id(PropertyId::OutputSizes);
    for (const FolderDesc& folder : folders.folders)
        for (std::uint64_t size : folder.outputSizes) writer.number(size);
    bool anyCrc = folders.writeCrcs;
    CrcList crcs;
    // One slot per folder, also for those without a CRC, so that list positions keep matching
    // folder indexes. A single defined CRC, or writeCrcs, is enough for the list to be written.
    for (const FolderDesc& folder : folders.folders) {
        crcs.push_back(folder.crc);
        anyCrc = anyCrc || folder.crc.has_value();
    }
    if (anyCrc) writer.id(PropertyId::Crcs).crcList(crcs, folders.crcsAllowAllDefined);
    writeRecords(writer, folders.beforeEnd);
    writer.id(PropertyId::End);
}

// Counts, sizes and CRCs have a fixed order. A list that is set but empty still writes its id,
// while an unset one writes nothing.
void writeSubstreams(HeaderWriter& writer, const SubstreamsDesc& substreams) {
    writer.id(PropertyId::Substreams);
    writeRecords(writer, substreams.beforeCounts);
    if (substreams.counts) {
        writer.id(PropertyId::SubstreamCounts);
        for (std::uint64_t count : *substreams.counts) writer.number(count);
    }
    if (substreams.sizes) {
        writer.id(PropertyId::Sizes);
        for (std::uint64_t size : *substreams.sizes) writer.number(size);
    }
    if (substreams.crcs) writer.id(PropertyId::Crcs).crcList(*substreams.crcs);
    writeRecords(writer, substreams.beforeEnd);
    writer.id(PropertyId::End);
}

// `data` is filled in a writer of its own because the record's length comes ahead of its content
// and must be known first.
void writeEntryRecord(HeaderWriter& writer, PropertyId recordId, const HeaderWriter& data) {
    writer.record(static_cast<std::uint64_t>(recordId), data.out);
}

Bytes concatenate(const std::vector<Bytes>& pieces) {
    Bytes all;
    for (const Bytes& piece : pieces) append(all, piece);
    return all;
}

// Stops a faulty encoder before its sizes reach a header, where the mismatch could look like a
// failure of the reader under test.
EncodedFolder encodeChecked(const FolderEncoder& encoder, const Bytes& unpacked) {
    EncodedFolder encoded = encoder(unpacked);
    if (folderOutputSize(encoded.folder) != unpacked.size())
        fail("folder encoder gave an output size that differs from the data");
    if (encoded.packedStreams.size() != folderPackedStreamCount(encoded.folder))
        fail("folder encoder gave a packed stream count that differs from its graph");
    return encoded;
}

}  // namespace

// Bit-by-bit CRC-32 with the reflected polynomial. It uses no tables and calls no library code, so
// results from the library can be checked against it. Empty input gives 0, because the initial and
// final inversions cancel out.
std::uint32_t referenceCrc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) != 0 ? 0xEDB88320u : 0u);
    }
    return crc ^ 0xFFFFFFFFu;
}

std::uint32_t referenceCrc32(const Bytes& data) {
    return referenceCrc32(data.data(), data.size());
}

// Ends at 8 at the latest, where fitsTail() accepts any value. 127 needs no tail byte, 128 needs
// one and 16384 needs two.
unsigned minimalNumberTail(std::uint64_t value) {
    unsigned tail = 0;
    while (!fitsTail(value, tail)) ++tail;
    return tail;
}

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Decodes one code point at a time: the lead byte gives the number of bytes that follow and the
// top bits of the value. Expects well-formed UTF-8.
std::u16string utf16FromUtf8(std::string_view text) {
    std::u16string units;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        unsigned more = 0;
        std::uint32_t cp = lead;
        if (lead >= 0xF0) {
            more = 3;
            cp = lead & 0x07u;
        } else if (lead >= 0xE0) {
            more = 2;
            cp = lead & 0x0Fu;
        } else if (lead >= 0xC0) {
            more = 1;
            cp = lead & 0x1Fu;
        }
        // `i + more` is the index of the sequence's last byte, so it has to be below the size for
        // the loop to stay inside the text.
        if (i + more >= text.size()) fail("truncated UTF-8 text");
        for (unsigned k = 1; k <= more; ++k)
            cp = (cp << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3Fu);
        i += 1 + more;
        if (cp >= 0x10000) {
            // Code points above 0xFFFF become a surrogate pair. U+1F600 leaves 0xF600 after the
            // subtraction; its upper bits give 0xD83D and its low ten bits give 0xDE00.
            cp -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(cp));
        }
    }
    return units;
}

// --- HeaderWriter --------------------------------------------------------

HeaderWriter& HeaderWriter::byte(std::uint8_t value) {
    out.push_back(value);
    return *this;
}

HeaderWriter& HeaderWriter::raw(const Bytes& bytes) {
    append(out, bytes);
    return *this;
}

HeaderWriter& HeaderWriter::raw(std::initializer_list<std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return *this;
}

HeaderWriter& HeaderWriter::number(std::uint64_t value) {
    return numberWithTail(value, minimalNumberTail(value));
}

// Writes the first byte, then the tail with its least significant byte first: 0x1234 with one tail
// byte gives 0x80 | 0x12 = 0x92, then 0x34. A longer tail than needed is accepted, which allows
// non-minimal numbers; a shorter one aborts, as high bits would be lost.
HeaderWriter& HeaderWriter::numberWithTail(std::uint64_t value, unsigned tailBytes) {
    if (tailBytes > 8 || !fitsTail(value, tailBytes)) fail("number does not fit the forced length");
    // tailBytes leading 1-bits, then (below 8) a 0-bit and the value's high bits.
    const unsigned leadingOnes = 0xFF00u >> tailBytes;
    std::uint8_t first = static_cast<std::uint8_t>(leadingOnes);
    // With eight tail bytes the first byte stays 0xFF and carries no value bits; shifting by 64
    // would be undefined.
    if (tailBytes < 8) first = static_cast<std::uint8_t>(first | (value >> (8 * tailBytes)));
    out.push_back(first);
    for (unsigned i = 0; i < tailBytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
}

HeaderWriter& HeaderWriter::uint32(std::uint32_t value) {
    for (unsigned i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
}

HeaderWriter& HeaderWriter::uint64(std::uint64_t value) {
    for (unsigned i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
}

HeaderWriter& HeaderWriter::id(PropertyId value) {
    return number(static_cast<std::uint64_t>(value));
}

// Packs flags from the high bit down, so {false, true, true} gives 0x60. Unused low bits of the
// last byte are zero, and an empty vector writes nothing.
HeaderWriter& HeaderWriter::bitVector(const std::vector<bool>& flags) {
    std::uint8_t current = 0;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (flags[i]) current = static_cast<std::uint8_t>(current | (0x80u >> (i % 8)));
        if (i % 8 == 7) {
            out.push_back(current);
            current = 0;
        }
    }
    if (flags.size() % 8 != 0) out.push_back(current);
    return *this;
}

// Writes either the single byte `allDefinedValue` or a 0 byte followed by the bit vector. An empty
// list counts as all defined. With allowAllDefined false the bit vector is written even when each
// flag is set.
HeaderWriter& HeaderWriter::bitVectorOrAll(const std::vector<bool>& flags, bool allowAllDefined,
                                           std::uint8_t allDefinedValue) {
    bool all = true;
    for (bool f : flags) all = all && f;
    if (allowAllDefined && all) return byte(allDefinedValue);
    return byte(0).bitVector(flags);
}

// Values follow the flags only for CRCs that exist, so a reader needs the flags to match them to
// items. {A, none, B} becomes 0x00, 0xA0, the 4 bytes of A and the 4 bytes of B.
HeaderWriter& HeaderWriter::crcList(const CrcList& crcs, bool allowAllDefined) {
    std::vector<bool> defined;
    for (const auto& crc : crcs) defined.push_back(crc.has_value());
    bitVectorOrAll(defined, allowAllDefined);
    for (const auto& crc : crcs)
        if (crc) uint32(*crc);
    return *this;
}

HeaderWriter& HeaderWriter::externalByte(std::uint8_t value) {
    return byte(value);
}

HeaderWriter& HeaderWriter::record(std::uint64_t recordId, const Bytes& data) {
    return number(recordId).number(data.size()).raw(data);
}

// declaredSize changes only the written length, so a record can claim more or fewer bytes than
// `data` holds.
void writeRawRecord(HeaderWriter& writer, const RawRecord& record) {
    writer.number(record.id)
        .number(record.declaredSize.value_or(record.data.size()))
        .raw(record.data);
}

// The 32-byte header has the signature at 0, the version at 6 and 7, its own CRC at 8, then the
// next header's offset at 12, size at 20 and CRC at 28, with integers in little-endian order.
Bytes assembleArchive(const ArchiveLayout& layout) {
    const SignatureFields& s = layout.signature;
    std::uint8_t header[32] = {};
    for (std::size_t i = 0; i < s.signature.size(); ++i) header[i] = s.signature[i];
    header[6] = s.majorVersion;
    header[7] = s.minorVersion;
    // The offset counts from the end of the 32-byte header and leaves out `prefix`: 100 packed
    // bytes and a gap of 4 give 104.
    putLe(header + 12, s.nextHeaderOffset.value_or(layout.packedArea.size() + layout.gap.size()),
          8);
    putLe(header + 20, s.nextHeaderSize.value_or(layout.nextHeader.size()), 8);
    putLe(header + 28, s.nextHeaderCrc.value_or(referenceCrc32(layout.nextHeader)), 4);
    // Has to come last, as it covers bytes 12 to 31, which the three calls above fill in. It also
    // covers overridden values, so a wrong offset can still come with a matching CRC.
    putLe(header + 8, s.startHeaderCrc.value_or(referenceCrc32(header + 12, 20)), 4);

    Bytes archive = layout.prefix;
    archive.insert(archive.end(), header, header + 32);
    append(archive, layout.packedArea);
    append(archive, layout.gap);
    append(archive, layout.nextHeader);
    append(archive, layout.trailing);
    return archive;
}

// --- Description level ---------------------------------------------------

CoderDesc makeCoder(const Bytes& methodId, std::optional<Bytes> properties) {
    CoderDesc coder;
    coder.methodId = methodId;
    coder.properties = std::move(properties);
    return coder;
}

std::uint64_t folderTotalInputs(const FolderDesc& folder) {
    std::uint64_t total = 0;
    for (const CoderDesc& c : folder.coders) total += c.inputCount;
    return total;
}

std::uint64_t folderTotalOutputs(const FolderDesc& folder) {
    std::uint64_t total = 0;
    for (const CoderDesc& c : folder.coders) total += c.outputCount;
    return total;
}

// Inputs that no bind pair feeds read packed streams: four inputs and three pairs leave one. More
// pairs than inputs give 0 instead of wrapping around.
std::uint64_t folderPackedStreamCount(const FolderDesc& folder) {
    const std::uint64_t inputs = folderTotalInputs(folder);
    return inputs < folder.bindPairs.size() ? 0 : inputs - folder.bindPairs.size();
}

// The final output is one that no bind pair consumes. With sizes {100, 80} and output 1 bound, the
// result is 100. The scan runs from the end, so the last unbound output wins if there are several;
// 0 is returned if none is found.
std::uint64_t folderOutputSize(const FolderDesc& folder) {
    for (std::size_t i = folder.outputSizes.size(); i-- > 0;) {
        bool bound = false;
        for (const BindPairDesc& pair : folder.bindPairs) bound = bound || pair.outputIndex == i;
        if (!bound) return folder.outputSizes[i];
    }
    return 0;
}

// Writes coders, then bind pairs, then packed stream inputs. Alternatives follow their coder as a
// chain in which each record but the last is flagged as having another after it.
void writeFolderRecord(HeaderWriter& writer, const FolderDesc& folder) {
    writer.number(folder.coders.size());
    for (const CoderDesc& coder : folder.coders) {
        writeMethodRecord(writer, coder, !coder.alternatives.empty());
        for (std::size_t i = 0; i < coder.alternatives.size(); ++i)
            writeMethodRecord(writer, coder.alternatives[i], i + 1 < coder.alternatives.size());
    }
    for (const BindPairDesc& pair : folder.bindPairs)
        writer.number(pair.inputIndex).number(pair.outputIndex);
    // With exactly one packed stream, its input is the one missing from the bind pairs, so the
    // index is left out unless the description asks for it.
    if (folder.writePackedStreamInputs || folderPackedStreamCount(folder) != 1)
        for (std::uint64_t input : folder.packedStreamInputs) writer.number(input);
}

// `order` decides what is written: parts can be reordered or repeated, and one that is set but not
// listed is skipped, as is a listed one that is unset.
void writeStreamsSection(HeaderWriter& writer, const StreamsDesc& streams) {
    for (StreamsPart part : streams.order) {
        switch (part) {
            case StreamsPart::PackedStreams:
                if (streams.packedStreams) writePackedStreams(writer, *streams.packedStreams);
                break;
            case StreamsPart::Folders:
                if (streams.folders) writeFolders(writer, *streams.folders);
                break;
            case StreamsPart::Substreams:
                if (streams.substreams) writeSubstreams(writer, *streams.substreams);
                break;
        }
    }
    writeRecords(writer, streams.beforeEnd);
    writer.id(PropertyId::End);
}

// Turns fields kept per entry into records kept per property. The first loop collects one flag
// list for each property, and the records after it are written only if an entry needs them or the
// list forces them.
void writeEntryList(HeaderWriter& writer, const EntryListDesc& list) {
    const std::vector<EntryDesc>& entries = list.entries;
    writer.id(PropertyId::EntryList).number(list.countOverride.value_or(entries.size()));
    writeRecords(writer, list.leadingRecords);

    std::vector<bool> noStream;
    std::vector<bool> emptyFile;  // over the entries without a stream
    std::vector<bool> timeDefined;
    std::vector<bool> attributesDefined;
    bool anyNoStream = false;
    bool anyEmptyFile = false;
    bool anyTime = false;
    bool anyAttributes = false;
    for (const EntryDesc& e : entries) {
        noStream.push_back(!e.hasStream);
        anyNoStream = anyNoStream || !e.hasStream;
        // This list has no bit for entries with a stream, so its positions differ from entry
        // indexes. For a file with data, a directory and an empty file, noStream is written as
        // 0x60 and emptyFile, holding two flags, as 0x40.
        if (!e.hasStream) {
            emptyFile.push_back(!e.isDirectory);
            anyEmptyFile = anyEmptyFile || !e.isDirectory;
        }
        timeDefined.push_back(e.modificationTime.has_value());
        anyTime = anyTime || e.modificationTime.has_value();
        attributesDefined.push_back(e.attributes.has_value());
        anyAttributes = anyAttributes || e.attributes.has_value();
    }

    if (anyNoStream || list.writeNoStreamFlags)
        writeEntryRecord(writer, PropertyId::NoStreamFlags, HeaderWriter{}.bitVector(noStream));
    if (anyEmptyFile || list.writeEmptyFileFlags)
        writeEntryRecord(writer, PropertyId::EmptyFileFlags, HeaderWriter{}.bitVector(emptyFile));
    if (list.writeNames) {
        // Names are UTF-16 with the low byte first, each ended by two zero bytes, after one
        // external byte. A single entry named "ab" gives 7 bytes of record data.
        HeaderWriter names;
        names.externalByte();
        for (const EntryDesc& e : entries) {
            for (char16_t unit : e.name)
                names.byte(static_cast<std::uint8_t>(unit))
                    .byte(static_cast<std::uint8_t>(unit >> 8));
            names.byte(0).byte(0);
        }
        writeEntryRecord(writer, PropertyId::EntryNames, names);
    }
    if (anyTime) {
        HeaderWriter times;
        // The flags come first, then the external byte, then 8 bytes for each entry that has a
        // time. Attributes below follow the same scheme with 4-byte values.
        times.bitVectorOrAll(timeDefined, list.timesAllowAllDefined).externalByte();
        for (const EntryDesc& e : entries)
            if (e.modificationTime) times.uint64(*e.modificationTime);
        writeEntryRecord(writer, PropertyId::ModifiedTimes, times);
    }
    if (anyAttributes) {
        HeaderWriter words;
        words.bitVectorOrAll(attributesDefined, list.attributesAllowAllDefined).externalByte();
        for (const EntryDesc& e : entries)
            if (e.attributes) words.uint32(*e.attributes);
        writeEntryRecord(writer, PropertyId::AttributeWords, words);
    }
    writeRecords(writer, list.trailingRecords);
    writer.id(PropertyId::End);
}

Bytes encodeHeader(const HeaderDesc& header) {
    HeaderWriter writer;
    writer.id(PropertyId::Header);
    if (header.archiveProperties) {
        writer.id(PropertyId::ArchivePropertyList);
        writeRecords(writer, *header.archiveProperties);
        writer.id(PropertyId::End);
    }
    if (header.mainStreams) {
        writer.id(PropertyId::MainStreams);
        writeStreamsSection(writer, *header.mainStreams);
    }
    // writeEntryList() ends with an End id of its own, so one is added here only when there is no
    // list. `trailing` comes after it in both cases.
    if (header.entryList)
        writeEntryList(writer, *header.entryList);
    else
        writer.id(PropertyId::End);
    writer.raw(header.trailing);
    // `out` is a member, so returning it without the move would copy the bytes.
    return std::move(writer.out);
}

Bytes encodePackedHeader(const StreamsDesc& streams) {
    HeaderWriter writer;
    writer.id(PropertyId::PackedHeader);
    writeStreamsSection(writer, streams);
    return std::move(writer.out);
}

// The packed stream is the input itself, under a single copy coder, so folders can be made without
// a compressor.
FolderEncoder copyFolderEncoder() {
    return [](const Bytes& unpacked) {
        EncodedFolder encoded;
        encoded.folder.coders.push_back(makeCoder(MethodBytesCopy));
        encoded.folder.outputSizes.push_back(unpacked.size());
        encoded.packedStreams.push_back(unpacked);
        return encoded;
    };
}

// `packPosition` must be the place where the caller puts the returned packed streams, since the
// description points there. The optional folder CRC covers the header before packing.
PackedHeaderParts packHeader(const Bytes& plainHeader, const HeaderPacking& packing,
                             std::uint64_t packPosition) {
    EncodedFolder encoded = encodeChecked(packing.encoder, plainHeader);
    if (packing.folderCrc) encoded.folder.crc = referenceCrc32(plainHeader);

    PackedHeaderParts parts;
    PackedStreamsDesc packed;
    packed.packPosition = packPosition;
    for (const Bytes& stream : encoded.packedStreams) packed.sizes.push_back(stream.size());
    FoldersDesc folders;
    folders.folders.push_back(std::move(encoded.folder));
    parts.streams.packedStreams = std::move(packed);
    parts.streams.folders = std::move(folders);
    parts.streams.order = {StreamsPart::PackedStreams, StreamsPart::Folders};
    // Runs once the description is complete, so it can override the fields set above. The packed
    // bytes are taken from `encoded` and are not affected.
    if (packing.adjust) packing.adjust(parts.streams);
    parts.packedStreams = concatenate(encoded.packedStreams);
    return parts;
}

Bytes encodeArchive(const ArchiveDesc& archive) {
    ArchiveLayout layout;
    layout.signature = archive.signature;
    layout.prefix = archive.prefix;
    layout.packedArea = archive.packedArea;
    layout.gap = archive.gap;
    layout.trailing = archive.trailing;
    // A given plainHeader replaces the encoding of `header` and can still be packed below.
    Bytes plain = archive.plainHeader ? *archive.plainHeader : encodeHeader(archive.header);
    if (archive.headerPacking) {
        // The header's packed streams go right after packedArea, so that area's size is their
        // position. With 100 bytes there and 40 bytes of packed header, the position is 100 and
        // the next header offset is 140 plus the gap.
        PackedHeaderParts parts =
            packHeader(plain, *archive.headerPacking, archive.packedArea.size());
        append(layout.packedArea, parts.packedStreams);
        layout.nextHeader = encodePackedHeader(parts.streams);
    } else {
        layout.nextHeader = std::move(plain);
    }
    return assembleArchive(layout);
}

// --- ArchiveBuilder ------------------------------------------------------

ArchiveBuilder& ArchiveBuilder::add(EntryDesc entry, Bytes content, const EntryOptions& options) {
    // Time and attributes come from `options` alone; values already in `entry` are overwritten,
    // even by unset ones.
    entry.modificationTime = options.modificationTime;
    entry.attributes = options.attributes;
    Item item;
    item.entry = std::move(entry);
    item.content = std::move(content);
    // Only entries with a stream use up a pending folder start, so a directory added after
    // startFolder() leaves it for the next file. The encoder is copied, so later setEncoder()
    // calls do not change items already added.
    if (item.entry.hasStream) {
        item.startsFolder = nextStartsFolder;
        item.encoder = encoder;
        nextStartsFolder = false;
    }
    items.push_back(std::move(item));
    return *this;
}

ArchiveBuilder& ArchiveBuilder::addFile(std::u16string name, Bytes content, EntryOptions options) {
    EntryDesc entry;
    entry.name = std::move(name);
    return add(std::move(entry), std::move(content), options);
}

ArchiveBuilder& ArchiveBuilder::addFile(std::string_view name, Bytes content,
                                        EntryOptions options) {
    return addFile(utf16FromUtf8(name), std::move(content), options);
}

ArchiveBuilder& ArchiveBuilder::addEmptyFile(std::u16string name, EntryOptions options) {
    EntryDesc entry;
    entry.name = std::move(name);
    // Keeps the entry in the list but out of the folders: describe() does not look at the content
    // of such items.
    entry.hasStream = false;
    return add(std::move(entry), {}, options);
}

ArchiveBuilder& ArchiveBuilder::addEmptyFile(std::string_view name, EntryOptions options) {
    return addEmptyFile(utf16FromUtf8(name), options);
}

ArchiveBuilder& ArchiveBuilder::addDirectory(std::u16string name, EntryOptions options) {
    EntryDesc entry;
    entry.name = std::move(name);
    entry.hasStream = false;
    entry.isDirectory = true;
    return add(std::move(entry), {}, options);
}

ArchiveBuilder& ArchiveBuilder::addDirectory(std::string_view name, EntryOptions options) {
    return addDirectory(utf16FromUtf8(name), options);
}

// An empty `folderEncoder` keeps the current encoder. The folder begins with the next entry that
// has a stream.
ArchiveBuilder& ArchiveBuilder::startFolder(FolderEncoder folderEncoder) {
    if (folderEncoder) encoder = std::move(folderEncoder);
    nextStartsFolder = true;
    return *this;
}

// Does not start a folder. describe() uses the encoder of a folder's first item, so a change in
// mid-folder shows only from the next folder on.
ArchiveBuilder& ArchiveBuilder::setEncoder(FolderEncoder folderEncoder) {
    encoder = std::move(folderEncoder);
    return *this;
}

// 0 means no limit. The value is applied in describe(), so it also affects entries added earlier.
ArchiveBuilder& ArchiveBuilder::setFilesPerFolder(std::size_t count) {
    filesPerFolder = count;
    return *this;
}

ArchiveBuilder& ArchiveBuilder::setCrcMode(CrcMode mode) {
    crcMode = mode;
    return *this;
}

ArchiveBuilder& ArchiveBuilder::setPackedStreamCrcs(bool enabled) {
    packedStreamCrcs = enabled;
    return *this;
}

// Only stores the request. encodeArchive() does the packing, so changes a test makes to the
// description are included.
ArchiveBuilder& ArchiveBuilder::packHeader(FolderEncoder headerEncoder, bool folderCrc) {
    HeaderPacking packing;
    packing.encoder = std::move(headerEncoder);
    packing.folderCrc = folderCrc;
    headerPacking = std::move(packing);
    return *this;
}

// Leaves the builder unchanged, so it can be called again after more entries are added. Items are
// first grouped into folders, then each group is joined, encoded and described.
ArchiveDesc ArchiveBuilder::describe() const {
    ArchiveDesc archive;
    archive.headerPacking = headerPacking;

    // Stream-bearing items grouped into folders, by item index.
    std::vector<std::vector<std::size_t>> groups;
    EntryListDesc list;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        list.entries.push_back(item.entry);
        if (!item.entry.hasStream) continue;
        // A folder starts at the first stream, at an explicit start, or when the current one is
        // full: with a limit of 2, five files give folders of 2, 2 and 1.
        if (groups.empty() || item.startsFolder ||
            (filesPerFolder != 0 && groups.back().size() >= filesPerFolder))
            groups.emplace_back();
        groups.back().push_back(i);
    }

    const bool folderCrcs = crcMode == CrcMode::Folder || crcMode == CrcMode::Both;
    const bool entryCrcs = crcMode == CrcMode::Entries || crcMode == CrcMode::Both;
    if (!groups.empty()) {
        PackedStreamsDesc packed;
        CrcList packedCrcs;
        FoldersDesc folders;
        std::vector<std::uint64_t> counts;
        std::vector<std::uint64_t> sizes;
        CrcList substreamCrcs;
        bool anyCountNotOne = false;
        bool anySizes = false;
        for (const std::vector<std::size_t>& group : groups) {
            std::vector<Bytes> contents;
            for (std::size_t i : group) contents.push_back(items[i].content);
            const Bytes unpacked = concatenate(contents);
            EncodedFolder encoded = encodeChecked(items[group.front()].encoder, unpacked);
            if (folderCrcs) encoded.folder.crc = referenceCrc32(unpacked);
            // Sizes, CRCs and bytes are appended in the same order, so a stream's place follows
            // from the sizes before it.
            for (const Bytes& stream : encoded.packedStreams) {
                packed.sizes.push_back(stream.size());
                packedCrcs.push_back(referenceCrc32(stream));
                append(archive.packedArea, stream);
            }
            folders.folders.push_back(std::move(encoded.folder));

            counts.push_back(group.size());
            anyCountNotOne = anyCountNotOne || group.size() != 1;
            // The last size is left out because it is the folder's output size less the others:
            // contents of 5, 3 and 8 bytes write 5 and 3, and 16 - 8 gives the last.
            for (std::size_t k = 0; k + 1 < group.size(); ++k) {
                sizes.push_back(items[group[k]].content.size());
                anySizes = true;
            }
            // A sole substream of a folder with a CRC takes the folder's CRC.
            const bool knownFromFolder = folderCrcs && group.size() == 1;
            // In Entries mode folders have no CRC, so a sole substream needs its own here. In Both
            // mode, folders of one and two files give two values, both for the second folder.
            if (entryCrcs && !knownFromFolder)
                for (std::size_t i : group)
                    substreamCrcs.push_back(referenceCrc32(items[i].content));
        }
        if (packedStreamCrcs) packed.crcs = std::move(packedCrcs);

        SubstreamsDesc substreams;
        // Left unset when each folder has exactly one substream, and then no counts record is
        // written.
        if (anyCountNotOne) substreams.counts = std::move(counts);
        if (anySizes) substreams.sizes = std::move(sizes);
        if (entryCrcs) substreams.crcs = std::move(substreamCrcs);

        StreamsDesc streams;
        streams.packedStreams = std::move(packed);
        streams.folders = std::move(folders);
        streams.substreams = std::move(substreams);
        archive.header.mainStreams = std::move(streams);
    }
    // Without items neither streams nor list are set, and encodeHeader() closes the header with
    // its own End id.
    if (!items.empty()) archive.header.entryList = std::move(list);
    return archive;
}

}  // namespace qv::test
