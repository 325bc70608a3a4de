// The pending frame list: at most one built request awaiting its reply.
#ifndef KAVREL_CORE_PENDING_H
#define KAVREL_CORE_PENDING_H

#include "core/driver.h"

namespace kavrel {

// The three steps every builder does: append the finished frame, then start counting
// replies for it (none yet, one needed).
void appendPending(Driver& d, const PendingFrame& frame);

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
