/*
 * Builds archives of repeating content and computes their checksums without producing all the
 * unpacked bytes. The stream builder encodes at most three chunks, the first, one middle and the
 * last, and repeats the middle one as often as the size needs. Checksums treat the CRC over a run
 * of bytes as a step that can be joined with others and doubled. periodicArchive combines the two
 * and adds the folder and entry descriptions.
 */
#include "tests/support/periodic_folder.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "crc/crc32.h"
#include "tests/support/lzma_test_encoder.h"

namespace qv::test {

namespace {

// CRC arithmetic over GF(2) modulo the reflected polynomial: bit 31 holds the
// coefficient of x^0. Appending n zero bytes to a running CRC multiplies it by
// x^(8n), and a running CRC is affine in its start value.
constexpr std::uint32_t Polynomial = 0xEDB88320u;
constexpr std::uint32_t One = 0x80000000u;

// Walks a from x^0 upwards while b is multiplied by x each round, and adds up the values of b that
// a's bits select. With a equal to One the result is b.
std::uint32_t multiplyMod(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t mask = One; mask != 0; mask >>= 1) {
        if ((a & mask) != 0) product ^= b;
        // Bit 0 is the coefficient of x^31, so shifting it out gives x^32, which the polynomial
        // folds back in.
        b = (b & 1u) != 0 ? (b >> 1) ^ Polynomial : b >> 1;
    }
    return product;
}

// x^(8 * byteCount) modulo the polynomial.
std::uint32_t zeroBytesFactor(std::uint64_t byteCount) {
    // Square and multiply: power runs through x^8, x^16, x^32 and so on. For 5 bytes, binary 101,
    // the result is x^8 times x^32, which is x^40; for 0 bytes it stays One.
    std::uint32_t result = One;
    std::uint32_t power = One >> 8;
    for (; byteCount != 0; byteCount >>= 1) {
        if ((byteCount & 1u) != 0) result = multiplyMod(result, power);
        power = multiplyMod(power, power);
    }
    return result;
}

// The running CRC after some bytes, as a function of the CRC before them:
// crc -> crc * factor + offset.
struct CrcStep {
    std::uint32_t factor = One;
    std::uint32_t offset = 0;
};

// Putting first into second gives (crc * f1 + o1) * f2 + o2, so the offset of first also passes
// through the factor of second.
CrcStep thenStep(const CrcStep& first, const CrcStep& second) {
    return {multiplyMod(first.factor, second.factor),
            multiplyMod(first.offset, second.factor) ^ second.offset};
}

std::uint32_t applyStep(const CrcStep& step, std::uint32_t crc) {
    return multiplyMod(crc, step.factor) ^ step.offset;
}

// One chunk of the stream: `size` bytes starting at a multiple of 16, the
// first chunk with the 16 literals that the rest repeat.
Bytes encodeChunk(LzmaTestEncoder& encoder, const PeriodicContent& content, std::uint32_t size,
                  bool first) {
    std::uint32_t left = size;
    std::uint32_t at = 0;
    if (first) {
        for (; at < 16 && left != 0; ++at, --left) encoder.literal(content.pattern[at]);
    }
    bool matched = false;
    while (left >= 2) {
        std::uint32_t length = std::min<std::uint32_t>(273, left);
        // With 274 left, 272 are taken and 2 remain, the shortest length a match can have.
        if (left - length == 1) --length;  // never leave a single byte
        if (matched)
            encoder.repeat(0, length);
        else
            encoder.match(15, length);
        matched = true;
        left -= length;
        at += length;
    }
    // Reached only when a single byte was left before the loop, as in a first chunk of 17 bytes,
    // whose last byte is pattern[0].
    if (left == 1) encoder.literal(content.pattern[at % 16]);
    return encoder.flush();
}

}  // namespace

void periodicFill(const PeriodicContent& content, std::uint64_t offset, std::uint8_t* out,
                  std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) out[i] = content.pattern[(offset + i) % 16];
}

Bytes periodicBytes(const PeriodicContent& content, std::uint64_t offset, std::size_t size) {
    Bytes bytes(size);
    periodicFill(content, offset, bytes.data(), size);
    return bytes;
}

std::uint32_t periodicCrc(const PeriodicContent& content, std::uint64_t offset,
                          std::uint64_t size) {
    crcGenerateTables();
    std::uint32_t crc = 0xFFFFFFFFu;
    std::uint8_t piece[16];
    // Bytes up to the next multiple of 16: offset 5 gives 11, offset 32 gives 0. Whatever follows
    // starts at pattern[0].
    const std::uint64_t head = std::min<std::uint64_t>(size, (16 - offset % 16) % 16);
    periodicFill(content, offset, piece, head);
    crc = crcUpdate(crc, piece, head);
    const std::uint64_t rest = size - head;
    CrcStep period{zeroBytesFactor(16), crcUpdate(0, content.pattern.data(), 16)};
    CrcStep periods{};
    // The step doubles with each bit, so 5 periods are joined as 1 + 4. The order of joining is
    // free because these are all powers of one step.
    for (std::uint64_t count = rest / 16; count != 0; count >>= 1) {
        if ((count & 1u) != 0) periods = thenStep(periods, period);
        period = thenStep(period, period);
    }
    crc = applyStep(periods, crc);
    return ~crcUpdate(crc, content.pattern.data(), rest % 16);
}

