/* The public interface from C: every call, its errors and failing callbacks.
 * Usage: api_c_test DIR, where DIR holds the archives of api_fixture_writer. */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qvdec/qvdec.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

/* CHECK and CHECK_EQ add to this and carry on, so one failure does not hide later ones. It is a
   plain int without a lock, so the thread function returns a string instead of using these macros. */
static int failures = 0;

/* The do/while (0) makes the macro a single statement, so it can be the unbraced body of an if
   that has an else, as in test_threads. It does not leave the test: code that needs a valid handle
   must return by itself. */
#define CHECK(condition)                                                            \
    do {                                                                            \
        if (!(condition)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                             \
        }                                                                           \
    } while (0)

/* Each argument is evaluated once, so calls with side effects are fine here. Both sides become
   long long, which holds the largest value compared, a time of about 1.3e17 ticks. */
#define CHECK_EQ(actual, expected)                                                                 \
    do {                                                                                           \
        long long a_ = (long long)(actual), e_ = (long long)(expected);                            \
        if (a_ != e_) {                                                                            \
            fprintf(stderr, "%s:%d: %s is %lld, expected %lld\n", __FILE__, __LINE__, #actual, a_, \
                    e_);                                                                           \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

static const char* fixture_dir;

/* The result lives in one static buffer that the next call overwrites. Use it at once or copy it,
   as test_threads does before it starts its threads. */
static const char* fixture(const char* name) {
    static char path[4096];
    snprintf(path, sizeof path, "%s/%s", fixture_dir, name);
    return path;
}

/* The 200000 bytes of big.bin, as the fixture writer makes them. */
static unsigned char big_byte(size_t i) {
    /* Filled on the first call and kept until the process ends, so the loops over all 200000 bytes
       generate the data once. */
    static unsigned char* data = NULL;
    if (data == NULL) {
        uint32_t x = 12345;
        data = malloc(200000);
        for (size_t k = 0; k < 200000; ++k) {
            /* Seed, multiplier, increment and shift have to match pattern() in the fixture writer.
               The product wraps modulo 2^32: 12345 becomes 3554416254, whose top byte makes the
               first data byte 211. */
            x = x * 1103515245u + 12345u;
            data[k] = (unsigned char)(x >> 24);
        }
    }
    return data[i];
}

/* CRC-32 of `size` bytes, continuing from `crc` (0 to start), one bit at a time. */
static uint32_t crc32_update(uint32_t crc, const unsigned char* data, size_t size) {
    /* The complement here undoes the one on return, so a result passed back in continues the same
       CRC, and 0 becomes the all-ones start value. Hashing "alpha" and then single bytes therefore
       equals hashing them joined. */
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        /* The bits are taken lowest first, with the polynomial in reflected form: a register of 1
           shifts to 0 and becomes 0xEDB88320. */
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0xEDB88320u : 0u);
    }
    return ~crc;
}

/* --- a sink that records what it gets ---------------------------------- */

#define MAX_ENTRIES 8

/* Arrays are indexed by the entry's number in the archive, not by the order of arrival. The
   buffers belong to the recording; after recording_free they dangle until recording_init clears
   them, so a recording needs both calls between runs. */
typedef struct recording {
    unsigned char* data[MAX_ENTRIES]; /* each entry's bytes, grown as they come */
    size_t size[MAX_ENTRIES];
    int verdict[MAX_ENTRIES];
    /* Twice the entry limit, so repeated end calls show up in end_count instead of overflowing; a
       seventeenth call is refused with 99. */
    uint32_t ends[MAX_ENTRIES * 2]; /* indices in end-call order */
    int end_count;
    int out_of_order;   /* data for an entry already ended, or before a lower one */
    int fail_data_with; /* nonzero: the data callback returns it */
    int fail_end_with;
    int fail_end_call; /* nonzero: only that end call (from 1) fails */
} recording;

static int record_data(void* user, uint32_t index, const void* data, size_t size) {
    recording* r = user;
    if (index >= MAX_ENTRIES) return 99;
    /* Compares with the entry that ended last: once entry 1 has ended, data for 0 or 1 sets the
       flag and data for 2 does not. The flag stays set until recording_init. */
    if (r->end_count > 0 && index <= r->ends[r->end_count - 1]) r->out_of_order = 1;
    /* Returned before anything is stored, so a refused chunk leaves the entry's size unchanged. */
    if (r->fail_data_with != 0) return r->fail_data_with;
    /* The first chunk of an entry passes NULL, which makes realloc act as malloc. The extra byte
       keeps the request above zero even for an empty chunk. */
    r->data[index] = realloc(r->data[index], r->size[index] + size + 1);
    memcpy(r->data[index] + r->size[index], data, size);
    r->size[index] += size;
    return QV_OK;
}

static int record_end(void* user, uint32_t index, int verdict) {
    recording* r = user;
    if (index >= MAX_ENTRIES || r->end_count == MAX_ENTRIES * 2) return 99;
    /* Verdict and index are stored before the callback decides whether to fail, so end_count
       includes the call that stopped the run. */
    r->verdict[index] = verdict;
    r->ends[r->end_count++] = index;
    /* end_count is already incremented, so it numbers this call from 1. With fail_end_call at 3,
       calls 1 and 2 succeed and the third returns fail_end_with; with 0, every call returns
       fail_end_with. */
    if (r->fail_end_call != 0 && r->end_count != r->fail_end_call) return QV_OK;
    return r->fail_end_with;
}

