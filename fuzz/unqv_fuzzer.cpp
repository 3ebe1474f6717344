// unqv run in-process on the input as an archive file, as a user runs it on
// an archive from elsewhere: `unqv -oq -M 64M -d T ARCHIVE` into a fresh
// directory T of a per-process scratch directory S, then `unqv -tq` on the
// same file. The library, opened on the same bytes from memory and read
// folder by folder, is the oracle. Checked: nothing appears in S outside T;
// T holds only regular files and directories, no link and no temporary
// ".unqv-PID-" file that no stored name explains; every directory lies on the path of a usable
// stored name; every file sits at the path of a stored name ("" and "." components dropped) whose
// entry the library reads Ok (its own CRC, or its folder's checks, passed) with exactly the file's
// bytes. The exit status is 0, 2 or 4; it is 2 or 4 when the library finds a damaged entry or
// folder or a name must be refused, never 2 without one of them, and 0 only with every file and
// directory in place. The test writes nothing and exits 2 on the library's damage, 0 when there is
// none and no refused name. No run keeps a descriptor open. Archives whose folders would decode
// more than MaxDecoded bytes, or with more entries or deeper names than the bounds below, are only
// listed.
//
// Besides, chosen by bits of a hash of the input so that each input makes
// only some of the extra runs: the same -o extraction again over T, its
// files overwritten in place with a marker (the same files with the same
// bytes as before, and the same status), then one with -n over
// files overwritten in place with a marker (every file keeps its marker,
// nothing appears or goes; never status 1, 0 when the first was 0); -j into a
// fresh directory (only regular files in it, each named by the last part of
// an entry whose data the library reads Ok, with that data); -p with
// standard output sent to a file of S (see checkPiped). Every input with
// entries makes one more run: -o with one stored name as NAME argument, a
// clean name without wildcards (the last entry's, or its first part: a
// directory above it), where only the entries of that name or below it may
// land, checked like the full extraction.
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

#include "fuzz/extraction_support.h"
#include "qvdec/qvdec.h"
#include "unqv/output_tree.h"
#include "unqv/unqv_options.h"
#include "unqv/unqv_run.h"

[[noreturn]] void qv::fuzz::fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "unqv fuzzer: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

