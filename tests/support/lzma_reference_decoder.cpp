/*
 * Decodes LZMA and LZMA2 data piece by piece into a dictionary buffer that is also the output. The
 * LZMA decoder takes properties, then beginStream, then repeated decode calls, each of which
 * finishes a match cut by the last limit and then decodes runs of symbols. Near the end of a piece
 * it first probes whether the next symbol is complete, and if not keeps its bytes in a carry
 * buffer for the next call. Position, history and range coder state live in coder_ between calls.
 * The LZMA2 decoder reads chunk headers one byte at a time and drives an LZMA decoder for the
 * chunk contents.
 */
#include "tests/support/lzma_reference_decoder.h"

#include <algorithm>

namespace qv::test {

namespace {

// Layout of the probability array: first entry of each group.
constexpr std::uint32_t LiteralOrMatch = 0;     // state * 16 + posState
// This group and the three after it hold one entry for each of the 12 states.
constexpr std::uint32_t UseRecentOffset = 192;  // state
constexpr std::uint32_t BeyondRecent0 = 204;    // state
constexpr std::uint32_t BeyondRecent1 = 216;    // state
constexpr std::uint32_t BeyondRecent2 = 228;    // state
constexpr std::uint32_t Recent0Long = 240;      // state * 16 + posState
constexpr std::uint32_t SlotTrees = 432;        // lengthState * 64 + node
// Holds the 114 entries that slots 4 to 13 use, which ends it right where AlignTree begins.
constexpr std::uint32_t MidDistanceTrees = 688;
constexpr std::uint32_t AlignTree = 802;
// A length coder takes 514 entries: 2 choice bits, two sets of 16 trees of 8, and one tree of 256.
// 818 + 514 = 1332 is where the repeat lengths start.
constexpr std::uint32_t MatchLengths = 818;
constexpr std::uint32_t RepeatLengths = 1332;
constexpr std::uint32_t LiteralCoders = 1846;  // context * 768 + node
// Three sets of 256: the plain entries, and those for a match bit of 0 and of 1.
constexpr std::uint32_t LiteralCoderSize = 768;

constexpr std::uint32_t MaxSymbolInput = 20;
// The longest match is 271 + 2 = 273 bytes, so a pending length of 274 or more cannot be a real
// remainder.
constexpr std::uint32_t StreamOver = 274;  // pendingMatchLength after the end marker
// Reached with slot 63 and all lower bits set: 0xC0000000 + 0x3FFFFFF0 + 15.
constexpr std::uint32_t EndMarkerDistance = 0xFFFFFFFF;

// Gives a state from 0 to 6, so the next literal is decoded without a match byte. State 7 becomes
// 4, and 10 also becomes 4.
std::uint32_t afterLiteral(std::uint32_t state) {
    if (state < 4) return 0;
    if (state < 10) return state - 3;
    return state - 6;
}

}  // namespace

// Binary range decoder over the bytes [next, end). With `adapt` off it only
// reads the probabilities (the probe). A byte needed past `end` reads as 0
// and is remembered: for the probe that means the bytes do not suffice; while
// decoding, the caller's input margin keeps it from happening.
class ReferenceLzmaDecoder::RangeDecoder {
  public:
    RangeDecoder(std::uint32_t range, std::uint32_t code, const std::uint8_t* next,
                 const std::uint8_t* end, bool adapt)
        : range_(range), code_(code), next_(next), end_(end), adapt_(adapt) {}

    // One byte is enough. Probabilities stay between 31 and 2017, so a bit leaves range_ at 31 *
    // 2^13 or more, and a shift by 8 brings that back above 2^24.
    void normalise() {
        if (range_ >= (1u << 24)) return;
        std::uint8_t byte = 0;
        if (next_ == end_)
            ranOut_ = true;
        else
            byte = *next_++;
        range_ <<= 8;
        code_ = (code_ << 8) | byte;
    }

    // A 0 takes the lower part of the range and a 1 the upper. With range_ 0xFFFFFFFF and
    // probability 1024 the bound is 0x7FFFFC00; the probability then moves to 1056 after a 0 or to
    // 992 after a 1.
    std::uint32_t bit(std::uint16_t& probability) {
        normalise();
        const std::uint32_t bound = (range_ >> 11) * probability;
        if (code_ < bound) {
            range_ = bound;
            if (adapt_)
                probability = static_cast<std::uint16_t>(probability + ((2048 - probability) >> 5));
            return 0;
        }
        range_ -= bound;
        code_ -= bound;
        if (adapt_) probability = static_cast<std::uint16_t>(probability - (probability >> 5));
        return 1;
    }

