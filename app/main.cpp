#include <csignal>
#include <cstdio>

#include "app/driver_messages.h"

int main(int argc, char** argv) {
    // Past a file size limit a write then fails and is reported like any
    // other write failure, instead of the signal ending the run.
    std::signal(SIGXFSZ, SIG_IGN);
    int status = qv::runDriver(argc, argv);
    // Output that could not be written is a failure, whatever the run found.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) status = 1;
    return status;
}
