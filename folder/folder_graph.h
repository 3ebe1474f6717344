#pragma once

#include <cstdint>

#include "base/allocator.h"
#include "base/byte_buffer.h"

namespace qv {

// A folder's coder graph: its coders, the bind pairs that join coder outputs
// to coder inputs, the folder inputs fed by packed streams, and the size of
// every coder output. The archive reader fills these records; the folder
// decoder runs them.

using MethodId = std::uint64_t;

struct CoderInfo {
    std::uint32_t inputCount;
    std::uint32_t outputCount;
    MethodId methodId;
    ByteBuffer properties;  // empty when the record has none; main allocator
};

// The coder input `inputIndex` is fed by the coder output `outputIndex`;
// both are folder-wide stream numbers.
struct BindPair {
    std::uint32_t inputIndex;
    std::uint32_t outputIndex;
};

struct Folder {
    CoderInfo* coders;
    BindPair* bindPairs;
    std::uint32_t* packedStreamInputs;  // input stream fed by the folder's k-th packed stream
    std::uint64_t* outputSizes;         // by folder-wide output number
    std::uint32_t coderCount;
    std::uint32_t bindPairCount;
    std::uint32_t packedStreamCount;
    std::uint32_t outputCrcDefined;
    std::uint32_t outputCrc;
    std::uint32_t substreamCount;
};

void folderFree(Folder& folder, Allocator& allocator);

std::uint32_t totalOutputCount(const Folder& folder);
std::int32_t findBindPairByInput(const Folder& folder, std::uint32_t index);
std::int32_t findBindPairByOutput(const Folder& folder, std::uint32_t index);

// Size of the one coder output that no bind pair consumes: the folder's output.
std::uint64_t folderOutputSize(const Folder& folder);

}  // namespace qv
