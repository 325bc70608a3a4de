// The event log: what happened on the links, with its time, to read back, filter and save as
// CSV: link state changes with their reasons, give-ups with their codes, the report of every
// write, and tags that turned stale or came back. The latest `capacity` events are kept.
#ifndef KAVREL_WORKBENCH_EVENT_LOG_H
#define KAVREL_WORKBENCH_EVENT_LOG_H

#include <QtCore/QAbstractTableModel>
#include <QtCore/QSortFilterProxyModel>
#include <QtCore/QString>

#include <deque>

namespace kwb {

enum class EventKind { Link, GiveUp, Write, Stale, Recovered };
QString eventKindName(EventKind kind);  // "link", "give-up", "write", "stale", "recovered"

struct Event {
    qint64 ms = 0;  // wall clock, milliseconds since the epoch
    QString link;   // the link's name
    EventKind kind = EventKind::Link;
    QString text;
};

class EventLog : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Time, Link, Kind, Text, ColumnCount };
    static constexpr int defaultCapacity = 10000;

    explicit EventLog(QObject* parent = nullptr);

    void add(const Event& event);
    void clear();
    int size() const { return int(events_.size()); }
    const Event& at(int row) const { return events_[size_t(row)]; }
    // Writes every event kept (or those `filter` lets through) as CSV: time (ISO 8601, UTC,
    // milliseconds), link, kind, text. False with the reason.
    bool save(const QString& path, QString* error, const QSortFilterProxyModel* filter = nullptr) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::deque<Event> events_;
    int capacity_ = defaultCapacity;
};

// The filter of the dock: one kind (or all) and a text that the link or the text holds.
class EventFilter : public QSortFilterProxyModel {
    Q_OBJECT
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    void setKind(int kind);  // -1: all
    void setText(const QString& text);

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override;

private:
    int kind_ = -1;
    QString text_;
};

}  // namespace kwb

#endif
