#include <cstdio>

#include "unqv/unqv_run.h"

int main(int argc, char** argv) {
    const int status = qv::runUnqv(argc, argv);
    if (std::fflush(stdout) != 0 && status == 0) return 4;
    return status;
}
