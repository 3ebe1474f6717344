// Decoding speed of the LZMA and LZMA2 decoders against liblzma's raw
// decoder on the same streams. Inputs are made in process (32 MiB each of
// text, executables, incompressible bytes and long runs by default;
// QV_BENCH_MIB changes the size) and, optionally, read from
// the files listed in QV_BENCH_FILES (separated by ':'). A summary with the
// throughput ratios is printed at the end.

#include <benchmark/benchmark.h>
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/allocator.h"
#include "bench/paired_rounds.h"
#include "lzma/lzma2_decoder.h"
#include "lzma/lzma_decoder.h"
#include "tests/support/reference_oracle.h"
#include "tests/support/test_data.h"

namespace {

using qv::bench::median;
using qv::bench::pairedRounds;

using qv::test::OracleCoder;
using qv::test::OracleOptions;

// Times this tree's LZMA and LZMA2 decoders and liblzma's on the same encoded streams, both
// separately and in alternating pairs. Static initialization registers the benchmarks; the first
// to run makes corpus() build and encode the inputs behind a once flag, and later ones share that
// result read-only. Both benchmark forms decode through decodeWith() and compare output with the
// original bytes. Their figures collect in two maps, printed at exit by the destructor of a static
// object. The values of Kind index the corpora and KindNames, so enumerators, names and KindCount
// have to change together.
enum class Kind { Text, Executable, Random, Runs, Files };
constexpr int KindCount = 5;
constexpr int FilesKind = static_cast<int>(Kind::Files);
const char* const KindNames[] = {"text", "executable", "incompressible", "runs", "files"};

// packed[i] and props[i] belong together, since the decoder is set up from the properties before
// it reads the stream. Empty data means that the kind has no input: nothing is encoded for it and
// its benchmarks are skipped with an error.
struct Corpus {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> packed[2];  // by OracleCoder
    std::vector<std::uint8_t> props[2];
};

std::size_t benchSize() {
    const char* mib = std::getenv("QV_BENCH_MIB");
    const long n = mib != nullptr ? std::atol(mib) : 32;
    // The shift turns MiB into bytes: 32 << 20 is 33,554,432. atol gives 0 for text that is not a
    // number, so such a value falls back to 32, as do zero and negatives.
    return static_cast<std::size_t>(n > 0 ? n : 32) << 20;
}

// Joins the listed files into one buffer, in list order, so that they are coded as a single
// stream.
std::vector<std::uint8_t> filesData() {
    std::vector<std::uint8_t> out;
    const char* list = std::getenv("QV_BENCH_FILES");
    if (list == nullptr) return out;
    std::string all(list);
    std::size_t start = 0;
    while (start <= all.size()) {
        // The last name has no ':' after it, so find returns npos and min cuts that to the length.
        // For "a:b" the pairs of start and end are 0, 1 and 2, 3; start then becomes 4, past the
        // length of 3, and the loop ends.
        const std::size_t end = std::min(all.find(':', start), all.size());
        const std::string path = all.substr(start, end - start);
        if (!path.empty()) {
            std::ifstream in(path, std::ios::binary);
            // A file that could not be opened gives an empty range and adds nothing.
            out.insert(out.end(), std::istreambuf_iterator<char>(in),
                       std::istreambuf_iterator<char>());
        }
        start = end + 1;
    }
    return out;
}

// With QV_BENCH_CACHE set to a directory, encoded streams are kept there
// between runs (keyed by kind, coder and size).
bool loadCached(const std::string& path, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // An empty file counts as a miss, so the caller encodes the stream again.
    return !bytes.empty();
}

void storeCached(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// All corpora are made once, encoded in parallel on first use.
const Corpus& corpus(Kind kind) {
    static std::once_flag once;
    static Corpus corpora[KindCount];
    // Callers that arrive during the first call wait here until it has finished, so none sees a
    // half-filled corpus.
    std::call_once(once, [] {
        const std::size_t size = benchSize();
        corpora[0].data = qv::test::makeTextData(size, 1);
        corpora[1].data = qv::test::makeExecutableData(size, 1);
        corpora[2].data = qv::test::makeRandomData(size, 1);
        corpora[3].data = qv::test::makeRunData(size, 1);
        corpora[FilesKind].data = filesData();
        std::vector<std::thread> threads;
        for (int k = 0; k < KindCount; ++k) {
            if (corpora[k].data.empty()) continue;
            for (int c = 0; c < 2; ++c) {
                // Each thread writes only its own packed[c] and props[c] and just reads the shared
                // data, so no lock is needed. The joins below finish before call_once returns.
                threads.emplace_back([k, c, size] {
                    const char* dir = std::getenv("QV_BENCH_CACHE");
                    // An empty base turns caching off. The files corpus is left out because the
                    // key does not tell which files were listed. Otherwise a name looks like
                    // "dir/text-0-33554432", to which ".packed" or ".props" is added.
                    const std::string base = dir == nullptr || k == FilesKind
                                                 ? std::string()
                                                 : std::string(dir) + "/" + KindNames[k] + "-" +
                                                       std::to_string(c) + "-" +
                                                       std::to_string(size);
                    Corpus& corpus = corpora[k];
                    // Both halves must load. If only the packed bytes are found, control falls
                    // through to the encoder, which replaces them and the properties together.
                    if (!base.empty() && loadCached(base + ".packed", corpus.packed[c]) &&
                        loadCached(base + ".props", corpus.props[c]))
                        return;
                    OracleOptions options;  // preset 6, 8 MiB dictionary
                    corpus.packed[c] = qv::test::oracleEncode(
                        static_cast<OracleCoder>(c), corpus.data, options, &corpus.props[c]);
                    if (!base.empty()) {
                        storeCached(base + ".packed", corpus.packed[c]);
                        storeCached(base + ".props", corpus.props[c]);
                    }
                });
            }
        }
        for (std::thread& t : threads) t.join();
    });
    return corpora[static_cast<int>(kind)];
}

// Offered as the folder decoder does: pieces of up to 256 KiB.
constexpr std::uint32_t PieceSize = 0x40000;

// One loop serves both formats: d refers to the LZMA state inside the LZMA2 decoder, so the output
// pointer, the write position and the final free go through d in either case.
bool decodeOurs(OracleCoder coder, const Corpus& c, std::uint8_t* out) {
    qv::Allocator heap = qv::heapAllocator();
    const std::vector<std::uint8_t>& packed = c.packed[static_cast<int>(coder)];
    const std::vector<std::uint8_t>& props = c.props[static_cast<int>(coder)];
    const std::uint32_t size = static_cast<std::uint32_t>(c.data.size());
    qv::Lzma2Decoder d2;
    qv::LzmaDecoder& d = d2.lzma;
    qv::lzmaConstruct(d);
    const bool lzma2 = coder == OracleCoder::Lzma2;
    if ((lzma2 ? qv::lzma2Allocate(d2, props[0], heap)
               : qv::lzmaAllocate(d, props.data(), 5, heap)) != qv::ResultCode::Ok)
        return false;
    // The caller's block doubles as the dictionary and has room for the whole output, so decoded
    // bytes land in their final place and no copying is timed.
    d.dictionary = out;
    d.dictionaryCapacity = size;
    if (lzma2) {
        qv::lzma2BeginStream(d2);
    } else {
        qv::lzmaBeginStream(d);
    }
    std::size_t offset = 0;
    qv::LzmaStatus status = qv::LzmaStatus::Unset;
    bool ok = false;
    for (;;) {
        // A packed stream of 600,000 bytes is offered as 262,144, 262,144 and 75,712 bytes if each
        // piece is consumed whole. After that the piece is 0, which still gives the decoder one
        // call to report the end.
        std::uint32_t piece =
            static_cast<std::uint32_t>(std::min<std::size_t>(packed.size() - offset, PieceSize));
        const qv::ResultCode rc = lzma2 ? qv::lzma2Decode(d2, size, packed.data() + offset, piece,
                                                          qv::LzmaFinishMode::End, status)
                                        : qv::lzmaDecode(d, size, packed.data() + offset, piece,
                                                         qv::LzmaFinishMode::End, status);
        offset += piece;
        if (rc != qv::ResultCode::Ok) break;
        if (status == qv::LzmaStatus::StreamEnd) {
            // Reaching the end mark is not enough: a stream that stops before filling the expected
            // size counts as a failure.
            ok = d.writePos == size;
            break;
        }
        // Without input the offset can no longer advance, so another round would repeat this one
        // forever. ok is still false here.
        if (piece == 0) break;
    }
    qv::lzmaFree(d, heap);
    return ok;
}

// Decodes the corpus's stream into `out` with this decoder or with liblzma.
bool decodeWith(bool ours, OracleCoder coder, const Corpus& c, std::uint8_t* out) {
    // liblzma is given no property bytes, only default options, so these have to stay the same as
    // the ones corpus() encodes with.
    return ours ? decodeOurs(coder, c, out)
                : qv::test::oracleDecode(coder, c.packed[static_cast<int>(coder)], OracleOptions{},
                                         out, c.data.size());
}

// Running totals for one stream and decoder. The library may call a benchmark several times while
// it settles the iteration count; time and bytes grow together, so their quotient stays a valid
// speed.
struct Timing {
    double seconds = 0;
    double bytes = 0;
};

// Never destroyed, so the summary can read it at exit.
std::map<std::string, Timing>& timings() {
    static auto* map = new std::map<std::string, Timing>;
    return *map;
}

// Gives names such as "lzma2/text". The separate timings add "/qv" or "/liblzma" to it, and
// printTimings() relies on those endings to find the two halves of a row.
std::string key(Kind kind, OracleCoder coder) {
    return std::string(coder == OracleCoder::Lzma1 ? "lzma" : "lzma2") + "/" +
           KindNames[static_cast<int>(kind)];
}

void benchDecode(benchmark::State& state, Kind kind, OracleCoder coder, bool ours) {
    const Corpus& c = corpus(kind);
    if (c.data.empty()) {
        state.SkipWithError("no data (set QV_BENCH_FILES)");
        return;
    }
    bool verified = false;
    double seconds = 0;
    for (auto _ : state) {
        // A fresh, already touched output block for every iteration: on this
        // kind of machine the speed of random access into a block depends on
        // where it was placed, and the reference decoder also takes a new
        // dictionary for every stream.
        state.PauseTiming();
        std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[c.data.size()]);
        // Writing every byte makes the system supply the pages now; otherwise the page faults
        // would fall into the decoding time.
        std::memset(block.get(), 0, c.data.size());
        std::uint8_t* const out = block.get();
        state.ResumeTiming();
        // This clock encloses the decoding alone, so allocation, clearing and the comparison stay
        // out of the summary's figures.
        const auto start = std::chrono::steady_clock::now();
        const bool ok = decodeWith(ours, coder, c, out);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(out);
        if (!ok) {
            state.SkipWithError("decoding failed");
            return;
        }
        // Only the first output is compared in full. Later iterations decode the same stream and
        // rely on the decoder's own result.
        if (!verified) {
            if (std::memcmp(out, c.data.data(), c.data.size()) != 0) {
                state.SkipWithError("output differs");
                return;
            }
            verified = true;
        }
        state.PauseTiming();
        block.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.data.size()));
    // Original size over packed size: 32 MiB packed into 8 MiB shows as 4.
    state.counters["compression"] = static_cast<double>(c.data.size()) /
                                    static_cast<double>(c.packed[static_cast<int>(coder)].size());
    Timing& t = timings()[key(kind, coder) + (ours ? "/qv" : "/liblzma")];
    t.seconds += seconds;
    t.bytes += static_cast<double>(state.iterations()) * static_cast<double>(c.data.size());
}

