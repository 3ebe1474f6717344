/*
 * Parses an archive header, a tree of numbered records, into the catalog, names and entry list of
 * an ArchiveDatabase. readHeader drives it: the streams section comes first and fills the
 * packed-stream tables, the folders and a temporary table of substream sizes and CRCs, which
 * readEntryList then deals out to the entries that have data. Everything is read through one
 * HeaderCursor, over either a buffer in memory or a source that delivers the header in pieces, and
 * it only moves forward. Tables go into the database as they are built, so a failed parse leaves a
 * partly filled database behind, while temporary tables are freed on either outcome.
 */
#include "archive/header_parser.h"

#include <cstring>

namespace qv {

namespace {

// Evaluates the expression once and leaves the enclosing function on any code but Ok. Because it
// returns directly, a function that holds temporary memory in locals has to keep the code in a
// variable, free the memory, and only then use this.
#define QV_TRY(expr)                                                          \
    do {                                                                      \
        if (const ResultCode rc_ = (expr); rc_ != ResultCode::Ok) return rc_; \
    } while (false)

// Ids use the same variable-length encoding as sizes, so an id may take more than one byte.
ResultCode readPropertyId(HeaderCursor& cursor, std::uint64_t& id) {
    return readNumber(cursor, id);
}

// The comparison is made in 64 bits, so a large unknown id is not cut down to a value that happens
// to match a known one.
bool isId(std::uint64_t id, PropertyId expected) {
    return id == static_cast<std::uint64_t>(expected);
}

// Expects the id to be consumed already: what follows is a size and then that many bytes. A size
// beyond the end of the header fails in skipBytes before anything is passed over.
ResultCode skipRecord(HeaderCursor& cursor) {
    std::uint64_t size = 0;
    QV_TRY(readNumber(cursor, size));
    return skipBytes(cursor, size);
}

// Moves to a record that has to be present and leaves the cursor just after its id. Other records
// on the way are dropped, but End means the required record is missing, which makes the archive
// invalid.
ResultCode skipUntil(HeaderCursor& cursor, PropertyId wanted) {
    for (;;) {
        std::uint64_t id = 0;
        QV_TRY(readPropertyId(cursor, id));
        if (isId(id, wanted)) return ResultCode::Ok;
        if (isId(id, PropertyId::End)) return ResultCode::ArchiveError;
        QV_TRY(skipRecord(cursor));
    }
}

// The property list carries nothing the parser uses, so each record is passed over by its size.
// Unlike skipUntil, End is the normal way out here.
ResultCode skipArchiveProperties(HeaderCursor& cursor) {
    for (;;) {
        std::uint64_t id = 0;
        QV_TRY(readPropertyId(cursor, id));
        if (isId(id, PropertyId::End)) return ResultCode::Ok;
        QV_TRY(skipRecord(cursor));
    }
}

// One byte says whether a table follows in place. Any value but 0 means that it does not, and such
// archives are refused as Unsupported rather than damaged.
ResultCode expectInlineData(HeaderCursor& cursor) {
    std::uint8_t external = 0;
    QV_TRY(readByte(cursor, external));
    return external == 0 ? ResultCode::Ok : ResultCode::Unsupported;
}

// A table of n flag bytes, most significant bit of each header byte first.
// `flags` is stored by the caller's owner before anything else can fail.
ResultCode readBitVector(HeaderCursor& cursor, std::uint32_t n, std::uint8_t*& flags,
                         Allocator& allocator) {
    // Cleared first so that the caller can free the pointer whatever the result; with n == 0 it
    // stays null and no header byte is consumed.
    flags = nullptr;
    if (n == 0) return ResultCode::Ok;
    flags = allocArray<std::uint8_t>(allocator, n);
    if (flags == nullptr) return ResultCode::OutOfMemory;
    std::uint8_t byte = 0;
    std::uint8_t mask = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        // An empty mask means that the current byte is used up, so a byte is read only when a flag
        // needs it. Ten flags take two bytes; a first byte of 0xA0 gives 1, 0, 1, 0, 0, 0, 0, 0,
        // and the low six bits of the second are ignored.
        if (mask == 0) {
            QV_TRY(readByte(cursor, byte));
            mask = 0x80;
        }
        flags[i] = (byte & mask) != 0 ? 1 : 0;
        mask = static_cast<std::uint8_t>(mask >> 1);
    }
    return ResultCode::Ok;
}

// A leading byte other than 0 states that all n items are flagged and no bits follow; 0 means that
// a bit vector comes next. The leading byte is consumed even when n is 0.
ResultCode readBitVectorOrAll(HeaderCursor& cursor, std::uint32_t n, std::uint8_t*& flags,
                              Allocator& allocator) {
    flags = nullptr;
    std::uint8_t allDefined = 0;
    QV_TRY(readByte(cursor, allDefined));
    if (allDefined == 0) return readBitVector(cursor, n, flags, allocator);
    if (n == 0) return ResultCode::Ok;
    flags = allocArray<std::uint8_t>(allocator, n);
    if (flags == nullptr) return ResultCode::OutOfMemory;
    std::memset(flags, 1, n);
    return ResultCode::Ok;
}

// Flags and CRCs over n items; unflagged CRCs are 0.
ResultCode readCrcList(HeaderCursor& cursor, std::uint32_t n, std::uint8_t*& flags,
                       std::uint32_t*& crcs, Allocator& allocator) {
    // Both outputs are null or owned by the caller on every path, including failures, so the
    // caller has to free or store them before it looks at the result.
    crcs = nullptr;
    QV_TRY(readBitVectorOrAll(cursor, n, flags, allocator));
    if (n == 0) return ResultCode::Ok;
    crcs = allocArray<std::uint32_t>(allocator, n);
    if (crcs == nullptr) return ResultCode::OutOfMemory;
    for (std::uint32_t i = 0; i < n; ++i) {
        crcs[i] = 0;
        // Only flagged items have a value in the header. With flags 1, 0, 1 eight bytes are read,
        // and the middle CRC keeps its 0.
        if (flags[i] != 0) QV_TRY(readUInt32(cursor, crcs[i]));
    }
    return ResultCode::Ok;
}

// Resets the pointers and the count together, so that the catalog never announces streams whose
// tables are gone and a repeated section can start afresh.
void freePackedTables(ArchiveCatalog& catalog, Allocator& allocator) {
    freeBytes(allocator, catalog.packedSizes);
    freeBytes(allocator, catalog.packedCrcDefined);
    freeBytes(allocator, catalog.packedCrcs);
    catalog.packedSizes = nullptr;
    catalog.packedCrcDefined = nullptr;
    catalog.packedCrcs = nullptr;
    catalog.packedStreamCount = 0;
}

// The contents of the folders are released before the array that holds them. This also works on a
// folder that was only partly read, because readFolders and readFolder set up empty fields before
// they fill them.
void freeFolders(ArchiveCatalog& catalog, Allocator& allocator) {
    if (catalog.folders != nullptr) {
        for (std::uint32_t i = 0; i < catalog.folderCount; ++i)
            folderFree(catalog.folders[i], allocator);
    }
    freeBytes(allocator, catalog.folders);
    catalog.folders = nullptr;
    catalog.folderCount = 0;
}

ResultCode readPackedStreams(HeaderCursor& cursor, std::uint64_t& packPosition,
                             ArchiveCatalog& catalog, Allocator& allocator) {
    // A repeated sub-section replaces the earlier one.
    freePackedTables(catalog, allocator);
    // Stored as the header gives it. readHeader later adds the start of the archive body, once the
    // whole streams section has been read.
    QV_TRY(readNumber(cursor, packPosition));
    std::uint32_t count = 0;
    QV_TRY(readCount(cursor, count));
    QV_TRY(skipUntil(cursor, PropertyId::Sizes));
    // Every size takes at least one byte: refuse before allocating for a
    // count that the header cannot hold.
    QV_TRY(requireHeaderBytes(cursor, count));
    if (count != 0) {
        catalog.packedSizes = allocArray<std::uint64_t>(allocator, count);
        if (catalog.packedSizes == nullptr) return ResultCode::OutOfMemory;
        catalog.packedStreamCount = count;
        // Zeroed before the first read, so that a header that breaks off in the middle leaves
        // defined values in the catalog.
        for (std::uint32_t i = 0; i < count; ++i) catalog.packedSizes[i] = 0;
        for (std::uint32_t i = 0; i < count; ++i)
            QV_TRY(readNumber(cursor, catalog.packedSizes[i]));
    }
    for (;;) {
        std::uint64_t id = 0;
        QV_TRY(readPropertyId(cursor, id));
        if (isId(id, PropertyId::End)) {
            // Without a Crcs record the tables are still made, with no stream flagged. So after
            // success either there are no packed streams or all three tables exist.
            if (catalog.packedCrcDefined == nullptr && count != 0) {
                freeBytes(allocator, catalog.packedCrcs);
                catalog.packedCrcs = nullptr;
                catalog.packedCrcDefined = allocArray<std::uint8_t>(allocator, count);
                if (catalog.packedCrcDefined == nullptr) return ResultCode::OutOfMemory;
                std::memset(catalog.packedCrcDefined, 0, count);
                catalog.packedCrcs = allocArray<std::uint32_t>(allocator, count);
                if (catalog.packedCrcs == nullptr) return ResultCode::OutOfMemory;
                std::memset(catalog.packedCrcs, 0, sizeof(std::uint32_t) * count);
            }
            return ResultCode::Ok;
        }
        if (isId(id, PropertyId::Crcs)) {
            // A second Crcs record replaces the first. The pointers are cleared before the new
            // read so that a failure in between cannot leave freed memory in the catalog.
            freeBytes(allocator, catalog.packedCrcDefined);
            freeBytes(allocator, catalog.packedCrcs);
            catalog.packedCrcDefined = nullptr;
            catalog.packedCrcs = nullptr;
            // Each table is stored in the catalog as soon as it exists.
            std::uint8_t* flags = nullptr;
            std::uint32_t* crcs = nullptr;
            // The result is held back until both tables are in the catalog; returning at once
            // would lose a flags table whose CRCs then failed to read.
            const ResultCode rc = readCrcList(cursor, count, flags, crcs, allocator);
            catalog.packedCrcDefined = flags;
            catalog.packedCrcs = crcs;
            QV_TRY(rc);
            continue;
        }
        QV_TRY(skipRecord(cursor));
    }
}

// Reads one folder: its coders, the pairs that connect them, and the inputs fed from packed
// streams. Each array is initialised before its count is set in the folder, so folderFree can
// release the folder after a failure at any point. The folder has to be empty on entry, as old
// pointers are overwritten.
ResultCode readFolder(HeaderCursor& cursor, Folder& folder, Allocator& allocator) {
    std::uint32_t coderCount = 0;
    QV_TRY(readCount(cursor, coderCount));
    if (coderCount > MaxCodersPerFolder) return ResultCode::Unsupported;
    if (coderCount != 0) {
        folder.coders = allocArray<CoderInfo>(allocator, coderCount);
        if (folder.coders == nullptr) return ResultCode::OutOfMemory;
        for (std::uint32_t i = 0; i < coderCount; ++i) {
            folder.coders[i] =
                CoderInfo{.inputCount = 1, .outputCount = 1, .methodId = 0, .properties = {}};
            // Done for all coders before the first one is read, so that coders not yet reached
            // hold valid empty buffers if reading stops early.
            byteBufferInit(folder.coders[i].properties);
        }
        folder.coderCount = coderCount;
    }
    std::uint32_t totalIn = 0;
    std::uint32_t totalOut = 0;
    for (std::uint32_t i = 0; i < coderCount; ++i) {
        CoderInfo& coder = folder.coders[i];
        std::uint8_t flags = 0;
        QV_TRY(readByte(cursor, flags));
        // The low four bits give the length of the method id, 0x10 says that stream counts follow,
        // 0x20 that properties follow, and 0x80 that an alternative description comes after this
        // one. For example 0x23 is a three-byte id with properties and the default of one input
        // and one output.
        const std::uint32_t idLength = flags & 0x0Fu;
        std::uint8_t idBytes[15] = {};
        // The length can reach 15, which is why the buffer has 15 bytes. All of them are consumed
        // before a length above 8 is refused, since the id has to fit in 64 bits.
        for (std::uint32_t b = 0; b < idLength; ++b) QV_TRY(readByte(cursor, idBytes[b]));
        if (idLength > 8) return ResultCode::Unsupported;
        MethodId id = 0;
        // The first byte is the most significant: the bytes 03 01 01 become 0x030101.
        for (std::uint32_t b = 0; b < idLength; ++b) id = id << 8 | idBytes[b];
        coder.methodId = id;
        if ((flags & 0x10) != 0) {
            QV_TRY(readCount(cursor, coder.inputCount));
            QV_TRY(readCount(cursor, coder.outputCount));
            if (coder.inputCount > MaxStreamsPerCoder || coder.outputCount > MaxStreamsPerCoder)
                return ResultCode::Unsupported;
        }
        if ((flags & 0x20) != 0) {
            std::uint64_t size = 0;
            QV_TRY(readNumber(cursor, size));
            if (size > UINT32_MAX) return ResultCode::Unsupported;
            // Checked before the buffer is allocated, so that a few header bytes cannot ask for a
            // huge property block.
            QV_TRY(requireHeaderBytes(cursor, size));
            if (!byteBufferAllocate(coder.properties, static_cast<std::uint32_t>(size), allocator))
                return ResultCode::OutOfMemory;
            for (std::uint32_t b = 0; b < coder.properties.size; ++b)
                QV_TRY(readByte(cursor, coder.properties.data[b]));
        }
        // Alternative descriptions of the same coder are parsed only to find where they end; the
        // first description is the one kept. Each pass overwrites flags with those of the new
        // description, whose own 0x80 bit decides whether another follows.
        while ((flags & 0x80) != 0) {
            QV_TRY(readByte(cursor, flags));
            QV_TRY(skipBytes(cursor, flags & 0x0Fu));
            if ((flags & 0x10) != 0) {
                std::uint32_t dropped = 0;
                QV_TRY(readCount(cursor, dropped));
                QV_TRY(readCount(cursor, dropped));
            }
            if ((flags & 0x20) != 0) {
                std::uint64_t size = 0;
                QV_TRY(readNumber(cursor, size));
                QV_TRY(skipBytes(cursor, size));
            }
        }
        totalIn += coder.inputCount;
        totalOut += coder.outputCount;
    }
    if (totalOut == 0) return ResultCode::Unsupported;
    // One output is the folder's result and each other output feeds an input, so the number of
    // pairs is not stored but derived. A coder with four inputs and one output plus three simple
    // coders gives 7 inputs and 4 outputs, hence 3 pairs and 7 - 3 = 4 packed streams.
    const std::uint32_t bindPairCount = totalOut - 1;
    if (bindPairCount != 0) {
        folder.bindPairs = allocArray<BindPair>(allocator, bindPairCount);
        if (folder.bindPairs == nullptr) return ResultCode::OutOfMemory;
        for (std::uint32_t i = 0; i < bindPairCount; ++i) folder.bindPairs[i] = BindPair{0, 0};
        folder.bindPairCount = bindPairCount;
        for (std::uint32_t i = 0; i < bindPairCount; ++i) {
            QV_TRY(readCount(cursor, folder.bindPairs[i].inputIndex));
            QV_TRY(readCount(cursor, folder.bindPairs[i].outputIndex));
        }
    }
    // Guards the unsigned subtraction below, which would wrap to a huge packed count.
    if (totalIn < bindPairCount) return ResultCode::Unsupported;
    const std::uint32_t packedCount = totalIn - bindPairCount;
    if (packedCount != 0) {
        folder.packedStreamInputs = allocArray<std::uint32_t>(allocator, packedCount);
        if (folder.packedStreamInputs == nullptr) return ResultCode::OutOfMemory;
        for (std::uint32_t i = 0; i < packedCount; ++i) folder.packedStreamInputs[i] = 0;
        folder.packedStreamCount = packedCount;
    }
    // With a single packed stream the header does not say which input it feeds, because it is the
    // one input that no pair names. With several, their inputs are listed in order.
    if (packedCount == 1) {
        std::uint32_t i = 0;
        while (i < totalIn && findBindPairByInput(folder, i) >= 0) ++i;
        if (i == totalIn) return ResultCode::Unsupported;
        folder.packedStreamInputs[0] = i;
    } else {
        for (std::uint32_t k = 0; k < packedCount; ++k)
            QV_TRY(readCount(cursor, folder.packedStreamInputs[k]));
    }
    return ResultCode::Ok;
}

ResultCode readFolders(HeaderCursor& cursor, ArchiveCatalog& catalog, SubstreamTables& tables,
                       Allocator& mainAllocator, Allocator& tempAllocator) {
    // A repeated sub-section replaces the earlier folders and what was
    // derived from them.
    freeFolders(catalog, mainAllocator);
    substreamTablesFree(tables, tempAllocator);
    QV_TRY(skipUntil(cursor, PropertyId::FolderRecords));
    std::uint32_t count = 0;
    QV_TRY(readCount(cursor, count));
    QV_TRY(expectInlineData(cursor));
    // Every folder record takes at least a byte. Records are made only for
    // as many folders as bytes follow: a larger count fails when the header
    // ends after them, and a record among them may fail first.
    std::uint32_t readable = 0;
    // A count from the header can be far larger than the header itself, so the array is sized by
    // the bytes that can really be delivered.
    QV_TRY(bufferHeaderBytes(cursor, count, readable));
    if (readable != 0) {
        catalog.folders = allocArray<Folder>(mainAllocator, readable);
        if (catalog.folders == nullptr) return ResultCode::OutOfMemory;
        // All folders are made empty before the count is published, because freeFolders walks
        // every one of them even if reading stops at the first.
        for (std::uint32_t f = 0; f < readable; ++f) catalog.folders[f] = Folder{};
        catalog.folderCount = readable;
    }
    for (std::uint32_t f = 0; f < readable; ++f)
        QV_TRY(readFolder(cursor, catalog.folders[f], mainAllocator));
    // From here on readable equals count, which lets the loops below index the folders by count.
    if (readable < count) return ResultCode::ArchiveError;
    QV_TRY(skipUntil(cursor, PropertyId::OutputSizes));
    for (std::uint32_t f = 0; f < count; ++f) {
        Folder& folder = catalog.folders[f];
        // Sizes follow for each output of each coder, not just for the folder's final one.
        // readFolder refuses a folder without outputs, so n is at least 1.
        const std::uint32_t n = totalOutputCount(folder);
        folder.outputSizes = allocArray<std::uint64_t>(mainAllocator, n);
        if (folder.outputSizes == nullptr) return ResultCode::OutOfMemory;
        for (std::uint32_t i = 0; i < n; ++i) folder.outputSizes[i] = 0;
        for (std::uint32_t i = 0; i < n; ++i) QV_TRY(readNumber(cursor, folder.outputSizes[i]));
    }
    for (;;) {
        std::uint64_t id = 0;
        QV_TRY(readPropertyId(cursor, id));
        if (isId(id, PropertyId::End)) return ResultCode::Ok;
        if (isId(id, PropertyId::Crcs)) {
            // These lists are temporary: their values are copied into the folders, and both are
            // freed before the result is checked, so a failed read leaks nothing.
            std::uint8_t* flags = nullptr;
            std::uint32_t* crcs = nullptr;
            const ResultCode rc = readCrcList(cursor, count, flags, crcs, tempAllocator);
            if (rc == ResultCode::Ok) {
                for (std::uint32_t f = 0; f < count; ++f) {
                    catalog.folders[f].outputCrcDefined = flags[f];
                    catalog.folders[f].outputCrc = crcs[f];
                }
            }
            freeBytes(tempAllocator, flags);
            freeBytes(tempAllocator, crcs);
            QV_TRY(rc);
            continue;
        }
        QV_TRY(skipRecord(cursor));
    }
}

// A single substream is the folder's whole output, so the folder's CRC serves for it as well and
// the header does not repeat it.
bool hasKnownCrc(const Folder& folder) {
    return folder.substreamCount == 1 && folder.outputCrcDefined != 0;
}

// Works out how each folder's output is divided into substreams and fills the temporary tables,
// one row per substream in folder order. The folders and their output sizes have to be read before
// this, since the counts, the last sizes and some CRCs come from them.
ResultCode readSubstreams(HeaderCursor& cursor, ArchiveCatalog& catalog, SubstreamTables& tables,
                          Allocator& allocator) {
    substreamTablesFree(tables, allocator);
    std::uint64_t total = catalog.folderCount;
    // Without a SubstreamCounts record each folder counts as a single substream, which is why
    // total starts at the number of folders.
    for (std::uint32_t f = 0; f < catalog.folderCount; ++f) catalog.folders[f].substreamCount = 1;
    std::uint64_t id = 0;
    for (;;) {
        QV_TRY(readPropertyId(cursor, id));
        if (isId(id, PropertyId::SubstreamCounts)) {
            // The sum is kept in 64 bits because many 32-bit counts are added; it is compared with
            // the 32-bit limit before it is used as a table size.
            total = 0;
            for (std::uint32_t f = 0; f < catalog.folderCount; ++f) {
                QV_TRY(readCount(cursor, catalog.folders[f].substreamCount));
                total += catalog.folders[f].substreamCount;
            }
            continue;
        }
        // The loop stops with this id still held in `id`: the code below uses it to tell whether
        // sizes follow and, if not, handles it as the first record after them.
        if (isId(id, PropertyId::Sizes) || isId(id, PropertyId::Crcs) || isId(id, PropertyId::End))
            break;
        QV_TRY(skipRecord(cursor));
    }
    const bool haveSizes = isId(id, PropertyId::Sizes);
    // Sizes are listed for all but one substream of each folder, one byte at
    // least each; a total the header cannot hold is refused before allocating.
    std::uint64_t listed = 0;
    for (std::uint32_t f = 0; f < catalog.folderCount; ++f) {
        const std::uint32_t n = catalog.folders[f].substreamCount;
        // Only a folder that is split needs listed sizes, so a missing Sizes record is acceptable
        // as long as no folder has more than one substream.
        if (n > 1 && !haveSizes) return ResultCode::ArchiveError;
        if (n > 1) listed += n - 1;
    }
    if (total > UINT32_MAX) return ResultCode::ArchiveError;
    QV_TRY(requireHeaderBytes(cursor, listed));
    if (total != 0) {
        tables.sizes = allocArray<std::uint64_t>(allocator, total);
        if (tables.sizes == nullptr) return ResultCode::OutOfMemory;
        tables.substreamCrcDefined = allocArray<std::uint8_t>(allocator, total);
        if (tables.substreamCrcDefined == nullptr) return ResultCode::OutOfMemory;
        tables.crcs = allocArray<std::uint32_t>(allocator, total);
        if (tables.crcs == nullptr) return ResultCode::OutOfMemory;
        tables.count = static_cast<std::uint32_t>(total);
        std::memset(tables.substreamCrcDefined, 0, tables.count);
        std::memset(tables.crcs, 0, sizeof(std::uint32_t) * tables.count);
    }
    std::uint32_t k = 0;
    for (std::uint32_t f = 0; f < catalog.folderCount; ++f) {
        const Folder& folder = catalog.folders[f];
        const std::uint32_t n = folder.substreamCount;
        if (n == 0) continue;
        std::uint64_t sum = 0;
        // Starts at 1 because the last size of a folder is not in the header; it is what the
        // listed ones leave over. For a folder of 100 bytes with three substreams, 30 and 50 are
        // read and 20 is derived. With one substream nothing is read and it gets the whole output.
        for (std::uint32_t j = 1; j < n; ++j) {
            std::uint64_t size = 0;
            QV_TRY(readNumber(cursor, size));
            tables.sizes[k++] = size;
            sum += size;
        }
        tables.sizes[k++] = folderOutputSize(folder) - sum;
    }
    // After sizes the next id has to be fetched. Without them the id that ended the first loop has
    // not been handled yet, and reading another would lose it.
    if (haveSizes) QV_TRY(readPropertyId(cursor, id));

    // Number of CRCs that a Crcs record covers: substreams whose folder CRC already settles them
    // are left out. A folder with one substream and a CRC, followed by a folder of three
    // substreams, gives 3, not 4.
    std::uint64_t needed = 0;
    for (std::uint32_t f = 0; f < catalog.folderCount; ++f)
        if (!hasKnownCrc(catalog.folders[f])) needed += catalog.folders[f].substreamCount;
    for (;;) {
        if (isId(id, PropertyId::End)) return ResultCode::Ok;
        if (isId(id, PropertyId::Crcs)) {
            std::uint8_t* flags = nullptr;
            std::uint32_t* crcs = nullptr;
            // needed <= total, which fits in 32 bits.
            const ResultCode rc =
                readCrcList(cursor, static_cast<std::uint32_t>(needed), flags, crcs, allocator);
            if (rc == ResultCode::Ok) {
                // Every Crcs record fills the table from its start.
                std::uint32_t out = 0;
                // j follows the list read from the record and out follows the full table. They
                // drift apart by one at each folder whose CRC is already known, because such a
                // folder takes a row but no item of the list.
                std::uint32_t j = 0;
                for (std::uint32_t f = 0; f < catalog.folderCount; ++f) {
                    const Folder& folder = catalog.folders[f];
                    if (hasKnownCrc(folder)) {
                        tables.substreamCrcDefined[out] = 1;
                        tables.crcs[out] = folder.outputCrc;
                        ++out;
                        continue;
                    }
                    for (std::uint32_t s = 0; s < folder.substreamCount; ++s, ++out, ++j) {
                        tables.substreamCrcDefined[out] = flags[j];
                        tables.crcs[out] = crcs[j];
                    }
                }
            }
            freeBytes(allocator, flags);
            freeBytes(allocator, crcs);
            QV_TRY(rc);
        } else {
            QV_TRY(skipRecord(cursor));
        }
        // Both branches have consumed their record completely, so the cursor stands at the next
        // id.
        QV_TRY(readPropertyId(cursor, id));
    }
}

// Entry-list scratch tables, one flag byte per item (temp allocator).
struct EntryScratch {
    // One flag per entry, 1 for an entry without data; null if the header has no such record.
    std::uint8_t* noStreamFlags;
    std::uint32_t noStreamFlagCount;
    // Indexed by position among the entries without data, not by entry number: with the second and
    // fifth entries lacking data, flag 1 belongs to the fifth.
    std::uint8_t* emptyFileFlags;
    std::uint32_t emptyFileFlagCount;
};

// Splits the names, two-byte units each ended by a zero unit, into one offset per entry, counted
// in units rather than bytes. A final offset marks the end, so the length of name i, terminator
// included, is offsets[i + 1] - offsets[i]. Names of one and two units give 0, 2, 5. A missing
// terminator or units left after the last name are errors.
ResultCode buildNameOffsets(const std::uint8_t* bytes, std::uint32_t unitCount,
                            std::uint32_t entryCount, std::uint32_t* offsets) {
    std::uint32_t pos = 0;
    for (std::uint32_t i = 0; i < entryCount; ++i) {
        offsets[i] = pos;
        for (;;) {
            if (pos >= unitCount) return ResultCode::ArchiveError;
            const bool zero = bytes[2 * pos] == 0 && bytes[2 * pos + 1] == 0;
            ++pos;
            if (zero) break;
        }
    }
    offsets[entryCount] = pos;
    return pos == unitCount ? ResultCode::Ok : ResultCode::ArchiveError;
}

ResultCode readEntryNames(HeaderCursor& cursor, std::uint64_t size, ArchiveDatabase& database,
                          Allocator& allocator) {
    QV_TRY(expectInlineData(cursor));
    if (size == 0) return ResultCode::ArchiveError;
    // The record size includes the inline byte that was just read. What is left has to be an even
    // number of bytes, as each unit takes two.
    const std::uint64_t namesSize = size - 1;
    if ((namesSize & 1) != 0) return ResultCode::ArchiveError;
    // The record size was checked against the header, so namesSize fits.
    QV_TRY(requireHeaderBytes(cursor, namesSize));
    const std::uint32_t entryCount = database.catalog.entryCount;
    // A repeated names record replaces the earlier one.
    byteBufferFree(database.names, allocator);
    // The old offsets go together with the old names, so that a failure further down cannot leave
    // offsets that refer to names no longer there.
    freeBytes(allocator, database.nameOffsets);
    database.nameOffsets = nullptr;
    if (!byteBufferAllocate(database.names, static_cast<std::uint32_t>(namesSize), allocator))
        return ResultCode::OutOfMemory;
    // One more than the entries, for the end offset; the sum is made in 64 bits so that it cannot
    // wrap.
    database.nameOffsets = allocArray<std::uint32_t>(allocator, std::uint64_t{entryCount} + 1);
    if (database.nameOffsets == nullptr) return ResultCode::OutOfMemory;
    QV_TRY(readBytes(cursor, database.names.data, namesSize));
    const ResultCode rc =
        buildNameOffsets(database.names.data, static_cast<std::uint32_t>(namesSize / 2), entryCount,
                         database.nameOffsets);
    if (rc != ResultCode::Ok) {
        // Never leave a table that does not describe the names.
        freeBytes(allocator, database.nameOffsets);
        database.nameOffsets = nullptr;
    }
    return rc;
}

// Reads ModifiedTimes (8-byte values) or AttributeWords (4-byte values).
ResultCode readEntryValues(HeaderCursor& cursor, ArchiveCatalog& catalog, bool times,
                           Allocator& tempAllocator) {
    std::uint8_t* defined = nullptr;
    // The result is kept in rc rather than returned through QV_TRY, because the flags have to be
    // freed on every path.
    ResultCode rc = readBitVectorOrAll(cursor, catalog.entryCount, defined, tempAllocator);
    if (rc == ResultCode::Ok) rc = expectInlineData(cursor);
    for (std::uint32_t i = 0; rc == ResultCode::Ok && i < catalog.entryCount; ++i) {
        FileEntry& entry = catalog.entries[i];
        const std::uint8_t flag = defined != nullptr ? defined[i] : 0;
        if (times) {
            // Entries without a value are reset too, so a repeated record replaces the earlier
            // values completely.
            entry.modificationTimeDefined = flag;
            entry.modificationTime = 0;
        } else {
            entry.attributesDefined = flag;
            entry.attributes = 0;
        }
        if (flag == 0) continue;
        std::uint32_t low = 0;
        rc = readUInt32(cursor, low);
        if (rc != ResultCode::Ok) break;
        if (!times) {
            entry.attributes = low;
            continue;
        }
        std::uint32_t high = 0;
        rc = readUInt32(cursor, high);
        // A time is stored as two 32-bit halves, low half first. If the high half cannot be read,
        // the loop ends on rc before the next entry.
        entry.modificationTime = std::uint64_t{high} << 32 | low;
    }
    freeBytes(tempAllocator, defined);
    return rc;
}

// The records of an entry list that has more entries than substreams and too
// few bytes left for their no-stream flags. The list cannot be read in full,
// so the records are read only as far as reading them for every entry would
// get before its first failure, and that failure is returned.
ResultCode readUndescribedEntryList(HeaderCursor& cursor) {
    for (;;) {
        std::uint64_t id = 0;
        QV_TRY(readPropertyId(cursor, id));
        if (isId(id, PropertyId::End)) return ResultCode::ArchiveError;  // entries without streams
        std::uint64_t size = 0;
        QV_TRY(readNumber(cursor, size));
        QV_TRY(requireHeaderBytes(cursor, size));
        if (isId(id, PropertyId::NoStreamFlags)) return ResultCode::ArchiveError;
        if (isId(id, PropertyId::EmptyFileFlags)) continue;  // flags for no entry: none read
        if (isId(id, PropertyId::EntryNames)) {
            QV_TRY(expectInlineData(cursor));
            return ResultCode::ArchiveError;  // fewer names than entries
        }
        if (isId(id, PropertyId::ModifiedTimes) || isId(id, PropertyId::AttributeWords)) {
            std::uint8_t allDefined = 0;
            QV_TRY(readByte(cursor, allDefined));
            if (allDefined != 0) QV_TRY(expectInlineData(cursor));
            return ResultCode::ArchiveError;  // the flags or the values do not fit
        }
        QV_TRY(skipBytes(cursor, size));
    }
}

// Reads the entry records in whatever order they come, then joins them with the substream tables
// in one last pass. The scratch flags belong to readHeader, which frees them after success and
// failure alike, so this function may return from anywhere.
ResultCode readEntryList(HeaderCursor& cursor, ArchiveDatabase& database, EntryScratch& scratch,
                         const SubstreamTables& tables, Allocator& mainAllocator,
                         Allocator& tempAllocator) {
    ArchiveCatalog& catalog = database.catalog;
    std::uint32_t entryCount = 0;
    QV_TRY(readCount(cursor, entryCount));
    // Entries beyond the substreams need no-stream flags, one bit each. A
    // count the header cannot describe so gets no table.
    if (entryCount > tables.count) {
        std::uint32_t available = 0;
        // Rounded down, so this refuses only counts that certainly cannot be described. With 3
        // substreams and 1000 entries at least 125 bytes must follow; with 7 entries the check
        // asks for none and the flag reader finds any shortage itself.
        QV_TRY(bufferHeaderBytes(cursor, entryCount / 8, available));
        if (available < entryCount / 8) return readUndescribedEntryList(cursor);
    }
    if (entryCount != 0) {
        catalog.entries = allocArray<FileEntry>(mainAllocator, entryCount);
        if (catalog.entries == nullptr) return ResultCode::OutOfMemory;
        for (std::uint32_t i = 0; i < entryCount; ++i) {
            catalog.entries[i] = FileEntry{};
            catalog.entries[i].hasStream = 1;
        }
        catalog.entryCount = entryCount;
    }
    std::uint32_t noStreamCount = 0;
    for (;;) {
        std::uint64_t id = 0;
        QV_TRY(readPropertyId(cursor, id));
        if (isId(id, PropertyId::End)) break;
        std::uint64_t size = 0;
        QV_TRY(readNumber(cursor, size));
        // Makes sure of the whole body before any table is allocated for it. The branches below
        // then read or skip it themselves.
        QV_TRY(requireHeaderBytes(cursor, size));
        if (isId(id, PropertyId::NoStreamFlags)) {
            freeBytes(tempAllocator, scratch.noStreamFlags);
            scratch.noStreamFlagCount = 0;
            QV_TRY(readBitVector(cursor, entryCount, scratch.noStreamFlags, tempAllocator));
            scratch.noStreamFlagCount = entryCount;
            // Counted afresh, as a repeated record replaces the flags. The count also sets the
            // length of the empty-file flags, so those can only be read properly after this
            // record.
            noStreamCount = 0;
            for (std::uint32_t i = 0; i < entryCount; ++i)
                noStreamCount += scratch.noStreamFlags[i];
        } else if (isId(id, PropertyId::EmptyFileFlags)) {
            freeBytes(tempAllocator, scratch.emptyFileFlags);
            scratch.emptyFileFlagCount = 0;
            QV_TRY(readBitVector(cursor, noStreamCount, scratch.emptyFileFlags, tempAllocator));
            scratch.emptyFileFlagCount = noStreamCount;
        } else if (isId(id, PropertyId::EntryNames)) {
            QV_TRY(readEntryNames(cursor, size, database, mainAllocator));
        } else if (isId(id, PropertyId::ModifiedTimes)) {
            QV_TRY(readEntryValues(cursor, catalog, true, tempAllocator));
        } else if (isId(id, PropertyId::AttributeWords)) {
            QV_TRY(readEntryValues(cursor, catalog, false, tempAllocator));
        } else {
            QV_TRY(skipBytes(cursor, size));
        }
    }
    // k is the next unused substream and e the position among entries without data. With no-stream
    // flags 0, 1, 1 and empty-file flags 1, 0, the first entry takes substream 0, the second is an
    // empty file and the third a directory.
    std::uint32_t k = 0;
    std::uint32_t e = 0;
    for (std::uint32_t i = 0; i < entryCount; ++i) {
        FileEntry& entry = catalog.entries[i];
        entry.hasStream = scratch.noStreamFlags == nullptr || scratch.noStreamFlags[i] == 0 ? 1 : 0;
        if (entry.hasStream != 0) {
            // More entries claim data than there are substreams. This check is what keeps the
            // table reads below within bounds.
            if (k >= tables.count) return ResultCode::ArchiveError;
            entry.isDirectory = 0;
            entry.size = tables.sizes[k];
            entry.crc = tables.crcs[k];
            entry.crcDefined = tables.substreamCrcDefined[k];
            ++k;
        } else {
            // A stream-less entry beyond the empty-file flags is a directory.
            const bool emptyFile = e < scratch.emptyFileFlagCount && scratch.emptyFileFlags[e] != 0;
            entry.isDirectory = emptyFile ? 0 : 1;
            ++e;
            entry.size = 0;
            entry.crc = 0;
            entry.crcDefined = 0;
        }
    }
    // Runs last because only now does each entry have its final stream flag and size.
    return buildIndexes(database, mainAllocator);
}

}  // namespace

