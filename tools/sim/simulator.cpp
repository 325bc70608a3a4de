/*
 * Turns the bytes of a link into replies. A session's feed() buffers them, cuts out complete
 * requests and passes each to handle(), which answers from the plant and then lets the fault plan
 * alter the reply. The plant, the fault plan and the counters are used under one mutex, so ticks,
 * register access and requests from several threads take turns.
 */
#include "simulator.h"

namespace kavsim {

namespace {
QString hex(const QByteArray& b) { return QString::fromLatin1(b.toHex(' ').toUpper()); }
}  // namespace

Simulator::Simulator(const QVector<int>& stations, const FaultRates& faults)
    : plant_(stations), faults_(faults) {}

Delivery Simulator::handle(const QByteArray& request) {
    QMutexLocker locker(&mutex_);
    ++stats_.requests;
    const Answer a = answerRequest(plant_, request);
    if (a.reply.isEmpty()) {
        // Such a request has already been counted in `requests`, and it returns before the fault
        // plan sees it, so no fault is counted for it.
        ++stats_.unanswered;
        locker.unlock();
        log(QStringLiteral("no reply to %1: %2").arg(hex(request), a.reason));
        return Delivery();
    }
    if (a.request.kind == Request::BlockWrite || a.request.kind == Request::DescriptorWrite) ++stats_.writes;
    Delivery d = faults_.deliver(a.reply);
    ++stats_.faults[d.fault];
    // Unlocked before logging because the mutex is not recursive: a log callback that asks for
    // stats() would deadlock.
    locker.unlock();
    if (trace_) {
        log(QStringLiteral("%1 <- %2").arg(describeRequest(request), hex(request)));
        if (d.fault != Delivery::None)
            log(QStringLiteral("fault %1: %2").arg(QLatin1String(faultName(d.fault)), hex(d.bytes)));
        else
            log(QStringLiteral("reply -> %1").arg(hex(d.bytes)));
    }
    return d;
}

void Simulator::tick() {
    QMutexLocker locker(&mutex_);
    tickPlant(plant_);
}

quint16 Simulator::word(int station, int area, int address) {
    QMutexLocker locker(&mutex_);
    const Station* s = plant_.station(station);
    // An unknown station reads as 0, just like a word that holds 0.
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

SimStats Simulator::stats() {
    QMutexLocker locker(&mutex_);
    return stats_;
}

void Simulator::noteSkipped(int bytes) {
    QMutexLocker locker(&mutex_);
    stats_.skippedBytes += bytes;
}

QVector<Delivery> StreamSession::feed(const QByteArray& bytes) {
    QVector<Delivery> out;
    buffer_.append(bytes);
    int start = 0;
    int skipped = 0;
    QString why;
    while (start < buffer_.size()) {
        const FrameProbe p = probeRequest(buffer_.constData() + start, buffer_.size() - start);
        if (p.status == FrameProbe::NeedMore) break;
        // Drops one byte and probes again from the next. Two stray bytes before an 8-byte request
        // move `start` 0, 1, 2, 10, with `skipped` at 2 and the first reason kept for the log.
        if (p.status == FrameProbe::Garbage) {
            if (!skipped) why = p.reason;
            ++skipped;
            ++start;
            continue;
        }
        out.append(sim_.handle(buffer_.mid(start, p.length)));
        start += p.length;
    }
    // What is left is an incomplete request, which the next call continues.
    buffer_.remove(0, start);
    if (skipped) {
        sim_.noteSkipped(skipped);
        sim_.log(QStringLiteral("skipped %1 byte(s) that start no request: %2").arg(skipped).arg(why));
    }
    return out;
}

void StreamSession::dropPartial(int silenceMs) {
    if (buffer_.isEmpty()) return;
    sim_.log(QStringLiteral("no reply to %1: incomplete request, nothing more came for %2 ms")
                 .arg(hex(buffer_)).arg(silenceMs));
    // Counted as skipped bytes, not as an unanswered request.
    sim_.noteSkipped(buffer_.size());
    buffer_.clear();
}

}  // namespace kavsim