    // Halves the range without a probability, so nothing is adapted.
    std::uint32_t directBit() {
        normalise();
        range_ >>= 1;
        if (code_ >= range_) {
            code_ -= range_;
            return 1;
        }
        return 0;
    }

    std::uint32_t range() const { return range_; }

    std::uint32_t code() const { return code_; }

    const std::uint8_t* next() const { return next_; }

    bool ranOut() const { return ranOut_; }

  private:
    std::uint32_t range_;
    std::uint32_t code_;
    const std::uint8_t* next_;
    const std::uint8_t* end_;
    bool adapt_;
    bool ranOut_ = false;
};

// Takes the classic five bytes: (pb * 5 + lp) * 9 + lc, then the little-endian dictionary size. A
// first byte of 93 gives lc 3, lp 0, pb 2. Members are set only after both checks have passed.
ResultCode ReferenceLzmaDecoder::setProperties(const std::uint8_t* bytes, std::uint32_t size) {
    if (size < 5) return ResultCode::Unsupported;
    std::uint32_t dictionarySize = 0;
    for (int i = 4; i >= 1; --i) dictionarySize = (dictionarySize << 8) | bytes[i];
    if (dictionarySize < 4096) dictionarySize = 4096;
    if (bytes[0] > 224) return ResultCode::Unsupported;
    lc_ = bytes[0] % 9;
    lp_ = (bytes[0] / 9) % 5;
    pb_ = bytes[0] / 45;
    dictionarySize_ = dictionarySize;
    probabilities_.assign(usedProbabilities(), 1024);
    return ResultCode::Ok;
}

// Does not resize the probability array, so lc + lp must not exceed the sum last given to
// setProperties. The old probabilities stay until the next model reset.
void ReferenceLzmaDecoder::setLiteralProperties(std::uint32_t lc, std::uint32_t lp,
                                                std::uint32_t pb) {
    lc_ = lc;
    lp_ = lp;
    pb_ = pb;
}

// capacity is the size of the buffer, separate from the dictionary size in the properties. Limits
// passed to decode are positions in this buffer and must not exceed it.
void ReferenceLzmaDecoder::beginStream(std::uint32_t capacity) {
    dictionary_.assign(capacity, 0);
    coder_.writePos = 0;
    restart(true, true);
}

// Leaves writePos and the buffer bytes alone. A dictionary reset zeroes producedCount and
// windowLimit, which puts older bytes out of reach of later matches, and it always brings a model
// reset with it.
void ReferenceLzmaDecoder::restart(bool resetDictionary, bool resetState) {
    needRangeStart_ = true;
    pendingMatchLength_ = 0;
    carryLength_ = 0;
    if (resetDictionary) {
        coder_.producedCount = 0;
        coder_.windowLimit = 0;
        needModelReset_ = true;
    }
    if (resetState) needModelReset_ = true;
}

// The caller must make sure that count bytes fit behind writePos.
void ReferenceLzmaDecoder::appendStored(const std::uint8_t* bytes, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) dictionary_[coder_.writePos + i] = bytes[i];
    coder_.writePos += count;
    // While windowLimit is 0, producedCount is below the dictionary size, so the subtraction
    // cannot wrap. The test therefore has to come before the count is advanced.
    if (coder_.windowLimit == 0 && dictionarySize_ - coder_.producedCount <= count)
        coder_.windowLimit = dictionarySize_;
    coder_.producedCount += count;
}

std::uint32_t ReferenceLzmaDecoder::usedProbabilities() const {
    // With lc 3 and lp 0 this is 1846 + 768 * 8 = 7990.
    return LiteralCoders + (LiteralCoderSize << (lc_ + lp_));
}

// The offsets are stored as distance + 1, so the initial 1 means the byte just written.
void ReferenceLzmaDecoder::resetModel() {
    for (std::uint32_t i = 0; i < usedProbabilities(); ++i) probabilities_[i] = 1024;
    for (std::uint32_t& offset : coder_.recentOffsets) offset = 1;
    coder_.stateIndex = 0;
    needModelReset_ = false;
}

// Treats the buffer as circular: with 100 bytes, position 3 and offset 5, the unsigned difference
// wraps and adding 100 gives 98.
std::uint32_t ReferenceLzmaDecoder::sourceIndex(std::uint32_t position,
                                                std::uint32_t offset) const {
    std::uint32_t index = position - offset;
    if (position < offset) index += static_cast<std::uint32_t>(dictionary_.size());
    return index;
}

