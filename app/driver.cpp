/*
 * Takes one run from its arguments to an exit status. The banner comes first, then the argument
 * checks, then the archive is opened, bound to its stream and passed to runCommand, whose result
 * picks the closing message. The status is 0 for Ok and for a call without arguments, which prints
 * the usage text, and 1 otherwise.
 */
#include <cstdio>

#include "app/command_runner.h"
#include "app/driver_messages.h"
#include "base/file_io.h"

namespace qv {

void printError(const char* message) {
    std::printf("\nERROR: %s\n", message);
}

int printClosingMessage(ResultCode result) {
    switch (result) {
        case ResultCode::Ok:
            std::fputs("\nEverything is Ok\n", stdout);
            return 0;
        case ResultCode::Unsupported:
            printError("decoder doesn't support this archive");
            break;
        case ResultCode::OutOfMemory:
            printError("can not allocate memory");
            break;
        case ResultCode::CrcError:
            printError("CRC error");
            break;
        default:
            std::printf("\nERROR #%d\n", toInt(result));
            break;
    }
    return 1;
}

int runDriver(int argc, const char* const* argv) {
    std::printf("\n%s\n\n", BannerTitle);
    if (argc == 1) {
        std::fputs(UsageText, stdout);
        return 0;
    }
    // This check keeps the argv[2] read below in range; arguments after the archive name are
    // ignored.
    if (argc <= 2) {
        printError("incorrect command");
        return 1;
    }
    Allocator mainAllocator = heapAllocator();
    Allocator tempAllocator = heapAllocator();
    FileInputStream archive{};
    if (fileOpenRead(archive.file, argv[2]) != 0) {
        printError("can not open input file");
        return 1;
    }
    fileInputStreamBind(archive);
    // The result is kept so that the archive is closed before the closing message is printed.
    const ResultCode result = runCommand(argv[1], archive, mainAllocator, tempAllocator);
    (void)fileClose(archive.file);
    return printClosingMessage(result);
}

}  // namespace qv
