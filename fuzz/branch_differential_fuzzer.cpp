// The x86 and ARM converters against liblzma's decoding filters over the same
// block: the block travels as stored LZMA2 chunks through liblzma's raw
// decoder with the filter in front, which leaves the filter's output alone.
// Both must give the same bytes; neither can fail. Blocks above 64 KiB span
// several chunks, so liblzma's filter gets them in pieces, ours in one call.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "filters/branch_converters.h"
#include "fuzz/lzma_feed.h"
#include "fuzz/seed_writer.h"
#include "tests/support/fuzzed_data_provider.h"
#include "tests/support/raw_decoder_oracle.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::test::RawBranch;

constexpr std::size_t MaxBlockSize = 1u << 20;

void check(RawBranch filter, const Bytes& block) {
    Bytes ours(block);
    if (filter == RawBranch::X86)
        qv::convertX86Block(ours.data(), static_cast<std::uint32_t>(ours.size()));
    else
        qv::convertArmBlock(ours.data(), static_cast<std::uint32_t>(ours.size()));
    Bytes theirs;
    if (!qv::test::rawBranchDecode(filter, block, theirs)) {
        std::fprintf(stderr, "branch differential: liblzma failed on %zu bytes\n", block.size());
        std::abort();
    }
    if (ours != theirs) {
        std::size_t i = 0;
        while (ours[i] == theirs[i]) ++i;
        std::fprintf(stderr, "branch differential: %s differs at byte %zu of %zu\n",
                     filter == RawBranch::X86 ? "x86" : "ARM", i, block.size());
        std::abort();
    }
}

// Code-like bytes: mostly small values, with call and jump opcodes (x86) or
// BL words (ARM) at random places and targets near 0 or near the top.
Bytes sampleCode(RawBranch filter, std::size_t size, std::uint32_t seed) {
    Bytes code(size);
    std::uint32_t x = seed | 1;
    for (std::size_t i = 0; i < size; ++i)
        code[i] = static_cast<std::uint8_t>(qv::fuzz::nextRandom(x) % 16);
    for (std::size_t i = 0; i + 5 <= size; i += 1 + qv::fuzz::nextRandom(x) % 12) {
        const std::uint32_t r = qv::fuzz::nextRandom(x);
        if (filter == RawBranch::X86) {
            code[i] = (r & 1) != 0 ? 0xE8 : 0xE9;
            code[i + 4] = (r & 2) != 0 ? 0x00 : 0xFF;
        } else {
            const std::size_t word = i & ~std::size_t{3};
            code[word + 3] = 0xEB;
        }
    }
    return code;
}

Bytes seedInput(RawBranch filter, const Bytes& block) {
    qv::fuzz::SeedBuilder b;
    b.integer<std::uint8_t>(filter == RawBranch::Arm ? 1 : 0, 0, 255);
    return b.finish(block);
}

void writeSeeds(const char* dir) {
    qv::fuzz::writeSeed(dir, "x86_tiny",
                        seedInput(RawBranch::X86, sampleCode(RawBranch::X86, 9, 1)));
    qv::fuzz::writeSeed(dir, "x86_code",
                        seedInput(RawBranch::X86, sampleCode(RawBranch::X86, 3000, 2)));
    qv::fuzz::writeSeed(dir, "arm_code",
                        seedInput(RawBranch::Arm, sampleCode(RawBranch::Arm, 2002, 3)));
    qv::fuzz::writeSeed(dir, "arm_tiny",
                        seedInput(RawBranch::Arm, sampleCode(RawBranch::Arm, 7, 4)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qv::fuzz::writeSeedsIfAsked(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    const RawBranch filter = fdp.ConsumeBool() ? RawBranch::Arm : RawBranch::X86;
    Bytes block = fdp.ConsumeRemainingBytes<std::uint8_t>();
    if (block.size() > MaxBlockSize) block.resize(MaxBlockSize);
    check(filter, block);
    return 0;
}