static void recording_init(recording* r) {
    memset(r, 0, sizeof *r);
    /* Marks entries whose end call never came, so the zeros from memset are not taken for recorded
       verdicts. */
    for (int i = 0; i < MAX_ENTRIES; ++i) r->verdict[i] = -100;
}

static void recording_free(recording* r) {
    for (int i = 0; i < MAX_ENTRIES; ++i) free(r->data[i]);
}

/* The sink keeps a pointer to the recording, which must outlive its use. The tests rely on this:
   after recording_free and recording_init on the same variable, the old sink still works. */
static qv_sink sink_for(recording* r) {
    qv_sink sink;
    sink.data = record_data;
    sink.end = record_end;
    sink.user = r;
    return sink;
}

static int has_content(const recording* r, uint32_t index, const char* text) {
    const size_t n = strlen(text);
    /* An entry that got no data has a NULL buffer, so the empty text is settled by its size alone
       and memcmp is not called. */
    return r->size[index] == n && (n == 0 || memcmp(r->data[index], text, n) == 0);
}

static int has_big_content(const recording* r, uint32_t index) {
    /* Must come before the loop, which would otherwise read past the end of a short entry. */
    if (r->size[index] != 200000) return 0;
    for (size_t i = 0; i < 200000; ++i)
        if (r->data[index][i] != big_byte(i)) return 0;
    return 1;
}

/* --- a counting allocator that can refuse the Nth request -------------- */

typedef struct counting {
    /* calls counts every request, refused ones too, while allocations counts only blocks handed
       out, so allocations equal to frees means no leak. With fail_at at 0 nothing is refused,
       because calls is at least 1 when compared. */
    long allocations, frees, calls, fail_at;
    size_t largest; /* the largest block asked for */
} counting;

static void* counting_alloc(void* user, size_t size) {
    counting* c = user;
    /* Noted before a refusal is possible, so a block that was asked for but never given still
       counts. */
    if (size > c->largest) c->largest = size;
    /* Only the request numbered fail_at is refused; later ones succeed again. This also exercises
       code that carries on allocating after a failure. */
    if (++c->calls == c->fail_at) return NULL;
    void* block = malloc(size);
    if (block != NULL) ++c->allocations;
    return block;
}

static void counting_free(void* user, void* block) {
    counting* c = user;
    /* A NULL block matches no allocation, and counting it would upset the comparison with
       allocations. */
    if (block != NULL) ++c->frees;
    free(block);
}

/* Blocks full of garbage, as a caller's pool may hand them out. */
static void* dirty_alloc(void* user, size_t size) {
    /* Goes through counting_alloc so that these blocks are counted too and pair with
       counting_free. */
    void* block = counting_alloc(user, size);
    if (block != NULL) memset(block, 0xA5, size);
    return block;
}

/* The options point at the counter, which must outlive every archive opened with them, since
   closing one still calls counting_free. The memory limit stays 0 from the memset, and decoding
   succeeds with that value. */
static qv_options counting_options(counting* c) {
    qv_options options;
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.allocator.alloc = counting_alloc;
    options.allocator.free = counting_free;
    options.allocator.user = c;
    return options;
}

/* --- a memory input with failures on demand ---------------------------- */

typedef struct memory_input {
    /* load allocates this block and the test that called load frees it, after the archive reading
       from it is closed. */
    unsigned char* bytes;
    size_t size;
    /* Shared by read and seek, and kept at or below size by both; memory_read's subtraction
       depends on that. */
    size_t position;
    int fail_reads_with; /* nonzero: read returns it */
    int fail_seeks_with;
    int claims_more; /* nonzero: read claims a byte more than it was asked for */
} memory_input;

/* On entry *size is the number of bytes wanted, on return the number delivered. Fewer is not an
   error: with 10 bytes left and 32 wanted, it copies 10 and returns 0, and at the end it delivers
   0. */
static int memory_read(void* user, void* buffer, size_t* size) {
    memory_input* m = user;
    if (m->fail_reads_with != 0) return m->fail_reads_with;
    const size_t asked = *size;
    size_t n = m->size - m->position;
    if (n > asked) n = asked;
    memcpy(buffer, m->bytes + m->position, n);
    m->position += n;
    *size = m->claims_more != 0 ? asked + 1 : n;
    return 0;
}

static int memory_seek(void* user, int64_t offset, int origin, uint64_t* position) {
    memory_input* m = user;
    if (m->fail_seeks_with != 0) return m->fail_seeks_with;
    /* Origin 0 counts from the start, 1 from the current position and any other value from the
       end. */
    int64_t base = origin == 0 ? 0 : origin == 1 ? (int64_t)m->position : (int64_t)m->size;
    /* A target before the start fails and leaves the position where it was. */
    if (base + offset < 0) return -1;
    m->position = (size_t)(base + offset);
    /* A seek past the end stops at the end, and the caller is told that clamped position. Without
       this, size minus position in memory_read would wrap to a huge count. */
    if (m->position > m->size) m->position = m->size;
    *position = m->position;
    return 0;
}

/* A file that cannot be opened gives an all-zero input, whose NULL bytes the caller may still pass
   to free. A short read sets only the size to 0 and keeps the block for the caller to free. */
