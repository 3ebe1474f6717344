/*
 * Produces LZMA streams and LZMA2 chunks for tests by greedy parsing. The encode loop picks a
 * literal, match or repeat at each position, and each symbol goes through adaptive bit models into
 * a range coder that collects bytes in out_. Symbol methods also append the bytes they stand for
 * to history_, which later supplies literal contexts, position states and match sources, so
 * symbols must be issued in output order. Packed bytes are complete only after flush(), which
 * starts a fresh range coder but keeps history and models. The chunk functions at the end only
 * frame finished data and know nothing of the encoder's state.
 */
#include "tests/support/lzma_test_encoder.h"

#include <algorithm>
#include <cassert>

namespace qv::test {

namespace {

constexpr std::uint32_t TopValue = 1u << 24;
// Half of the 2048 probability scale, so a fresh model rates 0 and 1 as equally likely.
constexpr std::uint16_t InitialProbability = 1024;
constexpr std::uint32_t MaxLength = 273;

// Treats an array of any rank as one flat run of 16-bit values, so T must consist of nothing but
// such values.
template <typename T, std::size_t N>
void fillProbabilities(T (&array)[N]) {
    std::uint16_t* p = reinterpret_cast<std::uint16_t*>(array);
    std::fill(p, p + sizeof(array) / sizeof(std::uint16_t), InitialProbability);
}

// Slots 0 to 3 are the distance itself. Above that, the slot combines the index of the highest set
// bit with the bit below it: distance 10 (binary 1010) has top 3 and next bit 0, giving slot 6.
std::uint32_t distanceSlot(std::uint32_t distance) {
    if (distance < 4) return distance;
    std::uint32_t top = 31;
    while ((distance >> top) == 0) --top;
    return top * 2 + ((distance >> (top - 1)) & 1);
}

// Masked to 16 bits to index the 0x10000 heads in encode(). Different byte triples may collide, so
// candidates still have to be compared byte by byte.
std::uint32_t hash3(const std::uint8_t* p) {
    return ((p[0] << 8) ^ (p[1] << 4) ^ (p[2] * 0x9E37u)) & 0xFFFF;
}

}  // namespace

LzmaTestEncoder::LzmaTestEncoder(const TestEncoderOptions& options) : options_(options) {
    setProperties(options.lc, options.lp, options.pb);
}

void LzmaTestEncoder::setProperties(std::uint32_t lc, std::uint32_t lp, std::uint32_t pb) {
    options_.lc = lc;
    options_.lp = lp;
    options_.pb = pb;
    // Each literal context owns 0x300 probabilities: 0x100 for the plain tree and 0x200 for the
    // trees chosen by a match bit. With lc 3 and lp 0 that makes 8 * 0x300 = 6144 entries.
    literal_.assign(0x300u << (lc + lp), InitialProbability);
    resetState();
}

// Returns the models, state and recent offsets to their starting values, but leaves history_ and
// the range coder alone, so earlier bytes stay reachable by matches.
void LzmaTestEncoder::resetState() {
    state_ = 0;
    std::fill(std::begin(reps_), std::end(reps_), 1u);
    fillProbabilities(isMatch_);
    fillProbabilities(isRep_);
    fillProbabilities(isRepG0_);
    fillProbabilities(isRepG1_);
    fillProbabilities(isRepG2_);
    fillProbabilities(isRep0Long_);
    fillProbabilities(slot_);
    fillProbabilities(special_);
    fillProbabilities(align_);
    std::uint16_t* m = reinterpret_cast<std::uint16_t*>(&matchLength_);
    std::fill(m, m + sizeof(LengthCoder) / 2, InitialProbability);
    std::uint16_t* r = reinterpret_cast<std::uint16_t*>(&repeatLength_);
    std::fill(r, r + sizeof(LengthCoder) / 2, InitialProbability);
    std::fill(literal_.begin(), literal_.end(), InitialProbability);
}

void LzmaTestEncoder::resetDictionary() {
    // Old bytes stay in history_, but produced() restarts at 0. That also restarts the position
    // state and brings maxOffset() to 0, so the search in encode() cannot reach behind this point.
    dictionaryStart_ = history_.size();
    resetState();
}

// Stored bytes bypass the range coder and leave models, state and recent offsets unchanged. They
// still count as produced, so later matches may refer to them.
void LzmaTestEncoder::appendStored(const std::uint8_t* data, std::size_t size) {
    history_.insert(history_.end(), data, data + size);
}

std::uint8_t LzmaTestEncoder::propertiesByte() const {
    return static_cast<std::uint8_t>(options_.lc + 9 * options_.lp + 45 * options_.pb);
}

std::vector<std::uint8_t> LzmaTestEncoder::propertyBytes() const {
    const std::uint32_t d = options_.dictionarySize;
    return {propertiesByte(), static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(d >> 8),
            static_cast<std::uint8_t>(d >> 16), static_cast<std::uint8_t>(d >> 24)};
}

std::uint32_t LzmaTestEncoder::produced() const {
    return static_cast<std::uint32_t>(history_.size() - dictionaryStart_);
}

std::uint32_t LzmaTestEncoder::posState() const {
    return produced() & ((1u << options_.pb) - 1);
}

std::uint32_t LzmaTestEncoder::maxOffset() const {
    return std::min(produced(), options_.dictionarySize);
}

void LzmaTestEncoder::shiftLow() {
    // A byte can be released once no later carry can alter it: either the carry has already
    // arrived in bit 32, or the top byte is below 0xFF and would absorb one. Otherwise the byte is
    // 0xFF and is only counted in cacheSize_.
    if (static_cast<std::uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
        const std::uint8_t carry = static_cast<std::uint8_t>(low_ >> 32);
        std::uint8_t temp = cache_;
        // Writes the cached byte, then the run of pending 0xFF bytes, adding the carry to each.
        // With cache_ 0x12, cacheSize_ 3 and a carry, the output is 0x13 0x00 0x00.
        do {
            out_.push_back(static_cast<std::uint8_t>(temp + carry));
            temp = 0xFF;
        } while (--cacheSize_ != 0);
        cache_ = static_cast<std::uint8_t>(low_ >> 24);
    }
    ++cacheSize_;
    // Drops the carry and the byte just moved to cache_ or counted as pending, keeping 24 bits and
    // making room for 8 more.
    low_ = (low_ & 0x00FFFFFF) << 8;
}

// Splits the range in proportion to prob, the chance of a 0 out of 2048: a 0 keeps the lower part,
// a 1 the upper. The model then moves 1/32 of the way towards the bit seen, from 1024 to 1056 or
// 992. Rounding down holds a model that starts at 1024 within 31..2017, so neither part becomes
// empty.
void LzmaTestEncoder::bit(std::uint16_t& prob, std::uint32_t b) {
    const std::uint32_t bound = (range_ >> 11) * prob;
    if (b == 0) {
        range_ = bound;
        prob = static_cast<std::uint16_t>(prob + ((2048 - prob) >> 5));
    } else {
        low_ += bound;
        range_ -= bound;
        prob = static_cast<std::uint16_t>(prob - (prob >> 5));
    }
    while (range_ < TopValue) {
        range_ <<= 8;
        shiftLow();
    }
}

// Codes bits at even odds without a model, highest first, by halving the range.
void LzmaTestEncoder::directBits(std::uint32_t value, std::uint32_t count) {
    while (count-- != 0) {
        range_ >>= 1;
        if ((value >> count) & 1) low_ += range_;
        while (range_ < TopValue) {
            range_ <<= 8;
            shiftLow();
        }
    }
}

// Codes the highest bit first; node is a leading 1 followed by the bits so far and selects the
// model. Value 5 in 3 bits uses nodes 1, 3 and 6. Entry 0 is never used.
void LzmaTestEncoder::tree(std::uint16_t* probs, std::uint32_t bits, std::uint32_t value) {
    std::uint32_t node = 1;
    while (bits-- != 0) {
        const std::uint32_t b = (value >> bits) & 1;
        bit(probs[node], b);
        node = node * 2 + b;
    }
}

// Same node walk as tree(), but the lowest bit goes first.
void LzmaTestEncoder::reverseTree(std::uint16_t* probs, std::uint32_t bits, std::uint32_t value) {
    std::uint32_t node = 1;
    for (std::uint32_t i = 0; i < bits; ++i) {
        const std::uint32_t b = (value >> i) & 1;
        bit(probs[node], b);
        node = node * 2 + b;
    }
}

// Takes length - 2, from 0 to 271. The low and mid trees cover 8 values each and depend on the
// position state; the high tree is shared by all of them, and the maximum length 273 codes there
// as 255.
void LzmaTestEncoder::length(LengthCoder& coder, std::uint32_t symbol, std::uint32_t ps) {
    if (symbol < 8) {
        bit(coder.choice, 0);
        tree(coder.low[ps], 3, symbol);
    } else if (symbol < 16) {
        bit(coder.choice, 1);
        bit(coder.choice2, 0);
        tree(coder.mid[ps], 3, symbol - 8);
    } else {
        bit(coder.choice, 1);
        bit(coder.choice2, 1);
        tree(coder.high, 8, symbol - 16);
    }
}

void LzmaTestEncoder::distance(std::uint32_t dist, std::uint32_t lengthSymbol) {
    const std::uint32_t lengthState = std::min(lengthSymbol, 3u);
    const std::uint32_t slot = distanceSlot(dist);
    tree(slot_[lengthState], 6, slot);
    if (slot < 4) return;
    // The slot fixes the top two bits, and n lower bits remain. For distance 10, slot 6 gives n =
    // 2, base = 8 and rest = 2.
    const std::uint32_t n = (slot >> 1) - 1;
    const std::uint32_t base = (2 | (slot & 1)) << n;
    const std::uint32_t rest = dist - base;
    if (slot < 14) {
        // The offset packs the trees of neighbouring slots without overlap: with nodes counted
        // from 1, slot 6 uses entries 2..4 and slot 7 uses entries 5..7.
        reverseTree(special_ + base - slot - 1, n, rest);
    } else {
        // For large distances only the lowest four bits are modelled, in a tree shared by all
        // slots from 14 up; the bits between them and the slot go out at even odds.
        directBits(rest >> 4, n - 4);
        reverseTree(align_, 4, rest & 15);
    }
}

void LzmaTestEncoder::copyBytes(std::uint32_t offset, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t size = history_.size();
        // Reads one byte at a time because source and destination may overlap: offset 1 repeats
        // the last byte count times. An offset larger than the whole history yields zeros.
        history_.push_back(offset <= size ? history_[size - offset] : 0);
    }
}

