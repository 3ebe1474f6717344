#include "archive/archive_open.h"

#include <cstring>

#include "archive/archive_format.h"
#include "crc/crc32.h"
#include "folder/folder_decoder.h"

namespace qv {

namespace {

std::uint32_t loadLe32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::uint64_t loadLe64(const std::uint8_t* p) {
    return std::uint64_t{loadLe32(p)} | std::uint64_t{loadLe32(p + 4)} << 32;
}

ResultCode queryPosition(LookAheadInput& input, SeekOrigin origin, std::uint64_t& position) {
    std::int64_t value = 0;
    const ResultCode rc = inputSeek(input, value, origin);
    position = static_cast<std::uint64_t>(value);
    return rc;
}

ResultCode openSequence(ArchiveDatabase& database, LookAheadInput& input, Allocator& mainAllocator,
                        Allocator& tempAllocator, ByteBuffer& header) {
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
    if (crcCalc(signature + 12, 20) != loadLe32(signature + 8)) return ResultCode::CrcError;
    const std::uint64_t offset = loadLe64(signature + 12);
    const std::uint64_t size = loadLe64(signature + 20);
    const std::uint32_t headerCrc = loadLe32(signature + 28);
    if (size > UINT32_MAX) return ResultCode::OutOfMemory;
    if (size == 0) return ResultCode::Ok;
    if (offset > UINT64_MAX - size || offset + size > UINT64_MAX - SignatureHeaderSize)
        return ResultCode::NotArchive;
    std::uint64_t length = 0;
    if (const ResultCode rc = queryPosition(input, SeekOrigin::End, length); rc != ResultCode::Ok)
        return rc;
    // Compared without overflow: start is at most the input's length.
    if (start > length || offset > length - start) return ResultCode::InputEnded;
    if (SignatureHeaderSize + offset > length - start) return ResultCode::InputEnded;
    if (SignatureHeaderSize + offset + size > length - start) return ResultCode::InputEnded;
    if (const ResultCode rc = seekTo(input, database.bodyStart + offset); rc != ResultCode::Ok)
        return rc;
    if (!byteBufferAllocate(header, static_cast<std::uint32_t>(size), tempAllocator))
        return ResultCode::OutOfMemory;
    if (const ResultCode rc = readExact(input, header.data, header.size); rc != ResultCode::Ok)
        return rc;
    if (crcCalc(header.data, header.size) != headerCrc) return ResultCode::ArchiveError;

    HeaderCursor cursor{.next = header.data, .remaining = header.size};
    std::uint64_t id = 0;
    if (const ResultCode rc = readNumber(cursor, id); rc != ResultCode::Ok) return rc;
    if (id == static_cast<std::uint64_t>(PropertyId::PackedHeader)) {
        ByteBuffer decoded;
        byteBufferInit(decoded);
        const ResultCode rc =
            decodePackedHeader(input, cursor, decoded, database.bodyStart, tempAllocator);
        if (rc != ResultCode::Ok) {
            byteBufferFree(decoded, tempAllocator);
            return rc;
        }
        byteBufferFree(header, tempAllocator);
        header = decoded;
        cursor = HeaderCursor{.next = header.data, .remaining = header.size};
        if (const ResultCode rcId = readNumber(cursor, id); rcId != ResultCode::Ok) return rcId;
    }
    if (id != static_cast<std::uint64_t>(PropertyId::Header)) return ResultCode::Unsupported;
    return readHeader(database, cursor, mainAllocator, tempAllocator);
}

}  // namespace

ResultCode decodePackedHeader(LookAheadInput& input, HeaderCursor& cursor, ByteBuffer& output,
                              std::uint64_t bodyStart, Allocator& tempAllocator) {
    ArchiveDatabase temp;
    archiveDbInit(temp);
    SubstreamTables tables;
    substreamTablesInit(tables);
    std::uint64_t packPosition = 0;
    ResultCode rc = readStreamsSection(cursor, packPosition, temp.catalog, tables, tempAllocator,
                                       tempAllocator);
    if (rc == ResultCode::Ok && temp.catalog.folderCount != 1) rc = ResultCode::ArchiveError;
    if (rc == ResultCode::Ok) {
        temp.bodyStart = bodyStart;
        temp.packedDataStart = bodyStart + packPosition;
        const Folder& folder = temp.catalog.folders[0];
        const std::uint64_t size = folderOutputSize(folder);
        // The folder's packed streams must lie inside the section's list.
        if (folder.packedStreamCount > temp.catalog.packedStreamCount)
            rc = ResultCode::ArchiveError;
        else if (size > UINT32_MAX)
            rc = ResultCode::OutOfMemory;
        else if (rc = seekTo(input, temp.packedDataStart); rc != ResultCode::Ok)
            ;
        else if (!byteBufferAllocate(output, static_cast<std::uint32_t>(size), tempAllocator))
            rc = ResultCode::OutOfMemory;
        else
            rc = decodeFolder(folder, temp.catalog.packedSizes, input, temp.packedDataStart,
                              output.data, output.size, tempAllocator);
        if (rc == ResultCode::Ok && folder.outputCrcDefined != 0 &&
            crcCalc(output.data, output.size) != folder.outputCrc)
            rc = ResultCode::CrcError;
    }
    substreamTablesFree(tables, tempAllocator);
    archiveCatalogFree(temp.catalog, tempAllocator);
    return rc;
}

ResultCode archiveOpen(ArchiveDatabase& database, LookAheadInput& input, Allocator& mainAllocator,
                       Allocator& tempAllocator) {
    ByteBuffer header;
    byteBufferInit(header);
    const ResultCode rc = openSequence(database, input, mainAllocator, tempAllocator, header);
    byteBufferFree(header, tempAllocator);
    if (rc != ResultCode::Ok) archiveDbFree(database, mainAllocator);
    return rc;
}

}  // namespace qv
