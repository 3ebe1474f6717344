/*
 * Turns the command line into an UnqvOptions record. parseUnqvOptions goes through the arguments
 * once from left to right, sorting them into the archive, the names and the option letters, and
 * hands the value of -M to parseSize. Errors in the arguments are printed to standard error by
 * usageError, and the caller just gets false. The record keeps pointers into argv and the caller's
 * `names` array instead of copies, so both must outlive it.
 */
#include "unqv/unqv_options.h"

#include <cstdio>
#include <cstring>

namespace qv {

const char* const UnqvUsage =
    "Usage: unqv [-l | -v | -t | -p] [-d DIR] [-j] [-o | -n] [-D] [-q] [-M SIZE] ARCHIVE "
    "[NAME...]\n"
    "Extracts the entries of a Qv archive into the current directory.\n"
    "\n"
    "  -d DIR     extract into DIR (created when missing)\n"
    "  -j         junk stored directories: every file goes into the target directory\n"
    "  -l         list the entries\n"
    "  -v         list with technical details\n"
    "  -t         test the entries\n"
    "  -p         write the entries' data to standard output\n"
    "  -o         overwrite existing files without asking\n"
    "  -n         never overwrite existing files\n"
    "  -D         do not restore modification times\n"
    "  -q         quiet: no per-entry lines, no progress\n"
    "  -M SIZE    refuse folders that need more than SIZE bytes of memory to decode\n"
    "             (suffixes K, M, G; 0, the default: no limit)\n"
    "  --help     show this text\n"
    "  --version  show the version\n"
    "\n"
    "NAME selects entries by stored path; *, ? and [...] match any part of it,\n"
    "\"/\" included, and a directory name selects everything under it.\n";

namespace {

// `detail` is printed directly after `what`, so a message with a detail has to end in its own
// space.
void usageError(const char* what, const char* detail) {
    std::fprintf(stderr, "unqv: %s%s\nTry 'unqv --help' for more information.\n", what, detail);
}

}  // namespace

// `size` is written only on success, so a refused text leaves the caller's value alone. Signs and
// leading blanks are refused, as the first character must be a digit.
bool parseSize(const char* text, std::uint64_t& size) {
    if (*text < '0' || *text > '9') return false;
    std::uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const auto digit = static_cast<std::uint64_t>(*text - '0');
        // Tested before multiplying, so the value can't wrap. After 1844674407370955161 a digit 5
        // is accepted, giving the largest 64-bit number, and a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    unsigned shift = 0;
    switch (*text) {
        case 0:
            break;
        case 'k':
        case 'K':
            shift = 10;
            break;
        case 'm':
        case 'M':
            shift = 20;
            break;
        case 'g':
        case 'G':
            shift = 30;
            break;
        default:
            return false;
    }
    if (shift != 0) {
        ++text;
        // "64M", "64MB" and "64MiB" all give 67108864. This is reached only after a K, M or G, so
        // a plain "64B" is refused.
        if (std::strcmp(text, "iB") == 0 || std::strcmp(text, "B") == 0) text += std::strlen(text);
        // The limit is checked before the shift would drop high bits: 17179869183G is the largest
        // value accepted with G.
        if (*text != 0 || value > (UINT64_MAX >> shift)) return false;
        value <<= shift;
    }
    size = value;
    return true;
}

// `names` needs room for argc - 2 pointers, the most that can remain after the program name and
// the archive.
bool parseUnqvOptions(int argc, char** argv, const char** names, UnqvOptions& options) {
    options.names = names;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // A lone "-" counts as an ordinary argument. Options may also follow the archive or the
        // names, until "--" ends them.
        if (optionsEnded || arg[0] != '-' || arg[1] == 0) {
            if (options.archive == nullptr)
                options.archive = arg;
            else
                names[options.nameCount++] = arg;
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            optionsEnded = true;
            continue;
        }
        // Returns at once, so no archive is needed and later arguments aren't looked at. A bad
        // option earlier on the line has already failed.
        if (std::strcmp(arg, "--help") == 0) {
            options.mode = UnqvMode::Help;
            return true;
        }
        if (std::strcmp(arg, "--version") == 0) {
            options.mode = UnqvMode::Version;
            return true;
        }
        if (arg[1] == '-') {
            usageError("unknown option ", arg);
            return false;
        }
        bool restTaken = false;  // -d or -M took the rest of the argument or the next one
        // Letters can be joined in one argument: "-qdout" sets quiet, then takes "out" as the
        // directory and stops reading letters.
        for (const char* p = arg + 1; *p != 0 && !restTaken; ++p) {
            switch (*p) {
                case 'd':
                    if (p[1] != 0) {
                        options.targetDirectory = p + 1;
                    } else if (i + 1 < argc) {
                        // The next argument is taken whatever it looks like, even with a leading
                        // "-", and the outer loop then skips it.
                        options.targetDirectory = argv[++i];
                    } else {
                        usageError("option -d needs a directory", "");
                        return false;
                    }
                    restTaken = true;
                    break;
                case 'M': {
                    const char* size = nullptr;
                    if (p[1] != 0)
                        size = p + 1;
                    else if (i + 1 < argc)
                        size = argv[++i];
                    if (size == nullptr) {
                        usageError("option -M needs a size", "");
                        return false;
                    }
                    if (!parseSize(size, options.memoryLimit)) {
                        usageError("not a size for -M: ", size);
                        return false;
                    }
                    restTaken = true;
                    break;
                }
                case 'j':
                    options.junkPaths = true;
                    break;
                case 'l':
                    // The mode is a single field, so the last of -l, -v, -t and -p wins: "-lt"
                    // tests.
                    options.mode = UnqvMode::List;
                    break;
                case 'v':
                    options.mode = UnqvMode::ListVerbose;
                    break;
                case 't':
                    options.mode = UnqvMode::Test;
                    break;
                case 'p':
                    options.mode = UnqvMode::Pipe;
                    break;
                case 'o':
                    // -o and -n share a field as well, and the later one wins.
                    options.overwrite = OverwriteMode::Always;
                    break;
                case 'n':
                    options.overwrite = OverwriteMode::Never;
                    break;
                case 'D':
                    options.restoreTimes = false;
                    break;
                case 'q':
                    options.quiet = true;
                    break;
                default: {
                    // Builds a short string such as "-x", so the message names the one bad letter
                    // and not the whole group.
                    const char option[3] = {'-', *p, 0};
                    usageError("unknown option ", option);
                    return false;
                }
            }
        }
    }
    // Checked after the loop because the archive may come after the options.
    if (options.archive == nullptr) {
        usageError("no archive given", "");
        return false;
    }
    return true;
}

}  // namespace qv