static memory_input load(const char* name) {
    memory_input m;
    memset(&m, 0, sizeof m);
    FILE* f = fopen(fixture(name), "rb");
    if (f == NULL) return m;
    fseek(f, 0, SEEK_END);
    m.size = (size_t)ftell(f);
    fseek(f, 0, SEEK_SET);
    m.bytes = malloc(m.size);
    if (fread(m.bytes, 1, m.size, f) != m.size) m.size = 0;
    fclose(f);
    return m;
}

/* The input points at m itself, so a test can open an archive first and switch on a failure
   afterwards. */
static qv_input input_for(memory_input* m) {
    qv_input input;
    input.read = memory_read;
    input.seek = memory_seek;
    input.user = m;
    return input;
}

/* A failed open is counted here and gives NULL, so callers only have to return early. */
static qv_archive* open_fixture(const char* name) {
    qv_archive* archive = NULL;
    const int rc = qv_archive_open_path(fixture(name), NULL, &archive);
    CHECK_EQ(rc, QV_OK);
    return archive;
}

/* --- the tests --------------------------------------------------------- */

static void test_texts_and_version(void) {
    CHECK(strcmp(qv_version_string(), QV_VERSION_STRING) == 0);
    CHECK(strcmp(qv_result_text(QV_CRC_ERROR), "CRC error") == 0);
    CHECK(strcmp(qv_result_text(QV_OUT_OF_MEMORY), "can not allocate memory") == 0);
    CHECK(strcmp(qv_result_text(QV_UNSUPPORTED), "decoder doesn't support this archive") == 0);
    CHECK(strcmp(qv_result_text(QV_OPEN_FAILED), "can not open input file") == 0);
    /* A number without a text of its own still gives a string, not NULL, which strcmp could not
       take. */
    CHECK(strcmp(qv_result_text(12345), "unknown error") == 0);
    CHECK(strcmp(qv_result_text(-1), "input error") == 0);
}

static void test_open_errors(void) {
    /* Starts as a non-null pointer to nothing useful, so the check below proves that a failed open
       writes NULL instead of leaving the variable alone. */
    qv_archive* archive = (qv_archive*)&archive;
    CHECK_EQ(qv_archive_open_path(fixture("missing.qv"), NULL, &archive), QV_OPEN_FAILED);
    CHECK(archive == NULL);
    /* A directory can be opened for reading on Linux and fails only when it is read; the result
       must still be an open failure. */
    CHECK_EQ(qv_archive_open_path(fixture_dir, NULL, &archive), QV_OPEN_FAILED);
    CHECK(archive == NULL);
    CHECK_EQ(qv_archive_open_path(fixture("not_archive.qv"), NULL, &archive), QV_NOT_ARCHIVE);
    CHECK(archive == NULL);
    CHECK_EQ(qv_archive_open_path(NULL, NULL, &archive), QV_BAD_PARAMETER);
    CHECK_EQ(qv_archive_open_path(fixture("mixed.qv"), NULL, NULL), QV_BAD_PARAMETER);
    CHECK_EQ(qv_archive_open(NULL, NULL, &archive), QV_BAD_PARAMETER);
    /* Closing NULL must do nothing: test_allocator closes its handle whether or not the open
       succeeded. */
    qv_archive_close(NULL);

    /* Options without their size, or an allocator that cannot free. */
    qv_options options;
    memset(&options, 0, sizeof options);
    CHECK_EQ(qv_archive_open_path(fixture("mixed.qv"), &options, &archive), QV_BAD_PARAMETER);
    options.size = sizeof options;
    options.allocator.alloc = counting_alloc;
    CHECK_EQ(qv_archive_open_path(fixture("mixed.qv"), &options, &archive), QV_BAD_PARAMETER);
    CHECK(archive == NULL);

    /* The archive's descriptor is not inherited by programs the caller runs. */
    archive = open_fixture("mixed.qv");
    int found = 0;
    /* On Linux this directory holds a link for each open descriptor, with the file's path as its
       target. If it cannot be opened, the loop does not run and the count check below fails. */
    DIR* fds = opendir("/proc/self/fd");
    for (struct dirent* e = fds != NULL ? readdir(fds) : NULL; e != NULL; e = readdir(fds)) {
        char link[300], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
        /* readlink adds no terminator, so one byte is held back for the zero written below. */
        const ssize_t n = readlink(link, target, sizeof target - 1);
        /* The "." and ".." entries are not links; readlink fails on them and they are skipped. */
        if (n <= 0) continue;
        target[n] = 0;
        if (strstr(target, "mixed.qv") == NULL) continue;
        ++found;
        CHECK(fcntl(atoi(e->d_name), F_GETFD) & FD_CLOEXEC);
    }
    if (fds != NULL) closedir(fds);
    /* Without this, a loop that matched nothing would pass without having looked at the flag. A
       count above 1 would mean an earlier open left its descriptor behind. */
    CHECK_EQ(found, 1);
    qv_archive_close(archive);
    CHECK_EQ(qv_archive_entry_count(NULL), 0);

    /* A file that cannot be opened, with an allocator whose blocks are not
     * zeroed: nothing of the handle is taken for initialised. */
    counting dirty;
    memset(&dirty, 0, sizeof dirty);
    options = counting_options(&dirty);
    options.allocator.alloc = dirty_alloc;
    /* The opens above already left their own errno values, so it is cleared to show that ENOENT
       comes from this call. */
    errno = 0;
    CHECK_EQ(qv_archive_open_path(fixture("missing.qv"), &options, &archive), QV_OPEN_FAILED);
    CHECK_EQ(errno, ENOENT);
    CHECK_EQ(qv_archive_open_path(fixture_dir, &options, &archive), QV_OPEN_FAILED);
    CHECK_EQ(errno, EISDIR);
    /* Shows that the garbage-filling allocator was really used; otherwise the balance below would
       hold as 0 equal to 0. */
    CHECK(dirty.allocations > 0);
    CHECK_EQ(dirty.allocations, dirty.frees);

    /* Callback failures come back unchanged. */
    memory_input m = load("mixed.qv");
    qv_input input = input_for(&m);
    m.fail_reads_with = 55;
    CHECK_EQ(qv_archive_open(&input, NULL, &archive), 55);
    CHECK(archive == NULL);
    /* The read failure is cleared first, so that -1 can come only from the seek callback. */
    m.fail_reads_with = 0;
    m.fail_seeks_with = -1;
    CHECK_EQ(qv_archive_open(&input, NULL, &archive), -1);
    /* A read that claims more bytes than the buffer holds is a read error. */
    m.fail_seeks_with = 0;
    m.position = 0;
    /* memory_read still copies no more than was asked for, so the buffer is not overrun. Only the
       count is false: a request for 32 bytes reports 33. */
    m.claims_more = 1;
    CHECK_EQ(qv_archive_open(&input, NULL, &archive), QV_READ_ERROR);
    CHECK(archive == NULL);
    free(m.bytes);
}

