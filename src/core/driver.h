// The one driver object and what the library keeps beside it.
#ifndef KAVREL_CORE_DRIVER_H
#define KAVREL_CORE_DRIVER_H

#include "KAVREL_LINK.h"
#include "core/write_index.h"

#include <QtCore/QMutex>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kavrel {

// Key of a register cell: (station, area, address).
struct CellKey {
    qint32 station;
    qint32 area;
    qint32 address;
    bool operator==(const CellKey& other) const {
        return station == other.station && area == other.area && address == other.address;
    }
};

struct CellKeyHash {
    std::size_t operator()(const CellKey& key) const {
        // Mix the three words; the addresses of one area are dense.
        quint64 h = quint64(quint32(key.address)) * 0x9E3779B97F4A7C15ull;
        h ^= (quint64(quint32(key.station)) << 32 | quint32(key.area)) * 0xC2B2AE3D27D4EB4Full;
        return std::size_t(h ^ (h >> 29));
    }
};

// State the library keeps beside the driver object: the class layout is part of the
// interface, so nothing new may become a member of it.
struct DriverExtra {
    std::mutex imageLock;              // guards registerImage and cellTable (and cellIndex)
    std::unordered_map<CellKey, qint32, CellKeyHash> cellIndex;  // key -> index in cellTable
    WriteIndex writeIndex;             // writeList by target; guarded by writeLock
    // The lengths of writeList and onceReadList, stored under their locks whenever they
    // change: the exchange thread sees an empty queue without taking its lock.
    std::atomic<qint32> writeLength{0};
    std::atomic<qint32> onceReadLength{0};
    // The entry of the last pending frame, taken out of pendingList when it was retired:
    // the next frame is written into it and it goes back, so neither the entry nor its
    // bytes are allocated again (bytes a host still shares are left to the host). It keeps
    // its copy of the last request until the next one replaces it.
    std::unique_ptr<PendingFrame> spareFrame;
    qint32 flashValues[3] = {0, 0, 0}; // written by FlashLocalRegister, read by nothing
};

// Holds the image lock for a scope.
using ImageGuard = std::lock_guard<std::mutex>;

// The driver object with what is kept beside it. The library's exported functions work on
// the one static instance; tests of internals may build their own.
struct Driver {
    KAVREL_LINK link;
    DriverExtra extra;
};

// Publishes a queue's length after a change; the caller holds the queue's lock.
inline void noteLength(std::atomic<qint32>& length, const QList<PlcVar>& list) {
    length.store(list.size(), std::memory_order_release);
}

// Copies every field of a record, field by field as an assignment does; a string or byte
// array that already shares the source's data is left as it is (no reference count moves).
inline void copyRecord(PlcVar& to, const PlcVar& from) {
    to.varId = from.varId;
    to.groupId = from.groupId;
    to.accessKind = from.accessKind;
    to.hostTagA = from.hostTagA;
    to.devKind = from.devKind;
    to.status = from.status;
    if (!to.label.isSharedWith(from.label)) to.label = from.label;
    if (!to.addressText.isSharedWith(from.addressText)) to.addressText = from.addressText;
    to.area = from.area;
    to.address = from.address;
    to.station = from.station;
    to.count = from.count;
    to.extParam1 = from.extParam1;
    to.extParam2 = from.extParam2;
    if (!to.data.isSharedWith(from.data)) to.data = from.data;
}

// The instance the exported functions work on.
Driver& theDriver();

// Address text to integer: base 10, C locale, leading sign allowed; a text that is empty,
// not a base-10 integer, or outside the 32-bit range gives 0.
qint32 addressFromText(const QString& text);

}  // namespace kavrel

#endif