void LzmaTestEncoder::literal(std::uint8_t byte) {
    const std::uint32_t ps = posState();
    bit(isMatch_[state_][ps], 0);
    std::uint32_t context = 0;
    if (produced() != 0) {
        const std::uint32_t prev = history_.back();
        // Joins the low lp bits of the position with the top lc bits of the previous byte. With lc
        // 3, lp 0 and previous byte 0x61 the context is 3.
        context =
            ((produced() & ((1u << options_.lp) - 1)) << options_.lc) + (prev >> (8 - options_.lc));
    }
    std::uint16_t* probs = literal_.data() + 0x300 * context;
    // States below 7 mean the previous symbol was a literal. After a match or repeat, the byte at
    // the most recent offset helps to predict this one.
    if (state_ < 7) {
        tree(probs, 8, byte);
    } else {
        const std::size_t size = history_.size();
        std::uint32_t matchByte = reps_[0] <= size ? history_[size - reps_[0]] : 0;
        std::uint32_t mask = 0x100;
        std::uint32_t node = 1;
        for (int i = 7; i >= 0; --i) {
            const std::uint32_t b = (byte >> i) & 1;
            matchByte <<= 1;
            const std::uint32_t matchBit = matchByte & mask;
            bit(probs[mask + matchBit + node], b);
            node = node * 2 + b;
            // mask stays 0x100 while the coded bits agree with the match byte, selecting the tree
            // at 0x100 or 0x200 by its next bit. The first difference makes mask 0, and the
            // remaining bits use the plain tree.
            mask &= b != 0 ? matchBit : ~matchBit;
        }
        ++counts_.matchedLiterals;
    }
    state_ = state_ < 4 ? 0 : (state_ < 10 ? state_ - 3 : state_ - 6);
    history_.push_back(byte);
    ++counts_.literals;
}