// The paired figures of one stream: medians over the rounds.
struct Paired {
    double ratio = 0;  // liblzma's time over this decoder's, round by round
    double oursMBps = 0;
    double theirsMBps = 0;
};

std::map<std::string, Paired>& pairedResults() {
    static auto* map = new std::map<std::string, Paired>;
    return *map;
}

// Both decoders in turn over the same stream into the same block, the order
// swapped every round. On a shared machine either time alone moves by 10-30%
// between runs, but both decoders of one round see the same conditions, so
// the median of the rounds' ratios is the steadier figure.
void benchPaired(benchmark::State& state, Kind kind, OracleCoder coder) {
    const Corpus& c = corpus(kind);
    if (c.data.empty()) {
        state.SkipWithError("no data (set QV_BENCH_FILES)");
        return;
    }
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[c.data.size()]);
    std::memset(block.get(), 0, c.data.size());
    std::uint8_t* const out = block.get();
    const double bytes = static_cast<double>(c.data.size());
    std::vector<double> ratios;
    std::vector<double> ours;
    std::vector<double> theirs;
    bool oursFirst = true;
    for (auto _ : state) {
        double seconds[2] = {0, 0};  // this decoder, liblzma
        for (int step = 0; step < 2; ++step) {
            // With oursFirst true, step 0 picks this decoder and step 1 liblzma; with it false,
            // both comparisons flip and liblzma goes first.
            const bool useOurs = (step == 0) == oursFirst;
            // Cleared first, so that the check below sees only this decoder's bytes.
            std::memset(out, 0, c.data.size());
            const auto start = std::chrono::steady_clock::now();
            const bool ok = decodeWith(useOurs, coder, c, out);
            // Stored by decoder, not by step, so the figures below do not depend on which one went
            // first.
            seconds[useOurs ? 0 : 1] =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            benchmark::DoNotOptimize(out);
            if (!ok || std::memcmp(out, c.data.data(), c.data.size()) != 0) {
                state.SkipWithError(ok ? "output differs" : "decoding failed");
                return;
            }
        }
        // The benchmark is registered with manual time, so this sum is what gets reported, without
        // the clearing and the comparison.
        state.SetIterationTime(seconds[0] + seconds[1]);
        // Above 1 means that this decoder is faster: 0.36 s for liblzma against 0.30 s gives 1.2.
        ratios.push_back(seconds[1] / seconds[0]);
        ours.push_back(bytes / seconds[0] / 1e6);
        theirs.push_back(bytes / seconds[1] / 1e6);
        oursFirst = !oursFirst;
    }
    Paired& p = pairedResults()[key(kind, coder)];
    // This is the median of the ratios, not the ratio of the medians, so it need not equal the
    // quotient of the two speeds printed beside it.
    p.ratio = median(ratios);
    p.oursMBps = median(ours);
    p.theirsMBps = median(theirs);
    state.counters["ratio"] = p.ratio;
    state.counters["qv_MBps"] = p.oursMBps;
    state.counters["liblzma_MBps"] = p.theirsMBps;
}