namespace {

// Forward bit tree of `bits` bits at probabilities[first + node], node 1..
template <typename Range>
std::uint32_t forwardTree(Range& range, std::uint16_t* probabilities, std::uint32_t first,
                          std::uint32_t bits) {
    // node starts with a marker bit that the return removes: bits 1, 0, 1 give nodes 3, 6, 13, and
    // 13 - 8 = 5.
    std::uint32_t node = 1;
    for (std::uint32_t i = 0; i < bits; ++i)
        node = 2 * node + range.bit(probabilities[first + node]);
    return node - (1u << bits);
}

// Reverse bit tree: the first bit decoded is the least significant.
template <typename Range>
std::uint32_t reverseTree(Range& range, std::uint16_t* probabilities, std::uint32_t first,
                          std::uint32_t bits) {
    std::uint32_t node = 1;
    std::uint32_t value = 0;
    // Nodes are walked as in the forward tree, but the value is collected from the low end: bits
    // 1, 1, 0 give 3.
    for (std::uint32_t i = 0; i < bits; ++i) {
        const std::uint32_t bit = range.bit(probabilities[first + node]);
        node = 2 * node + bit;
        value |= bit << i;
    }
    return value;
}

}  // namespace

// Returns the length minus 2: 0 to 7 from the first tree, 8 to 15 from the second, 16 to 271 from
// the third. The first two have a tree for each posState, the third is shared.
std::uint32_t ReferenceLzmaDecoder::readLength(RangeDecoder& range, std::uint32_t coderBase,
                                               std::uint32_t posState) {
    std::uint16_t* p = probabilities_.data();
    if (range.bit(p[coderBase]) == 0) return forwardTree(range, p, coderBase + 2 + posState * 8, 3);
    if (range.bit(p[coderBase + 1]) == 0)
        return 8 + forwardTree(range, p, coderBase + 130 + posState * 8, 3);
    return 16 + forwardTree(range, p, coderBase + 258, 8);
}

// Returns the distance minus 1, so 0 means the previous byte. Slots below 4 are the value itself.
// Longer ones fix the top two bits and the number of bits below: slot 5 has 1 lower bit and base
// 6, which covers 6 and 7.
std::uint32_t ReferenceLzmaDecoder::readDistance(RangeDecoder& range, std::uint32_t lengthSymbol) {
    std::uint16_t* p = probabilities_.data();
    const std::uint32_t lengthState = std::min(lengthSymbol, 3u);
    const std::uint32_t slot = forwardTree(range, p, SlotTrees + lengthState * 64, 6);
    if (slot < 4) return slot;
    const std::uint32_t bits = (slot >> 1) - 1;
    const std::uint32_t base = (2 + (slot & 1)) << bits;
    // The trees of the slots are packed without gaps. Slot 4 has first = 687 and uses entry 688;
    // slot 5 has first = 688 and uses 689.
    if (slot < 14) return base + reverseTree(range, p, MidDistanceTrees + base - slot - 1, bits);
    std::uint32_t direct = 0;
    // From slot 14 on, the middle bits are read without probabilities and the last four come from
    // the align tree. Slot 14 has base 128 and two direct bits, so it covers 128 to 191.
    for (std::uint32_t i = 0; i < bits - 4; ++i) direct = 2 * direct + range.directBit();
    return base + (direct << 4) + reverseTree(range, p, AlignTree, 4);
}

