// Writes the seed corpora of the BCJ2 and branch converter fuzz targets into
// <dir>/bcj2 and <dir>/branch_converters (run with fuzz/corpus as <dir>).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/bcj2_fuzz_input.h"
#include "tests/filters/filters_test_data.h"
#include "tests/support/bcj2_test_encoder.h"
#include "tests/support/branch_oracle.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void write(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

Bytes roundTripInput(std::uint8_t flags, std::uint8_t selector, const Bytes& code) {
    Bytes in = {static_cast<std::uint8_t>(flags | qv::fuzz::Bcj2RoundTrip), selector};
    in.insert(in.end(), code.begin(), code.end());
    return in;
}

Bytes streamInput(std::uint8_t flags, std::uint8_t selector, const Bytes& code) {
    qv::test::Bcj2EncodeOptions options;
    options.convert = [&](std::uint32_t pos, std::uint32_t target) {
        return qv::fuzz::bcj2FuzzPolicy(selector, pos, target, code.size());
    };
    const qv::test::Bcj2Streams s = qv::test::bcj2TestEncode(code, options);
    return qv::fuzz::bcj2StreamModeInput(flags, static_cast<std::uint16_t>(code.size()), s.main,
                                         s.call, s.jump, s.rangeCoded);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: filters_corpus_maker <corpus dir>\n");
        return 2;
    }
    const std::filesystem::path root(argv[1]);
    const std::filesystem::path bcj2 = root / "bcj2";
    const std::filesystem::path branch = root / "branch_converters";
    std::filesystem::create_directories(bcj2);
    std::filesystem::create_directories(branch);

    const Bytes dense = qv::test::denseBranchBytes(400, 1);
    const Bytes denseSmall = qv::test::denseBranchBytes(40, 2);
    write(bcj2 / "round_trip_inside", roundTripInput(0, 0, dense));
    write(bcj2 / "round_trip_all_tail_cut",
          roundTripInput(qv::fuzz::Bcj2MainInTail | qv::fuzz::Bcj2CutTargets, 1, denseSmall));
    write(bcj2 / "round_trip_random", roundTripInput(0, 77, dense));
    write(bcj2 / "streams_separate", streamInput(0, 0, dense));
    write(bcj2 / "streams_tail", streamInput(qv::fuzz::Bcj2MainInTail, 1, dense));
    write(bcj2 / "streams_short_rc",
          qv::fuzz::bcj2StreamModeInput(0, 8, {0xE8, 0x0F, 0x85}, {0, 0, 0, 1}, {},
                                        {0, 0xFF, 0xFF, 0xFF}));

    write(branch / "x86_dense", qv::test::denseBranchBytes(600, 3));
    write(branch / "x86_tiny", {0xE8, 0x00, 0xE8, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    write(branch / "arm_words", qv::test::armLikeWords(512, 4));
    Bytes forward;
    if (qv::test::branchOracleConvert(qv::test::BranchFilter::X86, dense, forward))
        write(branch / "x86_forward", forward);
    std::printf("corpora written under %s\n", root.c_str());
    return 0;
}
