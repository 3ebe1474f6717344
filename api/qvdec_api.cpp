// The public C interface over the archive reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "app/entry_names.h"
#include "archive/archive_open.h"
#include "archive/folder_reader.h"
#include "base/file_io.h"
#include "crc/crc32.h"
#include "folder/folder_decoder.h"
#include "qvdec/qvdec.h"

namespace qv {

namespace {

// The caller's allocator behind the internal record.
struct ApiAllocator {
    Allocator ops;  // first member: the record's address is the object's
    qv_allocator user;
};

static_assert(std::is_standard_layout_v<ApiAllocator>);
static_assert(offsetof(ApiAllocator, ops) == 0);

void* userAlloc(const qv_allocator& user, std::size_t size) {
    return user.alloc != nullptr ? user.alloc(user.user, size) : std::malloc(size);
}

void userFree(const qv_allocator& user, void* block) {
    if (block == nullptr) return;
    if (user.alloc != nullptr) {
        if (user.free != nullptr) user.free(user.user, block);
    } else {
        std::free(block);
    }
}

void* apiAlloc(Allocator* self, std::uint32_t size) {
    if (size == 0) return nullptr;
    return userAlloc(reinterpret_cast<ApiAllocator*>(self)->user, size);
}

void apiFree(Allocator* self, void* block) {
    userFree(reinterpret_cast<ApiAllocator*>(self)->user, block);
}

// The caller's read and seek callbacks as a SeekableInput.
struct CallbackInput {
    SeekableInput ops;  // first member: the record's address is the object's
    qv_input user;
};

static_assert(std::is_standard_layout_v<CallbackInput>);
static_assert(offsetof(CallbackInput, ops) == 0);

ResultCode callbackRead(SeekableInput* self, std::uint8_t* buffer, std::uint32_t& size) {
    const qv_input& user = reinterpret_cast<CallbackInput*>(self)->user;
    std::size_t count = size;
    if (const int rc = user.read(user.user, buffer, &count); rc != 0)
        return static_cast<ResultCode>(rc);
    if (count > size) return ResultCode::ReadError;
    size = static_cast<std::uint32_t>(count);
    return ResultCode::Ok;
}

ResultCode callbackSeek(SeekableInput* self, std::int64_t& position, SeekOrigin origin) {
    const qv_input& user = reinterpret_cast<CallbackInput*>(self)->user;
    std::uint64_t result = 0;
    if (const int rc = user.seek(user.user, position, static_cast<int>(origin), &result); rc != 0)
        return static_cast<ResultCode>(rc);
    if (result > INT64_MAX) return ResultCode::ReadError;
    position = static_cast<std::int64_t>(result);
    return ResultCode::Ok;
}

// The archive file of qv_archive_open_path, read through its descriptor with
// no buffer of its own (the look-ahead reader buffers), so that nothing comes
// from the C library's heap.
struct DescriptorInput {
    SeekableInput ops;  // first member: the record's address is the object's
    int fd;             // -1 when none
};

static_assert(std::is_standard_layout_v<DescriptorInput>);
static_assert(offsetof(DescriptorInput, ops) == 0);

ResultCode descriptorRead(SeekableInput* self, std::uint8_t* buffer, std::uint32_t& size) {
    const int fd = reinterpret_cast<DescriptorInput*>(self)->fd;
    std::uint32_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buffer + got, size - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            size = got;
            return ResultCode::ReadError;
        }
        got += static_cast<std::uint32_t>(n);
    }
    size = got;
    return ResultCode::Ok;
}

// A failed seek passes the C library's -1 on, with the position it left.
ResultCode descriptorSeek(SeekableInput* self, std::int64_t& position, SeekOrigin origin) {
    const int fd = reinterpret_cast<DescriptorInput*>(self)->fd;
    int whence = SEEK_SET;
    if (!seekWhence(origin, whence)) return ResultCode::BadParameter;
    const off_t result = lseek(fd, static_cast<off_t>(position), whence);
    if (result < 0) {
        position = static_cast<std::int64_t>(lseek(fd, 0, SEEK_CUR));
        return static_cast<ResultCode>(-1);
    }
    position = static_cast<std::int64_t>(result);
    return ResultCode::Ok;
}