void LzmaTestEncoder::match(std::uint32_t dist, std::uint32_t len) {
    assert(len >= 2 && len <= MaxLength);
    // Taken before copyBytes() grows the history, since the position state must be that of the
    // symbol's first byte.
    const std::uint32_t ps = posState();
    bit(isMatch_[state_][ps], 1);
    bit(isRep_[state_], 0);
    length(matchLength_, len - 2, ps);
    distance(dist, len - 2);
    reps_[3] = reps_[2];
    reps_[2] = reps_[1];
    reps_[1] = reps_[0];
    reps_[0] = dist + 1;
    state_ = state_ < 7 ? 7 : 10;
    copyBytes(reps_[0], len);
    ++counts_.matches;
}

void LzmaTestEncoder::repeat(std::uint32_t index, std::uint32_t len) {
    assert(index < 4 && len >= 2 && len <= MaxLength);
    const std::uint32_t ps = posState();
    bit(isMatch_[state_][ps], 1);
    bit(isRep_[state_], 1);
    if (index == 0) {
        bit(isRepG0_[state_], 0);
        // Separates a repeat of the latest offset with a coded length from the one-byte form, for
        // which shortRepeat() sends 0 here.
        bit(isRep0Long_[state_][ps], 1);
    } else {
        bit(isRepG0_[state_], 1);
        if (index == 1) {
            bit(isRepG1_[state_], 0);
        } else {
            bit(isRepG1_[state_], 1);
            bit(isRepG2_[state_], index == 3 ? 1 : 0);
        }
        const std::uint32_t offset = reps_[index];
        // Moves the chosen offset to the front and keeps the order of the others: index 2 turns
        // {a, b, c, d} into {c, a, b, d}.
        for (std::uint32_t i = index; i > 0; --i) reps_[i] = reps_[i - 1];
        reps_[0] = offset;
    }
    length(repeatLength_, len - 2, ps);
    state_ = state_ < 7 ? 8 : 11;
    copyBytes(reps_[0], len);
    ++counts_.repeats[index];
}

