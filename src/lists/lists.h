// The queues of cyclic reads, one-shot reads and writes, and the read-list rebuild.
#ifndef KAVREL_LISTS_LISTS_H
#define KAVREL_LISTS_LISTS_H

#include "core/driver.h"

namespace kavrel {

qint32 addListReadVar(Driver& d, const PlcVar& var);
qint32 addListWriteVar(Driver& d, const PlcVar& var, qint32 mode);
// The checking path changes the caller's record (address, count, station, extParams).
qint32 addListOnceReadVar(Driver& d, PlcVar& var, qint32 mode);

// True when no entry after the head of `list` belongs to the head's one-shot group.
// The caller holds the list's lock.
bool headEndsItsGroup(const QList<PlcVar>& list);

qint32 reCreatReadVarList(Driver& d, const QList<ReadItem*>* items);

}  // namespace kavrel

#endif
