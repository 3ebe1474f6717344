#pragma once

#include <cstddef>
#include <cstdint>

#include "base/pull_source.h"
#include "base/result.h"

namespace qv {

// The BCJ2 decoder as a resumable stage: it pulls its main, call, jump and
// range-coded streams from four PullSources and writes the rebuilt code into
// caller pieces of any size. Over any cutting of inputs and output its bytes
// and verdict are those of decodeBcj2 over the complete streams in separate
// blocks. It never pulls an input further than decoding needs, so bytes left
// over in any stream are never asked for. No allocation; the whole state is
// this record.

// Which input a failure came from; None for the decoder's own DataError.
enum class Bcj2Input : std::uint8_t { None, Main, Call, Jump, RangeCoded };

// The unread rest of an input's latest piece.
struct Bcj2StreamInput {
    PullSource* source;
    const std::uint8_t* pos;
    const std::uint8_t* end;
};

struct Bcj2StreamDecoder {
    Bcj2StreamInput main;
    Bcj2StreamInput call;
    Bcj2StreamInput jump;
    Bcj2StreamInput rangeCoded;
    std::uint64_t outputSize;  // of the whole output
    std::uint64_t outputPos;   // bytes delivered so far
    std::uint32_t range;
    std::uint32_t code;
    std::uint32_t previous;       // last byte of the output, the context of the next decision
    std::uint32_t pendingTarget;  // rebuilt target bytes not yet delivered, lowest first
    std::uint32_t pendingCount;
    std::uint32_t startBytes;  // range-coder start bytes taken so far
    ResultCode result;         // sticky: the first failure
    Bcj2Input failedInput;
    std::uint16_t probabilities[258];
};

// Binds the four inputs and the size of the whole output. The sources must
// outlive the decoder.
void bcj2StreamInit(Bcj2StreamDecoder& decoder, PullSource& main, PullSource& call,
                    PullSource& jump, PullSource& rangeCoded, std::uint64_t outputSize);

// Writes up to `size` bytes (at least 1) of output to `out`; on return `size`
// holds the bytes written, also on failure. Ok with 0 bytes means the whole
// output is complete. DataError with `failedInput` None is the decoder's own
// verdict (range-coded stream shorter than its 5 start bytes or exhausted,
// call or jump stream short, main stream ended before the output is full).
// Any failure of an input is returned unchanged with `failedInput` naming it.
// A failure is final and returned by every later call.
ResultCode bcj2StreamDecode(Bcj2StreamDecoder& decoder, std::uint8_t* out, std::size_t& size);

}  // namespace qv
