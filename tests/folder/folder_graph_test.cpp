/*
 * Checks which coder graphs a folder may have and how decoding a folder ends when sizes, input or
 * memory do not fit. A fixture of vectors builds the folder records by hand, so a test can bend a
 * single index or method and leave the rest valid. The tests then pass the record to the graph
 * check or to the full decoder, with an in-memory reader and a counting allocator that show what
 * was read and whether each allocation was released. Expected results separate refused graphs, bad
 * data, input that ends early, reader errors and lack of memory.
 */
#include <gtest/gtest.h>

#include <vector>

#include "folder/folder_decoder.h"
#include "tests/support/folder_encoders.h"
#include "tests/support/memory_input.h"
#include "tests/support/test_allocators.h"
#include "tests/support/test_data.h"

namespace {

using qv::ResultCode;

// A folder record backed by vectors, for graph checks without a header.
struct FolderFixture {
    std::vector<qv::CoderInfo> coders;
    // Each pair names an input first and then the output that feeds it. Both are numbered across
    // the whole folder, in coder order.
    std::vector<qv::BindPair> bindPairs;
    // Entry i is the number of the input that packed stream i feeds.
    std::vector<std::uint32_t> packedInputs;
    std::vector<std::uint64_t> outputSizes;

    // The record only points into the vectors. The fixture must outlive it, and adding or removing
    // elements afterwards can leave it with stale pointers or counts; changing an element in place
    // is fine and shows through.
    qv::Folder folder() {
        qv::Folder f{};
        f.coders = coders.data();
        f.coderCount = static_cast<std::uint32_t>(coders.size());
        f.bindPairs = bindPairs.data();
        f.bindPairCount = static_cast<std::uint32_t>(bindPairs.size());
        f.packedStreamInputs = packedInputs.data();
        f.packedStreamCount = static_cast<std::uint32_t>(packedInputs.size());
        f.outputSizes = outputSizes.data();
        return f;
    }
};

qv::CoderInfo coder(qv::MethodId id, std::uint32_t in = 1, std::uint32_t out = 1) {
    return qv::CoderInfo{.inputCount = in, .outputCount = out, .methodId = id, .properties = {}};
}

// The one packed stream feeds input 0. The output size starts at 0, and tests that need a real one
// set it.
FolderFixture single(qv::MethodId id) {
    return {{coder(id)}, {}, {0}, {0}};
}

// The pair {1, 0} feeds the filter's input, number 1, from the primary coder's output, number 0.
// The packed stream goes to the primary coder.
FolderFixture filtered(qv::MethodId primary, qv::MethodId filter) {
    return {{coder(primary), coder(filter)}, {{1, 0}}, {0}, {0, 0}};
}

// The LZMA coders own inputs 0 to 2, and BCJ2 owns 3 to 6 for main, call, jump and range coded
// data. The pairs connect jump (5) to output 0, call (4) to output 1 and main (3) to output 2. The
// packed streams therefore come in the order main, range coded, call, jump, with the range coded
// one going straight to input 6.
FolderFixture bcj2Graph() {
    return {{coder(qv::MethodLzma), coder(qv::MethodLzma), coder(qv::MethodLzma),
             coder(qv::MethodBcj2, 4, 1)},
            {{5, 0}, {4, 1}, {3, 2}},
            {2, 6, 1, 0},
            {0, 0, 0, 0}};
}

TEST(FolderGraph, AcceptsExactlyTheThreeGraphs) {
    struct Case {
        const char* name;
        FolderFixture fixture;
        ResultCode expected;
    };

    // Method ids are 64 bits wide. The cases with a high half have a supported id in their low 32
    // bits, so a comparison that dropped the upper half would accept them.
    std::vector<Case> cases = {
        {"copy", single(qv::MethodCopy), ResultCode::Ok},
        {"lzma", single(qv::MethodLzma), ResultCode::Ok},
        {"lzma2", single(qv::MethodLzma2), ResultCode::Ok},
        {"ppmd", single(qv::MethodPpmd), ResultCode::Ok},
        {"lzma then x86", filtered(qv::MethodLzma, qv::MethodX86), ResultCode::Ok},
        {"lzma2 then arm", filtered(qv::MethodLzma2, qv::MethodArm), ResultCode::Ok},
        {"bcj2", bcj2Graph(), ResultCode::Ok},
        {"filter alone", single(qv::MethodX86), ResultCode::Unsupported},
        {"unknown method", single(0x040108), ResultCode::Unsupported},
        {"primary with a high half", single(0x100000000ull | qv::MethodLzma),
         ResultCode::Unsupported},
        {"second coder not a converter", filtered(qv::MethodLzma, qv::MethodLzma),
         ResultCode::Unsupported},
        {"converter with a high half", filtered(qv::MethodLzma, 0x100000000ull | qv::MethodX86),
         ResultCode::Unsupported},
        {"converter first", filtered(qv::MethodX86, qv::MethodLzma), ResultCode::Unsupported},
    };
    // A second filter is chained properly, with its input 2 fed from output 1, so only the length
    // of the chain is left to refuse.
    FolderFixture three = filtered(qv::MethodLzma, qv::MethodX86);
    three.coders.push_back(coder(qv::MethodX86));
    three.bindPairs.push_back({2, 1});
    three.outputSizes.push_back(0);
    cases.push_back({"three coders", three, ResultCode::Unsupported});
    FolderFixture wrongInput = single(qv::MethodCopy);
    // A single coder with one input has input 0 only, so index 1 lies outside the graph.
    wrongInput.packedInputs = {1};
    cases.push_back({"packed stream feeds input 1", wrongInput, ResultCode::Unsupported});
    FolderFixture swappedPair = filtered(qv::MethodLzma, qv::MethodX86);
    // Input 0 would now be fed from output 1, while the packed stream claims the same input.
    swappedPair.bindPairs = {{0, 1}};
    cases.push_back({"bind pair reversed", swappedPair, ResultCode::Unsupported});
    FolderFixture bcjOrder = bcj2Graph();
    // The same four inputs are fed, but the first packed stream would no longer belong to the main
    // coder.
    bcjOrder.packedInputs = {0, 1, 2, 6};
    cases.push_back({"bcj2 packed inputs in another order", bcjOrder, ResultCode::Unsupported});
    FolderFixture bcjPairs = bcj2Graph();
    // These pairs describe the same connections as before. The refusal shows that the order of the
    // list counts, not just the graph it draws.
    bcjPairs.bindPairs = {{4, 1}, {5, 0}, {3, 2}};
    cases.push_back({"bcj2 bind pairs in another order", bcjPairs, ResultCode::Unsupported});
    FolderFixture bcjPpmdConverter = bcj2Graph();
    bcjPpmdConverter.coders[1] = coder(qv::MethodX86);
    cases.push_back(
        {"bcj2 with a converter as coder 1", bcjPpmdConverter, ResultCode::Unsupported});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is built here, after the last push_back, because growing `cases` moves its
        // elements.
        const qv::Folder f = c.fixture.folder();
        EXPECT_EQ(qv::checkSupportedFolder(f), c.expected);
    }
}

