// Throughput of the branch converters and the BCJ2 decoder over executable
// code of this machine (or synthetic code where none is found), as block
// calls and in their piece forms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "base/pull_source.h"
#include "filters/bcj2_decoder.h"
#include "filters/bcj2_stream_decoder.h"
#include "filters/branch_converters.h"
#include "tests/support/bcj2_test_encoder.h"
#include "tests/support/branch_oracle.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// 8 MiB, that is 8388608 bytes, which fits the 32-bit sizes the block calls take.
constexpr std::size_t DataSize = 8u << 20;

// Executables concatenated up to DataSize, topped up with random bytes.
const Bytes& executableData() {
    static const Bytes data = [] {
        Bytes bytes;
        const char* const paths[] = {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/bin/bash",
                                     "/usr/bin/cmake", "/usr/bin/ls"};
        for (const char* path : paths) {
            std::ifstream in(path, std::ios::binary);
            // A file that can't be opened adds nothing, so missing paths need no check of their
            // own.
            bytes.insert(bytes.end(), std::istreambuf_iterator<char>(in),
                         std::istreambuf_iterator<char>());
            if (bytes.size() >= DataSize) break;
        }
        // The fixed seed makes the filler the same in every run; the executables themselves still
        // differ between machines.
        std::mt19937 rng(1);
        while (bytes.size() < DataSize) bytes.push_back(static_cast<std::uint8_t>(rng()));
        // Cuts off what the last file added beyond DataSize.
        bytes.resize(DataSize);
        return bytes;
    }();
    return data;
}

// Words of which about one in eight is a BL instruction.
const Bytes& armData() {
    static const Bytes data = [] {
        std::mt19937 rng(2);
        Bytes bytes(DataSize);
        // Byte 3 of each little-endian word holds the ARM condition and opcode, and 0xEB there
        // means an unconditional BL. The other three bytes are its offset and stay random.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = (i % 4 == 3 && rng() % 8 == 0) ? 0xEB : static_cast<std::uint8_t>(rng());
        return bytes;
    }();
    return data;
}

// Measures the decoding direction. The oracle first converts the original as an encoder would,
// then the converter under test has to turn that back into the original.
void benchConverter(benchmark::State& state, void (*convert)(std::uint8_t*, std::uint32_t),
                    qv::test::BranchFilter filter, const Bytes& original) {
    Bytes converted;
    if (!qv::test::branchOracleConvert(filter, original, converted)) {
        state.SkipWithError("liblzma conversion failed");
        return;
    }
    Bytes work(converted.size());
    for (auto _ : state) {
        // The converter works in place, so each iteration needs the encoded bytes again. The copy
        // is made with the timer stopped to keep it out of the result.
        state.PauseTiming();
        std::memcpy(work.data(), converted.data(), converted.size());
        state.ResumeTiming();
        convert(work.data(), static_cast<std::uint32_t>(work.size()));
        benchmark::DoNotOptimize(work.data());
        // Together with the pointer handed over above, this makes the compiler treat the written
        // bytes as used, so the stores can't be dropped.
        benchmark::ClobberMemory();
    }
    // Checks the output of the last iteration, after timing has ended.
    if (work != original) state.SkipWithError("conversion did not restore the code");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(work.size()));
}

void BM_ConvertX86(benchmark::State& state) {
    benchConverter(state, qv::convertX86Block, qv::test::BranchFilter::X86, executableData());
}

BENCHMARK(BM_ConvertX86)->Unit(benchmark::kMillisecond);

void BM_ConvertArm(benchmark::State& state) {
    benchConverter(state, qv::convertArmBlock, qv::test::BranchFilter::Arm, armData());
}

BENCHMARK(BM_ConvertArm)->Unit(benchmark::kMillisecond);

void BM_DecodeBcj2(benchmark::State& state) {
    const Bytes& code = executableData();
    // Encoding happens once before the loop, so only the decoder is timed. It takes four separate
    // inputs: main, call, jump and the range-coded stream.
    const qv::test::Bcj2Streams s = qv::test::bcj2TestEncode(code);
    Bytes out(code.size());
    for (auto _ : state) {
        const qv::ResultCode result =
            qv::decodeBcj2(s.main.data(), static_cast<std::uint32_t>(s.main.size()), s.call.data(),
                           static_cast<std::uint32_t>(s.call.size()), s.jump.data(),
                           static_cast<std::uint32_t>(s.jump.size()), s.rangeCoded.data(),
                           static_cast<std::uint32_t>(s.rangeCoded.size()), out.data(),
                           static_cast<std::uint32_t>(out.size()));
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    // Comparing the output also catches a failed decode, whose result code isn't examined in the
    // loop.
    if (out != code) state.SkipWithError("decoded bytes differ");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(out.size()));
}

BENCHMARK(BM_DecodeBcj2)->Unit(benchmark::kMillisecond);

// The piece forms: converters over pieces, and the BCJ2 stream decoder with
// inputs and output in pieces, of the size given by ->Arg().

// Hands out a block in pieces of a fixed size.
struct FixedPieceSource {
    // Must stay the first member, because fixedPull casts the PullSource pointer back to the whole
    // record.
    qv::PullSource ops;
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pieceSize;
};

