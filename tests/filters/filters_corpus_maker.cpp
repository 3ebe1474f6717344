// Writes the seed corpora of the filter fuzz targets into <dir>/bcj2,
// <dir>/branch_converters, <dir>/bcj2_stream and <dir>/branch_pieces (run
// with fuzz/corpus as <dir>).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "fuzz/bcj2_fuzz_input.h"
#include "tests/filters/filters_test_data.h"
#include "tests/support/bcj2_test_encoder.h"
#include "tests/support/branch_oracle.h"
#include "tests/support/test_data.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Replaces an existing file, so running the tool again refreshes a corpus in place. Binary mode
// keeps the bytes free of newline translation.
void write(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The input is two control bytes followed by the plain code. The mode bit is added here, so
// callers pass just the other flags.
Bytes roundTripInput(std::uint8_t flags, std::uint8_t selector, const Bytes& code) {
    Bytes in = {static_cast<std::uint8_t>(flags | qv::fuzz::Bcj2RoundTrip), selector};
    in.insert(in.end(), code.begin(), code.end());
    return in;
}

// Encodes `code` first and stores the resulting four streams. The selector drives the same policy
// function that the fuzz support header provides, so it decides which branches are converted. The
// size is stored in 16 bits, so `code` must stay below 65,536 bytes.
Bytes streamInput(std::uint8_t flags, std::uint8_t selector, const Bytes& code) {
    qv::test::Bcj2EncodeOptions options;
    options.convert = [&](std::uint32_t pos, std::uint32_t target) {
        return qv::fuzz::bcj2FuzzPolicy(selector, pos, target, code.size());
    };
    const qv::test::Bcj2Streams s = qv::test::bcj2TestEncode(code, options);
    return qv::fuzz::bcj2StreamModeInput(flags, static_cast<std::uint16_t>(code.size()), s.main,
                                         s.call, s.jump, s.rangeCoded);
}

// Parameters as FuzzedDataProvider takes them: from the end, each value's most
// significant byte first, in the order given.
struct Parameter {
    std::uint64_t value;
    std::size_t bytes;
};

// `taken` lists the bytes in the order they are consumed, and appending it reversed puts the first
// of them at the very end. For {0x1234, 2} it holds 12 34, the data ends in 34 12, and the
// provider, reading backwards, gets 0x12 and then 0x34.
Bytes withParameters(Bytes data, std::initializer_list<Parameter> parameters) {
    Bytes taken;
    for (const Parameter& p : parameters)
        for (std::size_t k = p.bytes; k-- > 0;)
            taken.push_back(static_cast<std::uint8_t>(p.value >> (8 * k)));
    data.insert(data.end(), taken.rbegin(), taken.rend());
    return data;
}

// bcj2_stream_fuzzer: seed, pull and output piece limits (1..64), output size,
// main, call and jump sizes, failing input (0..4) and its failure offset.
Bytes bcj2StreamInput(const Bytes& code, const qv::test::Bcj2EncodeOptions& options,
                      std::uint32_t maxPull, std::uint32_t maxOutput, std::uint32_t failing,
                      std::uint16_t failAt) {
    const qv::test::Bcj2Streams s = qv::test::bcj2TestEncode(code, options);
    // The four streams are stored back to back. Three sizes are enough to separate them, since the
    // range coded stream is what remains.
    Bytes data = s.main;
    for (const Bytes* stream : {&s.call, &s.jump, &s.rangeCoded})
        data.insert(data.end(), stream->begin(), stream->end());
    // A ranged value is stored as its distance from the lower bound, because the provider adds
    // that bound back: a limit of 64 is written as 63. The limits must therefore be at least 1.
    // Sizes take two bytes each.
    return withParameters(data, {{7, 4},
                                 {maxPull - 1, 1},
                                 {maxOutput - 1, 1},
                                 {code.size(), 2},
                                 {s.main.size(), 2},
                                 {s.call.size(), 2},
                                 {s.jump.size(), 2},
                                 {failing, 1},
                                 {failAt, 2}});
}

// branch_pieces_fuzzer: seed, largest piece (1..300), start offset.
Bytes branchPiecesInput(const Bytes& data, std::uint32_t maxPiece, std::uint64_t start) {
    // The range 1 to 300 spans more than one byte can hold, so this limit takes two; 300 is
    // written as 299. No filter is stored among the parameters.
    return withParameters(data, {{3, 4}, {maxPiece - 1, 2}, {start, 8}});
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
    // Opening an output file does not create its directory, so the directories must exist before
    // the first write. Existing ones are accepted.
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
    // Hand-made streams for eight output bytes: three main bytes, one call target, no jump target,
    // and four range coded bytes where a BCJ2 range decoder starts by reading five.
    write(bcj2 / "streams_short_rc",
          qv::fuzz::bcj2StreamModeInput(0, 8, {0xE8, 0x0F, 0x85}, {0, 0, 0, 1}, {},
                                        {0, 0xFF, 0xFF, 0xFF}));

    write(branch / "x86_dense", qv::test::denseBranchBytes(600, 3));
    write(branch / "x86_tiny", {0xE8, 0x00, 0xE8, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    write(branch / "arm_words", qv::test::armLikeWords(512, 4));
    Bytes forward;
    // This seed is written only when the oracle converts the data; otherwise the corpus goes
    // without it.
    if (qv::test::branchOracleConvert(qv::test::BranchFilter::X86, dense, forward))
        write(branch / "x86_forward", forward);
    const std::filesystem::path bcj2Stream = root / "bcj2_stream";
    const std::filesystem::path branchPieces = root / "branch_pieces";
    std::filesystem::create_directories(bcj2Stream);
    std::filesystem::create_directories(branchPieces);
    qv::test::Bcj2EncodeOptions all;
    // Accepts each branch offered, whatever its position or target, in contrast to the default
    // options used for the other seeds.
    all.convert = [](std::uint32_t, std::uint32_t) { return true; };
    all.convertCutTargets = true;
    write(bcj2Stream / "round_trip_tiny_pieces", bcj2StreamInput(dense, {}, 7, 5, 0, 0));
    // The failure offset 4 lies beyond what a first pull of at most 3 bytes can reach.
    write(bcj2Stream / "all_converted_call_fails", bcj2StreamInput(denseSmall, all, 3, 64, 2, 4));
    write(bcj2Stream / "code_rc_fails_at_end",
          bcj2StreamInput(qv::test::makeSyntheticX86(2000, 1), {}, 64, 9, 4, 0xFFFF));
    // The same short streams as above in this target's layout: sizes 3, 4 and 0 leave the last
    // four of the eleven bytes as the range coded stream. Both piece limits are stored as 0, which
    // means 1.
    write(bcj2Stream / "short_rc",
          withParameters({0xE8, 0x0F, 0x85, 0, 0, 0, 1, 0, 0xFF, 0xFF, 0xFF},
                         {{1, 4}, {0, 1}, {0, 1}, {8, 2}, {3, 2}, {4, 2}, {0, 2}, {0, 1}, {0, 2}}));
    // The 400 bytes cross 2^32 after the first 16.
    write(branchPieces / "x86_dense_at_wrap", branchPiecesInput(dense, 7, 0xFFFFFFF0));
    // Uses the largest piece limit, and a start beyond 2^32 that is 3 off a multiple of 4.
    write(branchPieces / "x86_code_large_pieces",
          branchPiecesInput(qv::test::makeSyntheticX86(3000, 2), 300, 0x100000003));
    // From start 2 the first aligned ARM group begins two bytes into the data.
    write(branchPieces / "arm_words_odd_start",
          branchPiecesInput(qv::test::armLikeWords(512, 4), 13, 2));
    std::printf("corpora written under %s\n", root.c_str());
    return 0;
}