// Only sets fields and frees nothing, so it is for tables that own no memory yet, such as a fresh
// local variable.
void substreamTablesInit(SubstreamTables& tables) {
    tables = SubstreamTables{
        .count = 0, .sizes = nullptr, .substreamCrcDefined = nullptr, .crcs = nullptr};
}

// Ends by resetting the tables, which makes them ready for another section and lets readHeader
// free them again at the end.
void substreamTablesFree(SubstreamTables& tables, Allocator& allocator) {
    freeBytes(allocator, tables.sizes);
    freeBytes(allocator, tables.substreamCrcDefined);
    freeBytes(allocator, tables.crcs);
    substreamTablesInit(tables);
}

namespace {

// Bytes available at `next` without pulling.
std::uint32_t bufferedBytes(const HeaderCursor& cursor) {
    // A cursor without a source has its entire header in memory, so everything remaining counts as
    // buffered and `end` is not consulted.
    if (cursor.source == nullptr) return cursor.remaining;
    return static_cast<std::uint32_t>(cursor.end - cursor.next);
}

// Pulls the next piece of the header when none is buffered. A source that
// fails or ends early stops the parse; its owner reports its failure.
ResultCode refill(HeaderCursor& cursor) {
    // Callers make sure that `remaining` is not 0. For a header in memory this line therefore
    // returns, and the source pointer below is used only when there is a source.
    if (bufferedBytes(cursor) != 0) return ResultCode::Ok;
    // Goes in as the most that may be delivered and comes back as the size of the piece. Limiting
    // it to `remaining` keeps the source from being read past the end of the header.
    std::size_t size = cursor.remaining;
    const std::uint8_t* data = nullptr;
    if (const ResultCode rc = sourcePull(*cursor.source, data, size); rc != ResultCode::Ok)
        return rc;
    if (size == 0) return ResultCode::ArchiveError;
    cursor.next = data;
    cursor.end = data + size;
    return ResultCode::Ok;
}

}  // namespace

