/*
 * Checks that a folder read as a stream gives the same bytes whatever piece sizes its consumer
 * asks for, and that the memory estimate counts the right dictionary buffer. For the first,
 * archives are built in memory, opened, and pulled to the end three times with different piece
 * sizes. The order is fixed: open the archive, open the stream on its first folder, pull, close
 * the stream, then free the database. The second needs no archive, just a hand-made LZMA folder
 * whose properties carry the dictionary size.
 */
#include "folder/folder_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "archive/archive_open.h"
#include "crc/crc32.h"
#include "folder/folder_decoder.h"
#include "lzma/lzma_decoder.h"
#include "tests/support/archive_writer.h"
#include "tests/support/folder_encoders.h"
#include "tests/support/memory_input.h"
#include "tests/support/test_allocators.h"
#include "tests/support/test_data.h"

namespace {

using qv::ResultCode;
using namespace qv::test;

// Pulls a folder's whole output in pieces of the sizes `pieceSize` gives.
template <typename PieceSize>
ResultCode pullAll(const Bytes& archive, Bytes& out, PieceSize pieceSize) {
    qv::crcGenerateTables();
    MemoryReader reader(archive);
    CountingAllocator allocator;
    qv::ArchiveDatabase db{};
    qv::archiveDbInit(db);
    ResultCode rc =
        qv::archiveOpen(db, reader.input(), allocator.allocator(), allocator.allocator());
    if (rc == ResultCode::Ok) {
        const qv::Folder& folder = db.catalog.folders[0];
        qv::FolderStream stream{};
        rc = qv::folderStreamOpen(stream, folder, db.catalog.packedSizes, reader.input(),
                                  db.packedDataStart, qv::folderOutputSize(folder),
                                  allocator.allocator());
        while (rc == ResultCode::Ok) {
            const std::uint8_t* data = nullptr;
            // `size` goes in as the amount wanted and comes back as the amount given. Ok with size
            // 0 marks the end, so `pieceSize` must not ask for 0 bytes.
            std::size_t size = pieceSize();
            rc = qv::sourcePull(stream.ops, data, size);
            if (rc != ResultCode::Ok || size == 0) break;
            // The bytes are copied out before the next pull, so nothing depends on how long the
            // source keeps them.
            out.insert(out.end(), data, data + size);
        }
        // Runs even when opening the stream failed, just as the database is freed even when
        // opening the archive failed. Both therefore start from zeroed structures.
        qv::folderStreamClose(stream);
    }
    qv::archiveDbFree(db, allocator.allocator());
    // Can only be judged here, after both the stream and the database have given back their
    // memory.
    EXPECT_TRUE(allocator.balanced());
    return rc;
}

// Every graph's stream gives the same bytes however its consumer cuts it:
// one byte at a time, small random pieces and whole stage pieces.
TEST(FolderStream, AnyPiecesGiveTheSameOutput) {
    const Bytes code = makeExecutableData(200'000, 9);

    const struct {
        const char* name;
        FolderEncoder encoder;
    } cases[] = {
        {"copy", copyFolderEncoder()},
        {"lzma, ring of 4 KiB", lzmaFolderEncoder({.dictionarySize = 4096})},
        {"lzma2, ring of 4 KiB", lzma2FolderEncoder({.dictionarySize = 4096})},
        {"ppmd", ppmdFolderEncoder(8, 1u << 16)},
        {"x86 then lzma2", branchFolderEncoder(OracleBranch::X86, OracleCoder::Lzma2)},
        {"arm then lzma", branchFolderEncoder(OracleBranch::Arm, OracleCoder::Lzma1)},
        {"bcj2 over lzma", bcj2FolderEncoder(lzmaFolderEncoder({.dictionarySize = 4096}))},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveBuilder builder;
        builder.setEncoder(c.encoder).addFile("code", code);
        const Bytes archive = builder.build();
        std::mt19937 random(7);
        const auto oneByte = [] { return std::size_t{1}; };
        // Sizes run from 1 to 700. The generator is captured by reference, so it moves on from
        // piece to piece, and its fixed seed repeats the cuts on each run.
        const auto smallPieces = [&random] { return std::size_t{1} + random() % 700; };
        const auto wholePieces = [] { return qv::StagePieceSize; };
        Bytes byBytes;
        Bytes bySmall;
        Bytes byWhole;
        ASSERT_EQ(pullAll(archive, byBytes, oneByte), ResultCode::Ok);
        ASSERT_EQ(pullAll(archive, bySmall, smallPieces), ResultCode::Ok);
        ASSERT_EQ(pullAll(archive, byWhole, wholePieces), ResultCode::Ok);
        EXPECT_EQ(byBytes, code);
        EXPECT_EQ(bySmall, code);
        EXPECT_EQ(byWhole, code);
    }
}

// A ring holds the dictionary and LzmaRingSlack bytes more, within 32 bits,
// and a folder smaller than that is held whole; the estimate counts the same.
TEST(FolderStream, MemoryEstimateCountsTheRing) {
    struct Case {
        std::uint32_t dictionarySize;
        std::uint64_t outputSize;
        std::uint64_t buffer;  // the dictionary buffer the estimate must count
    };

    // With 8 GiB of output the ring decides: 1 MiB plus the slack. An output of 1 MiB + 10, or of
    // 1000 bytes, is smaller than that ring and is counted as it is. For the two largest
    // dictionaries the sum would pass 32 bits, so the buffer stops at 0xFFFFFFFF.
    const Case cases[] = {
        {1u << 20, std::uint64_t{8} << 30, (1u << 20) + qv::LzmaRingSlack},
        {1u << 20, (1u << 20) + 10, (1u << 20) + 10},
        {1u << 20, 1000, 1000},
        {0xFFFFFFFFu, std::uint64_t{8} << 30, 0xFFFFFFFFu},
        {0xFFFFFFF0u, std::uint64_t{8} << 30, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dictionarySize << " " << c.outputSize);
        // After the first byte come the four bytes of the dictionary size, lowest first: 1 MiB is
        // 00 00 10 00.
        std::uint8_t props[5] = {0x5D, static_cast<std::uint8_t>(c.dictionarySize),
                                 static_cast<std::uint8_t>(c.dictionarySize >> 8),
                                 static_cast<std::uint8_t>(c.dictionarySize >> 16),
                                 static_cast<std::uint8_t>(c.dictionarySize >> 24)};
        qv::CoderInfo coder{.inputCount = 1,
                            .outputCount = 1,
                            .methodId = qv::MethodLzma,
                            .properties = {props, 5}};
        std::uint32_t packedInput = 0;
        std::uint64_t outputSize = c.outputSize;
        qv::Folder folder{};
        folder.coders = &coder;
        folder.coderCount = 1;
        folder.packedStreamInputs = &packedInput;
        folder.packedStreamCount = 1;
        folder.outputSizes = &outputSize;
        // 0x5D is 93 = (2 * 5 + 0) * 9 + 3, which means lc 3, lp 0 and pb 2. The count depends on
        // lc + lp, hence the 3, and each probability takes two bytes.
        const std::uint64_t probabilities = 2 * qv::lzmaProbabilityCount(3);
        // An output size of 0 needs no dictionary buffer, so that estimate is the fixed part. The
        // two estimates must differ by exactly `c.buffer`.
        EXPECT_EQ(qv::folderStreamMemory(folder, c.outputSize) - probabilities - c.buffer,
                  qv::folderStreamMemory(folder, 0) - probabilities);
    }
}

}  // namespace