void LzmaTestEncoder::shortRepeat() {
    const std::uint32_t ps = posState();
    bit(isMatch_[state_][ps], 1);
    bit(isRep_[state_], 1);
    bit(isRepG0_[state_], 0);
    bit(isRep0Long_[state_][ps], 0);
    state_ = state_ < 7 ? 9 : 11;
    copyBytes(reps_[0], 1);
    ++counts_.shortRepeats;
}

// Coded like a match with distance 0xFFFFFFFF (slot 63), but adds no bytes and leaves state_ and
// reps_ unchanged.
void LzmaTestEncoder::endMarker(std::uint32_t len) {
    const std::uint32_t ps = posState();
    bit(isMatch_[state_][ps], 1);
    bit(isRep_[state_], 0);
    length(matchLength_, len - 2, ps);
    distance(0xFFFFFFFF, len - 2);
}

std::vector<std::uint8_t> LzmaTestEncoder::flush() {
    // Five shifts push out the cached byte and the four bytes of low_. The values set below make
    // the next output a separate range coder run, whose first byte is the initial zero cache_.
    for (int i = 0; i < 5; ++i) shiftLow();
    std::vector<std::uint8_t> result;
    result.swap(out_);
    low_ = 0;
    range_ = 0xFFFFFFFF;
    cache_ = 0;
    cacheSize_ = 1;
    return result;
}

