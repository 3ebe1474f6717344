#include "lzma/lzma_decoder.h"

#include <cassert>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/compiler.h"
#include "lzma/lzma_internal.h"

namespace qv {

namespace {

using namespace lzma_layout;

constexpr std::uint32_t TopValue = 1u << 24;
constexpr std::uint32_t ModelBits = 11;
constexpr std::uint32_t ModelTotal = 1u << ModelBits;
constexpr std::uint32_t MoveBits = 5;
constexpr std::uint32_t InitialProbability = ModelTotal / 2;
constexpr std::uint32_t LiteralStates = 7;  // states below this follow a literal
constexpr std::uint32_t NewMatchMarker = 12;
constexpr std::uint32_t EndMarkerDistance = 0xFFFFFFFF;
constexpr std::uint32_t MinMatchLength = 2;

static_assert(LzmaStreamOver == 273 + 1);

// Next state after a literal.
constexpr std::uint8_t LiteralNextState[12] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};

QV_FORCE_INLINE void normalize(std::uint32_t& range, std::uint32_t& code, const std::uint8_t*& in) {
    if (range < TopValue) {
        range <<= 8;
        code = (code << 8) | *in++;
    }
}

// Normalises without a branch and returns the bound of probability `p`.
// Whether the range has fallen below TopValue depends on the data, and where
// the decoded bits are hard to predict (executable code) so is this test.
// Here both bounds are multiplied out from the unnormalised range
// ((range << 8) >> 11 is range >> 3 for a range below 2^24) and the test only
// selects, so the chain gains a conditional move instead of a
// misprediction. The next input byte is read whether or not it is taken:
// callers keep one readable byte past the most a symbol can use.
QV_FORCE_INLINE std::uint32_t normalizedBound(std::uint32_t& range, std::uint32_t& code,
                                              const std::uint8_t*& in, std::uint32_t p) {
#if defined(__x86_64__) && defined(__GNUC__)
    std::uint32_t bound = (range >> ModelBits) * p;
    const std::uint32_t smallBound = (range >> (ModelBits - 8)) * p;
    const std::uint32_t shiftedRange = range << 8;
    const std::uint32_t shiftedCode = (code << 8) | *in;
    asm("cmpl %[top], %[range]\n\t"
        "cmovbl %[smallBound], %[bound]\n\t"
        "cmovbl %[shiftedRange], %[range]\n\t"
        "cmovbl %[shiftedCode], %[code]\n\t"
        "adcq $0, %[in]"
        : [range] "+r"(range), [code] "+r"(code), [in] "+r"(in), [bound] "+r"(bound)
        : [top] "i"(TopValue), [smallBound] "r"(smallBound), [shiftedRange] "r"(shiftedRange),
          [shiftedCode] "r"(shiftedCode)
        : "cc");
    return bound;
#else
    const bool low = range < TopValue;
    const std::uint32_t shiftedCode = (code << 8) | *in;
    const std::uint32_t bound = low ? (range >> (ModelBits - 8)) * p : (range >> ModelBits) * p;
    range = low ? range << 8 : range;
    code = low ? shiftedCode : code;
    in += low ? 1 : 0;
    return bound;
#endif
}

// The bound of probability `p` after normalising, with a branch or without
// (see normalizedBound).
template <bool BranchFree>
QV_FORCE_INLINE std::uint32_t boundAfterNormalizing(std::uint32_t& range, std::uint32_t& code,
                                                    const std::uint8_t*& in, std::uint32_t p) {
    if constexpr (BranchFree) {
        return normalizedBound(range, code, in, p);
    } else {
        normalize(range, code, in);
        return (range >> ModelBits) * p;
    }
}

// One adaptive bit; true for 1.
template <bool BranchFree>
QV_FORCE_INLINE bool decodeBit(std::uint16_t& prob, std::uint32_t& range, std::uint32_t& code,
                               const std::uint8_t*& in) {
    const std::uint32_t p = prob;
    const std::uint32_t bound = boundAfterNormalizing<BranchFree>(range, code, in, p);
    if (code < bound) {
        range = bound;
        prob = static_cast<std::uint16_t>(p + ((ModelTotal - p) >> MoveBits));
        return false;
    }
    range -= bound;
    code -= bound;
    prob = static_cast<std::uint16_t>(p - (p >> MoveBits));
    return true;
}

// The outcome of one tree bit, chosen without a branch: for code >= bound
// (a 1) range -= bound, code -= bound and p = p1; for a 0 range = bound and
// p = p0. Returns all ones for a 0 and zero for a 1. Compilers tend to turn
// the plain form into branches, which mispredict on tree bits; on x86-64 the
// conditional moves are therefore spelled out.
QV_FORCE_INLINE std::uint32_t selectBit(std::uint32_t& range, std::uint32_t& code,
                                        std::uint32_t bound, std::uint32_t& p, std::uint32_t p0,
                                        std::uint32_t p1) {
#if defined(__x86_64__) && defined(__GNUC__)
    // Range, code and p are updated in their own registers, so the compiler
    // adds no moves around the block: the subtraction from a copy of the
    // code sets the carry for a 0 and the conditional moves keep what the
    // bit selects.
    std::uint32_t zeroMask;
    std::uint32_t newCode;
    p = p0;
    asm("subl %[bound], %[range]\n\t"
        "movl %[code], %[newCode]\n\t"
        "subl %[bound], %[newCode]\n\t"
        "cmovael %[newCode], %[code]\n\t"
        "cmovbl %[bound], %[range]\n\t"
        "cmovael %[p1], %[p]\n\t"
        "sbbl %[zeroMask], %[zeroMask]"
        : [range] "+r"(range), [code] "+r"(code), [p] "+r"(p), [zeroMask] "=&r"(zeroMask),
          [newCode] "=&r"(newCode)
        : [bound] "r"(bound), [p1] "r"(p1)
        : "cc");
    return zeroMask;
#else
    const bool one = code >= bound;
    range = one ? range - bound : bound;
    code = one ? code - bound : code;
    p = one ? p1 : p0;
    return one ? 0u : ~0u;
#endif
}

// Probability after a bit, without a branch: for a 0, p + ((2048 - p) >> 5)
// equals p - ((p - 2017) >> 5) with an arithmetic shift, so both updates are
// p - ((p - target) >> 5).
QV_FORCE_INLINE std::uint16_t adaptedBy(std::uint32_t p, std::uint32_t zeroMask) {
    const std::uint32_t target = (ModelTotal - (1u << MoveBits) + 1) & zeroMask;
    return static_cast<std::uint16_t>(
        p - static_cast<std::uint32_t>(static_cast<std::int32_t>(p - target) >> MoveBits));
}

// A forward bit tree of `Bits` levels at `probs` (node 1 is the root); returns
// the value. Tree bits are hard to predict, so the bit selects values by
// conditional moves instead of branches, and both children's probabilities
// are loaded before the bit is known: the next level then waits only for the
// comparison, not for a load that depends on it.
// With KeepLevel 1..Bits, `kept` receives the node after that many levels.
template <std::uint32_t Bits, bool BranchFree, std::int32_t KeepLevel = -1>
QV_FORCE_INLINE std::uint32_t decodeTree(std::uint16_t* probs, std::uint32_t& range,
                                         std::uint32_t& code, const std::uint8_t*& in,
                                         std::uint32_t* kept = nullptr) {
    std::uint32_t node = 1;
    std::uint32_t p = probs[1];
    for (std::uint32_t level = 0; level < Bits; ++level) {
        const std::uint32_t bound = boundAfterNormalizing<BranchFree>(range, code, in, p);
        std::uint32_t p0 = 0;
        std::uint32_t p1 = 0;
        if (level + 1 < Bits) {
            // Widened, the node indexes both loads in their addressing mode.
            p0 = probs[std::size_t{node} * 2];
            p1 = probs[std::size_t{node} * 2 + 1];
        }
        const std::uint32_t old = p;
        const std::uint32_t zeroMask = selectBit(range, code, bound, p, p0, p1);
        probs[node] = adaptedBy(old, zeroMask);
        node = node * 2 + 1 + zeroMask;
        if constexpr (KeepLevel > 0) {
            if (level + 1 == static_cast<std::uint32_t>(KeepLevel)) *kept = node;
        }
    }
    return node - (1u << Bits);
}

// A reverse bit tree of `Bits` levels: the first bit is the lowest of the
// value. Decoded like decodeTree.
template <std::uint32_t Bits, bool BranchFree>
QV_FORCE_INLINE std::uint32_t decodeReverseTree(std::uint16_t* probs, std::uint32_t& range,
                                                std::uint32_t& code, const std::uint8_t*& in) {
    std::uint32_t node = 1;
    std::uint32_t value = 0;
    std::uint32_t p = probs[1];
    for (std::uint32_t level = 0; level < Bits; ++level) {
        const std::uint32_t bound = boundAfterNormalizing<BranchFree>(range, code, in, p);
        std::uint32_t p0 = 0;
        std::uint32_t p1 = 0;
        if (level + 1 < Bits) {
            // Widened, the node indexes both loads in their addressing mode.
            p0 = probs[std::size_t{node} * 2];
            p1 = probs[std::size_t{node} * 2 + 1];
        }
        const std::uint32_t old = p;
        const std::uint32_t zeroMask = selectBit(range, code, bound, p, p0, p1);
        probs[node] = adaptedBy(old, zeroMask);
        node = node * 2 + 1 + zeroMask;
        value += (1 + zeroMask) << level;
    }
    return value;
}

// Literal coded against the match byte: while the decoded bits equal the
// match byte's, entries 0x100 + matchBit + node are used, and from the first
// difference on the plain entries `node`. Both possible next entries are
// loaded before each bit is known, as in decodeTree.
// KeepLevel and `kept` as in decodeTree.
template <bool BranchFree, std::int32_t KeepLevel = -1>
QV_FORCE_INLINE std::uint32_t decodeMatchedLiteral(std::uint16_t* probs, std::uint32_t matchByte,
                                                   std::uint32_t& range, std::uint32_t& code,
                                                   const std::uint8_t*& in,
                                                   std::uint32_t* kept = nullptr) {
    std::uint32_t node = 1;
    std::uint32_t offset = 0x100;
    matchByte <<= 1;
    std::uint32_t index = offset + (matchByte & offset) + node;
    std::uint32_t p = probs[index];
#pragma GCC unroll 8
    for (int level = 0; level < 8; ++level) {
        const std::uint32_t bound = boundAfterNormalizing<BranchFree>(range, code, in, p);
        const std::uint32_t matchBit = matchByte & offset;
        // The next offset and entry for a 0 and for a 1.
        const std::uint32_t offset0 = offset & ~matchBit;
        const std::uint32_t offset1 = offset & matchBit;
        const std::uint32_t next = matchByte << 1;
        const std::uint32_t index0 = offset0 + (next & offset0) + node * 2;
        const std::uint32_t index1 = offset1 + (next & offset1) + node * 2 + 1;
        std::uint32_t p0 = 0;
        std::uint32_t p1 = 0;
        if (level < 7) {
            p0 = probs[index0];
            p1 = probs[index1];
        }
        const std::uint32_t old = p;
        const std::uint32_t zeroMask = selectBit(range, code, bound, p, p0, p1);
        probs[index] = adaptedBy(old, zeroMask);
        node = node * 2 + 1 + zeroMask;
        offset = offset1 ^ ((offset0 ^ offset1) & zeroMask);
        index = index1 ^ ((index0 ^ index1) & zeroMask);
        matchByte = next;
        if constexpr (KeepLevel > 0) {
            if (level + 1 == KeepLevel) *kept = node;
        }
    }
    return node;
}

// `count` (1..26) bits of equal probability, the first the most significant:
// range >>= 1, and a 1 where code >= range, which is then taken off the code.
// The range does not depend on the bits, so only the code waits for each
// comparison; on x86-64 it is updated by a conditional move and the bits
// are gathered inverted from the carry flag.
template <bool BranchFree>
QV_FORCE_INLINE std::uint32_t decodeDirectBits(std::uint32_t count, std::uint32_t& range,
                                               std::uint32_t& code, const std::uint8_t*& in) {
#if defined(__x86_64__) && defined(__GNUC__)
    std::uint32_t inverted = 0;
    std::uint32_t left = count;
    do {
        if constexpr (BranchFree) {
            // The bound of probability 0 costs a conditional move off the chain.
            normalizedBound(range, code, in, 0);
        } else {
            normalize(range, code, in);
        }
        range >>= 1;
        const std::uint32_t reduced = code - range;
        asm("cmpl %[range], %[code]\n\t"
            "cmovael %[reduced], %[code]\n\t"
            "adcl %[inverted], %[inverted]"
            : [code] "+r"(code), [inverted] "+r"(inverted)
            : [range] "r"(range), [reduced] "r"(reduced)
            : "cc");
    } while (--left != 0);
    return ~inverted & ((1u << count) - 1);
#else
    std::uint32_t value = 0;
    std::uint32_t left = count;
    do {
        normalize(range, code, in);
        range >>= 1;
        const std::uint32_t one = code >= range ? 1 : 0;
        code = one != 0 ? code - range : code;
        value = value * 2 + one;
    } while (--left != 0);
    return value;
#endif
}

// Length symbol 0..271 from a length coder.
template <bool BranchFree>
QV_FORCE_INLINE std::uint32_t decodeLength(std::uint16_t* coder, std::uint32_t posState,
                                           std::uint32_t& range, std::uint32_t& code,
                                           const std::uint8_t*& in) {
    if (!decodeBit<BranchFree>(coder[LengthChoice], range, code, in))
        return decodeTree<3, BranchFree>(coder + LengthLow + posState * 8, range, code, in);
    if (!decodeBit<BranchFree>(coder[LengthChoice2], range, code, in))
        return 8 + decodeTree<3, BranchFree>(coder + LengthMid + posState * 8, range, code, in);
    return 16 + decodeTree<8, BranchFree>(coder + LengthHigh, range, code, in);
}

// Index of the byte `offset` back from `pos` in the buffer seen as a ring.
QV_FORCE_INLINE std::uint32_t sourceIndex(std::uint32_t pos, std::uint32_t offset,
                                          std::uint32_t capacity) {
    return pos - offset + (pos < offset ? capacity : 0);
}

// Copies `count` bytes from `src` to `dst` as a forward byte loop would, for
// sources before or after `dst`; `gap` is the distance between the two.
QV_FORCE_INLINE void copyForward(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t count,
                                 std::uint32_t gap) {
    if (gap < 8) {
        for (std::uint32_t i = 0; i < count; ++i) dst[i] = src[i];
        return;
    }
    // Source and destination of each step lie `gap` >= 8 apart, so a step of
    // up to 8 bytes never reads what an earlier step wrote (a source behind
    // `dst` is final, one ahead of it is not reached yet). Steps overlap
    // instead of going past `count`, rewriting a few bytes with the values
    // they already hold.
    if (count >= 8) {
        std::uint32_t i = 0;
        do {
            std::memcpy(dst + i, src + i, 8);
            i += 8;
        } while (i + 8 <= count);
        if (i != count) std::memcpy(dst + count - 8, src + count - 8, 8);
    } else if (count >= 4) {
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, src, 4);
        std::memcpy(&tail, src + count - 4, 4);
        std::memcpy(dst, &head, 4);
        std::memcpy(dst + count - 4, &tail, 4);
    } else if (count >= 2) {
        std::uint16_t head;
        std::uint16_t tail;
        std::memcpy(&head, src, 2);
        std::memcpy(&tail, src + count - 2, 2);
        std::memcpy(dst, &head, 2);
        std::memcpy(dst + count - 2, &tail, 2);
    } else if (count == 1) {
        dst[0] = src[0];
    }
}

