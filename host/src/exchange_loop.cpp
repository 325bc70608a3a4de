// The exchange loop: opens the link, runs ComCommunication, send, receive and DataCom with
// blocking I/O, reopens the link after a loss, and gathers what the application is told.
#include "link_private.h"

#include <QtCore/QDateTime>

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace kavrel {

namespace {

// Room beyond the expected reply for bytes that came with it.
constexpr int surplusRoom = 256;
// Staged value changes go out at the end of a pass, or after this long.
constexpr qint64 flushNs = 50 * 1000000LL;
// A pass that changed nothing is delivered at most this often.
constexpr qint64 quietPassNs = 20 * 1000000LL;
constexpr qint64 idleWaitMs = 1000;

class ExchangeLoop;

// The driver's group callback, routed by ComInfo::callbackTag to the loop that runs it.
std::mutex loopsLock;
QHash<int, ExchangeLoop*>& loops() {
    static QHash<int, ExchangeLoop*> l;
    return l;
}

struct CoverKey {
    qint32 station, area, address;
    bool operator==(const CoverKey& k) const { return station == k.station && area == k.area && address == k.address; }
};
uint qHash(const CoverKey& k, uint seed = 0) { return ::qHash((quint64(quint32(k.station)) << 40) ^ (quint64(quint32(k.area)) << 32) ^ quint32(k.address), seed); }

struct Coverage {
    QVector<int> tags;
    QVector<QPair<int, int>> elements;  // per tag: first and end element carried, tag-relative
    QByteArray lastPayload;
};

class ExchangeLoop {
public:
    explicit ExchangeLoop(LinkPrivate& p) : p_(p), api_(p.driver.api()), block_(p.config.format == frameFormatBlock) {
        const int n = p_.tags.size();
        delivered_.resize(n);
        deliveredStatus_.fill(-1, n);
        status_.fill(-1, n);
        staged_.reserve(n);
        stagedAt_.fill(-1, n);
        covered_.resize(n);
        coveredCount_.fill(0, n);
        for (int i = 0; i < n; ++i) covered_[i].fill(false, p_.tags.at(i).count);
    cyclicRequests_ = p_.cyclicRequests;
        buffer_.reserve(replyLength + surplusRoom);
        std::lock_guard<std::mutex> l(loopsLock);
        loops().insert(p_.callbackTag, this);
    }
    ~ExchangeLoop() {
        std::lock_guard<std::mutex> l(loopsLock);
        loops().remove(p_.callbackTag);
    }

    void run();
    void groupEnded(qint32 varId, qint32 groupId, qint32 outcome) { callbacks_.append({varId, groupId, outcome}); }

private:
    enum class Step { Exchanged, Nothing, Lost };
    Step exchange(QString* error);
    bool runUp(QString* error);
    void waitFor(qint64 ms);
    bool idle();
    void pause();
    Coverage& coverage(qint32 station, qint32 area, qint32 address);
    // What the exchange loop keeps of a finished request's result record.
    struct Finished {
        qint32 accessKind = 0, groupId = 0, station = 0, area = 0, address = 0, count = 0;
    };
    Coverage& readCarried(const Finished& r, qint32 status, bool good);
    void checkValues(const Coverage& c);
    void stage(int tag, const QByteArray& value, qint32 status);
    void flush(bool passEnded, qint64 now);
    bool echoes(const QByteArray& request, const char* reply) const;
    bool cyclicFinished(qint32 station, qint32 area, qint32 address, qint32 count);
    bool settle(qint64* discarded, QString* error);

    LinkPrivate& p_;
    const DriverApi& api_;
    const bool block_;
    QByteArray buffer_;
    QByteArray reply_;
    QVector<Ledger::GroupEnd> callbacks_;
    QHash<CoverKey, Coverage> coverage_;
    QVector<QByteArray> delivered_;
    QVector<qint32> deliveredStatus_;
    QVector<qint32> status_;  // of each tag, as the statistics have it (read without the lock)
    QVector<TagUpdate> staged_;
    QVector<int> stagedAt_;
    QVector<QVector<bool>> covered_;
    QVector<int> coveredCount_;
    qint64 cyclicDone_ = 0;
    qint64 cyclicRequests_ = 0;  // 0: not known yet
    Target firstCyclic_;
    bool firstCyclicSet_ = false;
    qint64 lastFlushNs_ = 0;
    bool passEnded_ = false;
    qint64 passes_ = 0;  // the count of passes, as the statistics have it
    bool unclean_ = true;  // the last exchange may have left bytes behind
    bool lateReplyDue_ = false;  // a request timed out; its reply may still come
    qint64 lastSentNs_ = 0;
    QByteArray lateRequest_;
    QByteArray settleBuffer_;
    // Wall-clock times of good reads, from the steady clock read for the exchange anyway.
    const qint64 wallStartMs_ = QDateTime::currentMSecsSinceEpoch();
    const qint64 steadyStartNs_ = steadyNs();
    qint64 lastReplyNs_ = 0;
};

extern "C" void groupCallback(qint32 tag, qint32 varId, qint32 groupId, qint32 outcome) {
    ExchangeLoop* loop = nullptr;
    {
        std::lock_guard<std::mutex> l(loopsLock);
        loop = loops().value(tag);
    }
    // Called on the exchange thread inside DataCom, which the loop runs.
    if (loop) loop->groupEnded(varId, groupId, outcome);
}

bool ExchangeLoop::echoes(const QByteArray& request, const char* reply) const {
    if (block_)  // block replies echo the request's bytes 0..3: check its sequence byte and area code
        return request.size() >= 4 && reply[2] == request[2] && reply[3] == request[3];
    // descriptor replies carry 64, the request's varId, access kind and station
    return request.size() >= 5 && reply[1] == request[1] && reply[2] == request[2] && reply[3] == request[4];
}

// True when a cyclic read ends a pass. The driver's cyclic read list turns in order, so a
// pass is as many reads as it holds. When the rebuild does not tell how many, the first pass
// ends when its first request comes round again, and that tells.
bool ExchangeLoop::cyclicFinished(qint32 station, qint32 area, qint32 address, qint32 count) {
    ++cyclicDone_;
    if (cyclicRequests_ > 0) return cyclicDone_ % cyclicRequests_ == 0;
    const Target key{station, area, address, count};
    if (!firstCyclicSet_) {
        firstCyclic_ = key;
        firstCyclicSet_ = true;
        return false;
    }
    if (!(key == firstCyclic_)) return false;
    cyclicRequests_ = cyclicDone_ - 1;
    cyclicDone_ = 1;
    return true;
}

Coverage& ExchangeLoop::coverage(qint32 station, qint32 area, qint32 address) {
    const CoverKey key{station, area, block_ ? 0 : address};
    auto it = coverage_.find(key);
    if (it != coverage_.end()) return *it;
    // The elements one good reply carries: block replies hold the first 58 bytes of the area,
    // descriptor replies the 58 bytes from the request's address.
    Coverage c;
    const bool bits = isBitArea(area);
    const qint64 first = key.address;
    const qint64 end = first + (bits ? 8 * blockSliceBytes : blockSliceBytes / 2);
    const bool addressed = p_.config.model != modelFixed;
    for (int i = 0; i < p_.tags.size(); ++i) {
        const Tag& t = p_.tags.at(i);
        if (t.area != area || (addressed && t.station != station)) continue;
        const qint64 a = std::max<qint64>(first, t.address);
        const qint64 b = std::min<qint64>(end, qint64(t.address) + t.count);
        if (a >= b) continue;
        c.tags.append(i);
        c.elements.append({int(a - t.address), int(b - t.address)});
    }
    return *coverage_.insert(key, c);
}

void ExchangeLoop::stage(int tag, const QByteArray& value, qint32 status) {
    delivered_[tag] = value;
    deliveredStatus_[tag] = status;
    if (stagedAt_[tag] >= 0) {
        staged_[stagedAt_[tag]].value = value;
        staged_[stagedAt_[tag]].status = status;
        return;
    }
    stagedAt_[tag] = staged_.size();
    staged_.append({tag, p_.tags.at(tag).label, value, status});
}

void ExchangeLoop::checkValues(const Coverage& c) {
    for (int tag : c.tags) {
        const Tag& t = p_.tags.at(tag);
        const QByteArray v = p_.readImage(t.station, t.area, t.address, t.count);
        if (v != delivered_[tag] || deliveredStatus_[tag] != status_[tag]) stage(tag, v, status_[tag]);
    }
}

// With `m` held: the tags a finished read carried, which it returns.
Coverage& ExchangeLoop::readCarried(const Finished& r, qint32 status, bool good) {
    Coverage& c = coverage(r.station, r.area, r.address);
    const qint64 nowMs = good ? wallStartMs_ + (lastReplyNs_ - steadyStartNs_) / 1000000 : 0;
    for (int k = 0; k < c.tags.size(); ++k) {
        const int tag = c.tags[k];
        TagStatistics& s = p_.stats.tags[tag];
        s.lastStatus = status_[tag] = status;
        if (!good) {
            ++s.failedReads;
            continue;
        }
        ++s.goodReads;
        s.goodReadPass = p_.stats.passes + 1;
        s.lastGoodReadMs = nowMs;
        if (s.fullyRead) continue;
        QVector<bool>& seen = covered_[tag];
        for (int e = c.elements[k].first; e < c.elements[k].second; ++e) {
            if (seen[e]) continue;
            seen[e] = true;
            ++coveredCount_[tag];
        }
        s.fullyRead = coveredCount_[tag] == p_.tags.at(tag).count;
    }
    return c;
}

// Hands the staged value changes and the count of passes to the outbox. Reports and states
// are posted where they are made.
void ExchangeLoop::flush(bool passEnded, qint64 now) {
    if (staged_.isEmpty()) {
        // Only the count: no lock, as no value of the passes waits to go with it.
        p_.flushedPasses.store(passes_, std::memory_order_release);
        if (passEnded && now - lastFlushNs_ >= quietPassNs) {
            lastFlushNs_ = now;
            p_.post();
        }
        return;
    }
    {
        std::lock_guard<std::mutex> l(p_.m);
        LinkPrivate::Outbox& o = p_.outbox;
        for (TagUpdate& u : staged_) {
            const int at = o.updateAt[u.tag];
            if (at >= 0) {
                o.updates[at] = u;
            } else {
                o.updateAt[u.tag] = o.updates.size();
                o.updates.append(u);
            }
        }
        p_.flushedPasses.store(passes_, std::memory_order_release);
    }
    for (const TagUpdate& u : staged_) stagedAt_[u.tag] = -1;
    staged_.clear();
    lastFlushNs_ = now;
    p_.post();
}

// Waits for a late reply until twice the time-out after the last send (or until one has
// come), and throws away what came.
bool ExchangeLoop::settle(qint64* discarded, QString* error) {
    lateReplyDue_ = false;
    settleBuffer_.resize(0);
    Reception rx;
    // The last request sent may still be answered until twice its time-out after its send.
    // The wait goes in slices, so that stop() is heard within one.
    const qint64 deadline = lastSentNs_ + 2 * qint64(p_.config.replyTimeoutMs) * 1000000;
    constexpr qint64 sliceNs = 50 * 1000000LL;
    while (settleBuffer_.size() < replyLength && !p_.stopRequested.load()) {
        const qint64 now = steadyNs();
        if (now >= deadline) break;
        const qint64 sliceEnd = std::min(deadline, now + sliceNs);
        const int before = settleBuffer_.size();
        if (!p_.transport->receive(&settleBuffer_, replyLength, replyLength + surplusRoom, sliceEnd, &rx, error))
            return false;
        // A link whose time is simulated answers at once: nothing more is coming.
        if (settleBuffer_.size() == before && steadyNs() < sliceEnd) break;
    }
    *discarded += settleBuffer_.size();
    return p_.transport->drain(discarded, error);
}

ExchangeLoop::Step ExchangeLoop::exchange(QString* error) {
    QByteArray request;
    int expected = replyLength;
    const bool observed = bool(p_.observer);
    std::optional<PlcVar> var;  // for the observer: copied, not assigned, which costs less
    {
        std::lock_guard<std::mutex> l(p_.m);
        PendingFrame* f = api_.comCommunication();
        if (!f) return Step::Nothing;
        p_.ledger.frameBuilt(*f);
        request = f->frameBytes;
        if (f->expectedReplyLength > 0 && f->expectedReplyLength <= replyLength + surplusRoom) expected = f->expectedReplyLength;
        if (observed) var.emplace(f->sourceVar);
    }
    // Stale bytes already waiting are thrown away before the send. With block frames and the
    // echo check that is needed only after an exchange that did not end cleanly: every block
    // reply names the sequence byte of its request, so a stale one fails the echo anyway,
    // and the drain would cost a system call an exchange. Descriptor replies name only the
    // station, varId and access kind, which the requests of one station share, so their
    // link is drained before every send.
    qint64 discarded = 0;
    if ((unclean_ || !block_ || !p_.config.echoCheck) && !p_.transport->drain(&discarded, error)) return Step::Lost;
    // A reply that came too late may still be on its way. Its echo would not tell it from the
    // reply to another request of the same station, so before another request than the one
    // that timed out goes out, the link is given until twice the time-out after the last send
    // to bring it, and what comes is thrown away. The retry of the same request needs no wait:
    // a late reply to it carries what the retry asks for.
    if (lateReplyDue_ && (!block_ || !p_.config.echoCheck) && request != lateRequest_) {
        if (!settle(&discarded, error)) return Step::Lost;
    }
    qint64 sentNs = 0;
    if (!p_.transport->send(request, &sentNs, error)) return Step::Lost;
    lastSentNs_ = sentNs;
    const qint64 deadline = sentNs + qint64(p_.config.replyTimeoutMs) * 1000000;
    buffer_.resize(0);
    Reception rx;
    int dropped = 0;
    int chosen = -1;
    Exchange::Echo echo = Exchange::EchoNone;
    for (;;) {
        if (!p_.transport->receive(&buffer_, expected, expected + surplusRoom, deadline, &rx, error)) return Step::Lost;
        const int frames = buffer_.size() / expected;
        // Of several replies that came together (a stale one before the right one, a reply
        // twice), the last that belongs to the request is the answer.
        int belonging = 0;
        for (int i = 0; i < frames; ++i) {
            if (!p_.config.echoCheck || echoes(request, buffer_.constData() + i * expected)) {
                chosen = i;
                ++belonging;
            }
        }
        if (chosen >= 0) {
            const int droppedNow = frames - belonging;
            dropped += droppedNow;
            // A second copy of the reply and a piece after it are thrown away.
            discarded += buffer_.size() - qint64(1 + droppedNow) * expected;
            echo = p_.config.echoCheck ? Exchange::EchoMatched : Exchange::EchoNotChecked;
            break;
        }
        // Replies to other requests: dropped; what came after them may start the right one.
        dropped += frames;
        buffer_.remove(0, frames * expected);
        if (rx.timedOut || steadyNs() >= deadline) {
            rx.timedOut = true;
            echo = p_.config.echoCheck ? Exchange::EchoNone : Exchange::EchoNotChecked;
            break;
        }
    }
    unclean_ = rx.timedOut || dropped > 0 || buffer_.size() != expected;
    if (rx.timedOut) {
        lateReplyDue_ = true;
        lateRequest_ = request;
    }
    // The reply handed to the driver: the chosen one, or what came of one by the time-out.
    // Mostly that is the whole buffer, which is then handed over as it is (no copy, so that
    // the buffer is not shared and keeps its room for the next exchange).
    const QByteArray* reply = &buffer_;
    if (chosen > 0 || (chosen == 0 && buffer_.size() != expected)) {
        reply_ = buffer_.mid(chosen * expected, expected);
        reply = &reply_;
    }

    lastReplyNs_ = rx.receivedNs;
    Finished result;
    qint32 status = 0;
    bool checkWrite = false;
    Coverage* carried = nullptr;
    {
        std::lock_guard<std::mutex> l(p_.m);
        callbacks_.clear();
        const PlcVar* r = api_.dataCom(reply, reply->size());
        status = r->status;
        const bool good = isGoodResult(status);
        if (good && p_.config.retryCounting == RetryCounting::PerRequest) p_.comInfo->failCount = 0;
        LinkStatistics& s = p_.stats;
        ++s.exchanges;
        if (good) {
            ++s.good;
        } else if (status == resultRetried) {
            ++s.retried;
        } else {
            ++s.givenUp;
            ++s.givenUpByCode[status];
        }
        if (rx.timedOut) ++s.timeouts;
        else p_.replyTimes.add(rx.receivedNs - sentNs);
        s.discardedBytes += discarded;
        s.echoDropped += dropped;
        s.mostPieces = std::max(s.mostPieces, rx.pieces);

        p_.ledger.resultHandled(*r, callbacks_);
        p_.moveReportsLocked();
        if (status != resultRetried) {
            result = {r->accessKind, r->groupId, r->station, r->area, r->address, r->count};
            if (result.accessKind == accessRead) {
                carried = &readCarried(result, status, good);
                if (result.groupId == -1 && cyclicFinished(result.station, result.area, result.address, result.count)) {
                    passes_ = ++s.passes;
                    passEnded_ = true;
                    const qint64 stopAt = p_.stopAtPasses.load();
                    if (stopAt >= 0 && s.passes >= stopAt) p_.stopRequested.store(true);
                }
            } else {
                checkWrite = true;
            }
        }
        if (!p_.outbox.reports.isEmpty()) p_.post();
    }

    // Values: a read whose payload is what it was last time changed no tag it carries.
    if (carried) {
        const int offset = replyLength - blockSliceBytes - 2;
        const bool fresh = reply->size() >= offset + blockSliceBytes &&
                           (carried->lastPayload.size() != blockSliceBytes ||
                            std::memcmp(carried->lastPayload.constData(), reply->constData() + offset, blockSliceBytes) != 0);
        if (fresh && isGoodResult(status)) carried->lastPayload = reply->mid(offset, blockSliceBytes);
        bool statusMoved = false;
        for (int tag : carried->tags) statusMoved |= deliveredStatus_[tag] != status;
        if (fresh || statusMoved) checkValues(*carried);
    } else if (checkWrite) {
        // A write's values entered the image when its frame was built.
        Coverage c;
        for (int i = 0; i < p_.tags.size(); ++i) {
            const Tag& t = p_.tags.at(i);
            if (t.area == result.area && (p_.config.model == modelFixed || t.station == result.station) &&
                qint64(t.address) < qint64(result.address) + result.count && qint64(t.address) + t.count > result.address)
                c.tags.append(i);
        }
        checkValues(c);
    }

    if (observed) {
        Exchange ex;
        ex.var = std::move(*var);
        ex.request = std::move(request);
        ex.reply = *reply;
        ex.sentNs = sentNs;
        ex.receivedNs = rx.receivedNs;
        ex.status = status;
        ex.expectedLength = expected;
        ex.timeoutMs = p_.config.replyTimeoutMs;
        ex.pieces = rx.pieces;
        ex.timedOut = rx.timedOut;
        ex.echo = echo;
        ex.droppedReplies = dropped;
        ex.discardedBytes = int(discarded);
        p_.observer(ex);
    }
    return Step::Exchanged;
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
        bool work;
        {
            std::lock_guard<std::mutex> l(p_.m);
            work = p_.ledger.workQueued();
        }
        if (!work) {
            waitFor(std::max<qint64>(1, left / 1000000));
            continue;
        }
        return;  // the loop serves the work; the next pass ends with the next pause
    }
}

bool ExchangeLoop::runUp(QString* error) {
    int nothing = 0;
    while (!p_.stopRequested.load()) {
        switch (exchange(error)) {
        case Step::Lost:
            return false;
        case Step::Nothing:
            // The scheduler answers null once after five writes in a row; a second null means
            // that nothing is queued.
            if (++nothing >= 2) {
                nothing = 0;
                if (!idle()) return true;
            }
            continue;
        case Step::Exchanged:
            nothing = 0;
            break;
        }
        // At most one delivery every deliveryIntervalMs: the changes of a pass that ends
        // sooner wait, merged, for a later one.
        const qint64 deliveryNs = qint64(p_.config.deliveryIntervalMs) * 1000000;
        if (passEnded_) {
            passEnded_ = false;
            if (lastReplyNs_ - lastFlushNs_ >= deliveryNs) flush(true, lastReplyNs_);  // read at the end of the exchange
            if (p_.config.passPauseMs > 0) pause();
        } else if (!staged_.isEmpty()) {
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
        {
            std::lock_guard<std::mutex> l(p_.m);
            p_.setStateLocked(LinkState::Connecting, p_.transport->name());
        }
        p_.post();
        if (!p_.transport->open(&error)) {
            if (p_.stopRequested.load()) break;
            {
                std::lock_guard<std::mutex> l(p_.m);
                ++p_.stats.linkLosses;
                p_.setStateLocked(LinkState::Down, error);
            }
            p_.post();
            waitFor(backoffMs);
            backoffMs = std::min<qint64>(2 * backoffMs, p_.config.reconnectMaxMs);
            continue;
        }
        {
            std::lock_guard<std::mutex> l(p_.m);
            ++p_.stats.connects;
            p_.setStateLocked(LinkState::Up, p_.transport->name());
        }
        p_.post();
        backoffMs = p_.config.reconnectMinMs;
        const bool stopped = runUp(&error);
        p_.transport->close();
        if (stopped || p_.stopRequested.load()) break;
        {
            std::lock_guard<std::mutex> l(p_.m);
            ++p_.stats.linkLosses;
            p_.setStateLocked(LinkState::Down, error);
        }
        p_.post();
        flush(false, steadyNs());
        waitFor(backoffMs);
        backoffMs = std::min<qint64>(2 * backoffMs, p_.config.reconnectMaxMs);
    }
    p_.transport->close();
    flush(false, steadyNs());
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    {
        std::lock_guard<std::mutex> l(p_.m);
        p_.ledger.detach();
        p_.moveReportsLocked();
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

// The callback that start() registers with the driver.
HostCallback groupCallbackFunction() { return &groupCallback; }

}  // namespace kavrel
