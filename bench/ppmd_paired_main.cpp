// PPMd decoding of the current tree against an earlier commit's decoder, in
// one process: each round decodes every stream with both, the order swapped
// every round, and the medians of the rounds' times and of their ratios are
// printed. Built and run by ppmd_paired.sh.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/paired_rounds.h"
#include "tests/support/ppmd_sample_data.h"
#include "tests/support/ppmd_test_encoder.h"

// Compares the decoding speed of two PPMd decoders that sit behind C entry points of one
// signature, so a single function pointer type serves both. For each input and order, main()
// encodes a stream once, then has seconds() run and check both decoders in every round. Three
// vectors gather the rounds' figures, and their medians make one table row. A failed or differing
// decode ends the program at once, so a printed row rests on compared output.
extern "C" int qv_paired_earlier(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t,
                                 unsigned, std::uint32_t);
extern "C" int qv_paired_current(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t,
                                 unsigned, std::uint32_t);

namespace {

constexpr std::size_t SampleSize = 6 << 20;
constexpr std::uint32_t ModelMemory = 16 << 20;

using Decode = int (*)(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t, unsigned,
                       std::uint32_t);

double seconds(Decode decode, const std::vector<std::uint8_t>& packed,
               const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& out,
               unsigned order) {
    // Both decoders share this buffer. Without the clearing, correct bytes left by the one before
    // could hide a decoder that wrote nothing.
    std::memset(out.data(), 0, out.size());
    const auto start = std::chrono::steady_clock::now();
    const int status =
        decode(packed.data(), packed.size(), out.data(), out.size(), order, ModelMemory);
    const auto end = std::chrono::steady_clock::now();
    // The comparison comes after the end time was taken, so it does not count towards the
    // decoder's figure.
    if (status != 0 || out != data) {
        std::fprintf(stderr, "decoded data differ (status %d)\n", status);
        std::exit(1);
    }
    return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main() {
    const std::size_t rounds = qv::bench::pairedRounds();
    const std::vector<std::uint8_t> text = qv::test::makeSampleText(SampleSize, 1);
    const std::vector<std::uint8_t> exe = qv::test::readExecutableSample(SampleSize);
    std::printf("%zu rounds, 16 MiB of model memory, 6 MiB of each input; MB/s of output\n\n",
                rounds);
    std::printf("| input | order | earlier | current | ratio |\n|---|---|---|---|---|\n");
    for (const auto& [name, data] : {std::pair{"text", &text}, std::pair{"executables", &exe}}) {
        for (const unsigned order : {6u, 16u}) {
            const std::vector<std::uint8_t> packed =
                qv::test::ppmdTestEncode(*data, order, ModelMemory);
            std::vector<std::uint8_t> out(data->size());
            std::vector<double> earlier, current, ratios;
            for (std::size_t r = 0; r < rounds; ++r) {
                double e, c;
                // Swapping keeps either decoder from always having the place after the other,
                // where caches and clock speed may differ.
                if (r % 2 == 0) {
                    e = seconds(qv_paired_earlier, packed, *data, out, order);
                    c = seconds(qv_paired_current, packed, *data, out, order);
                } else {
                    c = seconds(qv_paired_current, packed, *data, out, order);
                    e = seconds(qv_paired_earlier, packed, *data, out, order);
                }
                // Decimal megabytes: 6,291,456 bytes are about 6.29 MB, so 0.5 s gives about 12.6
                // MB/s.
                const double mb = static_cast<double>(data->size()) / 1e6;
                earlier.push_back(mb / e);
                current.push_back(mb / c);
                // Times are divided the other way round from speeds, so above 1 still favours the
                // current decoder: 0.5 s over 0.4 s is 1.25.
                ratios.push_back(e / c);
            }
            std::printf("| %s | %u | %.1f | %.1f | %.3f |\n", name, order,
                        qv::bench::median(earlier), qv::bench::median(current),
                        qv::bench::median(ratios));
            // Shows each row as soon as it is ready, even when the output goes to a pipe or a
            // file.
            std::fflush(stdout);
        }
    }
}