#if defined(__SSE2__)
// Copies `count` (at least 1) bytes from `src`, at least 16 bytes behind
// `dst`, in whole 16-byte steps: up to 15 bytes past `count` are written
// too. Each step reads only bytes before its own destination, which are
// final. Short matches, the common ones in code, take one step and no test
// of their length.
QV_FORCE_INLINE void copySteps(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t count) {
    std::uint32_t i = 0;
    do {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
        i += 16;
    } while (i < count);
}
#endif

// Smallest multiple of a period 1..7 that is at least 8.
constexpr std::uint8_t WidePeriod[8] = {0, 8, 8, 9, 8, 10, 12, 14};

// Copies `count` bytes from `gap` (1..7) bytes behind `dst`, which repeats the
// last `gap` bytes. Runs of one value or a short pattern come this way and
// are often long: after 8 bytes the output has the pattern's period and a
// source a multiple of it behind, at least 8 bytes back, so the rest goes in
// 8-byte steps.
QV_FORCE_INLINE void copyNear(std::uint8_t* dst, std::uint32_t count, std::uint32_t gap) {
    const std::uint8_t* src = dst - gap;
    if (count < 16) {
        for (std::uint32_t i = 0; i < count; ++i) dst[i] = src[i];
        return;
    }
    for (std::uint32_t i = 0; i < 8; ++i) dst[i] = src[i];
    const std::uint32_t wide = WidePeriod[gap];
    copyForward(dst + 8, dst + 8 - wide, count - 8, wide);
}

