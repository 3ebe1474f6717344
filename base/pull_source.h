#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"

namespace qv {

// A stream of bytes handed out in pieces that stay in the producer's own
// buffer. `pull` takes in `size` the most bytes the caller wants (at least 1)
// and returns in `data` and `size` the next bytes of the stream, which stay
// valid until the next call. 0 bytes with Ok means the stream is complete and
// has passed its end checks; any other result is final and is returned again
// by every later call.
struct PullSource {
    ResultCode (*pull)(PullSource* self, const std::uint8_t*& data, std::size_t& size);
};

inline ResultCode sourcePull(PullSource& source, const std::uint8_t*& data, std::size_t& size) {
    return source.pull(&source, data, size);
}

}  // namespace qv
