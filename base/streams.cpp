/*
 * Puts a small look-ahead buffer in front of a seekable source and offers it through a table of
 * four functions. Looking fills the buffer and skipping moves past bytes already exposed, while
 * reading drains the buffer before it goes to the source directly. These paths share one pair of
 * counters, position and filled, whose difference is the number of bytes still buffered. The table
 * must be bound, the counters cleared and a source set before the first call.
 */
#include "base/streams.h"

#include <cstring>

namespace qv {

namespace {

LookAheadReader& self(LookAheadInput* input) {
    // Valid because ops is the first member of a standard-layout struct, so both addresses are the
    // same. The input must therefore be the one inside a LookAheadReader.
    return *reinterpret_cast<LookAheadReader*>(input);
}

// Serves what is buffered, even if less than asked; refills only an empty
// buffer, and then with no more than was asked.
ResultCode readerLook(LookAheadInput* input, const std::uint8_t*& pointer, std::uint32_t& size) {
    LookAheadReader& reader = self(input);
    std::uint32_t available = reader.filled - reader.position;
    ResultCode status = ResultCode::Ok;
    // A look for zero bytes never touches the source, so it can't be mistaken for the end of the
    // input.
    if (available == 0 && size != 0) {
        reader.position = 0;
        std::uint32_t wanted = size > LookAheadBufferSize ? LookAheadBufferSize : size;
        status = reader.source->read(reader.source, reader.buffer, wanted);
        reader.filled = wanted;
        available = wanted;
    }
    if (available < size) size = available;
    pointer = reader.buffer + reader.position;
    return status;
}

ResultCode readerSkip(LookAheadInput* input, std::uint32_t count) {
    // The count isn't checked here. Going past filled would make the unsigned difference filled -
    // position wrap to a huge available count.
    self(input).position += count;
    return ResultCode::Ok;
}

// Bypasses the buffer when it is empty; never joins buffered and fresh bytes.
ResultCode readerRead(LookAheadInput* input, std::uint8_t* buffer, std::uint32_t& size) {
    LookAheadReader& reader = self(input);
    const std::uint32_t available = reader.filled - reader.position;
    if (available == 0) return reader.source->read(reader.source, buffer, size);
    if (size > available) size = available;
    std::memcpy(buffer, reader.buffer + reader.position, size);
    reader.position += size;
    return ResultCode::Ok;
}

ResultCode readerSeek(LookAheadInput* input, std::int64_t& position, SeekOrigin origin) {
    LookAheadReader& reader = self(input);
    // The buffered bytes belong to the old place, so they are dropped and the next look or read
    // fetches from where the source then stands.
    reader.filled = 0;
    reader.position = 0;
    return reader.source->seek(reader.source, position, origin);
}

}  // namespace

void lookAheadReaderBind(LookAheadReader& reader) {
    // Sets only the function table; the source and the counters stay as they were.
    reader.ops = {.look = readerLook, .skip = readerSkip, .read = readerRead, .seek = readerSeek};
}

void lookAheadReaderInit(LookAheadReader& reader) {
    reader.filled = 0;
    reader.position = 0;
}

ResultCode seekTo(LookAheadInput& input, std::uint64_t position) {
    std::int64_t target = static_cast<std::int64_t>(position);
    return input.seek(&input, target, SeekOrigin::Set);
}

ResultCode readExactOr(LookAheadInput& input, std::uint8_t* buffer, std::uint32_t size,
                       ResultCode codeIfEnded) {
    while (size != 0) {
        // One read may deliver less than asked. With 4 bytes buffered and 10 wanted, the first
        // pass gets 4 and the second asks the source for the other 6.
        std::uint32_t got = size;
        if (const ResultCode rc = input.read(&input, buffer, got); rc != ResultCode::Ok) return rc;
        if (got == 0) return codeIfEnded;
        buffer += got;
        size -= got;
    }
    return ResultCode::Ok;
}

}  // namespace qv
