#include <csignal>
#include <cstdio>

#include "unqv/unqv_options.h"
#include "unqv/unqv_run.h"

int main(int argc, char** argv) {
    // A write past the file size limit fails like any other write, so the
    // temporary file is removed and the failure reported.
    std::signal(SIGXFSZ, SIG_IGN);
    const int status = qv::runUnqv(argc, argv);
    // An error on standard output at any time, not only in the last flush.
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
    std::fprintf(stderr, "unqv: can not write to standard output\n");
    return status > qv::StatusOutput ? status : qv::StatusOutput;
}
