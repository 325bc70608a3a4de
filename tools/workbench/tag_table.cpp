/*
 * Holds a tag file as table rows, each with its line of text, the tag parsed from it or the reason
 * for its refusal, and the live state of that tag on the link. Edits change the text and parse it
 * again, so saving gives back comments and refused lines as well. bind() matches rows to the
 * link's tag numbers by label; updates, statistics and write reports then find their rows through
 * index maps. Those maps hold row numbers, which is why editing and removing rows are refused
 * while bound. Changes of live data are gathered into one range of rows that a throttle repaints.
 */
#include "tag_table.h"
#include "value_text.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QSaveFile>
#include <QtGui/QBrush>
#include <QtGui/QColor>

namespace kwb {

namespace {

// Larger files are refused before they are read whole.
constexpr qint64 maxTagFileBytes = 16 * 1024 * 1024;
constexpr int tagFields = 5;  // label area station address count, then the optional type

const QColor refusedColor(255, 205, 205);
const QColor givenUpColor(255, 225, 200);
const QColor retriedColor(255, 245, 190);
const QColor changedColor(200, 235, 255);
const QColor leftOutColor(230, 230, 230);

QStringList fieldsOf(const QString& line) { return kavrel::tagLineFields(line); }

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// The label and the fields without '=' after it; the key=value fields follow them.
int positionalFields(const QStringList& fields) {
    // The label counts even when it holds a '='. "pump 2 1 0 1 unit=bar" has 5 positional fields,
    // and 6 with f32 before the unit.
    int n = fields.isEmpty() ? 0 : 1;
    while (n < fields.size() && !fields[n].contains(QLatin1Char('='))) ++n;
    return n;
}

// Whether a row's fields are those of a tag line, with or without the type.
bool tagShape(const QStringList& fields) {
    const int n = positionalFields(fields);
    return n == tagFields || n == tagFields + 1;
}

// The type field of a row's fields set to `text`. A name of a data type is written in its
// canonical spelling ("F32:HI-LO" as f32:hi-lo) and left out when it is the area's own type
// (and so is an empty text), so that a line keeps the five fields that it has always had; any
// other text is written as it is, and the row is refused with the reason.
void setTypeField(QStringList* fields, const QString& text) {
    namespace values = kavrel::values;
    QString name = text;
    // An empty text counts as the area's own type, so clearing the cell removes the field.
    bool areaOwn = text.isEmpty();
    values::ValueType type;
    QString notAType;
    if (!text.isEmpty() && values::parseType(text, &type, &notAType)) {
        name = values::typeName(type);
        bool isNumber = false;
        const int area = fields->at(TagTable::fieldOf(TagTable::Area)).toInt(&isNumber, 10);
        // The type can be left out only when the area is a readable number with a default type to
        // compare with; otherwise the name is written out.
        areaOwn = isNumber && kavrel::isFixedArea(area) && type == values::defaultType(kavrel::isBitArea(area));
    }
    // Needs at least tagFields positional fields, which setData has filled in by then; the type,
    // if there is one, is at index 5.
    const bool hasType = positionalFields(*fields) > tagFields;
    if (areaOwn) {
        if (hasType) fields->removeAt(tagFields);
    } else if (hasType) {
        (*fields)[tagFields] = name;
    } else {
        // Index 5 is right after the count, so the type lands before the key=value fields.
        fields->insert(tagFields, name);
    }
}

const QColor staleColor(225, 225, 205);

QString passesText(qint64 passes) {
    return QStringLiteral("no good read for %1 pass%2").arg(passes).arg(passes == 1 ? QString() : QStringLiteral("es"));
}

// Where the comment of a line starts, -1 for none: the first '#' outside a quoted value.
int commentStart(const QString& line) {
    // A quote opens a value only right after '=', and inside it a backslash hides the next
    // character, so an escaped quote does not close it. In `a 2 1 0 1 desc="no #1" # x` the result
    // is 23, the second '#', and not 19.
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (quoted && c == QLatin1Char('\\')) ++i;
        else if (c == QLatin1Char('"') && (quoted || (i > 0 && line.at(i - 1) == QLatin1Char('=')))) quoted = !quoted;
        else if (!quoted && c == QLatin1Char('#')) return i;
    }
    return -1;
}

// The words (bits) of a value, each as 0x0244 or 0b0000001001000100.
QString wordsText(const kavrel::Tag& t, const QByteArray& bytes, int maxElements, bool hex) {
    // A limit of 0 means all elements. With a count of 5 and a limit of 3 the text is three
    // elements and then the ellipsis. Bits ignore `hex` and show as 0 or 1, and a bit beyond the
    // end of the bytes shows as 0.
    QStringList out;
    const int n = t.count;
    for (int i = 0; i < n; ++i) {
        if (maxElements > 0 && i == maxElements) {
            out << QStringLiteral("…");
            break;
        }
        if (t.isBit()) {
            out << QString::number(i < bytes.size() && bytes[i] == 1 ? 1 : 0);
            continue;
        }
        const quint16 w = kavrel::wordAt(bytes, i);
        // Only the digits are put in upper case, not the 0x. The padding gives each word the same
        // width: 580 is 244 in hex and becomes 0x0244.
        out << (hex ? QStringLiteral("0x") + QString::number(w, 16).toUpper().rightJustified(4, QLatin1Char('0'))
                    : QStringLiteral("0b") + QString::number(w, 2).rightJustified(16, QLatin1Char('0')));
    }
    return out.join(QStringLiteral(", "));
}

}  // namespace

