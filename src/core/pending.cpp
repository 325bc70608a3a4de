#include "core/pending.h"

#include "core/qlist_nodes.h"

#include <cstring>
#include <utility>

namespace kavrel {

void appendPending(Driver& d, const RequestFrame& frame, const PlcVar& source) {
    std::unique_ptr<PendingFrame> entry = std::move(d.extra.spareFrame);
    if (!entry) entry.reset(new PendingFrame());
    PendingFrame& p = appendEntry(d.link.pendingList, std::move(entry));
    p.frameBytes.resize(frame.length);  // detached from any copy a host still holds
    std::memcpy(p.frameBytes.data(), frame.bytes, size_t(frame.length));
    p.frameLength = frame.length;
    p.expectedReplyLength = frame.expectedReplyLength;
    p.replyDataOffset = frame.replyDataOffset;
    p.replyDataLength = frame.replyDataLength;
    copyRecord(p.sourceVar, source);
    p.reserved1 = p.reserved2 = p.reserved3 = 0;
    d.link.comInfo->replyCount = 0;
    d.link.comInfo->repliesNeeded = 1;
}

void removeFirstPending(Driver& d) {
    std::unique_ptr<PendingFrame> entry = takeFirstEntry(d.link.pendingList);
    if (entry) d.extra.spareFrame = std::move(entry);
}

void clearPending(Driver& d) {
    removeFirstPending(d);
    d.link.pendingList.clear();
}

}  // namespace kavrel
