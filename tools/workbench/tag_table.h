// The tag table: the rows of a tag file, each a tag or a line refused with its reason, and
// while a link runs their live values (in a display format of each row's own), the status of
// the last request with the stale marker, the good and failed reads, the time of the last
// good read and the state of the last write.
//
// Updates are coalesced: applyUpdates() takes a link's delivery (every tag that changed in
// one or more passes) and only marks rows; the views hear of them at most once per repaint
// interval, as one range of rows.
#ifndef KAVREL_WORKBENCH_TAG_TABLE_H
#define KAVREL_WORKBENCH_TAG_TABLE_H

#include "kavrel_host.h"
#include "throttle.h"

#include <QtCore/QAbstractTableModel>
#include <QtCore/QHash>
#include <QtCore/QStringList>
#include <QtCore/QVector>

namespace kwb {

// The status of the last request that carried a tag, in words: "ok", "retried", or the
// result code of a give-up ("41 (given up: no reply)"); empty before the first.
QString statusWord(qint32 status);

// How a value is shown: in engineering units with its unit (the default), in its type
// without the scaling, or its raw words (bits) in hexadecimal or binary.
enum class DisplayFormat { Engineering, Decimal, Hex, Binary };
QString formatName(DisplayFormat format);

// Whether a polled tag's value is stale: the link's quality of it is not good (its last read
// given up, the link down or reopened since, no good read for the passes set), but for a tag
// not read yet, which has no value to be stale. The one place of that rule for every view.
bool isStale(kavrel::Quality quality, kavrel::QualityReason reason);

class TagTable : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Line, Label, Area, Station, Address, Count, Type, Writable, Value, Status, Good, Failed, LastRead, Write, ColumnCount };
    // The field of a tag line that a column shows (label 0 ... type 5).
    static int fieldOf(int column) { return column - Label; }
    static constexpr int defaultStaleAfterPasses = 3;
    // A row's live state, for the tests and the trends.
    enum Roles { RawValueRole = Qt::UserRole + 1, StatusCodeRole, RefusedRole };

    static constexpr int repaintIntervalMs = 250;
    static constexpr int highlightMs = 1500;

    explicit TagTable(QObject* parent = nullptr);

    // The file. A file that cannot be read gives false with the reason and changes nothing;
    // rows that are no tags are kept, marked, with the reason.
    bool load(const QString& path, QString* error);
    void setText(const QByteArray& text);
    bool save(const QString& path, QString* error) const;
    QByteArray text() const;
    QString fileName() const { return fileName_; }
    bool isModified() const { return modified_; }

    // Rows. New rows start as "new_tag 2 1 0 1".
    int addRow();
    void removeRow(int row);
    int refusedRows() const;
    QString refusal(int row) const;  // empty for a good tag
    const kavrel::Tag* tag(int row) const;  // null for a refused row
    int rowOfLabel(const QString& label) const;
    // The tags to poll, in row order.
    QVector<kavrel::Tag> tags() const;

    // The link. bind() maps the link's tags (by index) to rows; while bound the tag fields
    // cannot be edited. unbind() keeps the last values shown.
    void bind(const QVector<kavrel::Tag>& polled, const QStringList& leftOut, const QString& leftOutReason);
    void unbind();
    bool isBound() const { return bound_; }
    int rowOfTag(int linkTag) const;

    void applyUpdates(const QVector<kavrel::TagUpdate>& updates);
    void applyStatistics(const kavrel::LinkStatistics& statistics);
    // The link's state, for the stale marker.
    void setLinkUp(bool up);
    bool isStaleRow(int row) const { return row >= 0 && row < rows_.size() && rows_[row].stale; }

    DisplayFormat displayFormat(int row) const;
    void setDisplayFormat(int row, DisplayFormat format);
    // The value of a row as the table shows it, at most `maxElements` elements (0: all).
    QString shownValue(int row, int maxElements = 16) const;
    void writeQueued(int row, qint64 id, const QByteArray& value);
    void writeFinished(const kavrel::Report& report);

    // Trends: a tick in the label column.
    bool isPlotted(int row) const;
    void setPlotted(int row, bool on);

    // Repaints sent (dataChanged after updates), for the tests and the benchmark.
    qint64 repaints() const { return throttle_.runs(); }
    void flushRepaint() { throttle_.flush(); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

signals:
    void plottedChanged(int row, bool on);
    void tagsEdited();
    // A polled tag turned stale (`why` says how long), or came back with a good read.
    void staleChanged(int row, bool stale, const QString& why);

private:
    struct Row {
        QStringList before;  // comment and blank lines in front of it in the file
        QString text;        // the line as written
        QStringList fields;  // its fields as written
        int line = 0;
        kavrel::Tag tag;
        QString error;       // why the row is no tag; empty for a tag
        bool duplicate = false;  // refused for its label alone
        bool plotted = false;
        // Live state.
        int linkTag = -1;
        QString leftOut;
        QByteArray value;
        qint32 status = -1;
        qint64 lastGoodMs = 0;
        qint64 changedMs = 0;  // when the value last changed
        bool highlighted = false;  // in highlighted_
        qint64 goodReads = 0, failedReads = 0, passesWithout = 0;
        kavrel::Quality quality = kavrel::Quality::Bad;
        kavrel::QualityReason reason = kavrel::QualityReason::NeverRead;
        bool stale = false;
        DisplayFormat format = DisplayFormat::Engineering;
        qint64 writeId = 0;
        kavrel::Outcome writeOutcome = kavrel::Outcome::Pending;
        QString writeText;
    };

    void parseRow(Row* row) const;
    void checkLabels();
    void markDirty(int row);
    void repaint();
    QString statusText(const Row& row) const;
    QString staleText(const Row& row) const;
    void setQuality(int row, kavrel::Quality quality, kavrel::QualityReason reason);

    QVector<Row> rows_;
    QStringList trailing_;  // comment lines after the last row
    QString fileName_;
    bool modified_ = false;
    bool bound_ = false;
    QVector<int> rowOfLinkTag_;
    QHash<qint64, int> rowOfWrite_;
    int dirtyFirst_ = -1, dirtyLast_ = -1;
    QVector<int> highlighted_;  // rows whose change is shown
    Throttle throttle_;
    bool linkUp_ = false;
    kavrel::LinkStatistics lastStatistics_;
};

}  // namespace kwb

#endif
