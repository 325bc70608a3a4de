/*
 * Runs a simulated plant for the links that talk to it: bytes go in, replies and their faults come
 * out, and statistics and rate-limited log events are kept on the side. A StreamSession cuts one
 * link's byte stream into requests, keeps an unfinished tail for the next feed, and passes each
 * whole request to Simulator::answer. That call works on the plant, the fault plan and the
 * statistics under `mutex_`, while the log limiter has its own `logMutex_`; the functions here
 * release one before they take the other. Ticks, register access, presets and dumps go through the
 * same `mutex_`, so they fall between requests and not inside one.
 */
#include "simulator.h"

#include <QtCore/QFile>
#include <QtCore/QSaveFile>

#include <algorithm>
#include <chrono>

namespace kavsim {

namespace {

QString hex(const QByteArray& b) { return QString::fromLatin1(b.toHex(' ').toUpper()); }

// A steady clock, so that setting the system time neither starves nor floods the log limiter.
qint64 steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool isBlock(Request::Kind kind) { return kind == Request::BlockRead || kind == Request::BlockWrite; }

// A reply that goes out as it is: at once, in one piece.
Delivery plainDelivery(const char* reply) {
    // Shared, so that the delivery allocates nothing more than its bytes.
    static const QVector<int> whole{ReplyLength};
    Delivery d;
    d.bytes = QByteArray(reply, ReplyLength);
    d.pieces = whole;
    return d;
}

}  // namespace

Simulator::Simulator(const QVector<int>& stations, const FaultRates& faults)
    : plant_(stations), faults_(faults), faultsOn_(faults.any()) {}

// The suppressed count is taken only when a line may go out. After a refusal it stays in the
// limiter and keeps growing until a later line can report it.
bool Simulator::admitEvent(qint64* suppressed) {
    QMutexLocker locker(&logMutex_);
    if (!limiter_.allow(steadyMs())) return false;
    *suppressed = limiter_.takeSuppressed();
    return true;
}

QString Simulator::suppressedLine(qint64 count) const {
    return QStringLiteral("%1 line(s) about traffic suppressed (at most %2 a second go to the log)")
        .arg(count).arg(limiter_.perSecond());
}

// Reports lines still counted as suppressed when no further event has come to carry the number. It
// does not ask the limiter for permission, and writes nothing when the count is zero.
void Simulator::flushLog() {
    qint64 suppressed = 0;
    {
        QMutexLocker locker(&logMutex_);
        suppressed = limiter_.takeSuppressed();
    }
    if (suppressed) log(suppressedLine(suppressed));
}

Delivery Simulator::handle(const QByteArray& request) { return handle(request, &lastReply_); }

// When `answer` returns true the reply lies in the local array and is wrapped here; otherwise `d`
// already holds the outcome, either a faulted reply or an empty delivery for a request without an
// answer.
Delivery Simulator::handle(const QByteArray& request, QByteArray* previousReply) {
    char reply[ReplyLength];
    Delivery d;
    return answer(request.constData(), request.size(), previousReply, reply, &d) ? plainDelivery(reply) : d;
}

// Returns true when `reply` is to go out unchanged, and false when `d` says what to send instead,
// which may be nothing. With the fault switches off `d` is not written on success, so callers pass
// a fresh one, whose fault is None.
bool Simulator::answer(const char* request, int size, QByteArray* previousReply, char* reply, Delivery* d) {
    QMutexLocker locker(&mutex_);
    ++stats_.requests;
    Request r;
    QString reason;
    if (!answerRequest(plant_, request, size, &r, reply, &reason)) {
        ++stats_.unanswered;
        locker.unlock();
        logEvent([&] { return QStringLiteral("no reply to %1: %2").arg(hexShort(request, size), reason); });
        *d = Delivery();
        return false;
    }
    if (r.kind == Request::BlockWrite || r.kind == Request::DescriptorWrite) ++stats_.writes;
    if (faultsOn_) {
        // The right reply is remembered even when the fault drops or alters it, so a later stale
        // fault repeats what the plant answered and not what the link saw. Unanswered requests
        // leave the remembered reply alone.
        const QByteArray bytes(reply, ReplyLength);
        ReplyContext context;
        context.block = isBlock(r.kind);
        context.previous = *previousReply;
        // Reads `plant_` and the local `r` without locking, so it may be called only during
        // `deliver`, while `mutex_` is held.
        context.other = [this, &r](quint64 pick) { return answerOther(plant_, r, pick); };
        *d = faults_.deliver(bytes, context);
        *previousReply = bytes;
    }
    // Replies without a fault count under None, and unanswered requests have returned above.
    // `requests` therefore equals `unanswered` plus the sum of `faults`.
    ++stats_.faults[d->fault];
    locker.unlock();
    if (trace_) {
        log(QStringLiteral("%1 <- %2").arg(describeRequest(QByteArray::fromRawData(request, size)), hex(QByteArray::fromRawData(request, size))));
        if (d->fault != Delivery::None)
            log(QStringLiteral("fault %1: %2").arg(QLatin1String(faultName(d->fault)), hex(d->bytes)));
        else
            log(QStringLiteral("reply -> %1").arg(hex(QByteArray::fromRawData(reply, ReplyLength))));
    }
    return d->fault == Delivery::None;
}

void Simulator::tick() {
    QMutexLocker locker(&mutex_);
    tickPlant(plant_);
}

// An unknown station reads as 0. Area and address index the station's array directly, so the
// caller must keep them within AreaCount and areaSize.
quint16 Simulator::word(int station, int area, int address) {
    QMutexLocker locker(&mutex_);
    const Station* s = plant_.station(station);
    return s ? s->word(area, address) : 0;
}

bool Simulator::bit(int station, int area, int address) {
    QMutexLocker locker(&mutex_);
    const Station* s = plant_.station(station);
    return s && s->bit(area, address);
}

void Simulator::setWord(int station, int area, int address, quint16 value) {
    QMutexLocker locker(&mutex_);
    if (Station* s = plant_.station(station)) s->setWord(area, address, value);
}

void Simulator::setBit(int station, int area, int address, bool on) {
    QMutexLocker locker(&mutex_);
    if (Station* s = plant_.station(station)) s->setBit(area, address, on);
}

bool Simulator::loadPreset(const QString& path, QString* error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the preset file %1: %2").arg(path, f.errorString());
        return false;
    }
    return loadPreset(f, path, error);
}