// Whether a match copy may write past the match's end, up to the buffer's
// end: when the buffer is linear (smaller than the dictionary, so holding
// the whole output), or a ring with LzmaRingSlack bytes more than the
// dictionary, where the bytes just ahead of the write position are further
// back than any valid match reaches.
QV_FORCE_INLINE bool copiesMayOvershoot(const LzmaDecoder& decoder) {
    const std::uint32_t capacity = decoder.dictionaryCapacity;
    const std::uint32_t dictionarySize = decoder.properties.dictionarySize;
    return capacity < dictionarySize || capacity - dictionarySize >= LzmaRingSlack;
}

// The end of the bytes a match copy may write in whole steps during a call
// with this limit: the limit itself, so that nothing at or past it changes
// (the owner's bytes may lie there), or 0 where the buffer allows no write
// past a match's end.
QV_FORCE_INLINE std::uint32_t stepEndFor(const LzmaDecoder& decoder, std::uint32_t limit) {
    return copiesMayOvershoot(decoder) ? limit : 0;
}

// Copies `count` bytes from `offset` back, forward and byte by byte in effect:
// an offset below the length repeats the last `offset` bytes. The buffer is
// seen as a ring: a source before index 0 continues from the end, and the
// caller keeps pos + count within the capacity. Whole 16-byte steps are taken
// when they end at or before `stepEnd` (see stepEndFor). Out of line: its
// five inlined copies crowded the symbol loop's registers, and the call costs
// less than the spills they caused in the literal path. `count` is at least 1.
[[gnu::noinline]] void copyMatch(std::uint8_t* dict, std::uint32_t pos, std::uint32_t offset,
                                 std::uint32_t count, std::uint32_t capacity,
                                 std::uint32_t stepEnd) {
    std::uint8_t* dst = dict + pos;
    if (pos >= offset) {
#if defined(__SSE2__)
        if (offset >= 16 && std::uint64_t{pos} + count + 15 <= stepEnd) {
            copySteps(dst, dst - offset, count);
            return;
        }
#endif
        if (offset < 8) {
            copyNear(dst, count, offset);
        } else {
            copyForward(dst, dst - offset, count, offset);
        }
        return;
    }
    // The source starts at or after pos, in the ring's previous lap: up to
    // the end of the buffer, then on from index 0.
    const std::uint32_t src = pos - offset + capacity;
    const std::uint32_t beforeEnd = capacity - src;
    if (count <= beforeEnd) {
        copyForward(dst, dict + src, count, src - pos);
        return;
    }
    copyForward(dst, dict + src, beforeEnd, src - pos);
    copyForward(dst + beforeEnd, dict, count - beforeEnd, pos + beforeEnd);
}

