// How the exchange cycle advances its three queues once a request is finished.
#ifndef KAVREL_CYCLE_QUEUES_H
#define KAVREL_CYCLE_QUEUES_H

#include "core/driver.h"

namespace kavrel {

// Which queue the last request was taken from (KAVREL_LINK::lastSource).
enum Source : qint32 {
    fromReadList = 0,
    fromWriteList = 1,
    fromOnceReadList = 2,
    fromNone = 100,
};

// The end of a one-shot group, noted under the queue lock and reported after it.
struct GroupReport {
    bool due = false;
    qint32 tag = 0;
    qint32 varId = 0;
    qint32 groupId = 0;
    GroupOutcome outcome = groupAnswered;
};

// Takes the head of writeList off; copies it into `result` first when given.
void retireWriteHead(Driver& d, PlcVar* result);
// Takes the head of onceReadList off; when `reportGroup` is set and the head is the last
// entry of its group, notes the group's end with `outcome`.
GroupReport retireOnceReadHead(Driver& d, PlcVar* result, bool reportGroup,
                               GroupOutcome outcome);
// Moves the head of readList to its back.
void rotateReadList(Driver& d, PlcVar* result);
// After a give-up: drops the queued one-shot reads and writes of `station` in the
// addressed model, all of them otherwise. readList is never purged.
void purgeQueued(Driver& d, qint32 station);
// Calls the host callback for a noted group end, when one is registered. No lock is held.
void reportGroup(Driver& d, const GroupReport& report);

}  // namespace kavrel

#endif
