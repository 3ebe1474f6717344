/*
 * Generates byte buffers from a size and a seed: prose, x86-like instructions, installed programs,
 * random bytes and long runs. Each call seeds its own TestRandom, so calls share no state and
 * equal arguments give equal bytes, except that makeExecutableData also depends on the files of
 * the machine. Generators that append whole pieces overshoot the size and then cut, so the last
 * piece may be incomplete. The order of random draws shapes the output: adding or removing one
 * changes what follows it.
 */
#include "tests/support/test_data.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qv::test {

namespace {

// Order matters, since makeTextData favours the front of the list. Each word must start with a
// lowercase ASCII letter, because capitalising it is plain arithmetic on the first character.
const char* const Words[] = {
    "the",
    "of",
    "and",
    "to",
    "in",
    "a",
    "is",
    "that",
    "for",
    "it",
    "as",
    "was",
    "with",
    "be",
    "by",
    "on",
    "not",
    "he",
    "this",
    "are",
    "or",
    "his",
    "from",
    "at",
    "which",
    "but",
    "have",
    "an",
    "had",
    "they",
    "you",
    "were",
    "their",
    "one",
    "all",
    "we",
    "can",
    "her",
    "has",
    "there",
    "been",
    "if",
    "more",
    "when",
    "will",
    "would",
    "who",
    "so",
    "no",
    "time",
    "people",
    "year",
    "way",
    "day",
    "thing",
    "man",
    "world",
    "life",
    "hand",
    "part",
    "child",
    "eye",
    "woman",
    "place",
    "work",
    "week",
    "case",
    "point",
    "number",
    "group",
    "problem",
    "fact",
    "decoder",
    "archive",
    "stream",
    "folder",
    "buffer",
    "window",
    "symbol",
    "range",
    "between",
    "through",
    "during",
    "without",
    "against",
    "among",
    "under",
    "around",
    "quickly",
    "slowly",
    "always",
    "never",
    "often",
    "sometimes",
    "perhaps",
    "indeed",
    "important",
    "different",
    "following",
    "possible",
    "available",
    "particular",
    "information",
    "development",
    "government",
    "experience",
    "understanding",
};
constexpr std::uint32_t WordCount = sizeof Words / sizeof Words[0];

// Appends after whatever `out` already holds, which must not exceed `size`, or the final resize
// would cut into it. `kind` is drawn from 16 values, so each branch's share is its width in
// sixteenths: calls 3, jumps 1.
void appendSynthetic(std::vector<std::uint8_t>& out, std::size_t size, TestRandom& rng) {
    // A few "functions" reused with variations, as real code repeats idioms.
    while (out.size() < size) {
        const std::uint32_t kind = rng.below(16);
        const std::uint32_t here = static_cast<std::uint32_t>(out.size());
        auto put32 = [&](std::uint32_t v) {
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        if (kind < 3) {  // call rel32 to one of a set of targets
            const std::uint32_t target = (rng.below(64) * 0x140u) & 0xFFFFF;
            out.push_back(0xE8);
            // A rel32 counts from the end of the 5-byte instruction. Target 0x140 called from
            // offset 0x10 stores 0x12B; a backward call wraps to the two's complement form. Calls
            // to one target thus differ in bytes by position, which a branch converter can undo.
            put32(target - (here + 5));
        } else if (kind < 4) {  // jmp rel32
            out.push_back(0xE9);
            // Gives distances from -2048 to 2047, the negative ones by unsigned wraparound.
            put32(static_cast<std::uint32_t>(rng.below(4096)) - 2048u);
        } else if (kind < 7) {  // mov reg, [reg + disp8]
            out.push_back(0x48);
            out.push_back(0x8B);
            out.push_back(static_cast<std::uint8_t>(0x40 + rng.below(64)));
            out.push_back(static_cast<std::uint8_t>(rng.below(16) * 8));
        } else if (kind < 9) {  // mov reg, imm32 (small)
            out.push_back(static_cast<std::uint8_t>(0xB8 + rng.below(8)));
            put32(rng.below(256));
        } else if (kind < 10) {  // prologue
            const std::uint8_t p[] = {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56};
            out.insert(out.end(), p, p + sizeof p);
        } else if (kind < 11) {  // epilogue and padding
            const std::uint8_t p[] = {0x5D, 0xC3, 0x0F, 0x1F, 0x44, 0x00, 0x00, 0x90};
            // Takes 2 to 8 bytes of the array: the first two are always present, followed by up to
            // six of padding. A larger bound would read past its end.
            out.insert(out.end(), p, p + 2 + rng.below(7));
        } else if (kind < 13) {  // test/jcc short
            out.push_back(0x85);
            out.push_back(static_cast<std::uint8_t>(0xC0 + rng.below(64)));
            out.push_back(static_cast<std::uint8_t>(0x70 + rng.below(16)));
            out.push_back(static_cast<std::uint8_t>(rng.below(128)));
        } else {  // add/sub/cmp reg, reg
            const std::uint8_t ops[] = {0x01, 0x29, 0x39, 0x31, 0x21, 0x09};
            out.push_back(0x48);
            out.push_back(ops[rng.below(6)]);
            out.push_back(static_cast<std::uint8_t>(0xC0 + rng.below(64)));
        }
    }
    out.resize(size);
}

}  // namespace

std::vector<std::uint8_t> makeTextData(std::size_t size, std::uint32_t seed) {
    TestRandom rng(seed);
    std::vector<std::uint8_t> out;
    out.reserve(size + 32);
    std::uint32_t wordsInSentence = 0;
    std::uint32_t lineLength = 0;
    bool capital = true;
    while (out.size() < size) {
        // Skewed choice: the square of a uniform value favours early words.
        const std::uint32_t u = rng.below(WordCount);
        // With 107 words, u from 0 to 10 all give index 0, while u = 53 gives 26. The product fits
        // 32 bits as long as the list stays below 65536 words.
        const std::uint32_t index = (u * u) / WordCount;
        std::string word = Words[index];
        if (capital) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        capital = false;
        out.insert(out.end(), word.begin(), word.end());
        lineLength += static_cast<std::uint32_t>(word.size());
        ++wordsInSentence;
        // A sentence has at least five words; after that each word ends it with a chance of one in
        // ten.
        if (wordsInSentence > 4 && rng.below(10) == 0) {
            out.push_back(rng.below(8) == 0 ? '?' : '.');
            wordsInSentence = 0;
            capital = true;
        } else if (rng.below(14) == 0) {
            out.push_back(',');
        }
        // The limit is drawn anew after each word, between 60 and 71. A blank line can follow only
        // where a sentence has just ended.
        if (lineLength > 60 + rng.below(12)) {
            out.push_back('\n');
            if (capital && rng.below(6) == 0) out.push_back('\n');
            lineLength = 0;
        } else {
            out.push_back(' ');
            ++lineLength;
        }
    }
    out.resize(size);
    return out;
}

std::vector<std::uint8_t> makeSyntheticX86(std::size_t size, std::uint32_t seed) {
    // Each generator adds its own offset to the seed, so the same seed doesn't give them the same
    // random sequence.
    TestRandom rng(seed + 7);
    std::vector<std::uint8_t> out;
    out.reserve(size + 16);
    appendSynthetic(out, size, rng);
    return out;
}

std::vector<std::uint8_t> makeExecutableData(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> out;
    out.reserve(size);
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // With the error code form, a directory that can't be opened yields no entries instead of
    // throwing, and the synthetic fallback fills the buffer.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/bin", ec)) {
        if (entry.is_regular_file(ec) && !entry.is_symlink(ec) && entry.file_size(ec) > 4096)
            files.push_back(entry.path());
    }
    // Directory iteration has no specified order, so sorting is what makes the choice of files
    // repeatable.
    std::sort(files.begin(), files.end());
    // Start at a seed-dependent file so different seeds give different data.
    const std::size_t first = files.empty() ? 0 : seed % files.size();
    // Wraps around the list and visits each file at most once. A file that can't be read adds no
    // bytes and the next one follows.
    for (std::size_t k = 0; k < files.size() && out.size() < size; ++k) {
        std::ifstream in(files[(first + k) % files.size()], std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        const std::size_t take = std::min(bytes.size(), size - out.size());
        out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    }
    if (out.size() < size) {
        TestRandom rng(seed + 11);
        appendSynthetic(out, size, rng);
    }
    return out;
}

std::vector<std::uint8_t> makeRandomData(std::size_t size, std::uint32_t seed) {
    TestRandom rng(seed + 3);
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(rng.next());
    return out;
}

std::vector<std::uint8_t> makeRunData(std::size_t size, std::uint32_t seed) {
    TestRandom rng(seed + 5);
    std::vector<std::uint8_t> out;
    out.reserve(size + 4096);
    while (out.size() < size) {
        // The space after \xFF also ends the hex escape; an "a" directly behind it would be taken
        // as another digit. The five characters match the bound of 5.
        const std::uint8_t value = static_cast<std::uint8_t>("\0\xFF a\n"[rng.below(5)]);
        // One run in four may reach 4000 bytes, the others 300, and the added 1 rules out empty
        // runs.
        out.insert(out.end(), 1 + rng.below(rng.below(4) == 0 ? 4000 : 300), value);
        const std::uint32_t noise = rng.below(6);
        for (std::uint32_t i = 0; i < noise; ++i)
            out.push_back(static_cast<std::uint8_t>(rng.next()));
    }
    out.resize(size);
    return out;
}

}  // namespace qv::test
