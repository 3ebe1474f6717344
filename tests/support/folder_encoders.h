#pragma once

// Folder encoders for every coder graph the reader accepts, for ArchiveBuilder
// and encodeArchive: each returns the folder description and its packed
// streams. LZMA, LZMA2 and the branch graphs are encoded by liblzma; PPMd and
// BCJ2 by the test-side encoders.

#include <cstdint>

#include "tests/support/archive_writer.h"
#include "tests/support/branch_oracle.h"
#include "tests/support/xz_oracle.h"

namespace qv::test {

// Small dictionaries keep liblzma's encoder set-up quick; the decoder uses the
// output block as its dictionary, so the stored size does not matter to it.
inline constexpr std::uint32_t FolderEncoderDictionary = 1u << 16;

// One LZMA coder; the stream ends with an end marker.
FolderEncoder lzmaFolderEncoder(OracleOptions options = {
                                    .dictionarySize = FolderEncoderDictionary});

// One LZMA coder fed by the test encoder: no end marker, the folder's output
// size ends the stream.
FolderEncoder lzmaNoEndMarkerFolderEncoder();

FolderEncoder lzma2FolderEncoder(OracleOptions options = {
                                     .dictionarySize = FolderEncoderDictionary});

// One PPMd coder (variant H) with the given model order and memory size.
FolderEncoder ppmdFolderEncoder(std::uint32_t order = 6, std::uint32_t memorySize = 1u << 20);

// LZMA2 followed by the x86 or ARM converter: coder 0 unpacks the converted
// bytes, coder 1 converts them back in place.
FolderEncoder branchFolderEncoder(BranchFilter filter);

// The four-coder BCJ2 graph: the main stream packed with LZMA2, the call and
// jump streams with LZMA, the range-coded stream stored.
FolderEncoder bcj2FolderEncoder();

}  // namespace qv::test
