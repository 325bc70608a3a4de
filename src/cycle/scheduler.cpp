#include "cycle/exchange.h"

#include "block/block_builders.h"
#include "core/boundary.h"
#include "core/pending.h"
#include "cycle/queues.h"
#include "descriptor/descriptor_frame.h"

#include <QtCore/QMutexLocker>

namespace kavrel {

namespace {

// The head of a locked queue, or null. The entry keeps its address while other threads
// append: only this thread removes entries, and the write head is never overwritten.
PlcVar* lockedHead(QList<PlcVar>& list, QMutex& lock) {
    QMutexLocker locker(&lock);
    return list.isEmpty() ? nullptr : &list.first();
}

bool buildWrite(Driver& d, PlcVar& request) {
    return d.obj.comInfo->frameFormat == 0 ? buildBlockWrite(d, request)
                                           : buildDescriptorWrite(d, request);
}

bool buildRead(Driver& d, const PlcVar& request) {
    return d.obj.comInfo->frameFormat == 0 ? buildBlockRead(d, request)
                                           : buildDescriptorRead(d, request);
}

}  // namespace

PendingFrame* comCommunication(Driver& d) {
    KAVREL_LINK& o = d.obj;
    if (!o.comInfo) return nullptr;
    if (PendingFrame* pending = firstPending(d)) return pending;

    PlcVar* request = nullptr;
    if (o.writeRun < runLimit && (request = lockedHead(o.writeList, o.writeLock))) {
        o.lastSource = fromWriteList;
        const bool built = buildWrite(d, *request);
        ++o.writeRun;
        if (!built) retireWriteHead(d, nullptr);
    } else if (o.onceReadRun < runLimit &&
               (request = lockedHead(o.onceReadList, o.onceReadLock))) {
        o.lastSource = fromOnceReadList;
        const bool built = buildRead(d, *request);
        ++o.onceReadRun;
        if (!built) {
            // Its group is reported as given up when the reply check of its kind would
            // have reported it.
            const bool sameKind = request->devKind == o.comInfo->replyCheckKind;
            reportGroup(d, retireOnceReadHead(d, nullptr, sameKind, groupGivenUp));
        }
    } else if (!o.readList.isEmpty()) {
        o.lastSource = fromReadList;
        const bool built = buildRead(d, o.readList.first());
        o.writeRun = 0;
        o.onceReadRun = 0;
        if (!built) rotateReadList(d, nullptr);
    } else {
        o.writeRun = 0;
        o.onceReadRun = 0;
        o.comInfo->cycleDone = 1;
    }
    return firstPending(d);
}

}  // namespace kavrel

extern "C" PendingFrame* ComCommunication() {
    return kavrel::guarded<PendingFrame*>(nullptr,
                                          [] { return kavrel::comCommunication(kavrel::theDriver()); });
}