// Delivers the smallest of what is left, the piece size and what the caller asked for. With 10000
// bytes left, pieces of 4096 and a request for 65536, successive pulls give 4096, 4096, 1808 and
// then 0, which marks the end. The bytes are handed out in place, not copied.
qv::ResultCode fixedPull(qv::PullSource* self, const std::uint8_t*& data, std::size_t& size) {
    FixedPieceSource& s = *reinterpret_cast<FixedPieceSource*>(self);
    std::size_t n = s.size < s.pieceSize ? s.size : s.pieceSize;
    if (n > size) n = size;
    data = s.data;
    size = n;
    s.data += n;
    s.size -= n;
    return qv::ResultCode::Ok;
}

FixedPieceSource fixedSource(const Bytes& bytes, std::size_t pieceSize) {
    // The source only points into bytes, so the vector must outlive it and must not be resized
    // meanwhile.
    return {{fixedPull}, bytes.data(), bytes.size(), pieceSize};
}

// Piece-wise counterpart of benchConverter. State is deduced from the init and convert functions,
// so the two must belong to the same converter.
template <typename State>
void benchPieces(benchmark::State& state, qv::test::BranchFilter filter, const Bytes& original,
                 void (*init)(State&, std::uint64_t),
                 std::size_t (*convert)(State&, std::uint8_t*, std::size_t, bool)) {
    Bytes converted;
    if (!qv::test::branchOracleConvert(filter, original, converted)) {
        state.SkipWithError("liblzma conversion failed");
        return;
    }
    const auto pieceSize = static_cast<std::size_t>(state.range(0));
    Bytes work(converted.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), converted.data(), converted.size());
        state.ResumeTiming();
        // The unfinished tail of each piece is offered again in place.
        State s;
        // A fresh state at stream offset 0 for each pass, because the state carries over from one
        // piece to the next and must not leak into the next iteration.
        init(s, 0);
        std::size_t pos = 0;
        for (;;) {
            // Measured from pos, not from a fixed grid. If a 4096-byte piece has 4092 bytes
            // finished, pos becomes 4092 and the next piece ends at 8188, so it starts with the 4
            // bytes left over.
            const std::size_t end = work.size() - pos > pieceSize ? pos + pieceSize : work.size();
            const bool last = end == work.size();
            // The return value is the number of finished bytes, and pos moves by just that many.
            // The loop needs progress on every piece but the last, so a piece must be larger than
            // the tail a converter can hold back. The last flag tells it that no further bytes
            // will follow.
            pos += convert(s, work.data() + pos, end - pos, last);
            if (last) break;
        }
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    if (work != original) state.SkipWithError("conversion did not restore the code");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(work.size()));
}

void BM_ConvertX86Pieces(benchmark::State& state) {
    benchPieces(state, qv::test::BranchFilter::X86, executableData(), qv::x86ConverterInit,
                qv::convertX86Piece);
}

// The argument is the piece size in bytes, 65536 or 4096. The smaller one shows the cost of more
// frequent calls over the same data.
BENCHMARK(BM_ConvertX86Pieces)->Arg(64 << 10)->Arg(4 << 10)->Unit(benchmark::kMillisecond);

void BM_ConvertArmPieces(benchmark::State& state) {
    benchPieces(state, qv::test::BranchFilter::Arm, armData(), qv::armConverterInit,
                qv::convertArmPiece);
}

BENCHMARK(BM_ConvertArmPieces)->Arg(64 << 10)->Arg(4 << 10)->Unit(benchmark::kMillisecond);

// Inputs arrive and output leaves in pieces of the given size.
void BM_DecodeBcj2Stream(benchmark::State& state) {
    const Bytes& code = executableData();
    const qv::test::Bcj2Streams s = qv::test::bcj2TestEncode(code);
    const auto pieceSize = static_cast<std::size_t>(state.range(0));
    Bytes out(code.size());
    for (auto _ : state) {
        // Pulling uses a source up, so all four are made anew for each pass. That costs little, as
        // they hold only pointers and sizes.
        FixedPieceSource main = fixedSource(s.main, pieceSize);
        FixedPieceSource call = fixedSource(s.call, pieceSize);
        FixedPieceSource jump = fixedSource(s.jump, pieceSize);
        FixedPieceSource rc = fixedSource(s.rangeCoded, pieceSize);
        qv::Bcj2StreamDecoder decoder;
        // The decoder is given the total output size up front, and it keeps its place between the
        // calls below.
        qv::bcj2StreamInit(decoder, main.ops, call.ops, jump.ops, rc.ops, out.size());
        for (std::size_t pos = 0; pos < out.size();) {
            // On the way in n is the room offered, at most one piece and less at the end; on the
            // way out it is what was delivered, which may be smaller.
            std::size_t n = out.size() - pos < pieceSize ? out.size() - pos : pieceSize;
            // The loop runs only while output is still due, so zero bytes with Ok counts as a
            // failure too. Without that test pos would stop moving and the loop would never end.
            if (qv::bcj2StreamDecode(decoder, out.data() + pos, n) != qv::ResultCode::Ok ||
                n == 0) {
                state.SkipWithError("decoding failed");
                return;
            }
            pos += n;
        }
        benchmark::ClobberMemory();
    }
    if (out != code) state.SkipWithError("decoded bytes differ");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(out.size()));
}

// For 8 MiB of output, pieces of 64 KiB take 128 decode calls and pieces of 4 KiB take 2048, if
// each call fills its piece.
BENCHMARK(BM_DecodeBcj2Stream)->Arg(64 << 10)->Arg(4 << 10)->Unit(benchmark::kMillisecond);

}  // namespace
