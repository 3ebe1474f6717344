// The LZMA and LZMA2 decoders against the plain reference decoder of
// tests/support, call by call: the same input pieces, limits and finish modes
// go to both, and every call must give the same result, status, used-up count
// and output bytes. The streams come from the test encoder, valid ones and
// ones with flipped bits, truncations, trailing bytes, invalid symbols, wrong
// property bytes and wrong output sizes; LZMA2 streams mix stored and LZMA
// chunks of every reset level, with wrong control bytes, sizes and resets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/allocator.h"
#include "lzma/lzma2_decoder.h"
#include "lzma/lzma_decoder.h"
#include "tests/support/lzma_reference_decoder.h"
#include "tests/support/lzma_test_encoder.h"
#include "tests/support/test_data.h"

namespace qv::test {
namespace {

enum class Coder : std::uint8_t { Lzma, Lzma2 };

struct Stream {
    std::vector<std::uint8_t> properties;  // 5 bytes for LZMA, 1 for LZMA2
    std::vector<std::uint8_t> packed;
    std::uint32_t outputSize = 0;  // the buffer size and the last limit
};

// Random symbols after `historyStart` (the last dictionary reset): literals,
// matches, long and short repeats. Now and then a match at the edge of the
// window (the bytes since the reset, at most the dictionary size), one byte
// inside or beyond it, and a repeat or match where there is no history yet.
void randomSymbols(LzmaTestEncoder& e, TestRandom& r, std::uint32_t count, std::size_t historyStart,
                   std::uint32_t dictionarySize) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t kind = r.below(100);
        const auto history = static_cast<std::uint32_t>(e.history().size() - historyStart);
        const std::uint32_t window = std::min(history, dictionarySize);
        const std::uint32_t length = 2 + (r.below(4) == 0 ? r.below(272) : r.below(10));
        if (history == 0 && r.below(20) == 0) {
            const std::uint32_t invalid = r.below(3);
            if (invalid == 0) e.shortRepeat();
            if (invalid == 1) e.repeat(r.below(4), 2 + r.below(20));
            if (invalid == 2) e.match(r.below(4), 2 + r.below(10));
        } else if (kind < 40 || history == 0) {
            e.literal(static_cast<std::uint8_t>(r.below(4) == 0 ? r.next() : 'a' + r.below(4)));
        } else if (kind < 65) {
            std::uint32_t distance = r.below(window);
            if (r.below(3) == 0) distance = r.below(std::min(window, 8u));
            if (r.below(100) == 0) distance = window - 1 + r.below(3);
            e.match(distance, length);
        } else if (kind < 85) {
            e.repeat(r.below(4), length);
        } else {
            e.shortRepeat();
        }
    }
}

// Flipped bit, truncation or trailing bytes, now and then; and an output
// size a little larger or smaller than what the stream decodes to.
void damage(Stream& s, TestRandom& r, std::uint32_t decodedSize, std::uint32_t chance) {
    const std::uint32_t kind = r.below(chance);
    std::vector<std::uint8_t>& p = s.packed;
    if (kind == 0 && !p.empty())
        p[r.below(static_cast<std::uint32_t>(p.size()))] ^= 1u << r.below(8);
    if (kind == 1) p.resize(r.below(static_cast<std::uint32_t>(p.size()) + 1));
    if (kind == 2)
        for (std::uint32_t i = r.below(30); i > 0; --i)
            p.push_back(static_cast<std::uint8_t>(r.next()));
    s.outputSize = decodedSize;
    const std::uint32_t size = r.below(8);
    if (size == 0) s.outputSize = decodedSize + r.below(10);
    if (size == 1 && decodedSize > 0) s.outputSize = r.below(decodedSize);
}