// Range decoder of the probe: every normalisation checks for the end of the
// offered bytes, and no probability is adapted.
struct ProbeCoder {
    std::uint32_t range;
    std::uint32_t code;
    const std::uint8_t* in;
    const std::uint8_t* end;

    bool normalize() {
        if (range < TopValue) {
            if (in == end) return false;
            range <<= 8;
            code = (code << 8) | *in++;
        }
        return true;
    }

    // False when input ran out; else `bit` holds the decoded bit.
    bool bit(std::uint32_t p, std::uint32_t& bit) {
        if (!normalize()) return false;
        const std::uint32_t bound = (range >> ModelBits) * p;
        if (code < bound) {
            range = bound;
            bit = 0;
        } else {
            range -= bound;
            code -= bound;
            bit = 1;
        }
        return true;
    }

    bool tree(const std::uint16_t* probs, std::uint32_t bits, std::uint32_t& node) {
        node = 1;
        for (std::uint32_t i = 0; i < bits; ++i) {
            std::uint32_t b = 0;
            if (!bit(probs[node], b)) return false;
            node = node * 2 + b;
        }
        return true;
    }

    bool length(const std::uint16_t* coder, std::uint32_t posState, std::uint32_t& symbol) {
        std::uint32_t b = 0;
        std::uint32_t node = 0;
        if (!bit(coder[LengthChoice], b)) return false;
        if (b == 0) {
            if (!tree(coder + LengthLow + posState * 8, 3, node)) return false;
            symbol = node - 8;
            return true;
        }
        if (!bit(coder[LengthChoice2], b)) return false;
        if (b == 0) {
            if (!tree(coder + LengthMid + posState * 8, 3, node)) return false;
            symbol = node - 8 + 8;
            return true;
        }
        if (!tree(coder + LengthHigh, 8, node)) return false;
        symbol = node - 256 + 16;
        return true;
    }
};

// Probability coder of the literal at the decoder's position.
QV_FORCE_INLINE std::uint32_t literalCoderIndex(const LzmaDecoder& d, std::uint32_t pos,
                                                std::uint32_t produced) {
    if (produced == 0 && d.windowLimit == 0) return LiteralCoders;
    const std::uint32_t lc = d.properties.literalContextBits;
    const std::uint32_t lpMask = (1u << d.properties.literalPosBits) - 1;
    const std::uint32_t prev = d.dictionary[(pos == 0 ? d.dictionaryCapacity : pos) - 1];
    return LiteralCoders + 768 * (((produced & lpMask) << lc) + (prev >> (8 - lc)));
}

}  // namespace

void lzmaConstruct(LzmaDecoder& decoder) {
    decoder = LzmaDecoder{};
}

ResultCode parseLzmaProperties(const std::uint8_t* bytes, std::uint32_t size,
                               LzmaProperties& properties) {
    if (size < 5) return ResultCode::Unsupported;
    std::uint32_t dictionarySize =
        static_cast<std::uint32_t>(bytes[1]) | static_cast<std::uint32_t>(bytes[2]) << 8 |
        static_cast<std::uint32_t>(bytes[3]) << 16 | static_cast<std::uint32_t>(bytes[4]) << 24;
    if (dictionarySize < 4096) dictionarySize = 4096;
    const std::uint32_t b = bytes[0];
    if (b > 224) return ResultCode::Unsupported;
    properties.literalContextBits = b % 9;
    properties.literalPosBits = (b / 9) % 5;
    properties.posBits = b / 45;
    properties.dictionarySize = dictionarySize;
    return ResultCode::Ok;
}

ResultCode lzmaAllocate(LzmaDecoder& decoder, const std::uint8_t* propertyBytes,
                        std::uint32_t propertySize, Allocator& allocator) {
    LzmaProperties properties{};
    if (const ResultCode rc = parseLzmaProperties(propertyBytes, propertySize, properties);
        rc != ResultCode::Ok)
        return rc;
    const std::uint32_t count =
        lzmaProbabilityCount(properties.literalContextBits + properties.literalPosBits);
    if (decoder.probabilities == nullptr || count != decoder.probabilityCount) {
        lzmaFree(decoder, allocator);
        decoder.probabilities = allocArray<std::uint16_t>(allocator, count);
        if (decoder.probabilities == nullptr) return ResultCode::OutOfMemory;
        decoder.probabilityCount = count;
    }
    decoder.properties = properties;
    return ResultCode::Ok;
}

void lzmaFree(LzmaDecoder& decoder, Allocator& allocator) {
    freeBytes(allocator, decoder.probabilities);
    decoder.probabilities = nullptr;
}

void lzmaBeginStream(LzmaDecoder& decoder) {
    decoder.writePos = 0;
    lzmaRestart(decoder, true, true);
}