namespace {

// The lookahead's first size, and its growth: it doubles as bytes arrive, so
// it follows the bytes decoded, not the count or size that asked for them.
constexpr std::uint32_t FirstLookaheadSize = 0x10000;

// Gives the lookahead room for `size` bytes, with the `kept` bytes at `from`
// (which may lie inside it) moved to its start.
ResultCode reserveLookahead(HeaderLookahead& ahead, const std::uint8_t* from, std::uint32_t kept,
                            std::uint32_t size) {
    // The existing block is reused when large enough. The bytes to keep may overlap their new
    // place at its start, hence memmove here, while a new block can use memcpy.
    if (ahead.capacity >= size) {
        if (kept != 0) std::memmove(ahead.data, from, kept);
        return ResultCode::Ok;
    }
    auto* grown = static_cast<std::uint8_t*>(allocBytes(*ahead.allocator, size));
    if (grown == nullptr) return ResultCode::OutOfMemory;
    if (kept != 0) std::memcpy(grown, from, kept);
    // Freed only after the copy, because `from` may point into the old block. If the allocation
    // fails, the old block and the cursor that reads from it are unchanged.
    freeBytes(*ahead.allocator, ahead.data);
    ahead.data = grown;
    ahead.capacity = size;
    return ResultCode::Ok;
}

}  // namespace

