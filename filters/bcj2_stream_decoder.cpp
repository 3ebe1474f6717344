#include "filters/bcj2_stream_decoder.h"

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "filters/bcj2_internal.h"

namespace qv {

using namespace bcj2;

static_assert(sizeof(Bcj2StreamDecoder::probabilities) / sizeof(std::uint16_t) == ProbabilityCount);

namespace {

constexpr std::size_t JumpAfterCall =
    offsetof(Bcj2StreamDecoder, jump) - offsetof(Bcj2StreamDecoder, call);
static_assert(JumpAfterCall == sizeof(Bcj2StreamInput));

// Most bytes asked of an input at a time. An LZMA coder hands out as much of
// its dictionary as it is asked for; asked for the rest of the output, it
// would decode megabytes that are out of cache by the time they are copied.
constexpr std::size_t PullLimit = std::size_t{1} << 18;

// Inputs are asked for as much as the rest of the output could use, up to
// PullLimit; `outputPos` is kept current before every pull.
std::size_t wanted(const Bcj2StreamDecoder& d) {
    const std::uint64_t left = d.outputSize - d.outputPos;
    if (left == 0) return 1;
    return left < PullLimit ? static_cast<std::size_t>(left) : PullLimit;
}

// Replaces an input's used-up piece by its next one. False, with the verdict
// stored, when the input ended (the decoder's DataError) or failed. Out of
// line and with no reference to the caller's locals, which stay in registers.
[[gnu::noinline]] bool refill(Bcj2StreamDecoder& d, Bcj2StreamInput& input, Bcj2Input which) {
    const std::uint8_t* data = nullptr;
    std::size_t size = wanted(d);
    const ResultCode rc = sourcePull(*input.source, data, size);
    if (rc != ResultCode::Ok) {
        d.result = rc;
        d.failedInput = which;
        return false;
    }
    if (size == 0) {
        d.result = ResultCode::DataError;
        return false;
    }
    input.pos = data;
    input.end = data + size;
    return true;
}

// The next byte of an input, or -1 with the verdict stored.
QV_FORCE_INLINE std::int32_t nextByte(Bcj2StreamDecoder& d, Bcj2StreamInput& input,
                                      Bcj2Input which) {
    if (input.pos == input.end && !refill(d, input, which)) [[unlikely]]
        return -1;
    return *input.pos++;
}

// The 4 big-endian bytes of a target read across pieces, or -1 with the
// verdict stored.
[[gnu::noinline]] std::int64_t readTargetSlow(Bcj2StreamDecoder& d, Bcj2StreamInput& input,
                                              Bcj2Input which) {
    std::uint32_t target = 0;
    for (int k = 0; k < 4; ++k) {
        const std::int32_t b = nextByte(d, input, which);
        if (b < 0) return -1;
        target = (target << 8) | static_cast<std::uint32_t>(b);
    }
    return target;
}

// Writes the bytes of a cut target that fit.
QV_FORCE_INLINE void flushPending(Bcj2StreamDecoder& d, std::uint8_t*& dst,
                                  const std::uint8_t* outLimit) {
    while (d.pendingCount != 0 && dst != outLimit) {
        *dst++ = static_cast<std::uint8_t>(d.pendingTarget);
        d.pendingTarget >>= 8;
        --d.pendingCount;
    }
}

// Main bytes searched for candidates at a time, when that many are at hand.
constexpr std::ptrdiff_t WindowSize = 64;

#if defined(__SSE2__)
constexpr std::ptrdiff_t ScanBlockSize = sizeof(__m128i);
static_assert(WindowSize == 4 * ScanBlockSize);

// The candidates of one block as a vector of 0xFF bytes. `escapes` comes in
// as the escape bytes of the block before (only its last byte counts) and
// leaves as this block's.
QV_FORCE_INLINE __m128i blockCandidates(__m128i v, __m128i& escapes) {
    const __m128i calls = _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xFE))),
                                         _mm_set1_epi8(static_cast<char>(0xE8)));
    const __m128i conditional =
        _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xF0))),
                       _mm_set1_epi8(static_cast<char>(0x80)));
    const __m128i here = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x0F));
    // Byte i: whether byte i - 1 is the escape.
    const __m128i before = _mm_or_si128(_mm_slli_si128(here, 1), _mm_srli_si128(escapes, 15));
    escapes = here;
    return _mm_or_si128(calls, _mm_and_si128(conditional, before));
}
#endif

