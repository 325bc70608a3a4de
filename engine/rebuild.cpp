// reCreatReadVarList: the host's cyclic variables become grouped, sorted and merged read
// requests. Pieces are sorted and merged as small records; a request is made once, from the
// item that heads it.
#include "engine/driver.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace kavrel::engine {

namespace {

// A variable, or a piece of one, on its way to a request. `item` is the index of the host
// item whose fields the request takes.
struct Piece {
    std::int64_t address;
    std::int64_t count;
    std::size_t item;
};

// Ascending by address; equal addresses keep their order. A radix sort, eleven bits a pass,
// for every list but a short one, so that the cost grows with the list's length alone; a pass
// whose digit is the same for every address moves nothing and is skipped.
void sortByAddress(std::vector<Piece>& pieces) {
    constexpr int digitBits = 11;
    constexpr std::size_t digits = std::size_t(1) << digitBits;
    constexpr std::int64_t addressLimit = std::int64_t(1) << (3 * digitBits);
    const std::size_t n = pieces.size();
    const bool small = n < 64;
    const bool inRange = std::all_of(pieces.begin(), pieces.end(),
                                     [](const Piece& p) { return p.address >= 0 && p.address < addressLimit; });
    if (small || !inRange) {
        std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.address < b.address; });
        return;
    }
    std::vector<Piece> sorted(n);
    std::vector<std::size_t> start(digits);
    for (int shift = 0; shift < 3 * digitBits; shift += digitBits) {
        std::fill(start.begin(), start.end(), 0);
        for (const Piece& p : pieces) ++start[std::size_t(p.address >> shift) & (digits - 1)];
        if (std::find(start.begin(), start.end(), n) != start.end()) continue;
        std::size_t at = 0;
        for (std::size_t& s : start) at += std::exchange(s, at);
        for (const Piece& p : pieces) sorted[start[std::size_t(p.address >> shift) & (digits - 1)]++] = p;
        pieces.swap(sorted);
    }
}

// Cuts a piece into pieces of at most `limit` (a count within the limit, 0 included, stays
// whole); `stride` is the address step from one piece to the next.
void splitIntoChunks(const Piece& p, std::int64_t limit, std::int64_t stride, std::vector<Piece>& out) {
    if (p.count <= limit) {
        out.push_back(p);
        return;
    }
    std::int64_t n = p.count / limit;
    const std::int64_t r = p.count % limit;
    if (r != 0) ++n;
    for (std::int64_t i = 0; i < n; ++i) out.push_back({p.address + i * stride, i == n - 1 && r != 0 ? r : limit, p.item});
}

// How the pieces of one group merge into requests. Pieces carry an address and a count in
// `pieceUnit` addresses; requests a count in `requestUnit` addresses (a word is one address, a
// byte of bits eight).
struct MergeRule {
    std::int64_t pieceUnit;
    std::int64_t requestUnit;
    std::int64_t limit;  // the most addresses one request may span
    // A merged request's count is span / spanDivisor + spanExtra.
    std::int64_t spanDivisor;
    std::int64_t spanExtra;
    // Fixed-model bit pieces open a request at the byte that holds their first bit, with the
    // bytes their bits reach: rounded up for the first request of a group, and for later ones
    // the span's bytes plus one, as every merged bit request has.
    bool alignsBits;
};

// Words: a request covers its count of words; gaps are bridged while the span fits.
MergeRule wordMerge(std::int64_t maxWords) { return {1, 1, maxWords, 1, 0, false}; }
// Fixed-model bits: bit pieces, requests of whole bytes of bits.
MergeRule bitMerge(std::int64_t maxBits) { return {1, 8, maxBits, 8, 1, true}; }
// Addressed-model bits: pieces already aligned with counts in bytes, merged as such.
MergeRule byteMerge(std::int64_t maxBits) { return {8, 8, maxBits, 8, 0, false}; }

Piece opening(const Piece& p, const MergeRule& rule, bool first) {
    if (!rule.alignsBits) return p;
    const std::int64_t bits = p.address % 8 + p.count;
    const std::int64_t extra = first ? (bits % 8 != 0 ? 1 : 0) : 1;
    return {p.address / 8 * 8, bits / 8 + extra, p.item};
}

// Neighbouring, overlapping and nested pieces share a request while it spans at most the
// rule's limit.
void mergeRequests(const std::vector<Piece>& sorted, const MergeRule& rule, std::vector<Piece>& out) {
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const Piece& p = sorted[i];
        if (i > 0) {
            Piece& current = out.back();
            const std::int64_t end = current.address + rule.requestUnit * current.count;
            const std::int64_t pieceEnd = p.address + rule.pieceUnit * p.count;
            if (p.address < end && pieceEnd <= end) continue;  // inside
            const std::int64_t span = pieceEnd - current.address;
            if (span <= rule.limit) {
                current.count = span / rule.spanDivisor + rule.spanExtra;
                continue;
            }
        }
        out.push_back(opening(p, rule, i == 0));
    }
}

