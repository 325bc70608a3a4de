/*
 * Keeps the latest value of each tag of one link and brings each write to its result. The worker's
 * updates are stored in tags_ and announced with updated(); view() works out what a tag shows, and
 * taken() lets the worker send more. A write goes through send() into pending_ and inWorker_, or
 * waits in held_ behind another write to the same tag, until report() or dropPending() ends it.
 * init() fills tags_, so it has to succeed before start(). When a worker ends, its open writes are
 * dropped but the values are kept.
 */
#include "gateway_link.h"

#include "log_line.h"

#include "KAVREL_LINK.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>

namespace kgw {

QByteArray isoTime(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toLatin1();
}

// The worker is made from the copy in link_ and not from the caller's object. It is wired here but
// not started, and tags_ stays empty until init().
GatewayLink::GatewayLink(const LinkSettings& link, const LinkProcess::Options& worker, QObject* parent)
    : QObject(parent), link_(link) {
    worker_.reset(new LinkProcess(link_, worker));
    connect(worker_.get(), &LinkProcess::state, this, &GatewayLink::setState);
    connect(worker_.get(), &LinkProcess::values, this, &GatewayLink::values);
    connect(worker_.get(), &LinkProcess::report, this, &GatewayLink::report);
    connect(worker_.get(), &LinkProcess::statistics, this, [this](const QJsonObject& s) { linkStatistics_ = s; });
    connect(worker_.get(), &LinkProcess::ended, this, &GatewayLink::workerEnded);
}

GatewayLink::~GatewayLink() = default;

bool GatewayLink::init(QString* error) {
    // Filled in the order of link_.tags, so that an index means the same tag here, in the worker's
    // updates and in write(). After a failure the list ends before the faulty tag.
    tags_.clear();
    for (int i = 0; i < link_.tags.size(); ++i) {
        const TagSettings& s = link_.tags[i];
        Tag t;
        t.settings = s;
        QString why;
        if (!kavrel::values::tagType(s.type, s.area == 0 || s.area == 1, s.count, &t.type, &why)) {
            *error = s.line > 0 ? QStringLiteral("line %1 (%2): %3").arg(s.line).arg(s.label, why)
                                : QStringLiteral("tags[%1].type: %2").arg(i).arg(why);
            return false;
        }
        tags_.append(t);
    }
    return true;
}

void GatewayLink::start() { worker_->start(); }

// The open writes are dropped only after the worker was told to stop, and the state changes last,
// so listeners get the results of those writes before "stopped".
void GatewayLink::stop(int waitMs) {
    worker_->stop(waitMs);
    dropPending(QStringLiteral("the gateway stopped before the write was reported; it may or may not have reached the controller"));
    setState(QStringLiteral("stopped"), QStringLiteral("the gateway was stopped"));
}

// The link's quality of the tag, but for what only the gateway sees: a link (or its worker)
// that is not up, and a value kept from a worker before this one.
TagView GatewayLink::view(int i) const {
    const Tag& t = tags_[i];
    TagView v;
    v.status = t.status;
    v.t = t.read ? t.t : 0;
    v.hasValue = t.read;
    v.quality = t.quality;
    v.reason = t.reason;
    // The order of the tests decides which reason wins. A tag that was read and whose link then
    // goes down keeps its value but shows Bad with LinkDown; once the link is up again it shows
    // Uncertain until an update comes.
    if (!t.read) {
        v.quality = kavrel::Quality::Bad;
        v.reason = kavrel::QualityReason::NeverRead;
    } else if (!isUp()) {
        v.quality = kavrel::Quality::Bad;
        v.reason = kavrel::QualityReason::LinkDown;
    } else if (!t.current || t.reason == kavrel::QualityReason::NeverRead) {
        // An update alone is not enough: when the new worker reports NeverRead for a tag that has
        // a value, that value came from a worker before it.
        v.quality = kavrel::Quality::Uncertain;
        v.reason = kavrel::QualityReason::Reconnecting;
    }
    // Taken from the final quality, after the changes above, so that a Good from the worker does
    // not count while the link is down.
    v.good = v.quality == kavrel::Quality::Good;
    v.value = t.read ? kavrel::values::toJson(t.type, t.settings.count, t.raw) : QJsonValue(QJsonValue::Null);
    if (t.read) v.raw = t.raw;
    return v;
}

QJsonObject GatewayLink::statistics(const QJsonObject& brokerSide) const {
    QJsonObject writes;
    for (auto it = counters_.writes.begin(); it != counters_.writes.end(); ++it) writes[it.key()] = it.value();
    QJsonObject gateway = brokerSide;
    // A count that the broker side brings itself takes precedence over the link's own.
    if (!gateway.contains(QLatin1String("superseded"))) gateway[QStringLiteral("superseded")] = counters_.superseded;
    gateway[QStringLiteral("setRefused")] = counters_.writes.value(QStringLiteral("refused"));
    gateway[QStringLiteral("writes")] = writes;
    gateway[QStringLiteral("writesPending")] = pending_.size();
    gateway[QStringLiteral("workerRestarts")] = counters_.workerRestarts;
    return QJsonObject{{QStringLiteral("link"), linkStatistics_.isEmpty() ? QJsonValue() : QJsonValue(linkStatistics_)},
                       {QStringLiteral("state"), state_},
                       {QStringLiteral("gateway"), gateway},
                       {QStringLiteral("t"), QString::fromLatin1(isoTime(QDateTime::currentMSecsSinceEpoch()))}};
}

void GatewayLink::setState(const QString& state, const QString& reason) {
    // A repeated state with the same reason gives no log line and no signal; a new reason alone
    // gives both.
    if (state == state_ && reason == reason_) return;
    logLine(QStringLiteral("link %1: %2").arg(link_.name, reason.isEmpty() ? state : state + QStringLiteral(": ") + reason));
    state_ = state;
    reason_ = reason;
    // isUp() reads state_, so this has to follow the assignment. Clearing `current` makes view()
    // show the kept values as Uncertain when the link comes back, until each tag has a new update.
    if (!isUp())
        for (Tag& t : tags_) t.current = false;
    emit stateChanged();
}

void GatewayLink::values(const kbridge::ValuesLine& line) {
    counters_.superseded += line.superseded;
    QVector<int> changed;
    changed.reserve(line.updates.size());
    for (const kbridge::ValueUpdate& u : line.updates) {
        // The index comes from the worker, so one outside the list is passed over. Before init()
        // the list is empty and that holds for every update.
        if (u.tag < 0 || u.tag >= tags_.size()) continue;
        Tag& tag = tags_[u.tag];
        // A value kept from a worker before this one stays until the new one reads the tag.
        if (u.read) {
            tag.raw = u.raw;
            tag.t = u.readMs;
        }
        tag.status = u.status;
        // Once true it stays true: a failed read changes status, quality and reason but does not
        // take the last value away.
        tag.read = tag.read || u.read;
        // Clamped before the cast, so that a number out of range cannot become an unknown enum
        // value: 7 becomes 2 and -1 becomes 0.
        tag.quality = kavrel::Quality(qBound(0, u.quality, 2));
        tag.reason = kavrel::QualityReason(qBound(0, u.reason, 5));
        tag.updated = true;
        tag.current = true;
        changed.append(u.tag);
    }
    // Published every pass, a good value is as recent as the pass.
    if (line.pass)
        for (Tag& tag : tags_)
            if (tag.updated && tag.quality == kavrel::Quality::Good) tag.t = line.t;
    // Set before the signal, because a listener may call taken() from within updated(). The signal
    // is sent even when no tag changed, so that the broker side can still answer the line.
    owesMore_ = true;
    emit updated(changed, line.pass);
}

void GatewayLink::taken(int waiting) {
    // While the broker is slow or away, changes are merged in the worker, and the gateway
    // spends no time on values that a newer one replaces before they could go out.
    if (owesMore_ && waiting <= tags_.size() / 2) {
        // Cleared first, so that one values line is answered once however often taken() is called.
        // With 100 tags the answer goes out at 50 waiting values but not at 51; with a single tag
        // nothing may be waiting.
        owesMore_ = false;
        worker_->more();
    }
}

// The dropped writes are told before the state changes. The values stay in tags_, but "restarting"
// is not "up", so setState() marks them as not current. A wait of 1500 ms is shown as 1.5 s.
void GatewayLink::workerEnded(const QString& reason, int restartInMs) {
    ++counters_.workerRestarts;
    owesMore_ = false;  // the next worker starts with credit
    dropPending(QStringLiteral("the link worker ended before the write was reported; it may or may not have reached the controller"));
    setState(QStringLiteral("restarting"), QStringLiteral("%1; starting it again in %2 s").arg(reason).arg(restartInMs / 1000.0));
}

// ---------------------------------------------------------------------------------------
// Writes

WriteResult GatewayLink::result(int tag, const QString& outcome, const QJsonValue& code, const QString& text, const QString& reason,
                                const QJsonValue& value, const WriteOrigin& origin) {
    // Outcomes are counted here and nowhere else, so this has to be called exactly once for each
    // write that ends.
    ++counters_.writes[outcome];
    WriteResult r;
    r.tag = tag;
    r.origin = origin;
    r.outcome = outcome;
    r.fields = QJsonObject{{QStringLiteral("outcome"), outcome}, {QStringLiteral("code"), code}, {QStringLiteral("text"), text}};
    if (!reason.isEmpty()) r.fields[QStringLiteral("reason")] = reason;
    // A null value is left out. An id is left out only when the asker gave none: an id of null is
    // given back as null.
    if (!value.isUndefined() && !value.isNull()) r.fields[QStringLiteral("value")] = value;
    if (!origin.id.isUndefined()) r.fields[QStringLiteral("id")] = origin.id;
    return r;
}

// Counts the write as asked because write() does so only after its own checks have passed. A write
// that was already counted has to end through result() instead, or it would count twice.
WriteResult GatewayLink::refusal(int tag, const QString& reason, const QJsonValue& value, const WriteOrigin& origin) {
    ++counters_.writesAsked;
    return result(tag, QStringLiteral("refused"), QJsonValue(), QStringLiteral("refused: ") + reason, reason, value, origin);
}

// `i` has to be a valid tag index; it is not checked here. The link, the tag, the value and the
// worker are tested in that order, and the first failure ends the write at once.
void GatewayLink::write(int i, const QJsonValue& value, const WriteOrigin& origin) {
    const Tag& t = tags_[i];
    auto refuse = [&](const QString& reason) { emit finished(refusal(i, reason, value, origin)); };
    if (!link_.writes) return refuse(QStringLiteral("the link '%1' takes no writes").arg(link_.name));
    if (!t.settings.writable) return refuse(QStringLiteral("the tag '%1' is not writable").arg(t.settings.label));
    QByteArray raw;
    QString why;
    if (!kavrel::values::fromJson(t.type, t.settings.count, value, &raw, &why)) return refuse(QStringLiteral("%1: %2").arg(t.settings.label, why));
    // Without a ready worker the write is refused and not kept for later, so an old command does
    // not reach the controller after a restart.
    if (!worker_->isReady()) return refuse(QStringLiteral("the link is not running (%1)").arg(state_));
    ++counters_.writesAsked;
    // The deadline counts from now, also for a write that waits here behind another.
    const int deadlineMs = origin.deadlineMs >= 0 ? origin.deadlineMs : link_.writeDeadlineMs;
    // -1 from the asker means the link's deadline, while 0 means none at all. With 500 ms asked at
    // the steady time 10000, dueMs is 10500.
    const PendingWrite w{i, value, raw, origin, deadlineMs > 0 ? kavrel::steadyNs() / 1000000 + deadlineMs : 0};
    if (!inWorker_.contains(i)) return send(w, raw);
    // Of three quick writes to one tag, the first is in the worker, the second waits here, and the
    // third takes its place and ends it as "replaced". When the first is reported, the third is
    // sent with its own deadline.
    auto held = held_.find(i);
    if (held != held_.end()) {
        emit finished(result(i, QStringLiteral("replaced"), QJsonValue(), QStringLiteral("replaced by a later write before it went to the link"),
                             QString(), held->value, held->origin));
        *held = w;
    } else {
        held_.insert(i, w);
    }
}

void GatewayLink::send(const PendingWrite& w, const QByteArray& raw) {
    int deadlineMs = 0;
    if (w.dueMs > 0) {
        // The worker gets the time that is left and not the full deadline: due at 10500 and sent
        // at 10200, a write has 300 ms. With no deadline it gets 0.
        const qint64 left = w.dueMs - kavrel::steadyNs() / 1000000;
        if (left <= 0) {
            emit finished(result(w.tag, QStringLiteral("expired"), QJsonValue(),
                                 QStringLiteral("expired: not sent by its deadline"), QString(), w.value, w.origin));
            return;
        }
        deadlineMs = int(left);
    }
    // Numbers are not reused, not even after a worker's restart, so a report for an old write
    // cannot match a newer one.
    const qint64 request = nextRequest_++;
    if (!worker_->write(request, tags_[w.tag].settings.label, raw, deadlineMs)) {
        // Goes through result() because write() has already counted this one as asked.
        emit finished(result(w.tag, QStringLiteral("refused"), QJsonValue(), QStringLiteral("refused: the link is not running"),
                             QStringLiteral("the link is not running (%1)").arg(state_), w.value, w.origin));
        return;
    }
    // The two maps are changed together: pending_ finds the write of a report, and inWorker_ makes
    // later writes to the same tag wait.
    pending_.insert(request, w);
    inWorker_.insert(w.tag, request);
}

void GatewayLink::report(const QJsonObject& r) {
    const qint64 request = qint64(r.value(QLatin1String("request")).toDouble());
    auto it = pending_.find(request);
    // No entry means the write has already ended, for instance through dropPending(), and a second
    // result must not go out.
    if (it == pending_.end()) return;
    // Copied, because the erase below destroys the entry. The write leaves both maps before
    // finished() is sent, so writesPending() no longer counts it there.
    const PendingWrite w = *it;
    pending_.erase(it);
    inWorker_.remove(w.tag);
    const QString outcome = r.value(QLatin1String("outcome")).toString();
    emit finished(result(w.tag, outcome, r.contains(QLatin1String("code")) ? r.value(QLatin1String("code")) : QJsonValue(),
                         r.value(QLatin1String("text")).toString(), r.value(QLatin1String("reason")).toString(), w.value, w.origin));
    // The write that waited for this one goes next.
    auto held = held_.find(w.tag);
    if (held != held_.end()) {
        // Copied and taken out of held_ before send(), which puts it into the other maps. send()
        // checks the deadline again, so a write that waited too long ends here as "expired".
        const PendingWrite next = *held;
        held_.erase(held);
        send(next, next.raw);
    }
    if (pending_.isEmpty()) {
        // A QHash keeps its table after entries are removed, so the memory of a burst of writes is
        // given back once none is left in the worker.
        pending_.squeeze();
        inWorker_.squeeze();
        held_.squeeze();
    }
}

// Writes the worker took and did not report: whether they reached the controller is not
// known, but each still gets its one result.
void GatewayLink::dropPending(const QString& reason) {
    // The writes are copied and the maps emptied before any signal goes out, so that a listener
    // that calls write() does not change a map while it is being walked.
    QVector<PendingWrite> ended;
    for (const PendingWrite& w : pending_) ended.append(w);
    pending_.clear();
    inWorker_.clear();
    for (const PendingWrite& w : ended)
        emit finished(result(w.tag, QStringLiteral("dropped"), QJsonValue(), QStringLiteral("dropped: ") + reason, reason, w.value, w.origin));
    // Those that waited here never went to the link.
    const QString never = QStringLiteral("it waited for an earlier write to the same tag and never went to the link");
    ended.clear();
    for (const PendingWrite& w : held_) ended.append(w);
    held_.clear();
    for (const PendingWrite& w : ended)
        emit finished(result(w.tag, QStringLiteral("dropped"), QJsonValue(), QStringLiteral("dropped: ") + never, never, w.value, w.origin));
}

}  // namespace kgw
