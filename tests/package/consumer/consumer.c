/* Opens an archive through the installed library and tests it. */
#include <qvdec/qvdec.h>
#include <stdio.h>

int main(int argc, char** argv) {
    qv_archive* archive = NULL;
    if (argc != 2) return 2;
    int rc = qv_archive_open_path(argv[1], NULL, &archive);
    if (rc == QV_OK) {
        printf("qvdec %s: %u entries\n", qv_version_string(), qv_archive_entry_count(archive));
        rc = qv_archive_test(archive);
    }
    printf("%s\n", qv_result_text(rc));
    qv_archive_close(archive);
    return rc == QV_OK ? 0 : 1;
}