// The rest of the latest window of 64 main bytes: the bytes of [src, end)
// are stored at `dst` onwards and `ahead` marks its candidates not yet taken
// (bit i: base[i]). Outside a window `end` is at most `src`.
struct Window {
    std::uint64_t ahead;
    const std::uint8_t* base;
    const std::uint8_t* end;
};

// Copies main bytes from [src, end) to `dst` up to and including the first
// candidate. True with the candidate in `b` and the byte before it in
// `previous`; false when the run ends first, with its last byte in `previous`.
// The caller's `end` leaves as much room at `dst` as there are bytes at
// `src`. Windows of 64 bytes are tested and stored whole, so that finding a
// candidate in the window after the last one is the rule and well predicted:
// bytes stored past a candidate stay inside that room and are written again
// before they are delivered. A window's later candidates are left in
// `window`.
QV_FORCE_INLINE bool copyToCandidate(const std::uint8_t*& src, const std::uint8_t* end,
                                     std::uint8_t*& dst, std::uint32_t& previous, std::uint32_t& b,
                                     Window& window) {
    const std::uint8_t* s = src;
    std::uint8_t* o = dst;
#if defined(__SSE2__)
    // Stops at the first candidate of `found` (bit i: s[i]).
    const auto takeFirst = [&](std::uint64_t found) {
        const auto i = static_cast<std::size_t>(std::countr_zero(found));
        previous = i != 0 ? s[i - 1] : (s != src ? s[-1] : previous);
        b = s[i];
        src = s + i + 1;
        dst = o + i + 1;
    };
    if (end - s >= WindowSize) {
        // Byte 15 marks whether the byte before the window is the escape.
        __m128i escapes = _mm_slli_si128(_mm_cvtsi32_si128(previous == 0x0F ? 0xFF : 0), 15);
        const std::uint8_t* const last = end - WindowSize;
        do {
            std::uint64_t found = 0;
            for (int k = 0; k < 4; ++k) {
                const __m128i v =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k * ScanBlockSize));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k * ScanBlockSize), v);
                found |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(
                             _mm_movemask_epi8(blockCandidates(v, escapes))))
                         << (k * ScanBlockSize);
            }
            if (found != 0) {
                takeFirst(found);
                window = {found & (found - 1), s, s + WindowSize};
                return true;
            }
            s += WindowSize;
            o += WindowSize;
        } while (s <= last);
        previous = s[-1];
    }
    if (end - s >= ScanBlockSize) {
        __m128i escapes = _mm_slli_si128(_mm_cvtsi32_si128(previous == 0x0F ? 0xFF : 0), 15);
        const std::uint8_t* const last = end - ScanBlockSize;
        do {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
            const auto found =
                static_cast<std::uint32_t>(_mm_movemask_epi8(blockCandidates(v, escapes)));
            if (found != 0) {
                takeFirst(found);
                return true;
            }
            s += ScanBlockSize;
            o += ScanBlockSize;
        } while (s <= last);
        previous = s[-1];
    }
#endif
    while (s != end) {
        const std::uint32_t c = *s++;
        *o++ = static_cast<std::uint8_t>(c);
        if (isCandidate(previous, c)) {
            b = c;
            src = s;
            dst = o;
            return true;
        }
        previous = c;
    }
    src = s;
    dst = o;
    return false;
}

// Room a window's candidates can need at most, whatever they decide: each of
// its at most 64 candidates takes one range-coder byte and four target
// bytes and moves the output 4 bytes on, and each target re-stores the rest
// of the window (64 bytes) after it.
constexpr std::ptrdiff_t WindowMainRoom = 2 * WindowSize;
constexpr std::ptrdiff_t WindowOutputRoom = 2 * WindowSize + 4 * (WindowSize + 1);
constexpr std::ptrdiff_t WindowTargetRoom = 4 * (WindowSize + 1);
constexpr std::ptrdiff_t WindowCodedRoom = WindowSize + 1;

