#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace qv {

// Extraction below one directory, never leaving it: names are walked one
// component at a time from the directory's descriptor, directories are made
// with mkdirat and entered with O_NOFOLLOW, so no link is ever followed.

// False for a name that starts with "/" or has a ".." component.
bool isConfinedName(const char* name);

// The part after the last "/".
const char* lastComponent(const char* name);

// The directories a run has made, by device and inode: stored modes and times
// go only to those, never to directories that were there before.
struct MadeDirectories {
    struct Id {
        dev_t device;
        ino_t inode;
    };

    Id* ids = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;
    bool sorted = true;
};

void madeDirectoriesFree(MadeDirectories& made);
bool madeDirectoriesHave(MadeDirectories& made, const struct stat& directory);

// Opens (with `create`, making each missing one) the directories of the first
// `count` bytes of `name`, from `root`. Empty and "." components are skipped.
// Each directory made is added to `made` when it is given. Returns the last
// directory's descriptor, or -1 with errno set.
int openDirectories(int root, const char* name, std::size_t count, bool create,
                    MadeDirectories* made = nullptr);

// The calls that put an extracted file in place, so a test can stand in for
// them and fail one. They behave as openat (a new file for writing, never
// through a link), write, close and renameat within one directory.
struct OutputCalls {
    int (*create)(OutputCalls* self, int directory, const char* name);
    ssize_t (*write)(OutputCalls* self, int fd, const void* data, std::size_t size);
    int (*close)(OutputCalls* self, int fd);
    int (*rename)(OutputCalls* self, int directory, const char* from, const char* to);
};

// The system's calls.
OutputCalls& systemOutputCalls();

// A file being written under a temporary name beside its final one.
struct PendingFile {
    int directory = -1;  // owned
    int fd = -1;
    char temporaryName[48] = {};
    const char* leaf = nullptr;    // the final name inside `directory`
    OutputCalls* calls = nullptr;  // none: the system's
};

// Creates a fresh temporary file in `directory`, which the record takes over.
bool pendingFileCreate(PendingFile& file, int directory, const char* leaf);

// Writes all of `size` bytes; false on failure, errno set.
bool pendingFileWrite(PendingFile& file, const void* data, std::size_t size);

// Sets the mode and (when `timeKnown`) the modification time, closes the file
// and renames it over the final name. False on failure, errno set; the
// temporary is removed then.
bool pendingFileCommit(PendingFile& file, mode_t mode, bool timeKnown, std::uint64_t fileTime);

// The two steps of pendingFileCommit, for a file whose place must wait: the
// first leaves the finished temporary under its name, with `directory` still
// held (it may be closed and `directory` opened again later); the second
// renames it over the final name and releases `directory`.
bool pendingFileFinish(PendingFile& file, mode_t mode, bool timeKnown, std::uint64_t fileTime);
bool pendingFilePlace(PendingFile& file);

// Closes and removes the temporary file.
void pendingFileDiscard(PendingFile& file);

// Modification time of a stored time (100 ns ticks since 1601-01-01).
void fileTimeToTimespec(std::uint64_t fileTime, timespec& time);

}  // namespace qv