// Changes neither the coder state nor the dictionary, which lets the probe and the real decoding
// share it. Probabilities change only if the range decoder adapts.
ReferenceLzmaDecoder::Symbol ReferenceLzmaDecoder::readSymbol(RangeDecoder& range,
                                                              const CoderState& coder) {
    std::uint16_t* p = probabilities_.data();
    const std::uint32_t state = coder.stateIndex;
    const std::uint32_t posState = coder.producedCount & ((1u << pb_) - 1);
    Symbol symbol;
    if (range.bit(p[LiteralOrMatch + state * 16 + posState]) == 0) {
        std::uint32_t context = 0;
        // The first byte after a dictionary reset has no predecessor and uses context 0.
        if (coder.windowLimit != 0 || coder.producedCount != 0) {
            const std::uint32_t previousIndex =
                coder.writePos == 0 ? static_cast<std::uint32_t>(dictionary_.size()) - 1
                                    : coder.writePos - 1;
            const std::uint32_t previous = dictionary_[previousIndex];
            // The low lp bits of the position go above the top lc bits of the previous byte. With
            // lc 3, lp 0 and previous byte 0x61, the context is 3.
            context = ((coder.producedCount & ((1u << lp_) - 1)) << lc_) + (previous >> (8 - lc_));
        }
        const std::uint32_t first = LiteralCoders + context * LiteralCoderSize;
        std::uint32_t node = 1;
        if (state < 7) {
            while (node < 256) node = 2 * node + range.bit(p[first + node]);
        } else {
            // Against the match byte: while the decoded bits equal its bits,
            // entries 256 + node (match bit 0) or 512 + node (match bit 1);
            // from the first difference on, the plain entries.
            std::uint32_t matchByte =
                dictionary_[sourceIndex(coder.writePos, coder.recentOffsets[0])];
            std::uint32_t mask = 256;
            while (node < 256) {
                matchByte <<= 1;
                const std::uint32_t matchBit = matchByte & mask;
                // With match byte 0x80 the first matchBit is 256, so entry 256 + 256 + 1 = 513 is
                // used. If the decoded bit is 0, mask drops to 0 and the remaining bits use the
                // plain entries.
                const std::uint32_t bit = range.bit(p[first + mask + matchBit + node]);
                node = 2 * node + bit;
                if (bit == 0)
                    mask &= ~matchBit;
                else
                    mask &= matchBit;
            }
        }
        symbol.kind = SymbolKind::Literal;
        symbol.byte = static_cast<std::uint8_t>(node & 0xFF);
        return symbol;
    }
    if (range.bit(p[UseRecentOffset + state]) == 0) {
        symbol.kind = SymbolKind::Match;
        symbol.lengthSymbol = readLength(range, MatchLengths, posState);
        // The length has to be read first, since it selects the slot tree.
        symbol.distance = readDistance(range, symbol.lengthSymbol);
        return symbol;
    }
    if (range.bit(p[BeyondRecent0 + state]) == 0) {
        if (range.bit(p[Recent0Long + state * 16 + posState]) == 0) {
            symbol.kind = SymbolKind::ShortRepeat;
            return symbol;
        }
        symbol.repeatIndex = 0;
    } else if (range.bit(p[BeyondRecent1 + state]) == 0) {
        symbol.repeatIndex = 1;
    } else {
        symbol.repeatIndex = 2 + range.bit(p[BeyondRecent2 + state]);
    }
    symbol.kind = SymbolKind::LongRepeat;
    symbol.lengthSymbol = readLength(range, RepeatLengths, posState);
    return symbol;
}

// Decodes at least one symbol, then goes on while there is room below limit and the input position
// is before inputLimit. It works on a copy of coder_ that is stored only on success; the
// dictionary and the probabilities are changed directly.
ResultCode ReferenceLzmaDecoder::decodeSymbols(std::uint32_t limit, const std::uint8_t* inputLimit,
                                               const std::uint8_t* inputEnd) {
    CoderState c = coder_;
    RangeDecoder range(c.rangeSize, c.codeValue, inputCursor_, inputEnd, true);
    std::uint32_t pending = 0;
    do {
        const Symbol symbol = readSymbol(range, c);
        const std::uint32_t state = c.stateIndex;
        if (symbol.kind == SymbolKind::Literal) {
            dictionary_[c.writePos] = symbol.byte;
            ++c.writePos;
            ++c.producedCount;
            c.stateIndex = afterLiteral(state);
            // Jumps to the loop condition, so limit is checked again before another byte is
            // written.
            continue;
        }
        if (symbol.kind != SymbolKind::Match && c.windowLimit == 0 && c.producedCount == 0)
            return ResultCode::DataError;  // a repeat with no history
        if (symbol.kind == SymbolKind::ShortRepeat) {
            dictionary_[c.writePos] = dictionary_[sourceIndex(c.writePos, c.recentOffsets[0])];
            ++c.writePos;
            ++c.producedCount;
            c.stateIndex = state < 7 ? 9 : 11;
            continue;
        }
        if (symbol.kind == SymbolKind::LongRepeat) {
            // The offset used moves to the front; those before it move back.
            const std::uint32_t offset = c.recentOffsets[symbol.repeatIndex];
            for (std::uint32_t i = symbol.repeatIndex; i > 0; --i)
                c.recentOffsets[i] = c.recentOffsets[i - 1];
            c.recentOffsets[0] = offset;
            c.stateIndex = state < 7 ? 8 : 11;
        } else {
            if (symbol.distance == EndMarkerDistance) {
                // Adding the length keeps the value at StreamOver or above; decodeRun later cuts
                // it to exactly StreamOver.
                pending = symbol.lengthSymbol + StreamOver;
                break;
            }
            c.recentOffsets[3] = c.recentOffsets[2];
            c.recentOffsets[2] = c.recentOffsets[1];
            c.recentOffsets[1] = c.recentOffsets[0];
            c.recentOffsets[0] = symbol.distance + 1;
            // Before the window has filled, a match may reach back over what was produced;
            // afterwards, over the full dictionary size.
            const std::uint32_t reach = c.windowLimit == 0 ? c.producedCount : c.windowLimit;
            if (symbol.distance >= reach) return ResultCode::DataError;
            c.stateIndex = state < 7 ? 7 : 10;
        }
        const std::uint32_t length = symbol.lengthSymbol + 2;
        // True only when decoding began at the limit, where nothing but the end marker is allowed.
        if (c.writePos == limit) return ResultCode::DataError;
        // A match may cross the limit. With length 10 and room for 4, four bytes are copied and 6
        // stay pending for flushPendingMatch.
        const std::uint32_t count = std::min(length, limit - c.writePos);
        std::uint32_t source = sourceIndex(c.writePos, c.recentOffsets[0]);
        c.producedCount += count;
        pending = length - count;
        // Copies byte by byte because source and target may overlap: offset 1 repeats the last
        // byte count times.
        for (std::uint32_t i = 0; i < count; ++i) {
            dictionary_[c.writePos] = dictionary_[source];
            ++c.writePos;
            ++source;
            if (source == dictionary_.size()) source = 0;
        }
    } while (c.writePos < limit && range.next() < inputLimit);
    // Takes in the byte that the last symbol made due, so the consumed input is exact and the
    // later tests for a code value of 0 see the final value.
    range.normalise();
    c.rangeSize = range.range();
    c.codeValue = range.code();
    coder_ = c;
    inputCursor_ = range.next();
    pendingMatchLength_ = pending;
    return ResultCode::Ok;
}

