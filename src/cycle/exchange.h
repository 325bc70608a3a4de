// The exchange cycle: the request scheduler and reply handling.
#ifndef KAVREL_CYCLE_EXCHANGE_H
#define KAVREL_CYCLE_EXCHANGE_H

#include "core/driver.h"

namespace kavrel {

// At most this many writes, and this many one-shot reads, are taken in a row before a
// cyclic read gets its turn.
constexpr qint32 runLimit = 5;

// The next request to transmit: the pending one again, else the head of writeList,
// onceReadList or readList, in that priority and within the run limits. Null when no
// frame was built (nothing to do, or a request that can never be built, which leaves its
// queue instead of blocking it).
PendingFrame* comCommunication(Driver& d);

// Judges the reply to the pending request, retires it and advances its queue: removed
// (writes, one-shot reads) or rotated (cyclic reads) once answered or given up; retried
// while ComInfo::failCount stays within ComInfo::retryLimit. A null reply is an empty one.
// Returns the result record, whose status holds the result code.
PlcVar* dataCom(Driver& d, const QByteArray* reply, qint32 length);

}  // namespace kavrel

#endif