static void test_entry_and_folder_info(void) {
    qv_archive* archive = open_fixture("mixed.qv");
    if (archive == NULL) return;
    CHECK_EQ(qv_archive_entry_count(archive), 5);
    CHECK_EQ(qv_archive_folder_count(archive), 2);

    /* The directory and the empty file have no data, hence no folder. Flags are compared as a
       whole, so an unexpected extra flag fails as surely as a missing one. */
    static const struct {
        const char* name;
        uint64_t size;
        uint32_t flags;
        uint32_t folder;
    } expected[] = {
        {"d", 0, QV_ENTRY_DIRECTORY | QV_ENTRY_HAS_MTIME | QV_ENTRY_HAS_ATTRIBUTES, QV_NO_FOLDER},
        {"d/a.txt", 5, QV_ENTRY_HAS_MTIME | QV_ENTRY_HAS_ATTRIBUTES | QV_ENTRY_HAS_CRC, 0},
        {"big.bin", 200000, QV_ENTRY_HAS_CRC, 0},
        {"e", 0, 0, QV_NO_FOLDER},
        {"caf\xc3\xa9.txt", 7, QV_ENTRY_HAS_CRC, 1},
    };

    for (uint32_t i = 0; i < 5; ++i) {
        qv_entry_info info;
        memset(&info, 0, sizeof info);
        /* The record's size must be set before each first use: the library checks it, as the call
           with one byte less shows below. */
        info.size = sizeof info;
        CHECK_EQ(qv_archive_entry_info(archive, i, &info), QV_OK);
        CHECK(strcmp(info.name, expected[i].name) == 0);
        CHECK_EQ(info.data_size, expected[i].size);
        CHECK_EQ(info.flags, expected[i].flags);
        CHECK_EQ(info.folder, expected[i].folder);
    }
    qv_entry_info info;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    CHECK_EQ(qv_archive_entry_info(archive, 1, &info), QV_OK);
    /* The fixture dates this file one second, or 10000000 ticks of 100 ns, after its directory, so
       a time taken from the wrong entry is noticed. */
    CHECK_EQ(info.mtime, (1709294400ull + 11644473600ull) * 10000000ull + 10000000ull);
    CHECK_EQ(info.attributes, 0x20);
    CHECK_EQ(info.crc, 0xD0E0396Au); /* CRC-32 of "alpha" */
    /* Five entries have indices 0 to 4, so 5 is the first one out of range. The record's size is
       still right here, which leaves the index as the only reason to refuse. */
    CHECK_EQ(qv_archive_entry_info(archive, 5, &info), QV_BAD_PARAMETER);
    info.size = sizeof info - 1;
    CHECK_EQ(qv_archive_entry_info(archive, 0, &info), QV_BAD_PARAMETER);

    qv_folder_info folder;
    memset(&folder, 0, sizeof folder);
    folder.size = sizeof folder;
    CHECK_EQ(qv_archive_folder_info(archive, 0, &folder), QV_OK);
    CHECK(strcmp(folder.methods, "LZMA2") == 0);
    /* The 5 bytes of d/a.txt plus the 200000 of big.bin. */
    CHECK_EQ(folder.unpacked_size, 200005);
    CHECK(folder.packed_size > 0);
    CHECK_EQ(folder.flags, QV_FOLDER_HAS_CRC);
    /* The folder's output: d/a.txt, then big.bin. */
    uint32_t crc = crc32_update(0, (const unsigned char*)"alpha", 5);
    for (size_t i = 0; i < 200000; ++i) {
        const unsigned char b = big_byte(i);
        /* Continues from the CRC of "alpha", one byte per call. The folder's CRC covers its files
           joined in order, so swapping the two would give another value. */
        crc = crc32_update(crc, &b, 1);
    }
    CHECK_EQ(folder.crc, crc);
    CHECK_EQ(qv_archive_folder_info(archive, 1, &folder), QV_OK);
    CHECK(strcmp(folder.methods, "Copy") == 0);
    /* Copy stores data as it is, so the packed size equals the 7 bytes of "charlie". */
    CHECK_EQ(folder.packed_size, 7);
    CHECK_EQ(folder.coder_count, 1);
    CHECK_EQ(qv_archive_folder_info(archive, 2, &folder), QV_BAD_PARAMETER);
    qv_archive_close(archive);
}

