/*
 * Produces two kinds of input bytes for tests: generated word-like text, and the contents of
 * binaries found on the machine. The text follows from the size and seed, while the binary sample
 * depends on which of the listed files can be opened. Both functions append whole pieces to a
 * vector and cut the excess at the end.
 */
#include "tests/support/ppmd_sample_data.h"

#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace qv::test {

std::vector<std::uint8_t> makeSampleText(std::size_t size, std::uint32_t seed) {
    static const char* const syllables[] = {"ka", "lo",  "mi",  "ne",  "ru", "sta", "pel", "dor",
                                            "in", "the", "and", "ver", "qu", "ish", "on",  "ex"};
    std::mt19937 rng(seed);
    std::vector<std::string> words;
    for (int i = 0; i < 600; ++i) {
        std::string w;
        const int n = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < n; ++k) w += syllables[rng() % 16];
        if (rng() % 10 == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        words.push_back(w);
    }
    // Small indexes are the likeliest: the mean is about 66, so early words recur often and the
    // rest of the 600 stay rare. The modulo folds draws of 600 or more back into the list.
    std::geometric_distribution<int> pick(0.015);
    std::vector<std::uint8_t> out;
    // The last round adds at most 14 bytes, a 12-letter word plus two, so 32 spare bytes avoid a
    // reallocation.
    out.reserve(size + 32);
    while (out.size() < size) {
        const std::string& w = words[static_cast<std::size_t>(pick(rng)) % words.size()];
        out.insert(out.end(), w.begin(), w.end());
        const unsigned r = rng() % 24;
        if (r == 0) {
            out.push_back('.');
            out.push_back(rng() % 4 == 0 ? '\n' : ' ');
        } else {
            out.push_back(r == 1 ? ',' : ' ');
        }
    }
    out.resize(size);
    return out;
}

std::vector<std::uint8_t> readExecutableSample(std::size_t size) {
    // Shared system files first, so the sample does not change with every
    // build of the program that reads it.
    static const char* const paths[] = {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
                                        "/usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/bin/bash",
                                        "/usr/bin/cmake", "/proc/self/exe"};
    std::vector<std::uint8_t> out;
    for (const char* path : paths) {
        if (out.size() >= size) break;
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        out.insert(out.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (out.size() > size) out.resize(size);
    return out;
}

}  // namespace qv::test
