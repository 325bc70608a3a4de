// An index of writeList by target, so that a write finds the queued entry it takes over in
// constant time however long the queue is.
#ifndef KAVREL_CORE_WRITE_INDEX_H
#define KAVREL_CORE_WRITE_INDEX_H

#include "KAVREL_LINK.h"

#include <QtCore/QList>

#include <cstddef>
#include <deque>
#include <unordered_map>

namespace kavrel {

// The target of a write: (station, area, address, count).
struct WriteKey {
    qint32 station;
    qint32 area;
    qint32 address;
    qint32 count;

    explicit WriteKey(const PlcVar& v)
        : station(v.station), area(v.area), address(v.address), count(v.count) {}
    bool operator==(const WriteKey& k) const {
        return station == k.station && area == k.area && address == k.address && count == k.count;
    }
};

struct WriteKeyHash {
    std::size_t operator()(const WriteKey& k) const {
        quint64 h = (quint64(quint32(k.address)) << 32 | quint32(k.count)) * 0x9E3779B97F4A7C15ull;
        h ^= (quint64(quint32(k.station)) << 32 | quint32(k.area)) * 0xC2B2AE3D27D4EB4Full;
        return std::size_t(h ^ (h >> 29));
    }
};

// For each target, its entries of writeList in queue order. An entry of a QList of a large
// type is a heap node at a fixed address, so the index holds addresses. Every change of
// writeList tells the index, under writeLock.
class WriteIndex {
public:
    // `entry` was appended to the end of writeList.
    void appended(PlcVar* entry) { entries_[WriteKey(*entry)].push_back(entry); }

    // `head`, the first entry of writeList, is about to be removed.
    void headRemoved(const PlcVar& head) {
        auto it = entries_.find(WriteKey(head));
        if (it == entries_.end()) return;
        if (!it->second.empty() && it->second.front() == &head) it->second.pop_front();
        if (it->second.empty()) entries_.erase(it);
    }

    // After entries were removed from anywhere in the list.
    void rebuild(QList<PlcVar>& list) {
        entries_.clear();
        for (PlcVar& v : list) appended(&v);
    }

    // The first entry with the target of `var` that is not `head`, or null.
    PlcVar* firstBehind(const PlcVar& var, const PlcVar* head) const {
        auto it = entries_.find(WriteKey(var));
        if (it == entries_.end()) return nullptr;
        for (PlcVar* e : it->second)
            if (e != head) return e;
        return nullptr;
    }

private:
    std::unordered_map<WriteKey, std::deque<PlcVar*>, WriteKeyHash> entries_;
};

}  // namespace kavrel

#endif
