/* QvDec: reading Qv archives from C and C++.
 *
 * Every call that can fail returns an int status: 0 (QV_OK) on success,
 * otherwise one of the QV_ codes below, or a nonzero value returned by one of
 * the caller's callbacks, which is passed back unchanged (a seek failure of
 * the C library, -1, arrives the same way). qv_result_text() names a status.
 *
 * Handles are independent: different archives may be used from different
 * threads at the same time; one handle is used by one thread at a time. The
 * library keeps no global state beyond the CRC tables, which it sets up once.
 */
#ifndef QVDEC_QVDEC_H
#define QVDEC_QVDEC_H

#include <stddef.h>
#include <stdint.h>

#if defined(QVDEC_BUILDING_SHARED)
#define QV_API __attribute__((visibility("default")))
#else
#define QV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define QV_VERSION_MAJOR 1
#define QV_VERSION_MINOR 0
#define QV_VERSION_PATCH 0
#define QV_VERSION_STRING "1.0.0"

/* Status codes. */
#define QV_OK 0
#define QV_DATA_ERROR 1     /* damaged packed data */
#define QV_OUT_OF_MEMORY 2  /* the allocator refused a block */
#define QV_CRC_ERROR 3      /* data differs from its stored CRC */
#define QV_UNSUPPORTED 4    /* a method or coder graph this decoder lacks */
#define QV_BAD_PARAMETER 5  /* an argument out of range, or damaged coder properties */
#define QV_INPUT_ENDED 6    /* the archive ends too early */
#define QV_READ_ERROR 8     /* reading the archive failed */
#define QV_FAILED 11        /* an entry lies outside its folder's data */
#define QV_ARCHIVE_ERROR 16 /* damaged archive headers */
#define QV_NOT_ARCHIVE 17   /* no Qv signature */
#define QV_OPEN_FAILED 32   /* qv_archive_open_path: the file cannot be opened, or is a directory */

#define QV_NO_FOLDER 0xFFFFFFFFu

/* Caller-supplied memory. alloc returns NULL when it has no memory, else a
 * block aligned for any type (as malloc's); free accepts NULL. Both receive
 * `user`. With alloc left NULL the C heap is used. */
typedef struct qv_allocator {
    void* (*alloc)(void* user, size_t size);
    void (*free)(void* user, void* block);
    void* user;
} qv_allocator;

/* Fields are read only when `size` covers them, so a caller built against an
 * older, shorter record keeps working; a record shorter than `size` and
 * `allocator`, or an allocator with alloc but no free, is QV_BAD_PARAMETER. */
typedef struct qv_options {
    size_t size; /* sizeof(qv_options) */
    qv_allocator allocator;
    /* Bytes that decoding one folder may take (dictionaries, models, buffers);
     * a folder whose coders need more is refused with QV_OUT_OF_MEMORY before
     * anything is allocated for it, the folder of a packed header when the
     * archive is opened included. 0: no limit. */
    uint64_t memory_limit;
} qv_options;

/* A caller's archive source. read stores up to *size bytes and sets *size to
 * the count delivered, 0 at the end. seek moves to `offset` from `origin`
 * (0 start, 1 current position, 2 end) and stores the new absolute position.
 * Both return 0 or a nonzero status of the caller's choice. The archive begins
 * at the source's position when it is opened (rewind a source whose first
 * bytes were looked at). The source must stay usable until the archive is
 * closed. */
typedef struct qv_input {
    int (*read)(void* user, void* buffer, size_t* size);
    int (*seek)(void* user, int64_t offset, int origin, uint64_t* position);
    void* user;
} qv_input;

/* Bits of qv_entry_info.flags. */
#define QV_ENTRY_DIRECTORY 0x01u
#define QV_ENTRY_HAS_MTIME 0x02u      /* mtime is stored */
#define QV_ENTRY_HAS_ATTRIBUTES 0x04u /* attributes is stored */
#define QV_ENTRY_HAS_CRC 0x08u        /* crc is stored */
#define QV_ENTRY_BAD_NAME \
    0x10u /* stored name is not valid UTF-16; name holds the part before the fault */

/* The attribute word carries Unix mode bits in its high 16 bits when this bit is set. */
#define QV_ATTRIBUTE_UNIX_EXTENSION 0x8000u

