// The public C interface over an archive from the input, used the way an
// embedding program uses it: opened through read and seek callbacks that
// deliver short reads, with the caller's allocator and a memory limit; every
// entry's and folder's information read; all entries read in one run, a few
// extracted on their own, and the archive tested. Checked: only documented
// statuses come back; the run's sink sees every entry end once, in index
// order, with data only for the open entry and never more than its size; an
// entry ending Ok has its size and stored CRC; an entry extracted alone gets
// the bytes and verdict it got in the run; the test agrees with the run; every
// block goes back to the allocator.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qvdec/qvdec.h"

namespace {

constexpr std::uint64_t MemoryBudget = 96ull << 20;
constexpr std::uint64_t FolderMemoryLimit = 64ull << 20;
// Bytes one run or extraction may hand its sink before the sink stops it.
constexpr std::uint64_t OutputBudget = 16ull << 20;
// Archives with a larger folder are only opened and inspected, and entries
// are extracted alone only from folders within OutputBudget, so that a small
// input cannot make a slow one (a folder is decoded to its end for its CRC).
constexpr std::uint64_t MaxDecodedFolder = 64ull << 20;
// A sink's own status for that stop; the library must pass it back unchanged.
constexpr int SinkStop = 1000;
constexpr std::uint32_t MaxSingleExtractions = 8;

// The CRC-32 of the format, bit by bit: an oracle independent of the library's.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

[[noreturn]] void fail(const char* what, unsigned long long a = 0, unsigned long long b = 0) {
    std::fprintf(stderr, "api: %s (%llu, %llu)\n", what, a, b);
    std::abort();
}

bool documented(int status) {
    switch (status) {
        case QV_OK:
        case QV_DATA_ERROR:
        case QV_OUT_OF_MEMORY:
        case QV_CRC_ERROR:
        case QV_UNSUPPORTED:
        case QV_BAD_PARAMETER:
        case QV_INPUT_ENDED:
        case QV_READ_ERROR:
        case QV_FAILED:
        case QV_ARCHIVE_ERROR:
        case QV_NOT_ARCHIVE:
            return true;
        default:
            return false;
    }
}

void expectDocumented(int status, const char* call) {
    if (!documented(status)) {
        std::fprintf(stderr, "api: %s returned %d\n", call, status);
        std::abort();
    }
}

// Each block carries its size and a mark in a 16-byte prefix, so a block the
// library did not get from here, or frees twice, is caught at once.
struct Budget {
    std::uint64_t inUse = 0;
    std::uint64_t liveBlocks = 0;
};

constexpr std::size_t Prefix = 16;
constexpr std::uint64_t LiveMark = 0x51564150494C4956ull;
constexpr std::uint64_t FreedMark = 0x51564150494672EEull;

void* budgetAlloc(void* user, std::size_t size) {
    auto& budget = *static_cast<Budget*>(user);
    if (size == 0 || size > MemoryBudget - budget.inUse) return nullptr;
    auto* raw = static_cast<unsigned char*>(std::malloc(size + Prefix));
    if (raw == nullptr) return nullptr;
    const std::uint64_t size64 = size;
    std::memcpy(raw, &size64, sizeof size64);
    std::memcpy(raw + 8, &LiveMark, sizeof LiveMark);
    budget.inUse += size;
    ++budget.liveBlocks;
    return raw + Prefix;
}

void budgetFree(void* user, void* block) {
    auto& budget = *static_cast<Budget*>(user);
    if (block == nullptr) return;
    auto* raw = static_cast<unsigned char*>(block) - Prefix;
    std::uint64_t size = 0;
    std::uint64_t mark = 0;
    std::memcpy(&size, raw, sizeof size);
    std::memcpy(&mark, raw + 8, sizeof mark);
    if (mark != LiveMark) fail("block freed that is not live");
    std::memcpy(raw + 8, &FreedMark, sizeof FreedMark);
    budget.inUse -= size;
    --budget.liveBlocks;
    std::free(raw);
}

// The archive in memory; reads are cut to sizes from a fixed cycle, so the
// library must cope with short reads anywhere.
struct Source {
    const std::uint8_t* data;
    std::uint64_t size;
    std::uint64_t position;
    unsigned reads;
};

int sourceRead(void* user, void* buffer, std::size_t* size) {
    static constexpr std::size_t Cuts[] = {SIZE_MAX, 1, 7, SIZE_MAX, 4096, 3, 65536, 100};
    auto& s = *static_cast<Source*>(user);
    std::size_t count = *size;
    const std::size_t cut = Cuts[s.reads++ % (sizeof Cuts / sizeof *Cuts)];
    if (count > cut) count = cut;
    const std::uint64_t left = s.position < s.size ? s.size - s.position : 0;
    if (count > left) count = static_cast<std::size_t>(left);
    if (count != 0) std::memcpy(buffer, s.data + s.position, count);
    s.position += count;
    *size = count;
    return 0;
}

int sourceSeek(void* user, std::int64_t offset, int origin, std::uint64_t* position) {
    auto& s = *static_cast<Source*>(user);
    std::int64_t base = 0;
    if (origin == 1)
        base = static_cast<std::int64_t>(s.position);
    else if (origin == 2)
        base = static_cast<std::int64_t>(s.size);
    else if (origin != 0)
        fail("seek origin", static_cast<unsigned long long>(origin));
    if ((offset < 0 && -(offset + 1) >= base) || (offset > 0 && offset > INT64_MAX - base))
        return -1;
    s.position = static_cast<std::uint64_t>(base + offset);
    *position = s.position;
    return 0;
}

struct EntryRecord {
    std::vector<std::uint8_t> bytes;
    int verdict = -1;  // -1: not ended
};

// Records what a sink is handed and checks the order: in a run every entry in
// turn, in an extraction the one entry only.
struct Recorder {
    const std::vector<qv_entry_info>* entries = nullptr;
    std::vector<EntryRecord> records;  // a run's, one per entry
    EntryRecord single;                // an extraction's
    std::uint32_t next = 0;            // a run's entry that may get data or end next
    std::uint32_t only = UINT32_MAX;   // an extraction's entry
    bool fromAny = false;              // a folder's run: `next` is set by the first call
    std::uint64_t output = 0;
    bool stopped = false;  // the output budget ran out
};

EntryRecord& openRecord(Recorder& r, std::uint32_t index, const char* call) {
    if (r.fromAny) {
        r.fromAny = false;
        r.next = index;
    }
    const bool alone = r.only != UINT32_MAX;
    if (alone ? index != r.only : index != r.next || index >= r.records.size())
        fail(call, index, alone ? r.only : r.next);
    EntryRecord& record = alone ? r.single : r.records[index];
    if (record.verdict != -1) fail(call, index, alone ? r.only : r.next);
    return record;
}

int recordData(void* user, std::uint32_t index, const void* data, std::size_t size) {
    auto& r = *static_cast<Recorder*>(user);
    EntryRecord& record = openRecord(r, index, "data for an entry that is not open");
    if (size > (*r.entries)[index].data_size - record.bytes.size())
        fail("more data than the entry's size", index, (*r.entries)[index].data_size);
    r.output += size;
    if (r.output > OutputBudget) {
        r.stopped = true;
        return SinkStop;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    record.bytes.insert(record.bytes.end(), bytes, bytes + size);
    return 0;
}

int recordEnd(void* user, std::uint32_t index, int verdict) {
    auto& r = *static_cast<Recorder*>(user);
    EntryRecord& record = openRecord(r, index, "end of an entry that is not open");
    if (verdict != QV_OK && verdict != QV_CRC_ERROR && verdict != QV_FAILED)
        fail("undocumented verdict", index, static_cast<unsigned long long>(verdict));
    const qv_entry_info& info = (*r.entries)[index];
    if (verdict == QV_OK) {
        if (record.bytes.size() != info.data_size)
            fail("entry ended Ok short of its size", index, record.bytes.size());
        if ((info.flags & QV_ENTRY_HAS_CRC) != 0 &&
            crc32(record.bytes.data(), record.bytes.size()) != info.crc)
            fail("entry ended Ok with another CRC", index);
    }
    record.verdict = verdict;
    ++r.next;
    return 0;
}

// Reads every entry's and folder's information; returns the largest folder.
std::uint64_t readInfo(qv_archive* archive, std::vector<qv_entry_info>& entries,
                       std::vector<std::uint64_t>& folderSizes) {
    const std::uint32_t folders = qv_archive_folder_count(archive);
    const std::uint32_t count = qv_archive_entry_count(archive);
    entries.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        qv_entry_info& info = entries[i];
        info.size = sizeof info;
        if (qv_archive_entry_info(archive, i, &info) != QV_OK) fail("entry info", i);
        if (info.name == nullptr) fail("entry without a name", i);
        (void)crc32(reinterpret_cast<const std::uint8_t*>(info.name), std::strlen(info.name));
        if ((info.flags & ~0x1Fu) != 0) fail("undocumented entry flags", i, info.flags);
        if (info.folder != QV_NO_FOLDER && info.folder >= folders)
            fail("entry in a folder that does not exist", i, info.folder);
    }
    qv_entry_info past{};
    past.size = sizeof past;
    if (qv_archive_entry_info(archive, count, &past) != QV_BAD_PARAMETER)
        fail("entry info past the end");
    std::uint64_t largest = 0;
    folderSizes.resize(folders);
    for (std::uint32_t f = 0; f < folders; ++f) {
        qv_folder_info info{};
        info.size = sizeof info;
        if (qv_archive_folder_info(archive, f, &info) != QV_OK) fail("folder info", f);
        if (std::memchr(info.methods, 0, sizeof info.methods) == nullptr)
            fail("methods without a terminator", f);
        folderSizes[f] = info.unpacked_size;
        if (info.unpacked_size > largest) largest = info.unpacked_size;
    }
    return largest;
}

void exercise(qv_archive* archive) {
    std::vector<qv_entry_info> entries;
    std::vector<std::uint64_t> folderSizes;
    if (readInfo(archive, entries, folderSizes) > MaxDecodedFolder) return;
    const auto count = static_cast<std::uint32_t>(entries.size());

    Recorder run;
    run.entries = &entries;
    run.records.resize(count);
    const qv_sink runSink{.data = recordData, .end = recordEnd, .user = &run};
    const int runResult = qv_archive_read_all(archive, &runSink);
    if (run.stopped) {
        if (runResult != SinkStop) fail("a sink's status not passed back", runResult);
    } else {
        expectDocumented(runResult, "read_all");
        if (runResult == QV_OK && run.next != count) fail("run ended early", run.next, count);
    }

    // A few entries alone, spread over the archive: the same bytes and verdict.
    std::uint32_t tried = 0;
    const std::uint32_t step = count / MaxSingleExtractions + 1;
    for (std::uint32_t i = count; i-- > 0 && tried < MaxSingleExtractions;) {
        if (i % step != 0 && i + 1 != count) continue;
        const std::uint32_t folder = entries[i].folder;
        if (folder != QV_NO_FOLDER && folderSizes[folder] > OutputBudget) continue;
        ++tried;
        Recorder alone;
        alone.entries = &entries;
        alone.only = i;
        const qv_sink sink{.data = recordData, .end = recordEnd, .user = &alone};
        const int result = qv_archive_extract(archive, i, &sink);
        if (alone.stopped) {
            if (result != SinkStop) fail("a sink's status not passed back", result);
            continue;
        }
        expectDocumented(result, "extract");
        const EntryRecord& mine = alone.single;
        if (result == QV_OK && mine.verdict != QV_OK) fail("extract Ok without an Ok end", i);
        if (mine.verdict > QV_OK && result != mine.verdict)
            fail("extract hides the entry's verdict", i, static_cast<unsigned long long>(result));
        const EntryRecord& theirs = run.records[i];
        // A run that returned Ok vouched for every entry it ended Ok.
        if (runResult == QV_OK && theirs.verdict == QV_OK && result != QV_OK)
            fail("extract fails an entry the run passed", i,
                 static_cast<unsigned long long>(result));
        if (theirs.verdict == -1 || mine.verdict == -1) continue;
        if (mine.verdict != theirs.verdict || mine.bytes != theirs.bytes)
            fail("entry differs alone and in the run", i);
    }

    // Each folder on its own: its entries, and only those and the entries
    // without data among them, in order, with the run's bytes and verdicts.
    for (std::uint32_t f = 0; f < folderSizes.size() && f < MaxSingleExtractions; ++f) {
        if (folderSizes[f] > OutputBudget) continue;
        Recorder part;
        part.entries = &entries;
        part.records.resize(count);
        part.fromAny = true;
        const qv_sink sink{.data = recordData, .end = recordEnd, .user = &part};
        const int result = qv_archive_read_folder(archive, f, &sink);
        if (part.stopped) continue;
        expectDocumented(result, "read_folder");
        for (std::uint32_t i = 0; i < count; ++i) {
            const EntryRecord& mine = part.records[i];
            if (mine.verdict == -1) {
                if (result == QV_OK && entries[i].folder == f)
                    fail("read_folder Ok without one of its entries", i, f);
                continue;
            }
            if (entries[i].folder != f && entries[i].folder != QV_NO_FOLDER)
                fail("read_folder gave another folder's entry", i, f);
            const EntryRecord& theirs = run.records[i];
            if (theirs.verdict != -1 &&
                (mine.verdict != theirs.verdict || mine.bytes != theirs.bytes))
                fail("entry differs in its folder and in the run", i);
        }
    }

    // The test stops where the run saw its first failure.
    if (run.stopped) return;
    int expected = runResult;
    for (std::uint32_t i = 0; i < run.next; ++i)
        if (run.records[i].verdict != QV_OK) {
            expected = run.records[i].verdict;
            break;
        }
    const int tested = qv_archive_test(archive);
    if (tested != expected)
        fail("test disagrees with the run", static_cast<unsigned long long>(tested),
             static_cast<unsigned long long>(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Budget budget;
    Source source{.data = data, .size = size, .position = 0, .reads = 0};
    const qv_input input{.read = sourceRead, .seek = sourceSeek, .user = &source};
    qv_options options{};
    options.size = sizeof options;
    options.allocator = {.alloc = budgetAlloc, .free = budgetFree, .user = &budget};
    options.memory_limit = FolderMemoryLimit;
    qv_archive* archive = nullptr;
    const int opened = qv_archive_open(&input, &options, &archive);
    expectDocumented(opened, "open");
    if ((opened == QV_OK) != (archive != nullptr)) fail("open's handle and status disagree");
    if (archive != nullptr) exercise(archive);
    qv_archive_close(archive);
    if (budget.liveBlocks != 0 || budget.inUse != 0)
        fail("blocks not released", budget.liveBlocks, budget.inUse);
    return 0;
}