// Makes up to `wanted` unread bytes available in one run without consuming them: `remaining` is
// left as it is. A source that ends early is not an error here; the caller learns of it from an
// `available` below what it wanted.
ResultCode bufferHeaderBytes(HeaderCursor& cursor, std::uint32_t wanted, std::uint32_t& available) {
    available = wanted < cursor.remaining ? wanted : cursor.remaining;
    const std::uint32_t buffered = bufferedBytes(cursor);
    if (cursor.source == nullptr || available <= buffered) return ResultCode::Ok;
    HeaderLookahead& ahead = *cursor.lookahead;
    const std::uint32_t needed = available;
    // From here `available` counts what is really buffered, so it is correct on the failing
    // returns too.
    available = buffered;
    std::uint32_t room = needed < FirstLookaheadSize ? needed : FirstLookaheadSize;
    // The bytes already buffered have to fit in the first block, even when they exceed its normal
    // starting size.
    if (room < buffered) room = buffered;
    QV_TRY(reserveLookahead(ahead, cursor.next, buffered, room));
    // The cursor reads from the lookahead from here on, whatever happens next.
    cursor.next = ahead.data;
    cursor.end = ahead.data + buffered;
    while (available < needed) {
        if (available == ahead.capacity) {
            // The comparison is written as a subtraction because doubling first could overflow.
            // With 200000 bytes needed and none buffered, a new lookahead grows from 65536 to
            // 131072 and then to exactly 200000, and only if that many bytes keep arriving.
            room = ahead.capacity <= needed - ahead.capacity ? 2 * ahead.capacity : needed;
            QV_TRY(reserveLookahead(ahead, ahead.data, available, room));
            // The block may have moved, so the cursor is pointed at the new one before anything
            // else can fail.
            cursor.next = ahead.data;
            cursor.end = ahead.data + available;
        }
        // Asking for no more than is missing leaves nothing of a piece behind.
        std::size_t size = (needed < ahead.capacity ? needed : ahead.capacity) - available;
        const std::uint8_t* data = nullptr;
        QV_TRY(sourcePull(*cursor.source, data, size));
        if (size == 0) break;
        std::memcpy(ahead.data + available, data, size);
        available += static_cast<std::uint32_t>(size);
        cursor.end = ahead.data + available;
    }
    return ResultCode::Ok;
}

