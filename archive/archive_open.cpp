/*
 * Opens an archive by checking its fixed-size signature header, finding the next header through it
 * and parsing that into the database. A plain header is read whole and checked before parsing; a
 * packed one first yields a description of its folder, which is then decoded and parsed piece by
 * piece. Lasting tables come from the main allocator and working memory from the temporary one.
 * archiveOpen wraps the sequence and does the final cleanup, so the inner steps may return early.
 */
#include "archive/archive_open.h"

#include <cstring>

#include "archive/archive_format.h"
#include "crc/crc32.h"
#include "folder/folder_stream.h"

namespace qv {

namespace {

// Each byte is widened to unsigned 32 bits before its shift, so a high top byte cannot overflow a
// signed int. Bytes 78 56 34 12 (hex) give 0x12345678 on any host.
std::uint32_t loadLe32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::uint64_t loadLe64(const std::uint8_t* p) {
    return std::uint64_t{loadLe32(p)} | std::uint64_t{loadLe32(p + 4)} << 32;
}

// Seeks by zero from the origin and reads back the resulting position. With SeekOrigin::End this
// moves the input, so the caller has to seek again before reading. The position means something
// only when the result is Ok.
ResultCode queryPosition(LookAheadInput& input, SeekOrigin origin, std::uint64_t& position) {
    std::int64_t value = 0;
    const ResultCode rc = inputSeek(input, value, origin);
    position = static_cast<std::uint64_t>(value);
    return rc;
}

// Passes a stream's pieces through, computing their CRC.
struct CrcPassThrough {
    PullSource ops;  // first member: the record's address is the object's
    PullSource* inner;
    // Running value without the final inversion: it starts as all ones and is inverted when
    // compared.
    std::uint32_t crc;
};

ResultCode crcPassThroughPull(PullSource* self, const std::uint8_t*& data, std::size_t& size) {
    // Valid only because ops is the first member of a standard-layout record; moving it would
    // break the cast.
    CrcPassThrough& pass = *reinterpret_cast<CrcPassThrough*>(self);
    const ResultCode rc = sourcePull(*pass.inner, data, size);
    if (rc == ResultCode::Ok) pass.crc = crcUpdate(pass.crc, data, size);
    return rc;
}

// Parses the plain header while the packed one's folder is decoded. The
// result is what decoding it whole and then parsing it gives: the folder is
// decoded to its end and its CRC checked before a parse result is reported.
ResultCode parseWhileDecoding(ArchiveDatabase& database, const Folder& folder, PullSource& decoded,
                              std::uint32_t size, Allocator& mainAllocator,
                              Allocator& tempAllocator) {
    CrcPassThrough pass{.ops = {.pull = crcPassThroughPull}, .inner = &decoded, .crc = 0xFFFFFFFFu};
    HeaderLookahead ahead{.data = nullptr, .capacity = 0, .allocator = &tempAllocator};
    // The cursor starts with no bytes in hand and takes them from pass.ops, so that whatever the
    // parser reads has passed through the CRC.
    HeaderCursor cursor{.next = nullptr,
                        .remaining = size,
                        .end = nullptr,
                        .source = &pass.ops,
                        .lookahead = &ahead};
    std::uint64_t id = 0;
    ResultCode parsed = readNumber(cursor, id);
    // Only a plain header is accepted inside a packed one, so a second level of packing ends as
    // Unsupported. The outcome is kept rather than returned, because decoding errors and a CRC
    // mismatch take precedence over it.
    if (parsed == ResultCode::Ok)
        parsed = id == static_cast<std::uint64_t>(PropertyId::Header)
                     ? readHeader(database, cursor, mainAllocator, tempAllocator)
                     : ResultCode::Unsupported;
    freeBytes(tempAllocator, ahead.data);
    // Drains through the wrapper, not through decoded itself, so that the bytes the parser left
    // unread still enter the CRC.
    if (const ResultCode rc = drainSource(pass.ops); rc != ResultCode::Ok) return rc;
    if (folder.outputCrcDefined != 0 && ~pass.crc != folder.outputCrc) return ResultCode::CrcError;
    return parsed;
}

// Reads the streams section that follows a PackedHeader id, then decodes its
// single folder and parses the plain header it holds. Nothing after the
// streams section is read.
ResultCode readPackedHeader(ArchiveDatabase& database, LookAheadInput& input, HeaderCursor& cursor,
                            Allocator& mainAllocator, Allocator& tempAllocator,
                            std::uint64_t memoryLimit) {
    // Describes only the packed header's own folder and lives in temporary memory. The database
    // passed in receives the tables of the plain header.
    ArchiveDatabase temp;
    archiveDbInit(temp);
    SubstreamTables tables;
    substreamTablesInit(tables);
    std::uint64_t packPosition = 0;
    // Starts empty so that the close below can run on every path, including those that never open
    // the stream.
    FolderStream stream{};
    ResultCode rc = readStreamsSection(cursor, packPosition, temp.catalog, tables, tempAllocator,
                                       tempAllocator);
    // Exactly one folder is required, which also makes folders[0] below valid.
    if (rc == ResultCode::Ok && temp.catalog.folderCount != 1) rc = ResultCode::ArchiveError;
    if (rc == ResultCode::Ok) {
        // The pack position counts from the end of the signature header, not from the start of the
        // input.
        const std::uint64_t start = database.bodyStart + packPosition;
        const Folder& folder = temp.catalog.folders[0];
        // The size must fit 32 bits, as the parser's count of remaining bytes is passed that way.
        // This and the memory limit are tested before the stream is opened.
        const std::uint64_t size = folderOutputSize(folder);
        // The folder's packed streams must lie inside the section's list.
        if (folder.packedStreamCount > temp.catalog.packedStreamCount)
            rc = ResultCode::ArchiveError;
        else if (size > UINT32_MAX || folderStreamMemory(folder, size) > memoryLimit)
            rc = ResultCode::OutOfMemory;
        else if (rc = seekTo(input, start); rc != ResultCode::Ok)
            ;
        else if (rc = folderStreamOpen(stream, folder, temp.catalog.packedSizes, input, start, size,
                                       tempAllocator);
                 rc != ResultCode::Ok)
            ;
        else
            rc = parseWhileDecoding(database, folder, stream.ops, static_cast<std::uint32_t>(size),
                                    mainAllocator, tempAllocator);
    }
    // The stream was opened on the folder and packed sizes in temp.catalog, so it is closed before
    // they are released.
    folderStreamClose(stream);
    substreamTablesFree(tables, tempAllocator);
    archiveCatalogFree(temp.catalog, tempAllocator);
    return rc;
}

ResultCode openSequence(ArchiveDatabase& database, LookAheadInput& input, Allocator& mainAllocator,
                        Allocator& tempAllocator, std::uint64_t memoryLimit, ByteBuffer& header) {
    // The archive may begin anywhere in the input, so all later positions are relative to this
    // one.
    std::uint64_t start = 0;
    if (const ResultCode rc = queryPosition(input, SeekOrigin::Current, start);
        rc != ResultCode::Ok)
        return rc;
    std::uint8_t signature[SignatureHeaderSize];
    if (const ResultCode rc =
            readExactOr(input, signature, SignatureHeaderSize, ResultCode::NotArchive);
        rc != ResultCode::Ok)
        return rc;
    if (std::memcmp(signature, ArchiveSignature, sizeof ArchiveSignature) != 0)
        return ResultCode::NotArchive;
    if (signature[6] != 0) return ResultCode::Unsupported;
    database.bodyStart = start + SignatureHeaderSize;
    // Bytes 8 to 11 hold the CRC of the 20 bytes after them: offset at 12, size at 20, header CRC
    // at 28. Checking first means a damaged field is reported as such and not followed to a wrong
    // place.
    if (crcCalc(signature + 12, 20) != loadLe32(signature + 8)) return ResultCode::CrcError;
    const std::uint64_t offset = loadLe64(signature + 12);
    const std::uint64_t size = loadLe64(signature + 20);
    const std::uint32_t headerCrc = loadLe32(signature + 28);
    if (size > UINT32_MAX) return ResultCode::OutOfMemory;
    // An archive without a next header is valid and empty: the database keeps only bodyStart.
    if (size == 0) return ResultCode::Ok;
    // After this, 32 + offset + size cannot wrap, which the range tests below rely on. The second
    // sum is evaluated only once the first test has shown that it fits.
    if (offset > UINT64_MAX - size || offset + size > UINT64_MAX - SignatureHeaderSize)
        return ResultCode::NotArchive;
    std::uint64_t length = 0;
    if (const ResultCode rc = queryPosition(input, SeekOrigin::End, length); rc != ResultCode::Ok)
        return rc;
    // Compared without overflow: start is at most the input's length.
    if (start > length || offset > length - start) return ResultCode::InputEnded;
    if (SignatureHeaderSize + offset > length - start) return ResultCode::InputEnded;
    // With start 10 and length 200, 190 bytes belong to the archive. Offset 100 and size 60 need
    // 32 + 100 + 60 = 192, so the input has ended too early.
    if (SignatureHeaderSize + offset + size > length - start) return ResultCode::InputEnded;
    if (const ResultCode rc = seekTo(input, database.bodyStart + offset); rc != ResultCode::Ok)
        return rc;
    if (!byteBufferAllocate(header, static_cast<std::uint32_t>(size), tempAllocator))
        return ResultCode::OutOfMemory;
    if (const ResultCode rc = readExact(input, header.data, header.size); rc != ResultCode::Ok)
        return rc;
    // The whole header is checked before its first number is parsed, so the parser never runs on
    // bytes that fail the CRC.
    if (crcCalc(header.data, header.size) != headerCrc) return ResultCode::ArchiveError;

    HeaderCursor cursor{.next = header.data, .remaining = header.size};
    std::uint64_t id = 0;
    if (const ResultCode rc = readNumber(cursor, id); rc != ResultCode::Ok) return rc;
    if (id == static_cast<std::uint64_t>(PropertyId::PackedHeader))
        return readPackedHeader(database, input, cursor, mainAllocator, tempAllocator, memoryLimit);
    if (id != static_cast<std::uint64_t>(PropertyId::Header)) return ResultCode::Unsupported;
    return readHeader(database, cursor, mainAllocator, tempAllocator);
}

}  // namespace

ResultCode archiveOpen(ArchiveDatabase& database, LookAheadInput& input, Allocator& mainAllocator,
                       Allocator& tempAllocator) {
    // No memory estimate can exceed UINT64_MAX, so this value means no limit.
    return archiveOpen(database, input, mainAllocator, tempAllocator, UINT64_MAX);
}

ResultCode archiveOpen(ArchiveDatabase& database, LookAheadInput& input, Allocator& mainAllocator,
                       Allocator& tempAllocator, std::uint64_t memoryLimit) {
    ByteBuffer header;
    byteBufferInit(header);
    const ResultCode rc =
        openSequence(database, input, mainAllocator, tempAllocator, memoryLimit, header);
    // The header bytes go away here on success too, so nothing in the database may point into
    // them.
    byteBufferFree(header, tempAllocator);
    if (rc != ResultCode::Ok) archiveDbFree(database, mainAllocator);
    return rc;
}

}  // namespace qv
