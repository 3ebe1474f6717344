// Each coded seed archive extracts, through the whole reader, to exactly the
// entries it was built from: the folder encoders and every coder graph agree
// with the decoders end to end.
#include "tests/fuzz_corpus/archive_seeds.h"

#include <gtest/gtest.h>

#include "tests/support/archive_harness.h"

namespace {

using namespace qv::test;

TEST(ArchiveSeeds, EveryCoderGraphExtractsToItsEntries) {
    for (const ArchiveSeed& seed : codedArchiveSeeds()) {
        SCOPED_TRACE(seed.fileName);
        const ArchiveRun run = openAndExtractAll(seed.archive);
        ASSERT_EQ(run.result, qv::ResultCode::Ok);
        ASSERT_EQ(run.entries.size(), seed.entries.size());
        for (std::size_t i = 0; i < seed.entries.size(); ++i) {
            const SeedEntry& expected = seed.entries[i];
            EXPECT_EQ(run.entries[i].name, utf16FromUtf8(expected.name));
            EXPECT_EQ(run.entries[i].isDirectory, expected.isDirectory);
            EXPECT_EQ(run.entries[i].data, expected.content) << expected.name;
        }
    }
}

}  // namespace