// Splits the work so that the reach test in decodeSymbols holds for a whole run.
ResultCode ReferenceLzmaDecoder::decodeRun(std::uint32_t limit, const std::uint8_t* inputLimit,
                                           const std::uint8_t* inputEnd) {
    do {
        // A run stops exactly where producedCount reaches the dictionary size.
        std::uint32_t runLimit = limit;
        const std::uint32_t untilFull = dictionarySize_ - coder_.producedCount;
        // With a dictionary of 4096, 4000 bytes produced and 500 to go, the first run is cut to 96
        // bytes. Once windowLimit is set, untilFull is not used.
        if (coder_.windowLimit == 0 && limit - coder_.writePos > untilFull)
            runLimit = coder_.writePos + untilFull;
        if (decodeSymbols(runLimit, inputLimit, inputEnd) != ResultCode::Ok)
            return ResultCode::DataError;
        if (coder_.producedCount >= dictionarySize_) coder_.windowLimit = dictionarySize_;
        // A match cut by runLimit may still have room up to the real limit, so it is continued
        // here.
        flushPendingMatch(limit);
    } while (coder_.writePos < limit && inputCursor_ < inputLimit &&
             pendingMatchLength_ < StreamOver);
    // decode tests for exactly StreamOver, so the length added by the end marker is removed.
    if (pendingMatchLength_ > StreamOver) pendingMatchLength_ = StreamOver;
    return ResultCode::Ok;
}

// Continues a match that a limit has cut, using the offset still at the front of recentOffsets. An
// end marker is left untouched.
void ReferenceLzmaDecoder::flushPendingMatch(std::uint32_t limit) {
    if (pendingMatchLength_ == 0 || pendingMatchLength_ >= StreamOver) return;
    const std::uint32_t count = std::min(pendingMatchLength_, limit - coder_.writePos);
    if (coder_.windowLimit == 0 && dictionarySize_ - coder_.producedCount <= count)
        coder_.windowLimit = dictionarySize_;
    coder_.producedCount += count;
    pendingMatchLength_ -= count;
    for (std::uint32_t i = 0; i < count; ++i) {
        dictionary_[coder_.writePos] =
            dictionary_[sourceIndex(coder_.writePos, coder_.recentOffsets[0])];
        ++coder_.writePos;
    }
}

// Decodes one symbol from a separate range decoder without adapting, so the real decoder can
// decode the same symbol afterwards. NeedMore means that count bytes do not hold the whole symbol.
ReferenceLzmaDecoder::Probe ReferenceLzmaDecoder::probeNextSymbol(const std::uint8_t* bytes,
                                                                  std::uint32_t count) {
    RangeDecoder range(coder_.rangeSize, coder_.codeValue, bytes, bytes + count, false);
    const Symbol symbol = readSymbol(range, coder_);
    range.normalise();  // the one after the last symbol of a run
    if (range.ranOut()) return Probe::NeedMore;
    switch (symbol.kind) {
        case SymbolKind::Literal:
            return Probe::Literal;
        case SymbolKind::Match:
            return Probe::Match;
        case SymbolKind::ShortRepeat:
        case SymbolKind::LongRepeat:
            return Probe::Repeat;
    }
    return Probe::NeedMore;
}

