// The exchange loop: I/O only. It opens the link, sends what the protocol core gives, waits for
// what it asks for, passes on what arrived, reopens the link after a loss, and hands the
// application what the core tells (tag changes, reports, passes).
#include "link_private.h"

#include <QtCore/QDateTime>

#include <pthread.h>

#include <algorithm>

namespace kavrel {

namespace {

// Staged value changes go out at the end of a pass, or after this long.
constexpr qint64 flushNs = 50 * 1000000LL;
// A pass that changed nothing is delivered at most this often.
constexpr qint64 quietPassNs = 20 * 1000000LL;
constexpr qint64 idleWaitMs = 1000;
// A wait for a late reply goes in slices, so that stop() is heard within one.
constexpr qint64 sliceNs = 50 * 1000000LL;

wire::ByteView viewOf(const QByteArray& b) { return {b.constData(), std::size_t(b.size())}; }
QByteArray bytesOf(const std::vector<std::uint8_t>& v) {
    return QByteArray(reinterpret_cast<const char*>(v.data()), int(v.size()));
}

class ExchangeLoop {
public:
    explicit ExchangeLoop(LinkPrivate& p) : p_(p), core_(p.engine) { buffer_.reserve(replyLength + 256); }

    void run();

private:
    enum class Step { Exchanged, Nothing, Lost };
    Step exchange(QString* error);
    bool settle(qint64 untilNs, QString* error);
    bool runUp(QString* error);
    void waitFor(qint64 ms);
    void waitDown(qint64 untilNs);
    void phase(LinkState state, const QString& reason);
    bool idle();
    void pause();
    void flush(bool passEnded, qint64 now);
    void observe();

