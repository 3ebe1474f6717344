#include "unqv/unqv_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "qvdec/qvdec.h"
#include "unqv/listing.h"
#include "unqv/name_match.h"
#include "unqv/output_tree.h"
#include "unqv/terminal_text.h"
#include "unqv/unqv_options.h"

namespace qv {

namespace {

constexpr std::uint32_t NoEntry = 0xFFFFFFFFu;

// A sink's code that stops the run after a failure it has already reported.
constexpr int StopReported = 0x7FFF0002;

// Progress is redrawn after this many more bytes.
constexpr std::uint64_t ProgressStep = 1u << 20;

enum class EntryState { Ignore, Write };

// A finished file that waits for its folder to pass: no CRC of its own checked
// its data, so only the folder's checks can. Every later file of the folder
// waits too, verified or not, so that files of one name still meet in archive
// order.
struct WaitingFile {
    std::uint32_t index;
    bool replaces;  // an existing file was to be replaced when it began
    bool verified;  // its own CRC passed: it is placed even if the folder fails
    char temporaryName[sizeof(PendingFile::temporaryName)];
};

struct Run {
    UnqvOptions options{};
    qv_archive* archive = nullptr;
    qv_entry_info* entries = nullptr;
    bool* selected = nullptr;
    std::uint32_t count = 0;
    int status = StatusOk;
    mode_t umaskBits = 022;
    int root = -1;  // the target directory
    bool progress = false;
    bool progressShown = false;
    std::uint64_t totalBytes = 0;
    std::uint64_t doneBytes = 0;
    std::uint64_t shownBytes = 0;
    std::uint32_t current = NoEntry;  // the entry begun last
    EntryState state = EntryState::Ignore;
    PendingFile file{};
    OutputCalls* calls = nullptr;          // for every pending file
    std::uint32_t* directories = nullptr;  // extracted directory entries, finished last
    std::uint32_t directoryCount = 0;
    MadeDirectories made;                 // the directories this run made, the only ones finished
    std::uint32_t* folderLast = nullptr;  // per folder, the last entry with its data
    WaitingFile* waiting = nullptr;       // all of one folder
    std::uint32_t waitingCount = 0;
    bool replacing = false;               // the entry begun last replaces an existing file
    std::uint32_t* unverified = nullptr;  // entries of the folder being read that ended
    std::uint32_t unverifiedCount = 0;    // Ok without a CRC of their own
    bool* wanted = nullptr;               // per folder: holds a selected entry
    dev_t archiveDevice = 0;              // the archive's file, never replaced
    ino_t archiveInode = 0;
};

// The archive's file, read through the descriptor unqv opened, so that the
// file it protects from replacement is the very one it reads.
struct ArchiveFile {
    int fd = -1;
};

int archiveRead(void* user, void* buffer, std::size_t* size) {
    const int fd = static_cast<ArchiveFile*>(user)->fd;
    std::size_t got = 0;
    while (got < *size) {
        const ssize_t n = read(fd, static_cast<char*>(buffer) + got, *size - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            *size = got;
            return QV_READ_ERROR;
        }
        got += static_cast<std::size_t>(n);
    }
    *size = got;
    return QV_OK;
}

// A failed seek passes the C library's -1 on, as the library's own file does,
// except for a position from the start beyond what a file offset can hold
// (it comes as a negative offset): it lies past the end of any file, so the
// archive ends there as it does past the end of a smaller one.
int archiveSeek(void* user, std::int64_t offset, int origin, std::uint64_t* position) {
    if (origin == 0 && offset < 0) return QV_INPUT_ENDED;
    const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    const off_t at = lseek(static_cast<ArchiveFile*>(user)->fd, offset, whence);
    if (at < 0) return -1;
    *position = static_cast<std::uint64_t>(at);
    return QV_OK;
}

// Opens the archive's file as qv_archive_open_path would: not inherited by
// programs started later, and a directory refused with EISDIR.
int openArchiveFile(const char* path, struct stat& status) {
    errno = 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
        const int error = S_ISDIR(status.st_mode) ? EISDIR : errno != 0 ? errno : EIO;
        (void)close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The signal that asked an extraction to stop, or 0. Extraction catches the
// signals that end a process from outside, so that it can remove its
// temporary files first; it then ends by the same signal.
volatile std::sig_atomic_t interruptSignal = 0;

bool interrupted() {
    return interruptSignal != 0;
}

void noteInterrupt(int signal) {
    interruptSignal = signal;
}

constexpr int InterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr std::size_t InterruptSignalCount = sizeof InterruptSignals / sizeof InterruptSignals[0];

// Catches the signals above for its lifetime, except those the process was
// started ignoring. Without SA_RESTART, so that a blocked write or a read of
// an answer returns and the run reaches its next check.
class InterruptCatcher {
  public:
    InterruptCatcher() {
        interruptSignal = 0;

        struct sigaction action {};

        action.sa_handler = noteInterrupt;
        sigemptyset(&action.sa_mask);
        for (std::size_t k = 0; k < InterruptSignalCount; ++k) {
            installed_[k] = sigaction(InterruptSignals[k], nullptr, &previous_[k]) == 0 &&
                            previous_[k].sa_handler != SIG_IGN &&
                            sigaction(InterruptSignals[k], &action, nullptr) == 0;
        }
    }

    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;

    // Puts the previous handling back and passes a caught signal on to it.
    ~InterruptCatcher() {
        for (std::size_t k = 0; k < InterruptSignalCount; ++k)
            if (installed_[k]) (void)sigaction(InterruptSignals[k], &previous_[k], nullptr);
        const int caught = interruptSignal;
        interruptSignal = 0;
        if (caught != 0) (void)std::raise(caught);
    }

  private:
    struct sigaction previous_[InterruptSignalCount] {};

    bool installed_[InterruptSignalCount] = {};
};

void raise(Run& run, int status) {
    if (status > run.status) run.status = status;
}

void clearProgress(Run& run) {
    if (!run.progressShown) return;
    std::fprintf(stderr, "\r%72s\r", "");
    run.progressShown = false;
}

void showProgress(Run& run, const char* name, bool force) {
    if (!run.progress || (!force && run.doneBytes - run.shownBytes < ProgressStep)) return;
    run.shownBytes = run.doneBytes;
    const auto percent =
        static_cast<unsigned>(run.totalBytes == 0 ? 100 : run.doneBytes * 100 / run.totalBytes);
    std::fprintf(stderr, "\r%3u%% %-66.66s", percent, shownText(name, stderr));
    run.progressShown = true;
}

// A per-entry line on standard output, unless quiet.
void entryLine(Run& run, const char* label, const char* name, const char* tail) {
    if (run.options.quiet || interrupted()) return;
    clearProgress(run);
    std::printf("%12s: %s%s\n", label, shownText(name, stdout), tail);
    std::fflush(stdout);
}

// Silent once the run is interrupted: what fails then fails because of it.
[[gnu::format(printf, 2, 3)]] void report(Run& run, const char* format, ...) {
    if (interrupted()) return;
    clearProgress(run);
    std::fflush(stdout);
    // Formatted first: the names among the arguments are shown as a whole.
    char text[1024];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    char* message = text;
    if (length >= static_cast<int>(sizeof text)) {
        message = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
        if (message != nullptr) {
            va_start(args, format);
            std::vsnprintf(message, static_cast<std::size_t>(length) + 1, format, args);
            va_end(args);
        } else {
            message = text;  // cut short
        }
    }
    std::fprintf(stderr, "unqv: %s\n", length < 0 ? format : shownText(message, stderr));
    if (message != text) std::free(message);
}

bool isDirectory(const qv_entry_info& entry) {
    return (entry.flags & QV_ENTRY_DIRECTORY) != 0;
}

// Unix mode bits carried in the attribute word, without set-id and sticky bits.
bool storedMode(const qv_entry_info& entry, mode_t& mode) {
    if ((entry.flags & QV_ENTRY_HAS_ATTRIBUTES) == 0 ||
        (entry.attributes & QV_ATTRIBUTE_UNIX_EXTENSION) == 0)
        return false;
    mode = static_cast<mode_t>((entry.attributes >> 16) & 0777);
    return true;
}

// Whether a directory name names the target directory itself ("", ".", "./").
bool namesTarget(const char* name) {
    for (const char* p = name; *p != 0; ++p)
        if (*p != '/' && !(*p == '.' && (p[1] == '/' || p[1] == 0))) return false;
    return true;
}

// The bytes of `name` that name the directory its file goes into.
std::size_t parentLength(const Run& run, const char* name) {
    return run.options.junkPaths ? 0 : static_cast<std::size_t>(lastComponent(name) - name);
}

// Whether an entry that ends Ok is still to be vouched for by its folder's
// checks: it has data but no CRC of its own.
bool unverified(const qv_entry_info& entry) {
    return entry.folder != QV_NO_FOLDER && (entry.flags & QV_ENTRY_HAS_CRC) == 0;
}

bool usableLeaf(const char* leaf) {
    return leaf[0] != 0 && std::strcmp(leaf, ".") != 0 && std::strcmp(leaf, "..") != 0;
}

// Asks on the terminal whether to replace `name`; may switch the mode for the rest.
bool askReplace(Run& run, const char* name) {
    clearProgress(run);
    std::fflush(stdout);
    std::fprintf(stderr, "replace %s? [y]es, [n]o, [A]ll, [N]one: ", shownText(name, stderr));
    char answer[64];
    if (std::fgets(answer, sizeof answer, stdin) == nullptr) {
        if (interrupted()) return false;
        std::fputs("\n", stderr);
        run.options.overwrite = OverwriteMode::Never;
        return false;
    }
    switch (answer[0]) {
        case 'y':
        case 'Y':
            return true;
        case 'A':
            run.options.overwrite = OverwriteMode::Always;
            return true;
        case 'N':
            run.options.overwrite = OverwriteMode::Never;
            return false;
        default:
            return false;
    }
}

void beginDirectory(Run& run, std::uint32_t index) {
    const char* name = run.entries[index].name;
    const int fd = openDirectories(run.root, name, std::strlen(name), true, &run.made);
    if (fd < 0) {
        report(run, "%s: can not create directory: %s", name, std::strerror(errno));
        raise(run, StatusOutput);
        return;
    }
    (void)close(fd);
    entryLine(run, "creating", name, "/");
    // The target directory keeps its own mode and time.
    if (!namesTarget(name)) run.directories[run.directoryCount++] = index;
}

// Whether the file in the way of `name` is replaced, as the overwrite mode
// says; reports when it is not. The archive being read is never replaced.
bool replaceExisting(Run& run, const char* name, const struct stat& existing) {
    if (S_ISDIR(existing.st_mode)) {
        report(run, "%s: a directory is in the way", name);
        raise(run, StatusOutput);
        return false;
    }
    if (run.options.overwrite != OverwriteMode::Never && existing.st_dev == run.archiveDevice &&
        existing.st_ino == run.archiveInode) {
        report(run, "%s: not replaced: it is the archive being read", name);
        raise(run, StatusOutput);
        return false;
    }
    if (run.options.overwrite == OverwriteMode::Always) return true;
    if (run.options.overwrite == OverwriteMode::Ask && isatty(STDIN_FILENO) != 0) {
        if (askReplace(run, name)) return true;
        entryLine(run, "skipping", name, " (exists)");
    } else if (run.options.overwrite == OverwriteMode::Never) {
        entryLine(run, "skipping", name, " (exists)");
    } else {
        report(run, "%s exists; not replaced (-o overwrites, -n skips)", name);
        raise(run, StatusNotDone);
    }
    return false;
}

void beginFile(Run& run, std::uint32_t index) {
    const qv_entry_info& entry = run.entries[index];
    const char* name = entry.name;
    const char* leaf = lastComponent(name);
    if (!usableLeaf(leaf)) {
        report(run, "%s: skipped: not a file name", name);
        raise(run, StatusDamaged);
        return;
    }
    const int parent = openDirectories(run.root, name, parentLength(run, name), true, &run.made);
    if (parent < 0) {
        report(run, "%s: can not create directory: %s", name, std::strerror(errno));
        raise(run, StatusOutput);
        return;
    }
    run.replacing = false;
    struct stat existing;
    if (fstatat(parent, leaf, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        run.replacing = replaceExisting(run, name, existing);
        if (!run.replacing) {
            (void)close(parent);
            return;
        }
    }
    run.file.calls = run.calls;
    if (!pendingFileCreate(run.file, parent, leaf)) {
        report(run, "%s: can not create file: %s", name, std::strerror(errno));
        raise(run, StatusOutput);
        return;
    }
    entryLine(run, "extracting", name, "");
    run.state = EntryState::Write;
}

// Puts one waiting file in place.
void placeWaitingFile(Run& run, const WaitingFile& waiting) {
    const char* name = run.entries[waiting.index].name;
    PendingFile file{};
    file.directory = openDirectories(run.root, name, parentLength(run, name), false);
    file.leaf = lastComponent(name);
    file.calls = run.calls;
    std::memcpy(file.temporaryName, waiting.temporaryName, sizeof file.temporaryName);
    if (file.directory < 0) {
        report(run, "%s: can not write: %s", name, std::strerror(errno));
        raise(run, StatusOutput);
        return;
    }
    // A file that appeared since the entry began came from an entry of the
    // same name that waited too or was written meanwhile.
    struct stat existing;
    if (!waiting.replaces &&
        fstatat(file.directory, file.leaf, &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        !replaceExisting(run, name, existing)) {
        (void)unlinkat(file.directory, file.temporaryName, 0);
        (void)close(file.directory);
        return;
    }
    if (!pendingFilePlace(file)) {
        report(run, "%s: can not write: %s", name, std::strerror(errno));
        raise(run, StatusOutput);
    }
}

// Puts the waiting files in place, in archive order, once their folder has
// passed.
void placeWaiting(Run& run) {
    for (std::uint32_t k = 0; k < run.waitingCount; ++k) placeWaitingFile(run, run.waiting[k]);
    run.waitingCount = 0;
}

// Removes the waiting files of a folder that failed, but for those that their
// own CRC vouched for (with `keepVerified`), which are placed.
void dropWaiting(Run& run, bool keepVerified) {
    for (std::uint32_t k = 0; k < run.waitingCount; ++k) {
        const WaitingFile& waiting = run.waiting[k];
        if (keepVerified && waiting.verified) {
            placeWaitingFile(run, waiting);
            continue;
        }
        const char* name = run.entries[waiting.index].name;
        const int parent = openDirectories(run.root, name, parentLength(run, name), false);
        if (parent >= 0) {
            (void)unlinkat(parent, waiting.temporaryName, 0);
            (void)close(parent);
        }
    }
    run.waitingCount = 0;
}

void beginEntry(Run& run, std::uint32_t index) {
    run.current = index;
    run.state = EntryState::Ignore;
    const qv_entry_info& entry = run.entries[index];
    if (!run.selected[index] || (isDirectory(entry) && run.options.junkPaths)) return;
    showProgress(run, entry.name, true);
    if ((entry.flags & QV_ENTRY_BAD_NAME) != 0 || entry.name[0] == 0) {
        report(run, "entry %" PRIu32 ": skipped: its stored name can not be used", index);
        raise(run, StatusDamaged);
        return;
    }
    if (!run.options.junkPaths && !isConfinedName(entry.name)) {
        report(run, "%s: skipped: the name leaves the target directory", entry.name);
        raise(run, StatusDamaged);
        return;
    }
    if (isDirectory(entry))
        beginDirectory(run, index);
    else
        beginFile(run, index);
}

int extractData(void* user, std::uint32_t index, const void* data, std::size_t size) {
    Run& run = *static_cast<Run*>(user);
    if (interrupted()) return StopReported;
    if (run.current != index) beginEntry(run, index);
    run.doneBytes += size;
    showProgress(run, run.entries[index].name, false);
    if (run.state == EntryState::Write && !pendingFileWrite(run.file, data, size)) {
        report(run, "%s: can not write: %s", run.entries[index].name, std::strerror(errno));
        raise(run, StatusOutput);
        pendingFileDiscard(run.file);
        run.state = EntryState::Ignore;
    }
    return QV_OK;
}

int extractEnd(void* user, std::uint32_t index, int verdict) {
    Run& run = *static_cast<Run*>(user);
    if (interrupted()) return StopReported;
    if (run.current != index) beginEntry(run, index);
    const qv_entry_info& entry = run.entries[index];
    const bool written = run.state == EntryState::Write;
    run.state = EntryState::Ignore;
    if (verdict != QV_OK) {
        // A damaged entry never takes the place of a file.
        if (written) pendingFileDiscard(run.file);
        if (run.selected[index]) {
            report(run, "%s: %s", entry.name, qv_result_text(verdict));
            raise(run, StatusDamaged);
        }
        return QV_OK;
    }
    if (!written) return QV_OK;
    mode_t mode = 0666 & ~run.umaskBits;
    (void)storedMode(entry, mode);
    const bool timeKnown = run.options.restoreTimes && (entry.flags & QV_ENTRY_HAS_MTIME) != 0;
    const bool waits = unverified(entry) || run.waitingCount != 0;
    const bool ok = waits ? pendingFileFinish(run.file, mode, timeKnown, entry.mtime)
                          : pendingFileCommit(run.file, mode, timeKnown, entry.mtime);
    if (!ok) {
        report(run, "%s: can not write: %s", entry.name, std::strerror(errno));
        raise(run, StatusOutput);
    } else if (waits) {
        WaitingFile& waiting = run.waiting[run.waitingCount++];
        waiting.index = index;
        waiting.replaces = run.replacing;
        waiting.verified = !unverified(entry);
        std::memcpy(waiting.temporaryName, run.file.temporaryName, sizeof waiting.temporaryName);
        (void)close(run.file.directory);
        run.file.directory = -1;
    }
    return QV_OK;
}

// The number of components of a name, empty and "." ones not counted.
std::uint32_t nameDepth(const char* name) {
    std::uint32_t depth = 0;
    for (const char* part = name; *part != 0;) {
        const char* end = std::strchr(part, '/');
        const std::size_t length =
            end != nullptr ? static_cast<std::size_t>(end - part) : std::strlen(part);
        if (length != 0 && !(length == 1 && part[0] == '.')) ++depth;
        part += length;
        if (*part == '/') ++part;
    }
    return depth;
}

// Directories get their mode and time once nothing more is written into them,
// the deepest first: a parent's stored mode may not let its children be
// entered, and setting a child's mode leaves the parent's time alone. Among
// directories of one depth the later entry comes first.
void finishDirectories(Run& run) {
    const std::uint32_t count = run.directoryCount;
    // Depth above the entry's index, sorted down. Without the memory for it,
    // reverse archive order, which puts children first when parents come
    // first in the archive.
    auto* const keys = static_cast<std::uint64_t*>(std::malloc(count * sizeof(std::uint64_t) + 1));
    if (keys != nullptr) {
        for (std::uint32_t k = 0; k < count; ++k) {
            const std::uint32_t index = run.directories[k];
            keys[k] = std::uint64_t{nameDepth(run.entries[index].name)} << 32 | index;
        }
        std::sort(keys, keys + count, std::greater<>());
    }
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t index =
            keys != nullptr ? static_cast<std::uint32_t>(keys[k]) : run.directories[count - 1 - k];
        const qv_entry_info& entry = run.entries[index];
        const int fd = openDirectories(run.root, entry.name, std::strlen(entry.name), false);
        if (fd < 0) {
            report(run, "%s: can not set mode or time: %s", entry.name, std::strerror(errno));
            raise(run, StatusOutput);
            continue;
        }

        // A directory that was there before keeps its own mode and time.
        struct stat st {};

        if (fstat(fd, &st) != 0 || !madeDirectoriesHave(run.made, st)) {
            (void)close(fd);
            continue;
        }
        mode_t mode = 0;
        bool ok = !storedMode(entry, mode) || fchmod(fd, mode) == 0;
        if (ok && run.options.restoreTimes && (entry.flags & QV_ENTRY_HAS_MTIME) != 0) {
            struct timespec times[2];
            times[0].tv_sec = 0;
            times[0].tv_nsec = UTIME_OMIT;
            fileTimeToTimespec(entry.mtime, times[1]);
            ok = futimens(fd, times) == 0;
        }
        if (!ok) {
            report(run, "%s: can not set mode or time: %s", entry.name, std::strerror(errno));
            raise(run, StatusOutput);
        }
        (void)close(fd);
    }
    std::free(keys);
}

// Makes every missing directory of a path given on the command line.
int openTargetDirectory(const char* path) {
    const std::size_t length = std::strlen(path);
    char* text = static_cast<char*>(std::malloc(length + 1));
    if (text == nullptr) return -1;
    std::memcpy(text, path, length + 1);
    for (std::size_t i = 1; i <= length; ++i) {
        if (text[i] != '/' && text[i] != 0) continue;
        const char saved = text[i];
        text[i] = 0;
        (void)mkdir(text, 0777);
        text[i] = saved;
    }
    std::free(text);
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int failureStatus(int rc) {
    return rc == QV_READ_ERROR || rc < 0 ? StatusOutput : StatusDamaged;
}

void reportRunFailure(Run& run, int rc) {
    if (rc == StopReported) return;
    report(run, "%s: %s", run.options.archive, qv_result_text(rc));
    raise(run, failureStatus(rc));
}

// What a mode does besides its callbacks as the walk finishes a folder.
struct Mode {
    qv_sink sink;
    void (*passed)(Run& run);                               // the unverified entries are good
    void (*aborted)(Run& run);                              // the folder failed: drop what it left
    bool (*failed)(Run& run, std::uint32_t index, int rc);  // true when it named the entry
};

// Forwards a mode's callbacks and notes how far the entries have ended.
struct Walk {
    qv_sink forward;
    const Mode* mode;
    Run* run;
    std::uint32_t nextEnd;  // every entry below it has ended
    bool entryCrcError;     // an entry of the folder being read ended with a CRC error
};

int walkData(void* user, std::uint32_t index, const void* data, std::size_t size) {
    const Walk& walk = *static_cast<Walk*>(user);
    return walk.mode->sink.data(walk.mode->sink.user, index, data, size);
}

int walkEnd(void* user, std::uint32_t index, int verdict) {
    Walk& walk = *static_cast<Walk*>(user);
    walk.nextEnd = index + 1;
    if (verdict == QV_CRC_ERROR) walk.entryCrcError = true;
    Run& run = *walk.run;
    if (verdict == QV_OK && unverified(run.entries[index]))
        run.unverified[run.unverifiedCount++] = index;
    return walk.mode->sink.end(walk.mode->sink.user, index, verdict);
}

// Every entry in archive order, one folder at a time; a folder that holds no
// selected entry is not decoded. When a folder fails, the entries it took
// (those it left unended, and those it ended that only its checks vouch for)
// go to the mode, the entries without data among its own are still handed on,
// and the walk goes on with the next folder. A callback that stops the run
// stops the walk.
void walkEntries(Run& run, const Mode& mode) {
    Walk walk{};
    walk.forward = {.data = walkData, .end = walkEnd, .user = &walk};
    walk.mode = &mode;
    walk.run = &run;
    for (std::uint32_t i = 0; i < run.count;) {
        if (i < walk.nextEnd) {
            i = walk.nextEnd;
            continue;
        }
        const std::uint32_t folder = run.entries[i].folder;
        if (folder == QV_NO_FOLDER) {
            if (walkEnd(&walk, i, QV_OK) != QV_OK) return;
            ++i;
            continue;
        }
        const std::uint32_t last = run.folderLast[folder];
        run.unverifiedCount = 0;
        walk.entryCrcError = false;
        const int rc =
            run.wanted[folder] ? qv_archive_read_folder(run.archive, folder, &walk.forward) : QV_OK;
        if (rc == StopReported) return;
        bool named = false;
        if (rc == QV_OK) {
            mode.passed(run);
        } else {
            mode.aborted(run);
            for (std::uint32_t k = 0; k < run.unverifiedCount; ++k)
                named = mode.failed(run, run.unverified[k], rc) || named;
        }
        run.unverifiedCount = 0;
        for (std::uint32_t j = walk.nextEnd; j <= last; ++j) {
            if (run.entries[j].folder == QV_NO_FOLDER) {
                if (walkEnd(&walk, j, QV_OK) != QV_OK) return;
            } else if (rc != QV_OK) {
                named = mode.failed(run, j, rc) || named;
            }
        }
        // A folder CRC that fails with an entry's own, every entry of the
        // folder ended, is that entry's failure: reported when it is
        // selected, and no failure of the entries that were.
        const bool explained = rc == QV_CRC_ERROR && walk.entryCrcError && walk.nextEnd > last;
        if (rc != QV_OK && !named && !explained) reportRunFailure(run, rc);
        walk.nextEnd = last + 1;
        i = last + 1;
    }
}

// Names a selected entry that its folder's failure `rc` took.
bool nameFailed(Run& run, std::uint32_t index, int rc) {
    if (!run.selected[index]) return false;
    report(run, "%s: %s", run.entries[index].name, qv_result_text(rc));
    raise(run, failureStatus(rc));
    return true;
}

void nothingToDo(Run&) {}

void extractAborted(Run& run) {
    if (run.state == EntryState::Write) pendingFileDiscard(run.file);
    run.state = EntryState::Ignore;
    run.current = NoEntry;
    // An interrupted run places nothing more.
    dropWaiting(run, !interrupted());
}

void extractAll(Run& run) {
    const char* target = run.options.targetDirectory != nullptr ? run.options.targetDirectory : ".";
    run.root = openTargetDirectory(target);
    if (run.root < 0) {
        report(run, "can not use directory %s: %s", target, std::strerror(errno));
        raise(run, StatusOutput);
        return;
    }
    if (run.count != 0) {
        run.directories =
            static_cast<std::uint32_t*>(std::malloc(run.count * sizeof(std::uint32_t)));
        run.waiting = static_cast<WaitingFile*>(std::malloc(run.count * sizeof(WaitingFile)));
        if (run.directories == nullptr || run.waiting == nullptr) {
            report(run, "%s", qv_result_text(QV_OUT_OF_MEMORY));
            raise(run, StatusDamaged);
            return;
        }
    }
    const Mode mode{.sink = {.data = extractData, .end = extractEnd, .user = &run},
                    .passed = placeWaiting,
                    .aborted = extractAborted,
                    .failed = nameFailed};
    const InterruptCatcher catcher;
    walkEntries(run, mode);
    clearProgress(run);
    if (interrupted()) {
        // Nothing half-written stays: the file being written and those
        // waiting for their folder go.
        extractAborted(run);
        return;
    }
    finishDirectories(run);
}

int testData(void* user, std::uint32_t index, const void*, std::size_t size) {
    Run& run = *static_cast<Run*>(user);
    run.doneBytes += size;
    showProgress(run, run.entries[index].name, false);
    return QV_OK;
}

int testEnd(void* user, std::uint32_t index, int verdict) {
    Run& run = *static_cast<Run*>(user);
    const qv_entry_info& entry = run.entries[index];
    if (!run.selected[index] || isDirectory(entry)) return QV_OK;
    if (verdict == QV_OK && unverified(entry)) return QV_OK;  // once its folder passed
    if (verdict != QV_OK) {
        report(run, "%s: %s", entry.name, qv_result_text(verdict));
        raise(run, StatusDamaged);
    }
    entryLine(run, "testing", entry.name, verdict == QV_OK ? "  OK" : "  FAILED");
    return QV_OK;
}

// The folder passed: its entries without a CRC of their own are good too.
void testPassed(Run& run) {
    for (std::uint32_t k = 0; k < run.unverifiedCount; ++k) {
        const std::uint32_t index = run.unverified[k];
        if (run.selected[index]) entryLine(run, "testing", run.entries[index].name, "  OK");
    }
}

bool testFailed(Run& run, std::uint32_t index, int rc) {
    if (!run.selected[index] || isDirectory(run.entries[index])) return false;
    (void)testEnd(&run, index, rc);
    raise(run, failureStatus(rc));
    return true;
}

void testAll(Run& run) {
    const Mode mode{.sink = {.data = testData, .end = testEnd, .user = &run},
                    .passed = testPassed,
                    .aborted = nothingToDo,
                    .failed = testFailed};
    walkEntries(run, mode);
    clearProgress(run);
    if (run.options.quiet) return;
    if (run.status < StatusDamaged)
        std::printf("No errors detected in %s\n", shownText(run.options.archive, stdout));
    else
        std::printf("Errors were detected in %s\n", shownText(run.options.archive, stdout));
}

int pipeData(void* user, std::uint32_t index, const void* data, std::size_t size) {
    Run& run = *static_cast<Run*>(user);
    if (!run.selected[index] || isDirectory(run.entries[index])) return QV_OK;
    const char* p = static_cast<const char*>(data);
    while (size != 0) {
        const ssize_t n = write(STDOUT_FILENO, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            report(run, "can not write to standard output: %s", std::strerror(errno));
            raise(run, StatusOutput);
            return StopReported;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return QV_OK;
}

int pipeEnd(void* user, std::uint32_t index, int verdict) {
    Run& run = *static_cast<Run*>(user);
    if (verdict != QV_OK && run.selected[index]) {
        report(run, "%s: %s", run.entries[index].name, qv_result_text(verdict));
        raise(run, StatusDamaged);
    }
    return QV_OK;
}

void pipeAll(Run& run) {
    const Mode mode{.sink = {.data = pipeData, .end = pipeEnd, .user = &run},
                    .passed = nothingToDo,
                    .aborted = nothingToDo,
                    .failed = nameFailed};
    walkEntries(run, mode);
}

// Marks the entries the NAME arguments select and reports the NAMEs that select none.
void selectEntries(Run& run) {
    const UnqvOptions& options = run.options;
    for (std::uint32_t i = 0; i < run.count; ++i) run.selected[i] = options.nameCount == 0;
    for (int k = 0; k < options.nameCount; ++k) {
        bool matched = false;
        for (std::uint32_t i = 0; i < run.count; ++i) {
            if (!nameMatches(options.names[k], run.entries[i].name)) continue;
            run.selected[i] = true;
            matched = true;
        }
        if (!matched) {
            report(run, "no entry matches %s", options.names[k]);
            raise(run, StatusNotDone);
        }
    }
}

void runArchive(Run& run) {
    run.count = qv_archive_entry_count(run.archive);
    if (run.count != 0) {
        run.entries = static_cast<qv_entry_info*>(std::calloc(run.count, sizeof(qv_entry_info)));
        run.selected = static_cast<bool*>(std::calloc(run.count, sizeof(bool)));
        if (run.entries == nullptr || run.selected == nullptr) {
            report(run, "%s", qv_result_text(QV_OUT_OF_MEMORY));
            raise(run, StatusDamaged);
            return;
        }
    }
    const std::uint32_t folders = qv_archive_folder_count(run.archive);
    run.folderLast =
        static_cast<std::uint32_t*>(std::calloc(folders != 0 ? folders : 1, sizeof(std::uint32_t)));
    if (run.folderLast == nullptr) {
        report(run, "%s", qv_result_text(QV_OUT_OF_MEMORY));
        raise(run, StatusDamaged);
        return;
    }
    for (std::uint32_t i = 0; i < run.count; ++i) {
        run.entries[i].size = sizeof(qv_entry_info);
        (void)qv_archive_entry_info(run.archive, i, &run.entries[i]);
        run.totalBytes += run.entries[i].data_size;
        if (run.entries[i].folder < folders) run.folderLast[run.entries[i].folder] = i;
    }
    selectEntries(run);
    run.unverified = static_cast<std::uint32_t*>(
        std::malloc((run.count != 0 ? run.count : 1) * sizeof(std::uint32_t)));
    run.wanted = static_cast<bool*>(std::calloc(folders != 0 ? folders : 1, sizeof(bool)));
    if (run.unverified == nullptr || run.wanted == nullptr) {
        report(run, "%s", qv_result_text(QV_OUT_OF_MEMORY));
        raise(run, StatusDamaged);
        return;
    }
    for (std::uint32_t i = 0; i < run.count; ++i)
        if (run.selected[i] && run.entries[i].folder < folders)
            run.wanted[run.entries[i].folder] = true;
    bool any = false;
    for (std::uint32_t i = 0; i < run.count && !any; ++i) any = run.selected[i];
    run.progress = !run.options.quiet && isatty(STDERR_FILENO) != 0;
    switch (run.options.mode) {
        case UnqvMode::List:
        case UnqvMode::ListVerbose:
            printListing(run.archive, run.entries, run.selected,
                         run.options.mode == UnqvMode::ListVerbose);
            break;
        case UnqvMode::Test:
            testAll(run);
            break;
        case UnqvMode::Pipe:
            if (any) pipeAll(run);
            break;
        default:
            if (any || run.options.nameCount == 0) extractAll(run);
            break;
    }
}

}  // namespace

int runUnqv(int argc, char** argv) {
    return runUnqv(argc, argv, systemOutputCalls());
}

int runUnqv(int argc, char** argv, OutputCalls& calls) {
    if (argc <= 1) {
        std::fputs(UnqvUsage, stdout);
        return StatusOk;
    }
    const char** names =
        static_cast<const char**>(std::malloc(sizeof(char*) * static_cast<std::size_t>(argc)));
    if (names == nullptr) return StatusOutput;
    Run run;
    run.calls = &calls;
    if (!parseUnqvOptions(argc, argv, names, run.options)) {
        std::free(names);
        return StatusUsage;
    }
    if (run.options.mode == UnqvMode::Help || run.options.mode == UnqvMode::Version) {
        if (run.options.mode == UnqvMode::Help)
            std::fputs(UnqvUsage, stdout);
        else
            std::printf("unqv %s\n", qv_version_string());
        std::free(names);
        return StatusOk;
    }
    run.umaskBits = umask(022);
    (void)umask(run.umaskBits);
    qv_options openOptions{};
    openOptions.size = sizeof openOptions;
    openOptions.memory_limit = run.options.memoryLimit;

    struct stat archiveStatus {};

    ArchiveFile file;
    file.fd = openArchiveFile(run.options.archive, archiveStatus);
    const qv_input input{.read = archiveRead, .seek = archiveSeek, .user = &file};
    const int rc =
        file.fd < 0 ? QV_OPEN_FAILED : qv_archive_open(&input, &openOptions, &run.archive);
    if (rc == QV_OPEN_FAILED || rc == QV_READ_ERROR || rc < 0) {
        report(run, "can not open %s: %s", run.options.archive,
               rc == QV_OPEN_FAILED ? std::strerror(errno) : qv_result_text(rc));
        run.status = StatusOutput;
    } else if (rc != QV_OK) {
        report(run, "%s: %s", run.options.archive, qv_result_text(rc));
        run.status = StatusDamaged;
    } else {
        // The file being read, whatever names lead to it, must not be
        // replaced by an entry while it is read.
        run.archiveDevice = archiveStatus.st_dev;
        run.archiveInode = archiveStatus.st_ino;
        runArchive(run);
    }
    if (run.root >= 0) (void)close(run.root);
    qv_archive_close(run.archive);
    if (file.fd >= 0) (void)close(file.fd);
    std::free(run.directories);
    madeDirectoriesFree(run.made);
    std::free(run.waiting);
    std::free(run.folderLast);
    std::free(run.unverified);
    std::free(run.wanted);
    std::free(run.selected);
    std::free(run.entries);
    std::free(names);
    return run.status;
}

}  // namespace qv
