#include "app/command_runner.h"

#include <cstdio>
#include <cstring>

#include "app/driver_messages.h"
#include "app/entry_names.h"
#include "app/listing_text.h"
#include "archive/archive_open.h"
#include "archive/folder_reader.h"
#include "base/spill_store.h"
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

// The decoded and checked output of the folder that the walk is in. A folder
// is decoded once, when the walk first needs one of its entries: its result
// and every entry's verdict are kept, and for extraction its entries' bytes are
// held in a spill store, so no entry is written before the whole folder has
// been decoded and checked.
struct HeldFolder {
    std::uint32_t folderIndex = NoFolder;
    std::uint32_t firstEntry = 0;
    std::uint32_t entryCount = 0;
    ResultCode result = ResultCode::Ok;
    ResultCode* verdicts = nullptr;  // one per entry of the folder
    SpillStore store{};
    bool keepData = false;
};

int productOpen(OutputFileOps*, FileHandle& handle, const std::uint16_t* name,
                const FileIdentity& keep) {
    return openOutputFile(handle, name, keep);
}

int productWrite(OutputFileOps*, FileHandle& handle, const std::uint8_t* data, std::size_t& size) {
    return fileWrite(handle, data, size);
}

int productClose(OutputFileOps*, FileHandle& handle) {
    return fileClose(handle);
}

struct WalkContext {
    const ArchiveDatabase& database;
    LookAheadInput& input;
    Command command;
    NameBuffer nameBuffer;
    HeldFolder held;
    const FileIdentity& archiveIdentity;  // never replaced by an entry
    Allocator& mainAllocator;
    Allocator& tempAllocator;
    OutputFileOps& files;
};

struct HoldingSink {
    FolderEntrySink ops;  // first member: the record's address is the object's
    HeldFolder* held;
};

ResultCode holdEntryData(FolderEntrySink* self, std::uint32_t, const std::uint8_t* data,
                         std::size_t size) {
    HeldFolder& held = *reinterpret_cast<HoldingSink*>(self)->held;
    return held.keepData ? spillAppend(held.store, data, size) : ResultCode::Ok;
}

ResultCode holdEntryVerdict(FolderEntrySink* self, std::uint32_t index, ResultCode verdict) {
    HeldFolder& held = *reinterpret_cast<HoldingSink*>(self)->held;
    held.verdicts[index - held.firstEntry] = verdict;
    return ResultCode::Ok;
}

void dropHeldFolder(HeldFolder& held, Allocator& allocator) {
    freeBytes(allocator, held.verdicts);
    held.verdicts = nullptr;
    held.folderIndex = NoFolder;
    spillClear(held.store);
}

// Makes the entry's folder the held one; returns the folder's result.
ResultCode holdFolder(WalkContext& context, std::uint32_t folderIndex) {
    HeldFolder& held = context.held;
    dropHeldFolder(held, context.mainAllocator);
    held.folderIndex = folderIndex;
    held.firstEntry = context.database.folderFirstEntry[folderIndex];
    held.entryCount = folderEntryCount(context.database, folderIndex);
    held.verdicts = allocArray<ResultCode>(context.mainAllocator, held.entryCount);
    if (held.verdicts == nullptr && held.entryCount != 0) {
        held.result = ResultCode::OutOfMemory;
        return held.result;
    }
    for (std::uint32_t i = 0; i < held.entryCount; ++i) held.verdicts[i] = ResultCode::Failed;
    HoldingSink sink{.ops = {.entryData = holdEntryData, .entryEnd = holdEntryVerdict},
                     .held = &held};
    held.result = archiveStreamFolder(context.database, context.input, folderIndex, sink.ops,
                                      context.tempAllocator);
    return held.result;
}

// Checks entry `index` and, for extraction, leaves its bytes in the held store.
ResultCode serveEntry(WalkContext& context, std::uint32_t index) {
    HeldFolder& held = context.held;
    const std::uint32_t folderIndex = context.database.entryFolder[index];
    if (folderIndex == NoFolder) {
        dropHeldFolder(held, context.mainAllocator);
        return ResultCode::Ok;
    }
    if (held.folderIndex != folderIndex) {
        if (const ResultCode rc = holdFolder(context, folderIndex); rc != ResultCode::Ok) return rc;
    } else if (held.result != ResultCode::Ok) {
        return held.result;
    }
    return held.verdicts[index - held.firstEntry];
}