void lzmaRestart(LzmaDecoder& decoder, bool resetDictionary, bool resetState) {
    decoder.needRangeStart = 1;
    decoder.pendingMatchLength = 0;
    decoder.carryLength = 0;
    if (resetDictionary) {
        decoder.producedCount = 0;
        decoder.windowLimit = 0;
        decoder.needModelReset = 1;
    }
    if (resetState) decoder.needModelReset = 1;
}

void lzmaAppendStored(LzmaDecoder& decoder, const std::uint8_t* bytes, std::uint32_t count) {
    if (count == 0) return;
    std::memcpy(decoder.dictionary + decoder.writePos, bytes, count);
    decoder.writePos += count;
    if (decoder.windowLimit == 0 &&
        decoder.properties.dictionarySize - decoder.producedCount <= count)
        decoder.windowLimit = decoder.properties.dictionarySize;
    decoder.producedCount += count;
}

void lzmaWrapDictionary(LzmaDecoder& decoder) {
    assert(decoder.writePos == decoder.dictionaryCapacity);
    decoder.writePos = 0;
}

void startRangeDecoder(LzmaDecoder& decoder, const std::uint8_t* fiveBytes) {
    decoder.codeValue = static_cast<std::uint32_t>(fiveBytes[1]) << 24 |
                        static_cast<std::uint32_t>(fiveBytes[2]) << 16 |
                        static_cast<std::uint32_t>(fiveBytes[3]) << 8 |
                        static_cast<std::uint32_t>(fiveBytes[4]);
    decoder.rangeSize = 0xFFFFFFFF;
    decoder.needRangeStart = 0;
}

void resetModel(LzmaDecoder& decoder) {
    const std::uint32_t count = lzmaProbabilityCount(decoder.properties.literalContextBits +
                                                     decoder.properties.literalPosBits);
    // Fills by doubling copies: few steps even for millions of entries.
    std::uint16_t* probs = decoder.probabilities;
    probs[0] = InitialProbability;
    std::uint32_t filled = 1;
    while (filled < count) {
        const std::uint32_t step = filled < count - filled ? filled : count - filled;
        std::memcpy(probs + filled, probs, step * sizeof *probs);
        filled += step;
    }
    for (std::uint32_t& offset : decoder.recentOffsets) offset = 1;
    decoder.stateIndex = 0;
    decoder.needModelReset = 0;
}

void flushPendingMatch(LzmaDecoder& decoder, std::uint32_t limit) {
    const std::uint32_t pending = decoder.pendingMatchLength;
    if (pending == 0 || pending >= LzmaStreamOver) return;
    const std::uint32_t pos = decoder.writePos;
    const std::uint32_t room = limit > pos ? limit - pos : 0;
    const std::uint32_t count = pending < room ? pending : room;
    if (decoder.windowLimit == 0 &&
        decoder.properties.dictionarySize - decoder.producedCount <= count)
        decoder.windowLimit = decoder.properties.dictionarySize;
    decoder.producedCount += count;
    decoder.pendingMatchLength = pending - count;
    if (count != 0)
        copyMatch(decoder.dictionary, pos, decoder.recentOffsets[0], count,
                  decoder.dictionaryCapacity, stepEndFor(decoder, limit));
    decoder.writePos = pos + count;
}

ProbeResult probeNextSymbol(const LzmaDecoder& decoder, const std::uint8_t* bytes,
                            std::uint32_t count) {
    const std::uint16_t* probs = decoder.probabilities;
    ProbeCoder rc{decoder.rangeSize, decoder.codeValue, bytes, bytes + count};
    const std::uint32_t state = decoder.stateIndex;
    const std::uint32_t produced = decoder.producedCount;
    const std::uint32_t posState = produced & ((1u << decoder.properties.posBits) - 1);
    std::uint32_t b = 0;
    ProbeResult result = ProbeResult::Literal;

    if (!rc.bit(probs[LiteralOrMatch + state * 16 + posState], b)) return ProbeResult::NeedMore;
    if (b == 0) {
        const std::uint16_t* lit = probs + literalCoderIndex(decoder, decoder.writePos, produced);
        std::uint32_t node = 1;
        if (state < LiteralStates) {
            if (!rc.tree(lit, 8, node)) return ProbeResult::NeedMore;
        } else {
            std::uint32_t matchByte = decoder.dictionary[sourceIndex(
                decoder.writePos, decoder.recentOffsets[0], decoder.dictionaryCapacity)];
            std::uint32_t mask = 0x100;
            while (node < 0x100) {
                matchByte <<= 1;
                const std::uint32_t matchBit = matchByte & mask;
                if (!rc.bit(lit[mask + matchBit + node], b)) return ProbeResult::NeedMore;
                node = node * 2 + b;
                mask &= b != 0 ? matchBit : ~matchBit;
            }
        }
    } else {
        if (!rc.bit(probs[UseRecentOffset + state], b)) return ProbeResult::NeedMore;
        if (b == 0) {
            result = ProbeResult::Match;
            std::uint32_t length = 0;
            if (!rc.length(probs + MatchLengths, posState, length)) return ProbeResult::NeedMore;
            const std::uint32_t lengthState = length < 3 ? length : 3;
            std::uint32_t node = 0;
            if (!rc.tree(probs + SlotTrees + lengthState * 64, 6, node))
                return ProbeResult::NeedMore;
            const std::uint32_t slot = node - 64;
            if (slot >= 4) {
                const std::uint32_t n = (slot >> 1) - 1;
                const std::uint32_t base = (2 | (slot & 1)) << n;
                if (slot < 14) {
                    if (!rc.tree(probs + MidDistanceTrees + base - slot - 1, n, node))
                        return ProbeResult::NeedMore;
                } else {
                    for (std::uint32_t i = 0; i < n - 4; ++i) {
                        if (!rc.normalize()) return ProbeResult::NeedMore;
                        rc.range >>= 1;
                        if (rc.code >= rc.range) rc.code -= rc.range;
                    }
                    if (!rc.tree(probs + AlignTree, 4, node)) return ProbeResult::NeedMore;
                }
            }
        } else {
            result = ProbeResult::Repeat;
            if (!rc.bit(probs[BeyondRecent0 + state], b)) return ProbeResult::NeedMore;
            bool singleByte = false;
            if (b == 0) {
                if (!rc.bit(probs[Recent0Long + state * 16 + posState], b))
                    return ProbeResult::NeedMore;
                singleByte = b == 0;
            } else {
                if (!rc.bit(probs[BeyondRecent1 + state], b)) return ProbeResult::NeedMore;
                if (b != 0 && !rc.bit(probs[BeyondRecent2 + state], b))
                    return ProbeResult::NeedMore;
            }
            if (!singleByte) {
                std::uint32_t length = 0;
                if (!rc.length(probs + RepeatLengths, posState, length))
                    return ProbeResult::NeedMore;
            }
        }
    }
    if (!rc.normalize()) return ProbeResult::NeedMore;
    return result;
}