// Decides every candidate left in `window` when all inputs and the output
// have the room above, so that no test for the end of an input or of the
// output is needed per candidate. Leaves src after the window's last
// candidate (or its rebuilt target).
QV_FORCE_INLINE void decideWindow(Bcj2StreamDecoder& d, Window& window, const std::uint8_t*& src,
                                  std::uint8_t*& dst, std::uint32_t& previous, std::uint32_t& b,
                                  std::uint32_t& range, std::uint32_t& code,
                                  std::uint32_t fieldBias) {
    // Local copies: stores to the output may alias the decoder record, locals
    // they cannot.
    const std::uint8_t* targets[2] = {d.call.pos, d.jump.pos};
    const std::uint8_t* coded = d.rangeCoded.pos;
    std::uint64_t ahead = window.ahead;
    const std::uint8_t* const base = window.base;
    for (;;) {
        if (!decodeDecision(d.probabilities[probabilityIndex(previous, b)], range, code)) {
            previous = b;
        } else {
            std::uint32_t jump = b != 0xE8 ? 1 : 0;
            keepOpaque(jump);
            const std::uint8_t* t = targets[jump];
            targets[jump] = t + 4;
            const std::uint32_t absolute = loadTarget(t);
            // Relative to the end of the field, addresses modulo 2^32.
            const auto fieldPos =
                static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(dst)) + fieldBias;
            const std::uint32_t dest = absolute - (fieldPos + 4);
            storeField(dst, dest);
            dst += 4;
            previous = dest >> 24;
            // The rest of the window moves 4 bytes on. The byte after the
            // target follows its top byte, not the opcode the window's
            // search saw before it.
            std::memcpy(dst, src, WindowSize);
            if (previous == 0x0F && src != window.end && (*src & 0xF0) == 0x80)
                ahead |= std::uint64_t{1} << (src - base);
        }
        if (range < RangeTop) {
            range <<= 8;
            code = (code << 8) | *coded++;
        }
        if (ahead == 0) break;
        const std::uint8_t* const c = base + std::countr_zero(ahead);
        ahead &= ahead - 1;
        if (c != src) previous = c[-1];
        dst += c - src + 1;
        src = c + 1;
        b = *c;
    }
    window.ahead = 0;
    d.call.pos = targets[0];
    d.jump.pos = targets[1];
    d.rangeCoded.pos = coded;
}

}  // namespace

void bcj2StreamInit(Bcj2StreamDecoder& decoder, PullSource& main, PullSource& call,
                    PullSource& jump, PullSource& rangeCoded, std::uint64_t outputSize) {
    decoder.main = {&main, nullptr, nullptr};
    decoder.call = {&call, nullptr, nullptr};
    decoder.jump = {&jump, nullptr, nullptr};
    decoder.rangeCoded = {&rangeCoded, nullptr, nullptr};
    decoder.outputSize = outputSize;
    decoder.outputPos = 0;
    decoder.range = 0xFFFFFFFF;
    decoder.code = 0;
    decoder.previous = 0;
    decoder.pendingTarget = 0;
    decoder.pendingCount = 0;
    decoder.startBytes = 0;
    decoder.result = ResultCode::Ok;
    decoder.failedInput = Bcj2Input::None;
    for (std::uint16_t& p : decoder.probabilities) p = ProbabilityInit;
}