// `smallDictionary`: 4096 to 8192 bytes, for the ring.
Stream makeLzmaStream(std::uint32_t seed, bool smallDictionary) {
    TestRandom r(seed);
    TestEncoderOptions o;
    o.lc = r.below(9);
    o.lp = r.below(5);
    if (o.lc + o.lp > 6 && r.below(4) != 0) o.lp = 0;
    o.pb = r.below(5);
    if (r.below(3) == 0) {
        o.lc = 3;
        o.lp = 0;
        o.pb = r.below(2) * 2;
    }
    const std::uint32_t sizes[] = {4096, 4097, 5000, 8192, 0, 65536, 1u << 20, 0xFFFFFFFF};
    o.dictionarySize = sizes[r.below(smallDictionary ? 4 : 8)];
    LzmaTestEncoder e(o);
    const std::uint32_t window = std::max(o.dictionarySize, 4096u);  // 0 stands for 4096
    switch (r.below(4)) {
        case 0:
            randomSymbols(e, r, 1 + r.below(200), 0, window);
            break;
        case 1:
            e.encode(makeTextData(1 + r.below(20000), seed));
            if (r.below(2) == 0) randomSymbols(e, r, r.below(50), 0, window);
            break;
        case 2:
            e.encode(r.below(2) == 0 ? makeRunData(1 + r.below(10000), seed)
                                     : makeRandomData(1 + r.below(3000), seed));
            break;
        default:
            e.encode(r.below(2) == 0 ? makeTextData(20000 + r.below(60000), seed)
                                     : makeSyntheticX86(20000 + r.below(40000), seed));
            if (r.below(2) == 0) randomSymbols(e, r, r.below(50), 0, window);
            break;
    }
    if (r.below(2) == 0) e.endMarker(2 + r.below(272));
    Stream s;
    s.properties = e.propertyBytes();
    if (r.below(30) == 0) s.properties[0] = static_cast<std::uint8_t>(r.next());
    s.packed = e.flush();
    damage(s, r, static_cast<std::uint32_t>(e.history().size()), 10);
    return s;
}