typedef struct qv_entry_info {
    size_t size;      /* sizeof(qv_entry_info), set by the caller */
    const char* name; /* UTF-8, "/" separated, NUL-terminated; valid until close */
    uint64_t data_size;
    uint64_t mtime;      /* 100 ns ticks since 1601-01-01 00:00 UTC */
    uint32_t attributes; /* low 16 bits: the archive's attribute bits */
    uint32_t crc;
    uint32_t flags;  /* QV_ENTRY_ */
    uint32_t folder; /* the folder holding the data, QV_NO_FOLDER for none */
} qv_entry_info;

#define QV_FOLDER_HAS_CRC 0x01u

typedef struct qv_folder_info {
    size_t size;            /* sizeof(qv_folder_info), set by the caller */
    uint64_t packed_size;   /* sum of the folder's packed streams */
    uint64_t unpacked_size; /* the folder's output */
    uint32_t crc;
    uint32_t flags; /* QV_FOLDER_ */
    uint32_t coder_count;
    char methods[64]; /* coder methods in stored order, "+" separated, e.g. "LZMA2+x86" */
} qv_folder_info;

/* Receives entries' data. data gets the next bytes of entry `index`, in order;
 * end closes the entry with its verdict: QV_OK, QV_CRC_ERROR or QV_FAILED.
 * A nonzero return from either stops the run, which returns that value. */
typedef struct qv_sink {
    int (*data)(void* user, uint32_t index, const void* data, size_t size);
    int (*end)(void* user, uint32_t index, int verdict);
    void* user;
} qv_sink;

typedef struct qv_archive qv_archive;

/* Opens an archive. `options` may be NULL. On failure *out is NULL. */
QV_API int qv_archive_open_path(const char* path, const qv_options* options, qv_archive** out);
QV_API int qv_archive_open(const qv_input* input, const qv_options* options, qv_archive** out);
/* Accepts NULL. */
QV_API void qv_archive_close(qv_archive* archive);

QV_API uint32_t qv_archive_entry_count(const qv_archive* archive);
QV_API uint32_t qv_archive_folder_count(const qv_archive* archive);
/* QV_BAD_PARAMETER for an index out of range or a record smaller than its first version. */
QV_API int qv_archive_entry_info(const qv_archive* archive, uint32_t index, qv_entry_info* info);
QV_API int qv_archive_folder_info(const qv_archive* archive, uint32_t folder, qv_folder_info* info);

/* Every entry in archive order, each folder decoded once: data calls for an
 * entry's bytes, then its end call; entries without data (directories, empty
 * files) get only the end call. Stops at the first failure of a folder or of a
 * callback; an entry's CRC error is reported to end and does not stop the run,
 * nor does the folder's CRC that fails with it once every entry of that folder
 * has ended, unless an entry of the folder without a CRC of its own ended
 * QV_OK. An entry without a CRC of its own ends QV_OK before its folder's
 * checks (unless it ends the folder): its data is known good once the run has
 * gone past its folder or returned QV_OK. Entries with a CRC of their own get
 * their verdicts even when their folder's CRC then fails. */
QV_API int qv_archive_read_all(qv_archive* archive, const qv_sink* sink);

/* The entries of one folder as qv_archive_read_all gives them, the entries
 * without data among them included; returns the folder's result (its CRC
 * error too when an entry's explains it). After a folder's failure a caller
 * can go on with the next folder. */
QV_API int qv_archive_read_folder(qv_archive* archive, uint32_t folder, const qv_sink* sink);

/* One entry: its data and end calls only. Returns its verdict when that is not
 * QV_OK, else the folder's result: an entry with a CRC of its own is done at
 * its end call, one without waits for the folder's checks. An entry without
 * data decodes nothing. */
QV_API int qv_archive_extract(qv_archive* archive, uint32_t index, const qv_sink* sink);

/* Decodes everything and checks every CRC; returns the first failure. */
QV_API int qv_archive_test(qv_archive* archive);

/* A static English text for a status: qvdec's text for the codes it names
 * ("CRC error", "can not allocate memory", "decoder doesn't support this
 * archive", "can not open input file"), a short description for the other
 * QV_ codes, "input error" for negative values, "unknown error" otherwise. */
QV_API const char* qv_result_text(int result);

/* "1.0.0" */
QV_API const char* qv_version_string(void);

#ifdef __cplusplus
}
#endif

#endif /* QVDEC_QVDEC_H */