// Checks a size or count claimed by the header against what is there. For a header in memory a
// comparison is enough; with a source the bytes are actually pulled, so a source that ends early
// is found before the caller allocates. Nothing is consumed.
ResultCode requireHeaderBytes(HeaderCursor& cursor, std::uint64_t count) {
    if (count > cursor.remaining) return ResultCode::ArchiveError;
    std::uint32_t available = 0;
    QV_TRY(bufferHeaderBytes(cursor, static_cast<std::uint32_t>(count), available));
    return available < count ? ResultCode::ArchiveError : ResultCode::Ok;
}

ResultCode readByte(HeaderCursor& cursor, std::uint8_t& value) {
    // Tested before refill, which relies on at least one byte being left to read.
    if (cursor.remaining == 0) return ResultCode::ArchiveError;
    QV_TRY(refill(cursor));
    value = *cursor.next++;
    --cursor.remaining;
    return ResultCode::Ok;
}

ResultCode readBytes(HeaderCursor& cursor, std::uint8_t* destination, std::uint64_t count) {
    // Refused as a whole before any byte is consumed. A source that fails later can still leave
    // the destination partly written.
    if (count > cursor.remaining) return ResultCode::ArchiveError;
    while (count != 0) {
        QV_TRY(refill(cursor));
        // Copies piece by piece, since the count may span several deliveries from the source; each
        // step ends at the end of the piece or of the request.
        std::uint32_t step = bufferedBytes(cursor);
        if (step > count) step = static_cast<std::uint32_t>(count);
        // A null destination means that the bytes are only passed over, which is how skipBytes
        // uses this function.
        if (destination != nullptr) {
            std::memcpy(destination, cursor.next, step);
            destination += step;
        }
        cursor.next += step;
        cursor.remaining -= step;
        count -= step;
    }
    return ResultCode::Ok;
}