bool Simulator::loadPreset(QIODevice& in, const QString& name, QString* error) {
    // The values go into a copy of the plant, which takes the place of the plant only when
    // every line is good. The copy has the plant's fixed size, however long the file is.
    Plant staged = withPlant([](const Plant& p) { return p; });
    int lineNumber = 0;
    auto fail = [&](const QString& what) {
        *error = QStringLiteral("%1:%2: %3").arg(name).arg(lineNumber).arg(what);
        return false;
    };
    for (;;) {
        // Two bytes over the limit are enough to tell a full line from one too long: 1024
        // characters and a newline make 1025 bytes and pass, one character more makes 1026 and
        // fails.
        const QByteArray line = in.readLine(maxRegisterLineLength + 2);
        // A blank line still holds its newline, so an empty result means the end of the input or a
        // failed read; the check after the loop tells these apart for files.
        if (line.isEmpty()) break;
        ++lineNumber;
        if (line.size() > maxRegisterLineLength + 1 || (!line.endsWith('\n') && !in.atEnd()))
            return fail(QStringLiteral("a line longer than %1 characters").arg(maxRegisterLineLength));
        RegisterValue v;
        QString why;
        const int got = parseRegisterLine(line, staged, &v, &why);
        if (got < 0) return fail(why);
        if (got > 0) applyRegister(staged, v);
    }
    const auto* file = qobject_cast<const QFileDevice*>(&in);
    if (file && file->error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read the preset file %1: %2").arg(name, in.errorString());
        return false;
    }
    QMutexLocker locker(&mutex_);
    // Only the stations' registers are taken over; the plant's tick count and block station stay
    // as they are.
    for (auto it = staged.stations.cbegin(); it != staged.stations.cend(); ++it)
        if (Station* s = plant_.station(it.key())) *s = it.value();
    return true;
}

QByteArray Simulator::dump() {
    QMutexLocker locker(&mutex_);
    return dumpRegisters(plant_);
}

bool Simulator::writeDump(const QString& path, QString* error) {
    // QSaveFile replaces the target only at `commit`, so a failed open or a short write leaves an
    // earlier dump intact.
    QSaveFile f(path);
    const QByteArray text = dump();
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size() || !f.commit()) {
        *error = QStringLiteral("cannot write the dump file %1: %2").arg(path, f.errorString());
        return false;
    }
    return true;
}