// Sizes and buffers are valid, so only the graph can cause the refusal. Zero reads and zero
// allocations show that the check runs before the decoder touches its input or the allocator.
TEST(FolderGraph, RefusedGraphsReadNothing) {
    FolderFixture fx = filtered(qv::MethodLzma, qv::MethodLzma);
    const qv::Folder f = fx.folder();
    qv::test::MemoryReader m(std::vector<std::uint8_t>(16, 0));
    std::uint64_t sizes[1] = {16};
    std::uint8_t out[16];
    qv::test::CountingAllocator a;
    EXPECT_EQ(qv::decodeFolder(f, sizes, m.input(), 0, out, 16, a.allocator()),
              ResultCode::Unsupported);
    EXPECT_EQ(m.source.readCalls, 0u);
    EXPECT_EQ(a.calls, 0u);
}

TEST(CopyCoder, CopiesAndChecksSizes) {
    std::vector<std::uint8_t> data(100'000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    // Seven foreign bytes come first, so a decoder that ignored the start offset 7 would return
    // 0xEE where the data begins with 0.
    std::vector<std::uint8_t> file(7, 0xEE);
    file.insert(file.end(), data.begin(), data.end());
    FolderFixture fx = single(qv::MethodCopy);
    // The recorded output size stays 0 in this folder; the size to produce is given to the decoder
    // as an argument.
    const qv::Folder f = fx.folder();
    qv::test::CountingAllocator a;
    {
        qv::test::MemoryReader m(file);
        std::uint64_t sizes[1] = {data.size()};
        std::vector<std::uint8_t> out(data.size());
        ASSERT_EQ(qv::decodeFolder(f, sizes, m.input(), 7, out.data(),
                                   static_cast<std::uint32_t>(out.size()), a.allocator()),
                  ResultCode::Ok);
        EXPECT_EQ(out, data);
    }
    {
        qv::test::MemoryReader m(file);
        // The packed size is one byte less than the output. A copy needs them equal, so this is
        // bad data although the file itself is long enough.
        std::uint64_t sizes[1] = {data.size() - 1};
        std::vector<std::uint8_t> out(data.size());
        EXPECT_EQ(qv::decodeFolder(f, sizes, m.input(), 7, out.data(),
                                   static_cast<std::uint32_t>(out.size()), a.allocator()),
                  ResultCode::DataError);
    }
    {
        // The declared sizes agree, but the file lacks its last byte. That counts as ended input,
        // not as bad data.
        qv::test::MemoryReader m(std::vector<std::uint8_t>(file.begin(), file.end() - 1));
        std::uint64_t sizes[1] = {data.size()};
        std::vector<std::uint8_t> out(data.size());
        EXPECT_EQ(qv::decodeFolder(f, sizes, m.input(), 7, out.data(),
                                   static_cast<std::uint32_t>(out.size()), a.allocator()),
                  ResultCode::InputEnded);
    }
    {
        // An empty copy succeeds with a null output pointer and without a single read.
        qv::test::MemoryReader m({});
        std::uint64_t sizes[1] = {0};
        EXPECT_EQ(qv::decodeFolder(f, sizes, m.input(), 0, nullptr, 0, a.allocator()),
                  ResultCode::Ok);
        EXPECT_EQ(m.source.readCalls, 0u);
    }
    {
        qv::test::MemoryReader m(file);
        // A failing seek must come back as the reader's own number, not as one of the decoder's
        // result codes, hence the comparison as an integer.
        m.source.failSeeks = true;
        std::uint64_t sizes[1] = {data.size()};
        std::vector<std::uint8_t> out(data.size());
        EXPECT_EQ(
            qv::toInt(qv::decodeFolder(f, sizes, m.input(), 7, out.data(),
                                       static_cast<std::uint32_t>(out.size()), a.allocator())),
            -1);
    }
    // The allocator is shared by the blocks above, so this covers the failing runs as well as the
    // good ones.
    EXPECT_TRUE(a.balanced());
}

// Packed bytes after an LZMA2 stream are refused when they share the 16 KiB
// look (counted from the stream's start) that the stream ends in, and never
// read when they start a later one. Stored chunks make streams of exact
// lengths; a second chunk moves the end byte into the next look.
TEST(Lzma2Coder, JudgesLeftOverPackedBytesByLooksOf16KiB) {
    // Builds a stream of exactly `length` bytes and puts the data it decodes to in `output`.
    const auto stream = [](std::uint32_t length, bool splitEnd, std::vector<std::uint8_t>& output) {
        // One stored chunk of n bytes: 3 header bytes; the end byte after it.
        const std::uint32_t last = splitEnd ? 4 : 0;
        // Subtracts the end byte, the first header and, if split, a second chunk of 3 + 4 bytes.
        // Length 100 gives 96 data bytes. Length 32768 with a split gives 32757, which places the
        // end byte at offset 32767, the last one of the second look.
        const std::uint32_t n = length - 1 - 3 - (splitEnd ? 3 + last : 0);
        std::vector<std::uint8_t> s;
        output.clear();
        const auto chunk = [&](std::uint8_t control, std::uint32_t size) {
            s.push_back(control);
            // The chunk size is stored minus one, high byte first: 96 becomes 00 5F. A size of 0
            // would wrap, so a chunk needs at least one byte.
            s.push_back(static_cast<std::uint8_t>((size - 1) >> 8));
            s.push_back(static_cast<std::uint8_t>(size - 1));
            for (std::uint32_t i = 0; i < size; ++i) {
                const auto b = static_cast<std::uint8_t>(output.size() * 7 + 3);
                s.push_back(b);
                output.push_back(b);
            }
        };
        // In LZMA2, control 0x01 is a stored chunk that resets the dictionary, which the first
        // chunk must do. 0x02 stores without a reset, and 0x00 ends the stream.
        chunk(0x01, n);
        if (splitEnd) chunk(0x02, last);
        s.push_back(0x00);
        EXPECT_EQ(s.size(), length);
        return s;
    };

    struct Case {
        std::uint32_t length;
        bool splitEnd;
        std::uint32_t leftOver;
        // What counts is where the end byte falls. At length 16384 it is offset 16383, so a
        // left-over byte opens the next look and goes unread. At 16383 the left-over byte still
        // fits the first look, and at 16385 the end byte itself opens the second look and shares
        // it with what follows.
        ResultCode expected;
    } const cases[] = {
        {100, false, 0, ResultCode::Ok},          {100, false, 1, ResultCode::DataError},
        {16383, false, 1, ResultCode::DataError}, {16384, false, 1, ResultCode::Ok},
        {16384, false, 20000, ResultCode::Ok},    {16385, false, 1, ResultCode::DataError},
        {32768, true, 5, ResultCode::Ok},         {32769, true, 5, ResultCode::DataError},
        {32769, true, 0, ResultCode::Ok},
    };

    // LZMA2 codes the size as (2 | (p & 1)) << (p / 2 + 11), so 18 gives 2 << 20.
    std::uint8_t dictionary = 18;  // 2 MiB
    FolderFixture fx = single(qv::MethodLzma2);
    fx.coders[0].properties = {&dictionary, 1};
    const qv::Folder f = fx.folder();
    qv::test::CountingAllocator a;
    for (const Case& c : cases) {
        std::vector<std::uint8_t> data;
        std::vector<std::uint8_t> file = stream(c.length, c.splitEnd, data);
        file.insert(file.end(), c.leftOver, 0xA5);
        qv::test::MemoryReader m(file);
        // The packed size includes the left-over bytes, so the decoder is told that they belong to
        // the folder.
        std::uint64_t sizes[1] = {file.size()};
        // Written in place, so the folder built before the loop sees the new size.
        fx.outputSizes[0] = data.size();
        std::vector<std::uint8_t> out(data.size());
        EXPECT_EQ(qv::decodeFolder(f, sizes, m.input(), 0, out.data(),
                                   static_cast<std::uint32_t>(out.size()), a.allocator()),
                  c.expected)
            << c.length << " bytes and " << c.leftOver << " left over";
        if (c.expected == ResultCode::Ok) {
            EXPECT_EQ(out, data);
        }
    }
    EXPECT_TRUE(a.balanced());
}

// A BCJ2 folder over LZMA makes the most allocations of any graph: three
// scratch blocks and one decoder per primary coder. Every one of them failing
// must give OutOfMemory and leave nothing allocated.
TEST(FolderDecoder, EveryAllocationFailureInTheBcj2GraphIsReleased) {
    const std::vector<std::uint8_t> data = qv::test::makeExecutableData(6000, 3);
    const qv::test::EncodedFolder encoded =
        qv::test::bcj2FolderEncoder(qv::test::lzmaFolderEncoder())(data);
    // The packed streams are laid end to end in the encoder's order, which must match the order of
    // the graph's packed inputs, since the decoder gets only one start offset and their sizes.
    std::vector<std::uint8_t> file;
    std::vector<std::uint64_t> packedSizes;
    for (const auto& stream : encoded.packedStreams) {
        file.insert(file.end(), stream.begin(), stream.end());
        packedSizes.push_back(stream.size());
    }
    FolderFixture fx = bcj2Graph();
    std::vector<std::vector<std::uint8_t>> properties;
    for (std::size_t i = 0; i < 3; ++i) {
        // The coders keep pointers into these inner vectors. When the outer vector grows it moves
        // them, which leaves their buffers where they are, so earlier pointers stay valid.
        properties.push_back(encoded.folder.coders[i].properties.value());
        fx.coders[i].properties = {properties[i].data(),
                                   static_cast<std::uint32_t>(properties[i].size())};
    }
    fx.outputSizes = encoded.folder.outputSizes;
    // The indexing below depends on this: one size per coder, with the BCJ2 output last.
    ASSERT_EQ(fx.outputSizes.size(), 4u);
    ASSERT_EQ(fx.outputSizes[3], data.size());
    ASSERT_NE(fx.outputSizes[0], 0u);  // the jump stream needs a scratch block too
    ASSERT_NE(fx.outputSizes[1], 0u);
    const qv::Folder f = fx.folder();
    // Each run gets a fresh reader, so an aborted run cannot affect the next one.
    const auto run = [&](qv::test::CountingAllocator& a, std::vector<std::uint8_t>& out) {
        qv::test::MemoryReader m(file);
        return qv::decodeFolder(f, packedSizes.data(), m.input(), 0, out.data(),
                                static_cast<std::uint32_t>(out.size()), a.allocator());
    };
    std::uint64_t calls = 0;
    {
        qv::test::CountingAllocator a;
        std::vector<std::uint8_t> out(data.size());
        ASSERT_EQ(run(a, out), ResultCode::Ok);
        EXPECT_EQ(out, data);
        EXPECT_TRUE(a.balanced());
        // A run without failures tells how many allocation calls there are to fail.
        calls = a.calls;
    }
    // Keeps the loop below from passing with too few cases: three scratch blocks and three
    // decoders make six.
    ASSERT_GE(calls, 6u);
    // Calls are counted from 1, and the last one is included. A higher number would not be
    // reached, and the run would succeed.
    for (std::uint64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(n);
        qv::test::CountingAllocator a;
        a.failAtCall = n;
        std::vector<std::uint8_t> out(data.size());
        EXPECT_EQ(run(a, out), ResultCode::OutOfMemory);
        EXPECT_TRUE(a.balanced());
    }
}

}  // namespace