// `smallDictionary`: property bytes 0..2 (4096 to 8192 bytes) and more and
// larger chunks, for the ring.
Stream makeLzma2Stream(std::uint32_t seed, bool smallDictionary) {
    TestRandom r(seed);
    const std::uint8_t properties[] = {0, 1, 2, 8, 18, 40, 41};
    const std::uint8_t property = properties[r.below(smallDictionary ? 3 : 7)];
    const std::uint32_t dictionarySize =
        property >= 40 ? 0xFFFFFFFF : (2u + (property & 1u)) << (property / 2 + 11);
    LzmaTestEncoder e(TestEncoderOptions{3, 0, 2, dictionarySize});
    Stream s;
    s.properties = {property};
    std::vector<std::uint8_t>& out = s.packed;
    std::vector<std::size_t> headers;  // where each chunk starts
    std::size_t dictionaryStart = 0;   // history at the last dictionary reset
    bool needProperties = true;
    const std::uint32_t chunks = smallDictionary ? 2 + r.below(8) : 1 + r.below(6);
    for (std::uint32_t c = 0; c < chunks; ++c) {
        const std::uint32_t kind = r.below(10);
        std::uint32_t size = 1 + (r.below(3) == 0 ? r.below(9000) : r.below(300));
        if (smallDictionary) size = 1 + (r.below(2) == 0 ? r.below(16000) : r.below(2000));
        bool runs = r.below(2) == 0;
        if (r.below(40) == 0) {
            // The largest chunks: runs, so that an LZMA chunk packs into 64 KiB.
            size = kind < 3 ? 65536 - r.below(2) : 0x200000 - r.below(2);
            runs = true;
        }
        const auto data = [&] {
            return runs ? makeRunData(size, seed + c) : makeTextData(size, seed + c);
        };
        const std::size_t before = e.history().size();
        if (kind < 3) {
            const std::vector<std::uint8_t> stored = data();
            const bool reset = c == 0 ? r.below(8) != 0 : r.below(3) == 0;
            if (reset) {
                e.resetDictionary();
                dictionaryStart = before;
                needProperties = true;
            }
            e.appendStored(stored.data(), size);
            headers.push_back(out.size());
            appendStoredChunk(out, reset, stored.data(), size);
            continue;
        }
        // The first chunk resets the dictionary and later ones carry
        // properties when needed, mostly; otherwise any level.
        std::uint32_t level = r.below(4);
        if (r.below(8) != 0) {
            if (c == 0) level = 3;
            if (needProperties && level < 2) level = 2 + r.below(2);
        }
        if (level >= 2) needProperties = false;
        if (level == 3) {
            e.resetDictionary();
            dictionaryStart = before;
        }
        if (level == 1 || level == 2) e.resetState();
        if (level >= 2 && r.below(3) == 0) {
            const std::uint32_t lc = r.below(5);
            const std::uint32_t lp = r.below(5 - lc);
            e.setProperties(lc, lp, r.below(5));
        }
        if (r.below(3) == 0)
            randomSymbols(e, r, 1 + r.below(100), dictionaryStart, dictionarySize);
        else
            e.encode(data());
        if (r.below(15) == 0) e.endMarker();
        std::vector<std::uint8_t> chunk = e.flush();
        auto unpacked = static_cast<std::uint32_t>(e.history().size() - before);
        if (r.below(20) == 0) unpacked += r.below(3);
        if (r.below(20) == 0 && unpacked > 1) unpacked -= 1 + r.below(unpacked - 1);
        if (unpacked == 0 || unpacked > 0x200000 || chunk.size() > 0x10000) break;
        if (r.below(20) == 0) chunk.push_back(static_cast<std::uint8_t>(r.next()));
        headers.push_back(out.size());
        appendLzmaChunk(out, level, unpacked, chunk, e.propertiesByte());
    }
    if (r.below(10) != 0) out.push_back(0);
    // On every third seed a chunk's control byte is replaced, taking each
    // of these in turn: invalid ones, stored chunks with and without reset,
    // LZMA chunks of each reset level with small and large sizes. On the
    // seeds after those, its properties byte (if it has one): lc + lp above
    // 4, the largest accepted and refused values.
    const std::uint8_t controls[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x10, 0x7F, 0x80,
                                     0x9F, 0xA0, 0xBF, 0xC0, 0xDF, 0xE0, 0xFF};
    const std::uint8_t propertyBytes[] = {4, 13, 36, 216, 224, 225};
    if (!headers.empty() && seed % 3 != 2 && !smallDictionary) {
        const std::size_t at = headers[r.below(static_cast<std::uint32_t>(headers.size()))];
        if (seed % 3 == 0)
            out[at] = controls[(seed / 3) % sizeof controls];
        else if (out[at] >= 0xC0)
            out[at + 5] = propertyBytes[(seed / 3) % sizeof propertyBytes];
    }
    damage(s, r, static_cast<std::uint32_t>(e.history().size()), 12);
    return s;
}

// The decoder under test over a buffer of `capacity` bytes, exactly sized so
// that ASan sees accesses past it: the whole output, or a ring the driver
// wraps whenever writePos reaches its end.
class RealDecoder {
  public:
    RealDecoder(Coder coder, const std::vector<std::uint8_t>& properties) : coder_(coder) {
        lzmaConstruct(d2_.lzma);
        allocated_ = coder == Coder::Lzma
                         ? lzmaAllocate(d2_.lzma, properties.data(),
                                        static_cast<std::uint32_t>(properties.size()), heap_)
                         : lzma2Allocate(d2_, properties[0], heap_);
    }

    ~RealDecoder() { lzmaFree(d2_.lzma, heap_); }

    RealDecoder(const RealDecoder&) = delete;
    RealDecoder& operator=(const RealDecoder&) = delete;

    ResultCode allocated() const { return allocated_; }