constexpr int fromCode(ResultCode code) {
    return toInt(code);
}

// Internal: a sink's request to stop early that is not a failure.
constexpr ResultCode StopRun = static_cast<ResultCode>(0x7FFF0001);

// One CRC table set-up for the whole process, safe from several threads.
void ensureCrcTables() {
    static const bool ready = (crcGenerateTables(), true);
    (void)ready;
}

}  // namespace

}  // namespace qv

struct qv_archive {
    qv::ApiAllocator allocator;
    qv::DescriptorInput file;  // for qv_archive_open_path; file.fd -1 otherwise
    qv::CallbackInput callbacks;
    qv::LookAheadReader reader;
    qv::ArchiveDatabase database;
    std::uint64_t memoryLimit;  // per folder; UINT64_MAX for none
    char* names;                // every name in UTF-8, each with its terminator
    std::uint32_t* nameStarts;  // entryCount values into `names`
    std::uint8_t* badNames;     // entryCount flags
};

namespace qv {

namespace {

void archiveRelease(qv_archive* archive) {
    Allocator& allocator = archive->allocator.ops;
    archiveDbFree(archive->database, allocator);
    freeBytes(allocator, archive->names);
    freeBytes(allocator, archive->nameStarts);
    freeBytes(allocator, archive->badNames);
    if (archive->file.fd >= 0) (void)close(archive->file.fd);
    const qv_allocator user = archive->allocator.user;
    userFree(user, archive);
}

// Converts every stored name to UTF-8 once, so entry_info can hand out pointers.
ResultCode convertNames(qv_archive& archive) {
    Allocator& allocator = archive.allocator.ops;
    const ArchiveDatabase& database = archive.database;
    const std::uint32_t count = database.catalog.entryCount;
    if (count == 0) return ResultCode::Ok;
    std::uint32_t longest = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t length = archiveGetEntryName(database, i, nullptr);
        if (length > longest) longest = length;
    }
    std::uint16_t* units = allocArray<std::uint16_t>(allocator, longest);
    archive.nameStarts = allocArray<std::uint32_t>(allocator, count);
    archive.badNames = allocArray<std::uint8_t>(allocator, count);
    ResultCode result = ResultCode::Ok;
    if (units == nullptr || archive.nameStarts == nullptr || archive.badNames == nullptr)
        result = ResultCode::OutOfMemory;
    // The first pass measures, the second writes.
    std::uint64_t total = 0;
    for (int pass = 0; pass < 2 && result == ResultCode::Ok; ++pass) {
        if (pass == 1) {
            if (total > UINT32_MAX) {
                result = ResultCode::OutOfMemory;
                break;
            }
            archive.names = allocArray<char>(allocator, total);
            if (archive.names == nullptr) {
                result = ResultCode::OutOfMemory;
                break;
            }
        }
        std::uint64_t at = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t length = archiveGetEntryName(database, i, units);
            std::uint8_t* destination =
                pass == 1 ? reinterpret_cast<std::uint8_t*>(archive.names) + at : nullptr;
            std::size_t produced = 0;
            const bool good = utf16ToUtf8(destination, produced, units, length - 1);
            if (pass == 1) {
                archive.nameStarts[i] = static_cast<std::uint32_t>(at);
                archive.badNames[i] = good ? 0 : 1;
                destination[produced] = 0;
            }
            at += produced + 1;
        }
        total = at;
    }
    freeBytes(allocator, units);
    return result;
}

int openWith(qv_archive* archive, qv_archive** out) {
    ensureCrcTables();
    lookAheadReaderBind(archive->reader);
    lookAheadReaderInit(archive->reader);
    archiveDbInit(archive->database);
    ResultCode result = archiveOpen(archive->database, archive->reader.ops, archive->allocator.ops,
                                    archive->allocator.ops, archive->memoryLimit);
    if (result == ResultCode::Ok) result = convertNames(*archive);
    if (result != ResultCode::Ok) {
        archiveRelease(archive);
        return fromCode(result);
    }
    *out = archive;
    return QV_OK;
}