// limit is a position in the buffer, not a count. inputSize holds the available bytes on entry and
// the consumed bytes on return; bytes moved into the carry count as consumed.
ResultCode ReferenceLzmaDecoder::decode(std::uint32_t limit, const std::uint8_t* input,
                                        std::uint32_t& inputSize, LzmaFinishMode mode,
                                        LzmaStatus& status) {
    const std::uint32_t available = inputSize;
    std::uint32_t used = 0;
    inputSize = 0;
    flushPendingMatch(limit);
    status = LzmaStatus::Unset;
    while (pendingMatchLength_ != StreamOver) {
        // The range coder starts with five bytes, a 0 and then the big-endian code value. They may
        // arrive over several calls and collect in the carry until then.
        if (needRangeStart_) {
            while (used < available && carryLength_ < 5) carry_[carryLength_++] = input[used++];
            inputSize = used;
            if (carryLength_ < 5) {
                status = LzmaStatus::InputExhausted;
                return ResultCode::Ok;
            }
            if (carry_[0] != 0) return ResultCode::DataError;
            coder_.codeValue = 0;
            for (int i = 1; i <= 4; ++i) coder_.codeValue = (coder_.codeValue << 8) | carry_[i];
            coder_.rangeSize = 0xFFFFFFFF;
            needRangeStart_ = false;
            carryLength_ = 0;
        }

        // At the limit only a clean end, or in finish mode End the end
        // marker, is acceptable.
        bool atEnd = false;
        if (coder_.writePos >= limit) {
            // A code value of 0 with no match pending is how a stream without an end marker ends.
            if (pendingMatchLength_ == 0 && coder_.codeValue == 0) {
                status = LzmaStatus::CleanLimit;
                return ResultCode::Ok;
            }
            if (mode == LzmaFinishMode::Any) {
                status = LzmaStatus::OutputLimit;
                return ResultCode::Ok;
            }
            if (pendingMatchLength_ != 0) {
                status = LzmaStatus::OutputLimit;
                return ResultCode::DataError;
            }
            // In mode End the next symbol must be the end marker, so it is probed before it is
            // decoded.
            atEnd = true;
        }
        // Done here, after the limit checks, so a reset that was asked for takes effect just
        // before the next symbol is read.
        if (needModelReset_) resetModel();

        const std::uint8_t* rest = input + used;
        const std::uint32_t left = available - used;
        if (carryLength_ == 0) {
            // Every symbol started has MaxSymbolInput readable bytes, or the
            // probe has shown that the one symbol decoded fits.
            const std::uint8_t* inputLimit = rest;
            // In this branch inputLimit stays at rest, so both decoding loops stop after one
            // symbol.
            if (left < MaxSymbolInput || atEnd) {
                const Probe probe = probeNextSymbol(rest, left);
                if (probe == Probe::NeedMore) {
                    for (std::uint32_t i = 0; i < left; ++i) carry_[i] = rest[i];
                    carryLength_ = left;
                    inputSize = available;
                    status = LzmaStatus::InputExhausted;
                    return ResultCode::Ok;
                }
                if (atEnd && probe != Probe::Match) {
                    status = LzmaStatus::OutputLimit;
                    return ResultCode::DataError;
                }
            } else {
                // With 50 bytes left the limit is rest + 30, so a further symbol starts only while
                // more than 20 bytes remain.
                inputLimit = rest + (left - MaxSymbolInput);
            }
            inputCursor_ = rest;
            if (decodeRun(limit, inputLimit, rest + left) != ResultCode::Ok)
                return ResultCode::DataError;
            used += static_cast<std::uint32_t>(inputCursor_ - rest);
            inputSize = used;
        } else {
            // A symbol split across pieces: complete the carry, decode the
            // one symbol from it, and read the bytes it did not use again
            // from the input.
            std::uint32_t appended = 0;
            while (carryLength_ < MaxSymbolInput && appended < left)
                carry_[carryLength_++] = rest[appended++];
            // With a full carry away from the limit the symbol surely fits, and no probe is
            // needed.
            if (carryLength_ < MaxSymbolInput || atEnd) {
                const Probe probe = probeNextSymbol(carry_, carryLength_);
                if (probe == Probe::NeedMore) {
                    inputSize = used + appended;
                    status = LzmaStatus::InputExhausted;
                    return ResultCode::Ok;
                }
                if (atEnd && probe != Probe::Match) {
                    status = LzmaStatus::OutputLimit;
                    return ResultCode::DataError;
                }
            }
            inputCursor_ = carry_;
            if (decodeRun(limit, carry_, carry_ + carryLength_) != ResultCode::Ok)
                return ResultCode::DataError;
            const auto unreached = static_cast<std::uint32_t>(carry_ + carryLength_ - inputCursor_);
            // If the carry held 3 bytes, took 17 more and the symbol used 6, then 14 are unreached
            // and used grows by 3. It cannot go backwards, because the old carry alone was too
            // short for the symbol.
            used += appended - unreached;
            inputSize = used;
            carryLength_ = 0;
        }
    }
    // After the end marker the code value must be 0 as well, or the data is damaged.
    if (coder_.codeValue != 0) return ResultCode::DataError;
    status = LzmaStatus::StreamEnd;
    return ResultCode::Ok;
}

