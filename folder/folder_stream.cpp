#include "folder/folder_stream.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "filters/bcj2_stream_decoder.h"
#include "filters/branch_converters.h"
#include "folder/folder_decoder.h"
#include "lzma/lzma2_decoder.h"
#include "lzma/lzma_decoder.h"
#include "ppmd/ppmd_decoder.h"
#include "ppmd/ppmd_model.h"

namespace qv {

namespace {

template <typename T>
T& selfAs(PullSource* self) {
    return *reinterpret_cast<T*>(self);
}

// One packed stream read through its own buffer. Every refill seeks to the
// stream's next position first, so streams of one folder may be read in any
// interleaving.
struct PackedReader {
    LookAheadInput* input;
    std::uint8_t* buffer;        // PackedReadSize bytes
    std::uint64_t nextPosition;  // file position of the first byte not yet read
    std::uint64_t unread;        // bytes of the stream not yet read into the buffer
    std::uint64_t unconsumed;    // bytes of the stream not yet consumed
    std::uint64_t size;          // of the whole stream
    std::size_t begin;           // unconsumed bytes of the buffer: [begin, end)
    std::size_t end;
};

// Exposes the buffered bytes, refilling when none are left; 0 bytes with Ok
// at the end of the stream or of the file.
ResultCode readerLook(PackedReader& reader, const std::uint8_t*& data, std::size_t& size) {
    if (reader.begin == reader.end && reader.unread != 0) {
        reader.begin = 0;
        reader.end = 0;
        if (const ResultCode rc = seekTo(*reader.input, reader.nextPosition); rc != ResultCode::Ok)
            return rc;
        const std::size_t want = reader.unread < PackedReadSize
                                     ? static_cast<std::size_t>(reader.unread)
                                     : PackedReadSize;
        while (reader.end < want) {
            std::uint32_t got = static_cast<std::uint32_t>(want - reader.end);
            const ResultCode rc = inputRead(*reader.input, reader.buffer + reader.end, got);
            reader.end += got;
            reader.nextPosition += got;
            reader.unread -= got;
            if (rc != ResultCode::Ok) return rc;
            if (got == 0) break;
        }
    }
    data = reader.buffer + reader.begin;
    size = reader.end - reader.begin;
    return ResultCode::Ok;
}

void readerSkip(PackedReader& reader, std::size_t count) {
    reader.begin += count;
    reader.unconsumed -= count;
}

// An LZMA or LZMA2 coder's packed bytes are judged in looks of 16 KiB from
// the start of its stream: the coder must use up the look it ends in, and
// bytes in later looks are never read, so they do not count as left over.
constexpr std::uint64_t JudgedLookSize = 16384;
static_assert(PackedReadSize % JudgedLookSize == 0);

// Whether nothing is left of the look the coder ended in. Buffers are
// filled in whole looks from the stream's start, so the rest of that look is
// buffered wherever the stream (and the file) holds it.
bool lastLookUsedUp(const PackedReader& reader) {
    return reader.begin == reader.end || (reader.size - reader.unconsumed) % JudgedLookSize == 0;
}

// The PPMd range decoder's byte source over the stage's packed reader.
struct PpmdByteReader {
    PpmdByteSource source;  // first member: the record's address is the object's
    const std::uint8_t* cursor;
    const std::uint8_t* lookEnd;
    const std::uint8_t* lookStart;
    PackedReader* reader;
    bool exhausted;
    ResultCode streamResult;
};

static_assert(std::is_standard_layout_v<PpmdByteReader>);
static_assert(offsetof(PpmdByteReader, source) == 0);

// A primary coder (Copy, LZMA, LZMA2, PPMd) turning one packed stream into
// its declared number of bytes.
struct PrimaryStage {
    PullSource ops;  // first member: the record's address is the object's
    PackedReader reader;
    std::uint64_t left;  // declared bytes not yet produced
    ResultCode failure;  // sticky once set
    bool finished;       // end checks passed
    bool acceptCleanLimit;
    bool isLzma2;
    bool started;
    Lzma2Decoder lzma2;  // lzma2.lzma serves plain LZMA too; lzma.dictionary is the ring
    PpmdModel* ppmd;
    PpmdRangeDecoder range;
    PpmdByteReader bytes;
    std::uint8_t* piece;  // PPMd output, StagePieceSize bytes
};

static_assert(std::is_standard_layout_v<PrimaryStage>);
static_assert(offsetof(PrimaryStage, ops) == 0);

ResultCode failStage(PrimaryStage& stage, ResultCode rc, std::size_t& size) {
    stage.failure = rc;
    size = 0;
    return rc;
}

ResultCode copyPull(PullSource* self, const std::uint8_t*& data, std::size_t& size) {
    PrimaryStage& stage = selfAs<PrimaryStage>(self);
    if (stage.failure != ResultCode::Ok) return failStage(stage, stage.failure, size);
    if (stage.left == 0) {
        size = 0;
        return ResultCode::Ok;
    }
    std::size_t got = 0;
    if (const ResultCode rc = readerLook(stage.reader, data, got); rc != ResultCode::Ok)
        return failStage(stage, rc, size);
    if (got == 0) return failStage(stage, ResultCode::InputEnded, size);
    if (got > size) got = size;
    if (got > stage.left) got = static_cast<std::size_t>(stage.left);
    // The bytes stay in the buffer until the next look refills it.
    readerSkip(stage.reader, got);
    stage.left -= got;
    size = got;
    return ResultCode::Ok;
}

// Decodes LZMA or LZMA2 into the ring. The stream must produce exactly the
// declared size, end with an accepted status and use up its last look.
ResultCode lzmaPull(PullSource* self, const std::uint8_t*& data, std::size_t& size) {
    PrimaryStage& stage = selfAs<PrimaryStage>(self);
    if (stage.failure != ResultCode::Ok) return failStage(stage, stage.failure, size);
    const std::size_t wanted = size;
    size = 0;
    if (stage.finished) return ResultCode::Ok;
    LzmaDecoder& lzma = stage.lzma2.lzma;
    for (;;) {
        if (stage.left != 0 && lzma.writePos == lzma.dictionaryCapacity) lzmaWrapDictionary(lzma);
        std::uint32_t limit = lzma.writePos;
        LzmaFinishMode finish = LzmaFinishMode::End;
        if (stage.left != 0) {
            std::uint64_t step = lzma.dictionaryCapacity - lzma.writePos;
            if (step > stage.left) step = stage.left;
            if (step > wanted) step = wanted;
            limit += static_cast<std::uint32_t>(step);
            if (step != stage.left) finish = LzmaFinishMode::Any;
        }
        const std::uint8_t* in = nullptr;
        std::size_t available = 0;
        if (const ResultCode rc = readerLook(stage.reader, in, available); rc != ResultCode::Ok)
            return failStage(stage, rc, size);
        std::uint32_t used = static_cast<std::uint32_t>(available);
        const std::uint32_t before = lzma.writePos;
        LzmaStatus status = LzmaStatus::Unset;
        const ResultCode rc = stage.isLzma2
                                  ? lzma2Decode(stage.lzma2, limit, in, used, finish, status)
                                  : lzmaDecode(lzma, limit, in, used, finish, status);
        if (rc != ResultCode::Ok) return failStage(stage, rc, size);
        readerSkip(stage.reader, used);
        const std::uint32_t produced = lzma.writePos - before;
        stage.left -= produced;
        const bool full = stage.left == 0;
        // A full output reported with InputExhausted is looked at again: its
        // piece ended just before the end of the stream.
        if ((used == 0 && produced == 0) || (full && status != LzmaStatus::InputExhausted)) {
            const bool accepted = status == LzmaStatus::StreamEnd ||
                                  (stage.acceptCleanLimit && status == LzmaStatus::CleanLimit);
            if (!full || !accepted || !lastLookUsedUp(stage.reader))
                return failStage(stage, ResultCode::DataError, size);
            stage.finished = true;
        }
        if (produced != 0) {
            data = lzma.dictionary + before;
            size = produced;
            return ResultCode::Ok;
        }
        if (stage.finished) return ResultCode::Ok;
    }
}

std::uint8_t pullPpmdByte(PpmdByteSource* self) {
    PpmdByteReader& bytes = *reinterpret_cast<PpmdByteReader*>(self);
    if (bytes.cursor != bytes.lookEnd) return *bytes.cursor++;
    if (bytes.streamResult != ResultCode::Ok) {
        bytes.exhausted = true;
        return 0;
    }
    readerSkip(*bytes.reader, static_cast<std::size_t>(bytes.lookEnd - bytes.lookStart));
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    bytes.streamResult = readerLook(*bytes.reader, data, size);
    bytes.lookStart = data;
    bytes.cursor = data;
    bytes.lookEnd = data + size;
    if (size == 0) {
        bytes.exhausted = true;
        return 0;
    }
    return *bytes.cursor++;
}

ResultCode ppmdReaderFailure(const PpmdByteReader& bytes) {
    return bytes.streamResult != ResultCode::Ok ? bytes.streamResult : ResultCode::DataError;
}

ResultCode ppmdPull(PullSource* self, const std::uint8_t*& data, std::size_t& size) {
    PrimaryStage& stage = selfAs<PrimaryStage>(self);
    if (stage.failure != ResultCode::Ok) return failStage(stage, stage.failure, size);
    const std::size_t wanted = size;
    size = 0;
    if (stage.finished) return ResultCode::Ok;
    if (!stage.started) {
        stage.started = true;
        if (!rangeStart(stage.range)) return failStage(stage, ResultCode::DataError, size);
        if (stage.bytes.exhausted) return failStage(stage, ppmdReaderFailure(stage.bytes), size);
    }
    std::size_t count = wanted < StagePieceSize ? wanted : StagePieceSize;
    if (count > stage.left) count = static_cast<std::size_t>(stage.left);
    // A negative result or an exhausted reader stops decoding early.
    int failure = 0;
    if (ppmdDecodeSymbols(*stage.ppmd, stage.range, stage.piece, count, stage.bytes.exhausted,
                          failure) != count)
        return failStage(stage, ppmdReaderFailure(stage.bytes), size);
    stage.left -= count;
    if (stage.left == 0) {
        // Every packed byte must have been taken: what is not skipped yet is
        // exactly what the range decoder took from the current look.
        const auto taken = static_cast<std::uint64_t>(stage.bytes.cursor - stage.bytes.lookStart);
        if (stage.reader.unconsumed != taken || stage.range.code != 0)
            return failStage(stage, ResultCode::DataError, size);
        stage.finished = true;
    }
    data = stage.piece;
    size = count;
    return ResultCode::Ok;
}

}  // namespace

// The x86 or ARM converter behind the primary coder of a two-coder graph. It
// copies its input into its own buffer and converts it there: converting in
// place would change the primary coder's dictionary.
struct FilterStage {
    PullSource ops;  // first member: the record's address is the object's
    PullSource* upstream;
    std::uint8_t* buffer;  // StagePieceSize bytes
    std::size_t begin;     // [begin, ready): converted, not yet handed out
    std::size_t ready;     // [ready, end): the unconverted tail
    std::size_t end;
    bool isX86;
    bool upstreamEnded;
    ResultCode failure;
    X86ConverterState x86;
    ArmConverterState arm;
};

static_assert(std::is_standard_layout_v<FilterStage>);
static_assert(offsetof(FilterStage, ops) == 0);

// BCJ2 over coders 0 (jump stream), 1 (call stream) and 2 (main stream) and
// a copy of packed stream 1 (the range-coded stream).
struct Bcj2Stage {
    PullSource ops;  // first member: the record's address is the object's
    PrimaryStage* coders;
    PrimaryStage* rangeCoded;
    std::uint8_t* buffer;  // StagePieceSize bytes
    ResultCode failure;
    bool finished;
    Bcj2StreamDecoder decoder;
};

static_assert(std::is_standard_layout_v<Bcj2Stage>);
static_assert(offsetof(Bcj2Stage, ops) == 0);

struct FolderStreamState {
    PrimaryStage coders[3];
    PrimaryStage rangeCoded;
    FilterStage filter;
    Bcj2Stage bcj2;
    PullSource* top;
};

namespace {

void initReader(PackedReader& reader, LookAheadInput& input, std::uint64_t position,
                std::uint64_t size) {
    reader = PackedReader{.input = &input,
                          .buffer = nullptr,
                          .nextPosition = position,
                          .unread = size,
                          .unconsumed = size,
                          .size = size,
                          .begin = 0,
                          .end = 0};
}

ResultCode setUpLzma(PrimaryStage& stage, const CoderInfo& coder, bool lzma2,
                     Allocator& allocator) {
    LzmaDecoder& lzma = stage.lzma2.lzma;
    stage.isLzma2 = lzma2;
    stage.acceptCleanLimit = !lzma2;
    stage.ops.pull = lzmaPull;
    if (lzma2) {
        if (coder.properties.size != 1) return ResultCode::DataError;
        if (const ResultCode rc = lzma2Allocate(stage.lzma2, coder.properties.data[0], allocator);
            rc != ResultCode::Ok)
            return rc;
    } else if (const ResultCode rc =
                   lzmaAllocate(lzma, coder.properties.data, coder.properties.size, allocator);
               rc != ResultCode::Ok) {
        return rc;
    }
    const std::uint64_t ringSize = lzmaRingSize(lzma.properties.dictionarySize);
    const std::uint64_t capacity = stage.left < ringSize ? stage.left : ringSize;
    lzma.dictionaryCapacity = static_cast<std::uint32_t>(capacity);
    lzma.dictionary = static_cast<std::uint8_t*>(allocBytes(allocator, lzma.dictionaryCapacity));
    if (lzma.dictionary == nullptr && capacity != 0) return ResultCode::OutOfMemory;
    if (lzma2)
        lzma2BeginStream(stage.lzma2);
    else
        lzmaBeginStream(lzma);
    return ResultCode::Ok;
}

ResultCode setUpPpmd(PrimaryStage& stage, const CoderInfo& coder, Allocator& allocator) {
    stage.ops.pull = ppmdPull;
    if (coder.properties.size != 5) return ResultCode::Unsupported;
    const std::uint8_t* p = coder.properties.data;
    const std::uint32_t order = p[0];
    const std::uint32_t memorySize = std::uint32_t{p[1]} | std::uint32_t{p[2]} << 8 |
                                     std::uint32_t{p[3]} << 16 | std::uint32_t{p[4]} << 24;
    if (order < PpmdMinOrder || order > PpmdMaxOrder || memorySize < PpmdMinMemorySize ||
        memorySize > PpmdMaxMemorySize)
        return ResultCode::Unsupported;
    stage.ppmd = static_cast<PpmdModel*>(allocBytes(allocator, sizeof(PpmdModel)));
    if (stage.ppmd == nullptr) return ResultCode::OutOfMemory;
    ppmdConstruct(*stage.ppmd);
    if (!ppmdAllocate(*stage.ppmd, memorySize, allocator)) return ResultCode::OutOfMemory;
    stage.piece = static_cast<std::uint8_t*>(allocBytes(allocator, StagePieceSize));
    if (stage.piece == nullptr) return ResultCode::OutOfMemory;
    ppmdStart(*stage.ppmd, order);
    stage.bytes = PpmdByteReader{.source = {.pullByte = pullPpmdByte},
                                 .cursor = nullptr,
                                 .lookEnd = nullptr,
                                 .lookStart = nullptr,
                                 .reader = &stage.reader,
                                 .exhausted = false,
                                 .streamResult = ResultCode::Ok};
    stage.range = PpmdRangeDecoder{.range = 0, .code = 0, .byteSource = &stage.bytes.source};
    return ResultCode::Ok;
}

// Sets up primary coder `coder` producing `outputSize` bytes from the packed
// stream at `position`. A failure is kept in the stage.
void setUpPrimary(PrimaryStage& stage, const CoderInfo& coder, LookAheadInput& input,
                  std::uint64_t position, std::uint64_t packedSize, std::uint64_t outputSize,
                  Allocator& allocator) {
    initReader(stage.reader, input, position, packedSize);
    stage.left = outputSize;
    stage.ops.pull = copyPull;
    ResultCode rc = ResultCode::Ok;
    stage.reader.buffer = static_cast<std::uint8_t*>(allocBytes(allocator, PackedReadSize));
    if (stage.reader.buffer == nullptr) {
        rc = ResultCode::OutOfMemory;
    } else {
        switch (coder.methodId) {
            case MethodCopy:
                if (packedSize != outputSize) rc = ResultCode::DataError;
                break;
            case MethodLzma:
                rc = setUpLzma(stage, coder, false, allocator);
                break;
            case MethodLzma2:
                rc = setUpLzma(stage, coder, true, allocator);
                break;
            default:
                rc = setUpPpmd(stage, coder, allocator);
                break;
        }
    }
    stage.failure = rc;
}

void releasePrimary(PrimaryStage& stage, Allocator& allocator) {
    freeBytes(allocator, stage.reader.buffer);
    freeBytes(allocator, stage.lzma2.lzma.dictionary);
    lzmaFree(stage.lzma2.lzma, allocator);
    if (stage.ppmd != nullptr) ppmdFree(*stage.ppmd, allocator);
    freeBytes(allocator, stage.ppmd);
    freeBytes(allocator, stage.piece);
    stage = PrimaryStage{};
}

ResultCode filterPull(PullSource* self, const std::uint8_t*& data, std::size_t& size) {
    FilterStage& stage = selfAs<FilterStage>(self);
    while (stage.failure == ResultCode::Ok && stage.begin == stage.ready) {
        if (stage.upstreamEnded) {
            size = 0;
            return ResultCode::Ok;
        }
        // The unconverted tail moves to the front and new bytes follow it.
        const std::size_t tail = stage.end - stage.ready;
        std::memmove(stage.buffer, stage.buffer + stage.ready, tail);
        stage.begin = 0;
        stage.ready = 0;
        stage.end = tail;
        const std::uint8_t* piece = nullptr;
        std::size_t got = StagePieceSize - tail;
        if (const ResultCode rc = sourcePull(*stage.upstream, piece, got); rc != ResultCode::Ok) {
            stage.failure = rc;
            break;
        }
        if (got == 0) stage.upstreamEnded = true;
        if (got != 0) std::memcpy(stage.buffer + tail, piece, got);
        stage.end = tail + got;
        stage.ready =
            stage.isX86 ? convertX86Piece(stage.x86, stage.buffer, stage.end, stage.upstreamEnded)
                        : convertArmPiece(stage.arm, stage.buffer, stage.end, stage.upstreamEnded);
    }
    if (stage.failure != ResultCode::Ok) {
        size = 0;
        return stage.failure;
    }
    if (size > stage.ready - stage.begin) size = stage.ready - stage.begin;
    data = stage.buffer + stage.begin;
    stage.begin += size;
    return ResultCode::Ok;
}

// The verdict of a finished or failed BCJ2 folder: the coders run to their
// ends in index order and the first failure wins; then a failure to read the
// whole range-coded stream; then BCJ2's own result. Side streams that BCJ2
// did not need to their ends are still decoded to them.
ResultCode settleBcj2(Bcj2Stage& stage, ResultCode own) {
    for (std::uint32_t ci = 0; ci < 3; ++ci)
        if (const ResultCode rc = drainSource(stage.coders[ci].ops); rc != ResultCode::Ok)
            return rc;
    if (const ResultCode rc = drainSource(stage.rangeCoded->ops); rc != ResultCode::Ok) return rc;
    return own;
}

// Largest piece of BCJ2 output per pull, of its StagePieceSize buffer: small
// enough that the CRC after it still finds the piece in cache.
constexpr std::size_t Bcj2PieceSize = std::size_t{1} << 16;

ResultCode bcj2Pull(PullSource* self, const std::uint8_t*& data, std::size_t& size) {
    Bcj2Stage& stage = selfAs<Bcj2Stage>(self);
    if (stage.failure == ResultCode::Ok && !stage.finished) {
        std::size_t count = size < Bcj2PieceSize ? size : Bcj2PieceSize;
        const ResultCode rc = bcj2StreamDecode(stage.decoder, stage.buffer, count);
        if (rc != ResultCode::Ok || count == 0) {
            stage.failure = settleBcj2(stage, rc);
            stage.finished = stage.failure == ResultCode::Ok;
        } else {
            data = stage.buffer;
            size = count;
            return ResultCode::Ok;
        }
    }
    size = 0;
    return stage.failure;
}

// Coder ci of the BCJ2 graph reads packed stream {3, 2, 0}[ci] and produces
// its own output size; the main stream (coder 2) may not be larger than the
// folder's output. Packed stream 1 is the range-coded stream.
ResultCode openBcj2Graph(FolderStreamState& state, const Folder& folder,
                         const std::uint64_t* packedSizes, LookAheadInput& input,
                         std::uint64_t startPosition, std::uint64_t outputSize,
                         Allocator& allocator) {
    static constexpr std::uint32_t StreamOfCoder[3] = {3, 2, 0};
    for (std::uint32_t ci = 0; ci < 3; ++ci) {
        const std::uint32_t si = StreamOfCoder[ci];
        setUpPrimary(state.coders[ci], folder.coders[ci], input,
                     startPosition + sumPackSizes(packedSizes, si), packedSizes[si],
                     folder.outputSizes[ci], allocator);
    }
    if (folder.outputSizes[2] > outputSize) state.coders[2].failure = ResultCode::BadParameter;
    CoderInfo copy{};
    copy.methodId = MethodCopy;
    setUpPrimary(state.rangeCoded, copy, input, startPosition + packedSizes[0], packedSizes[1],
                 packedSizes[1], allocator);
    Bcj2Stage& stage = state.bcj2;
    stage.ops.pull = bcj2Pull;
    stage.coders = state.coders;
    stage.rangeCoded = &state.rangeCoded;
    stage.buffer = static_cast<std::uint8_t*>(allocBytes(allocator, StagePieceSize));
    stage.failure = stage.buffer == nullptr ? ResultCode::OutOfMemory : ResultCode::Ok;
    bcj2StreamInit(stage.decoder, state.coders[2].ops, state.coders[1].ops, state.coders[0].ops,
                   state.rangeCoded.ops, outputSize);
    state.top = &stage.ops;
    return ResultCode::Ok;
}

ResultCode streamPull(PullSource* self, const std::uint8_t*& data, std::size_t& size) {
    FolderStream& stream = selfAs<FolderStream>(self);
    return sourcePull(*stream.state->top, data, size);
}

}  // namespace

namespace {

// Memory of one primary coder producing `outputSize` bytes, its packed
// stream's buffer included.
std::uint64_t primaryMemory(const CoderInfo& coder, std::uint64_t outputSize) {
    std::uint64_t total = PackedReadSize;
    const ByteBuffer& props = coder.properties;
    std::uint64_t dictionarySize = 0;
    switch (coder.methodId) {
        case MethodLzma: {
            LzmaProperties properties{};
            if (parseLzmaProperties(props.data, props.size, properties) != ResultCode::Ok)
                return total;
            total += std::uint64_t{2} * lzmaProbabilityCount(properties.literalContextBits +
                                                             properties.literalPosBits);
            dictionarySize = properties.dictionarySize;
            break;
        }
        case MethodLzma2: {
            std::uint32_t size = 0;
            if (props.size != 1 || lzma2DictionarySize(props.data[0], size) != ResultCode::Ok)
                return total;
            total += std::uint64_t{2} * lzmaProbabilityCount(4);
            dictionarySize = size < 4096 ? 4096 : size;
            break;
        }
        case MethodPpmd:
            if (props.size == 5) {
                const std::uint8_t* p = props.data;
                total += sizeof(PpmdModel) + StagePieceSize + 3 +
                         (std::uint64_t{p[1]} | std::uint64_t{p[2]} << 8 |
                          std::uint64_t{p[3]} << 16 | std::uint64_t{p[4]} << 24);
            }
            return total;
        default:
            return total;
    }
    const std::uint64_t ringSize = lzmaRingSize(static_cast<std::uint32_t>(dictionarySize));
    return total + (outputSize < ringSize ? outputSize : ringSize);
}

}  // namespace

std::uint64_t folderStreamMemory(const Folder& folder, std::uint64_t outputSize) {
    std::uint64_t total = sizeof(FolderStreamState);
    if (checkSupportedFolder(folder) != ResultCode::Ok) return total;
    if (folder.coderCount == 4) {
        for (std::uint32_t ci = 0; ci < 3; ++ci)
            total += primaryMemory(folder.coders[ci], folder.outputSizes[ci]);
        return total + PackedReadSize + StagePieceSize;
    }
    total += primaryMemory(folder.coders[0], outputSize);
    return folder.coderCount == 2 ? total + StagePieceSize : total;
}

ResultCode drainSource(PullSource& source) {
    for (;;) {
        const std::uint8_t* data = nullptr;
        std::size_t size = StagePieceSize;
        const ResultCode rc = sourcePull(source, data, size);
        if (rc != ResultCode::Ok || size == 0) return rc;
    }
}

ResultCode folderStreamOpen(FolderStream& stream, const Folder& folder,
                            const std::uint64_t* packedSizes, LookAheadInput& input,
                            std::uint64_t startPosition, std::uint64_t outputSize,
                            Allocator& allocator) {
    stream = FolderStream{.ops = {.pull = streamPull}, .state = nullptr, .allocator = &allocator};
    if (const ResultCode rc = checkSupportedFolder(folder); rc != ResultCode::Ok) return rc;
    auto* state = static_cast<FolderStreamState*>(allocBytes(allocator, sizeof(FolderStreamState)));
    if (state == nullptr) return ResultCode::OutOfMemory;
    *state = FolderStreamState{};
    stream.state = state;
    if (folder.coderCount == 4)
        return openBcj2Graph(*state, folder, packedSizes, input, startPosition, outputSize,
                             allocator);
    setUpPrimary(state->coders[0], folder.coders[0], input, startPosition, packedSizes[0],
                 outputSize, allocator);
    state->top = &state->coders[0].ops;
    if (folder.coderCount == 2) {
        FilterStage& filter = state->filter;
        filter.ops.pull = filterPull;
        filter.upstream = &state->coders[0].ops;
        filter.isX86 = (folder.coders[1].methodId & 0xFFFFFFFFu) == MethodX86;
        x86ConverterInit(filter.x86);
        armConverterInit(filter.arm);
        filter.buffer = static_cast<std::uint8_t*>(allocBytes(allocator, StagePieceSize));
        filter.failure = filter.buffer == nullptr ? ResultCode::OutOfMemory : ResultCode::Ok;
        state->top = &filter.ops;
    }
    return ResultCode::Ok;
}

void folderStreamClose(FolderStream& stream) {
    if (stream.state == nullptr) return;
    Allocator& allocator = *stream.allocator;
    for (PrimaryStage& stage : stream.state->coders) releasePrimary(stage, allocator);
    releasePrimary(stream.state->rangeCoded, allocator);
    freeBytes(allocator, stream.state->filter.buffer);
    freeBytes(allocator, stream.state->bcj2.buffer);
    freeBytes(allocator, stream.state);
    stream.state = nullptr;
}

}  // namespace qv