    LinkPrivate& p_;
    engine::Engine& core_;
    QByteArray buffer_;
    std::vector<engine::TagChange> changes_;
    qint64 lastFlushNs_ = 0;
    qint64 lastReplyNs_ = 0;
    bool staged_ = false;  // changes wait in the core since the last flush
};

// Hands the tag changes and the count of passes to the outbox. Reports and states are posted
// where they are made.
void ExchangeLoop::flush(bool passEnded, qint64 now) {
    core_.takeTagChanges(&changes_);
    staged_ = false;
    const qint64 passes = core_.passes();
    if (changes_.empty()) {
        // Only the count: no lock, as no value of the passes waits to go with it.
        p_.flushedPasses.store(passes, std::memory_order_release);
        if (passEnded && now - lastFlushNs_ >= quietPassNs) {
            lastFlushNs_ = now;
            p_.post();
        }
        return;
    }
    {
        std::lock_guard<std::mutex> l(p_.m);
        LinkPrivate::Outbox& o = p_.outbox;
        for (const engine::TagChange& c : changes_) {
            TagUpdate u;
            u.tag = c.tag;
            u.label = p_.tags.at(c.tag).label;
            // A tag never read has no value, whatever the image holds.
            if (c.hasValue) u.value = bytesOf(c.value);
            u.status = c.status;
            u.quality = qualityOf(c.quality);
            u.reason = reasonOf(c.reason);
            u.hasValue = c.hasValue;
            u.readMs = c.readNs ? p_.wallOfSteadyZeroMs + c.readNs / 1000000 : 0;
            const int at = o.updateAt[c.tag];
            if (at >= 0) {
                o.updates[at] = std::move(u);
            } else {
                o.updateAt[c.tag] = o.updates.size();
                o.updates.append(std::move(u));
            }
        }
        p_.flushedPasses.store(passes, std::memory_order_release);
    }
    changes_.clear();
    lastFlushNs_ = now;
    p_.post();
}

// Reads what comes until `untilNs` (or a whole reply) and throws it away.
bool ExchangeLoop::settle(qint64 untilNs, QString* error) {
    QByteArray late;
    Reception rx;
    while (late.size() < replyLength && !p_.stopRequested.load()) {
        const qint64 now = steadyNs();
        if (now >= untilNs) break;
        const qint64 sliceEnd = std::min(untilNs, now + sliceNs);
        const int before = late.size();
        if (!p_.transport->receive(&late, replyLength, replyLength + 256, sliceEnd, &rx, error)) return false;
        // A link whose time is simulated answers at once: nothing more is coming.
        if (late.size() == before && steadyNs() < sliceEnd) break;
    }
    core_.settled(viewOf(late), steadyNs());
    return true;
}

ExchangeLoop::Step ExchangeLoop::exchange(QString* error) {
    engine::Outgoing out;
    if (!core_.next(&out, steadyNs())) return Step::Nothing;
    if (out.settleUntilNs && !settle(out.settleUntilNs, error)) return Step::Lost;
    if (out.discardFirst || out.settleUntilNs) {
        qint64 discarded = 0;
        if (!p_.transport->drain(&discarded, error)) return Step::Lost;
        core_.discarded(discarded);
    }
    const QByteArray request = QByteArray::fromRawData(reinterpret_cast<const char*>(out.frame.data), int(out.frame.size));
    qint64 sentNs = 0;
    if (!p_.transport->send(request, &sentNs, error)) return Step::Lost;
    engine::Want want = core_.sent(sentNs);
    while (!want.done) {
        buffer_.resize(0);
        Reception rx;
        if (!p_.transport->receive(&buffer_, int(want.need), int(want.room), want.deadlineNs, &rx, error)) return Step::Lost;
        lastReplyNs_ = rx.receivedNs;
        if (!buffer_.isEmpty()) want = core_.received(viewOf(buffer_), rx.receivedNs, rx.pieces);
        if (!want.done && (rx.timedOut || rx.receivedNs >= want.deadlineNs)) {
            core_.timedOut(rx.receivedNs);
            break;
        }
    }
    staged_ = true;
    if (core_.hasReports()) p_.moveReports();
    if (core_.passEnded()) {
        const qint64 stopAt = p_.stopAtPasses.load();
        if (stopAt >= 0 && core_.passes() >= stopAt) p_.stopRequested.store(true);
    }
    if (p_.observer) observe();
    if (core_.silent()) {
        *error = QStringLiteral("link to %1 lost: no reply to %2 requests in a row")
                     .arg(p_.transport->name())
                     .arg(silentAfterTimeouts(p_.config));
        return Step::Lost;
    }
    return Step::Exchanged;
}

// The core's record of the exchange in the host library's types.
void ExchangeLoop::observe() {
    const engine::Exchange& e = core_.lastExchange();
    Exchange ex;
    ex.request = bytesOf(e.request);
    ex.reply = bytesOf(e.reply);
    const engine::Var& v = e.var;
    ex.var.varId = v.varId;
    ex.var.groupId = v.groupId;
    ex.var.accessKind = v.accessKind;
    ex.var.hostTagA = v.hostTagA;
    ex.var.devKind = v.devKind;
    ex.var.status = v.status;
    ex.var.label = QString::fromStdString(e.label);
    ex.var.addressText = QString::number(v.address);
    ex.var.area = v.area;
    ex.var.address = v.address;
    ex.var.station = v.station;
    ex.var.count = v.count;
    ex.var.extParam1 = v.extParam1;
    ex.var.extParam2 = v.extParam2;
    ex.var.data = QByteArray(reinterpret_cast<const char*>(v.data.data()), int(v.data.size()));
    ex.sentNs = e.sentNs;
    ex.receivedNs = e.receivedNs;
    ex.status = e.status;
    ex.expectedLength = e.expectedLength;
    ex.timeoutMs = int(e.timeoutNs / 1000000);
    ex.pieces = e.pieces;
    ex.timedOut = e.timedOut;
    ex.echo = e.echo == engine::Exchange::matched ? Exchange::EchoMatched
              : e.echo == engine::Exchange::none  ? Exchange::EchoNone
                                                  : Exchange::EchoNotChecked;
    ex.droppedReplies = e.droppedReplies;
    ex.discardedBytes = int(e.discardedBytes);
    for (const engine::DroppedReply& d : e.dropped) {
        Exchange::Dropped x;
        x.bytes = bytesOf(d.bytes);
        x.reason = d.reason == engine::DropReason::stale  ? Exchange::Dropped::Stale
                   : d.reason == engine::DropReason::late ? Exchange::Dropped::Late
                                                          : Exchange::Dropped::Echo;
        x.receivedNs = d.receivedNs;
        ex.dropped.append(x);
    }
    p_.observer(ex);
}

// Tells the state to the application and the core, whose tags' quality follows it.
void ExchangeLoop::phase(LinkState state, const QString& reason) {
    core_.linkPhase(state == LinkState::Up ? engine::LinkPhase::up
                    : state == LinkState::Down ? engine::LinkPhase::down
                                               : engine::LinkPhase::connecting);
    {
        std::lock_guard<std::mutex> l(p_.m);
        if (state == LinkState::Up) ++p_.stats.connects;
        if (state == LinkState::Down) ++p_.stats.linkLosses;
        p_.setStateLocked(state, reason);
    }
    p_.post();
    // The tags' new quality goes out at once.
    flush(false, steadyNs());
}

// The wait before the link is reopened: writes whose deadline passes meanwhile expire then.
void ExchangeLoop::waitDown(qint64 untilNs) {
    while (!p_.stopRequested.load()) {
        const qint64 now = steadyNs();
        core_.expire(now);
        if (core_.hasReports()) p_.moveReports();
        if (now >= untilNs) return;
        qint64 until = untilNs;
        const qint64 deadline = core_.nextDeadlineNs();
        if (deadline > 0) until = std::min(until, deadline);
        waitFor(std::max<qint64>(1, (until - now + 999999) / 1000000));
    }
}

void ExchangeLoop::waitFor(qint64 ms) {
    std::unique_lock<std::mutex> l(p_.m);
    p_.wake.wait_for(l, std::chrono::milliseconds(ms), [&] { return p_.stopRequested.load() || p_.workNotified; });
    p_.workNotified = false;
}

// Nothing to send: waits for work (or a second), without a busy loop.
bool ExchangeLoop::idle() {
    flush(false, steadyNs());
    {
        std::lock_guard<std::mutex> l(p_.m);
        ++p_.stats.idleWaits;
    }
    waitFor(idleWaitMs);
    return !p_.stopRequested.load();
}

// The pause after a pass; queued writes and one-shot reads still go out.
void ExchangeLoop::pause() {
    const qint64 end = steadyNs() + qint64(p_.config.passPauseMs) * 1000000;
    while (!p_.stopRequested.load()) {
        const qint64 left = end - steadyNs();
        if (left <= 0) return;
        if (!core_.workQueued()) {
            waitFor(std::max<qint64>(1, left / 1000000));
            continue;
        }
        return;  // the loop serves the work; the next pass ends with the next pause
    }
}

bool ExchangeLoop::runUp(QString* error) {
    while (!p_.stopRequested.load()) {
        switch (exchange(error)) {
        case Step::Lost:
            return false;
        case Step::Nothing:
            if (!idle()) return true;
            continue;
        case Step::Exchanged:
            break;
        }
        // At most one delivery every deliveryIntervalMs: the changes of a pass that ends
        // sooner wait, merged, for a later one.
        const qint64 deliveryNs = qint64(p_.config.deliveryIntervalMs) * 1000000;
        if (core_.passEnded()) {
            if (lastReplyNs_ - lastFlushNs_ >= deliveryNs) flush(true, lastReplyNs_);  // read at the end of the exchange
            if (p_.config.passPauseMs > 0) pause();
        } else if (staged_) {
            const qint64 now = steadyNs();
            if (now - lastFlushNs_ >= std::max(flushNs, deliveryNs)) flush(false, now);
        }
    }
    return true;
}

void ExchangeLoop::run() {
    QString error;
    qint64 backoffMs = p_.config.reconnectMinMs;
    while (!p_.stopRequested.load()) {
        phase(LinkState::Connecting, p_.transport->name());
        // The back-off counts from the start of an attempt, so that one that waited out its
        // connect time-out is followed by the next at once when the back-off has passed.
        const qint64 attemptNs = steadyNs();
        if (!p_.transport->open(&error)) {
            if (p_.stopRequested.load()) break;
            phase(LinkState::Down, error);
            waitDown(attemptNs + backoffMs * 1000000);
            backoffMs = std::min<qint64>(2 * backoffMs, p_.config.reconnectMaxMs);
            continue;
        }
        phase(LinkState::Up, p_.transport->name());
        backoffMs = p_.config.reconnectMinMs;
        const qint64 upNs = steadyNs();
        const bool stopped = runUp(&error);
        p_.transport->close();
        if (stopped || p_.stopRequested.load()) break;
        phase(LinkState::Down, error);
        waitDown(upNs + backoffMs * 1000000);
        backoffMs = std::min<qint64>(2 * backoffMs, p_.config.reconnectMaxMs);
    }
    p_.transport->close();
    // A stopped link's values stay readable and are bad (link down): no link keeps them
    // current. What was read before the stop goes out first as it was read, and the turn to
    // bad in updates of its own, so that a reader of the batches (a value log) loses no read.
    flush(false, steadyNs());
    {
        std::lock_guard<std::mutex> l(p_.m);
        p_.outbox.updateAt.fill(-1);
    }
    core_.linkPhase(engine::LinkPhase::down);
    flush(false, steadyNs());
    core_.end();
    p_.moveReports();
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    {
        std::lock_guard<std::mutex> l(p_.m);
        p_.stats.loopCpuNs = qint64(cpu.tv_sec) * 1000000000 + cpu.tv_nsec;
        p_.stats.elapsedNs = steadyNs() - p_.startNs;
        p_.workerClockValid = false;
        p_.stopAtPasses.store(-1);
        p_.running.store(false);
        p_.setStateLocked(LinkState::Stopped, QStringLiteral("stopped"));
    }
    p_.wake.notify_all();
    p_.post();
}

}  // namespace

void runExchangeLoop(LinkPrivate& p) {
    {
        std::lock_guard<std::mutex> l(p.m);
        p.workerClockValid = pthread_getcpuclockid(pthread_self(), &p.workerClock) == 0;
    }
    ExchangeLoop loop(p);
    loop.run();
}

}  // namespace kavrel