std::uint32_t crcConcat(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t sizeB) {
    // Works on finished CRCs: the inversions at the start and end of both parts cancel out.
    return multiplyMod(crcA, zeroBytesFactor(sizeB)) ^ crcB;
}

std::uint8_t lzma2DictionaryByte(std::uint32_t size) {
    for (std::uint8_t d = 0; d < 40; ++d) {
        // Even d gives a power of two, odd d three times one: 0 is 4 KiB, 1 is 6 KiB, 16 is 1 MiB.
        if ((static_cast<std::uint64_t>(2 | (d & 1u)) << (d / 2 + 11)) == size) return d;
    }
    assert(false && "not an LZMA2 dictionary size");
    return 0;
}

Bytes periodicLzma2(const PeriodicContent& content, std::uint64_t size) {
    assert(size >= 1);
    LzmaTestEncoder encoder({.lc = 0, .lp = 0, .pb = 0, .dictionarySize = 1u << 22});
    const std::uint8_t properties = encoder.propertiesByte();
    Bytes out;
    const auto firstSize =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(size, PeriodicChunkSize));
    appendLzmaChunk(out, 3, firstSize, encodeChunk(encoder, content, firstSize, true), properties);
    std::uint64_t left = size - firstSize;
    if (left >= PeriodicChunkSize) {
        // The copies made below never enter the encoder's history. The last chunk still fits,
        // since matches reach back just 16 bytes and a full chunk is a multiple of 16.
        encoder.resetState();
        Bytes chunk;
        appendLzmaChunk(chunk, 1, PeriodicChunkSize,
                        encodeChunk(encoder, content, PeriodicChunkSize, false), properties);
        // A size of 5 MiB gives the first chunk, one copy here and a last chunk of 1 MiB.
        const std::uint64_t copies = left / PeriodicChunkSize;
        out.reserve(out.size() + copies * chunk.size() + 64);
        for (std::uint64_t i = 0; i < copies; ++i)
            out.insert(out.end(), chunk.begin(), chunk.end());
        left -= copies * PeriodicChunkSize;
    }
    if (left != 0) {
        encoder.resetState();
        const auto lastSize = static_cast<std::uint32_t>(left);
        appendLzmaChunk(out, 1, lastSize, encodeChunk(encoder, content, lastSize, false),
                        properties);
    }
    out.push_back(0x00);
    return out;
}

std::string periodicEntryName(std::size_t index) {
    // Appended in two steps: a concatenation trips a false -Wrestrict in GCC 12
    // at -O3.
    std::string name = "e";
    name += std::to_string(index);
    return name;
}

ArchiveDesc periodicArchive(const PeriodicFolderPlan& plan) {
    std::uint64_t total = 0;
    for (const std::uint64_t size : plan.entrySizes) total += size;
    if (total != plan.folderSize || plan.entrySizes.empty()) std::abort();

    ArchiveDesc archive;
    archive.packedArea = periodicLzma2(plan.content, plan.folderSize);

    FolderDesc folder;
    folder.coders = {makeCoder(MethodBytesLzma2, Bytes{lzma2DictionaryByte(plan.dictionarySize)})};
    folder.outputSizes = {plan.folderSize};
    if (plan.folderCrc) folder.crc = periodicCrc(plan.content, 0, plan.folderSize);

    SubstreamsDesc substreams;
    const std::size_t count = plan.entrySizes.size();
    substreams.counts = std::vector<std::uint64_t>{count};
    // The last size is left out because it follows from the folder size: 10, 20 and 30 in a folder
    // of 60 store 10 and 20.
    substreams.sizes =
        std::vector<std::uint64_t>(plan.entrySizes.begin(), plan.entrySizes.end() - 1);
    // A lone entry spans the whole folder, so the folder CRC already covers it.
    if (plan.entryCrcs && !(plan.folderCrc && count == 1)) {
        CrcList crcs;
        std::uint64_t offset = 0;
        for (const std::uint64_t size : plan.entrySizes) {
            crcs.push_back(periodicCrc(plan.content, offset, size));
            offset += size;
        }
        substreams.crcs = std::move(crcs);
    }

    StreamsDesc streams;
    streams.packedStreams = PackedStreamsDesc{.sizes = {archive.packedArea.size()}};
    streams.folders = FoldersDesc{.folders = {folder}};
    streams.substreams = std::move(substreams);

    EntryListDesc entries;
    for (std::size_t i = 0; i < count; ++i)
        entries.entries.push_back({.name = utf16FromUtf8(periodicEntryName(i))});

    archive.header.mainStreams = std::move(streams);
    archive.header.entryList = std::move(entries);
    return archive;
}

}  // namespace qv::test
