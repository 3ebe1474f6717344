/* Lists a Qv archive and writes one entry's data to standard output, through
 * the public interface.   list_and_extract ARCHIVE [INDEX] */
#include <qvdec/qvdec.h>
#include <stdio.h>
#include <stdlib.h>

/* A status of this program's own for a failed write: any nonzero value a
 * callback returns comes back from the run unchanged. */
#define WRITE_FAILED 1000

static int write_data(void* user, uint32_t index, const void* data, size_t size) {
    (void)user;
    (void)index;
    return fwrite(data, 1, size, stdout) == size ? QV_OK : WRITE_FAILED;
}

static int entry_done(void* user, uint32_t index, int verdict) {
    (void)user;
    (void)index;
    return verdict; /* a CRC error ends the run with that status */
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s ARCHIVE [INDEX]\n", argv[0]);
        return 2;
    }
    qv_archive* archive = NULL;
    int rc = qv_archive_open_path(argv[1], NULL, &archive);
    if (rc != QV_OK) {
        fprintf(stderr, "%s: %s\n", argv[1], qv_result_text(rc));
        return 1;
    }
    const uint32_t count = qv_archive_entry_count(archive);
    for (uint32_t i = 0; i < count; ++i) {
        qv_entry_info info = {.size = sizeof info};
        if (qv_archive_entry_info(archive, i, &info) != QV_OK) continue;
        printf("%3u %10llu  %s%s\n", i, (unsigned long long)info.data_size, info.name,
               (info.flags & QV_ENTRY_DIRECTORY) != 0 ? "/" : "");
    }
    if (argc > 2) {
        char* end = NULL;
        const unsigned long index = strtoul(argv[2], &end, 10);
        if (end == argv[2] || *end != 0 || index >= count) {
            fprintf(stderr, "%s: no entry %s\n", argv[1], argv[2]);
            qv_archive_close(archive);
            return 2;
        }
        const qv_sink sink = {.data = write_data, .end = entry_done, .user = NULL};
        rc = qv_archive_extract(archive, (uint32_t)index, &sink);
        if (rc == QV_OK && fflush(stdout) != 0) rc = WRITE_FAILED;
        if (rc == WRITE_FAILED)
            fprintf(stderr, "%s: can not write to standard output\n", argv[1]);
        else if (rc != QV_OK)
            fprintf(stderr, "%s: %s\n", argv[1], qv_result_text(rc));
    }
    qv_archive_close(archive);
    return rc == QV_OK ? 0 : 1;
}
