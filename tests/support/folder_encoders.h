#pragma once

#include <cstdint>

#include "tests/support/archive_writer.h"
#include "tests/support/reference_oracle.h"

namespace qv::test {

// Folder encoders for every coder graph, built on independent encoders:
// liblzma for LZMA, LZMA2 and the x86 and ARM filters, and the test-side PPMd
// and BCJ2 encoders.

FolderEncoder lzmaFolderEncoder(const OracleOptions& options = {});
FolderEncoder lzma2FolderEncoder(const OracleOptions& options = {});
FolderEncoder ppmdFolderEncoder(std::uint32_t order, std::uint32_t memorySize);

// A primary coder (LZMA or LZMA2) followed by the x86 or ARM converter.
FolderEncoder branchFolderEncoder(OracleBranch branch, OracleCoder coder,
                                  const OracleOptions& options = {});

// The four-coder BCJ2 graph; `inner` encodes the main, call and jump streams
// and must give one primary coder with one packed stream.
FolderEncoder bcj2FolderEncoder(FolderEncoder inner);

}  // namespace qv::test