ResultCode ReferenceLzma2Decoder::setProperty(std::uint8_t property) {
    if (property > 40) return ResultCode::Unsupported;
    // Even values give powers of two and odd ones one and a half times that: 0 is 4096, 1 is 6144,
    // 24 is 16 MiB. 40 is handled apart because the shift would overflow 32 bits.
    const std::uint32_t dictionarySize =
        property == 40 ? 0xFFFFFFFF : (2u + (property & 1u)) << (property / 2 + 11);
    // lc 4, lp 0, pb 0: probabilities for the largest lc + lp a chunk may select.
    const std::uint8_t block[5] = {4, static_cast<std::uint8_t>(dictionarySize),
                                   static_cast<std::uint8_t>(dictionarySize >> 8),
                                   static_cast<std::uint8_t>(dictionarySize >> 16),
                                   static_cast<std::uint8_t>(dictionarySize >> 24)};
    return lzma_.setProperties(block, 5);
}

// The three flags require the first chunk to reset the dictionary, and the first LZMA chunk to
// reset the state and bring properties.
void ReferenceLzma2Decoder::beginStream(std::uint32_t capacity) {
    phase_ = Phase::ReadControl;
    needDictionaryReset_ = true;
    needStateReset_ = true;
    needProperties_ = true;
    lzma_.beginStream(capacity);
}

// Takes one header byte and returns the phase for the next, so a header may be split between calls
// at any byte.
ReferenceLzma2Decoder::Phase ReferenceLzma2Decoder::headerByte(std::uint8_t byte) {
    switch (phase_) {
        case Phase::ReadControl:
            control_ = byte;
            if (byte == 0) return Phase::StreamEnded;
            if (byte == 1 || byte == 2) {
                unpackedLeft_ = 0;
                return Phase::ReadUnpackedHigh;
            }
            if (byte < 0x80) return Phase::Corrupt;
            // The low five control bits are bits 16 to 20 of the unpacked size.
            unpackedLeft_ = static_cast<std::uint32_t>(byte & 0x1F) << 16;
            return Phase::ReadUnpackedHigh;
        case Phase::ReadUnpackedHigh:
            unpackedLeft_ |= static_cast<std::uint32_t>(byte) << 8;
            return Phase::ReadUnpackedLow;
        case Phase::ReadUnpackedLow:
            unpackedLeft_ |= byte;
            // Sizes are stored minus one: control 0x81 followed by 00 00 means 65536 + 1 = 65537
            // bytes.
            unpackedLeft_ += 1;
            return control_ >= 0x80 ? Phase::ReadPackedHigh : Phase::ChunkStart;
        case Phase::ReadPackedHigh:
            packedLeft_ = static_cast<std::uint32_t>(byte) << 8;
            return Phase::ReadPackedLow;
        case Phase::ReadPackedLow:
            packedLeft_ |= byte;
            packedLeft_ += 1;
            // Levels 2 and 3 carry a property byte. A lower level reuses the earlier properties
            // and is refused when there are none.
            if (((control_ >> 5) & 3) >= 2) return Phase::ReadProperties;
            return needProperties_ ? Phase::Corrupt : Phase::ChunkStart;
        case Phase::ReadProperties: {
            const std::uint32_t lc = byte % 9;
            const std::uint32_t lp = (byte / 9) % 5;
            // The probability array was sized for lc + lp of 4, so a larger sum would index past
            // its end.
            if (byte > 224 || lc + lp > 4) return Phase::Corrupt;
            lzma_.setLiteralProperties(lc, lp, byte / 45);
            needProperties_ = false;
            return Phase::ChunkStart;
        }
        default:
            return Phase::Corrupt;
    }
}