namespace {

using namespace qv::fuzz;

// What one folder may take to decode, for unqv (-M) and the oracle alike.
constexpr std::uint64_t MemoryLimit = 64ull << 20;
constexpr const char* MemoryLimitArgument = "64M";
// An open or a folder that needs more than OracleBudget is not run through
// unqv, whose heap has no such bound.
// Archives beyond these are only listed, so that a small input cannot make a
// slow run: all folders' output together, entries, components of one name.
constexpr std::uint64_t MaxDecoded = 4ull << 20;
constexpr std::uint32_t MaxEntries = 2048;
constexpr std::size_t MaxComponents = 32;

// An entry as the oracle sees it.
struct Entry {
    std::string name;
    std::string path;      // the name below the target: "" and "." components dropped
    bool usable = false;   // unqv may use the name (not refused as damaged)
    bool badName = false;  // the library marks the stored name unusable
    bool directory = false;
    bool hasCrc = false;
    std::uint32_t folder = QV_NO_FOLDER;
    std::size_t components = 0;
    std::vector<std::uint8_t> data;
    int verdict = -1;     // -1: not ended
    bool dataOk = false;  // a file whose data the library vouches for
    bool good = false;    // and whose name unqv uses
};

struct Oracle {
    bool opened = false;
    std::vector<Entry> entries;
    std::vector<int> folderResults;  // per folder; QV_OK for one no entry uses
    // Per folder: its CRC error is an entry's, every entry of it having ended
    // and one of them with a CRC error; not a failure of the others.
    std::vector<bool> explained;
    std::uint64_t decoded = 0;  // all used folders' output together
    bool damaged = false;       // an entry or a folder failed
    bool refusedName = false;   // some name unqv must refuse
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
        e.hasCrc = (info.flags & QV_ENTRY_HAS_CRC) != 0;
        e.badName = (info.flags & QV_ENTRY_BAD_NAME) != 0;
        mapName(e, e.badName);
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
    o.explained.assign(folders, false);
    std::vector<bool> allEnded(folders, true);
    for (const Entry& e : o.entries) {
        if (e.folder == QV_NO_FOLDER) continue;
        if (e.verdict == -1) allEnded[e.folder] = false;
        if (e.verdict == QV_CRC_ERROR && o.folderResults[e.folder] == QV_CRC_ERROR)
            o.explained[e.folder] = true;
    }
    for (std::uint32_t f = 0; f < folders; ++f) o.explained[f] = o.explained[f] && allEnded[f];
    for (Entry& e : o.entries) {
        if (e.folder == QV_NO_FOLDER) {
            e.verdict = QV_OK;  // no data: a directory or an empty file
        } else if (e.verdict != QV_OK || o.folderResults[e.folder] != QV_OK) {
            o.damaged = true;
        }
        // An Ok entry with a CRC of its own passed it; one without is
        // vouched for only by its folder's checks.
        e.dataOk = !e.directory && e.verdict == QV_OK &&
                   (e.hasCrc || e.folder == QV_NO_FOLDER || o.folderResults[e.folder] == QV_OK);
        e.good = e.dataOk && e.usable;
    }
    return Plan::Extract;
}

// Scratch space of this process: S, the archive in it, T.
struct Scratch {
    std::string root;
    std::string archive;
    std::string target;
    std::string tested;  // the test's -d, which must never appear
    std::string junked;  // -j's target
    std::string piped;   // -p's standard output
    FILE* quiet = nullptr;
    std::size_t inputs = 0;
    std::size_t extracted = 0;
    std::size_t filesChecked = 0;
    std::size_t again = 0;   // files compared after the second -o run
    std::size_t kept = 0;    // files found unchanged after the -n run
    std::size_t junk = 0;    // files compared after a -j run
    std::size_t pipe = 0;    // folders whose -p output was compared byte for byte
    std::size_t byName = 0;  // files compared after a run with a NAME
    ~Scratch();
};

Scratch::~Scratch() {
    if (!root.empty()) removeTree(AT_FDCWD, root.c_str());
    if (quiet != nullptr) std::fclose(quiet);
    if (inputs != 0)
        std::fprintf(stderr,
                     "unqv fuzzer: %zu inputs, %zu extracted, %zu files checked, %zu again, %zu "
                     "kept, %zu junked, %zu piped, %zu by name\n",
                     inputs, extracted, filesChecked, again, kept, junk, pipe, byName);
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
        made.junked = made.root + "/j";
        made.piped = made.root + "/piped";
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

// Runs unqv with its standard output and error going nowhere. Only the
// stdio streams are swapped (glibc lets a program set them), so libFuzzer's
// and the sanitizers' reports still reach the real standard error. With
// `capture`, standard output goes into that file instead, descriptor and
// stream alike: -p writes to the descriptor.
int runUnqv(std::vector<std::string> args, const std::string* capture = nullptr) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Scratch& s = scratch();
    std::fflush(stdout);
    std::fflush(stderr);
    FILE* const out = stdout;
    FILE* const err = stderr;
    const std::size_t descriptors = openDescriptors();
    int saved = -1;
    if (capture != nullptr) {
        const int fd = open(capture->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        saved = dup(STDOUT_FILENO);
        if (fd < 0 || saved < 0 || dup2(fd, STDOUT_FILENO) < 0)
            fail("can not redirect standard output to", *capture);
        close(fd);
    } else {
        stdout = s.quiet;
    }
    stderr = s.quiet;
    const int status =
        qv::runUnqv(static_cast<int>(args.size()), argv.data(), qv::systemOutputCalls());
    std::fflush(s.quiet);
    stdout = out;
    stderr = err;
    if (capture != nullptr) {
        std::fflush(stdout);
        if (dup2(saved, STDOUT_FILENO) < 0) fail("can not restore standard output");
        close(saved);
    }
    if (openDescriptors() != descriptors) fail("a descriptor stays open after", args[1]);
    return status;
}

// The last name parts of the current input's entries: a file may rightly
// bear one even when it looks like a temporary file's name.
const std::set<std::string>* storedLeaves = nullptr;

// A temporary file of this process's unqv runs that no entry's name explains.
bool strayTemporary(const std::string& leaf) {
    static const std::string prefix = ".unqv-" + std::to_string(getpid()) + "-";
    return leaf.compare(0, prefix.size(), prefix) == 0 &&
           (storedLeaves == nullptr || storedLeaves->count(leaf) == 0);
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

// The entries a run selects, and what their verdicts allow of its status.
struct Selection {
    std::vector<bool> chosen;  // per entry
    bool damage = false;       // status 0 would be wrong
    bool mayDamage = false;    // status 2 is allowed
};

Selection selectAll(const Oracle& o) {
    Selection sel;
    sel.chosen.assign(o.entries.size(), true);
    sel.damage = sel.mayDamage = o.damaged || o.refusedName;
    return sel;
}

// The entries the NAME `name` selects, a name without wildcards or empty or
// "." parts: its own and those below it; every entry for "". Only the folders that hold one are
// read; each failure of those is damage, and so is a refused selected name
// when `namesMatter`. A damaged entry of such a folder that is not selected
// may show in the status too.
Selection selectName(const Oracle& o, const std::string& name, bool namesMatter) {
    Selection sel;
    std::set<std::uint32_t> folders;
    for (const Entry& e : o.entries) {
        const bool chosen =
            name.empty() || e.name == name ||
            (e.name.size() > name.size() && e.name.compare(0, name.size(), name) == 0 &&
             e.name[name.size()] == '/');
        sel.chosen.push_back(chosen);
        if (!chosen) continue;
        if (e.folder != QV_NO_FOLDER) folders.insert(e.folder);
        if (e.verdict != QV_OK || (namesMatter && !e.usable)) sel.damage = true;
    }
    for (const std::uint32_t f : folders)
        if (o.folderResults[f] != QV_OK && !o.explained[f]) sel.damage = true;
    sel.mayDamage = sel.damage;
    for (const Entry& e : o.entries)
        if (e.folder != QV_NO_FOLDER && folders.count(e.folder) != 0 && e.verdict != QV_OK)
            sel.mayDamage = true;
    return sel;
}

void checkStatus(const Selection& sel, int status, const char* run) {
    const std::string what = std::string(run) + " status";
    if (status != qv::StatusOk && status != qv::StatusDamaged && status != qv::StatusOutput)
        fail(what.c_str(), std::to_string(status));
    if (sel.damage && status == qv::StatusOk)
        fail((what + " 0 with a damaged entry or a refused name").c_str());
    if (status == qv::StatusDamaged && !sel.mayDamage)
        fail((what + " 2 while the library finds no damage and every name is usable").c_str());
}

Tree readTree(const std::string& path) {
    Tree tree;
    const int root = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root >= 0) walkTree(root, "", tree, 0, MaxComponents + 1, strayTemporary);
    return tree;
}

// Checks T after an extraction of the selected entries; returns what it holds.
Tree checkExtraction(const Oracle& o, const Selection& sel, int status, std::size_t& checked) {
    Scratch& s = scratch();
    checkStatus(sel, status, "extraction");
    expectScratchHolds({"t"});

    struct stat st;
    if (stat(s.target.c_str(), &st) != 0 && !o.entries.empty() && status == qv::StatusOk)
        fail("status 0 without the target directory");
    Tree tree = readTree(s.target);

    // Every directory on the way to a usable selected name; every file the
    // Ok data of a selected entry at its path.
    std::set<std::string> ways;
    std::map<std::string, std::vector<const Entry*>> files;
    for (std::size_t i = 0; i < o.entries.size(); ++i) {
        const Entry& e = o.entries[i];
        if (!e.usable || !sel.chosen[i]) continue;
        for (std::size_t k = e.path.find('/'); k != std::string::npos; k = e.path.find('/', k + 1))
            ways.insert(e.path.substr(0, k));
        if (e.directory)
            ways.insert(e.path);
        else
            files[e.path].push_back(&e);
    }
    for (const std::string& d : tree.directories)
        if (ways.count(d) == 0) fail("a directory no selected name leads to", d);
    for (const auto& [path, content] : tree.files) {
        const auto it = files.find(path);
        bool matched = false;
        if (it != files.end())
            for (const Entry* e : it->second)
                matched =
                    matched || (e->good && std::string(e->data.begin(), e->data.end()) == content);
        if (!matched) fail("a file that is not the Ok data of a selected entry of its name", path);
        ++checked;
    }
    if (status == qv::StatusOk) {
        for (const auto& [path, entries] : files)
            if (tree.files.count(path) == 0) fail("status 0 with a file missing", path);
        for (std::size_t i = 0; i < o.entries.size(); ++i) {
            const Entry& e = o.entries[i];
            if (sel.chosen[i] && e.usable && e.directory && !e.path.empty() &&
                tree.directories.count(e.path) == 0)
                fail("status 0 with a directory missing", e.path);
        }
    }
    return tree;
}

void expectSameTree(const Tree& before, const Tree& after, const char* run) {
    for (const std::string& d : after.directories)
        if (before.directories.count(d) == 0) fail(run, "a new directory " + d);
    for (const std::string& d : before.directories)
        if (after.directories.count(d) == 0) fail(run, "a directory gone: " + d);
    for (const auto& [path, content] : after.files) {
        const auto it = before.files.find(path);
        if (it == before.files.end()) fail(run, "a new file " + path);
        if (it->second != content) fail(run, "other bytes in " + path);
    }
    for (const auto& [path, content] : before.files)
        if (after.files.count(path) == 0) fail(run, "a file gone: " + path);
}

// Overwrites every file of `tree` below T in place with a marker of its path.
void markFiles(Tree& tree) {
    const std::string& target = scratch().target;
    for (auto& [path, content] : tree.files) {
        content = "kept " + path;
        const std::string full = target + "/" + path;
        const int fd = open(full.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 ||
            write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
            fail("can not mark", full);
        close(fd);
    }
}

// After the -o run has been checked, T as it left it: the same -o run again
// over marked files, which must be replaced, then -n over marked files.
void checkRepeated(const Oracle& o, int status, const Tree& first, bool never) {
    Scratch& s = scratch();
    Tree marked = first;
    markFiles(marked);
    const int again =
        runUnqv({"unqv", "-oq", "-M", MemoryLimitArgument, "-d", s.target, s.archive});
    if (again != status)
        fail("a second -o extraction ends otherwise",
             std::to_string(status) + " then " + std::to_string(again));
    expectScratchHolds({"t"});
    Tree second = readTree(s.target);
    expectSameTree(first, second, "a second -o extraction");
    s.again += second.files.size();
    if (!never) return;

    markFiles(second);
    const int kept = runUnqv({"unqv", "-nq", "-M", MemoryLimitArgument, "-d", s.target, s.archive});
    checkStatus(selectAll(o), kept, "-n extraction");
    if (kept == qv::StatusNotDone) fail("-n extraction status 1");
    if (status == qv::StatusOk && kept != qv::StatusOk)
        fail("-n extraction status after a whole extraction", std::to_string(kept));
    expectScratchHolds({"t"});
    expectSameTree(second, readTree(s.target), "an -n extraction over existing files");
    s.kept += second.files.size();
}

// -j into a fresh directory J: only regular files directly in J, each the Ok
// data of a file entry whose usable last name part is its name; with status
// 0 every such name is there. A file entry whose last part is no file name,
// or whose name the library marks bad, is refused.
void checkJunked(const Oracle& o) {
    Scratch& s = scratch();
    const int status =
        runUnqv({"unqv", "-joq", "-M", MemoryLimitArgument, "-d", s.junked, s.archive});
    Selection sel;
    sel.chosen.assign(o.entries.size(), true);
    std::map<std::string, std::vector<const Entry*>> files;
    for (const Entry& e : o.entries) {
        if (e.directory) continue;
        const std::string leaf = e.name.substr(e.name.rfind('/') + 1);
        if (e.badName || e.name.empty() || leaf.empty() || leaf == "." || leaf == "..")
            sel.damage = true;
        else
            files[leaf].push_back(&e);
    }
    sel.damage = sel.damage || o.damaged;
    sel.mayDamage = sel.damage;
    checkStatus(sel, status, "-j extraction");
    expectScratchHolds({"j"});
    const Tree tree = readTree(s.junked);
    if (!tree.directories.empty()) fail("-j made a directory", *tree.directories.begin());
    for (const auto& [name, content] : tree.files) {
        const auto it = files.find(name);
        bool matched = false;
        if (it != files.end())
            for (const Entry* e : it->second)
                matched = matched ||
                          (e->dataOk && std::string(e->data.begin(), e->data.end()) == content);
        if (!matched) fail("-j: a file that is not the Ok data of an entry of its last name", name);
        ++s.junk;
    }
    if (status == qv::StatusOk)
        for (const auto& [name, entries] : files)
            if (tree.files.count(name) == 0) fail("-j status 0 with a file missing", name);
    removeTree(AT_FDCWD, s.junked.c_str());
}

// -p over the selected entries. The manual gives the output as the selected
// files' data one after another and nothing else, and has a failed folder
// go on with the next one, but does not say how much of a failed folder's
// data is written. So the output is cut into the read folders' pieces in
// order: the piece of a folder the library reads Ok in full (the folder and
// each of its entries) is exactly its selected files' data; the piece of any
// other folder is not compared, only bounded by the data the library gives
// for its selected files. Checked: the pieces before the first such folder
// and after the last one, and the length.
void checkPiped(const Oracle& o, const Selection& sel, const std::vector<std::string>& names) {
    Scratch& s = scratch();
    std::vector<std::string> args{"unqv", "-pq", "-M", MemoryLimitArgument, "--", s.archive};
    args.insert(args.end(), names.begin(), names.end());
    const int status = runUnqv(args, &s.piped);
    checkStatus(sel, status, "-p");
    expectScratchHolds({"piped"});
    const std::string out = slurp(AT_FDCWD, s.piped.c_str());
    (void)unlink(s.piped.c_str());

    std::vector<bool> whole(o.folderResults.size());
    for (std::size_t f = 0; f < whole.size(); ++f) whole[f] = o.folderResults[f] == QV_OK;
    for (const Entry& e : o.entries)
        if (e.folder != QV_NO_FOLDER && e.verdict != QV_OK) whole[e.folder] = false;

    struct Piece {
        std::uint32_t folder;
        std::string data;
    };

    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < o.entries.size(); ++i) {
        const Entry& e = o.entries[i];
        if (!sel.chosen[i] || e.folder == QV_NO_FOLDER) continue;
        if (pieces.empty() || pieces.back().folder != e.folder) pieces.push_back({e.folder, ""});
        if (!e.directory) pieces.back().data.append(e.data.begin(), e.data.end());
    }
    std::size_t head = 0;  // bytes known from the front
    std::size_t k = 0;
    for (; k < pieces.size() && whole[pieces[k].folder]; ++k) {
        if (out.compare(head, pieces[k].data.size(), pieces[k].data) != 0)
            fail("-p output differs from the data of a folder read Ok", std::to_string(k));
        head += pieces[k].data.size();
        ++s.pipe;
    }
    if (k == pieces.size()) {
        if (out.size() != head) fail("-p writes more than the selected files' data");
        return;
    }
    std::size_t tail = 0;  // bytes known from the back
    std::size_t last = pieces.size();
    for (; last > k && whole[pieces[last - 1].folder]; --last) {
        const std::string& d = pieces[last - 1].data;
        if (out.size() < head + tail + d.size() ||
            out.compare(out.size() - tail - d.size(), d.size(), d) != 0)
            fail("-p output differs from the data of a folder read Ok after a failed one",
                 std::to_string(last - 1));
        tail += d.size();
        ++s.pipe;
    }
    std::size_t least = head + tail;
    std::size_t most = head + tail;
    for (std::size_t j = k; j < last; ++j) {
        if (whole[pieces[j].folder]) least += pieces[j].data.size();
        most += pieces[j].data.size();
    }
    if (out.size() < least || out.size() > most)
        fail("-p output length outside what the folders give", std::to_string(out.size()));
}

// A stored name fit for a NAME argument: no wildcard or escape character,
// no empty, "." or ".." part, not an option.
bool cleanName(const std::string& name) {
    if (name.empty() || name[0] == '-' || name.find_first_of("*?[\\") != std::string::npos)
        return false;
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Scratch& s = scratch();
    ++s.inputs;
    Oracle oracle;
    const Plan plan = readOracle(data, size, oracle);
    if (plan == Plan::Skip) return 0;
    std::set<std::string> leaves;
    for (const Entry& e : oracle.entries) leaves.insert(e.name.substr(e.name.rfind('/') + 1));
    storedLeaves = &leaves;

    struct LeavesInUse {
        ~LeavesInUse() { storedLeaves = nullptr; }
    } leavesInUse;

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

    // Which of the extra runs this input makes.
    const std::uint64_t h = hashOf(data, size);
    const bool extra = oracle.opened && !oracle.entries.empty();
    const bool repeat = extra && (h & 1) != 0;
    const bool junk = extra && (h & 2) != 0;
    const bool pipe = extra && (h & 4) != 0;
    const bool named = extra;

    ++s.extracted;
    const Selection all = selectAll(oracle);
    const int status =
        runUnqv({"unqv", "-oq", "-M", MemoryLimitArgument, "-d", s.target, s.archive});
    const Tree first = checkExtraction(oracle, all, status, s.filesChecked);
    if (repeat) checkRepeated(oracle, status, first, (h & 8) != 0);
    removeTree(AT_FDCWD, s.target.c_str());

    if (junk) checkJunked(oracle);

    // One stored name, the last entry's or its first part.
    std::string name = extra ? oracle.entries.back().name : "";
    if ((h & 16) != 0 && name.find('/') != std::string::npos) name.resize(name.find('/'));
    if (named && cleanName(name)) {
        const int selected = runUnqv(
            {"unqv", "-oq", "-M", MemoryLimitArgument, "-d", s.target, "--", s.archive, name});
        checkExtraction(oracle, selectName(oracle, name, true), selected, s.byName);
        removeTree(AT_FDCWD, s.target.c_str());
    }
    if (pipe) {
        // With the NAME too when that run was made.
        if (named && cleanName(name) && (h & 32) != 0)
            checkPiped(oracle, selectName(oracle, name, false), {name});
        else
            checkPiped(oracle, selectName(oracle, "", false), {});
    }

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
