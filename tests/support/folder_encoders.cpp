#include "tests/support/folder_encoders.h"

#include <utility>

#include "tests/support/bcj2_test_encoder.h"
#include "tests/support/lzma_test_encoder.h"
#include "tests/support/ppmd_test_encoder.h"

namespace qv::test {

namespace {

EncodedFolder singleCoderFolder(CoderDesc coder, std::uint64_t outputSize, Bytes packed) {
    EncodedFolder encoded;
    encoded.folder.coders.push_back(std::move(coder));
    encoded.folder.outputSizes.push_back(outputSize);
    encoded.packedStreams.push_back(std::move(packed));
    return encoded;
}

// A BCJ2 side stream as one coder and its packed stream: LZMA for data,
// Copy for an empty stream (an empty LZMA stream is not worth the corner).
std::pair<CoderDesc, Bytes> sideStreamCoder(const Bytes& data, bool lzma2) {
    if (data.empty()) return {makeCoder(MethodBytesCopy), Bytes{}};
    Bytes properties;
    const OracleOptions options{.dictionarySize = FolderEncoderDictionary};
    Bytes packed = lzma2 ? oracleEncodeLzma2(data, options, &properties)
                         : oracleEncodeLzma1(data, options, &properties);
    return {makeCoder(lzma2 ? MethodBytesLzma2 : MethodBytesLzma, properties), std::move(packed)};
}

}  // namespace

FolderEncoder lzmaFolderEncoder(OracleOptions options) {
    return [options](const Bytes& unpacked) {
        Bytes properties;
        Bytes packed = oracleEncodeLzma1(unpacked, options, &properties);
        return singleCoderFolder(makeCoder(MethodBytesLzma, properties), unpacked.size(),
                                 std::move(packed));
    };
}

FolderEncoder lzmaNoEndMarkerFolderEncoder() {
    return [](const Bytes& unpacked) {
        LzmaTestEncoder encoder(TestEncoderOptions{.dictionarySize = FolderEncoderDictionary});
        encoder.encode(unpacked);
        Bytes packed = encoder.flush();
        return singleCoderFolder(makeCoder(MethodBytesLzma, encoder.propertyBytes()),
                                 unpacked.size(), std::move(packed));
    };
}

FolderEncoder lzma2FolderEncoder(OracleOptions options) {
    return [options](const Bytes& unpacked) {
        Bytes properties;
        Bytes packed = oracleEncodeLzma2(unpacked, options, &properties);
        return singleCoderFolder(makeCoder(MethodBytesLzma2, properties), unpacked.size(),
                                 std::move(packed));
    };
}

FolderEncoder ppmdFolderEncoder(std::uint32_t order, std::uint32_t memorySize) {
    return [order, memorySize](const Bytes& unpacked) {
        const Bytes properties{
            static_cast<std::uint8_t>(order), static_cast<std::uint8_t>(memorySize),
            static_cast<std::uint8_t>(memorySize >> 8), static_cast<std::uint8_t>(memorySize >> 16),
            static_cast<std::uint8_t>(memorySize >> 24)};
        return singleCoderFolder(makeCoder(MethodBytesPpmd, properties), unpacked.size(),
                                 ppmdTestEncode(unpacked, order, memorySize));
    };
}

FolderEncoder branchFolderEncoder(BranchFilter filter) {
    return [filter](const Bytes& unpacked) {
        OracleOptions options{.dictionarySize = FolderEncoderDictionary};
        options.branch = filter == BranchFilter::X86 ? OracleBranch::X86 : OracleBranch::Arm;
        Bytes properties;
        // The raw chain's output is the LZMA2 stream of the converted bytes.
        Bytes packed = oracleEncodeLzma2(unpacked, options, &properties);
        EncodedFolder encoded = singleCoderFolder(makeCoder(MethodBytesLzma2, properties),
                                                  unpacked.size(), std::move(packed));
        encoded.folder.coders.push_back(
            makeCoder(filter == BranchFilter::X86 ? MethodBytesX86 : MethodBytesArm));
        encoded.folder.bindPairs.push_back({.inputIndex = 1, .outputIndex = 0});
        encoded.folder.outputSizes.push_back(unpacked.size());
        return encoded;
    };
}

FolderEncoder bcj2FolderEncoder() {
    return [](const Bytes& unpacked) {
        const Bcj2Streams streams = bcj2TestEncode(unpacked);
        auto [jumpCoder, jumpPacked] = sideStreamCoder(streams.jump, false);
        auto [callCoder, callPacked] = sideStreamCoder(streams.call, false);
        auto [mainCoder, mainPacked] = sideStreamCoder(streams.main, true);
        CoderDesc bcj2 = makeCoder(MethodBytesBcj2);
        bcj2.inputCount = 4;

        // Coder 0 unpacks the jump stream, coder 1 the call stream, coder 2 the
        // main stream; BCJ2 reads them on its inputs 5, 4 and 3, and the
        // range-coded stream straight from packed stream 1 on input 6.
        EncodedFolder encoded;
        FolderDesc& folder = encoded.folder;
        folder.coders = {jumpCoder, callCoder, mainCoder, bcj2};
        folder.bindPairs = {{.inputIndex = 5, .outputIndex = 0},
                            {.inputIndex = 4, .outputIndex = 1},
                            {.inputIndex = 3, .outputIndex = 2}};
        folder.packedStreamInputs = {2, 6, 1, 0};
        folder.outputSizes = {streams.jump.size(), streams.call.size(), streams.main.size(),
                              unpacked.size()};
        encoded.packedStreams = {mainPacked, streams.rangeCoded, callPacked, jumpPacked};
        return encoded;
    };
}

}  // namespace qv::test