// A record too short for its first fields, or an allocator that could not
// give its blocks back, is a caller's mistake, not a request for the defaults.
bool usableOptions(const qv_options* options) {
    if (options == nullptr) return true;
    if (options->size < offsetof(qv_options, allocator) + sizeof(qv_allocator)) return false;
    return options->allocator.alloc == nullptr || options->allocator.free != nullptr;
}

qv_archive* archiveCreate(const qv_options* options) {
    qv_allocator user{};
    if (options != nullptr) user = options->allocator;  // usableOptions checked its size
    auto* archive = static_cast<qv_archive*>(userAlloc(user, sizeof(qv_archive)));
    if (archive == nullptr) return nullptr;
    std::memset(static_cast<void*>(archive), 0, offsetof(qv_archive, reader));
    // Empty, so that a handle released before opening frees nothing of it.
    archiveDbInit(archive->database);
    archive->allocator.ops = {.alloc = apiAlloc, .free = apiFree};
    archive->allocator.user = user;
    archive->file.fd = -1;
    archive->memoryLimit = UINT64_MAX;
    if (options != nullptr &&
        options->size >= offsetof(qv_options, memory_limit) + sizeof(uint64_t) &&
        options->memory_limit != 0)
        archive->memoryLimit = options->memory_limit;
    archive->names = nullptr;
    archive->nameStarts = nullptr;
    archive->badNames = nullptr;
    return archive;
}

// Forwards a folder's calls to the caller and closes the entries without data
// that lie between them, so that the caller sees every entry in index order.
struct ReadAllSink {
    FolderEntrySink ops;  // first member: the record's address is the object's
    const qv_sink* user;
    const ArchiveDatabase* database;
    std::uint32_t next;  // the lowest entry not yet closed
    std::uint32_t only;  // with extract: the one entry forwarded, else NoFolder
    bool stopped;        // StopRun came from here, not from a callback
    bool entryCrcError;  // an entry ended with a CRC error
    bool uncheckedOk;    // an entry with data but no CRC of its own ended Ok
    bool userStopped;    // a callback returned nonzero
};

static_assert(std::is_standard_layout_v<ReadAllSink>);
static_assert(offsetof(ReadAllSink, ops) == 0);

ResultCode closeEntry(ReadAllSink& sink, std::uint32_t index, ResultCode verdict) {
    sink.next = index + 1;
    if (verdict == ResultCode::CrcError) sink.entryCrcError = true;
    const FileEntry& entry = sink.database->catalog.entries[index];
    if (verdict == ResultCode::Ok && entry.hasStream != 0 && entry.crcDefined == 0)
        sink.uncheckedOk = true;
    if (sink.only != NoFolder) {
        if (index != sink.only) return ResultCode::Ok;
        const int rc = sink.user->end(sink.user->user, index, fromCode(verdict));
        if (rc != 0) {
            sink.userStopped = true;
            return static_cast<ResultCode>(rc);
        }
        // Without its own CRC the entry is vouched for only by the folder's.
        sink.stopped = sink.database->catalog.entries[index].crcDefined != 0;
        return sink.stopped ? StopRun : ResultCode::Ok;
    }
    const int rc = sink.user->end(sink.user->user, index, fromCode(verdict));
    if (rc != 0) sink.userStopped = true;
    return static_cast<ResultCode>(rc);
}

ResultCode closeEntriesBefore(ReadAllSink& sink, std::uint32_t index) {
    while (sink.next < index) {
        if (const ResultCode rc = closeEntry(sink, sink.next, ResultCode::Ok); rc != ResultCode::Ok)
            return rc;
    }
    return ResultCode::Ok;
}

ResultCode sinkData(FolderEntrySink* self, std::uint32_t index, const std::uint8_t* data,
                    std::size_t size) {
    ReadAllSink& sink = *reinterpret_cast<ReadAllSink*>(self);
    if (const ResultCode rc = closeEntriesBefore(sink, index); rc != ResultCode::Ok) return rc;
    if (sink.only != NoFolder && index != sink.only) return ResultCode::Ok;
    const int rc = sink.user->data(sink.user->user, index, data, size);
    if (rc != 0) sink.userStopped = true;
    return static_cast<ResultCode>(rc);
}