ResultCode ReferenceLzma2Decoder::decode(std::uint32_t limit, const std::uint8_t* input,
                                         std::uint32_t& inputSize, LzmaFinishMode mode,
                                         LzmaStatus& status) {
    const std::uint32_t available = inputSize;
    std::uint32_t used = 0;
    inputSize = 0;
    status = LzmaStatus::Unset;
    while (phase_ != Phase::StreamEnded) {
        const std::uint32_t start = lzma_.writePos();
        if (phase_ == Phase::Corrupt) return ResultCode::DataError;
        // Mode End goes on at the limit, to read the control byte 0 that ends the stream.
        if (start == limit && mode == LzmaFinishMode::Any) {
            status = LzmaStatus::OutputLimit;
            return ResultCode::Ok;
        }
        if (phase_ != Phase::ChunkStart && phase_ != Phase::ChunkData) {
            if (used == available) {
                status = LzmaStatus::InputExhausted;
                return ResultCode::Ok;
            }
            phase_ = headerByte(input[used]);
            ++used;
            inputSize = used;
            continue;
        }

        std::uint32_t room = limit - start;
        const std::uint32_t left = available - used;
        LzmaFinishMode chunkMode = LzmaFinishMode::Any;
        // If the rest of the chunk fits, the LZMA decoder must finish it cleanly there. With room
        // for 100 and 300 bytes left in the chunk, it runs in mode Any and the chunk continues in
        // a later call.
        if (unpackedLeft_ <= room) {
            room = unpackedLeft_;
            chunkMode = LzmaFinishMode::End;
        }

        if (control_ < 0x80) {
            // Stored chunk.
            if (left == 0) {
                status = LzmaStatus::InputExhausted;
                return ResultCode::Ok;
            }
            if (phase_ == Phase::ChunkStart) {
                const bool resetDictionary = control_ == 1;
                if (resetDictionary) {
                    // A stored chunk that resets the dictionary makes the next LZMA chunk bring
                    // its own state reset and properties.
                    needStateReset_ = true;
                    needProperties_ = true;
                } else if (needDictionaryReset_) {
                    return ResultCode::DataError;
                }
                needDictionaryReset_ = false;
                lzma_.restart(resetDictionary, false);
            }
            const std::uint32_t count = std::min(left, room);
            // Input is available here, so a count of 0 means the output is full while the chunk
            // still has data.
            if (count == 0) return ResultCode::DataError;
            lzma_.appendStored(input + used, count);
            used += count;
            inputSize = used;
            unpackedLeft_ -= count;
            phase_ = unpackedLeft_ == 0 ? Phase::ReadControl : Phase::ChunkData;
            continue;
        }

        // LZMA chunk.
        if (phase_ == Phase::ChunkStart) {
            const std::uint32_t level = (control_ >> 5) & 3;
            const bool resetDictionary = level == 3;
            const bool resetState = level > 0;
            // Level 1 resets the state, 2 also sets properties, and 3 also resets the dictionary.
            // A chunk that leaves out a reset still owed is refused.
            if ((needDictionaryReset_ && !resetDictionary) || (needStateReset_ && !resetState))
                return ResultCode::DataError;
            lzma_.restart(resetDictionary, resetState);
            needDictionaryReset_ = false;
            needStateReset_ = false;
            phase_ = Phase::ChunkData;
        }
        // Capped at the packed size, so the LZMA decoder cannot read into the next chunk header.
        std::uint32_t count = std::min(left, packedLeft_);
        const ResultCode result =
            lzma_.decode(start + room, input + used, count, chunkMode, status);
        used += count;
        inputSize = used;
        packedLeft_ -= count;
        // Measured from the write position, so bytes from a match continued at the start of the
        // call are counted too.
        const std::uint32_t produced = lzma_.writePos() - start;
        unpackedLeft_ -= produced;
        if (result != ResultCode::Ok) return result;
        if (status == LzmaStatus::InputExhausted) return ResultCode::Ok;
        // A finished chunk is recognised on a further pass that neither reads nor writes anything.
        if (count == 0 && produced == 0) {
            // Complete only with a clean end exactly at both sizes.
            if (status != LzmaStatus::CleanLimit || unpackedLeft_ != 0 || packedLeft_ != 0)
                return ResultCode::DataError;
            phase_ = Phase::ReadControl;
        }
        // A clean end of one chunk is not the end of the stream, so callers are not shown
        // CleanLimit.
        if (status == LzmaStatus::CleanLimit) status = LzmaStatus::OutputLimit;
    }
    status = LzmaStatus::StreamEnd;
    return ResultCode::Ok;
}

}  // namespace qv::test