ResultCode bcj2StreamDecode(Bcj2StreamDecoder& d, std::uint8_t* out, std::size_t& size) {
    const std::size_t room = size;
    size = 0;
    if (d.result != ResultCode::Ok) return d.result;
    // The first byte only carries the encoder's initial cache and is shifted
    // out. The start bytes are due even when there is no output at all.
    while (d.startBytes < RangeInitBytes) {
        const std::int32_t b = nextByte(d, d.rangeCoded, Bcj2Input::RangeCoded);
        if (b < 0) return d.result;
        d.code = (d.code << 8) | static_cast<std::uint32_t>(b);
        ++d.startBytes;
    }

    const std::uint64_t outputLeft = d.outputSize - d.outputPos;
    // Whether this piece reaches the end of the whole output: only then does a
    // full piece stop a target or skip a decision.
    const bool pieceEndsOutput = outputLeft <= room;
    std::uint8_t* dst = out;
    const std::uint64_t startPos = d.outputPos;
    std::uint8_t* const outLimit =
        out + (pieceEndsOutput ? static_cast<std::size_t>(outputLeft) : room);
    const std::uint8_t* src = d.main.pos;
    const std::uint8_t* mainEnd = d.main.end;
    std::uint32_t range = d.range;
    std::uint32_t code = d.code;
    std::uint32_t previous = d.previous;

    Window window{0, src, src};

    flushPending(d, dst, outLimit);
    for (;;) {
        if (window.ahead == 0 && window.end > src) {
            // The rest of the window holds no candidate and is stored.
            dst += window.end - src;
            src = window.end;
            previous = src[-1];
        }
        if (dst == outLimit) break;

        std::uint32_t b = 0;
        if (window.ahead != 0) {
            // The window's next candidate; the bytes before it are stored.
            const std::uint8_t* const c = window.base + std::countr_zero(window.ahead);
            window.ahead &= window.ahead - 1;
            if (c != src) previous = c[-1];
            dst += c - src + 1;
            src = c + 1;
            b = *c;
        } else {
            if (src == mainEnd) {
                d.outputPos = startPos + static_cast<std::uint64_t>(dst - out);
                if (!refill(d, d.main, Bcj2Input::Main)) break;
                src = d.main.pos;
                mainEnd = d.main.end;
                window = {0, src, src};
            }
            const std::size_t mainLeft = static_cast<std::size_t>(mainEnd - src);
            const std::size_t outLeft = static_cast<std::size_t>(outLimit - dst);
            // One limit for the copy: the smaller of the two.
            const std::uint8_t* const copyEnd = src + (mainLeft < outLeft ? mainLeft : outLeft);
            if (!copyToCandidate(src, copyEnd, dst, previous, b, window)) continue;
        }
        if (window.end > src && mainEnd - window.base >= WindowMainRoom &&
            outLimit - dst >= WindowOutputRoom && d.call.end - d.call.pos >= WindowTargetRoom &&
            d.jump.end - d.jump.pos >= WindowTargetRoom &&
            d.rangeCoded.end - d.rangeCoded.pos >= WindowCodedRoom) [[likely]] {
            decideWindow(d, window, src, dst, previous, b, range, code,
                         static_cast<std::uint32_t>(startPos) -
                             static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(out)));
            continue;
        }

        // An opcode as the last byte of the output takes no decision. One at
        // the end of a smaller piece does take it now; it needs no room.
        if (dst == outLimit && pieceEndsOutput) break;

        const bool bit =
            decodeDecision(d.probabilities[probabilityIndex(previous, b)], range, code);
        if (range < RangeTop) {
            Bcj2StreamInput& input = d.rangeCoded;
            if (input.pos == input.end) [[unlikely]] {
                d.outputPos = startPos + static_cast<std::uint64_t>(dst - out);
                if (!refill(d, input, Bcj2Input::RangeCoded)) break;
            }
            range <<= 8;
            code = (code << 8) | *input.pos++;
        }
        if (!bit) {
            previous = b;
            continue;
        }

        // Relative to the end of the field, addresses modulo 2^32.
        const std::uint64_t fieldPos = startPos + static_cast<std::uint64_t>(dst - out);
        // The stream is picked by arithmetic on its place in the decoder
        // (jump follows call): as a choice it becomes a branch on a
        // hard-to-predict opcode.
        std::uint32_t jump = b != 0xE8 ? 1 : 0;
        keepOpaque(jump);
        Bcj2StreamInput& targets = *reinterpret_cast<Bcj2StreamInput*>(
            reinterpret_cast<char*>(&d.call) + jump * JumpAfterCall);
        std::uint32_t absolute;
        if (targets.end - targets.pos >= 4) [[likely]] {
            const std::uint8_t* t = targets.pos;
            absolute = loadTarget(t);
            targets.pos = t + 4;
        } else {
            d.outputPos = fieldPos;
            const std::int64_t t =
                readTargetSlow(d, targets, jump != 0 ? Bcj2Input::Jump : Bcj2Input::Call);
            if (t < 0) break;
            absolute = static_cast<std::uint32_t>(t);
        }
        const std::uint32_t dest = absolute - (static_cast<std::uint32_t>(fieldPos) + 4);
        previous = dest >> 24;
        if (outLimit - dst >= 4) [[likely]] {
            storeField(dst, dest);
            dst += 4;
            if (window.end > src) {
                // The rest of the window moves 4 bytes on. The byte after the
                // target follows its top byte, not the opcode the window's
                // search saw before it.
                if (mainEnd - src >= WindowSize && outLimit - dst >= WindowSize) {
                    std::memcpy(dst, src, WindowSize);
                    if (previous == 0x0F && (*src & 0xF0) == 0x80)
                        window.ahead |= std::uint64_t{1} << (src - window.base);
                } else {
                    window = {0, src, src};
                }
            }
            continue;
        }
        // A target cut by the end of the piece goes out through the next
        // pulls; one cut by the end of the output keeps only its leading bytes.
        const std::uint64_t left = d.outputSize - fieldPos;
        d.pendingTarget = dest;
        d.pendingCount = left < 4 ? static_cast<std::uint32_t>(left) : 4;
        flushPending(d, dst, outLimit);
        assert(dst == outLimit);
        break;
    }

    size = static_cast<std::size_t>(dst - out);
    d.outputPos = startPos + size;
    d.main.pos = src;
    d.main.end = mainEnd;
    d.range = range;
    d.code = code;
    d.previous = previous;
    return d.result;
}

}  // namespace qv
