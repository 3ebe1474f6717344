/*
 * Writes extracted files below a directory descriptor, so that a file appears under its final name
 * only once it is complete. openDirectories walks a stored path and returns a descriptor, which
 * pendingFileCreate takes over along with a fresh temporary name. Data then goes through
 * pendingFileWrite, and pendingFileCommit, or pendingFileFinish followed later by
 * pendingFilePlace, sets the metadata and renames. After a failed write the caller still holds the
 * record and ends it with pendingFileDiscard. MadeDirectories remembers which directories the walk
 * created.
 */
#include "unqv/output_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace qv {

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t EpochDifference = 11644473600;
constexpr std::uint64_t TicksPerSecond = 10000000;

// The length is passed because a component inside a path ends at a slash, not at a null byte.
bool isDotDot(const char* component, std::size_t length) {
    return length == 2 && component[0] == '.' && component[1] == '.';
}

// A close during cleanup may change errno, which would hide the failure the caller is to report.
void closeKeepingErrno(int fd) {
    const int saved = errno;
    (void)close(fd);
    errno = saved;
}

int systemCreate(OutputCalls*, int directory, const char* name) {
    // O_EXCL makes a taken name fail with EEXIST, which pendingFileCreate answers with another
    // name. Mode 0600 keeps the file private to its owner until pendingFileFinish sets the real
    // mode.
    return openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

ssize_t systemWrite(OutputCalls*, int fd, const void* data, std::size_t size) {
    return write(fd, data, size);
}

int systemClose(OutputCalls*, int fd) {
    return close(fd);
}

int systemRename(OutputCalls*, int directory, const char* from, const char* to) {
    return renameat(directory, from, directory, to);
}

OutputCalls& callsOf(PendingFile& file) {
    return file.calls != nullptr ? *file.calls : systemOutputCalls();
}

}  // namespace

OutputCalls& systemOutputCalls() {
    static OutputCalls calls{
        .create = systemCreate, .write = systemWrite, .close = systemClose, .rename = systemRename};
    return calls;
}

bool isConfinedName(const char* name) {
    if (name[0] == '/') return false;
    const char* start = name;
    for (const char* p = name;; ++p) {
        // The final null byte ends a component just as a slash does, so "a/.." is caught too.
        // Names such as "a..b" or "..." pass.
        if (*p != '/' && *p != 0) continue;
        if (isDotDot(start, static_cast<std::size_t>(p - start))) return false;
        if (*p == 0) return true;
        start = p + 1;
    }
}

// The result points into `name`, and is an empty string when the name ends in "/".
const char* lastComponent(const char* name) {
    const char* slash = std::strrchr(name, '/');
    return slash != nullptr ? slash + 1 : name;
}

void madeDirectoriesFree(MadeDirectories& made) {
    std::free(made.ids);
    // Resetting the record leaves it empty and ready for reuse, and makes a second call harmless.
    made = MadeDirectories{};
}

namespace {

bool before(const MadeDirectories::Id& a, const MadeDirectories::Id& b) {
    return a.device != b.device ? a.device < b.device : a.inode < b.inode;
}

bool madeDirectoriesAdd(MadeDirectories& made, int fd) {
    struct stat st {};

    if (fstat(fd, &st) != 0) return false;
    if (made.count == made.capacity) {
        const std::size_t capacity = made.capacity != 0 ? 2 * made.capacity : 64;
        void* grown = std::realloc(made.ids, capacity * sizeof(MadeDirectories::Id));
        if (grown == nullptr) {
            errno = ENOMEM;
            return false;
        }
        // The old block is replaced only after realloc has succeeded, so on failure the record
        // still owns its ids.
        made.ids = static_cast<MadeDirectories::Id*>(grown);
        made.capacity = capacity;
    }
    made.ids[made.count++] = {st.st_dev, st.st_ino};
    made.sorted = false;
    return true;
}

}  // namespace

bool madeDirectoriesHave(MadeDirectories& made, const struct stat& directory) {
    // Sorting waits for the first lookup after an addition, so a run of additions costs one sort.
    if (!made.sorted) {
        std::sort(made.ids, made.ids + made.count, before);
        made.sorted = true;
    }
    const MadeDirectories::Id id{directory.st_dev, directory.st_ino};
    const MadeDirectories::Id* found =
        std::lower_bound(made.ids, made.ids + made.count, id, before);
    // lower_bound finds the first id not less than the wanted one; they are equal if the wanted
    // one is not less either.
    return found != made.ids + made.count && !before(id, *found);
}

