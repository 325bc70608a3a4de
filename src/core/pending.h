// The pending frame list: at most one built request awaiting its reply.
#ifndef KAVREL_CORE_PENDING_H
#define KAVREL_CORE_PENDING_H

#include "core/codec.h"
#include "core/driver.h"

namespace kavrel {

// Appends the request `frame` built for `source`, then starts counting replies for it:
// none received yet, one needed.
void appendPending(Driver& d, const RequestFrame& frame, const PlcVar& source);

// The request whose reply the host is about to hand over, or null.
inline PendingFrame* firstPending(Driver& d) {
    return d.link.pendingList.isEmpty() ? nullptr : &d.link.pendingList.first();
}

// Retiring a frame keeps its entry for the next one.
void removeFirstPending(Driver& d);
void clearPending(Driver& d);

}  // namespace kavrel

#endif
