#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ppmd/ppmd_decoder.h"
#include "ppmd/ppmd_model.h"

namespace qv::test {

// Model statistics of one encoder or decoder run.
struct PpmdRunStats {
    std::uint32_t rebuilds = 0;
    std::uint32_t merges = 0;
};

// PPMd variant H encoder over the product's model code: the packed stream
// begins with the 0 byte the decoder's start wants and is flushed so that the
// decoder ends with code 0 after the last byte, having consumed exactly the
// whole stream. No end mark unless `endMark` (an escape out of the root after
// the data). Returns an empty vector when the model block cannot be
// allocated.
std::vector<std::uint8_t> ppmdTestEncode(const std::uint8_t* data, std::size_t size,
                                         std::uint32_t order, std::uint32_t memorySize,
                                         PpmdRunStats* stats = nullptr, bool endMark = false);

inline std::vector<std::uint8_t> ppmdTestEncode(const std::vector<std::uint8_t>& data,
                                                std::uint32_t order, std::uint32_t memorySize,
                                                PpmdRunStats* stats = nullptr) {
    return ppmdTestEncode(data.data(), data.size(), order, memorySize, stats);
}

// Byte source over a memory block with the folder decoder's behaviour: 0 once
// the block is used up, recording that it ran dry.
struct PpmdMemorySource {
    PpmdByteSource ops;
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    bool exhausted = false;

    PpmdMemorySource(const std::uint8_t* bytes, std::size_t count);
};

enum class PpmdTestOutcome {
    Ok,
    NoStart,            // the range decoder refused the first bytes
    EndMark,            // a symbol decoded as the end mark
    DataError,          // a symbol decoded as a data error
    InputExhausted,     // a symbol (or the start) needed bytes past the end
    WrongConsumed,      // all symbols decoded but not every packed byte consumed
    CodeNotZero,        // all symbols decoded but the code is not 0
    ModelInconsistent,  // the structural check failed (only when asked for)
    NoMemory            // the model block could not be allocated
};

struct PpmdTestDecodeResult {
    PpmdTestOutcome outcome = PpmdTestOutcome::Ok;
    std::vector<std::uint8_t> output;  // the bytes decoded before the outcome
    PpmdRunStats stats;
    std::string problem;  // what the structural check found wrong
};

// Decodes `outputSize` bytes the way the folder decoder does: stops at the
// first negative symbol or exhausted source; then requires every packed byte
// consumed and code 0. With `checkEvery` n > 0 the model's structure is
// verified after every n-th symbol.
PpmdTestDecodeResult ppmdTestDecode(const std::uint8_t* packed, std::size_t packedSize,
                                    std::size_t outputSize, std::uint32_t order,
                                    std::uint32_t memorySize, std::size_t checkEvery = 0);

inline PpmdTestDecodeResult ppmdTestDecode(const std::vector<std::uint8_t>& packed,
                                           std::size_t outputSize, std::uint32_t order,
                                           std::uint32_t memorySize, std::size_t checkEvery = 0) {
    return ppmdTestDecode(packed.data(), packed.size(), outputSize, order, memorySize, checkEvery);
}

// Walks what the model can reach from its current position (the context chain
// from the deepest context to the root, their state lists and children, the
// free lists) and checks every reference lies where such a record may lie.
// Returns an empty string when all is well, else what is wrong.
std::string ppmdTestCheckModel(const PpmdModel& model);

const char* ppmdTestOutcomeName(PpmdTestOutcome outcome);

}  // namespace qv::test
