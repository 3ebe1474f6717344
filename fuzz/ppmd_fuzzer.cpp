// PPMd decoder under hostile streams and, for contrast, under valid streams of
// arbitrary data. The model's structure is checked as symbols are decoded, so
// a reference that strays inside the block is caught as well as one that
// leaves it.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/support/ppmd_test_encoder.h"

namespace {

// Parameters come from the front of the input (little-endian, missing bytes
// read as 0); the rest is the data.
struct ParameterReader {
    const std::uint8_t* data;
    std::size_t size;

    std::uint32_t take(unsigned bytes) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < bytes; ++i) {
            std::uint32_t b = 0;
            if (size != 0) {
                b = *data++;
                --size;
            }
            v |= b << (8 * i);
        }
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::test;
    ParameterReader in{data, size};
    const std::uint32_t mode = in.take(1);
    const std::uint32_t order = 2 + in.take(1) % 63;
    // Mostly tiny blocks, which restart and merge often; sometimes roomy ones.
    const std::uint32_t memory =
        (mode & 4) != 0 ? 2048 + in.take(3) % ((1u << 20) - 2048) : 2048 + in.take(2) % 6145;
    const std::size_t outputSize = in.take(2);  // up to 64 KiB
    const std::vector<std::uint8_t> rest(in.data, in.data + in.size);
    const std::size_t checkEvery = outputSize <= 4096 ? 1 : 61;

    if ((mode & 1) == 0) {
        const PpmdTestDecodeResult r = ppmdTestDecode(rest, outputSize, order, memory, checkEvery);
        if (r.outcome == PpmdTestOutcome::ModelInconsistent ||
            r.outcome == PpmdTestOutcome::NoMemory)
            std::abort();
        return 0;
    }

    // Valid stream of the input's bytes; with mode bit 1 one byte is damaged.
    std::vector<std::uint8_t> packed = ppmdTestEncode(rest, order, memory);
    if (packed.empty()) std::abort();
    if ((mode & 2) == 0) {
        const PpmdTestDecodeResult r =
            ppmdTestDecode(packed, rest.size(), order, memory, checkEvery);
        if (r.outcome != PpmdTestOutcome::Ok || r.output != rest) std::abort();
        return 0;
    }
    const std::size_t at = outputSize % packed.size();
    packed[at] = static_cast<std::uint8_t>(packed[at] ^ (1u + (mode >> 3)));
    const PpmdTestDecodeResult r = ppmdTestDecode(packed, rest.size(), order, memory, checkEvery);
    if (r.outcome == PpmdTestOutcome::ModelInconsistent || r.outcome == PpmdTestOutcome::NoMemory)
        std::abort();
    return 0;
}