// Printed after the benchmarks have run.
struct Summary {
    // Runs during normal program exit, once main has returned. A table whose map is empty is left
    // out, for example when a filter selected only one form of benchmark.
    ~Summary() {
        printTimings();
        printPaired();
    }

    static void printTimings() {
        if (timings().empty()) return;
        std::printf("\nliblzma %s\n", lzma_version_string());
        std::printf("%-26s %12s %12s %8s\n", "stream", "qv MB/s", "liblzma MB/s", "ratio");
        for (const auto& [name, ours] : timings()) {
            // Only "/qv" entries start a row, and the partner is looked up from there:
            // "lzma/text/qv" leads to "lzma/text/liblzma". The length is tested first because
            // size() - 3 would wrap around for a shorter name.
            if (name.size() < 3 || name.compare(name.size() - 3, 3, "/qv") != 0) continue;
            const std::string base = name.substr(0, name.size() - 3);
            const auto it = timings().find(base + "/liblzma");
            // The partner is missing when only one of the two decoders was run. The time checks
            // keep the divisions below from dividing by zero.
            if (it == timings().end() || ours.seconds <= 0 || it->second.seconds <= 0) continue;
            const double a = ours.bytes / ours.seconds / 1e6;
            const double b = it->second.bytes / it->second.seconds / 1e6;
            std::printf("%-26s %12.1f %12.1f %8.3f\n", base.c_str(), a, b, a / b);
        }
    }