    void begin(std::uint32_t capacity) {
        buffer_.reset(capacity != 0 ? new std::uint8_t[capacity] : nullptr);
        std::fill(buffer_.get(), buffer_.get() + capacity, 0x5A);
        d2_.lzma.dictionary = buffer_.get();
        d2_.lzma.dictionaryCapacity = capacity;
        if (coder_ == Coder::Lzma)
            lzmaBeginStream(d2_.lzma);
        else
            lzma2BeginStream(d2_);
    }

    ResultCode decode(std::uint32_t limit, const std::uint8_t* input, std::uint32_t& size,
                      LzmaFinishMode mode, LzmaStatus& status) {
        return coder_ == Coder::Lzma ? lzmaDecode(d2_.lzma, limit, input, size, mode, status)
                                     : lzma2Decode(d2_, limit, input, size, mode, status);
    }

    void wrap() { lzmaWrapDictionary(d2_.lzma); }

    std::uint32_t writePos() const { return d2_.lzma.writePos; }

    std::uint32_t capacity() const { return d2_.lzma.dictionaryCapacity; }

    std::uint8_t* buffer() { return buffer_.get(); }

  private:
    Coder coder_;
    Allocator heap_ = heapAllocator();
    Lzma2Decoder d2_;
    ResultCode allocated_;
    std::unique_ptr<std::uint8_t[]> buffer_;
};

class ReferenceDecoder {
  public:
    ReferenceDecoder(Coder coder, const std::vector<std::uint8_t>& properties) : coder_(coder) {
        allocated_ = coder == Coder::Lzma
                         ? lzma_.setProperties(properties.data(),
                                               static_cast<std::uint32_t>(properties.size()))
                         : lzma2_.setProperty(properties[0]);
    }

    ResultCode allocated() const { return allocated_; }

    void begin(std::uint32_t capacity) {
        if (coder_ == Coder::Lzma)
            lzma_.beginStream(capacity);
        else
            lzma2_.beginStream(capacity);
    }

    ResultCode decode(std::uint32_t limit, const std::uint8_t* input, std::uint32_t& size,
                      LzmaFinishMode mode, LzmaStatus& status) {
        return coder_ == Coder::Lzma ? lzma_.decode(limit, input, size, mode, status)
                                     : lzma2_.decode(limit, input, size, mode, status);
    }

    std::uint32_t writePos() const {
        return coder_ == Coder::Lzma ? lzma_.writePos() : lzma2_.writePos();
    }

    const std::uint8_t* output() const {
        return coder_ == Coder::Lzma ? lzma_.output() : lzma2_.output();
    }

  private:
    Coder coder_;
    ReferenceLzmaDecoder lzma_;
    ReferenceLzma2Decoder lzma2_;
    ResultCode allocated_;
};

enum class Pieces : std::uint8_t { Whole, SingleBytes, Random };

enum class Limits : std::uint8_t {
    EndAtTheEnd,  // every call: the whole output, finish mode End
    AnyAtTheEnd,  // every call: the whole output, finish mode Any
    Random,       // random limits, small steps included, either finish mode
    RandomRing,   // random limits inside the ring, End only at the output's end
};

const char* piecesName(Pieces p) {
    switch (p) {
        case Pieces::Whole:
            return "whole input";
        case Pieces::SingleBytes:
            return "single bytes";
        case Pieces::Random:
            return "random pieces";
    }
    return "?";
}

const char* limitsName(Limits l) {
    switch (l) {
        case Limits::EndAtTheEnd:
            return "limit at the end, End";
        case Limits::AnyAtTheEnd:
            return "limit at the end, Any";
        case Limits::Random:
            return "random limits";
        case Limits::RandomRing:
            return "random limits in a ring";
    }
    return "?";
}

struct Outcome {
    ResultCode result = ResultCode::Ok;
    LzmaStatus status = LzmaStatus::Unset;
    std::uint32_t used = 0;
    std::uint32_t produced = 0;  // bytes written this call