// Least significant byte first, whatever the machine's byte order: 78 56 34 12 gives 0x12345678.
ResultCode readUInt32(HeaderCursor& cursor, std::uint32_t& value) {
    value = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
        std::uint8_t byte = 0;
        QV_TRY(readByte(cursor, byte));
        value |= std::uint32_t{byte} << (8 * i);
    }
    return ResultCode::Ok;
}

// Reads a number of one to nine bytes. The leading 1 bits of the first byte tell how many more
// bytes follow, lowest first, and the bits after the first 0 are the top part of the value. For 81
// 02 the first bit asks for one byte, 2, and the rest of 81 adds 1 << 8, giving 258. A first byte
// of FF is followed by a full 64-bit value.
ResultCode readNumber(HeaderCursor& cursor, std::uint64_t& value) {
    std::uint8_t first = 0;
    QV_TRY(readByte(cursor, first));
    value = 0;
    std::uint32_t mask = 0x80;
    for (std::uint32_t i = 0; i < 8; ++i) {
        if ((first & mask) == 0) {
            // mask - 1 keeps only the bits below the 0 just found, and they go above the i bytes
            // already read.
            value += std::uint64_t{first & (mask - 1)} << (8 * i);
            return ResultCode::Ok;
        }
        std::uint8_t byte = 0;
        QV_TRY(readByte(cursor, byte));
        value |= std::uint64_t{byte} << (8 * i);
        mask >>= 1;
    }
    return ResultCode::Ok;
}