ResultCode sinkEnd(FolderEntrySink* self, std::uint32_t index, ResultCode verdict) {
    ReadAllSink& sink = *reinterpret_cast<ReadAllSink*>(self);
    if (index < sink.next) return ResultCode::Ok;
    if (const ResultCode rc = closeEntriesBefore(sink, index); rc != ResultCode::Ok) return rc;
    return closeEntry(sink, index, verdict);
}

void sinkBind(ReadAllSink& sink, qv_archive& archive, const qv_sink& user, std::uint32_t only) {
    sink.ops = {.entryData = sinkData, .entryEnd = sinkEnd};
    sink.user = &user;
    sink.database = &archive.database;
    sink.next = 0;
    sink.only = only;
    sink.stopped = false;
    sink.entryCrcError = false;
    sink.uncheckedOk = false;
    sink.userStopped = false;
}

ResultCode streamFolder(qv_archive& archive, std::uint32_t folder, ReadAllSink& sink) {
    if (folder >= archive.database.catalog.folderCount) return ResultCode::ArchiveError;
    if (const ResultCode rc = checkSupportedFolder(archive.database.catalog.folders[folder]);
        rc != ResultCode::Ok)
        return rc;
    return archiveStreamFolder(archive.database, archive.reader.ops, folder, sink.ops,
                               archive.allocator.ops, archive.memoryLimit);
}

const char* methodName(MethodId id) {
    switch (id) {
        case MethodCopy:
            return "Copy";
        case MethodLzma:
            return "LZMA";
        case MethodLzma2:
            return "LZMA2";
        case MethodPpmd:
            return "PPMd";
        case MethodX86:
            return "x86";
        case MethodArm:
            return "ARM";
        case MethodBcj2:
            return "BCJ2";
        default:
            return nullptr;
    }
}

// Appends `text` to the fixed area, cutting it short rather than overflowing.
void appendText(char* area, std::size_t capacity, const char* text) {
    std::size_t at = std::strlen(area);
    while (*text != 0 && at + 1 < capacity) area[at++] = *text++;
    area[at] = 0;
}

void formatMethodId(MethodId id, char* text) {
    static const char Digits[] = "0123456789ABCDEF";
    char reversed[17];
    int n = 0;
    do {
        reversed[n++] = Digits[id & 0xF];
        id >>= 4;
    } while (id != 0);
    int at = 0;
    if (n % 2 != 0) text[at++] = '0';
    while (n > 0) text[at++] = reversed[--n];
    text[at] = 0;
}

}  // namespace

}  // namespace qv

using namespace qv;

extern "C" {

int qv_archive_open_path(const char* path, const qv_options* options, qv_archive** out) {
    if (out == nullptr) return QV_BAD_PARAMETER;
    *out = nullptr;
    if (path == nullptr || !usableOptions(options)) return QV_BAD_PARAMETER;
    qv_archive* archive = archiveCreate(options);
    if (archive == nullptr) return QV_OUT_OF_MEMORY;
    // Not inherited by programs the caller starts; a directory opens but
    // cannot be read, so it is refused here with errno telling why.
    errno = 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);

    struct stat status {};

    if (fd < 0 || fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
        int error = errno != 0 ? errno : EIO;
        if (fd >= 0) {
            if (S_ISDIR(status.st_mode)) error = EISDIR;
            (void)close(fd);
        }
        archiveRelease(archive);
        errno = error;
        return QV_OPEN_FAILED;
    }
    archive->file.fd = fd;
    archive->file.ops = {.read = descriptorRead, .seek = descriptorSeek};
    archive->reader.source = &archive->file.ops;
    return openWith(archive, out);
}

int qv_archive_open(const qv_input* input, const qv_options* options, qv_archive** out) {
    if (out == nullptr) return QV_BAD_PARAMETER;
    *out = nullptr;
    if (input == nullptr || input->read == nullptr || input->seek == nullptr ||
        !usableOptions(options))
        return QV_BAD_PARAMETER;
    qv_archive* archive = archiveCreate(options);
    if (archive == nullptr) return QV_OUT_OF_MEMORY;
    archive->callbacks.ops = {.read = callbackRead, .seek = callbackSeek};
    archive->callbacks.user = *input;
    archive->reader.source = &archive->callbacks.ops;
    return openWith(archive, out);
}

void qv_archive_close(qv_archive* archive) {
    if (archive != nullptr) archiveRelease(archive);
}