// ".." gets no special treatment here, so the name must have passed isConfinedName first. `root`
// stays open and remains the caller's.
int openDirectories(int root, const char* name, std::size_t count, bool create,
                    MadeDirectories* made) {
    // The walk starts from `root` itself and owns each descriptor after it.
    int fd = root;
    char component[256];
    std::size_t start = 0;
    while (start < count) {
        std::size_t end = start;
        while (end < count && name[end] != '/') ++end;
        const std::size_t length = end - start;
        // A component may have up to 255 bytes, which leaves one for the null byte.
        if (length >= sizeof component) {
            if (fd != root) closeKeepingErrno(fd);
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(component, name + start, length);
        component[length] = 0;
        start = end + 1;
        if (length == 0 || std::strcmp(component, ".") == 0) continue;
        // Most directories are there already: they are opened first, and made
        // only when missing.
        constexpr int Flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        bool madeHere = false;
        int next = openat(fd, component, Flags);
        if (next < 0 && create && errno == ENOENT) {
            madeHere = mkdirat(fd, component, 0777) == 0;
            // EEXIST means something else made the name after the first open. The walk goes on
            // into it, but madeHere stays false and it isn't recorded as ours.
            if (!madeHere && errno != EEXIST) {
                if (fd != root) closeKeepingErrno(fd);
                return -1;
            }
            next = openat(fd, component, Flags);
        }
        // The parent is closed only now because both opens and mkdirat work relative to it.
        if (fd != root) closeKeepingErrno(fd);
        if (next < 0) return -1;
        fd = next;
        if (madeHere && made != nullptr && !madeDirectoriesAdd(*made, fd)) {
            closeKeepingErrno(fd);
            return -1;
        }
    }
    // When no component was entered, a duplicate is returned so that the caller can close the
    // result without losing `root`.
    return fd != root ? fd : dup(root);
}

// `directory` is taken over even on failure, when it is closed here. `leaf` is kept as a pointer
// and must stay valid until the file is placed.
bool pendingFileCreate(PendingFile& file, int directory, const char* leaf) {
    static unsigned counter = 0;
    static const long process = static_cast<long>(getpid());
    file.directory = directory;
    file.leaf = leaf;
    // Only a name collision is worth another try; any other error ends the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::snprintf(file.temporaryName, sizeof file.temporaryName, ".unqv-%ld-%u", process,
                      counter++);
        file.fd = callsOf(file).create(&callsOf(file), directory, file.temporaryName);
        if (file.fd >= 0) return true;
        if (errno != EEXIST) break;
    }
    closeKeepingErrno(directory);
    file.directory = -1;
    return false;
}

bool pendingFileWrite(PendingFile& file, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    while (size != 0) {
        const ssize_t n = callsOf(file).write(&callsOf(file), file.fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Mode and time are set through the descriptor, so this comes before the close, and after the last
// write, which would change the modification time again.
bool pendingFileFinish(PendingFile& file, mode_t mode, bool timeKnown, std::uint64_t fileTime) {
    bool ok = fchmod(file.fd, mode) == 0;
    if (ok && timeKnown) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        // The access time is left as it is.
        times[0].tv_nsec = UTIME_OMIT;
        fileTimeToTimespec(fileTime, times[1]);
        ok = futimens(file.fd, times) == 0;
    }
    const int fd = file.fd;
    // Cleared before the close, so that pendingFileDiscard does not close the same number twice.
    file.fd = -1;
    // Some file systems report a failed write only at close, so its result counts.
    if (callsOf(file).close(&callsOf(file), fd) != 0) ok = false;
    if (!ok) pendingFileDiscard(file);
    return ok;
}

bool pendingFilePlace(PendingFile& file) {
    const bool ok =
        callsOf(file).rename(&callsOf(file), file.directory, file.temporaryName, file.leaf) == 0;
    if (!ok) {
        const int saved = errno;
        (void)unlinkat(file.directory, file.temporaryName, 0);
        errno = saved;
    }
    closeKeepingErrno(file.directory);
    file.directory = -1;
    return ok;
}

bool pendingFileCommit(PendingFile& file, mode_t mode, bool timeKnown, std::uint64_t fileTime) {
    // Each step cleans up after its own failure, and the rename runs only if the first step
    // succeeded.
    return pendingFileFinish(file, mode, timeKnown, fileTime) && pendingFilePlace(file);
}

// After a discard or a placed file both descriptors are -1, so a further call does nothing.
void pendingFileDiscard(PendingFile& file) {
    if (file.fd >= 0) closeKeepingErrno(file.fd);
    file.fd = -1;
    if (file.directory >= 0) {
        (void)unlinkat(file.directory, file.temporaryName, 0);
        closeKeepingErrno(file.directory);
    }
    file.directory = -1;
}

void fileTimeToTimespec(std::uint64_t fileTime, struct timespec& time) {
    time.tv_sec =
        static_cast<time_t>(static_cast<std::int64_t>(fileTime / TicksPerSecond) - EpochDifference);
    // The remainder is never negative, even before 1970 when tv_sec is. 15000000 ticks past the
    // 1970 epoch give 1 second and 500000000 nanoseconds.
    time.tv_nsec = static_cast<long>((fileTime % TicksPerSecond) * 100);
}

}  // namespace qv
