// The command runner run in-process on the input as an archive file, as
// `qvdec x ARCHIVE` runs: from a fresh directory T of a per-process scratch
// directory S, with standard output going nowhere. The public library,
// opened on the same bytes from memory and read folder by folder, is the
// oracle. Checked: nothing appears in S outside T; T holds only regular files
// and directories; every file sits at the path of a stored name ("" and "."
// components dropped) that starts with no "/", has no ".." component and is
// not marked bad, and holds the data of an entry of that path that the library
// reads Ok; every directory lies on the path of such a name. When the runner
// returns Ok (exit status 0), the library finds no damaged entry or folder and
// no bad name, every file entry of a usable name has its file, and each file
// holds exactly the data of the last file entry of its path. Nothing appears
// where a name with a leading "/" or a ".." part would land outside S. When the library
// can not open the archive, the runner fails and writes nothing. No run keeps
// a descriptor open. Chosen by a bit of a hash of the input, the runner holds
// every extracted byte in its spill file instead of memory. Archives whose
// folders would decode more than MaxDecoded bytes, or with more entries or
// deeper names than the bounds below, are only listed.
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
#include <utility>
#include <vector>

#include "app/command_runner.h"
#include "base/file_io.h"
#include "fuzz/extraction_support.h"
#include "qvdec/qvdec.h"

[[noreturn]] void qv::fuzz::fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "qvdec fuzzer: %s%s%s\n", what, detail.empty() ? "" : ": ",
                 detail.c_str());
    std::abort();
}

namespace {

using namespace qv::fuzz;

// The runner's own allocator has twice as much as the oracle's.
constexpr std::uint64_t RunnerBudget = 2 * OracleBudget;
// Archives beyond these are only listed, so that a small input cannot make a
// slow run: all folders' output together, entries, components of one name.
constexpr std::uint64_t MaxDecoded = 4ull << 20;
constexpr std::uint32_t MaxEntries = 2048;
constexpr std::size_t MaxComponents = 32;

// The runner's allocator: main and temp memory within RunnerBudget together;
// every block must come back.
struct RunnerAllocator {
    qv::Allocator ops;  // first member: the record's address is the object's
    std::uint64_t inUse = 0;
    std::uint64_t liveBlocks = 0;
};

void* runnerAlloc(qv::Allocator* self, std::uint32_t size) {
    auto& a = *reinterpret_cast<RunnerAllocator*>(self);
    void* block = limitedAlloc(size, a.inUse, RunnerBudget);
    if (block != nullptr) ++a.liveBlocks;
    return block;
}

void runnerFree(qv::Allocator* self, void* block) {
    auto& a = *reinterpret_cast<RunnerAllocator*>(self);
    if (limitedFree(block, a.inUse)) --a.liveBlocks;
}

// An entry as the oracle sees it.
struct Entry {
    std::string name;
    std::string path;       // "" and "." components dropped
    std::string parent;     // the same of the part before the last "/"
    bool confined = false;  // not bad, no leading "/", no ".." component
    bool badName = false;
    bool directory = false;
    std::uint32_t folder = QV_NO_FOLDER;
    std::size_t components = 0;
    std::vector<std::uint8_t> data;
    int verdict = -1;  // -1: not ended
    bool ok = false;   // a file whose data the library reads Ok, its folder too
};

struct Oracle {
    bool opened = false;
    std::vector<Entry> entries;
    std::vector<int> folderResults;  // per folder; QV_OK for one no entry uses
    std::uint64_t decoded = 0;       // all used folders' output together
    bool damaged = false;            // an entry or a folder failed
    bool badName = false;            // some name is marked bad
};

void mapName(Entry& e) {
    e.confined = !e.badName && (e.name.empty() || e.name[0] != '/');
    std::size_t start = 0;
    while (start <= e.name.size()) {
        e.parent = e.path;
        std::size_t end = e.name.find('/', start);
        if (end == std::string::npos) end = e.name.size();
        const std::string part = e.name.substr(start, end - start);
        ++e.components;
        if (part == "..") e.confined = false;
        if (!part.empty() && part != ".") e.path += (e.path.empty() ? "" : "/") + part;
        start = end + 1;
    }
}

int recordData(void* user, std::uint32_t index, const void* data, std::size_t size) {
    Oracle& o = *static_cast<Oracle*>(user);
    if (index >= o.entries.size()) fail("data for an entry that does not exist");
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    o.entries[index].data.insert(o.entries[index].data.end(), bytes, bytes + size);
    return 0;
}

int recordEnd(void* user, std::uint32_t index, int verdict) {
    Oracle& o = *static_cast<Oracle*>(user);
    if (index >= o.entries.size()) fail("end of an entry that does not exist");
    o.entries[index].verdict = verdict;
    return 0;
}

enum class Plan { Skip, List, Extract };

// Opens the input with the library and reads each folder an entry uses.
Plan readOracle(const std::uint8_t* data, std::size_t size, Oracle& o) {
    Budget budget;
    Source source{.data = data, .size = size, .position = 0};
    const qv_input input{.read = sourceRead, .seek = sourceSeek, .user = &source};
    qv_options options{};
    options.size = sizeof options;
    options.allocator = {.alloc = budgetAlloc, .free = budgetFree, .user = &budget};
    qv_archive* archive = nullptr;
    if (qv_archive_open(&input, &options, &archive) != QV_OK)
        return budget.refused ? Plan::Skip : Plan::Extract;
    o.opened = true;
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
        e.badName = (info.flags & QV_ENTRY_BAD_NAME) != 0;
        o.badName = o.badName || e.badName;
        mapName(e);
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
    const qv_sink sink{.data = recordData, .end = recordEnd, .user = &o};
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
        // The runner writes no file of a folder that failed, whatever the
        // entry's own verdict.
        e.ok = !e.directory && e.verdict == QV_OK &&
               (e.folder == QV_NO_FOLDER || o.folderResults[e.folder] == QV_OK);
    }
    return Plan::Extract;
}

