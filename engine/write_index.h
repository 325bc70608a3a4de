// An index of the write queue by target, so that a write finds the queued entry it takes over
// in constant time however long the queue is.
#ifndef KAVREL_ENGINE_WRITE_INDEX_H
#define KAVREL_ENGINE_WRITE_INDEX_H

#include "engine/records.h"

#include <cstddef>
#include <deque>
#include <unordered_map>

namespace kavrel::engine {

// The target of a write: (station, area, address, count). Two writes of different counts at
// one address are different targets: neither may take the other's place.
struct WriteKey {
    std::int32_t station, area, address, count;

    explicit WriteKey(const Var& v) : station(v.station), area(v.area), address(v.address), count(v.count) {}
    bool operator==(const WriteKey& k) const {
        return station == k.station && area == k.area && address == k.address && count == k.count;
    }
};

struct WriteKeyHash {
    std::size_t operator()(const WriteKey& k) const {
        std::uint64_t h = (std::uint64_t(std::uint32_t(k.address)) << 32 | std::uint32_t(k.count)) * 0x9E3779B97F4A7C15ull;
        h ^= (std::uint64_t(std::uint32_t(k.station)) << 32 | std::uint32_t(k.area)) * 0xC2B2AE3D27D4EB4Full;
        return std::size_t(h ^ (h >> 29));
    }
};

// For each target, its entries of the queue in order. The queue is a deque, whose entries keep
// their addresses when others are appended or the first is removed, so the index holds
// addresses; every change of the queue tells the index, under the queue's lock.
class WriteIndex {
public:
    void appended(Var* entry) { entries_[WriteKey(*entry)].push_back(entry); }

    // `head`, the first entry of the queue, is about to be removed.
    void headRemoved(const Var& head) {
        auto it = entries_.find(WriteKey(head));
        if (it == entries_.end()) return;
        if (!it->second.empty() && it->second.front() == &head) it->second.pop_front();
        if (it->second.empty()) entries_.erase(it);
    }

    // After entries were removed from anywhere in the queue.
    void rebuild(std::deque<Var>& list) {
        entries_.clear();
        for (Var& v : list) appended(&v);
    }

    // The first entry with the target of `var` that is not `head`, or null.
    Var* firstBehind(const Var& var, const Var* head) const {
        auto it = entries_.find(WriteKey(var));
        if (it == entries_.end()) return nullptr;
        for (Var* e : it->second)
            if (e != head) return e;
        return nullptr;
    }

private:
    std::unordered_map<WriteKey, std::deque<Var*>, WriteKeyHash> entries_;
};

}  // namespace kavrel::engine

#endif
