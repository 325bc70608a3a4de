#include "lists/lists.h"

#include "core/boundary.h"
#include "image/register_store.h"

#include <QtCore/QMutexLocker>

namespace kavrel {

qint32 addListReadVar(Driver& d, const PlcVar& var) {
    d.link.readList.append(var);
    return d.link.readList.size();
}

namespace {

void appendWrite(Driver& d, const PlcVar& var) {
    QList<PlcVar>& list = d.link.writeList;
    list.append(var);
    d.extra.writeIndex.appended(&list.last());
    noteLength(d.extra.writeLength, list);
}

}  // namespace

qint32 addListWriteVar(Driver& d, const PlcVar& var, qint32 mode) {
    QMutexLocker lock(&d.link.writeLock);
    QList<PlcVar>& list = d.link.writeList;
    if (mode == appendUnchecked || list.isEmpty()) {
        appendWrite(d, var);
        return list.size();
    }
    // The latest value wins. The head may be on the wire (it is built from without the
    // lock), so it is never overwritten; behind it a target has one entry, which takes the
    // new values in its place in the queue. Only a target not queued behind the head is
    // appended, so an older value is never sent after a newer one.
    if (PlcVar* queued = d.extra.writeIndex.firstBehind(var, &list.first())) {
        *queued = var;
        return list.size();
    }
    if (list.size() < maxQueuedRequests) appendWrite(d, var);
    return list.size();
}

namespace {

// The identity of a one-shot read: (varId, groupId, station, area, address, count).
bool sameOnceRead(const PlcVar& a, const PlcVar& b) {
    return a.varId == b.varId && a.groupId == b.groupId && a.station == b.station &&
           a.area == b.area && a.address == b.address && a.count == b.count;
}

bool queuedOnceRead(const QList<PlcVar>& list, const PlcVar& var) {
    for (const PlcVar& e : list)
        if (sameOnceRead(e, var)) return true;
    return false;
}

}  // namespace

qint32 addListOnceReadVar(Driver& d, PlcVar& var, qint32 mode) {
    QList<PlcVar>& list = d.link.onceReadList;
    if (mode == appendUnchecked) {
        QMutexLocker lock(&d.link.onceReadLock);
        list.append(var);
        noteLength(d.extra.onceReadLength, list);
        return list.size();
    }
    const ComInfo* info = d.link.comInfo;
    if (!info || var.count > maxCount) return 0;
    const qint32 start = addressFromText(var.addressText);
    if (start < 0) return 0;

    const qint32 n = var.count;
    var.extParam1 = 0;
    var.extParam2 = 0;
    if (info->addressedMode == 0) var.station = info->defaultStation;
    var.address = start;
    if (n <= 0) {
        QMutexLocker lock(&d.link.onceReadLock);
        return list.size();
    }

    // In the addressed model a bit read is queued per byte of bits, at the aligned address
    // where decoding puts the reply and GetRegisterData looks.
    const bool alignBits = info->addressedMode != 0 && isBitArea(var.area);
    PlcVar item = var;
    item.count = 1;
    qint32 size;
    {
        QMutexLocker lock(&d.link.onceReadLock);
        for (qint64 k = 0; k < n && list.size() < maxQueuedRequests; ++k) {
            const qint64 address = qint64(start) + k;
            if (!fitsAddress(address)) break;
            item.address = alignBits ? qint32(bitCellKey(address)) : qint32(address);
            if (!queuedOnceRead(list, item)) list.append(item);
            // The other bits of this byte would match the request just handled.
            if (alignBits) k = bitCellKey(address) + 7 - start;
        }
        size = list.size();
        noteLength(d.extra.onceReadLength, list);
    }
    var.address = qint32(qMin<qint64>(qint64(start) + n - 1, INT32_MAX));
    var.count = 1;
    return size;
}

bool headEndsItsGroup(const QList<PlcVar>& list) {
    if (list.isEmpty()) return false;
    const PlcVar& head = list.first();
    for (int i = 1; i < list.size(); ++i) {
        const PlcVar& e = list.at(i);
        if (e.varId == head.varId && e.groupId == head.groupId) return false;
    }
    return true;
}

}  // namespace kavrel

using kavrel::theDriver;

extern "C" {

qint32 AddListReadVar(PlcVar* var) {
    if (!var) return 0;
    return kavrel::guarded<qint32>(0, [&] { return kavrel::addListReadVar(theDriver(), *var); });
}

qint32 AddListWriteVar(PlcVar* var, qint32 mode) {
    if (!var) return 0;
    return kavrel::guarded<qint32>(
        0, [&] { return kavrel::addListWriteVar(theDriver(), *var, mode); });
}

qint32 AddListOnceReadVar(PlcVar* var, qint32 mode) {
    if (!var) return 0;
    return kavrel::guarded<qint32>(
        0, [&] { return kavrel::addListOnceReadVar(theDriver(), *var, mode); });
}

}  // extern "C"