// Writes the entry's bytes from the held store. Failed when the output file
// takes fewer bytes; the store's own failure (memory for its read buffer, a
// read of its temporary file) is returned as it is.
ResultCode writeEntry(WalkContext& context, std::uint32_t index, FileHandle& file) {
    const FileEntry& entry = context.database.catalog.entries[index];
    if (context.database.entryFolder[index] == NoFolder || entry.size == 0) return ResultCode::Ok;
    std::uint64_t offset = context.database.entryOffsets[index];
    std::uint64_t left = entry.size;
    while (left != 0) {
        const std::uint8_t* data = nullptr;
        std::size_t size = left < SpillChunkSize ? static_cast<std::size_t>(left) : SpillChunkSize;
        if (const ResultCode rc = spillRead(context.held.store, offset, data, size);
            rc != ResultCode::Ok)
            return rc;
        std::size_t written = size;
        if (context.files.write(&context.files, file, data, written) != 0 || written != size)
            return ResultCode::Failed;
        offset += size;
        left -= size;
    }
    return ResultCode::Ok;
}

ResultCode handleEntry(WalkContext& context, std::uint32_t index) {
    const ArchiveDatabase& database = context.database;
    const Command command = context.command;
    NameBuffer& nameBuffer = context.nameBuffer;
    const FileEntry& entry = database.catalog.entries[index];
    const bool directory = entry.isDirectory != 0;
    if (directory && (command == Command::Test || command == Command::Extract))
        return ResultCode::Ok;

    const std::uint32_t length = archiveGetEntryName(database, index, nullptr);
    if (length > nameBuffer.capacity) {
        freeBytes(context.mainAllocator, nameBuffer.units);
        nameBuffer.capacity = 0;
        nameBuffer.units = allocArray<std::uint16_t>(context.mainAllocator, length);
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
    if (directory) {
        std::fputs("/", stdout);
    } else if (const ResultCode rc = serveEntry(context, index); rc != ResultCode::Ok) {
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
    const bool opened = confined && context.files.open(&context.files, file, outputName,
                                                       context.archiveIdentity) == 0;
    releaseHeldParent();
    if (!opened) {
        printError("can not open output file");
        return ResultCode::Failed;
    }
    if (const ResultCode rc = writeEntry(context, index, file); rc != ResultCode::Ok) {
        if (rc == ResultCode::Failed) printError("can not write output file");
        (void)context.files.close(&context.files, file);
        return rc;
    }
    if (context.files.close(&context.files, file) != 0) {
        printError("can not close output file");
        return ResultCode::Failed;
    }
    std::fputs("\n", stdout);
    return ResultCode::Ok;
}

}  // namespace

ResultCode runCommand(const char* command, FileInputStream& archive, Allocator& mainAllocator,
                      Allocator& tempAllocator) {
    return runCommand(command, archive, mainAllocator, tempAllocator, RunOptions{});
}

ResultCode runCommand(const char* command, FileInputStream& archive, Allocator& mainAllocator,
                      Allocator& tempAllocator, const RunOptions& options) {
    LookAheadReader reader;
    lookAheadReaderBind(reader);
    reader.source = &archive.ops;
    lookAheadReaderInit(reader);
    LookAheadInput& input = reader.ops;
    crcGenerateTables();

    ArchiveDatabase database;
    archiveDbInit(database);
    // An entry never replaces the archive being read.
    const FileIdentity archiveIdentity = fileIdentity(archive.file);
    ResultCode result = archiveOpen(database, input, mainAllocator, tempAllocator);
    Command parsed = Command::Extract;
    if (result == ResultCode::Ok && !parseCommand(command, parsed)) {
        printError("incorrect command");
        result = ResultCode::Failed;
    }
    OutputFileOps productFiles{.open = productOpen, .write = productWrite, .close = productClose};
    WalkContext context{
        .database = database,
        .input = input,
        .command = parsed,
        .nameBuffer = {},
        .held = {},
        .archiveIdentity = archiveIdentity,
        .mainAllocator = mainAllocator,
        .tempAllocator = tempAllocator,
        .files = options.outputFiles != nullptr ? *options.outputFiles : productFiles};
    // Extracted folders are held in the directory being extracted into.
    spillInit(context.held.store, mainAllocator, options.spillBudget, ".");
    context.held.store.fileOps = options.spillFiles;
    context.held.keepData = parsed == Command::Extract || parsed == Command::ExtractFullPaths;
    for (std::uint32_t i = 0; result == ResultCode::Ok && i < database.catalog.entryCount; ++i)
        result = handleEntry(context, i);

    dropHeldFolder(context.held, mainAllocator);
    spillRelease(context.held.store);
    archiveDbFree(database, mainAllocator);
    freeBytes(mainAllocator, context.nameBuffer.units);
    return result;
}

}  // namespace qv
