#pragma once

#include <cstddef>
#include <cstdint>

#include "base/allocator.h"
#include "base/pull_source.h"
#include "base/result.h"
#include "base/streams.h"
#include "folder/folder_graph.h"

namespace qv {

// Bytes read from a packed stream at a time, into that stream's own buffer.
inline constexpr std::size_t PackedReadSize = 0x40000;

// Largest piece a coder stage produces per pull.
inline constexpr std::size_t StagePieceSize = 0x40000;

struct FolderStreamState;

// A folder's unpacked bytes as a stream. Every coder of the folder's graph is a
// stage that pulls its inputs in pieces: LZMA and LZMA2 decode into a circular
// dictionary of min(dictionary size, output size) bytes, PPMd and the branch
// converters into small buffers, and each packed stream is read through a
// buffer of its own with positioned reads. Memory therefore follows the
// coders' dictionaries and models, not the folder's size.
//
// The stream delivers exactly the folder's output size and then 0 bytes with
// Ok once every coder has produced its whole declared output and passed its
// end checks. A failure is the one that running the coders one after the
// other in index order would give: before a coder's failure is reported, the
// coders with lower indexes are decoded to their ends.
struct FolderStream {
    PullSource ops;  // first member: the record's address is the object's
    FolderStreamState* state;
    Allocator* allocator;
};

// Checks the graph (Unsupported before any read) and sets up its stages. Coder
// failures found while setting up (unsupported properties, memory) are kept
// and reported by pull in coder order. `packedSizes` is the folder's own
// slice of the packed stream list; packed stream 0 starts at
// `startPosition`, the others follow it. `outputSize` is the folder's output
// size (folderOutputSize). Call folderStreamClose in every case.
ResultCode folderStreamOpen(FolderStream& stream, const Folder& folder,
                            const std::uint64_t* packedSizes, LookAheadInput& input,
                            std::uint64_t startPosition, std::uint64_t outputSize,
                            Allocator& allocator);

// Memory that decoding the folder takes from the allocator: the coders'
// dictionaries, probabilities and models and the fixed buffers of every
// stage. Coders with properties the decoder refuses count their buffers only
// (opening fails on them without allocating more).
std::uint64_t folderStreamMemory(const Folder& folder, std::uint64_t outputSize);

// Releases every stage; harmless on a stream that failed to open or was
// closed already.
void folderStreamClose(FolderStream& stream);

// Pulls until the source ends or fails; returns Ok or the failure.
ResultCode drainSource(PullSource& source);

}  // namespace qv
