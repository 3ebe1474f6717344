// Runs both branch converters over arbitrary blocks: nothing outside the block
// is read or written, the result does not depend on what surrounds the block,
// ARM leaves every byte but BL fields alone, and for blocks up to 64 KiB
// liblzma's forward conversion followed by ours gives the block back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "filters/branch_converters.h"
#include "tests/support/branch_oracle.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Converter = void (*)(std::uint8_t*, std::uint32_t);

constexpr std::size_t MaxBlockSize = 1u << 20;
constexpr std::size_t OracleLimit = 64u << 10;
constexpr std::size_t Guard = 16;

Bytes convertExact(Converter convert, const Bytes& in) {
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[in.size()]);
    if (!in.empty()) std::memcpy(block.get(), in.data(), in.size());
    convert(block.get(), static_cast<std::uint32_t>(in.size()));
    return Bytes(block.get(), block.get() + in.size());
}

// The block sits between guard bytes that look like branches; they must stay.
Bytes convertGuarded(Converter convert, const Bytes& in) {
    Bytes framed(Guard, 0xE8);
    framed.insert(framed.end(), in.begin(), in.end());
    framed.insert(framed.end(), Guard, 0xEB);
    convert(framed.data() + Guard, static_cast<std::uint32_t>(in.size()));
    for (std::size_t i = 0; i < Guard; ++i)
        if (framed[i] != 0xE8 || framed[Guard + in.size() + i] != 0xEB) std::abort();
    return Bytes(framed.begin() + Guard, framed.end() - Guard);
}

void check(Converter convert, qv::test::BranchFilter filter, const Bytes& in) {
    const Bytes out = convertExact(convert, in);
    if (out.size() != in.size() || convertGuarded(convert, in) != out) std::abort();
    if (filter == qv::test::BranchFilter::Arm) {
        for (std::size_t i = 0; i < in.size(); ++i) {
            const std::size_t group = i & ~std::size_t{3};
            const bool field = group + 4 <= in.size() && in[group + 3] == 0xEB && i != group + 3;
            if (!field && out[i] != in[i]) std::abort();
        }
    }
    if (in.size() <= OracleLimit) {
        Bytes forward;
        if (!qv::test::branchOracleConvert(filter, in, forward)) std::abort();
        if (convertExact(convert, forward) != in) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes in(data, data + (size > MaxBlockSize ? MaxBlockSize : size));
    check(qv::convertX86Block, qv::test::BranchFilter::X86, in);
    check(qv::convertArmBlock, qv::test::BranchFilter::Arm, in);
    return 0;
}