    bool sameCall(const Outcome& o) const {
        return result == o.result && status == o.status && used == o.used;
    }
};

std::string describe(const Outcome& o) {
    std::ostringstream s;
    s << "result " << toInt(o.result) << " status " << static_cast<int>(o.status) << " used "
      << o.used << " produced " << o.produced;
    return s.str();
}

// What the runs reached, to show that the streams meet every outcome (result
// and status) and the ring's end.
struct Seen {
    std::set<std::pair<ResultCode, LzmaStatus>> outcomes;
    std::uint32_t wraps = 0;
};

// Bytes past a call's limit that the call must leave alone.
constexpr std::uint32_t GuardBytes = 48;

// Runs both decoders on `stream` call by call. Returns an empty string when
// every call agreed, else what differed at the first call that did not.
std::string compareCalls(Coder coder, const Stream& stream, Pieces pieces, Limits limits,
                         std::uint32_t ringCapacity, std::uint32_t seed, Seen& seen) {
    RealDecoder real(coder, stream.properties);
    ReferenceDecoder reference(coder, stream.properties);
    if (real.allocated() != reference.allocated())
        return "allocation: real " + std::to_string(toInt(real.allocated())) + ", reference " +
               std::to_string(toInt(reference.allocated()));
    if (real.allocated() != ResultCode::Ok) return "";
    const bool ring = limits == Limits::RandomRing;
    const std::uint32_t total = stream.outputSize;
    real.begin(ring ? ringCapacity : total);
    reference.begin(total);

    TestRandom r(seed);
    std::size_t offset = 0;
    std::uint32_t idleCalls = 0;
    std::uint32_t endCalls = 0;
    std::uint32_t confirmed = 0;  // output both agreed on
    std::uint32_t lapLimit = 0;   // highest limit since the last wrap
    bool failed = false;
    for (std::uint32_t call = 0;; ++call) {
        if (call == 4000000) return "no end after " + std::to_string(call) + " calls";
        const std::uint32_t done = reference.writePos();
        if (ring && real.writePos() == real.capacity() && done < total) {
            real.wrap();
            lapLimit = 0;
            ++seen.wraps;
        }

        std::size_t piece = stream.packed.size() - offset;
        if (pieces == Pieces::SingleBytes) piece = std::min<std::size_t>(piece, 1);
        if (pieces == Pieces::Random) {
            const std::uint32_t k = r.below(16);
            piece = std::min<std::size_t>(piece, k == 0   ? 0
                                                 : k < 12 ? 1 + r.below(40)
                                                          : 1 + r.below(5000));
        }

        // The step this call may write: up to the end of the output (and of
        // the ring); the finish mode End claims that the output ends there.
        const std::uint32_t room = std::min(total - done, real.capacity() - real.writePos());
        std::uint32_t step = room;
        LzmaFinishMode mode =
            limits == Limits::AnyAtTheEnd ? LzmaFinishMode::Any : LzmaFinishMode::End;
        if (limits == Limits::Random || limits == Limits::RandomRing) {
            // Limits a few bytes ahead meet symbols and copies at every
            // distance from them.
            const std::uint32_t k = r.below(8);
            if (k == 2) step = std::min(room, r.below(3));
            if (k >= 3 && k < 7) step = std::min(room, 1 + r.below(40));
            if (k == 7) step = r.below(room + 1);
            const bool atTheEnd = step == total - done;
            mode =
                atTheEnd && (ring || r.below(3) == 0) ? LzmaFinishMode::End : LzmaFinishMode::Any;
            if (!ring && r.below(8) == 0) mode = LzmaFinishMode::End;
        }
        const std::uint32_t realStart = real.writePos();
        const std::uint32_t realLimit = realStart + step;
        lapLimit = std::max(lapLimit, realLimit);

        // The real decoder reads an exactly sized copy of the piece; the
        // bytes past its limit are marked (in a ring only remembered: the
        // owner never writes there).
        const std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[piece == 0 ? 1 : piece]);
        std::copy_n(stream.packed.begin() + static_cast<std::ptrdiff_t>(offset), piece,
                    input.get());
        const std::uint32_t guardEnd = std::min(realLimit + GuardBytes, real.capacity());
        if (!ring)
            for (std::uint32_t i = realLimit; i < guardEnd; ++i)
                real.buffer()[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 7) ^ call);
        const std::vector<std::uint8_t> guard(real.buffer() + realLimit, real.buffer() + guardEnd);

        Outcome a;
        Outcome b;
        a.used = b.used = static_cast<std::uint32_t>(piece);
        a.result = real.decode(realLimit, input.get(), a.used, mode, a.status);
        b.result =
            reference.decode(done + step, stream.packed.data() + offset, b.used, mode, b.status);
        a.produced = real.writePos() - realStart;
        b.produced = reference.writePos() - done;
        seen.outcomes.insert({a.result, a.status});

        const auto where = [&] {
            std::ostringstream text;
            text << "call " << call << " (input " << offset << " + " << piece << ", output " << done
                 << " + " << step << ", " << (mode == LzmaFinishMode::End ? "End" : "Any")
                 << "): real " << describe(a) << "; reference " << describe(b);
            return text.str();
        };
        if (!a.sameCall(b)) return where();
        if (!std::equal(guard.begin(), guard.end(), real.buffer() + realLimit))
            return where() + "; bytes past the limit changed";
        failed = a.result != ResultCode::Ok;
        if (failed) break;  // the output of a failing call is not defined
        if (a.produced != b.produced) return where();
        if (!std::equal(real.buffer() + realStart, real.buffer() + real.writePos(),
                        reference.output() + done))
            return where() + "; output bytes differ";
        offset += a.used;
        confirmed = reference.writePos();

        if (a.status == LzmaStatus::StreamEnd && ++endCalls == 3) break;  // two calls after it
        if (a.used == 0 && a.produced == 0) {
            ++idleCalls;
            const bool noMoreInput = offset == stream.packed.size() || pieces != Pieces::Random;
            if ((idleCalls > 6 && noMoreInput) || idleCalls > 40) break;
        } else {
            idleCalls = 0;
        }
    }

    // Output once written stays as it was, also past a failing call: every
    // byte the decoders agreed on, and in a ring every byte of the last lap
    // and of the lap before past writePos, but for the ones below a limit of
    // this lap (where match copies may write past their ends).
    const std::uint8_t* expected = reference.output();
    if (!ring) {
        if (!std::equal(real.buffer(), real.buffer() + confirmed, expected))
            return "output written earlier changed";
    } else if (!failed) {
        const std::uint32_t end = real.writePos();
        for (std::uint32_t i = 0; i < real.capacity(); ++i) {
            const std::int64_t position =
                static_cast<std::int64_t>(confirmed) - end + i -
                (i < end ? 0 : static_cast<std::int64_t>(real.capacity()));
            const bool overshoot = i >= end && i < lapLimit;
            if (position >= 0 && !overshoot && real.buffer()[i] != expected[position])
                return "ring byte " + std::to_string(i) + " changed";
        }
    }
    return "";
}