    static void printPaired() {
        if (pairedResults().empty()) return;
        std::printf("\npaired rounds, medians (liblzma %s)\n", lzma_version_string());
        std::printf("%-26s %12s %12s %8s\n", "stream", "qv MB/s", "liblzma MB/s", "ratio");
        for (const auto& [name, p] : pairedResults())
            std::printf("%-26s %12.1f %12.1f %8.3f\n", name.c_str(), p.oursMBps, p.theirsMBps,
                        p.ratio);
    }
} summary;

void registerAll() {
    for (int k = 0; k < KindCount; ++k) {
        // Unset, the variable keeps the files benchmarks off the list; set but yielding no bytes,
        // they are listed and then report an error.
        if (k == FilesKind && std::getenv("QV_BENCH_FILES") == nullptr) continue;
        for (int c = 0; c < 2; ++c) {
            const Kind kind = static_cast<Kind>(k);
            const OracleCoder coder = static_cast<OracleCoder>(c);
            for (int ours = 1; ours >= 0; --ours) {
                const std::string name =
                    "Decode/" + key(kind, coder) + (ours != 0 ? "/qv" : "/liblzma");
                // The lambda captures by copy because it runs long after these loop variables are
                // gone.
                benchmark::RegisterBenchmark(
                    name.c_str(),
                    [=](benchmark::State& s) { benchDecode(s, kind, coder, ours != 0); })
                    ->Unit(benchmark::kMillisecond)
                    ->MinTime(3.0);
            }
            benchmark::RegisterBenchmark(("Paired/" + key(kind, coder)).c_str(),
                                         [=](benchmark::State& s) { benchPaired(s, kind, coder); })
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->Iterations(static_cast<benchmark::IterationCount>(pairedRounds()));
        }
    }
}

// Initializing this constant is what calls registerAll(), before main starts, so the benchmarks
// are known when the library looks for them. The comma operator drops the void result and yields
// true.
const bool registered = (registerAll(), true);

}  // namespace