// Scratch space of this process: S, the archive in it, T.
struct Scratch {
    std::string home;  // the directory the process started in
    std::string root;
    std::string archive;
    std::string target;
    FILE* quiet = nullptr;
    std::size_t inputs = 0;
    std::size_t listed = 0;
    std::size_t extracted = 0;
    std::size_t whole = 0;         // extractions that returned Ok
    std::size_t filesChecked = 0;  // files compared after an Ok extraction
    ~Scratch();
};

Scratch::~Scratch() {
    if (!root.empty()) removeTree(AT_FDCWD, root.c_str());
    if (quiet != nullptr) std::fclose(quiet);
    if (inputs != 0)
        std::fprintf(stderr,
                     "qvdec fuzzer: %zu inputs, %zu listed, %zu extracted, %zu whole, %zu files "
                     "checked\n",
                     inputs, listed, extracted, whole, filesChecked);
}

Scratch& scratch() {
    static Scratch s = [] {
        Scratch made;
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) fail("can not read the current directory");
        made.home = cwd;
        struct stat st;
        const char* tmp = std::getenv("TMPDIR");
        std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) &&
                                   access("/dev/shm", W_OK | X_OK) == 0
                               ? "/dev/shm"
                           : tmp != nullptr && tmp[0] != 0 ? tmp
                                                           : "/tmp";
        made.root = base + "/qvdec-fuzz-" + std::to_string(getpid());
        removeTree(AT_FDCWD, made.root.c_str());
        if (mkdir(made.root.c_str(), 0700) != 0) fail("can not make", made.root);
        made.archive = made.root + "/archive.qv";
        made.target = made.root + "/t";
        made.quiet = std::fopen("/dev/null", "w");
        if (made.quiet == nullptr) fail("can not open /dev/null");
        return made;
    }();
    return s;
}

// Runs `command` on the archive from T with standard output going nowhere.
// Only the stdio stream is swapped (glibc lets a program set it), so
// libFuzzer's and the sanitizers' reports still reach the real descriptors.
qv::ResultCode runRunner(const char* command, bool spillAll) {
    Scratch& s = scratch();
    if (mkdir(s.target.c_str(), 0700) != 0) fail("can not make", s.target);
    std::fflush(stdout);
    const std::size_t descriptors = openDescriptors();
    if (chdir(s.target.c_str()) != 0) fail("can not enter", s.target);
    qv::FileInputStream archive{};
    if (qv::fileOpenRead(archive.file, s.archive.c_str()) != 0) fail("can not open", s.archive);
    qv::fileInputStreamBind(archive);
    RunnerAllocator allocator{.ops = {.alloc = runnerAlloc, .free = runnerFree}};
    qv::RunOptions options;
    if (spillAll) options.spillBudget = 0;
    FILE* const out = stdout;
    stdout = s.quiet;
    const qv::ResultCode result =
        qv::runCommand(command, archive, allocator.ops, allocator.ops, options);
    std::fflush(s.quiet);
    stdout = out;
    (void)qv::fileClose(archive.file);
    if (chdir(s.home.c_str()) != 0) fail("can not go back to", s.home);
    if (allocator.liveBlocks != 0) fail("blocks not freed after", command);
    if (openDescriptors() != descriptors) fail("a descriptor stays open after", command);
    return result;
}

// S may hold only the archive and T.
void expectScratchHoldsOnlyTarget() {
    Scratch& s = scratch();
    DIR* dir = opendir(s.root.c_str());
    if (dir == nullptr) fail("can not list", s.root);
    std::vector<std::string> strays;
    while (const dirent* d = readdir(dir)) {
        const std::string n = d->d_name;
        if (n != "." && n != ".." && n != "archive.qv" && n != "t") strays.push_back(n);
    }
    closedir(dir);
    if (!strays.empty()) fail("written outside the target directory", strays.front());
}