QString formatName(DisplayFormat format) {
    switch (format) {
    case DisplayFormat::Engineering: return QStringLiteral("engineering");
    case DisplayFormat::Decimal: return QStringLiteral("decimal");
    case DisplayFormat::Hex: return QStringLiteral("hex");
    case DisplayFormat::Binary: return QStringLiteral("binary");
    }
    return QString();
}

// A tag that was never read is not stale: it has no earlier value that could be out of date.
bool isStale(kavrel::Quality quality, kavrel::QualityReason reason) {
    return quality != kavrel::Quality::Good && reason != kavrel::QualityReason::NeverRead;
}

// A negative status stands for no result yet; bind() sets it to -1.
QString statusWord(qint32 status) {
    if (status < 0) return QString();
    if (kavrel::isGoodResult(status)) return QStringLiteral("ok");
    if (status == kavrel::resultRetried) return QStringLiteral("retried");
    return kavrel::resultText(status);
}

TagTable::TagTable(QObject* parent)
    : QAbstractTableModel(parent), throttle_(repaintIntervalMs, [this] { repaint(); }) {}

// The table is replaced only after the whole file has been read, so a failed load leaves the old
// rows and file name in place.
bool TagTable::load(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    if (file.size() > maxTagFileBytes) {
        *error = QStringLiteral("%1: %2 bytes, more than a tag file may hold (%3)").arg(path).arg(file.size()).arg(maxTagFileBytes);
        return false;
    }
    const QByteArray text = file.readAll();
    // readAll() returns whatever it got, so a read that broke off shows only in the file's error.
    if (file.error() != QFile::NoError) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    setText(text);
    fileName_ = path;
    return true;
}

// Replaces all rows and ends any binding, as the maps hold row numbers of the old table. Live
// values need a new bind() afterwards.
void TagTable::setText(const QByteArray& text) {
    beginResetModel();
    rows_.clear();
    trailing_.clear();
    rowOfLinkTag_.clear();
    rowOfWrite_.clear();
    highlighted_.clear();
    bound_ = false;
    QStringList pending;
    // Sized: a byte 0 in the file must not end the text there.
    const QStringList lines = QString::fromUtf8(text.constData(), text.size()).split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        // Files with CR LF line ends are accepted; text() writes them back with LF alone.
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        if (i == lines.size() - 1 && line.isEmpty()) break;  // the newline that ends the file
        if (fieldsOf(line).isEmpty()) {
            pending << line;
            continue;
        }
        Row row;
        row.before = pending;
        pending.clear();
        row.text = line;
        row.line = i + 1;
        parseRow(&row);
        rows_ << row;
    }
    // What follows the last tag has no row to go with and is kept apart.
    trailing_ = pending;
    checkLabels();
    modified_ = false;
    endResetModel();
    emit tagsEdited();
}

