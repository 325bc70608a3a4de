#include "cycle/queues.h"

#include "core/qlist_nodes.h"
#include "lists/lists.h"

#include <QtCore/QMutexLocker>

#include <algorithm>

namespace kavrel {

void retireWriteHead(Driver& d, PlcVar* result) {
    QMutexLocker lock(&d.link.writeLock);
    QList<PlcVar>& list = d.link.writeList;
    if (list.isEmpty()) return;
    if (result) copyRecord(*result, list.first());
    d.extra.writeIndex.headRemoved(list.first());
    list.removeFirst();
    noteLength(d.extra.writeLength, list);
}

GroupReport retireOnceReadHead(Driver& d, PlcVar* result, bool reportGroup, GroupOutcome outcome) {
    GroupReport report;
    QMutexLocker lock(&d.link.onceReadLock);
    QList<PlcVar>& list = d.link.onceReadList;
    if (list.isEmpty()) return report;
    const PlcVar& head = list.first();
    if (reportGroup && headEndsItsGroup(list)) {
        report.due = true;
        report.tag = d.link.comInfo ? d.link.comInfo->callbackTag : 0;
        report.varId = head.varId;
        report.groupId = head.groupId;
        report.outcome = outcome;
    }
    if (result) copyRecord(*result, head);
    list.removeFirst();
    noteLength(d.extra.onceReadLength, list);
    return report;
}

void rotateReadList(Driver& d, PlcVar* result) {
    QList<PlcVar>& list = d.link.readList;
    if (list.isEmpty()) return;
    if (result) copyRecord(*result, list.first());
    rotateFirstToBack(list);  // constant time whatever the length of the list
}

namespace {

template <typename Pred>
void removeWhere(QList<PlcVar>& list, Pred pred) {
    list.erase(std::remove_if(list.begin(), list.end(), pred), list.end());
}

}  // namespace

void purgeQueued(Driver& d, qint32 station) {
    KAVREL_LINK& link = d.link;
    const bool byStation = link.comInfo && link.comInfo->addressedMode != 0;
    auto doomed = [&](const PlcVar& v) { return !byStation || v.station == station; };
    {
        QMutexLocker lock(&link.onceReadLock);
        removeWhere(link.onceReadList, doomed);
        noteLength(d.extra.onceReadLength, link.onceReadList);
    }
    QMutexLocker lock(&link.writeLock);
    removeWhere(link.writeList, doomed);
    noteLength(d.extra.writeLength, link.writeList);
    d.extra.writeIndex.rebuild(link.writeList);
}

void reportGroup(Driver& d, const GroupReport& report) {
    if (report.due && d.link.callback)
        d.link.callback(report.tag, report.varId, report.groupId, report.outcome);
}

}  // namespace kavrel