class Rebuild {
public:
    Rebuild(Driver& d, const Info& info, const ReadItem* items, std::size_t count, const NoteOfItem& noteOf)
        : d_(d), info_(info), items_(items), count_(count), noteOf_(noteOf), maxWords_(info.maxRequestWords),
          maxBits_(8 * maxWords_) {}

    std::int32_t fixedModel() {
        std::vector<Piece> areas[areaCount];
        for (std::size_t i = 0; i < count_; ++i) {
            Piece p;
            if (!start(i, p) || items_[i].area >= areaCount) continue;
            const bool bits = isBitArea(items_[i].area);
            if (!fits(p, p.count)) continue;
            const std::int64_t limit = bits ? maxBits_ : maxWords_;
            splitIntoChunks(p, limit, limit, areas[items_[i].area]);
        }
        std::vector<Piece> requests;
        for (int area = 0; area < areaCount; ++area) {
            sortByAddress(areas[area]);
            requests.clear();
            mergeRequests(areas[area], isBitArea(area) ? bitMerge(maxBits_) : wordMerge(maxWords_), requests);
            appendRequests(requests, info_.defaultStation, false);
        }
        return 0;
    }

    std::int32_t addressedModel() {
        struct Group {
            std::vector<Piece> chunks;  // in the order they were placed
            bool bits;
        };
        std::vector<Group> groups;             // in order of first appearance
        std::unordered_map<int, int> groupOf;  // (area << 8 | station) -> index in groups
        for (std::size_t i = 0; i < count_; ++i) {
            Piece p;
            if (!start(i, p)) continue;
            const ReadItem& item = items_[i];
            const bool bits = isBitArea(item.area);
            if (bits) {  // from here on the count is in bytes
                p.count = (p.count + p.address % 8) / 8 + 1;
                p.address = p.address / 8 * 8;
            }
            if (!fits(p, bits ? 8 * p.count : p.count)) continue;
            std::int64_t n = p.count / maxWords_;
            const std::int64_t r = p.count % maxWords_;
            if (r != 0) ++n;
            if (n <= 0) continue;  // no chunk, so no group
            const int key = item.area << 8 | item.station;
            const auto found = groupOf.emplace(key, int(groups.size()));
            if (found.second) groups.push_back({{}, bits});  // the pair's first chunk
            const int g = found.first->second;
            const std::int64_t stride = bits ? maxBits_ : maxWords_;
            for (std::int64_t k = 0; k < n; ++k)
                groups[std::size_t(g)].chunks.push_back({p.address + k * stride, k == n - 1 && r != 0 ? r : maxWords_, i});
        }
        std::vector<Piece> requests;
        for (Group& g : groups) {
            // A group lists its chunks newest first, so among equal addresses the chunk placed
            // later heads the request.
            std::reverse(g.chunks.begin(), g.chunks.end());
            sortByAddress(g.chunks);
            requests.clear();
            mergeRequests(g.chunks, g.bits ? byteMerge(maxBits_) : wordMerge(maxWords_), requests);
            appendRequests(requests, 0, true);
        }
        return d_.readListLength();
    }

private:
    // Item i's address; false when the item is left out: an empty slot, a negative address or
    // count, or a count larger than any frame can carry.
    bool start(std::size_t i, Piece& p) const {
        const ReadItem& item = items_[i];
        if (!item.present || item.address < 0 || item.count < 0 || item.count > maxCount) return false;
        p = {item.address, item.count, i};
        return true;
    }

    // Every request address must stay a 32-bit number.
    static bool fits(const Piece& p, std::int64_t span) { return p.address + span <= INT32_MAX; }

    void appendRequests(const std::vector<Piece>& requests, std::int32_t station, bool ownStation) {
        Var v;
        v.groupId = -1;
        v.hostTagA = info_.frameFormat;
        v.devKind = info_.replyCheckKind;
        for (const Piece& r : requests) {
            const ReadItem& item = items_[r.item];
            v.note = noteOf_ ? noteOf_(r.item) : NotePtr();
            v.area = item.area;
            v.address = std::int32_t(r.address);
            v.station = ownStation ? item.station : station;
            v.count = std::int32_t(r.count);
            d_.addListReadVar(v);
        }
    }

    Driver& d_;
    const Info& info_;
    const ReadItem* items_;
    std::size_t count_;
    const NoteOfItem& noteOf_;
    const std::int64_t maxWords_;  // Info::maxRequestWords
    const std::int64_t maxBits_;   // eight times as many bits
};

}  // namespace

std::int32_t Driver::reCreatReadVarList(Info& info, const ReadItem* items, std::size_t count, const NoteOfItem& noteOf) {
    readList_.clear();
    if (!items || count == 0) return 0;
    readPassCount_ = 0;
    info.cycleDone = 0;
    // No request can be cut to a limit below one word.
    if (info.maxRequestWords < 1) return 0;
    Rebuild rebuild(*this, info, items, count, noteOf);
    return info.addressedMode == modelFixed ? rebuild.fixedModel() : rebuild.addressedModel();
}

}  // namespace kavrel::engine
