// unqv run in-process on the input as an archive file, as a user runs it on
// an archive from elsewhere: `unqv -oq -M 64M -d T ARCHIVE` into a fresh
// directory T of a per-process scratch directory S, then `unqv -tq` on the
// same file. The library, opened on the same bytes from memory and read
// folder by folder, is the oracle. Checked: nothing appears in S outside T;
// T holds only regular files and directories, no link and no temporary
// ".unqv-" file; every directory lies on the path of a usable stored name;
// every file sits at the path of a stored name ("" and "." components
// dropped) whose entry the library reads Ok (its own CRC, or its folder's
// checks, passed) with exactly the file's bytes. The exit status is 0, 2 or
// 4; it is 2 or 4 when the library finds a damaged entry or folder or a name
// must be refused, never 2 without one of them, and 0 only with every file
// and directory in place. The test writes nothing and exits 2 on the
// library's damage, 0 when there is none and no refused name. No run keeps a
// descriptor open. Archives whose folders would decode more than MaxDecoded
// bytes, or with more entries or deeper names than the bounds below, are only
// listed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qvdec/qvdec.h"
#include "unqv/output_tree.h"
#include "unqv/unqv_options.h"
#include "unqv/unqv_run.h"

namespace {

// What one folder may take to decode, for unqv (-M) and the oracle alike.
constexpr std::uint64_t MemoryLimit = 64ull << 20;
constexpr const char* MemoryLimitArgument = "64M";
// The oracle's allocator: an open or a folder that needs more is not run
// through unqv, whose heap has no such bound.
constexpr std::uint64_t OracleBudget = 256ull << 20;
// Archives beyond these are only listed, so that a small input cannot make a
// slow run: all folders' output together, entries, components of one name.
constexpr std::uint64_t MaxDecoded = 4ull << 20;
constexpr std::uint32_t MaxEntries = 2048;
constexpr std::size_t MaxComponents = 32;

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "unqv fuzzer: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

// The oracle's allocator: the heap within OracleBudget, noting a refusal.
struct Budget {
    std::uint64_t inUse = 0;
    bool refused = false;
};

constexpr std::size_t Prefix = 16;

void* budgetAlloc(void* user, std::size_t size) {
    auto& budget = *static_cast<Budget*>(user);
    if (size == 0 || size > OracleBudget - budget.inUse) {
        budget.refused = true;
        return nullptr;
    }
    auto* raw = static_cast<unsigned char*>(std::malloc(size + Prefix));
    if (raw == nullptr) {
        budget.refused = true;
        return nullptr;
    }
    const std::uint64_t size64 = size;
    std::memcpy(raw, &size64, sizeof size64);
    budget.inUse += size;
    return raw + Prefix;
}

void budgetFree(void* user, void* block) {
    if (block == nullptr) return;
    auto* raw = static_cast<unsigned char*>(block) - Prefix;
    std::uint64_t size = 0;
    std::memcpy(&size, raw, sizeof size);
    static_cast<Budget*>(user)->inUse -= size;
    std::free(raw);
}

struct Source {
    const std::uint8_t* data;
    std::uint64_t size;
    std::uint64_t position;
};

int sourceRead(void* user, void* buffer, std::size_t* size) {
    auto& s = *static_cast<Source*>(user);
    const std::uint64_t left = s.position < s.size ? s.size - s.position : 0;
    const std::size_t count = *size < left ? *size : static_cast<std::size_t>(left);
    if (count != 0) std::memcpy(buffer, s.data + s.position, count);
    s.position += count;
    *size = count;
    return 0;
}

int sourceSeek(void* user, std::int64_t offset, int origin, std::uint64_t* position) {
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

// An entry as the oracle sees it.
struct Entry {
    std::string name;
    std::string path;     // the name below the target: "" and "." components dropped
    bool usable = false;  // unqv may use the name (not refused as damaged)
    bool directory = false;
    bool hasCrc = false;
    std::uint32_t folder = QV_NO_FOLDER;
    std::size_t components = 0;
    std::vector<std::uint8_t> data;
    int verdict = -1;   // -1: not ended
    bool good = false;  // a file whose data the library vouches for
};

struct Oracle {
    std::vector<Entry> entries;
    std::vector<int> folderResults;  // per folder; QV_OK for one no entry uses
    std::uint64_t decoded = 0;       // all used folders' output together
    bool damaged = false;            // an entry or a folder failed
    bool refusedName = false;        // some name unqv must refuse
};

// How unqv uses a stored name: refused when it is marked bad, empty, starts
// with "/" or has a ".." component, and for a file when its last part is
// empty, "." or ".."; otherwise it lands at the components that are not
// empty or ".".
void mapName(Entry& e, bool badName) {
    e.usable = !badName && !e.name.empty() && e.name[0] != '/';
    std::size_t start = 0;
    std::string last;
    while (e.usable && start <= e.name.size()) {
        std::size_t end = e.name.find('/', start);
        if (end == std::string::npos) end = e.name.size();
        last = e.name.substr(start, end - start);
        ++e.components;
        if (last == "..") e.usable = false;
        if (!last.empty() && last != ".") e.path += (e.path.empty() ? "" : "/") + last;
        start = end + 1;
    }
    if (!e.directory && (last.empty() || last == ".")) e.usable = false;
}

struct Recorder {
    Oracle* oracle;
};

int recordData(void* user, std::uint32_t index, const void* data, std::size_t size) {
    Oracle& o = *static_cast<Recorder*>(user)->oracle;
    if (index >= o.entries.size()) fail("data for an entry that does not exist");
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    o.entries[index].data.insert(o.entries[index].data.end(), bytes, bytes + size);
    return 0;
}

int recordEnd(void* user, std::uint32_t index, int verdict) {
    Oracle& o = *static_cast<Recorder*>(user)->oracle;
    if (index >= o.entries.size()) fail("end of an entry that does not exist");
    o.entries[index].verdict = verdict;
    return 0;
}

enum class Plan { Skip, List, Extract };

// Opens the input with the library and reads each used folder as unqv does.
Plan readOracle(const std::uint8_t* data, std::size_t size, Oracle& o) {
    Budget budget;
    Source source{.data = data, .size = size, .position = 0};
    const qv_input input{.read = sourceRead, .seek = sourceSeek, .user = &source};
    qv_options options{};
    options.size = sizeof options;
    options.allocator = {.alloc = budgetAlloc, .free = budgetFree, .user = &budget};
    options.memory_limit = MemoryLimit;
    qv_archive* archive = nullptr;
    const int opened = qv_archive_open(&input, &options, &archive);
    if (opened != QV_OK) {
        o.damaged = true;
        return budget.refused ? Plan::Skip : Plan::Extract;
    }
    const std::uint32_t count = qv_archive_entry_count(archive);
    const std::uint32_t folders = qv_archive_folder_count(archive);
    o.entries.resize(count);
    o.folderResults.assign(folders, QV_OK);
    std::vector<bool> used(folders, false);
    Plan plan = count <= MaxEntries ? Plan::Extract : Plan::List;
    for (std::uint32_t i = 0; i < count && plan == Plan::Extract; ++i) {
        qv_entry_info info{};
        info.size = sizeof info;
        if (qv_archive_entry_info(archive, i, &info) != QV_OK) fail("entry info");
        Entry& e = o.entries[i];
        e.name = info.name;
        e.directory = (info.flags & QV_ENTRY_DIRECTORY) != 0;
        e.folder = info.folder;
        e.hasCrc = (info.flags & QV_ENTRY_HAS_CRC) != 0;
        mapName(e, (info.flags & QV_ENTRY_BAD_NAME) != 0);
        o.refusedName = o.refusedName || !e.usable;
        if (e.components > MaxComponents) plan = Plan::List;
        if (e.folder != QV_NO_FOLDER) used[e.folder] = true;
    }
    for (std::uint32_t f = 0; f < folders && plan == Plan::Extract; ++f) {
        if (!used[f]) continue;
        qv_folder_info info{};
        info.size = sizeof info;
        if (qv_archive_folder_info(archive, f, &info) != QV_OK) fail("folder info");
        o.decoded += info.unpacked_size;
        if (info.unpacked_size > MaxDecoded || o.decoded > MaxDecoded) plan = Plan::List;
    }
    Recorder recorder{.oracle = &o};
    const qv_sink sink{.data = recordData, .end = recordEnd, .user = &recorder};
    for (std::uint32_t f = 0; f < folders && plan == Plan::Extract; ++f) {
        if (!used[f]) continue;
        o.folderResults[f] = qv_archive_read_folder(archive, f, &sink);
        if (budget.refused) plan = Plan::Skip;
    }
    qv_archive_close(archive);
    if (plan != Plan::Extract) return plan;
    for (Entry& e : o.entries) {
        if (e.folder == QV_NO_FOLDER) {
            e.verdict = QV_OK;  // no data: a directory or an empty file
        } else if (e.verdict != QV_OK || o.folderResults[e.folder] != QV_OK) {
            o.damaged = true;
        }
        // An Ok entry with a CRC of its own passed it; one without is
        // vouched for only by its folder's checks.
        e.good = !e.directory && e.usable && e.verdict == QV_OK &&
                 (e.hasCrc || e.folder == QV_NO_FOLDER || o.folderResults[e.folder] == QV_OK);
    }
    return Plan::Extract;
}

// Scratch space of this process: S, the archive in it, T.
struct Scratch {
    std::string root;
    std::string archive;
    std::string target;
    std::string tested;  // the test's -d, which must never appear
    FILE* quiet = nullptr;
    std::size_t inputs = 0;
    std::size_t extracted = 0;
    std::size_t filesChecked = 0;
    ~Scratch();
};

void removeTree(int directory, const char* name);

void removeChildren(int fd) {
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
void removeTree(int directory, const char* name) {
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

Scratch::~Scratch() {
    if (!root.empty()) removeTree(AT_FDCWD, root.c_str());
    if (quiet != nullptr) std::fclose(quiet);
    if (inputs != 0)
        std::fprintf(stderr, "unqv fuzzer: %zu inputs, %zu extracted, %zu files checked\n", inputs,
                     extracted, filesChecked);
}

Scratch& scratch() {
    static Scratch s = [] {
        Scratch made;
        struct stat st;
        const char* tmp = std::getenv("TMPDIR");
        std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) &&
                                   access("/dev/shm", W_OK | X_OK) == 0
                               ? "/dev/shm"
                           : tmp != nullptr && tmp[0] != 0 ? tmp
                                                           : "/tmp";
        made.root = base + "/unqv-fuzz-" + std::to_string(getpid());
        removeTree(AT_FDCWD, made.root.c_str());
        if (mkdir(made.root.c_str(), 0700) != 0) fail("can not make", made.root);
        made.archive = made.root + "/archive.qv";
        made.target = made.root + "/t";
        made.tested = made.root + "/tested";
        made.quiet = std::fopen("/dev/null", "w");
        if (made.quiet == nullptr) fail("can not open /dev/null");
        // No question may wait for an answer.
        if (isatty(STDIN_FILENO) != 0) {
            const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (null < 0 || dup2(null, STDIN_FILENO) < 0) fail("can not redirect standard input");
            close(null);
        }
        return made;
    }();
    return s;
}

std::size_t openDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) fail("can not read /proc/self/fd");
    std::size_t count = 0;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

// Runs unqv with its standard output and error going nowhere. Only the
// stdio streams are swapped (glibc lets a program set them), so libFuzzer's
// and the sanitizers' reports still reach the real standard error.
int runUnqv(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Scratch& s = scratch();
    std::fflush(stdout);
    std::fflush(stderr);
    FILE* const out = stdout;
    FILE* const err = stderr;
    const std::size_t descriptors = openDescriptors();
    stdout = s.quiet;
    stderr = s.quiet;
    const int status =
        qv::runUnqv(static_cast<int>(args.size()), argv.data(), qv::systemOutputCalls());
    std::fflush(s.quiet);
    stdout = out;
    stderr = err;
    if (openDescriptors() != descriptors) fail("a descriptor stays open after", args[1]);
    return status;
}

std::string slurp(int directory, const char* name) {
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

// Walks T, checking each entry's kind; directories may have lost their
// permission bits to stored modes.
void walk(int directory, const std::string& prefix, Tree& tree, std::size_t depth) {
    if (depth > MaxComponents + 1) fail("directories deeper than any name", prefix);
    DIR* dir = fdopendir(directory);
    if (dir == nullptr) fail("can not list", prefix);
    std::vector<std::string> names;
    while (const dirent* d = readdir(dir))
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
            names.emplace_back(d->d_name);
    const int fd = dirfd(dir);
    for (const std::string& n : names) {
        const std::string path = prefix.empty() ? n : prefix + "/" + n;
        if (n.compare(0, 6, ".unqv-") == 0) fail("a temporary file stays behind", path);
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
            walk(sub, path, tree, depth + 1);
        } else {
            fail(
                S_ISLNK(st.st_mode) ? "a symbolic link in the target" : "an odd file in the target",
                path);
        }
    }
    closedir(dir);
}

// S may hold only the archive and the directories named here.
void expectScratchHolds(const std::vector<std::string>& allowed) {
    Scratch& s = scratch();
    DIR* dir = opendir(s.root.c_str());
    if (dir == nullptr) fail("can not list", s.root);
    std::vector<std::string> strays;
    while (const dirent* d = readdir(dir)) {
        const std::string n = d->d_name;
        if (n == "." || n == ".." || n == "archive.qv") continue;
        bool ok = false;
        for (const std::string& a : allowed) ok = ok || n == a;
        if (!ok) strays.push_back(n);
    }
    closedir(dir);
    if (!strays.empty()) fail("written outside the target directory", strays.front());
}

void checkExtraction(const Oracle& o, int status) {
    Scratch& s = scratch();
    if (status != qv::StatusOk && status != qv::StatusDamaged && status != qv::StatusOutput)
        fail("extraction status", std::to_string(status));
    if ((o.damaged || o.refusedName) && status == qv::StatusOk)
        fail("status 0 with a damaged entry or a refused name");
    if (status == qv::StatusDamaged && !o.damaged && !o.refusedName)
        fail("status 2 while the library finds no damage and every name is usable");
    expectScratchHolds({"t"});

    Tree tree;
    const int root = open(s.target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root >= 0) {
        walk(root, "", tree, 0);
    } else if (!o.entries.empty() && status == qv::StatusOk) {
        fail("status 0 without the target directory");
    }

    // Every directory on the way to a usable name; every file the Ok data
    // of an entry at its path.
    std::set<std::string> ways;
    std::map<std::string, std::vector<const Entry*>> files;
    for (const Entry& e : o.entries) {
        if (!e.usable) continue;
        for (std::size_t k = e.path.find('/'); k != std::string::npos; k = e.path.find('/', k + 1))
            ways.insert(e.path.substr(0, k));
        if (e.directory)
            ways.insert(e.path);
        else
            files[e.path].push_back(&e);
    }
    for (const std::string& d : tree.directories)
        if (ways.count(d) == 0) fail("a directory no name leads to", d);
    for (const auto& [path, content] : tree.files) {
        const auto it = files.find(path);
        bool matched = false;
        if (it != files.end())
            for (const Entry* e : it->second)
                matched =
                    matched || (e->good && std::string(e->data.begin(), e->data.end()) == content);
        if (!matched) fail("a file that is not the Ok data of an entry of its name", path);
        ++s.filesChecked;
    }
    if (status == qv::StatusOk) {
        for (const auto& [path, entries] : files)
            if (tree.files.count(path) == 0) fail("status 0 with a file missing", path);
        for (const Entry& e : o.entries)
            if (e.directory && !e.path.empty() && tree.directories.count(e.path) == 0)
                fail("status 0 with a directory missing", e.path);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Scratch& s = scratch();
    ++s.inputs;
    Oracle oracle;
    const Plan plan = readOracle(data, size, oracle);
    if (plan == Plan::Skip) return 0;

    const int fd = open(s.archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("can not write the archive", s.archive);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) fail("can not write the archive", s.archive);
        done += static_cast<std::size_t>(n);
    }
    close(fd);

    if (plan == Plan::List) {
        // The library opened it, so it is listed in full.
        const int status =
            runUnqv({"unqv", (size & 1) != 0 ? "-v" : "-l", "-M", MemoryLimitArgument, s.archive});
        if (status != qv::StatusOk) fail("listing status", std::to_string(status));
        return 0;
    }

    ++s.extracted;
    const int status =
        runUnqv({"unqv", "-oq", "-M", MemoryLimitArgument, "-d", s.target, s.archive});
    checkExtraction(oracle, status);
    removeTree(AT_FDCWD, s.target.c_str());

    const int tested =
        runUnqv({"unqv", "-tq", "-M", MemoryLimitArgument, "-d", s.tested, s.archive});
    if (tested != qv::StatusOk && tested != qv::StatusDamaged)
        fail("test status", std::to_string(tested));
    if (oracle.damaged && tested != qv::StatusDamaged)
        fail("the test passes an archive the library finds damaged");
    if (!oracle.damaged && !oracle.refusedName && tested != qv::StatusOk)
        fail("the test fails an archive the library finds whole");
    expectScratchHolds({});
    return 0;
}
