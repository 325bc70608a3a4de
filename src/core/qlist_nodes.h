// Moving the heap entries of a QList of a large type without copying or reallocating them.
// Such a QList is one QListData: an array of pointers to entries made with new, used from
// `begin` to `end`. These helpers move the pointers and keep everything else as QList
// itself keeps it, so the list stays a valid QList for every other use.
#ifndef KAVREL_CORE_QLIST_NODES_H
#define KAVREL_CORE_QLIST_NODES_H

#include <QtCore/QList>

#include <cstring>
#include <memory>

namespace kavrel {

template <typename T>
QListData& pointersOf(QList<T>& list) {
    static_assert(QTypeInfo<T>::isLarge, "the entries are heap nodes");
    static_assert(sizeof(QList<T>) == sizeof(QListData), "a QList is its QListData");
    list.detach();
    return *reinterpret_cast<QListData*>(&list);
}

// Moves the first entry to the back. The first pointer moves behind the last; the
// pointers slide to the front of the array only when no room is left behind them, and the
// array holds twice the length, so that happens once every so many turns. (QList::move
// shifts every pointer on each turn once the room behind is used up; taking the entry out
// and appending it again allocates.)
template <typename T>
void rotateFirstToBack(QList<T>& list) {
    const int n = list.size();
    if (n < 2) return;
    QListData& pointers = pointersOf(list);
    if (pointers.d->alloc < 2 * n) list.reserve(2 * n);  // keeps the used range where it is
    QListData::Data* data = pointers.d;
    if (data->end == data->alloc) {
        std::memmove(data->array, data->array + data->begin, size_t(n) * sizeof(void*));
        data->begin = 0;
        data->end = n;
    }
    data->array[data->end++] = data->array[data->begin++];
}

// Takes the first entry out of the list, still constructed, for the caller to keep.
template <typename T>
std::unique_ptr<T> takeFirstEntry(QList<T>& list) {
    if (list.isEmpty()) return nullptr;
    QListData& pointers = pointersOf(list);
    std::unique_ptr<T> entry(static_cast<T*>(*pointers.begin()));
    pointers.remove(0);
    return entry;
}

// Appends an entry made with new (by QList, or as a T of its own).
template <typename T>
T& appendEntry(QList<T>& list, std::unique_ptr<T> entry) {
    void** slot = pointersOf(list).append();  // may throw; the entry is still owned here
    T* raw = entry.release();
    *slot = raw;
    return *raw;
}

}  // namespace kavrel

#endif
