// ReCreatReadVarList: the host's cyclic variables become grouped, sorted and merged read
// requests. Pieces are sorted and merged as small records; a PlcVar is made once per
// request, from the item that heads it.
#include "lists/lists.h"

#include "core/boundary.h"
#include "image/register_store.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace kavrel {

namespace {

// A variable, or a piece of one, on its way to a request. `item` is the index of the
// host item whose fields the request takes.
struct Piece {
    qint64 address;
    qint64 count;
    int item;
};

// Ascending by address; equal addresses keep their order.
void sortByAddress(std::vector<Piece>& pieces) {
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Piece& a, const Piece& b) { return a.address < b.address; });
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

// Neighbouring, overlapping and nested pieces share a request while it spans at most W
// words; gaps are bridged.
void mergeWordRequests(const std::vector<Piece>& sorted, qint64 w, std::vector<Piece>& out) {
    for (const Piece& p : sorted) {
        if (&p != sorted.data()) {
            Piece& cur = out.back();
            const qint64 end = cur.address + cur.count;
            if (p.address < end && p.address + p.count <= end) continue;  // inside
            const qint64 span = p.address + p.count - cur.address;
            if (span <= w) {
                cur.count = span;
                continue;
            }
        }
        out.push_back(p);
    }
}

// Bit pieces carry bit addresses and bit counts; requests a byte-aligned bit address and
// a count in bytes, the span of the merged bits divided by 8 plus one.
void mergeBitRequests(const std::vector<Piece>& sorted, qint64 b, std::vector<Piece>& out) {
    for (const Piece& p : sorted) {
        if (&p != sorted.data()) {
            Piece& cur = out.back();
            const qint64 end = cur.address + 8 * cur.count;
            if (p.address < end && p.address + p.count <= end) continue;  // inside
            const qint64 span = p.address + p.count - cur.address;
            if (span <= b) {
                cur.count = span / 8 + 1;
                continue;
            }
            out.push_back({p.address / 8 * 8, (p.address % 8 + p.count) / 8 + 1, p.item});
            continue;
        }
        const qint64 s = p.address % 8 + p.count;
        out.push_back({p.address / 8 * 8, s / 8 + (s % 8 != 0 ? 1 : 0), p.item});
    }
}

// The addressed model's bit pieces arrive aligned with counts already in bytes, and are
// merged as such: a piece (a, c) covers bits a to a + 8c - 1.
void mergeByteRequests(const std::vector<Piece>& sorted, qint64 b, std::vector<Piece>& out) {
    for (const Piece& p : sorted) {
        if (&p != sorted.data()) {
            Piece& cur = out.back();
            const qint64 end = cur.address + 8 * cur.count;
            if (p.address < end && p.address + 8 * p.count <= end) continue;  // inside
            const qint64 span = p.address + 8 * p.count - cur.address;
            if (span <= b) {
                cur.count = span / 8;
                continue;
            }
        }
        out.push_back(p);
    }
}

class Rebuild {
public:
    Rebuild(Driver& d, const QList<ReadItem*>& items)
        : d_(d), info_(*d.obj.comInfo), items_(items), w_(info_.maxRequestWords), b_(8 * w_) {}

    qint32 fixedModel() {
        std::vector<Piece> areas[areaCount];
        for (int i = 0; i < items_.size(); ++i) {
            Piece p;
            if (!start(i, p) || items_[i]->area >= areaCount) continue;
            const bool bits = isBitArea(items_[i]->area);
            if (!fits(p, p.count)) continue;
            const qint64 limit = bits ? b_ : w_;
            splitIntoChunks(p, limit, limit, areas[items_[i]->area]);
        }
        std::vector<Piece> requests;
        for (int area = 0; area < areaCount; ++area) {
            sortByAddress(areas[area]);
            requests.clear();
            if (isBitArea(area))
                mergeBitRequests(areas[area], b_, requests);
            else
                mergeWordRequests(areas[area], w_, requests);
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
            qint64 n = p.count / w_;
            const qint64 r = p.count % w_;
            if (r != 0) ++n;
            if (n <= 0) continue;  // no chunk, so no group
            const int key = item.area << 8 | item.station;
            const auto found = groupOf.emplace(key, int(groups.size()));
            if (found.second) groups.push_back({{}, bits});  // the pair's first chunk
            const int g = found.first->second;
            const qint64 stride = bits ? b_ : w_;
            for (qint64 k = 0; k < n; ++k)
                groups[size_t(g)].chunks.push_back(
                    {p.address + k * stride, k == n - 1 && r != 0 ? r : w_, i});
        }
        std::vector<Piece> requests;
        for (Group& g : groups) {
            // A group lists its chunks newest first, so among equal addresses the chunk
            // placed later heads the request.
            std::reverse(g.chunks.begin(), g.chunks.end());
            sortByAddress(g.chunks);
            requests.clear();
            if (g.bits)
                mergeByteRequests(g.chunks, b_, requests);
            else
                mergeWordRequests(g.chunks, w_, requests);
            appendRequests(requests, 0, true);
        }
        return d_.obj.readList.size();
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
        for (const Piece& r : requests) {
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
    const qint64 w_;
    const qint64 b_;
};

}  // namespace

qint32 reCreatReadVarList(Driver& d, const QList<ReadItem*>* items) {
    KAVREL_LINK& o = d.obj;
    ComInfo* info = o.comInfo;
    if (!info) return 0;
    o.readList.clear();
    if (!items || items->isEmpty()) return 0;
    o.readPassCount = 0;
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