// The dictionary size the properties give (0 when they are refused).
std::uint32_t dictionarySize(Coder coder, const std::vector<std::uint8_t>& properties) {
    std::uint32_t size = 0;
    if (coder == Coder::Lzma2)
        return lzma2DictionarySize(properties[0], size) == ResultCode::Ok ? size : 0;
    LzmaProperties p{};
    return parseLzmaProperties(properties.data(), static_cast<std::uint32_t>(properties.size()),
                               p) == ResultCode::Ok
               ? p.dictionarySize
               : 0;
}

// Every stream of `seeds` under every combination of pieces and limits.
void compareStreams(Coder coder, std::uint32_t firstSeed, std::uint32_t seeds,
                    const std::vector<Limits>& limitModes, bool smallDictionary, Seen& seen) {
    std::uint32_t failures = 0;
    for (std::uint32_t seed = firstSeed; seed < firstSeed + seeds && failures < 10; ++seed) {
        const Stream stream = coder == Coder::Lzma ? makeLzmaStream(seed, smallDictionary)
                                                   : makeLzma2Stream(seed, smallDictionary);
        // A ring of the dictionary size, or a little larger.
        std::uint32_t ringCapacity = dictionarySize(coder, stream.properties);
        if (seed % 2 == 0) ringCapacity = lzmaRingSize(ringCapacity);
        ringCapacity = std::min(ringCapacity, stream.outputSize);
        for (const Pieces pieces : {Pieces::Whole, Pieces::SingleBytes, Pieces::Random})
            for (const Limits limits : limitModes) {
                const std::string why =
                    compareCalls(coder, stream, pieces, limits, ringCapacity,
                                 seed * 31 + static_cast<std::uint32_t>(pieces) * 7 +
                                     static_cast<std::uint32_t>(limits),
                                 seen);
                if (!why.empty()) {
                    ++failures;
                    ADD_FAILURE() << (coder == Coder::Lzma ? "LZMA" : "LZMA2") << " seed " << seed
                                  << ", " << piecesName(pieces) << ", " << limitsName(limits)
                                  << ": " << why;
                }
            }
    }
}