// On a refusal row->tag keeps what it held before, so `error` has to be looked at before the tag
// is used, as tag() does.
void TagTable::parseRow(Row* row) const {
    row->fields = fieldsOf(row->text);
    row->error.clear();
    kavrel::Tag tag;
    QString error;
    switch (kavrel::parseTagLine(row->text, &tag, &error)) {
    case kavrel::TagLine::Tag:
        // The parser sees a single line and cannot know its place in the file.
        tag.line = row->line;
        row->tag = tag;
        break;
    case kavrel::TagLine::Blank:
        row->error = QStringLiteral("empty line");
        break;
    case kavrel::TagLine::Error:
        row->error = error;
        break;
    }
}

// Labels name tags in writes, logs and trends: a label used twice is refused on its later rows.
void TagTable::checkLabels() {
    QHash<QString, int> first;
    for (int i = 0; i < rows_.size(); ++i) {
        Row& r = rows_[i];
        // The duplicate flag tells the errors set here from those of the parser. Only the former
        // are cleared, so a row becomes valid again once the other use of its label is renamed or
        // removed.
        if (r.duplicate) r.error.clear();
        r.duplicate = false;
        // A row refused by the parser does not claim its label. Of three valid rows with one label
        // the first stays, and the other two both name its line.
        if (!r.error.isEmpty()) continue;
        auto it = first.constFind(r.tag.label);
        if (it != first.constEnd()) {
            r.error = QStringLiteral("label '%1' is used on line %2 too").arg(r.tag.label).arg(rows_[*it].line);
            r.duplicate = true;
        } else
            first.insert(r.tag.label, i);
    }
}