void LzmaTestEncoder::encode(const std::uint8_t* data, std::size_t size) {
    // Search over history and new data together; history_ grows to match.
    std::vector<std::uint8_t> all(history_);
    all.insert(all.end(), data, data + size);
    const std::size_t end = all.size();
    std::vector<std::int64_t> head(0x10000, -1);
    std::vector<std::int64_t> chain(end, -1);
    // Links position p in front of older positions with the same hash. Positions with fewer than
    // three bytes left, or before the dictionary start, are left out.
    auto insert = [&](std::size_t p) {
        if (p + 3 > end || p < dictionaryStart_) return;
        const std::uint32_t h = hash3(&all[p]);
        chain[p] = head[h];
        head[h] = static_cast<std::int64_t>(p);
    };
    for (std::size_t p = dictionaryStart_; p < history_.size(); ++p) insert(p);

    std::size_t p = history_.size();
    while (p < end) {
        const std::uint32_t avail =
            static_cast<std::uint32_t>(std::min<std::size_t>(end - p, MaxLength));
        const std::uint32_t limitOffset = maxOffset();
        auto matchLength = [&](std::uint32_t offset) {
            std::uint32_t n = 0;
            // A limit of 0, right after a dictionary reset, rejects every offset. The comparison
            // may run past p into bytes not yet coded, which is valid because copies proceed byte
            // by byte.
            if (offset == 0 || offset > limitOffset) return n;
            while (n < avail && all[p + n] == all[p + n - offset]) ++n;
            return n;
        };

        std::uint32_t repLen = 0;
        std::uint32_t repIndex = 0;
        for (std::uint32_t i = 0; i < 4; ++i) {
            const std::uint32_t n = matchLength(reps_[i]);
            if (n > repLen) {
                repLen = n;
                repIndex = i;
            }
        }
        std::uint32_t bestLen = 0;
        std::uint32_t bestOffset = 0;
        if (avail >= 3) {
            std::int64_t candidate = head[hash3(&all[p])];
            for (std::uint32_t depth = 0; candidate >= 0 && depth < options_.chainDepth; ++depth) {
                const std::uint32_t offset =
                    static_cast<std::uint32_t>(p - static_cast<std::size_t>(candidate));
                // Chains run from newer to older positions, so all further candidates would be too
                // far away as well.
                if (offset > limitOffset) break;
                const std::uint32_t n = matchLength(offset);
                if (n > bestLen) {
                    bestLen = n;
                    bestOffset = offset;
                    if (n >= options_.niceLength) break;
                }
                candidate = chain[static_cast<std::size_t>(candidate)];
            }
        }

        std::uint32_t taken = 1;
        // A repeat wins even when one byte shorter than the best match, as it needs no distance:
        // repeat length 4 beats match length 5, but not 6.
        if (repLen >= 2 && repLen + 1 >= bestLen) {
            repeat(repIndex, repLen);
            taken = repLen;
        } else if (bestLen >= 3 && !(bestLen == 3 && bestOffset > 0x4000)) {
            match(bestOffset - 1, bestLen);
            taken = bestLen;
        } else if (produced() != 0 && reps_[0] <= limitOffset && all[p] == all[p - reps_[0]]) {
            shortRepeat();
        } else {
            literal(all[p]);
        }
        // Every covered position is indexed, not just the first, so later matches can start inside
        // this one.
        for (std::uint32_t i = 0; i < taken; ++i) insert(p + i);
        p += taken;
    }
    // The symbols issued must have rebuilt exactly the old history followed by the new data.
    assert(history_ == all);
}

std::vector<std::uint8_t> testEncodeLzma(const std::vector<std::uint8_t>& data,
                                         const TestEncoderOptions& options, bool endMarker) {
    LzmaTestEncoder encoder(options);
    encoder.encode(data);
    if (endMarker) encoder.endMarker();
    return encoder.flush();
}

void appendStoredChunk(std::vector<std::uint8_t>& out, bool resetDictionary,
                       const std::uint8_t* data, std::uint32_t size) {
    assert(size >= 1 && size <= 0x10000);
    // Control byte 1 resets the dictionary and 2 keeps it. The size follows as size - 1, high byte
    // first, so 0x10000 fits as FF FF.
    out.push_back(resetDictionary ? 1 : 2);
    out.push_back(static_cast<std::uint8_t>((size - 1) >> 8));
    out.push_back(static_cast<std::uint8_t>(size - 1));
    out.insert(out.end(), data, data + size);
}

// resetLevel runs from 0 to 3: nothing, state, state with new properties, and those plus the
// dictionary. The caller must have made the matching reset in the encoder before producing packed.
void appendLzmaChunk(std::vector<std::uint8_t>& out, std::uint32_t resetLevel,
                     std::uint32_t unpackedSize, const std::vector<std::uint8_t>& packed,
                     std::uint8_t propertiesByte) {
    assert(unpackedSize >= 1 && unpackedSize <= 0x200000);
    assert(!packed.empty() && packed.size() <= 0x10000);
    const std::uint32_t u = unpackedSize - 1;
    const std::uint32_t c = static_cast<std::uint32_t>(packed.size() - 1);
    // The low five bits carry bits 16 to 20 of the unpacked size minus one. Level 3 with size
    // 0x12345 gives E1 23 44.
    out.push_back(static_cast<std::uint8_t>(0x80 | (resetLevel << 5) | (u >> 16)));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
    out.push_back(static_cast<std::uint8_t>(c));
    if (resetLevel >= 2) out.push_back(propertiesByte);
    out.insert(out.end(), packed.begin(), packed.end());
}

}  // namespace qv::test