SimStats Simulator::stats() {
    QMutexLocker locker(&mutex_);
    SimStats s = stats_;
    locker.unlock();
    QMutexLocker logLocker(&logMutex_);
    s.suppressedLines = limiter_.suppressedTotal();
    return s;
}

void Simulator::noteSkipped(int bytes) {
    QMutexLocker locker(&mutex_);
    stats_.skippedBytes += bytes;
}

void Simulator::noteDroppedPartial(int bytes) {
    QMutexLocker locker(&mutex_);
    stats_.skippedBytes += bytes;
    ++stats_.droppedPartials;
}

void Simulator::noteConnection() {
    QMutexLocker locker(&mutex_);
    ++stats_.connections;
}

// Keeps the highest value reported, not a sum.
void Simulator::noteHeld(qint64 bytes) {
    QMutexLocker locker(&mutex_);
    stats_.mostHeldBytes = std::max(stats_.mostHeldBytes, bytes);
}

void Simulator::noteStalled() {
    QMutexLocker locker(&mutex_);
    ++stats_.stalledLinks;
}

QVector<Delivery> StreamSession::feed(const QByteArray& bytes) {
    QVector<Delivery> out;
    feed(bytes.constData(), bytes.size(), &out);
    return out;
}

void StreamSession::feed(const char* data, int size, QVector<Delivery>* out) { feed(data, size, nullptr, out); }

// With `now` null every request adds one entry to `later`, an empty one if it gets no reply. With
// `now` set, bytes that can leave at once are joined there and only delayed or split replies go to
// `later`.
void StreamSession::feed(const char* data, int size, QByteArray* now, QVector<Delivery>* later) {
    if (size <= 0) return;
    if (buffer_.isEmpty()) {
        // The usual case: whole requests in the bytes just read, cut where they lie.
        const int used = consume(data, size, now, later);
        if (used < size) buffer_.append(data + used, size - used);
        return;
    }
    buffer_.append(data, size);
    // `consume` reads straight from the buffer, so the used bytes are removed only after it
    // returns. A 6-byte block read that arrives as 4 and 2 bytes is kept at first, then answered
    // whole, and the buffer is empty again.
    buffer_.remove(0, consume(buffer_.constData(), buffer_.size(), now, later));
}

int StreamSession::consume(const char* data, int size, QByteArray* now, QVector<Delivery>* later) {
    int start = 0;
    int skipped = 0;
    QString why;
    while (start < size) {
        const FrameProbe p = probeRequest(data + start, size - start);
        if (p.status == FrameProbe::NeedMore) break;
        if (p.status == FrameProbe::Garbage) {
            // Garbage is passed over one byte at a time until a request can start. The first
            // reason is kept, and a single event after the loop covers all bytes skipped in this
            // call.
            if (!skipped) why = p.reason;
            ++skipped;
            ++start;
            continue;
        }
        if (requestSeen_) requestSeen_(data + start, p.length);
        char reply[ReplyLength];
        Delivery d;
        const bool asItIs = sim_.answer(data + start, p.length, &lastReply_, reply, &d);
        if (now && asItIs)
            now->append(reply, ReplyLength);
        else if (now && d.delayMs == 0 && d.pieces.size() <= 1)
            now->append(d.bytes);  // a fault that changes only the bytes (none for a drop)
        else
            later->append(asItIs ? plainDelivery(reply) : d);
        ++requests_;
        start += p.length;
    }
    if (skipped) {
        sim_.noteSkipped(skipped);
        sim_.logEvent([&] { return QStringLiteral("skipped %1 byte(s) that start no request: %2").arg(skipped).arg(why); });
    }
    return start;
}

void StreamSession::drop(const QString& why) {
    // Copied before the buffer is cleared, because the count and the log text still need the
    // bytes.
    const QByteArray partial = buffer_;
    buffer_.clear();
    sim_.noteDroppedPartial(partial.size());
    sim_.logEvent([&] {
        return QStringLiteral("no reply to %1: incomplete request, %2").arg(hexShort(partial.constData(), partial.size()), why);
    });
}

void StreamSession::dropPartial(int silenceMs) {
    if (buffer_.isEmpty()) return;
    drop(QStringLiteral("nothing more came for %1 ms").arg(silenceMs));
}

void StreamSession::dropPartialAtClose(const QString& link) {
    if (buffer_.isEmpty()) return;
    drop(QStringLiteral("%1 ended before the rest came").arg(link));
}

}  // namespace kavsim