uint32_t qv_archive_entry_count(const qv_archive* archive) {
    return archive != nullptr ? archive->database.catalog.entryCount : 0;
}

uint32_t qv_archive_folder_count(const qv_archive* archive) {
    return archive != nullptr ? archive->database.catalog.folderCount : 0;
}

int qv_archive_entry_info(const qv_archive* archive, uint32_t index, qv_entry_info* info) {
    if (archive == nullptr || info == nullptr || info->size < sizeof(qv_entry_info) ||
        index >= archive->database.catalog.entryCount)
        return QV_BAD_PARAMETER;
    const FileEntry& entry = archive->database.catalog.entries[index];
    info->name = archive->names + archive->nameStarts[index];
    info->data_size = entry.size;
    info->mtime = entry.modificationTimeDefined != 0 ? entry.modificationTime : 0;
    info->attributes = entry.attributesDefined != 0 ? entry.attributes : 0;
    info->crc = entry.crcDefined != 0 ? entry.crc : 0;
    info->flags = (entry.isDirectory != 0 ? QV_ENTRY_DIRECTORY : 0u) |
                  (entry.modificationTimeDefined != 0 ? QV_ENTRY_HAS_MTIME : 0u) |
                  (entry.attributesDefined != 0 ? QV_ENTRY_HAS_ATTRIBUTES : 0u) |
                  (entry.crcDefined != 0 ? QV_ENTRY_HAS_CRC : 0u) |
                  (archive->badNames[index] != 0 ? QV_ENTRY_BAD_NAME : 0u);
    // Stream-less entries may sit inside a folder's range; they hold no data of it.
    info->folder = entry.hasStream != 0 ? archive->database.entryFolder[index] : QV_NO_FOLDER;
    return QV_OK;
}

int qv_archive_folder_info(const qv_archive* archive, uint32_t folder, qv_folder_info* info) {
    if (archive == nullptr || info == nullptr || info->size < sizeof(qv_folder_info) ||
        folder >= archive->database.catalog.folderCount)
        return QV_BAD_PARAMETER;
    const ArchiveDatabase& database = archive->database;
    const Folder& f = database.catalog.folders[folder];
    info->packed_size = 0;
    if (folderPackedStreamsInRange(database, folder))
        info->packed_size =
            sumPackSizes(database.catalog.packedSizes + database.folderFirstPackedStream[folder],
                         f.packedStreamCount);
    info->unpacked_size = folderOutputSize(f);
    info->crc = f.outputCrcDefined != 0 ? f.outputCrc : 0;
    info->flags = f.outputCrcDefined != 0 ? QV_FOLDER_HAS_CRC : 0u;
    info->coder_count = f.coderCount;
    info->methods[0] = 0;
    for (std::uint32_t i = 0; i < f.coderCount; ++i) {
        if (i != 0) appendText(info->methods, sizeof info->methods, "+");
        char hex[20];
        const char* name = methodName(f.coders[i].methodId);
        if (name == nullptr) {
            formatMethodId(f.coders[i].methodId, hex);
            name = hex;
        }
        appendText(info->methods, sizeof info->methods, name);
    }
    return QV_OK;
}

int qv_archive_read_all(qv_archive* archive, const qv_sink* sink) {
    if (archive == nullptr || sink == nullptr || sink->data == nullptr || sink->end == nullptr)
        return QV_BAD_PARAMETER;
    ReadAllSink forward;
    sinkBind(forward, *archive, *sink, NoFolder);
    const ArchiveDatabase& database = archive->database;
    const std::uint32_t count = database.catalog.entryCount;
    while (forward.next < count) {
        const std::uint32_t i = forward.next;
        const std::uint32_t folder = database.entryFolder[i];
        ResultCode rc = ResultCode::Ok;
        if (folder == NoFolder) {
            rc = closeEntry(forward, i, ResultCode::Ok);
        } else {
            forward.entryCrcError = false;
            forward.uncheckedOk = false;
            rc = streamFolder(*archive, folder, forward);
            // A folder CRC that fails along with an entry's own, every entry
            // of the folder ended, is that entry's failure, which its end
            // call reported: the run goes on. Not when an entry that only the
            // folder's CRC vouches for has ended Ok: the failure may be its.
            if (rc == ResultCode::CrcError && forward.entryCrcError && !forward.uncheckedOk &&
                !forward.userStopped &&
                forward.next >=
                    database.folderFirstEntry[folder] + folderEntryCount(database, folder))
                rc = ResultCode::Ok;
            // A folder that closed none of its entries must not stall the walk.
            if (rc == ResultCode::Ok && forward.next <= i) rc = ResultCode::Failed;
        }
        if (rc != ResultCode::Ok) return fromCode(rc);
    }
    return QV_OK;
}

