#pragma once

#include "base/result.h"

namespace qv {

// The banner's title line.
inline constexpr const char* BannerTitle = "QvDec : 1.0.0 : 2026-12-22";

inline constexpr const char* UsageText =
    "Usage: QvDec <command> <archive_name>\n\n<Commands>\n"
    "  e: Extract files from archive (without using directory names)\n"
    "  l: List contents of archive\n"
    "  t: Test integrity of archive\n"
    "  x: eXtract files with full paths\n";

// Prints "\nERROR: <message>\n" to standard output.
void printError(const char* message);

// Prints the closing message that belongs to `result`; returns the exit status.
int printClosingMessage(ResultCode result);

// The whole program: banner, arguments, archive file, command, closing message.
// Returns the process exit status.
int runDriver(int argc, const char* const* argv);

}  // namespace qv
