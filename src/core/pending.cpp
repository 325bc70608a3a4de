#include "core/pending.h"

namespace kavrel {

void appendPending(Driver& d, const PendingFrame& frame) {
    d.obj.pendingList.append(frame);
    d.obj.comInfo->replyCount = 0;
    d.obj.comInfo->repliesNeeded = 1;
}

void appendRequest(Driver& d, const quint8* bytes, qint32 length, const PlcVar& source) {
    PendingFrame p;
    p.frameBytes = QByteArray(reinterpret_cast<const char*>(bytes), length);
    p.frameLength = length;
    p.expectedReplyLength = replyLength;
    p.replyDataOffset = replyDataOffset;
    p.replyDataLength = replyDataLength;
    p.sourceVar = source;
    appendPending(d, p);
}

}  // namespace kavrel