// Each row's text follows the blank and comment lines kept with it, and refused rows are written
// unchanged. The result ends with a newline even if the file read did not.
QByteArray TagTable::text() const {
    QStringList out;
    for (const Row& r : rows_) out << r.before << r.text;
    out << trailing_;
    return (out.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

bool TagTable::save(const QString& path, QString* error) const {
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces the old one in commit(), so a failed save
    // leaves the old file whole. The modified mark falls only after that.
    if (!file.open(QIODevice::WriteOnly) || file.write(text()) < 0 || !file.commit()) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    const_cast<TagTable*>(this)->modified_ = false;
    const_cast<TagTable*>(this)->fileName_ = path;
    return true;
}

int TagTable::addRow() {
    const int at = rows_.size();
    beginInsertRows(QModelIndex(), at, at);
    Row row;
    // Takes the lowest free number: with tag_1 and tag_3 in the table the new row is tag_2. The
    // label is therefore unique and needs no checkLabels(). The row goes to the end, so no row
    // number in the maps shifts.
    int n = 1;
    while (rowOfLabel(QStringLiteral("tag_%1").arg(n)) >= 0) ++n;
    row.text = QStringLiteral("tag_%1 2 1 0 1").arg(n);
    parseRow(&row);
    rows_ << row;
    modified_ = true;
    endInsertRows();
    emit tagsEdited();
    return at;
}

void TagTable::removeRow(int row) {
    // Removal would shift the row numbers that the maps of a bound table hold.
    if (row < 0 || row >= rows_.size() || bound_) return;
    beginRemoveRows(QModelIndex(), row, row);
    rows_.remove(row);
    for (int r : highlighted_)
        if (r < rows_.size()) rows_[r].highlighted = false;
    highlighted_.clear();
    // The row that is gone may have been the first use of a label, which frees a later row from
    // its refusal.
    checkLabels();
    modified_ = true;
    endRemoveRows();
    emit dataChanged(index(0, 0), index(rows_.size() - 1, ColumnCount - 1));
    emit tagsEdited();
}

int TagTable::refusedRows() const {
    int n = 0;
    for (const Row& r : rows_) n += !r.error.isEmpty();
    return n;
}

QString TagTable::refusal(int row) const { return row >= 0 && row < rows_.size() ? rows_[row].error : QString(); }

// Null for a refused row. The pointer leads into rows_ and must not be kept across a change of the
// rows.
const kavrel::Tag* TagTable::tag(int row) const {
    if (row < 0 || row >= rows_.size() || !rows_[row].error.isEmpty()) return nullptr;
    return &rows_[row].tag;
}

// Refused rows are passed over. As checkLabels() refuses the later uses of a label, at most one
// row can match.
int TagTable::rowOfLabel(const QString& label) const {
    for (int i = 0; i < rows_.size(); ++i)
        if (rows_[i].error.isEmpty() && rows_[i].tag.label == label) return i;
    return -1;
}

QVector<kavrel::Tag> TagTable::tags() const {
    QVector<kavrel::Tag> out;
    for (const Row& r : rows_)
        if (r.error.isEmpty()) out << r.tag;
    return out;
}

// The position in `polled` is the tag number that the link uses in updates and statistics. With
// rows a, b, c, d and b and d polled, rowOfLinkTag_ becomes {1, 3}, and those rows get linkTag 0
// and 1. Labels in `leftOut` only get the reason for their status text.
void TagTable::bind(const QVector<kavrel::Tag>& polled, const QStringList& leftOut, const QString& leftOutReason) {
    rowOfLinkTag_.fill(-1, polled.size());
    rowOfWrite_.clear();
    // Counts, status and write texts of an earlier run are cleared. The value and the time of the
    // last good read stay, so the table still shows what was read before.
    for (Row& r : rows_) {
        r.linkTag = -1;
        r.leftOut.clear();
        r.status = -1;
        r.writeId = 0;
        r.writeText.clear();
        r.goodReads = r.failedReads = r.passesWithout = 0;
        r.quality = kavrel::Quality::Bad;
        r.reason = kavrel::QualityReason::NeverRead;
        r.stale = false;
    }
    lastStatistics_ = kavrel::LinkStatistics();
    linkUp_ = false;
    for (int i = 0; i < polled.size(); ++i) {
        const int row = rowOfLabel(polled[i].label);
        rowOfLinkTag_[i] = row;
        if (row >= 0) rows_[row].linkTag = i;
    }
    for (const QString& label : leftOut) {
        const int row = rowOfLabel(label);
        if (row >= 0) rows_[row].leftOut = leftOutReason;
    }
    bound_ = true;
    if (!rows_.isEmpty()) emit dataChanged(index(0, 0), index(rows_.size() - 1, ColumnCount - 1));
}

// The maps are kept, so a write report that comes late still finds its row. All cells are
// repainted because the status texts, colours and flags depend on bound_.
void TagTable::unbind() {
    bound_ = false;
    throttle_.flush();
    if (!rows_.isEmpty()) emit dataChanged(index(0, 0), index(rows_.size() - 1, ColumnCount - 1));
}

// Gives -1 for a number out of range and for a polled tag whose label has no row.
int TagTable::rowOfTag(int linkTag) const {
    return linkTag >= 0 && linkTag < rowOfLinkTag_.size() ? rowOfLinkTag_[linkTag] : -1;
}

void TagTable::markDirty(int row) {
    // One range is kept, not a set: rows 3 and 40 lead to a repaint of 3 to 40. The value -1 means
    // none, which qMin would take for the lowest row, hence the test.
    dirtyFirst_ = dirtyFirst_ < 0 ? row : qMin(dirtyFirst_, row);
    dirtyLast_ = qMax(dirtyLast_, row);
    throttle_.poke();
}

void TagTable::applyUpdates(const QVector<kavrel::TagUpdate>& updates) {
    const qint64 now = nowMs();
    for (const kavrel::TagUpdate& u : updates) {
        const int row = rowOfTag(u.tag);
        if (row < 0) continue;
        Row& r = rows_[row];
        // A tag comes when its value or its status changed: with the same status, the value.
        const bool changed = u.status == r.status || r.value != u.value;
        if (changed) {
            // The first value is no change to point at.
            if (!r.value.isEmpty()) {
                r.changedMs = now;
                // The flag keeps a row from entering highlighted_ twice; a further change only
                // moves its time on.
                if (!r.highlighted) {
                    r.highlighted = true;
                    highlighted_.append(row);
                }
            }
            r.value = u.value;
        }
        r.status = u.status;
        if (kavrel::isGoodResult(u.status)) r.lastGoodMs = now;
        markDirty(row);
        // Comes last, so that the row already holds its new value and status when staleChanged
        // goes out.
        setQuality(row, u.quality, u.reason);
    }
}

void TagTable::setQuality(int row, kavrel::Quality quality, kavrel::QualityReason reason) {
    Row& r = rows_[row];
    // The signal marks only the step into or out of staleness. Going from a read given up to a
    // link that is down changes the status text and repaints the row, but both are stale and
    // nothing is emitted.
    if (quality == r.quality && reason == r.reason) return;
    r.quality = quality;
    r.reason = reason;
    markDirty(row);
    const bool stale = isStale(quality, reason);
    if (stale == r.stale) return;
    r.stale = stale;
    emit staleChanged(row, stale, stale ? staleText(r) : QStringLiteral("read well again"));
}

QString TagTable::staleText(const Row& r) const {
    switch (r.reason) {
    case kavrel::QualityReason::GivenUp: return QStringLiteral("its last read was given up");
    case kavrel::QualityReason::LinkDown: return QStringLiteral("the link is not up");
    case kavrel::QualityReason::Reconnecting: return QStringLiteral("not read since the link came back");
    case kavrel::QualityReason::Stale: return passesText(r.passesWithout);
    case kavrel::QualityReason::NeverRead: return QStringLiteral("not read");
    case kavrel::QualityReason::None: break;
    }
    return QString();
}

// The tags in the statistics stand in the order given to bind(), so their index is the link's tag
// number.
void TagTable::applyStatistics(const kavrel::LinkStatistics& statistics) {
    lastStatistics_ = statistics;
    for (int i = 0; i < statistics.tags.size(); ++i) {
        const int row = rowOfTag(i);
        if (row < 0) continue;
        Row& r = rows_[row];
        const kavrel::TagStatistics& t = statistics.tags[i];
        const qint64 without = t.passesWithoutGoodRead(statistics.passes);
        // A row whose figures are unchanged is not marked, which spares its repaint.
        if (t.lastGoodReadMs > r.lastGoodMs || t.goodReads != r.goodReads || t.failedReads != r.failedReads ||
            without != r.passesWithout) {
            // applyUpdates() may have noted a later read than these statistics know of, so the
            // time never goes back.
            r.lastGoodMs = qMax(r.lastGoodMs, t.lastGoodReadMs);
            r.goodReads = t.goodReads;
            r.failedReads = t.failedReads;
            r.passesWithout = without;
            markDirty(row);
        }
        // Has to follow the counts: the text sent with staleChanged reads passesWithout.
        setQuality(row, t.quality, t.reason);
    }
}

void TagTable::setLinkUp(bool up) { linkUp_ = up; }


DisplayFormat TagTable::displayFormat(int row) const {
    return row >= 0 && row < rows_.size() ? rows_[row].format : DisplayFormat::Engineering;
}

// The format belongs to the view and not to the tag file, so the table does not count as modified.
void TagTable::setDisplayFormat(int row, DisplayFormat format) {
    if (row < 0 || row >= rows_.size() || rows_[row].format == format) return;
    rows_[row].format = format;
    emit dataChanged(index(row, Value), index(row, Value));
}

QString TagTable::shownValue(int row, int maxElements) const {
    if (row < 0 || row >= rows_.size() || !rows_[row].error.isEmpty() || rows_[row].value.isEmpty()) return QString();
    const Row& r = rows_[row];
    switch (r.format) {
    case DisplayFormat::Engineering: return valueWithUnit(r.tag, r.value, maxElements);
    case DisplayFormat::Decimal: return valueText(r.tag, r.value, maxElements, false);
    case DisplayFormat::Hex: return wordsText(r.tag, r.value, maxElements, true);
    case DisplayFormat::Binary: return wordsText(r.tag, r.value, maxElements, false);
    }
    return QString();
}

void TagTable::writeQueued(int row, qint64 id, const QByteArray& value) {
    if (row < 0 || row >= rows_.size()) return;
    Row& r = rows_[row];
    r.writeId = id;
    r.writeOutcome = kavrel::Outcome::Pending;
    r.writeText = QStringLiteral("#%1 %2 queued").arg(id).arg(valueWithUnit(r.tag, value));
    // Earlier writes to the same row stay in the map, though the cell now shows this one.
    rowOfWrite_.insert(id, row);
    markDirty(row);
}

void TagTable::writeFinished(const kavrel::Report& report) {
    const int row = rowOfWrite_.value(report.id, -1);
    if (row < 0) return;
    // The entry goes even when the report is not shown. With writes 7 and 8 on one row, the report
    // of 7 is taken off the map and ignored, as writeId is 8 by then; that of 8 replaces the text.
    rowOfWrite_.remove(report.id);
    Row& r = rows_[row];
    if (r.writeId != report.id) return;  // a later write shows already
    r.writeOutcome = report.outcome;
    r.writeText = QStringLiteral("#%1 %2 %3").arg(report.id).arg(valueWithUnit(r.tag, report.value), kavrel::describe(report));
    markDirty(row);
}

bool TagTable::isPlotted(int row) const { return row >= 0 && row < rows_.size() && rows_[row].plotted; }

void TagTable::setPlotted(int row, bool on) {
    if (row < 0 || row >= rows_.size() || rows_[row].plotted == on) return;
    // A refused row has no tag to plot, so it can be unticked but not ticked.
    if (on && !rows_[row].error.isEmpty()) return;
    rows_[row].plotted = on;
    emit dataChanged(index(row, Label), index(row, Label), {Qt::CheckStateRole});
    emit plottedChanged(row, on);
}

// One repaint: the rows that changed since the last one, and those whose highlight ended.
void TagTable::repaint() {
    const qint64 now = nowMs();
    for (int i = 0; i < highlighted_.size();) {
        const int row = highlighted_[i];
        // An entry stays while its highlight lasts; only then does the index move on.
        if (row < rows_.size() && now - rows_[row].changedMs < highlightMs) {
            ++i;
            continue;
        }
        if (row < rows_.size()) {
            rows_[row].highlighted = false;
            // Widened by hand, without markDirty(), because the range is sent out further down in
            // this same pass.
            dirtyFirst_ = dirtyFirst_ < 0 ? row : qMin(dirtyFirst_, row);
            dirtyLast_ = qMax(dirtyLast_, row);
        }
        // The last entry fills the gap and the index stays, so that the moved entry is looked at
        // next: from {4, 9, 12} with 4 expired the list becomes {12, 9} and 12 is tested. The
        // order of the list has no meaning.
        highlighted_[i] = highlighted_.constLast();
        highlighted_.removeLast();
    }
    // A range noted before a shorter file was loaded may reach past the last row; it is dropped.
    if (dirtyFirst_ >= 0 && dirtyLast_ < rows_.size())
        emit dataChanged(index(dirtyFirst_, Value), index(dirtyLast_, Write));
    dirtyFirst_ = dirtyLast_ = -1;
    // A highlight ends by time and not by an update, so another repaint is asked for until none is
    // left.
    if (!highlighted_.isEmpty()) throttle_.poke();
}

// A refusal hides everything else, then comes the reason for being left out, then the state of the
// reads. A tag whose last status was ok but that has missed three passes reads "stale (no good
// read for 3 passes); ok". Once unbound, only the last status word remains.
QString TagTable::statusText(const Row& r) const {
    if (!r.error.isEmpty()) return QStringLiteral("refused: %1").arg(r.error);
    if (!r.leftOut.isEmpty()) return QStringLiteral("left out: %1").arg(r.leftOut);
    const QString word = r.status < 0 ? (bound_ && r.linkTag >= 0 ? QStringLiteral("waiting") : QString()) : statusWord(r.status);
    if (bound_ && r.reason == kavrel::QualityReason::NeverRead && r.status >= 0)
        return QStringLiteral("not read; %1").arg(word);
    if (!r.stale || !bound_) return word;
    return QStringLiteral("stale (%1); %2").arg(staleText(r), word);
}

// A table has no children, so a valid parent has neither rows nor columns.
int TagTable::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_.size(); }
int TagTable::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant TagTable::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_.size()) return QVariant();
    const Row& r = rows_[index.row()];
    const bool good = r.error.isEmpty();
    const int c = index.column();
    switch (role) {
    case Qt::DisplayRole:
    // Shared with the display, so that an editor opens with the text the cell shows.
    case Qt::EditRole:
        if (c == Line) return r.line ? QVariant(r.line) : QVariant();
        if (c >= Label && c <= Type) {
            // A refused row shows its fields as written; one with too many or too few fields
            // shows its whole line under the label. A tag shows its type by its canonical name.
            if (!good && !tagShape(r.fields)) return c == Label ? r.text.trimmed() : QVariant();
            if (c == Type) return good ? typeName(r.tag) : positionalFields(r.fields) > tagFields ? r.fields.value(tagFields) : QVariant();
            return r.fields.value(fieldOf(c));
        }
        if (c == Writable) return good && kavrel::isWritableArea(r.tag.area) ? QStringLiteral("✓") : QVariant();
        if (c == Value) return shownValue(index.row());
        if (c == Status) return statusText(r);
        // A bound table shows 0; an unbound one leaves the cell empty unless reads were counted.
        if (c == Good) return bound_ || r.goodReads ? QVariant(r.goodReads) : QVariant();
        if (c == Failed) return bound_ || r.failedReads ? QVariant(r.failedReads) : QVariant();
        if (c == LastRead)
            return r.lastGoodMs ? QDateTime::fromMSecsSinceEpoch(r.lastGoodMs).toString(QStringLiteral("HH:mm:ss.zzz"))
                                : QVariant();
        if (c == Write) return r.writeText;
        return QVariant();
    case Qt::ToolTipRole:
        if (!good) return QStringLiteral("line %1: %2").arg(r.line).arg(r.error);
        if (c == Status && r.status > 0 && !kavrel::isGoodResult(r.status)) return kavrel::resultText(r.status);
        if (c == Value) {
            QStringList tip;
            // For a tag of more than 16 elements the tip gives the value with no limit on the
            // elements shown.
            if (r.tag.count > 16) tip << shownValue(index.row(), 0);
            if (!r.tag.description.isEmpty()) tip << r.tag.description;
            tip << QStringLiteral("shown as %1").arg(formatName(r.format));
            return tip.join(QLatin1Char('\n'));
        }
        if (c == Label && !r.tag.description.isEmpty()) return r.tag.description;
        if (c == Writable) return kavrel::isWritableArea(r.tag.area) ? QStringLiteral("the host writes area %1").arg(r.tag.area)
                                                                   : QStringLiteral("area %1 takes no writes from the host").arg(r.tag.area);
        if (c == Failed) return QStringLiteral("reads that carried the tag and were given up");
        if (c == Write) return r.writeText;
        return QVariant();
    case Qt::BackgroundRole:
        // The first match wins: refused and left-out rows are coloured across all columns, and
        // after them the column decides.
        if (!good) return QBrush(refusedColor);
        if (!r.leftOut.isEmpty()) return QBrush(leftOutColor);
        // The flag is cleared only in repaint(), so the time is tested too, for a cell painted
        // between the end of its highlight and that call.
        if (c == Value && r.highlighted && nowMs() - r.changedMs < highlightMs)
            return QBrush(changedColor);
        if (c == Status && r.stale && bound_) return QBrush(staleColor);
        if (c == Status && r.status > 0 && !kavrel::isGoodResult(r.status)) return QBrush(givenUpColor);
        if (c == Status && r.status == kavrel::resultRetried) return QBrush(retriedColor);
        if (c == Write && (r.writeOutcome == kavrel::Outcome::GivenUp || r.writeOutcome == kavrel::Outcome::Dropped ||
                           r.writeOutcome == kavrel::Outcome::Refused))
            return QBrush(givenUpColor);
        return QVariant();
    case Qt::CheckStateRole:
        if (c == Label && good) return r.plotted ? Qt::Checked : Qt::Unchecked;
        return QVariant();
    case RawValueRole:
        return r.value;
    case StatusCodeRole:
        return r.status;
    case RefusedRole:
        return !good;
    default:
        return QVariant();
    }
}

