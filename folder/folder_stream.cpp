#include "folder/folder_stream.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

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

// A primary coder (Copy, LZMA, LZMA2, PPMd) turning one packed stream into
// its declared number of bytes.
struct PrimaryStage;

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
// declared size, end with an accepted status and use up its packed stream.
ResultCode lzmaPull(PullSource* self, const std::uint8_t*& data, std::size_t& size) {
    PrimaryStage& stage = selfAs<PrimaryStage>(self);
    if (stage.failure != ResultCode::Ok) return failStage(stage, stage.failure, size);
    const std::size_t wanted = size;
    size = 0;
    if (stage.finished) return ResultCode::Ok;
    LzmaDecoder& lzma = stage.lzma2.lzma;
    for (;;) {
        if (stage.left != 0 && lzma.writePos == lzma.dictionaryCapacity) lzma.writePos = 0;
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
            if (!full || stage.reader.unconsumed != 0 || !accepted)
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
    for (std::size_t i = 0; i < count; ++i) {
        const int symbol = ppmdDecodeSymbol(*stage.ppmd, stage.range);
        if (symbol < 0 || stage.bytes.exhausted)
            return failStage(stage, ppmdReaderFailure(stage.bytes), size);
        stage.piece[i] = static_cast<std::uint8_t>(symbol);
    }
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

// Graphs with converters are decoded whole into one block for now.
struct BlockStage {
    PullSource ops;  // first member: the record's address is the object's
    std::uint8_t* block;
    std::uint64_t size;
    std::uint64_t position;
    ResultCode result;
    bool decoded;
    const Folder* folder;
    const std::uint64_t* packedSizes;
    LookAheadInput* input;
    std::uint64_t startPosition;
    Allocator* allocator;
};

struct FolderStreamState {
    PrimaryStage coders[3];
    BlockStage whole;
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
    const std::uint64_t dictionarySize = lzma.properties.dictionarySize;
    const std::uint64_t capacity = stage.left < dictionarySize ? stage.left : dictionarySize;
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

ResultCode blockPull(PullSource* self, const std::uint8_t*& data, std::size_t& size) {
    BlockStage& stage = *reinterpret_cast<BlockStage*>(self);
    if (!stage.decoded) {
        stage.decoded = true;
        if (stage.size > UINT32_MAX) {
            stage.result = ResultCode::OutOfMemory;
        } else {
            const auto size32 = static_cast<std::uint32_t>(stage.size);
            stage.block = static_cast<std::uint8_t*>(allocBytes(*stage.allocator, size32));
            if (stage.block == nullptr && size32 != 0)
                stage.result = ResultCode::OutOfMemory;
            else
                stage.result =
                    decodeFolderBlock(*stage.folder, stage.packedSizes, *stage.input,
                                      stage.startPosition, stage.block, size32, *stage.allocator);
        }
    }
    if (stage.result != ResultCode::Ok) {
        size = 0;
        return stage.result;
    }
    const std::uint64_t left = stage.size - stage.position;
    if (size > left) size = static_cast<std::size_t>(left);
    data = stage.block + stage.position;
    stage.position += size;
    return ResultCode::Ok;
}

ResultCode streamPull(PullSource* self, const std::uint8_t*& data, std::size_t& size) {
    FolderStream& stream = selfAs<FolderStream>(self);
    return sourcePull(*stream.state->top, data, size);
}

}  // namespace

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
    if (folder.coderCount != 1) {
        state->whole = BlockStage{.ops = {.pull = blockPull},
                                  .block = nullptr,
                                  .size = outputSize,
                                  .position = 0,
                                  .result = ResultCode::Ok,
                                  .decoded = false,
                                  .folder = &folder,
                                  .packedSizes = packedSizes,
                                  .input = &input,
                                  .startPosition = startPosition,
                                  .allocator = &allocator};
        state->top = &state->whole.ops;
        return ResultCode::Ok;
    }
    setUpPrimary(state->coders[0], folder.coders[0], input, startPosition, packedSizes[0],
                 outputSize, allocator);
    state->top = &state->coders[0].ops;
    return ResultCode::Ok;
}

void folderStreamClose(FolderStream& stream) {
    if (stream.state == nullptr) return;
    Allocator& allocator = *stream.allocator;
    for (PrimaryStage& stage : stream.state->coders) releasePrimary(stage, allocator);
    freeBytes(allocator, stream.state->whole.block);
    freeBytes(allocator, stream.state);
    stream.state = nullptr;
}

}  // namespace qv
