// ReCreatReadVarList: the host's cyclic variables become grouped, sorted and merged read
// requests. Pieces are sorted and merged as small records; a PlcVar is made once per
// request, from the item that heads it.
#include "lists/lists.h"

#include "core/boundary.h"
#include "image/register_store.h"

#include <algorithm>
#include <utility>
#include <unordered_map>
#include <vector>

namespace kavrel {

namespace {

// The reference counts of a request's strings live wherever the host made them: a long
// list touches them out of order, so they are fetched a few requests ahead.
constexpr int prefetchAhead = 8;

inline void prefetchForWrite(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p, 1);
#else
    (void)p;
#endif
}

inline void prefetchStrings(QString& label, QString& addressText) {
    prefetchForWrite(label.data_ptr());
    prefetchForWrite(addressText.data_ptr());
}

// Empties readList, letting go of each request's strings with their counts fetched ahead.
void clearReadList(QList<PlcVar>& list) {
    const int n = list.size();
    if (n > prefetchAhead) {
        for (int i = 0; i < n; ++i) {
            if (i + prefetchAhead < n) {
                PlcVar& ahead = list[i + prefetchAhead];
                prefetchStrings(ahead.label, ahead.addressText);
            }
            PlcVar& v = list[i];
            v.label = QString();
            v.addressText = QString();
        }
    }
    list.clear();
}

// A variable, or a piece of one, on its way to a request. `item` is the index of the
// host item whose fields the request takes.
struct Piece {
    qint64 address;
    qint64 count;
    int item;
};

// Ascending by address; equal addresses keep their order. A radix sort, eleven bits a
// pass, for every list but a short one, so that the cost grows with the list's length
// alone; a pass whose digit is the same for every address moves nothing and is skipped.
void sortByAddress(std::vector<Piece>& pieces) {
    constexpr int digitBits = 11;
    constexpr size_t digits = size_t(1) << digitBits;
    constexpr qint64 addressLimit = qint64(1) << (3 * digitBits);
    const size_t n = pieces.size();
    const bool small = n < 64;
    const bool inRange = std::all_of(pieces.begin(), pieces.end(), [](const Piece& p) {
        return p.address >= 0 && p.address < addressLimit;
    });
    if (small || !inRange) {
        std::stable_sort(pieces.begin(), pieces.end(),
                         [](const Piece& a, const Piece& b) { return a.address < b.address; });
        return;
    }
    std::vector<Piece> sorted(n);
    std::vector<size_t> start(digits);
    for (int shift = 0; shift < 3 * digitBits; shift += digitBits) {
        std::fill(start.begin(), start.end(), 0);
        for (const Piece& p : pieces) ++start[size_t(p.address >> shift) & (digits - 1)];
        if (std::find(start.begin(), start.end(), n) != start.end()) continue;
        size_t at = 0;
        for (size_t& s : start) at += std::exchange(s, at);
        for (const Piece& p : pieces) sorted[start[size_t(p.address >> shift) & (digits - 1)]++] = p;
        pieces.swap(sorted);
    }
}

// Cuts a piece into pieces of at most `limit` (a count within the limit, 0 or negative
// included, stays whole); `stride` is the address step from one piece to the next.
void splitIntoChunks(const Piece& p, qint64 limit, qint64 stride, std::vector<Piece>& out) {
    if (p.count <= limit) {
        out.push_back(p);
        return;
    }
    qint64 n = p.count / limit;
    const qint64 r = p.count % limit;
    if (r != 0) ++n;
    for (qint64 i = 0; i < n; ++i)
        out.push_back({p.address + i * stride, i == n - 1 && r != 0 ? r : limit, p.item});
}

// How the pieces of one group merge into requests. Pieces carry an address and a count in
// `pieceUnit` addresses; requests a count in `requestUnit` addresses (a word is one
// address, a byte of bits eight).
struct MergeRule {
    qint64 pieceUnit;
    qint64 requestUnit;
    qint64 limit;  // the most addresses one request may span
    // A merged request's count is span / spanDivisor + spanExtra.
    qint64 spanDivisor;
    qint64 spanExtra;
    // Fixed-model bit pieces open a request at the byte that holds their first bit, with
    // the bytes their bits reach: rounded up for the first request of a group, and for later
    // ones the span's bytes plus one, as every merged bit request has.
    bool alignsBits;
};

// Words: a request covers its count of words; gaps are bridged while the span fits.
MergeRule wordMerge(qint64 maxWords) { return {1, 1, maxWords, 1, 0, false}; }
// Fixed-model bits: bit pieces, requests of whole bytes of bits.
MergeRule bitMerge(qint64 maxBits) { return {1, 8, maxBits, 8, 1, true}; }
// Addressed-model bits: pieces already aligned with counts in bytes, merged as such.
MergeRule byteMerge(qint64 maxBits) { return {8, 8, maxBits, 8, 0, false}; }

Piece opening(const Piece& p, const MergeRule& rule, bool first) {
    if (!rule.alignsBits) return p;
    const qint64 bits = p.address % 8 + p.count;
    const qint64 extra = first ? (bits % 8 != 0 ? 1 : 0) : 1;
    return {p.address / 8 * 8, bits / 8 + extra, p.item};
}

// Neighbouring, overlapping and nested pieces share a request while it spans at most the
// rule's limit.
void mergeRequests(const std::vector<Piece>& sorted, const MergeRule& rule, std::vector<Piece>& out) {
    for (size_t i = 0; i < sorted.size(); ++i) {
        const Piece& p = sorted[i];
        if (i > 0) {
            Piece& current = out.back();
            const qint64 end = current.address + rule.requestUnit * current.count;
            const qint64 pieceEnd = p.address + rule.pieceUnit * p.count;
            if (p.address < end && pieceEnd <= end) continue;  // inside
            const qint64 span = pieceEnd - current.address;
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
    Rebuild(Driver& d, const QList<ReadItem*>& items)
        : d_(d), info_(*d.link.comInfo), items_(items), maxWords_(info_.maxRequestWords), maxBits_(8 * maxWords_) {}

    qint32 fixedModel() {
        std::vector<Piece> areas[areaCount];
        for (int i = 0; i < items_.size(); ++i) {
            Piece p;
            if (!start(i, p) || items_[i]->area >= areaCount) continue;
            const bool bits = isBitArea(items_[i]->area);
            if (!fits(p, p.count)) continue;
            const qint64 limit = bits ? maxBits_ : maxWords_;
            splitIntoChunks(p, limit, limit, areas[items_[i]->area]);
        }
        std::vector<Piece> requests;
        for (int area = 0; area < areaCount; ++area) {
            sortByAddress(areas[area]);
            requests.clear();
            mergeRequests(areas[area], isBitArea(area) ? bitMerge(maxBits_) : wordMerge(maxWords_),
                          requests);
            appendRequests(requests, info_.defaultStation, false);
        }
        return 0;
    }

    qint32 addressedModel() {
        struct Group {
            std::vector<Piece> chunks;  // in the order they were placed
            bool bits;
        };
        std::vector<Group> groups;  // in order of first appearance
        std::unordered_map<int, int> groupOf;  // (area << 8 | station) -> index in groups
        for (int i = 0; i < items_.size(); ++i) {
            Piece p;
            if (!start(i, p)) continue;
            const ReadItem& item = *items_[i];
            const bool bits = isBitArea(item.area);
            if (bits) {  // from here on the count is in bytes
                p.count = (p.count + p.address % 8) / 8 + 1;
                p.address = p.address / 8 * 8;
            }
            if (!fits(p, bits ? 8 * p.count : p.count)) continue;
            qint64 n = p.count / maxWords_;
            const qint64 r = p.count % maxWords_;
            if (r != 0) ++n;
            if (n <= 0) continue;  // no chunk, so no group
            const int key = item.area << 8 | item.station;
            const auto found = groupOf.emplace(key, int(groups.size()));
            if (found.second) groups.push_back({{}, bits});  // the pair's first chunk
            const int g = found.first->second;
            const qint64 stride = bits ? maxBits_ : maxWords_;
            for (qint64 k = 0; k < n; ++k)
                groups[size_t(g)].chunks.push_back(
                    {p.address + k * stride, k == n - 1 && r != 0 ? r : maxWords_, i});
        }
        std::vector<Piece> requests;
        for (Group& g : groups) {
            // A group lists its chunks newest first, so among equal addresses the chunk
            // placed later heads the request.
            std::reverse(g.chunks.begin(), g.chunks.end());
            sortByAddress(g.chunks);
            requests.clear();
            mergeRequests(g.chunks, g.bits ? byteMerge(maxBits_) : wordMerge(maxWords_), requests);
            appendRequests(requests, 0, true);
        }
        return d_.link.readList.size();
    }

private:
    // Reads item i's address; false when the item is skipped: a null slot, a negative
    // address or count, or a count larger than any frame can carry.
    bool start(int i, Piece& p) const {
        const ReadItem* item = items_[i];
        if (!item) return false;
        const qint32 address = addressFromText(item->addressText);
        if (address < 0 || item->count < 0 || item->count > maxCount) return false;
        p = {address, item->count, i};
        return true;
    }

    // Every request address must stay a 32-bit number.
    static bool fits(const Piece& p, qint64 span) { return p.address + span <= INT32_MAX; }

    void appendRequests(const std::vector<Piece>& requests, qint32 station, bool ownStation) {
        PlcVar v;
        v.groupId = -1;
        v.hostTagA = info_.frameFormat;
        v.devKind = info_.replyCheckKind;
        const size_t n = requests.size();
        for (size_t i = 0; i < n; ++i) {
            const Piece& r = requests[i];
            if (i + 2 * prefetchAhead < n) prefetchForWrite(items_[requests[i + 2 * prefetchAhead].item]);
            if (i + prefetchAhead < n) {
                ReadItem& ahead = *items_[requests[i + prefetchAhead].item];
                prefetchStrings(ahead.label, ahead.addressText);
            }
            const ReadItem& item = *items_[r.item];
            v.label = item.label;
            v.addressText = item.addressText;
            v.area = item.area;
            v.address = qint32(r.address);
            v.station = ownStation ? item.station : station;
            v.count = qint32(r.count);
            addListReadVar(d_, v);
        }
    }

    Driver& d_;
    ComInfo& info_;
    const QList<ReadItem*>& items_;
    const qint64 maxWords_;  // ComInfo::maxRequestWords
    const qint64 maxBits_;   // eight times as many bits
};

}  // namespace

qint32 reCreatReadVarList(Driver& d, const QList<ReadItem*>* items) {
    KAVREL_LINK& link = d.link;
    ComInfo* info = link.comInfo;
    if (!info) return 0;
    clearReadList(link.readList);
    if (!items || items->isEmpty()) return 0;
    link.readPassCount = 0;
    info->cycleDone = 0;
    // No request can be cut to a limit below one word.
    if (info->maxRequestWords < 1) return 0;
    Rebuild rebuild(d, *items);
    return info->addressedMode == 0 ? rebuild.fixedModel() : rebuild.addressedModel();
}

}  // namespace kavrel

extern "C" qint32 ReCreatReadVarList(QList<ReadItem*>* items) {
    return kavrel::guarded<qint32>(
        0, [&] { return kavrel::reCreatReadVarList(kavrel::theDriver(), items); });
}
