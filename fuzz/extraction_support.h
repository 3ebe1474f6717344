#pragma once

// Pieces shared by the fuzz targets that extract into a scratch directory and
// check what they find there against the library: the oracle's allocator and
// input, reading and removing directory trees, and counting descriptors. Each
// target defines `fail` with its own name in the message.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qv::fuzz {

// Reports a failed check and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fail(const char* what, const std::string& detail = "");

// What the oracle's open and folder reads may take; an input that needs more
// is skipped.
constexpr std::uint64_t OracleBudget = 256ull << 20;
// Room before each block for its size.
constexpr std::size_t Prefix = 16;

// A heap block of `size` bytes within `limit` bytes in use in all, its size
// kept in the prefix; null when the limit or the heap refuses.
inline void* limitedAlloc(std::size_t size, std::uint64_t& inUse, std::uint64_t limit) {
    if (size == 0 || size > limit - inUse) return nullptr;
    auto* raw = static_cast<unsigned char*>(std::malloc(size + Prefix));
    if (raw == nullptr) return nullptr;
    const std::uint64_t size64 = size;
    std::memcpy(raw, &size64, sizeof size64);
    inUse += size;
    return raw + Prefix;
}

// Frees a block of limitedAlloc; false, doing nothing, for null.
inline bool limitedFree(void* block, std::uint64_t& inUse) {
    if (block == nullptr) return false;
    auto* raw = static_cast<unsigned char*>(block) - Prefix;
    std::uint64_t size = 0;
    std::memcpy(&size, raw, sizeof size);
    inUse -= size;
    std::free(raw);
    return true;
}

// The oracle's allocator: the heap within OracleBudget, noting a refusal.
struct Budget {
    std::uint64_t inUse = 0;
    bool refused = false;
};

inline void* budgetAlloc(void* user, std::size_t size) {
    auto& budget = *static_cast<Budget*>(user);
    void* block = limitedAlloc(size, budget.inUse, OracleBudget);
    if (block == nullptr) budget.refused = true;
    return block;
}

inline void budgetFree(void* user, void* block) {
    (void)limitedFree(block, static_cast<Budget*>(user)->inUse);
}

struct Source {
    const std::uint8_t* data;
    std::uint64_t size;
    std::uint64_t position;
};

inline int sourceRead(void* user, void* buffer, std::size_t* size) {
    auto& s = *static_cast<Source*>(user);
    const std::uint64_t left = s.position < s.size ? s.size - s.position : 0;
    const std::size_t count = *size < left ? *size : static_cast<std::size_t>(left);
    if (count != 0) std::memcpy(buffer, s.data + s.position, count);
    s.position += count;
    *size = count;
    return 0;
}

inline int sourceSeek(void* user, std::int64_t offset, int origin, std::uint64_t* position) {
    auto& s = *static_cast<Source*>(user);
    const std::int64_t base = origin == 1   ? static_cast<std::int64_t>(s.position)
                              : origin == 2 ? static_cast<std::int64_t>(s.size)
                                            : 0;
    if ((offset < 0 && -(offset + 1) >= base) || (offset > 0 && offset > INT64_MAX - base))
        return -1;
    s.position = static_cast<std::uint64_t>(base + offset);
    *position = s.position;
    return 0;
}

inline void removeTree(int directory, const char* name);

inline void removeChildren(int fd) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* d = readdir(dir))
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
            names.emplace_back(d->d_name);
    for (const std::string& n : names) removeTree(dirfd(dir), n.c_str());
    closedir(dir);
}

// Removes `name` below `directory`, whatever modes its directories were given.
inline void removeTree(int directory, const char* name) {
    struct stat st;
    if (fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        (void)fchmodat(directory, name, 0700, 0);
        const int fd = openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) removeChildren(fd);
        (void)unlinkat(directory, name, AT_REMOVEDIR);
    } else {
        (void)unlinkat(directory, name, 0);
    }
}

inline std::size_t openDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) fail("can not read /proc/self/fd");
    std::size_t count = 0;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

inline std::string slurp(int directory, const char* name) {
    const int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail("can not read an extracted file", name);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("can not read an extracted file", name);
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return bytes;
}

struct Tree {
    std::map<std::string, std::string> files;  // path below T: content
    std::set<std::string> directories;
};

inline std::uint64_t hashOf(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

// Walks T, checking each entry's kind; directories may have lost their
// permission bits to stored attributes.
inline void walkTree(int directory, const std::string& prefix, Tree& tree, std::size_t depth,
                     std::size_t maxDepth, bool (*stray)(const std::string& leaf)) {
    if (depth > maxDepth) fail("directories deeper than any name", prefix);
    DIR* dir = fdopendir(directory);
    if (dir == nullptr) fail("can not list", prefix);
    std::vector<std::string> names;
    while (const dirent* d = readdir(dir))
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
            names.emplace_back(d->d_name);
    const int fd = dirfd(dir);
    for (const std::string& n : names) {
        const std::string path = prefix.empty() ? n : prefix + "/" + n;
        if (stray != nullptr && stray(n)) fail("a temporary file stays behind", path);
        struct stat st;
        if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail("can not stat", path);
        if (S_ISREG(st.st_mode)) {
            (void)fchmodat(fd, n.c_str(), 0600, 0);
            tree.files[path] = slurp(fd, n.c_str());
        } else if (S_ISDIR(st.st_mode)) {
            tree.directories.insert(path);
            (void)fchmodat(fd, n.c_str(), 0700, 0);
            const int sub = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) fail("can not open", path);
            walkTree(sub, path, tree, depth + 1, maxDepth, stray);
        } else {
            fail(
                S_ISLNK(st.st_mode) ? "a symbolic link in the target" : "an odd file in the target",
                path);
        }
    }
    closedir(dir);
}

}  // namespace qv::fuzz
