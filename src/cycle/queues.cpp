#include "cycle/queues.h"

#include "lists/lists.h"

#include <QtCore/QMutexLocker>

#include <algorithm>
#include <cstring>

namespace kavrel {

void retireWriteHead(Driver& d, PlcVar* result) {
    QMutexLocker lock(&d.link.writeLock);
    QList<PlcVar>& list = d.link.writeList;
    if (list.isEmpty()) return;
    if (result) *result = list.first();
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
    if (result) *result = head;
    list.removeFirst();
    noteLength(d.extra.onceReadLength, list);
    return report;
}

namespace {

// Moves the first entry of `list` to its back without copying or allocating it. A QList of
// a large type is one QListData: an array of pointers to heap entries, used from `begin`
// to `end`. The first pointer moves behind the last; the pointers slide to the front of the
// array only when no room is left behind them, and the array holds twice the length, so
// that this happens once every so many turns. (QList::move shifts every pointer on each
// turn once the room behind is used up; taking the entry out and appending it allocates.)
template <typename T>
void rotateFirstToBack(QList<T>& list) {
    static_assert(QTypeInfo<T>::isLarge, "the entries are heap nodes");
    static_assert(sizeof(QList<T>) == sizeof(QListData), "a QList is its QListData");
    const int n = list.size();
    if (n < 2) return;
    list.detach();
    QListData& pointers = *reinterpret_cast<QListData*>(&list);
    if (pointers.d->alloc < 2 * n) list.reserve(2 * n);  // keeps the used range where it is
    QListData::Data* data = pointers.d;
    if (data->end == data->alloc) {
        std::memmove(data->array, data->array + data->begin, size_t(n) * sizeof(void*));
        data->begin = 0;
        data->end = n;
    }
    data->array[data->end++] = data->array[data->begin++];
}

}  // namespace

void rotateReadList(Driver& d, PlcVar* result) {
    QList<PlcVar>& list = d.link.readList;
    if (list.isEmpty()) return;
    if (result) *result = list.first();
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
