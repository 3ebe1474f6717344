#include "base/file_io.h"

#include <sys/types.h>

#include <cerrno>

namespace qv {

namespace {

int openWithMode(FileHandle& handle, const char* path, const char* mode) {
    errno = 0;
    handle.stream = std::fopen(path, mode);
    if (handle.stream != nullptr) return 0;
    return errno != 0 ? errno : -1;
}

}  // namespace

int fileOpenRead(FileHandle& handle, const char* path) {
    return openWithMode(handle, path, "rb");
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

int fileSeek(FileHandle& handle, std::int64_t& position, SeekOrigin origin) {
    int whence = 0;
    switch (origin) {
        case SeekOrigin::Set:
            whence = SEEK_SET;
            break;
        case SeekOrigin::Current:
            whence = SEEK_CUR;
            break;
        case SeekOrigin::End:
            whence = SEEK_END;
            break;
        default:
            return 1;
    }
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
