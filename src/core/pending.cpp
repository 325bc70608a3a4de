#include "core/pending.h"

#include <cstring>

namespace kavrel {

void appendPending(Driver& d, const RequestFrame& frame, const PlcVar& source) {
    // Filled in place, in the list's own entry.
    QList<PendingFrame>& list = d.link.pendingList;
    list.append(PendingFrame());
    PendingFrame& p = list.last();
    QByteArray& bytes = d.extra.spareFrameBytes;
    bytes.resize(frame.length);  // detached from any copy a host still holds
    std::memcpy(bytes.data(), frame.bytes, size_t(frame.length));
    p.frameBytes = std::move(bytes);
    p.frameLength = frame.length;
    p.expectedReplyLength = frame.expectedReplyLength;
    p.replyDataOffset = frame.replyDataOffset;
    p.replyDataLength = frame.replyDataLength;
    p.sourceVar = source;
    d.link.comInfo->replyCount = 0;
    d.link.comInfo->repliesNeeded = 1;
}

}  // namespace kavrel
