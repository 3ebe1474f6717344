// Truncated and corrupted archives must end in a failure code, never in a
// crash or an out-of-bounds access (the sanitizer build runs these too).
#include <gtest/gtest.h>

#include "tests/support/archive_harness.h"
#include "tests/support/archive_writer.h"
#include "tests/support/sample_archives.h"

namespace {

using qv::ResultCode;
using namespace qv::test;

// Two folders, with CRCs on entries and on folders, so that a changed byte in packed data, header
// or signature header meets some check. The byte-by-byte test below depends on this: without the
// CRCs a changed content byte would pass unseen.
Bytes guardedArchive() {
    ArchiveBuilder b;
    b.setCrcMode(CrcMode::Both)
        .addFile("d/one", bytesOf("first file content"), {.modificationTime = 5})
        .addEmptyFile("d/empty")
        .addDirectory("d")
        .addFile(u"\u00e9t\u00e9", Bytes(300, 'x'), {.attributes = 0x10})
        .startFolder()
        .addFile("two", bytesOf("second folder"));
    return b.build();
}

TEST(ArchiveRobustness, EveryTruncationFails) {
    // A packed header takes another path through the open than the plain one of guardedArchive, so
    // both are cut at every length.
    ArchiveBuilder packed;
    packed.addFile("p", bytesOf("packed header")).addDirectory("q").packHeader(copyFolderEncoder());
    for (const Bytes& archive : {guardedArchive(), packed.build()}) {
        ASSERT_EQ(openAndExtractAll(archive).result, ResultCode::Ok);
        for (std::size_t length = 0; length < archive.size(); ++length) {
            SCOPED_TRACE(length);
            const ArchiveRun run =
                openAndExtractAll(Bytes(archive.begin(), archive.begin() + length));
            EXPECT_NE(run.result, ResultCode::Ok);
            // Below 32 bytes the signature header itself is incomplete. From 32 on it is whole but
            // the next header, which ends the file, lacks at least its last byte. So 31 gives
            // NotArchive and 32 gives InputEnded.
            EXPECT_EQ(run.result, length < 32 ? ResultCode::NotArchive : ResultCode::InputEnded);
        }
    }
}

TEST(ArchiveRobustness, EveryChangedByteIsCaught) {
    const Bytes archive = guardedArchive();
    const ArchiveRun good = openAndExtractAll(archive);
    ASSERT_EQ(good.result, ResultCode::Ok);
    for (std::size_t i = 0; i < archive.size(); ++i) {
        // The lowest bit, the highest bit and all bits. Xor with a nonzero value always changes
        // the byte, so no round repeats the intact archive.
        for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
            Bytes bad = archive;
            bad[i] = static_cast<std::uint8_t>(bad[i] ^ flip);
            SCOPED_TRACE(testing::Message() << "byte " << i << " xor " << int(flip));
            const ArchiveRun run = openAndExtractAll(bad);
            if (i == 7) {  // the minor version is not examined
                EXPECT_EQ(run.result, ResultCode::Ok);
                continue;
            }
            // No particular code is asked for, because which check fires depends on where the byte
            // lies.
            EXPECT_NE(run.result, ResultCode::Ok);
        }
    }
}

TEST(ArchiveRobustness, SampleArchivesSurviveCorruptionAndSmallBudgets) {
    const std::vector<Bytes> samples = sampleArchives();
    for (std::size_t s = 0; s < samples.size(); ++s) {
        const Bytes& archive = samples[s];
        SCOPED_TRACE(s);
        ASSERT_EQ(openAndExtractAll(archive).result, ResultCode::Ok);
        for (std::size_t i = 0; i < archive.size(); ++i) {
            Bytes bad = archive;
            // Adding 0x33 modulo 256 never gives the same byte back. These samples need not have
            // CRCs everywhere, so even Ok is accepted.
            bad[i] = static_cast<std::uint8_t>(bad[i] + 0x33);
            (void)openAndExtractAll(bad);  // any result, but no fault
        }
        // The archive is intact here, as the assertion above showed, so a small budget may lead to
        // OutOfMemory but must not be reported as damage.
        for (std::uint64_t budget : {0u, 16u, 64u, 256u}) {
            const ResultCode rc = openAndExtractAll(archive, budget).result;
            EXPECT_TRUE(rc == ResultCode::Ok || rc == ResultCode::OutOfMemory);
        }
    }
}

}  // namespace