int qv_archive_read_folder(qv_archive* archive, uint32_t folder, const qv_sink* sink) {
    if (archive == nullptr || sink == nullptr || sink->data == nullptr || sink->end == nullptr ||
        folder >= archive->database.catalog.folderCount)
        return QV_BAD_PARAMETER;
    ReadAllSink forward;
    sinkBind(forward, *archive, *sink, NoFolder);
    forward.next = archive->database.folderFirstEntry[folder];
    return fromCode(streamFolder(*archive, folder, forward));
}

int qv_archive_extract(qv_archive* archive, uint32_t index, const qv_sink* sink) {
    if (archive == nullptr || sink == nullptr || sink->data == nullptr || sink->end == nullptr ||
        index >= archive->database.catalog.entryCount)
        return QV_BAD_PARAMETER;
    // An entry without data of its own needs no folder, even one it lies among.
    const std::uint32_t folder = archive->database.catalog.entries[index].hasStream != 0
                                     ? archive->database.entryFolder[index]
                                     : NoFolder;
    if (folder == NoFolder) return sink->end(sink->user, index, QV_OK);

    // Remembers the verdict, which the caller's end call may not return.
    struct Verdict {
        qv_sink forward;
        const qv_sink* user;
        int verdict;
        bool ended;
    } state{};

    state.user = sink;
    state.verdict = QV_OK;
    state.forward.user = &state;
    state.forward.data = [](void* user, uint32_t i, const void* data, size_t size) {
        const Verdict& s = *static_cast<Verdict*>(user);
        return s.user->data(s.user->user, i, data, size);
    };
    state.forward.end = [](void* user, uint32_t i, int verdict) {
        Verdict& s = *static_cast<Verdict*>(user);
        s.verdict = verdict;
        s.ended = true;
        return s.user->end(s.user->user, i, verdict);
    };
    ReadAllSink forward;
    sinkBind(forward, *archive, state.forward, index);
    forward.next = archive->database.folderFirstEntry[folder];
    ResultCode rc = streamFolder(*archive, folder, forward);
    if (rc == StopRun && forward.stopped) rc = ResultCode::Ok;
    if (rc == ResultCode::Ok && !state.ended) rc = ResultCode::Failed;
    if (rc == ResultCode::Ok && state.verdict != QV_OK) return state.verdict;
    return fromCode(rc);
}

int qv_archive_test(qv_archive* archive) {
    qv_sink sink{};
    sink.data = [](void*, uint32_t, const void*, size_t) { return QV_OK; };
    sink.end = [](void*, uint32_t, int verdict) { return verdict; };
    return qv_archive_read_all(archive, &sink);
}

const char* qv_result_text(int result) {
    switch (result) {
        case QV_OK:
            return "Everything is Ok";
        case QV_DATA_ERROR:
            return "data error";
        case QV_OUT_OF_MEMORY:
            return "can not allocate memory";
        case QV_CRC_ERROR:
            return "CRC error";
        case QV_UNSUPPORTED:
            return "decoder doesn't support this archive";
        case QV_BAD_PARAMETER:
            return "bad parameter";
        case QV_INPUT_ENDED:
            return "unexpected end of archive";
        case QV_READ_ERROR:
            return "read error";
        case QV_FAILED:
            return "entry data out of range";
        case QV_ARCHIVE_ERROR:
            return "damaged archive headers";
        case QV_NOT_ARCHIVE:
            return "not an archive";
        case QV_OPEN_FAILED:
            return "can not open input file";
        default:
            return result < 0 ? "input error" : "unknown error";
    }
}

const char* qv_version_string(void) {
    return QV_VERSION_STRING;
}

}  // extern "C"
