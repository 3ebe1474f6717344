#pragma once

#include <cstdint>
#include <vector>

namespace qv::test {

// A dozen small, valid and varied archives: Copy folders with one or several
// entries, empty files, directories, non-ASCII names, times and attributes,
// skippable records, and a packed header. Seeds for whole-archive fuzzing and
// inputs for robustness tests. The order and content are stable.
std::vector<std::vector<std::uint8_t>> sampleArchives();

}  // namespace qv::test
