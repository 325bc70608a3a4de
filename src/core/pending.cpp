#include "core/pending.h"

namespace kavrel {

void appendPending(Driver& d, const RequestFrame& frame, const PlcVar& source) {
    PendingFrame p;
    p.frameBytes = QByteArray(reinterpret_cast<const char*>(frame.bytes), frame.length);
    p.frameLength = frame.length;
    p.expectedReplyLength = frame.expectedReplyLength;
    p.replyDataOffset = frame.replyDataOffset;
    p.replyDataLength = frame.replyDataLength;
    p.sourceVar = source;
    d.link.pendingList.append(p);
    d.link.comInfo->replyCount = 0;
    d.link.comInfo->repliesNeeded = 1;
}

}  // namespace kavrel