// Used for values that become table sizes or indexes. One above MaxCount is reported as
// Unsupported, and `value` is then left as it was.
ResultCode readCount(HeaderCursor& cursor, std::uint32_t& value) {
    std::uint64_t number = 0;
    QV_TRY(readNumber(cursor, number));
    if (number > MaxCount) return ResultCode::Unsupported;
    value = static_cast<std::uint32_t>(number);
    return ResultCode::Ok;
}

ResultCode skipBytes(HeaderCursor& cursor, std::uint64_t count) {
    return readBytes(cursor, nullptr, count);
}

// The sub-sections are handled in the order they appear. Folders discards the substream tables and
// Substreams works from the folders read so far, so the latter has to follow the former to have an
// effect.
ResultCode readStreamsSection(HeaderCursor& cursor, std::uint64_t& packPosition,
                              ArchiveCatalog& catalog, SubstreamTables& tables,
                              Allocator& mainAllocator, Allocator& tempAllocator) {
    for (;;) {
        std::uint64_t id = 0;
        QV_TRY(readPropertyId(cursor, id));
        if (isId(id, PropertyId::End)) return ResultCode::Ok;
        if (isId(id, PropertyId::PackedStreams)) {
            QV_TRY(readPackedStreams(cursor, packPosition, catalog, mainAllocator));
        } else if (isId(id, PropertyId::Folders)) {
            QV_TRY(readFolders(cursor, catalog, tables, mainAllocator, tempAllocator));
        } else if (isId(id, PropertyId::Substreams)) {
            QV_TRY(readSubstreams(cursor, catalog, tables, tempAllocator));
        } else {
            // Unlike the record loops elsewhere, an unknown id is not skipped here.
            return ResultCode::Unsupported;
        }
    }
}