static void test_read_all_in_order(void) {
    qv_archive* archive = open_fixture("mixed.qv");
    if (archive == NULL) return;
    recording r;
    recording_init(&r);
    qv_sink sink = sink_for(&r);
    CHECK_EQ(qv_archive_read_all(archive, &sink), QV_OK);
    /* The directory and the empty file count as well: each gets an end call although no data call
       precedes it. */
    CHECK_EQ(r.end_count, 5);
    for (int i = 0; i < r.end_count; ++i) CHECK_EQ(r.ends[i], i);
    for (int i = 0; i < 5; ++i) CHECK_EQ(r.verdict[i], QV_OK);
    CHECK(!r.out_of_order);
    CHECK(has_content(&r, 0, ""));
    CHECK(has_content(&r, 1, "alpha"));
    CHECK(has_big_content(&r, 2));
    CHECK(has_content(&r, 3, ""));
    CHECK(has_content(&r, 4, "charlie"));
    recording_free(&r);

    /* A second run on the same handle gives the same. */
    recording_init(&r);
    CHECK_EQ(qv_archive_read_all(archive, &sink), QV_OK);
    CHECK(has_content(&r, 4, "charlie"));
    recording_free(&r);
    CHECK_EQ(qv_archive_read_all(archive, NULL), QV_BAD_PARAMETER);
    qv_archive_close(archive);
}

static void test_read_folder(void) {
    qv_archive* archive = open_fixture("folder_crc.qv");
    if (archive == NULL) return;
    recording r;
    recording_init(&r);
    qv_sink sink = sink_for(&r);
    CHECK_EQ(qv_archive_read_folder(archive, 0, &sink), QV_CRC_ERROR);
    /* This archive has a single folder, so index 1 is out of range. */
    CHECK_EQ(qv_archive_read_folder(archive, 1, &sink), QV_BAD_PARAMETER);
    recording_free(&r);
    qv_archive_close(archive);

    /* Each folder alone gives what the whole run gives for its entries. */
    archive = open_fixture("mixed.qv");
    if (archive == NULL) return;
    recording_init(&r);
    CHECK_EQ(qv_archive_read_folder(archive, 1, &sink), QV_OK);
    CHECK_EQ(r.end_count, 1);
    CHECK_EQ(r.ends[0], 4);
    CHECK(has_content(&r, 4, "charlie"));
    recording_free(&r);
    recording_init(&r);
    CHECK_EQ(qv_archive_read_folder(archive, 0, &sink), QV_OK);
    /* Only the folder's own entries are reported. "d" and "e" lie in no folder, so they appear in
       neither of these runs, only in the run over the whole archive. */
    CHECK_EQ(r.end_count, 2);
    CHECK_EQ(r.ends[0], 1);
    CHECK_EQ(r.ends[1], 2);
    CHECK(has_content(&r, 1, "alpha"));
    CHECK(has_big_content(&r, 2));
    CHECK_EQ(r.out_of_order, 0);
    recording_free(&r);
    qv_archive_close(archive);
}

static void test_extract_one(void) {
    qv_archive* archive = open_fixture("mixed.qv");
    if (archive == NULL) return;
    /* Backwards, so each call must find its own folder again. */
    for (int i = 4; i >= 0; --i) {
        recording r;
        recording_init(&r);
        qv_sink sink = sink_for(&r);
        CHECK_EQ(qv_archive_extract(archive, (uint32_t)i, &sink), QV_OK);
        CHECK_EQ(r.end_count, 1);
        CHECK_EQ(r.ends[0], i);
        CHECK_EQ(r.verdict[i], QV_OK);
        /* big.bin follows d/a.txt in the same folder, so reaching it means passing the other
           file's 5 bytes; none of them may reach the sink. */
        for (int k = 0; k < 5; ++k)
            if (k != i) CHECK_EQ(r.size[k], 0);
        if (i == 1) CHECK(has_content(&r, 1, "alpha"));
        if (i == 2) CHECK(has_big_content(&r, 2));
        if (i == 4) CHECK(has_content(&r, 4, "charlie"));
        recording_free(&r);
    }
    recording r;
    recording_init(&r);
    qv_sink sink = sink_for(&r);
    CHECK_EQ(qv_archive_extract(archive, 5, &sink), QV_BAD_PARAMETER);
    /* A refused index must not lead to any callback. */
    CHECK_EQ(r.end_count, 0);
    qv_archive_close(archive);
}

