// The pending frame list: at most one built request awaiting its reply.
#ifndef KAVREL_CORE_PENDING_H
#define KAVREL_CORE_PENDING_H

#include "core/driver.h"

namespace kavrel {

// Every request the library builds, in either format, expects this reply: 64 bytes, 58
// payload bytes from index 4, the checksum in the last two.
constexpr qint32 replyDataOffset = 4;
constexpr qint32 replyDataLength = 58;

// The three steps every builder does: append the finished frame, then start counting
// replies for it (none yet, one needed).
void appendPending(Driver& d, const PendingFrame& frame);

// Appends the request frame `bytes` built for `source`, expecting the reply above.
void appendRequest(Driver& d, const quint8* bytes, qint32 length, const PlcVar& source);

// The request whose reply the host is about to hand over, or null.
inline PendingFrame* firstPending(Driver& d) {
    return d.obj.pendingList.isEmpty() ? nullptr : &d.obj.pendingList.first();
}

inline void removeFirstPending(Driver& d) {
    if (!d.obj.pendingList.isEmpty()) d.obj.pendingList.removeFirst();
}

inline void clearPending(Driver& d) { d.obj.pendingList.clear(); }

}  // namespace kavrel

#endif
