#pragma once

#include <cstdint>

#include "base/allocator.h"
#include "base/result.h"
#include "base/streams.h"
#include "folder/folder_graph.h"

namespace qv {

inline constexpr MethodId MethodCopy = 0x00;
inline constexpr MethodId MethodLzma2 = 0x21;
inline constexpr MethodId MethodLzma = 0x030101;
inline constexpr MethodId MethodPpmd = 0x030401;
inline constexpr MethodId MethodX86 = 0x03030103;
inline constexpr MethodId MethodArm = 0x03030501;
inline constexpr MethodId MethodBcj2 = 0x0303011B;

// Returns Ok for the three accepted coder graphs, else Unsupported.
ResultCode checkSupportedFolder(const Folder& folder);

// Sum of the first `count` packed sizes (0 for none).
std::uint64_t sumPackSizes(const std::uint64_t* packedSizes, std::uint32_t count);

// Decodes `folder` into `output`, which the caller allocated with exactly the
// folder's output size: a sink of the folder stream. `packedSizes` is the
// folder's own slice of the packed stream list; packed stream 0 starts at
// `startPosition`. All working memory comes from `allocator` and is released
// before returning.
ResultCode decodeFolder(const Folder& folder, const std::uint64_t* packedSizes,
                        LookAheadInput& input, std::uint64_t startPosition, std::uint8_t* output,
                        std::uint32_t outputSize, Allocator& allocator);

}  // namespace qv
