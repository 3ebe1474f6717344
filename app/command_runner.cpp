#include "app/command_runner.h"

#include <cstdio>
#include <cstring>

#include "app/driver_messages.h"
#include "app/entry_names.h"
#include "app/listing_text.h"
#include "archive/archive_open.h"
#include "archive/entry_extract.h"
#include "crc/crc32.h"

namespace qv {

namespace {

enum class Command { List, Test, Extract, ExtractFullPaths };

bool parseCommand(const char* text, Command& command) {
    if (std::strcmp(text, "l") == 0) {
        command = Command::List;
    } else if (std::strcmp(text, "t") == 0) {
        command = Command::Test;
    } else if (std::strcmp(text, "e") == 0) {
        command = Command::Extract;
    } else if (std::strcmp(text, "x") == 0) {
        command = Command::ExtractFullPaths;
    } else {
        return false;
    }
    return true;
}

// A block of UTF-16 units that only grows; its old content is not kept.
struct NameBuffer {
    std::uint16_t* units = nullptr;
    std::uint32_t capacity = 0;
};

void printListingLine(const FileEntry& entry) {
    char timeText[24];
    char attributeText[8];
    char sizeText[24];
    formatAttributes(entry.attributesDefined != 0 ? entry.attributes : 0, entry.isDirectory != 0,
                     attributeText);
    formatSize(entry.size, sizeText);
    if (entry.modificationTimeDefined != 0) {
        formatFileTime(entry.modificationTime, timeText);
    } else {
        std::memset(timeText, ' ', 19);
        timeText[19] = '\0';
    }
    std::printf("%s %s %10s  ", timeText, attributeText, sizeText);
}

// Creates every ancestor directory of a stored path (command x), or finds the
// start of its last component (command e). Directory results are ignored.
const std::uint16_t* prepareOutputPath(const std::uint16_t* name, bool fullPaths) {
    if (fullPaths) {
        (void)makeParentDirectories(name);
        return name;
    }
    const std::uint16_t* outputName = name;
    for (const std::uint16_t* p = name; *p != 0; ++p)
        if (*p == '/') outputName = p + 1;
    return outputName;
}

ResultCode handleEntry(const ArchiveDatabase& database, LookAheadInput& input, std::uint32_t index,
                       Command command, NameBuffer& nameBuffer, FolderCache& cache,
                       const FileIdentity& archiveIdentity, Allocator& mainAllocator,
                       Allocator& tempAllocator) {
    const FileEntry& entry = database.catalog.entries[index];
    const bool directory = entry.isDirectory != 0;
    if (directory && (command == Command::Test || command == Command::Extract))
        return ResultCode::Ok;

    const std::uint32_t length = archiveGetEntryName(database, index, nullptr);
    if (length > nameBuffer.capacity) {
        freeBytes(mainAllocator, nameBuffer.units);
        nameBuffer.capacity = 0;
        nameBuffer.units = allocArray<std::uint16_t>(mainAllocator, length);
        if (nameBuffer.units == nullptr) return ResultCode::OutOfMemory;
        nameBuffer.capacity = length;
    }
    std::uint16_t* name = nameBuffer.units;
    (void)archiveGetEntryName(database, index, name);

    if (command == Command::List) {
        printListingLine(entry);
        if (const ResultCode rc = printName(name); rc != ResultCode::Ok) return rc;
        if (directory) std::fputs("/", stdout);
        std::fputs("\n", stdout);
        return ResultCode::Ok;
    }

    std::fputs(command == Command::Test ? "Testing    " : "Extracting ", stdout);
    if (const ResultCode rc = printName(name); rc != ResultCode::Ok) return rc;
    std::uint32_t offset = 0;
    std::uint32_t entrySize = 0;
    if (directory) {
        std::fputs("/", stdout);
    } else if (const ResultCode rc = archiveExtractEntry(database, input, index, cache, offset,
                                                         entrySize, mainAllocator, tempAllocator);
               rc != ResultCode::Ok) {
        return rc;
    }
    if (command == Command::Test) {
        std::fputs("\n", stdout);
        return ResultCode::Ok;
    }

    const bool fullPaths = command == Command::ExtractFullPaths;
    // Stored names stay below the current directory: a rejected name creates
    // nothing and a rejected file fails like an output file that cannot open.
    const bool confined = !fullPaths || isConfinedPath(name);
    const std::uint16_t* outputName = confined ? prepareOutputPath(name, fullPaths) : name;
    if (directory) {
        if (confined) (void)makeDirectory(name);
        std::fputs("\n", stdout);
        return ResultCode::Ok;
    }
    FileHandle file{nullptr};
    if (!confined || openOutputFile(file, outputName, archiveIdentity) != 0) {
        printError("can not open output file");
        return ResultCode::Failed;
    }
    std::size_t written = entrySize;
    const std::uint8_t* data = cache.block != nullptr ? cache.block + offset : nullptr;
    if (fileWrite(file, data, written) != 0 || written != entrySize) {
        printError("can not write output file");
        (void)fileClose(file);
        return ResultCode::Failed;
    }
    if (fileClose(file) != 0) {
        printError("can not close output file");
        return ResultCode::Failed;
    }
    std::fputs("\n", stdout);
    return ResultCode::Ok;
}

}  // namespace

ResultCode runCommand(const char* command, FileInputStream& archive, Allocator& mainAllocator,
                      Allocator& tempAllocator) {
    LookAheadReader reader;
    lookAheadReaderBind(reader);
    reader.source = &archive.ops;
    lookAheadReaderInit(reader);
    LookAheadInput& input = reader.ops;
    crcGenerateTables();

    ArchiveDatabase database;
    archiveDbInit(database);
    NameBuffer nameBuffer;
    FolderCache cache;
    // An entry never replaces the archive being read.
    const FileIdentity archiveIdentity = fileIdentity(archive.file);
    ResultCode result = archiveOpen(database, input, mainAllocator, tempAllocator);
    Command parsed = Command::Extract;
    if (result == ResultCode::Ok && !parseCommand(command, parsed)) {
        printError("incorrect command");
        result = ResultCode::Failed;
    }
    for (std::uint32_t i = 0; result == ResultCode::Ok && i < database.catalog.entryCount; ++i)
        result = handleEntry(database, input, i, parsed, nameBuffer, cache, archiveIdentity,
                             mainAllocator, tempAllocator);

    freeBytes(mainAllocator, cache.block);
    archiveDbFree(database, mainAllocator);
    freeBytes(mainAllocator, nameBuffer.units);
    return result;
}

}  // namespace qv