static void test_damage_and_methods(void) {
    /* All of these have to open, which open_fixture checks: the damage lies in the packed data,
       and the unknown method matters only once a folder is decoded. */
    static const struct {
        const char* name;
        int test_result;
    } cases[] = {
        {"mixed.qv", QV_OK},
        {"entry_crc.qv", QV_CRC_ERROR},
        {"folder_crc.qv", QV_CRC_ERROR},
        {"both_crcs.qv", QV_CRC_ERROR},
        {"unsupported.qv", QV_UNSUPPORTED},
    };

    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        qv_archive* archive = open_fixture(cases[i].name);
        if (archive == NULL) continue;
        const int rc = qv_archive_test(archive);
        /* CHECK_EQ prints the same line number for each archive, so the name is needed to tell
           them apart. */
        if (rc != cases[i].test_result) fprintf(stderr, "  while testing %s\n", cases[i].name);
        CHECK_EQ(rc, cases[i].test_result);
        qv_archive_close(archive);
    }

    /* A damaged entry is reported to its end call; the run goes on. */
    qv_archive* archive = open_fixture("entry_crc.qv");
    if (archive == NULL) return;
    recording r;
    recording_init(&r);
    qv_sink sink = sink_for(&r);
    /* Unlike qv_archive_test, a full read returns QV_OK when an entry's own CRC fails; the caller
       learns of it only from the verdicts. */
    CHECK_EQ(qv_archive_read_all(archive, &sink), QV_OK);
    CHECK_EQ(r.verdict[0], QV_CRC_ERROR);
    CHECK_EQ(r.verdict[1], QV_OK);
    CHECK(has_content(&r, 1, "second"));
    recording_free(&r);
    recording_init(&r);
    /* With a single entry, its bad verdict is also the result of the call. */
    CHECK_EQ(qv_archive_extract(archive, 0, &sink), QV_CRC_ERROR);
    recording_free(&r);
    recording_init(&r);
    CHECK_EQ(qv_archive_extract(archive, 1, &sink), QV_OK);
    CHECK(has_content(&r, 1, "second"));
    recording_free(&r);
    qv_archive_close(archive);

    /* With the folder's CRC failing too, the entries after the damaged one
     * still end with their own verdicts and the run goes on to the next
     * folder; the folder alone reports its CRC error after them. */
    archive = open_fixture("both_crcs.qv");
    if (archive == NULL) return;
    recording_init(&r);
    CHECK_EQ(qv_archive_read_all(archive, &sink), QV_OK);
    /* Three end calls from the first folder and one from the second, which shows that the damaged
       folder did not stop the run. */
    CHECK_EQ(r.end_count, 4);
    CHECK_EQ(r.verdict[0], QV_OK);
    /* The damaged byte is 5 into the packed data, just past "first", so it is the first byte of
       "second". */
    CHECK_EQ(r.verdict[1], QV_CRC_ERROR);
    CHECK_EQ(r.verdict[2], QV_OK);
    CHECK_EQ(r.verdict[3], QV_OK);
    CHECK(has_content(&r, 2, "third"));
    CHECK(has_content(&r, 3, "fourth"));
    recording_free(&r);
    recording_init(&r);
    CHECK_EQ(qv_archive_read_folder(archive, 0, &sink), QV_CRC_ERROR);
    CHECK_EQ(r.end_count, 3);
    CHECK_EQ(r.verdict[2], QV_OK);
    recording_free(&r);
    recording_init(&r);
    /* The folder's CRC would fail, but this entry has a CRC of its own that matches, and that
       decides the result. */
    CHECK_EQ(qv_archive_extract(archive, 2, &sink), QV_OK);
    CHECK_EQ(r.end_count, 1);
    CHECK(has_content(&r, 2, "third"));
    recording_free(&r);
    /* A callback's own status equal to QV_CRC_ERROR still stops the run. */
    recording_init(&r);
    r.fail_end_with = QV_CRC_ERROR;
    /* The third call is for "three", the last entry of the damaged folder. If the library took the
       callback's status for its own CRC error, it would go on to "four" and a fourth end call. */
    r.fail_end_call = 3;
    CHECK_EQ(qv_archive_read_all(archive, &sink), QV_CRC_ERROR);
    CHECK_EQ(r.end_count, 3);
    recording_free(&r);
    qv_archive_close(archive);

    /* An entry without a CRC of its own ended QV_OK before the folder's CRC
     * failed: another entry's CRC error does not explain that failure, so the
     * run stops there rather than vouch for the first entry's data. */
    archive = open_fixture("unchecked_among_damaged.qv");
    if (archive == NULL) return;
    recording_init(&r);
    CHECK_EQ(qv_archive_read_all(archive, &sink), QV_CRC_ERROR);
    /* The entry in the second folder is not reached. */
    CHECK_EQ(r.end_count, 2);
    CHECK_EQ(r.verdict[0], QV_OK);
    CHECK_EQ(r.verdict[1], QV_CRC_ERROR);
    recording_free(&r);
    qv_archive_close(archive);

    /* Without an entry CRC, extracting one entry still checks the folder's. */
    archive = open_fixture("folder_crc.qv");
    if (archive == NULL) return;
    recording_init(&r);
    /* Entry 1 is intact, as the damage is in entry 0. With no CRC of its own it can only be judged
       by the folder's, which covers both. */
    CHECK_EQ(qv_archive_extract(archive, 1, &sink), QV_CRC_ERROR);
    recording_free(&r);
    qv_archive_close(archive);

    /* An empty file among them holds none of the folder's data: extracting it
     * alone decodes nothing, even under a tiny memory limit. */
    qv_options options;
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    /* A limit of one byte leaves no room for decoding, yet the archive must still open. */
    options.memory_limit = 1;
    archive = NULL;
    CHECK_EQ(qv_archive_open_path(fixture("empty_among_damaged.qv"), &options, &archive), QV_OK);
    if (archive == NULL) return;
    recording_init(&r);
    CHECK_EQ(qv_archive_extract(archive, 1, &sink), QV_OK);
    CHECK_EQ(r.end_count, 1);
    CHECK_EQ(r.verdict[1], QV_OK);
    recording_free(&r);
    /* Shows that the limit was in force on this handle: the data is damaged too, but the refusal
       comes before any CRC is compared. */
    CHECK_EQ(qv_archive_test(archive), QV_OUT_OF_MEMORY);
    qv_archive_close(archive);
}

