#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cli_runner.h"

namespace qv::test {

struct MeasuredRun {
    CliResult result;
    std::uint64_t peakResidentBytes = 0;  // the child's own maximum resident set
    double seconds = 0;                   // wall-clock time of the child
};

// Runs `program` with `args` in `workDir` (standard input and error on
// /dev/null) and measures that child alone through wait4.
MeasuredRun runMeasured(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const std::filesystem::path& workDir);

// runMeasured on the qvdec named by QVDEC_BINARY.
MeasuredRun runQvdecMeasured(const std::vector<std::string>& args,
                             const std::filesystem::path& workDir);

}  // namespace qv::test