Tree readTarget() {
    Tree tree;
    const int root =
        open(scratch().target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) fail("the target directory is gone");
    walkTree(root, "", tree, 0, MaxComponents + 1, nullptr);
    return tree;
}

void checkExtraction(const Oracle& o, qv::ResultCode result) {
    Scratch& s = scratch();
    expectScratchHoldsOnlyTarget();
    const Tree tree = readTarget();
    if (!o.opened) {
        if (result == qv::ResultCode::Ok) fail("Ok for an archive the library can not open");
        if (!tree.files.empty() || !tree.directories.empty())
            fail("written from an archive the library can not open");
        return;
    }
    const bool whole = result == qv::ResultCode::Ok;
    if (whole && o.damaged) fail("Ok while the library finds a damaged entry or folder");
    if (whole && o.badName) fail("Ok with a name the library marks bad");

    // Every directory on the way to a confined name; every file the Ok data
    // of an entry at its path, after Ok that of the last one.
    std::set<std::string> ways;
    std::map<std::string, std::vector<const Entry*>> files;
    for (const Entry& e : o.entries) {
        if (!e.confined) continue;
        // A file's ancestors are the parts before its last "/", so "f/" may
        // make a directory "f".
        const std::string& way = e.directory ? e.path : e.parent;
        for (std::size_t k = way.find('/'); k != std::string::npos; k = way.find('/', k + 1))
            ways.insert(way.substr(0, k));
        if (!way.empty()) ways.insert(way);
        if (!e.directory && !e.path.empty()) files[e.path].push_back(&e);
    }
    for (const std::string& d : tree.directories)
        if (ways.count(d) == 0) fail("a directory no stored name leads to", d);
    for (const auto& [path, content] : tree.files) {
        const auto it = files.find(path);
        if (it == files.end()) fail("a file no confined stored name leads to", path);
        bool matched = false;
        for (const Entry* e : it->second)
            matched = matched || (e->ok && std::string(e->data.begin(), e->data.end()) == content);
        if (!matched) fail("a file that is not the Ok data of an entry of its name", path);
        if (whole) {
            const Entry& last = *it->second.back();
            if (std::string(last.data.begin(), last.data.end()) != content)
                fail("after Ok, a file that is not the data of the last entry of its name", path);
            ++s.filesChecked;
        }
    }
    if (whole) {
        ++s.whole;
        for (const auto& [path, entries] : files)
            if (tree.files.count(path) == 0) fail("Ok with a file missing", path);
    }
}

// Where each name that would leave T lands outside S, resolved by its text
// alone, with whether something was there before the run.
std::vector<std::pair<std::string, bool>> escapes(const Oracle& o) {
    const Scratch& s = scratch();
    std::vector<std::pair<std::string, bool>> places;
    for (const Entry& e : o.entries) {
        if (e.confined || e.badName || e.name.empty()) continue;
        const std::string full = e.name[0] == '/' ? e.name : s.target + "/" + e.name;
        std::vector<std::string> parts;
        for (std::size_t start = 0; start <= full.size();) {
            std::size_t end = full.find('/', start);
            if (end == std::string::npos) end = full.size();
            const std::string part = full.substr(start, end - start);
            if (part == "..") {
                if (!parts.empty()) parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            start = end + 1;
        }
        std::string place;
        for (const std::string& part : parts) place += "/" + part;
        if (place.empty() || place == s.root ||
            place.compare(0, s.root.size() + 1, s.root + "/") == 0)
            continue;
        struct stat st;
        places.emplace_back(place, lstat(place.c_str(), &st) == 0);
    }
    return places;
}

void writeArchive(const std::uint8_t* data, std::size_t size) {
    const std::string& path = scratch().archive;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("can not write the archive", path);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) fail("can not write the archive", path);
        done += static_cast<std::size_t>(n);
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Scratch& s = scratch();
    ++s.inputs;
    Oracle oracle;
    const Plan plan = readOracle(data, size, oracle);
    if (plan == Plan::Skip) return 0;
    writeArchive(data, size);
    if (plan == Plan::List) {
        ++s.listed;
        (void)runRunner("l", false);
        expectScratchHoldsOnlyTarget();
        const Tree tree = readTarget();
        if (!tree.files.empty() || !tree.directories.empty()) fail("a listing wrote files");
    } else {
        ++s.extracted;
        const auto outside = escapes(oracle);
        const qv::ResultCode result = runRunner("x", (hashOf(data, size) & 1) != 0);
        checkExtraction(oracle, result);
        for (const auto& [place, existed] : outside) {
            struct stat st;
            if (!existed && lstat(place.c_str(), &st) == 0)
                fail("a name that leaves the directory made", place);
        }
    }
    removeTree(AT_FDCWD, s.target.c_str());
    struct stat st;
    if (lstat(s.target.c_str(), &st) == 0) fail("the target directory can not be removed");
    return 0;
}
