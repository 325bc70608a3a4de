// ComCommunication: the first half of every exchange.
#include "cycle/exchange.h"

#include "block/block_frame.h"
#include "core/boundary.h"
#include "core/pending.h"
#include "cycle/frame_formats.h"
#include "cycle/queues.h"
#include "image/register_store.h"

#include <QtCore/QMutexLocker>

#include <cstring>

namespace kavrel {

namespace {

// The head of a locked queue, or null. The entry keeps its address while other threads
// append: only this thread removes entries, and the write head is never overwritten. An
// empty queue is seen by its published length, without the lock; a request queued at that
// moment is taken on the next turn, as if the lock had been taken a moment earlier.
PlcVar* lockedHead(QList<PlcVar>& list, QMutex& lock, const std::atomic<qint32>& length) {
    if (length.load(std::memory_order_acquire) == 0) return nullptr;
    QMutexLocker locker(&lock);
    return list.isEmpty() ? nullptr : &list.first();
}

// Brings data to exactly n bytes; bytes added are 0.
void fitData(QByteArray& data, qint32 n) {
    const qint32 old = data.size();
    if (old == n) return;
    data.resize(n);
    if (n > old) std::memset(data.data() + old, 0, size_t(n - old));
}

// A block write carries the area's slice as the fixed image holds it, whatever the model.
bool copySlice(Driver& d, qint32 area, quint8* slice) {
    ImageGuard lock(d.extra.imageLock);
    const AreaRef ref = fixedArea(d.link.registerImage, area);
    if (!ref) return false;
    std::memcpy(slice, ref.bytes, blockSliceBytes);
    return true;
}

// The one place where a queued request becomes a pending frame. The format's rule says
// when the values enter the store and when the sequence number moves; the encoder only
// makes bytes. The request is the queued entry itself: a block write keeps only the value
// bytes its frame carries, and the pending frame copies it after that cut.
bool buildRequest(Driver& d, PlcVar& request, const RequestRule& rule) {
    KAVREL_LINK& link = d.link;
    if (rule.store == StoreValues::beforeFrame) storeVar(d, request);
    RequestValues values = requestValues(request, link.frameSeq);
    quint8 slice[blockSliceBytes];
    if (rule.carriesSlice && copySlice(d, request.area, slice)) values.slice = slice;
    const RequestFrame frame = rule.encode(values);
    const bool built = frame.built();
    if (built) {
        if (frame.valueBytes >= 0) fitData(request.data, frame.valueBytes);
        appendPending(d, frame, request);
        if (rule.store == StoreValues::afterFrame) storeVar(d, request);
    }
    if (rule.sequence == SequenceStep::always || (rule.sequence == SequenceStep::whenBuilt && built))
        advanceFrameSeq(link.frameSeq);
    return built;
}

}  // namespace

PendingFrame* comCommunication(Driver& d) {
    KAVREL_LINK& link = d.link;
    ComInfo* info = link.comInfo;
    if (!info) return nullptr;
    if (PendingFrame* pending = firstPending(d)) return pending;

    const FrameCodec& codec = frameCodec(info->frameFormat);
    PlcVar* request = nullptr;
    if (link.writeRun < runLimit && (request = lockedHead(link.writeList, link.writeLock, d.extra.writeLength))) {
        link.lastSource = fromWriteList;
        const bool built = buildRequest(d, *request, codec.write);
        ++link.writeRun;
        if (!built) retireWriteHead(d, nullptr);
    } else if (link.onceReadRun < runLimit &&
               (request = lockedHead(link.onceReadList, link.onceReadLock, d.extra.onceReadLength))) {
        link.lastSource = fromOnceReadList;
        const bool built = buildRequest(d, *request, codec.read);
        ++link.onceReadRun;
        if (!built) {
            // Its group is reported as given up when the reply check of its kind would
            // have reported it.
            reportGroup(d, retireOnceReadHead(d, nullptr, isSameKind(*request, *info), groupGivenUp));
        }
    } else if (!link.readList.isEmpty()) {
        link.lastSource = fromReadList;
        const bool built = buildRequest(d, link.readList.first(), codec.read);
        link.writeRun = 0;
        link.onceReadRun = 0;
        if (!built) rotateReadList(d, nullptr);
    } else {
        link.writeRun = 0;
        link.onceReadRun = 0;
        info->cycleDone = 1;
    }
    return firstPending(d);
}

}  // namespace kavrel

extern "C" PendingFrame* ComCommunication() {
    return kavrel::guarded<PendingFrame*>(
        nullptr, [] { return kavrel::comCommunication(kavrel::theDriver()); });
}
