// Headers of a few hundred bytes that claim the largest count or size a field
// allows: qvdec lists and tests them in little memory and time, plain or
// packed (where the parse sees only the declared decoded size up front), and
// opening them asks the allocators for little more than the header holds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/archive_open.h"
#include "crc/crc32.h"
#include "tests/support/archive_writer.h"
#include "tests/support/cli_runner.h"
#include "tests/support/folder_encoders.h"
#include "tests/support/measured_run.h"
#include "tests/support/memory_input.h"
#include "tests/support/test_allocators.h"

namespace {

using namespace qv::test;

constexpr std::uint64_t MaxCount = 0x3FFFFFF;  // the largest count the reader takes

// A Copy folder of 16 bytes, as a folder record and its output size.
void writeCopyFolder(HeaderWriter& w) {
    w.id(PropertyId::Folders).id(PropertyId::FolderRecords).number(1).externalByte();
    w.number(1).byte(0x01).byte(0x00);  // one coder, method Copy
    w.id(PropertyId::OutputSizes).number(16).id(PropertyId::End);
}

struct HostileCase {
    const char* name;
    std::function<void(HeaderWriter&)> body;  // after the Header id
};

std::vector<HostileCase> hostileCases() {
    return {
        {"packed stream count",
         [](HeaderWriter& w) {
             w.id(PropertyId::MainStreams).id(PropertyId::PackedStreams).number(0).number(MaxCount);
             w.id(PropertyId::Sizes);
             for (int i = 0; i < 200; ++i) w.number(1);
         }},
        {"folder count",
         [](HeaderWriter& w) {
             w.id(PropertyId::MainStreams).id(PropertyId::Folders).id(PropertyId::FolderRecords);
             w.number(MaxCount).externalByte();
             for (int i = 0; i < 100; ++i) w.number(1).byte(0x01).byte(0x00);
         }},
        {"coder properties size",
         [](HeaderWriter& w) {
             w.id(PropertyId::MainStreams).id(PropertyId::Folders).id(PropertyId::FolderRecords);
             w.number(1).externalByte().number(1).byte(0x21).byte(0x21).number(0xFFFFFFFFu);
             w.raw(Bytes(200, 0x5D));
         }},
        {"substream count",
         [](HeaderWriter& w) {
             w.id(PropertyId::MainStreams).id(PropertyId::PackedStreams).number(0).number(1);
             w.id(PropertyId::Sizes).number(16).id(PropertyId::End);
             writeCopyFolder(w);
             w.id(PropertyId::Substreams).id(PropertyId::SubstreamCounts).number(MaxCount);
             w.id(PropertyId::Sizes);
             for (int i = 0; i < 200; ++i) w.number(0);
         }},
        {"entry count",
         [](HeaderWriter& w) {
             w.id(PropertyId::EntryList).number(MaxCount);
             w.id(PropertyId::NoStreamFlags).number(200).raw(Bytes(200, 0xFF));
         }},
        {"entry count with all-defined times",
         [](HeaderWriter& w) {
             w.id(PropertyId::EntryList).number(MaxCount);
             w.id(PropertyId::ModifiedTimes).number(200).byte(1).externalByte();
             w.raw(Bytes(200, 0));
         }},
        {"names size",
         [](HeaderWriter& w) {
             w.id(PropertyId::EntryList).number(1);
             w.id(PropertyId::EntryNames).number(0xFFFFFFFFu).externalByte();
             w.raw(Bytes(200, 'a'));
         }},
        // Within what a packed header of 4 GiB declares.
        {"names size below the header's",
         [](HeaderWriter& w) {
             w.id(PropertyId::EntryList).number(1);
             w.id(PropertyId::EntryNames).number(0xFFFFFF00u).externalByte();
             w.raw(Bytes(200, 'a'));
         }},
        {"coder properties size below the header's",
         [](HeaderWriter& w) {
             w.id(PropertyId::MainStreams).id(PropertyId::Folders).id(PropertyId::FolderRecords);
             w.number(1).externalByte().number(1).byte(0x21).byte(0x21).number(0xFFFFFF00u);
             w.raw(Bytes(200, 0x5D));
         }},
        {"entry count over few substreams",
         [](HeaderWriter& w) {
             w.id(PropertyId::MainStreams).id(PropertyId::PackedStreams).number(0).number(1);
             w.id(PropertyId::Sizes).number(16).id(PropertyId::End);
             writeCopyFolder(w);
             w.id(PropertyId::End);
             w.id(PropertyId::EntryList).number(MaxCount);
             w.id(PropertyId::EntryNames).number(201).externalByte().raw(Bytes(200, 'b'));
         }},
    };
}

// The header as written, or packed into an LZMA2 folder that declares the
// largest decoded size: its bytes come out, then the stream ends early.
Bytes hostileArchive(const HostileCase& c, bool packed) {
    HeaderWriter w;
    w.id(PropertyId::Header);
    c.body(w);
    ArchiveDesc desc;
    desc.plainHeader = w.out;
    desc.packedArea = Bytes(16, 0x11);
    if (packed) {
        HeaderPacking packing;
        packing.encoder = lzma2FolderEncoder();
        packing.folderCrc = false;
        packing.adjust = [](StreamsDesc& streams) {
            streams.folders->folders[0].outputSizes[0] = 0xFFFFFFFFu;
        };
        desc.headerPacking = packing;
    }
    return encodeArchive(desc);
}

void expectSmallAndQuick(bool packed) {
    TempDir work;
    for (const HostileCase& c : hostileCases()) {
        SCOPED_TRACE(c.name);
        const Bytes archive = hostileArchive(c, packed);
        EXPECT_LT(archive.size(), 1000u);
        writeFile(work.path() / "h.qv", archive);
        for (const char* command : {"l", "t"}) {
            SCOPED_TRACE(command);
            const MeasuredRun run = runQvdecMeasured({command, "h.qv"}, work.path());
            EXPECT_NE(run.result.afterBanner.find("ERROR"), std::string::npos) << run.result.output;
            EXPECT_LT(run.peakResidentBytes, 64u << 20);
            EXPECT_LT(run.seconds, 1.0);
        }
    }
}

TEST(HostileCounts, PlainHeadersStaySmallAndQuick) {
    expectSmallAndQuick(false);
}

// A packed header declares 4 GiB but its stream ends after a few hundred
// bytes: a count is believed only once the bytes that must follow it have
// been decoded.
TEST(HostileCounts, PackedHeadersStaySmallAndQuick) {
    expectSmallAndQuick(true);
}

// Resident memory does not show a block that is reserved but never filled,
// so the allocators are counted: a packed header's bytes are held as they are
// decoded, not as many as a count or size asks for (its folder's 8 MiB
// dictionary is most of what is allowed here).
TEST(HostileCounts, OpeningReservesOnlyWhatTheHeaderHolds) {
    qv::crcGenerateTables();
    for (const bool packed : {false, true}) {
        for (const HostileCase& c : hostileCases()) {
            SCOPED_TRACE(std::string(c.name) + (packed ? ", packed" : ", plain"));
            CountingAllocator mainAllocator;
            CountingAllocator tempAllocator;
            MemoryReader reader(hostileArchive(c, packed));
            qv::ArchiveDatabase database;
            qv::archiveDbInit(database);
            EXPECT_NE(qv::archiveOpen(database, reader.input(), mainAllocator.allocator(),
                                      tempAllocator.allocator()),
                      qv::ResultCode::Ok);
            EXPECT_LT(mainAllocator.peak + tempAllocator.peak, 16u << 20);
            EXPECT_TRUE(mainAllocator.balanced());
            EXPECT_TRUE(tempAllocator.balanced());
        }
    }
}

}  // namespace
