#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace qv {

namespace {

int lastError() {
    return errno != 0 ? errno : -1;
}

int openWithMode(FileHandle& handle, const char* path, const char* mode) {
    errno = 0;
    handle.stream = std::fopen(path, mode);
    if (handle.stream != nullptr) return 0;
    return errno != 0 ? errno : -1;
}

// Rewrites the regular file `name`, found as `found`, in place: for a file of
// one's own, with no other name, in a directory that does not let it be
// removed. Anything else at that name by the time it is opened is refused.
int rewriteInPlace(FileHandle& handle, int directory, const char* name, const struct stat& found) {
    const int fd = openat(directory, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return lastError();

    struct stat opened {};

    int error = EACCES;
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == found.st_dev &&
        opened.st_ino == found.st_ino && opened.st_nlink == 1) {
        errno = 0;
        const int flags = fcntl(fd, F_GETFL);
        if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 && ftruncate(fd, 0) == 0) {
            handle.stream = fdopen(fd, "wb+");
            if (handle.stream != nullptr) return 0;
        }
        error = lastError();
    }
    (void)close(fd);
    return error;
}

}  // namespace

int fileOpenRead(FileHandle& handle, const char* path) {
    return openWithMode(handle, path, "rb");
}

int fileOpenReadPrivate(FileHandle& handle, const char* path) {
    return openWithMode(handle, path, "rbe");
}

int fileOpenWrite(FileHandle& handle, const char* path) {
    return openWithMode(handle, path, "wb+");
}

int fileClose(FileHandle& handle) {
    if (handle.stream == nullptr) return 0;
    const int rc = std::fclose(handle.stream);
    // After fclose the stream is gone whatever it returned; keeping it would
    // invite a second close of a freed stream.
    handle.stream = nullptr;
    return rc;
}

bool fileIsDirectory(const FileHandle& handle) {
    struct stat status {};

    return handle.stream != nullptr && fstat(fileno(handle.stream), &status) == 0 &&
           S_ISDIR(status.st_mode);
}

FileIdentity fileIdentity(const FileHandle& handle) {
    struct stat status {};

    if (handle.stream == nullptr || fstat(fileno(handle.stream), &status) != 0)
        return NoFileIdentity;
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
            true};
}

namespace {

// The new file `name`, created exclusively, as a stream; on failure the file
// is removed again.
int streamOfNewFile(FileHandle& handle, int directory, const char* name, int fd) {
    handle.stream = fdopen(fd, "wb+");
    if (handle.stream != nullptr) return 0;
    const int error = lastError();
    (void)close(fd);
    (void)unlinkat(directory, name, 0);
    return error;
}

}  // namespace

int fileCreateAt(FileHandle& handle, int directory, const char* name, const FileIdentity& keep) {
    handle.stream = nullptr;
    errno = 0;
    // Most names are new: creating first spares them the look at what is there.
    constexpr int CreateFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    if (const int fd = openat(directory, name, CreateFlags, 0666); fd >= 0)
        return streamOfNewFile(handle, directory, name, fd);
    if (errno != EEXIST) return lastError();
    errno = 0;

    int replacedMode = -1;  // the permission bits of a replaced regular file

    struct stat status {};

    if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(status.st_mode)) return EISDIR;
        if (keep.known && static_cast<std::uint64_t>(status.st_dev) == keep.device &&
            static_cast<std::uint64_t>(status.st_ino) == keep.inode)
            return EBUSY;
        // A file that could not be rewritten is not replaced either.
        if (S_ISREG(status.st_mode) && faccessat(directory, name, W_OK, AT_EACCESS) != 0)
            return lastError();
        if (unlinkat(directory, name, 0) != 0) {
            const int error = lastError();
            if ((error == EACCES || error == EPERM) && S_ISREG(status.st_mode) &&
                status.st_nlink == 1 && status.st_uid == geteuid())
                return rewriteInPlace(handle, directory, name, status);
            return error;
        }
        // Rewriting the file in place would have kept its owner and permission
        // bits; the new file is private until it has them.
        if (S_ISREG(status.st_mode)) replacedMode = status.st_mode & 0777;
    } else if (errno != ENOENT) {
        return lastError();
    }
    // O_EXCL fails on any entry that appeared since, a link included.
    const int fd = openat(directory, name, CreateFlags, replacedMode >= 0 ? 0600 : 0666);
    if (fd < 0) return lastError();
    // Only root can give a file away: for anyone else the new file stays
    // theirs, as it would be had they created it.
    if (replacedMode >= 0 && (status.st_uid != geteuid() || status.st_gid != getegid()))
        (void)fchown(fd, status.st_uid, status.st_gid);
    if (replacedMode >= 0 && fchmod(fd, static_cast<mode_t>(replacedMode)) != 0) {
        const int error = lastError();
        (void)close(fd);
        (void)unlinkat(directory, name, 0);
        return error;
    }
    return streamOfNewFile(handle, directory, name, fd);
}

int fileRead(FileHandle& handle, std::uint8_t* buffer, std::size_t& size) {
    if (size == 0) return 0;
    const std::size_t wanted = size;
    size = std::fread(buffer, 1, wanted, handle.stream);
    if (size == wanted) return 0;
    return std::ferror(handle.stream);
}

int fileWrite(FileHandle& handle, const std::uint8_t* buffer, std::size_t& size) {
    if (size == 0) return 0;
    const std::size_t wanted = size;
    size = std::fwrite(buffer, 1, wanted, handle.stream);
    if (size == wanted) return 0;
    const int err = std::ferror(handle.stream);
    return err != 0 ? err : -1;
}

bool seekWhence(SeekOrigin origin, int& whence) {
    switch (origin) {
        case SeekOrigin::Set:
            whence = SEEK_SET;
            return true;
        case SeekOrigin::Current:
            whence = SEEK_CUR;
            return true;
        case SeekOrigin::End:
            whence = SEEK_END;
            return true;
    }
    return false;
}

int fileSeek(FileHandle& handle, std::int64_t& position, SeekOrigin origin) {
    int whence = 0;
    if (!seekWhence(origin, whence)) return 1;
    const int rc = fseeko(handle.stream, static_cast<off_t>(position), whence);
    position = static_cast<std::int64_t>(ftello(handle.stream));
    return rc;
}

namespace {

FileInputStream& self(SeekableInput* input) {
    return *reinterpret_cast<FileInputStream*>(input);
}

ResultCode streamRead(SeekableInput* input, std::uint8_t* buffer, std::uint32_t& size) {
    std::size_t got = size;
    const int rc = fileRead(self(input).file, buffer, got);
    size = static_cast<std::uint32_t>(got);
    return rc != 0 ? ResultCode::ReadError : ResultCode::Ok;
}

ResultCode streamSeek(SeekableInput* input, std::int64_t& position, SeekOrigin origin) {
    return static_cast<ResultCode>(fileSeek(self(input).file, position, origin));
}

}  // namespace

void fileInputStreamBind(FileInputStream& stream) {
    stream.ops = {.read = streamRead, .seek = streamSeek};
}

}  // namespace qv
