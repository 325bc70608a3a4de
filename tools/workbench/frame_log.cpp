/*
 * Carries finished exchanges from the link's observer to a table view. FrameRecorder::observe()
 * counts the reply time, writes both frames to an open capture and then, under a mutex, queues a
 * copy; take() and takeGiveUps() swap those queues out for the reader. FrameLog::append() stores
 * such exchanges under consecutive sequence numbers and lists the ones that pass the filters, but
 * the views hear of them at the throttled repaint(). Until then shownRows_ holds the row count the
 * views know, and every lookup by row is checked against it.
 */
#include "frame_log.h"
#include "frame_words.h"
#include "wire/frames.h"

#include <QtCore/QDateTime>
#include <QtGui/QBrush>
#include <QtGui/QColor>
#include <QtGui/QFont>

#include <chrono>

namespace kwb {

namespace {

const QColor failedColor(255, 225, 200);
const QColor retriedColor(255, 245, 190);

// The wall-clock time of a steady-clock reading taken `ns`, as milliseconds since the epoch.
struct ClockPair {
    // Both clocks are read one right after the other, so the pair ties a steady reading to a wall
    // time. Exchanges carry steady times, which have no date of their own.
    qint64 steadyNs, wallUs;
    ClockPair()
        : steadyNs(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count()),
          wallUs(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count()) {}
    // The result is in microseconds. A reading taken 5,000,000 ns before the pair gives wallUs -
    // 5000, that is 5 ms earlier on the wall clock.
    qint64 wallUsOf(qint64 ns) const { return wallUs - (steadyNs - ns) / 1000; }
};

kavcap::Clock::time_point capturedAt(qint64 wallUs) {
    return kavcap::Clock::time_point(std::chrono::duration_cast<kavcap::Clock::duration>(std::chrono::microseconds(wallUs)));
}

}  // namespace

// Before C++17 a static constexpr member that is indexed or bound to a reference needs this
// definition outside the class; from C++17 on it is merely redundant.
constexpr std::array<double, ReplyHistogram::bins - 2> ReplyHistogram::edges;

// Bins 1 to bins - 3 lie between two neighbouring edges: bin 3 is named from edges[2] and
// edges[3], so it reads "0.5–1 ms". The first bin and the last two have no such pair and are
// handled before, which also keeps the index within the edges.
QString ReplyHistogram::binName(int bin) {
    if (bin == bins - 1) return QStringLiteral("time-out");
    if (bin == bins - 2) return QStringLiteral("> %1 ms").arg(edges.back());
    if (bin == 0) return QStringLiteral("≤ %1 ms").arg(edges[0]);
    return QStringLiteral("%1–%2 ms").arg(edges[size_t(bin) - 1]).arg(edges[size_t(bin)]);
}

// Upper edges are inclusive, and the first edge that is not exceeded wins: 0.5 ms falls in bin 2,
// 0.7 ms in bin 3, 100.5 ms in bin 10. A time-out goes to bin 11 whatever its time, so it does not
// count as a slow reply.
int ReplyHistogram::binOf(double ms, bool timedOut) {
    if (timedOut) return bins - 1;
    for (int i = 0; i < bins - 2; ++i)
        if (ms <= edges[size_t(i)]) return i;
    return bins - 2;
}

qint64 ReplyHistogram::total() const {
    qint64 n = 0;
    for (qint64 c : counts) n += c;
    return n;
}

// The histogram and the capture come first because neither depends on the logging switch. The
// mutex is taken only once the copy is built, which keeps the reader's wait short.
void FrameRecorder::observe(const kavrel::Exchange& e) {
    const ClockPair clocks;
    const double replyMs = double(e.receivedNs - e.sentNs) / 1e6;
    histogram_[size_t(ReplyHistogram::binOf(replyMs, e.timedOut))].fetch_add(1, std::memory_order_relaxed);

    const qint64 sentUs = clocks.wallUsOf(e.sentNs);
    const qint64 receivedUs = clocks.wallUsOf(e.receivedNs);
    if (capture_.isOpen()) {
        const kavcap::Format format = kavcap::formatOf(format_.load());
        kavcap::CaptureRecord request;
        request.time = capturedAt(sentUs);
        request.direction = kavcap::Direction::Request;
        request.format = format;
        request.frame = e.request;
        kavcap::CaptureRecord reply;
        reply.time = capturedAt(receivedUs);
        reply.direction = kavcap::Direction::Reply;
        reply.format = format;
        reply.frame = e.reply;
        // An empty reply is marked as timed out; one shorter than the driver waited for is marked
        // incomplete. A reply of full length keeps the record's default flags.
        if (e.reply.isEmpty())
            reply.flags = kavcap::TimedOut;
        else if (e.reply.size() < e.expectedLength)
            reply.flags = kavcap::Incomplete;
        // The reply is written only after its request went through, so a failed request leaves no
        // reply standing alone in the capture.
        if (capture_.write(request)) capture_.write(reply);
    }

    // A retried exchange is not yet given up, since another attempt follows it. Exchanges given up
    // go on to their own queue even while logging is off, which is why the switch is read again
    // further down.
    const bool givenUp = e.status != kavrel::resultRetried && !kavrel::isGoodResult(e.status);
    if (!givenUp && !logging_.load(std::memory_order_relaxed)) return;
    LoggedExchange x;
    x.sentMs = sentUs / 1000;
    x.receivedMs = receivedUs / 1000;
    x.replyMs = replyMs;
    x.request = e.request;
    x.reply = e.reply;
    x.status = e.status;
    x.expectedLength = e.expectedLength;
    x.timedOut = e.timedOut;
    x.label = e.var.label;
    x.area = e.var.area;
    x.station = e.var.station;
    x.address = e.var.address;
    x.count = e.var.count;
    x.accessKind = e.var.accessKind;
    QMutexLocker locker(&mutex_);
    if (givenUp) {
        // Dropping half at once means the remaining elements are moved once per 2500 events rather
        // than at every append to a full queue.
        if (giveUps_.size() >= maxQueued) giveUps_.remove(0, maxQueued / 2);
        const char* kind = e.var.accessKind == kavrel::accessWrite ? "write" : e.var.groupId == -1 ? "cyclic read" : "read";
        giveUps_.append({x.receivedMs, e.status,
                         QStringLiteral("%1 of area %2 address %3 station %4").arg(QLatin1String(kind)).arg(e.var.area)
                             .arg(e.var.address).arg(e.var.station),
                         x});
        if (!logging_.load(std::memory_order_relaxed)) return;
    }
    if (queued_.size() >= maxQueued) {
        // The log keeps the latest exchanges: the oldest waiting ones would go there anyway.
        const int gone = maxQueued / 2;
        queued_.remove(0, gone);
        notKept_.fetch_add(gone, std::memory_order_relaxed);
    }
    // The move has to stay last: the give-up event above takes its own copy of x and needs it
    // intact.
    queued_.append(std::move(x));
}

// The room for maxQueued exchanges is allocated before the lock is taken. The swap then leaves
// that empty, reserved vector behind as the new queue, so observe() waits for little more than a
// pointer exchange.
QVector<LoggedExchange> FrameRecorder::take() {
    QVector<LoggedExchange> out;
    out.reserve(maxQueued);
    QMutexLocker locker(&mutex_);
    out.swap(queued_);
    return out;
}

QVector<GiveUpEvent> FrameRecorder::takeGiveUps() {
    QVector<GiveUpEvent> out;
    QMutexLocker locker(&mutex_);
    out.swap(giveUps_);
    return out;
}

// The bins are loaded one by one without a common lock, so an exchange counted during the loop may
// or may not be in the copy.
ReplyHistogram FrameRecorder::histogram() const {
    ReplyHistogram h;
    for (int i = 0; i < ReplyHistogram::bins; ++i) h.counts[size_t(i)] = histogram_[size_t(i)].load();
    return h;
}

void FrameRecorder::resetHistogram() {
    for (auto& c : histogram_) c.store(0);
}

// On failure the reason is written through error without a check, so callers must pass a valid
// pointer.
bool FrameRecorder::startCapture(const QString& path, QString* error) {
    if (!capture_.open(path)) {
        *error = capture_.errorString();
        return false;
    }
    return true;
}

void FrameRecorder::stopCapture() { capture_.close(); }

// throttle_ is the last member declared and is therefore destroyed first, before the containers
// that its callback reads through repaint().
FrameLog::FrameLog(QObject* parent) : QAbstractTableModel(parent), throttle_(repaintIntervalMs, [this] { repaint(); }) {}

// Texts are decoded from format_ whenever a view asks for them, so a change of format alters rows
// already on screen and the views must fetch all of them again.
void FrameLog::setFormat(kavrel::FrameFormat format) {
    beginResetModel();
    format_ = format;
    endResetModel();
}

namespace {
// In the addressed model the same area number exists once per station, so both go into the key:
// station 3, area 11 gives 3 * 256 + 11 = 779. Otherwise the area alone is the key and the station
// plays no part.
qint32 areaKey(qint32 area, qint32 station, bool addressed) { return addressed ? (station << 8) | (area & 0xFF) : area; }
}  // namespace

void FrameLog::setTags(const QVector<kavrel::Tag>& tags, bool addressed) {
    tags_ = tags;
    addressed_ = addressed;
    tagsOfArea_.clear();
    for (int i = 0; i < tags.size(); ++i) tagsOfArea_[areaKey(tags[i].area, tags[i].station, addressed)].append(i);
    // Tag indices change with the list. Clearing the filter first keeps setTagFilter() from
    // returning early on an equal label, so it looks up the index again and filters anew.
    const QString filter = tagFilter_;
    tagFilter_.clear();
    setTagFilter(filter);
}

QVector<int> FrameLog::carriedBy(const LoggedExchange& e) const {
    QVector<int> out;
    const auto it = tagsOfArea_.constFind(areaKey(e.area, e.station, addressed_));
    if (it == tagsOfArea_.constEnd()) return out;
    // What a good reply carries (wire/), but a descriptor write carries its own words.
    namespace wire = kavrel::wire;
    wire::Fields fields;
    fields.accessKind = e.accessKind;
    fields.station = e.station;
    fields.area = e.area;
    fields.address = e.address;
    fields.count = e.count;
    const wire::Span span = wire::rules(wire::formatOf(format_)).replySpan(fields);
    qint64 first = span.address, end = span.end();
    if (format_ != kavrel::frameFormatBlock && e.accessKind == kavrel::accessWrite) {
        first = e.address;
        end = first + e.count;
    }
    for (int i : *it) {
        // Both ranges are half open and one shared element is enough. With a span of 0 to 29, a
        // tag at address 28 with count 2 is carried, while a tag at address 29 is not.
        const kavrel::Tag& t = tags_[i];
        if (t.address < end && qint64(t.address) + t.count > first) out.append(i);
    }
    return out;
}

// With 8 tags carried and most = 6 the text lists six labels and then "+2 more". An exchange that
// matches no known tag falls back to the label it was requested under.
QString FrameLog::carriedText(const LoggedExchange& e, int most) const {
    QStringList labels;
    const QVector<int> carried = carriedBy(e);
    for (int i : carried) {
        if (most > 0 && labels.size() == most) {
            labels << QStringLiteral("+%1 more").arg(carried.size() - most);
            break;
        }
        labels << tags_[i].label;
    }
    return labels.isEmpty() ? e.label : labels.join(QStringLiteral(", "));
}

// A smaller capacity takes effect at the next repaint, which does the trimming. At least one
// exchange is kept.
void FrameLog::setCapacity(int exchanges) {
    capacity_ = qMax(1, exchanges);
    throttle_.poke();
}

// entries_[i] has sequence number firstSeq_ + i, so the number is taken before the push. Skipped
// exchanges count as seen but use up no number: 6000 exchanges at a capacity of 5000 skip the
// first 1000.
void FrameLog::append(const QVector<LoggedExchange>& exchanges) {
    // What would go at the next repaint is not kept at all.
    const int skipped = qMax(0, exchanges.size() - capacity_);
    seen_ += skipped;
    for (int i = skipped; i < exchanges.size(); ++i) {
        const LoggedExchange& e = exchanges[i];
        const qint64 seq = firstSeq_ + qint64(entries_.size());
        entries_.push_back(e);
        ++seen_;
        if (passes(e)) shown_.push_back(seq);
    }
    if (!exchanges.isEmpty()) throttle_.poke();
}

// firstSeq_ moves past the removed entries, so their sequence numbers are not given out again. The
// count of exchanges seen is kept.
void FrameLog::clear() {
    beginResetModel();
    firstSeq_ += qint64(entries_.size());
    entries_.clear();
    shown_.clear();
    shownRows_ = 0;
    endResetModel();
}

// With a known tag the test is whether the exchange carries it, even if it was requested under
// another label. A label that is not in the tag list can only be compared with the exchange's own.
bool FrameLog::passes(const LoggedExchange& e) const {
    if (errorsOnly_ && kavrel::isGoodResult(e.status)) return false;
    if (tagFilter_.isEmpty()) return true;
    return tagFilterIndex_ >= 0 ? carriedBy(e).contains(tagFilterIndex_) : e.label == tagFilter_;
}

void FrameLog::setErrorsOnly(bool on) {
    if (on == errorsOnly_) return;
    errorsOnly_ = on;
    refilter();
}

void FrameLog::setTagFilter(const QString& label) {
    if (label == tagFilter_) return;
    tagFilter_ = label;
    tagFilterIndex_ = -1;
    for (int i = 0; i < tags_.size(); ++i)
        if (tags_[i].label == label) tagFilterIndex_ = i;
    refilter();
}

// The reset announces every passing entry, including those still waiting for a repaint, so
// shownRows_ catches up with shown_ here.
void FrameLog::refilter() {
    beginResetModel();
    shown_.clear();
    for (size_t i = 0; i < entries_.size(); ++i)
        if (passes(entries_[i])) shown_.push_back(firstSeq_ + qint64(i));
    shownRows_ = int(shown_.size()) * 2;
    endResetModel();
}

// One repaint: drop what no longer fits, then tell the views of the rows added since the last.
void FrameLog::repaint() {
    const size_t excess = entries_.size() > size_t(capacity_) ? entries_.size() - size_t(capacity_) : 0;
    const qint64 newFirst = firstSeq_ + qint64(excess);
    // Shown exchanges that go, and how many of them the views know of.
    int goneAll = 0, goneKnown = 0;
    // shown_ is in ascending order, so the loop can stop at the first survivor. With 10 known rows
    // and 7 exchanges going, goneKnown stops at 5, because the other two were never announced.
    for (qint64 seq : shown_) {
        if (seq >= newFirst) break;
        ++goneAll;
        if (goneAll * 2 <= shownRows_) ++goneKnown;
    }
    auto drop = [&] {
        entries_.erase(entries_.begin(), entries_.begin() + long(excess));
        firstSeq_ = newFirst;
        shown_.erase(shown_.begin(), shown_.begin() + goneAll);
        shownRows_ -= goneKnown * 2;
    };
    // This must be worked out before drop() shortens shown_. With 8 shown, 3 going and 10 known
    // rows it gives 10: rows 0 to 5 are removed, 4 stay, and rows 4 to 9 are inserted.
    const int rows = int(shown_.size() - size_t(goneAll)) * 2;
    // At full speed most of the log turns over between two repaints: the views take it
    // as a new log rather than row by row.
    if (goneKnown * 2 > bulkRows) {
        beginResetModel();
        drop();
        shownRows_ = rows;
        endResetModel();
        emit rowsShown();
        return;
    }
    if (goneKnown) beginRemoveRows(QModelIndex(), 0, goneKnown * 2 - 1);
    // Qt requires the data to change between the begin and end calls, so that the views find the
    // old rows before and the new ones after.
    drop();
    if (goneKnown) endRemoveRows();
    if (rows > shownRows_) {
        beginInsertRows(QModelIndex(), shownRows_, rows - 1);
        shownRows_ = rows;
        endInsertRows();
        emit rowsShown();
    }
}

// Rows 2n and 2n + 1 are the request and the reply of one shown exchange. The pointer stays good
// until that exchange is dropped by a repaint or the log is cleared.
const LoggedExchange* FrameLog::exchangeAt(int row) const {
    if (row < 0 || row >= shownRows_) return nullptr;
    const qint64 seq = shown_[size_t(row / 2)];
    return &entries_[size_t(seq - firstSeq_)];
}

int FrameLog::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : shownRows_; }
int FrameLog::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant FrameLog::data(const QModelIndex& index, int role) const {
    const LoggedExchange* e = exchangeAt(index.row());
    if (!e) return QVariant();
    const bool request = index.row() % 2 == 0;
    const bool good = kavrel::isGoodResult(e->status);
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        switch (index.column()) {
        case Time:
            return QDateTime::fromMSecsSinceEpoch(request ? e->sentMs : e->receivedMs).toString(QStringLiteral("HH:mm:ss.zzz"));
        case Direction:
            return request ? QStringLiteral("→ sent") : QStringLiteral("← received");
        case Tag:
            // The limits 6 here and 24 for the hex bytes keep cells short; the tooltip passes 0
            // and so shows everything.
            return carriedText(*e, role == Qt::ToolTipRole ? 0 : 6);
        case Meaning: {
            if (request) return describeRequest(e->request, format_).text;
            Span span;
            span.area = e->area;
            span.station = e->station;
            span.address = e->address;
            span.count = e->count;
            QString text = describeReply(e->reply, e->request, format_, e->expectedLength, span).text;
            if (!e->reply.isEmpty() || !e->timedOut) return text;
            return QStringLiteral("%1 within %2 ms").arg(text).arg(e->replyMs, 0, 'f', 0);
        }
        case Result:
            if (request) return QVariant();
            return QStringLiteral("%1 in %2 ms").arg(kavrel::resultText(e->status)).arg(e->replyMs, 0, 'f', 3);
        case Hex:
            return hexText(request ? e->request : e->reply, role == Qt::ToolTipRole ? 0 : 24);
        }
        return QVariant();
    case Qt::BackgroundRole:
        // Only the reply row of an exchange without a good result is coloured, with a separate
        // colour for one that was retried.
        if (good || request) return QVariant();
        return QBrush(e->status == kavrel::resultRetried ? retriedColor : failedColor);
    case Qt::FontRole:
        if (index.column() == Hex) {
            QFont f(QStringLiteral("monospace"));
            f.setStyleHint(QFont::TypeWriter);
            return f;
        }
        return QVariant();
    default:
        return QVariant();
    }
}

QVariant FrameLog::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return QVariant();
    // The order must follow the Column enumeration, since the section number is the index.
    static const char* names[ColumnCount] = {"Time", "Direction", "Tag", "Meaning", "Result", "Hex"};
    return section >= 0 && section < ColumnCount ? QString::fromLatin1(names[section]) : QVariant();
}

}  // namespace kwb
