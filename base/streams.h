#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/result.h"

namespace qv {

enum class SeekOrigin : std::int32_t { Set = 0, Current = 1, End = 2 };

// A source of bytes with absolute positioning. `size` is in: wanted, out:
// delivered; 0 delivered with Ok means the input has ended. `position` is in:
// offset from `origin`, out: the resulting absolute position.
struct SeekableInput {
    ResultCode (*read)(SeekableInput* self, std::uint8_t* buffer, std::uint32_t& size);
    ResultCode (*seek)(SeekableInput* self, std::int64_t& position, SeekOrigin origin);
};

// Input that can hand out its buffered bytes in place. `look` exposes up to
// `size` bytes without consuming them; `skip` consumes at most what the last
// look exposed.
struct LookAheadInput {
    ResultCode (*look)(LookAheadInput* self, const std::uint8_t*& pointer, std::uint32_t& size);
    ResultCode (*skip)(LookAheadInput* self, std::uint32_t count);
    ResultCode (*read)(LookAheadInput* self, std::uint8_t* buffer, std::uint32_t& size);
    ResultCode (*seek)(LookAheadInput* self, std::int64_t& position, SeekOrigin origin);
};

inline constexpr std::uint32_t LookAheadBufferSize = 16384;

struct LookAheadReader {
    LookAheadInput ops;  // first member: the record's address is the object's
    SeekableInput* source;
    std::uint32_t position;  // next unconsumed byte in `buffer`
    std::uint32_t filled;    // valid bytes in `buffer`
    std::uint8_t buffer[LookAheadBufferSize];
};

static_assert(std::is_standard_layout_v<LookAheadReader>);
static_assert(offsetof(LookAheadReader, ops) == 0);

void lookAheadReaderBind(LookAheadReader& reader);
void lookAheadReaderInit(LookAheadReader& reader);

inline ResultCode inputLook(LookAheadInput& input, const std::uint8_t*& pointer,
                            std::uint32_t& size) {
    return input.look(&input, pointer, size);
}

inline ResultCode inputSkip(LookAheadInput& input, std::uint32_t count) {
    return input.skip(&input, count);
}

inline ResultCode inputRead(LookAheadInput& input, std::uint8_t* buffer, std::uint32_t& size) {
    return input.read(&input, buffer, size);
}

inline ResultCode inputSeek(LookAheadInput& input, std::int64_t& position, SeekOrigin origin) {
    return input.seek(&input, position, origin);
}

// Seeks to an absolute position; the resulting position is discarded.
ResultCode seekTo(LookAheadInput& input, std::uint64_t position);

// Reads exactly `size` bytes; an early end of input gives `codeIfEnded`.
ResultCode readExactOr(LookAheadInput& input, std::uint8_t* buffer, std::uint32_t size,
                       ResultCode codeIfEnded);

inline ResultCode readExact(LookAheadInput& input, std::uint8_t* buffer, std::uint32_t size) {
    return readExactOr(input, buffer, size, ResultCode::InputEnded);
}

}  // namespace qv
