/*
 * Keeps the latest events in a deque, oldest first, and serves them as a flat table with one event
 * a row. The filter sits on top and reads kind, text and link back through data(), so it depends
 * on the roles answered there. Saving takes either the deque's rows or the filter's and hands them
 * to writeCsv().
 */
#include "event_log.h"
#include "csv_file.h"

#include <QtCore/QDateTime>
#include <QtGui/QBrush>
#include <QtGui/QColor>

namespace kwb {

QString eventKindName(EventKind kind) {
    switch (kind) {
    case EventKind::Link: return QStringLiteral("link");
    case EventKind::GiveUp: return QStringLiteral("give-up");
    case EventKind::Write: return QStringLiteral("write");
    case EventKind::Stale: return QStringLiteral("stale");
    case EventKind::Recovered: return QStringLiteral("recovered");
    }
    return QString();
}

EventLog::EventLog(QObject* parent) : QAbstractTableModel(parent) {}

void EventLog::add(const Event& event) {
    // Makes room before inserting, as a removal of its own, so that views and the filter see two
    // consistent steps. With 10000 events kept, row 0 goes and the new event becomes row 9999.
    if (int(events_.size()) >= capacity_) {
        beginRemoveRows(QModelIndex(), 0, 0);
        events_.pop_front();
        endRemoveRows();
    }
    // Taken after the removal, which shifts the rows down by one.
    const int at = int(events_.size());
    beginInsertRows(QModelIndex(), at, at);
    events_.push_back(event);
    endInsertRows();
}

void EventLog::clear() {
    beginResetModel();
    events_.clear();
    endResetModel();
}

bool EventLog::save(const QString& path, QString* error, const QSortFilterProxyModel* filter) const {
    QVector<QStringList> rows{{QStringLiteral("time"), QStringLiteral("link"), QStringLiteral("kind"), QStringLiteral("text")}};
    // With a filter, its rows are saved in its own order, and each is mapped back to a row here.
    // The filter must therefore have this log as its direct source.
    const int n = filter ? filter->rowCount() : size();
    for (int i = 0; i < n; ++i) {
        const Event& e = at(filter ? filter->mapToSource(filter->index(i, 0)).row() : i);
        rows << QStringList{QDateTime::fromMSecsSinceEpoch(e.ms, Qt::UTC).toString(Qt::ISODateWithMs), e.link,
                            eventKindName(e.kind), e.text};
    }
    return writeCsv(path, rows, error);
}

// Zero under a valid parent: the rows of a table have no children.
int EventLog::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(events_.size()); }
int EventLog::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant EventLog::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= size()) return QVariant();
    const Event& e = at(index.row());
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        switch (index.column()) {
        case Time:  // the date in the tooltip and the saved file
            // Local time here, whereas save() writes UTC.
            return QDateTime::fromMSecsSinceEpoch(e.ms).toString(role == Qt::ToolTipRole ? QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")
                                                                                         : QStringLiteral("HH:mm:ss.zzz"));
        case Link: return e.link;
        case Kind: return eventKindName(e.kind);
        case Text: return e.text;
        }
    }
    if (role == Qt::BackgroundRole && (e.kind == EventKind::GiveUp || e.kind == EventKind::Stale))
        return QBrush(QColor(255, 225, 200));
    // The kind as a number, which EventFilter compares with the one chosen, independent of the
    // name shown.
    if (role == Qt::UserRole) return int(e.kind);
    return QVariant();
}

QVariant EventLog::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return QVariant();
    static const char* names[ColumnCount] = {"Time", "Link", "Kind", "Event"};
    return section >= 0 && section < ColumnCount ? QString::fromLatin1(names[section]) : QVariant();
}

void EventFilter::setKind(int kind) {
    kind_ = kind;
    // Makes the proxy run filterAcceptsRow() again on the rows; without it the old selection would
    // stay in view.
    invalidateFilter();
}

void EventFilter::setText(const QString& text) {
    text_ = text;
    invalidateFilter();
}

bool EventFilter::filterAcceptsRow(int row, const QModelIndex& parent) const {
    const QAbstractItemModel* m = sourceModel();
    // A negative kind skips this test. Otherwise the kind must match before the text is looked at,
    // so both conditions hold for a row that is shown.
    if (kind_ >= 0 && m->data(m->index(row, EventLog::Kind, parent), Qt::UserRole).toInt() != kind_) return false;
    if (text_.isEmpty()) return true;
    return m->data(m->index(row, EventLog::Text, parent)).toString().contains(text_, Qt::CaseInsensitive) ||
           m->data(m->index(row, EventLog::Link, parent)).toString().contains(text_, Qt::CaseInsensitive);
}

}  // namespace kwb