static void test_bad_name(void) {
    qv_archive* archive = open_fixture("bad_name.qv");
    if (archive == NULL) return;
    qv_entry_info info;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    CHECK_EQ(qv_archive_entry_info(archive, 0, &info), QV_OK);
    CHECK(strcmp(info.name, "ok") == 0);
    CHECK_EQ(info.flags & QV_ENTRY_BAD_NAME, 0);
    CHECK_EQ(qv_archive_entry_info(archive, 1, &info), QV_OK);
    /* The name ends before the unpaired surrogate, and the "x" after it is dropped. The call
       itself succeeds, so the flag is the only sign that the name is cut short. */
    CHECK(strcmp(info.name, "b") == 0);
    CHECK(info.flags & QV_ENTRY_BAD_NAME);
    qv_archive_close(archive);
}

static void test_failing_callbacks(void) {
    qv_archive* archive = open_fixture("mixed.qv");
    if (archive == NULL) return;
    recording r;
    recording_init(&r);
    r.fail_data_with = 77;
    qv_sink sink = sink_for(&r);
    /* A data callback's failure must end both kinds of read with exactly its own value. */
    CHECK_EQ(qv_archive_read_all(archive, &sink), 77);
    CHECK_EQ(qv_archive_extract(archive, 2, &sink), 77);
    recording_free(&r);
    recording_init(&r);
    r.fail_end_with = 78;
    CHECK_EQ(qv_archive_read_all(archive, &sink), 78);
    CHECK_EQ(r.end_count, 1); /* the first end call stopped the run */
    recording_free(&r);
    /* Any value, whatever the library uses inside, comes back unchanged. */
    for (int which = 0; which < 2; ++which) {
        /* Starting afresh leaves just one of the two callbacks failing in each round. Entry 1 has
           data, so both the data and the end callback are reached. */
        recording_init(&r);
        if (which == 0) r.fail_data_with = 0x7FFF0001;
        if (which == 1) r.fail_end_with = 0x7FFF0001;
        CHECK_EQ(qv_archive_extract(archive, 1, &sink), 0x7FFF0001);
        recording_free(&r);
    }
    qv_archive_close(archive);

    /* Reads that fail after opening surface from the data calls. */
    memory_input m = load("mixed.qv");
    qv_input input = input_for(&m);
    CHECK_EQ(qv_archive_open(&input, NULL, &archive), QV_OK);
    if (archive != NULL) {
        recording_init(&r);
        /* A good run first shows that the input works, so the later failure can come only from the
           switch thrown after opening. */
        CHECK_EQ(qv_archive_read_all(archive, &sink), QV_OK);
        CHECK(has_big_content(&r, 2));
        recording_free(&r);
        m.fail_reads_with = 55;
        recording_init(&r);
        CHECK_EQ(qv_archive_read_all(archive, &sink), 55);
        recording_free(&r);
        qv_archive_close(archive);
    }
    free(m.bytes);
}

#if defined(__GLIBC__)
/* Blocks carved from a static area, never given back: the C heap stays out. */
static struct {
    /* 16 MiB, aligned to 16 bytes so that the first block suits any ordinary type. */
    _Alignas(16) unsigned char bytes[16u << 20];
    size_t used;
} arena;

static void* arena_alloc(void* user, size_t size) {
    (void)user;
    /* Sizes go up to a multiple of 16, so that the next block is aligned as well: 1 takes 16
       bytes, 16 takes 16 and 17 takes 32. */
    const size_t rounded = (size + 15) & ~(size_t)15;
    /* Compares with the space that is left; used never exceeds the area, so the subtraction cannot
       wrap. */
    if (rounded > sizeof arena.bytes - arena.used) return NULL;
    void* block = arena.bytes + arena.used;
    arena.used += rounded;
    return block;
}

static void arena_free(void* user, void* block) {
    (void)user;
    (void)block;
}
#endif

