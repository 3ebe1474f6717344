/*
 * Builds the folder description and packed streams that an archive needs for each supported coder
 * graph. Each factory returns a function that captures its settings and, when given data,
 * compresses it and fills in coders, bind pairs, output sizes and packed streams. The graphs with
 * one primary coder start from the same single-coder folder, while the BCJ2 one runs another
 * folder encoder three times and joins the results.
 */
#include "tests/support/folder_encoders.h"

#include <cstdio>
#include <cstdlib>

#include "tests/support/bcj2_test_encoder.h"
#include "tests/support/ppmd_test_encoder.h"

namespace qv::test {

namespace {

EncodedFolder singleCoder(const Bytes& methodId, Bytes properties, Bytes packed,
                          std::uint64_t unpackedSize) {
    EncodedFolder folder;
    folder.folder.coders = {makeCoder(methodId, std::move(properties))};
    folder.folder.outputSizes = {unpackedSize};
    folder.packedStreams = {std::move(packed)};
    return folder;
}

}  // namespace

FolderEncoder lzmaFolderEncoder(const OracleOptions& options) {
    return [options](const Bytes& data) {
        Bytes properties;
        Bytes packed = oracleEncodeLzma1(data, options, &properties);
        return singleCoder(MethodBytesLzma, properties, std::move(packed), data.size());
    };
}

FolderEncoder lzma2FolderEncoder(const OracleOptions& options) {
    return [options](const Bytes& data) {
        Bytes properties;
        Bytes packed = oracleEncodeLzma2(data, options, &properties);
        return singleCoder(MethodBytesLzma2, properties, std::move(packed), data.size());
    };
}

FolderEncoder ppmdFolderEncoder(std::uint32_t order, std::uint32_t memorySize) {
    return [order, memorySize](const Bytes& data) {
        // An empty result means failure here, and the test program is stopped rather than given a
        // folder with no data.
        Bytes packed = ppmdTestEncode(data, order, memorySize);
        if (packed.empty()) {
            std::fprintf(stderr, "PPMd test encoder failed\n");
            std::abort();
        }
        // Five property bytes: the order, then the memory size in little-endian order. A size of
        // 0x01000000 is stored as 00 00 00 01.
        const Bytes properties{
            static_cast<std::uint8_t>(order), static_cast<std::uint8_t>(memorySize),
            static_cast<std::uint8_t>(memorySize >> 8), static_cast<std::uint8_t>(memorySize >> 16),
            static_cast<std::uint8_t>(memorySize >> 24)};
        return singleCoder(MethodBytesPpmd, properties, std::move(packed), data.size());
    };
}

FolderEncoder branchFolderEncoder(OracleBranch branch, OracleCoder coder,
                                  const OracleOptions& options) {
    return [branch, coder, options](const Bytes& data) {
        OracleOptions withBranch = options;
        withBranch.branch = branch;
        Bytes properties;
        Bytes packed = oracleEncode(coder, data, withBranch, &properties);
        EncodedFolder folder =
            singleCoder(coder == OracleCoder::Lzma1 ? MethodBytesLzma : MethodBytesLzma2,
                        properties, std::move(packed), data.size());
        folder.folder.coders.push_back(
            makeCoder(branch == OracleBranch::X86 ? MethodBytesX86 : MethodBytesArm));
        // Input 1, that of the converter, is fed by output 0, that of the primary coder. The
        // conversion keeps the length, so both output sizes equal data.size().
        folder.folder.bindPairs = {{1, 0}};
        folder.folder.outputSizes = {data.size(), data.size()};
        return folder;
    };
}

FolderEncoder bcj2FolderEncoder(FolderEncoder inner) {
    return [inner](const Bytes& data) {
        const Bcj2Streams streams = bcj2TestEncode(data);
        // The call and jump streams are empty when no target was converted, and inner is run on
        // them all the same.
        EncodedFolder jump = inner(streams.jump);
        EncodedFolder call = inner(streams.call);
        EncodedFolder main = inner(streams.main);
        EncodedFolder folder;
        folder.folder.coders = {jump.folder.coders.at(0), call.folder.coders.at(0),
                                main.folder.coders.at(0), makeCoder(MethodBytesBcj2)};
        folder.folder.coders[3].inputCount = 4;
        // Inputs are numbered across the coders: 0, 1 and 2 belong to the jump, call and main
        // coders, and 3 to 6 are the main, call, jump and range-coded inputs of BCJ2. The pair {5,
        // 0} thus feeds the jump coder's output into the jump input.
        folder.folder.bindPairs = {{5, 0}, {4, 1}, {3, 2}};
        // Names the input that each packed stream feeds, in the order of packedStreams below: main
        // coder, BCJ2's range-coded input, call coder, jump coder. The two lists must change
        // together.
        folder.folder.packedStreamInputs = {2, 6, 1, 0};
        folder.folder.outputSizes = {streams.jump.size(), streams.call.size(), streams.main.size(),
                                     data.size()};
        folder.packedStreams = {main.packedStreams.at(0), streams.rangeCoded,
                                call.packedStreams.at(0), jump.packedStreams.at(0)};
        return folder;
    };
}

}  // namespace qv::test