ResultCode readHeader(ArchiveDatabase& database, HeaderCursor& cursor, Allocator& mainAllocator,
                      Allocator& tempAllocator) {
    SubstreamTables tables;
    substreamTablesInit(tables);
    EntryScratch scratch{};
    // The parsing sits in a lambda so that each early return, including those inside QV_TRY, still
    // reaches the clean-up below.
    ResultCode rc = [&]() -> ResultCode {
        std::uint64_t id = 0;
        QV_TRY(readPropertyId(cursor, id));
        if (isId(id, PropertyId::ArchivePropertyList)) {
            QV_TRY(skipArchiveProperties(cursor));
            // Each optional part is followed by the id of the next one, so `id` always holds the
            // first id that has not been handled.
            QV_TRY(readPropertyId(cursor, id));
        }
        if (isId(id, PropertyId::MainStreams)) {
            QV_TRY(readStreamsSection(cursor, database.packedDataStart, database.catalog, tables,
                                      mainAllocator, tempAllocator));
            // Saturated, so that extraction refuses a position that wrapped.
            database.packedDataStart = database.packedDataStart > UINT64_MAX - database.bodyStart
                                           ? UINT64_MAX
                                           : database.packedDataStart + database.bodyStart;
            QV_TRY(readPropertyId(cursor, id));
        }
        // A header may end without an entry list; the database then has no entries, and this
        // counts as success.
        if (isId(id, PropertyId::End)) return ResultCode::Ok;
        if (!isId(id, PropertyId::EntryList)) return ResultCode::ArchiveError;
        return readEntryList(cursor, database, scratch, tables, mainAllocator, tempAllocator);
    }();
    // The entries hold their own copies of sizes and CRCs by now, so nothing in the database
    // refers to these tables.
    substreamTablesFree(tables, tempAllocator);
    freeBytes(tempAllocator, scratch.noStreamFlags);
    freeBytes(tempAllocator, scratch.emptyFileFlags);
    return rc;
}

}  // namespace qv