static void test_allocator(void) {
    /* Every allocation failure gives QV_OUT_OF_MEMORY and leaks nothing. */
    long n = 1;
    /* Round n refuses the nth request of the same open and test. If a clean run makes 10 requests,
       rounds 1 to 10 must fail, and round 11 succeeds with 10 calls and ends the loop. */
    for (;; ++n) {
        counting c = {0, 0, 0, n, 0};
        qv_options options = counting_options(&c);
        qv_archive* archive = NULL;
        int rc = qv_archive_open_path(fixture("mixed.qv"), &options, &archive);
        if (rc == QV_OK) rc = qv_archive_test(archive);
        qv_archive_close(archive);
        /* Checked in every round, after the close, so each failure point is tested for leaks on
           its own. */
        CHECK_EQ(c.allocations, c.frees);
        /* Fewer calls than n means that no request was refused, so this run has to succeed. */
        if (c.calls < n) {
            CHECK_EQ(rc, QV_OK);
            CHECK(c.allocations > 0);
            break;
        }
        CHECK_EQ(rc, QV_OUT_OF_MEMORY);
        /* Stops at the first wrong result, and after 1000 rounds at the latest, so that a fault
           cannot keep the loop going forever. */
        if (rc != QV_OUT_OF_MEMORY || n > 1000) break;
    }
    CHECK(n > 3);

    /* The memory limit holds for a packed header too: its coders are refused
     * before anything is allocated for them. */
    counting c = {0, 0, 0, 0, 0};
    qv_options options = counting_options(&c);
    options.memory_limit = 16u << 20;
    qv_archive* archive = NULL;
    CHECK_EQ(qv_archive_open_path(fixture("huge_header_dictionary.qv"), &options, &archive),
             QV_OUT_OF_MEMORY);
    CHECK(archive == NULL);
    CHECK_EQ(c.allocations, c.frees);
    /* Since counting_alloc notes refused requests too, this shows that the 1 GiB dictionary was
       never asked for, not merely that it was not granted. */
    CHECK(c.largest < options.memory_limit);

    /* A record from a caller built before memory_limit existed ends where it
     * begins: what lies there is not read, and no limit applies. */
    options = counting_options(&c);
    options.memory_limit = 1;
    /* The limit of 1 set above would make the test run out of memory if it were read, so success
       proves that it is ignored. */
    options.size = offsetof(qv_options, memory_limit);
    archive = NULL;
    CHECK_EQ(qv_archive_open_path(fixture("mixed.qv"), &options, &archive), QV_OK);
    if (archive != NULL) CHECK_EQ(qv_archive_test(archive), QV_OK);
    qv_archive_close(archive);

#if defined(__GLIBC__)
    /* With the caller's allocator nothing comes from the C heap, not for
     * the archive file either. */
    arena.used = 0;
    options = counting_options(&c);
    options.allocator.alloc = arena_alloc;
    options.allocator.free = arena_free;
    options.allocator.user = &arena;
    /* glibc's count of heap bytes in use, taken just before the library is called. */
    const size_t before = mallinfo2().uordblks;
    CHECK_EQ(qv_archive_open_path(fixture("mixed.qv"), &options, &archive), QV_OK);
    if (archive != NULL) CHECK_EQ(qv_archive_test(archive), QV_OK);
    /* Compared while the archive is still open; after the close, heap blocks that the handle had
       held would no longer show. */
    CHECK_EQ(mallinfo2().uordblks, before);
    qv_archive_close(archive);
    CHECK(arena.used > 0);
#endif
}

/* Opens and tests the archive at `path` a few times. */
static void* test_in_thread(void* path) {
    for (int round = 0; round < 5; ++round) {
        qv_archive* archive = NULL;
        /* The returned texts are string literals, which outlive the thread; NULL means that every
           round passed. */
        if (qv_archive_open_path(path, NULL, &archive) != QV_OK) return "open";
        const int rc = qv_archive_test(archive);
        /* Closed before the result is judged, so a failed test does not leak the handle. */
        qv_archive_close(archive);
        if (rc != QV_OK) return "test";
    }
    return NULL;
}

static void test_threads(void) {
    pthread_t threads[4];
    /* Three threads read the same file, each through a handle of its own. The damaged archive in
       the third must fail there without disturbing the others. */
    static char* names[4] = {"mixed.qv", "mixed.qv", "entry_crc.qv", "mixed.qv"};
    char paths[4][4096];
    /* fixture reuses one static buffer, so each path is copied before any thread starts. The
       copies stay valid because the threads are joined before this function returns. */
    for (int i = 0; i < 4; ++i) snprintf(paths[i], sizeof paths[i], "%s", fixture(names[i]));
    for (int i = 0; i < 4; ++i)
        CHECK_EQ(pthread_create(&threads[i], NULL, test_in_thread, paths[i]), 0);
    for (int i = 0; i < 4; ++i) {
        void* result = NULL;
        pthread_join(threads[i], &result);
        if (i == 2)
            CHECK(result != NULL && strcmp(result, "test") == 0);
        else
            CHECK(result == NULL);
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fputs("usage: api_c_test DIR\n", stderr);
        return 2;
    }
    /* Every fixture path is built from this, so it has to be set before the first test. */
    fixture_dir = argv[1];
    test_texts_and_version();
    test_open_errors();
    test_entry_and_folder_info();
    test_read_all_in_order();
    test_extract_one();
    test_read_folder();
    test_damage_and_methods();
    test_bad_name();
    test_failing_callbacks();
    test_allocator();
    test_threads();
    if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
    /* The count itself is not returned, because an exit status keeps only its low 8 bits and 256
       failures would look like success. Status 2 is left for wrong usage. */
    return failures == 0 ? 0 : 1;
}