QVariant TagTable::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) return QVariant();
    // Counts the table's rows from 1; the Line column differs from it, as it also counts the blank
    // and comment lines of the file.
    if (orientation == Qt::Vertical) return section + 1;
    // The names have to stand in the order of the column enumeration, which indexes them.
    static const char* names[ColumnCount] = {"Line", "Label", "Area", "Station", "Address", "Count", "Type", "Writable",
                                             "Value", "Status", "Good", "Failed", "Last good read", "Write"};
    return section >= 0 && section < ColumnCount ? QString::fromLatin1(names[section]) : QVariant();
}

Qt::ItemFlags TagTable::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    const Row& r = rows_[index.row()];
    if (index.column() >= Label && index.column() <= Type && !bound_) f |= Qt::ItemIsEditable;
    if (index.column() == Label && r.error.isEmpty()) f |= Qt::ItemIsUserCheckable;
    return f;
}

bool TagTable::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.row() >= rows_.size()) return false;
    const int c = index.column();
    // Ticking a tag for the trends is allowed while bound, as it leaves the line's text alone; the
    // edits below are not.
    if (role == Qt::CheckStateRole && c == Label) {
        setPlotted(index.row(), value.toInt() == Qt::Checked);
        return true;
    }
    if (role != Qt::EditRole || c < Label || c > Type || bound_) return false;
    Row& r = rows_[index.row()];
    // A row with fields missing gets those of a new tag; fields after the fifth stay.
    static const QStringList fresh = {QStringLiteral("tag"), QStringLiteral("2"), QStringLiteral("1"), QStringLiteral("0"),
                                      QStringLiteral("1")};
    QStringList fields = r.fields;
    // The missing fields go in before the key=value ones: "p 2 unit=bar" becomes "p 2 1 0 1
    // unit=bar".
    for (int n = positionalFields(fields); n < tagFields; ++n) fields.insert(n, fresh[n]);
    // A field holds one word: blanks, commas and comments would shift the others.
    QString text = value.toString().trimmed();
    // A whole run of such characters becomes one underscore, so "flow, rate" turns into
    // "flow_rate".
    text.replace(QRegularExpression(QStringLiteral("[\\s,#]+")), QStringLiteral("_"));
    if (c == Type) {
        setTypeField(&fields, text);
    } else {
        // An empty field would vanish from the line and move the later ones forward, so a mark
        // holds its place.
        if (text.isEmpty()) text = QStringLiteral("?");
        // A label takes no '=': it would turn into a key=value field.
        if (c == Label) text.replace(QLatin1Char('='), QLatin1Char('_'));
        fields[fieldOf(c)] = text;
    }
    // A comment at the end of the line stays with it (a '#' inside a quoted value is none).
    const int hash = commentStart(r.text);
    r.text = fields.join(QLatin1Char(' ')) + (hash >= 0 ? QStringLiteral("  ") + r.text.mid(hash) : QString());
    // Unticked before the new parse, so that whoever hears plottedChanged still finds the old tag
    // in the row.
    if (r.plotted) setPlotted(index.row(), false);
    parseRow(&r);
    if (!r.error.isEmpty()) r.plotted = false;
    // A changed label may collide with another row or free one, so any row's refusal can change
    // and the whole table is repainted.
    checkLabels();
    modified_ = true;
    emit dataChanged(this->index(0, 0), this->index(rows_.size() - 1, ColumnCount - 1));
    emit tagsEdited();
    return true;
}

}  // namespace kwb