void expectSeen(const Seen& seen, std::initializer_list<std::pair<ResultCode, LzmaStatus>> all) {
    for (const auto& outcome : all)
        EXPECT_TRUE(seen.outcomes.count(outcome) != 0)
            << "no call ended with result " << toInt(outcome.first) << " and status "
            << static_cast<int>(outcome.second);
}

const std::vector<Limits> LinearLimits = {Limits::EndAtTheEnd, Limits::AnyAtTheEnd, Limits::Random};

TEST(LzmaReference, LzmaCallsAgree) {
    Seen seen;
    compareStreams(Coder::Lzma, 1, 90, LinearLimits, false, seen);
    expectSeen(seen, {{ResultCode::Ok, LzmaStatus::StreamEnd},
                      {ResultCode::Ok, LzmaStatus::CleanLimit},
                      {ResultCode::Ok, LzmaStatus::OutputLimit},
                      {ResultCode::Ok, LzmaStatus::InputExhausted},
                      {ResultCode::DataError, LzmaStatus::Unset},
                      {ResultCode::DataError, LzmaStatus::OutputLimit}});
}

TEST(LzmaReference, Lzma2CallsAgree) {
    Seen seen;
    compareStreams(Coder::Lzma2, 1, 200, LinearLimits, false, seen);
    expectSeen(seen, {{ResultCode::Ok, LzmaStatus::StreamEnd},
                      {ResultCode::Ok, LzmaStatus::OutputLimit},
                      {ResultCode::Ok, LzmaStatus::InputExhausted},
                      {ResultCode::DataError, LzmaStatus::Unset},
                      {ResultCode::DataError, LzmaStatus::OutputLimit}});
}

TEST(LzmaReference, CallsAgreeOverARing) {
    for (const Coder coder : {Coder::Lzma, Coder::Lzma2}) {
        SCOPED_TRACE(coder == Coder::Lzma ? "LZMA" : "LZMA2");
        Seen seen;
        compareStreams(coder, 1000, 60, {Limits::RandomRing}, true, seen);
        expectSeen(seen, {{ResultCode::Ok, LzmaStatus::StreamEnd},
                          {ResultCode::Ok, LzmaStatus::OutputLimit},
                          {ResultCode::Ok, LzmaStatus::InputExhausted},
                          {ResultCode::DataError, LzmaStatus::Unset},
                          {ResultCode::DataError, LzmaStatus::OutputLimit}});
        EXPECT_GT(seen.wraps, 200u);
    }
}

}  // namespace
}  // namespace qv::test
