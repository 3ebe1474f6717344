#pragma once

#include <cstdint>

namespace qv {

enum class UnqvMode { Extract, List, ListVerbose, Test, Pipe, Help, Version };

enum class OverwriteMode { Ask, Always, Never };

struct UnqvOptions {
    UnqvMode mode = UnqvMode::Extract;
    OverwriteMode overwrite = OverwriteMode::Ask;
    bool junkPaths = false;         // -j
    bool quiet = false;             // -q
    bool restoreTimes = true;       // cleared by -D
    std::uint64_t memoryLimit = 0;  // -M: bytes a folder may take to decode, 0 for no limit
    const char* archive = nullptr;
    const char* targetDirectory = nullptr;  // -d
    const char* const* names = nullptr;     // the NAME arguments, in argv
    int nameCount = 0;
};

// Exit statuses.
inline constexpr int StatusOk = 0;
inline constexpr int StatusNotDone = 1;  // a NAME matched nothing, a file was left in place
inline constexpr int StatusDamaged = 2;  // a damaged or unsupported archive or entry
inline constexpr int StatusUsage = 3;    // bad arguments
inline constexpr int StatusOutput =
    4;  // an output that cannot be written, an archive that cannot be opened

// Fills `options` from the arguments. The NAME arguments keep pointing into
// `argv`, which `names` must be able to hold (argc entries). Returns false
// after printing the problem to standard error.
bool parseUnqvOptions(int argc, char** argv, const char** names, UnqvOptions& options);

// A size with an optional suffix K, M or G (powers of 1024, "KiB" and the
// like accepted too). False for anything else or a value past 64 bits.
bool parseSize(const char* text, std::uint64_t& size);

extern const char* const UnqvUsage;

}  // namespace qv
