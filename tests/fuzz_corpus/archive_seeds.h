#pragma once

// Archives that use every coder graph the reader accepts, with the entries
// each one must extract to: seeds for the whole-archive fuzz target.

#include <string>
#include <vector>

#include "tests/support/archive_writer.h"

namespace qv::test {

struct SeedEntry {
    std::string name;
    bool isDirectory = false;
    Bytes content;  // empty for directories and empty files
};

struct ArchiveSeed {
    std::string fileName;  // in the corpus directory
    std::vector<SeedEntry> entries;
    Bytes archive;
};

std::vector<ArchiveSeed> codedArchiveSeeds();

}  // namespace qv::test