namespace {

// The symbol loop for lc, lp and pb fixed at compile time, or read from the
// decoder where a value is AnyBits: masks and shifts of the common settings
// become constants and free their registers.
constexpr std::int32_t AnyBits = -1;

// A run that produced at least BranchFreeMinRun bytes, one in BranchFreeShare
// of them or more decoded as a literal against a match byte, makes the next
// run normalise without a branch. On executable code about one byte in 15 is
// such a literal; on text, source code, random and already compressed data,
// where the branch form is faster, one in 100 or fewer.
constexpr std::uint32_t BranchFreeMinRun = 4096;
constexpr std::uint32_t BranchFreeShare = 40;
// Longest run: the form is chosen again after each.
constexpr std::uint32_t RunSlice = 1u << 18;

template <std::int32_t FixedLc, std::int32_t FixedLp, std::int32_t FixedPb, bool BranchFree>
ResultCode decodeSymbolsWith(LzmaDecoder& decoder, std::uint32_t limit,
                             const std::uint8_t* inputLimit) {
    std::uint16_t* const probs = decoder.probabilities;
    std::uint8_t* const dict = decoder.dictionary;
    const std::uint32_t capacity = decoder.dictionaryCapacity;
    const std::uint32_t stepEnd = stepEndFor(decoder, limit);
    const std::uint32_t windowLimit = decoder.windowLimit;
    const std::uint32_t posBits =
        FixedPb != AnyBits ? static_cast<std::uint32_t>(FixedPb) : decoder.properties.posBits;
    const std::uint32_t lc = FixedLc != AnyBits ? static_cast<std::uint32_t>(FixedLc)
                                                : decoder.properties.literalContextBits;
    const std::uint32_t lp = FixedLp != AnyBits ? static_cast<std::uint32_t>(FixedLp)
                                                : decoder.properties.literalPosBits;
    const std::uint32_t posMask = (1u << posBits) - 1;
    // Selects the top lc bits of the previous byte and the low lp bits of the
    // position, above bit 8 of ((position << 8) + previous byte).
    const std::uint32_t literalMask = (0x100u << lp) - (0x100u >> lc);
    // Levels of a literal that fix the next one's context; -1 for all 8.
    constexpr std::int32_t KeptLevel = FixedLc;

    const std::uint8_t* in = decoder.inputCursor;
    std::uint32_t range = decoder.rangeSize;
    std::uint32_t code = decoder.codeValue;
    std::uint32_t pos = decoder.writePos;
    // producedCount - writePos does not change during a run (both grow by
    // every byte written), so producedCount is derived from pos when needed.
    const std::uint32_t producedDelta = decoder.producedCount - pos;
    // The position at which producedCount is 0, while windowLimit is 0: there
    // the literal context is 0 and repeats have no history.
    const std::uint32_t emptyPos = windowLimit == 0 ? 0u - producedDelta : 0xFFFFFFFF;
    // The last byte written, kept in a register for the next literal's
    // context; 0 at the empty position, which makes that context 0.
    std::uint32_t prevByte = pos == emptyPos ? 0 : dict[(pos == 0 ? capacity : pos) - 1];
    std::uint32_t state = decoder.stateIndex;
    std::uint32_t rep0 = decoder.recentOffsets[0];
    std::uint32_t rep1 = decoder.recentOffsets[1];
    std::uint32_t rep2 = decoder.recentOffsets[2];
    std::uint32_t rep3 = decoder.recentOffsets[3];
    std::uint32_t pending = 0;
    // The copy of the last match or long repeat is done only when the
    // dictionary is next read or written: the bits of the following symbol
    // do not depend on it, so a far source has that long to arrive in cache.
    std::uint32_t copyPos = 0;
    std::uint32_t copyOffset = 1;
    std::uint32_t copyCount = 0;
    const std::uint32_t startPos = pos;
    std::uint32_t matchedLiterals = 0;

    do {
        const std::uint32_t posState = (pos + producedDelta) & posMask;
        if (!decodeBit<BranchFree>(probs[LiteralOrMatch + state * 16 + posState], range, code,
                                   in)) {
            if (copyCount != 0) {
                copyMatch(dict, copyPos, copyOffset, copyCount, capacity, stepEnd);
                copyCount = 0;
                prevByte = dict[pos - 1];
            }
            std::uint16_t* lit =
                probs + LiteralCoders +
                3 * (((((pos + producedDelta) << 8) + prevByte) & literalMask) << lc);
            std::uint32_t node;
            // With lc fixed, the next literal's context (the top lc bits of
            // this byte) is taken after lc levels: its probabilities can then
            // be loaded before the last bits are decoded.
            std::uint32_t kept = 0;
            if (state < LiteralStates) {
                state = LiteralNextState[state];
                node = decodeTree<8, BranchFree, KeptLevel>(lit, range, code, in, &kept);
            } else {
                const std::uint32_t matchByte = dict[sourceIndex(pos, rep0, capacity)];
                state = LiteralNextState[state];
                node = decodeMatchedLiteral<BranchFree, KeptLevel>(lit, matchByte, range, code, in,
                                                                   &kept);
                ++matchedLiterals;
            }
            if constexpr (KeptLevel > 0) {
                prevByte = (kept - (1u << KeptLevel)) << (8 - KeptLevel);
            } else if constexpr (KeptLevel < 0) {
                prevByte = node & 0xFF;
            }
            dict[pos++] = static_cast<std::uint8_t>(node);
            continue;
        }

        std::uint16_t* lengthCoder;
        if (!decodeBit<BranchFree>(probs[UseRecentOffset + state], range, code, in)) {
            state += NewMatchMarker;
            lengthCoder = probs + MatchLengths;
        } else {
            if (pos == emptyPos) return ResultCode::DataError;
            if (!decodeBit<BranchFree>(probs[BeyondRecent0 + state], range, code, in)) {
                if (!decodeBit<BranchFree>(probs[Recent0Long + state * 16 + posState], range, code,
                                           in)) {
                    if (copyCount != 0) {
                        copyMatch(dict, copyPos, copyOffset, copyCount, capacity, stepEnd);
                        copyCount = 0;
                    }
                    state = state < LiteralStates ? 9 : 11;
                    prevByte = dict[sourceIndex(pos, rep0, capacity)];
                    dict[pos++] = static_cast<std::uint8_t>(prevByte);
                    continue;
                }
            } else {
                std::uint32_t offset;
                if (!decodeBit<BranchFree>(probs[BeyondRecent1 + state], range, code, in)) {
                    offset = rep1;
                } else {
                    if (!decodeBit<BranchFree>(probs[BeyondRecent2 + state], range, code, in)) {
                        offset = rep2;
                    } else {
                        offset = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = offset;
            }
            __builtin_prefetch(dict + sourceIndex(pos, rep0, capacity));
            state = state < LiteralStates ? 8 : 11;
            lengthCoder = probs + RepeatLengths;
        }

        const std::uint32_t lengthSymbol =
            decodeLength<BranchFree>(lengthCoder, posState, range, code, in);

        if (state >= NewMatchMarker) {
            const std::uint32_t lengthState = lengthSymbol < 3 ? lengthSymbol : 3;
            std::uint16_t* slotTree = probs + SlotTrees + lengthState * 64;
            const std::uint32_t slot = decodeTree<6, BranchFree>(slotTree, range, code, in);
            std::uint32_t distance = slot;
            if (slot >= 4) {
                const std::uint32_t n = (slot >> 1) - 1;
                distance = (2 | (slot & 1)) << n;
                if (slot < 14) {
                    std::uint16_t* tree = probs + MidDistanceTrees + distance - slot - 1;
                    switch (n) {
                        case 1:
                            distance += decodeReverseTree<1, BranchFree>(tree, range, code, in);
                            break;
                        case 2:
                            distance += decodeReverseTree<2, BranchFree>(tree, range, code, in);
                            break;
                        case 3:
                            distance += decodeReverseTree<3, BranchFree>(tree, range, code, in);
                            break;
                        case 4:
                            distance += decodeReverseTree<4, BranchFree>(tree, range, code, in);
                            break;
                        default:
                            distance += decodeReverseTree<5, BranchFree>(tree, range, code, in);
                            break;
                    }
                } else {
                    const std::uint32_t directCount = n - 4;
                    if (directCount > 8) {
                        // The upper bits fix the source's 4 KiB page: touch
                        // it so that the address translation overlaps the
                        // decoding of the lower bits.
                        distance += decodeDirectBits<BranchFree>(directCount - 8, range, code, in)
                                    << 12;
                        if (pos > distance + 4096) __builtin_prefetch(dict + (pos - distance - 1));
                        distance += decodeDirectBits<BranchFree>(8, range, code, in) << 4;
                    } else {
                        distance += decodeDirectBits<BranchFree>(directCount, range, code, in) << 4;
                    }
                    // The source now lies within 16 bytes: start loading it
                    // while the align bits are decoded.
                    if (pos > distance + 16) {
                        __builtin_prefetch(dict + (pos - distance - 16));
                        __builtin_prefetch(dict + (pos - distance - 1));
                    }
                    distance +=
                        decodeReverseTree<4, BranchFree>(probs + AlignTree, range, code, in);
                    if (distance == EndMarkerDistance) {
                        pending = lengthSymbol + LzmaStreamOver;
                        state -= NewMatchMarker;
                        break;
                    }
                }
            }
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            rep0 = distance + 1;
            if (distance >= (windowLimit == 0 ? pos + producedDelta : windowLimit))
                return ResultCode::DataError;
            state = state < NewMatchMarker + LiteralStates ? 7 : 10;
        }

        if (pos == limit) return ResultCode::DataError;
        const std::uint32_t length = lengthSymbol + MinMatchLength;
        const std::uint32_t room = limit - pos;
        const std::uint32_t count = length < room ? length : room;
        pending = length - count;
        if (copyCount != 0) copyMatch(dict, copyPos, copyOffset, copyCount, capacity, stepEnd);
        copyPos = pos;
        copyOffset = rep0;
        copyCount = count;
        pos += count;
    } while (pos < limit && in < inputLimit);
    if (copyCount != 0) copyMatch(dict, copyPos, copyOffset, copyCount, capacity, stepEnd);

    normalize(range, code, in);
    decoder.inputCursor = in;
    decoder.rangeSize = range;
    decoder.codeValue = code;
    decoder.pendingMatchLength = pending;
    decoder.writePos = pos;
    decoder.producedCount = pos + producedDelta;
    decoder.recentOffsets[0] = rep0;
    decoder.recentOffsets[1] = rep1;
    decoder.recentOffsets[2] = rep2;
    decoder.recentOffsets[3] = rep3;
    decoder.stateIndex = state;
    // Literals coded against a match byte follow short or broken matches,
    // where the bits, and so the normalisations, are hard to predict: many
    // of them choose the branch-free form for the next run.
    const std::uint32_t produced = pos - startPos;
    if (produced >= BranchFreeMinRun)
        decoder.normalizeWithoutBranch = matchedLiterals * BranchFreeShare > produced ? 1 : 0;
    return ResultCode::Ok;
}

template <bool BranchFree>
ResultCode decodeSymbolsIn(LzmaDecoder& decoder, std::uint32_t limit,
                           const std::uint8_t* inputLimit) {
    const LzmaProperties& p = decoder.properties;
    if (p.literalContextBits == 3 && p.literalPosBits == 0) {
        if (p.posBits == 2)
            return decodeSymbolsWith<3, 0, 2, BranchFree>(decoder, limit, inputLimit);
        if (p.posBits == 0)
            return decodeSymbolsWith<3, 0, 0, BranchFree>(decoder, limit, inputLimit);
    }
    return decodeSymbolsWith<AnyBits, AnyBits, AnyBits, BranchFree>(decoder, limit, inputLimit);
}

}  // namespace

ResultCode decodeSymbols(LzmaDecoder& decoder, std::uint32_t limit,
                         const std::uint8_t* inputLimit) {
    if (decoder.normalizeWithoutBranch != 0)
        return decodeSymbolsIn<true>(decoder, limit, inputLimit);
    return decodeSymbolsIn<false>(decoder, limit, inputLimit);
}

ResultCode decodeRun(LzmaDecoder& decoder, std::uint32_t limit, const std::uint8_t* inputLimit) {
    const std::uint32_t dictionarySize = decoder.properties.dictionarySize;
    do {
        // Runs of at most RunSlice bytes, so that the form of normalisation
        // follows the data.
        std::uint32_t runLimit =
            limit - decoder.writePos > RunSlice ? decoder.writePos + RunSlice : limit;
        if (decoder.windowLimit == 0 &&
            runLimit - decoder.writePos > dictionarySize - decoder.producedCount)
            runLimit = decoder.writePos + (dictionarySize - decoder.producedCount);
        if (decodeSymbols(decoder, runLimit, inputLimit) != ResultCode::Ok)
            return ResultCode::DataError;
        if (decoder.producedCount >= dictionarySize) decoder.windowLimit = dictionarySize;
        flushPendingMatch(decoder, limit);
    } while (decoder.writePos < limit && decoder.inputCursor < inputLimit &&
             decoder.pendingMatchLength < LzmaStreamOver);
    if (decoder.pendingMatchLength > LzmaStreamOver) decoder.pendingMatchLength = LzmaStreamOver;
    return ResultCode::Ok;
}

ResultCode lzmaDecode(LzmaDecoder& decoder, std::uint32_t dictionaryLimit,
                      const std::uint8_t* input, std::uint32_t& inputSize,
                      LzmaFinishMode finishMode, LzmaStatus& status) {
    const std::uint32_t available = inputSize;
    std::uint32_t used = 0;
    inputSize = 0;
    flushPendingMatch(decoder, dictionaryLimit);
    status = LzmaStatus::Unset;

    while (decoder.pendingMatchLength != LzmaStreamOver) {
        if (decoder.needRangeStart != 0) {
            while (used < available && decoder.carryLength < 5)
                decoder.carryBuffer[decoder.carryLength++] = input[used++];
            inputSize = used;
            if (decoder.carryLength < 5) {
                status = LzmaStatus::InputExhausted;
                return ResultCode::Ok;
            }
            if (decoder.carryBuffer[0] != 0) return ResultCode::DataError;
            startRangeDecoder(decoder, decoder.carryBuffer);
            decoder.carryLength = 0;
        }

        bool atEnd = false;
        if (decoder.writePos >= dictionaryLimit) {
            if (decoder.pendingMatchLength == 0 && decoder.codeValue == 0) {
                status = LzmaStatus::CleanLimit;
                return ResultCode::Ok;
            }
            if (finishMode == LzmaFinishMode::Any) {
                status = LzmaStatus::OutputLimit;
                return ResultCode::Ok;
            }
            if (decoder.pendingMatchLength != 0) {
                status = LzmaStatus::OutputLimit;
                return ResultCode::DataError;
            }
            atEnd = true;
        }

        if (decoder.needModelReset != 0) resetModel(decoder);

        const std::uint8_t* cursor = input + used;
        const std::uint32_t left = available - used;
        if (decoder.carryLength == 0) {
            const std::uint8_t* inputLimit;
            // With exactly LzmaMaxSymbolInput bytes left, one symbol may use
            // them all, and the branch-free normalisation may then read the
            // byte after them: that symbol is decoded from the copy below too.
            if (left <= LzmaMaxSymbolInput || atEnd) {
                const ProbeResult probe = probeNextSymbol(decoder, cursor, left);
                if (probe == ProbeResult::NeedMore) {
                    if (left != 0) std::memcpy(decoder.carryBuffer, cursor, left);
                    decoder.carryLength = left;
                    inputSize = available;
                    status = LzmaStatus::InputExhausted;
                    return ResultCode::Ok;
                }
                if (atEnd && probe != ProbeResult::Match) {
                    status = LzmaStatus::OutputLimit;
                    return ResultCode::DataError;
                }
                // A last symbol that may use every offered byte is decoded
                // from a copy, which has the byte past them that the
                // branch-free normalisation may read.
                if (left <= LzmaMaxSymbolInput) {
                    if (left != 0) std::memcpy(decoder.carryBuffer, cursor, left);
                    cursor = decoder.carryBuffer;
                }
                inputLimit = cursor;
            } else {
                inputLimit = cursor + (left - LzmaMaxSymbolInput);
            }
            decoder.inputCursor = cursor;
            if (decodeRun(decoder, dictionaryLimit, inputLimit) != ResultCode::Ok)
                return ResultCode::DataError;
            used += static_cast<std::uint32_t>(decoder.inputCursor - cursor);
            inputSize = used;
        } else {
            std::uint32_t appended = 0;
            while (decoder.carryLength < LzmaMaxSymbolInput && appended < left)
                decoder.carryBuffer[decoder.carryLength++] = cursor[appended++];
            if (decoder.carryLength < LzmaMaxSymbolInput || atEnd) {
                const ProbeResult probe =
                    probeNextSymbol(decoder, decoder.carryBuffer, decoder.carryLength);
                if (probe == ProbeResult::NeedMore) {
                    inputSize = used + appended;
                    status = LzmaStatus::InputExhausted;
                    return ResultCode::Ok;
                }
                if (atEnd && probe != ProbeResult::Match) {
                    status = LzmaStatus::OutputLimit;
                    return ResultCode::DataError;
                }
            }
            decoder.inputCursor = decoder.carryBuffer;
            if (decodeRun(decoder, dictionaryLimit, decoder.carryBuffer) != ResultCode::Ok)
                return ResultCode::DataError;
            const std::uint32_t unreached = static_cast<std::uint32_t>(
                decoder.carryBuffer + decoder.carryLength - decoder.inputCursor);
            used += appended - unreached;
            inputSize = used;
            decoder.carryLength = 0;
        }
    }

    if (decoder.codeValue != 0) return ResultCode::DataError;
    status = LzmaStatus::StreamEnd;
    return ResultCode::Ok;
}

}  // namespace qv
