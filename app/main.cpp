#include <cstdio>

#include "app/driver_messages.h"

int main(int argc, char** argv) {
    const int status = qv::runDriver(argc, argv);
    std::fflush(stdout);
    return status;
}
