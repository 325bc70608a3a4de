// The simulator as one object: the plant, the fault plan and the log, safe to share between
// the thread that serves a link and the threads that look at the registers. A stream
// session cuts the bytes of one link into requests.
#ifndef KAVREL_SIMULATOR_H
#define KAVREL_SIMULATOR_H

#include "sim_core.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

#include <functional>

namespace kavsim {

struct SimStats {
    qint64 requests = 0;     // complete requests handled
    qint64 unanswered = 0;   // requests that got no reply because they made no sense
    qint64 skippedBytes = 0; // bytes that started no request
    qint64 faults[6] = {};   // by Delivery::Fault
    qint64 writes = 0;       // write requests stored
};

class Simulator {
public:
    using Log = std::function<void(const QString&)>;

    explicit Simulator(const QVector<int>& stations = {1}, const FaultRates& faults = FaultRates());

    // Where the simulator says why a request went unanswered (and, with trace on, what it
    // answered). No log: silence.
    void setLog(Log log) { log_ = std::move(log); }
    void setTrace(bool on) { trace_ = on; }
    void log(const QString& line) const {
        if (log_) log_(line);
    }

    // Answers one complete request and applies the fault switches to the reply. A request it
    // cannot answer gives a delivery without bytes, and a line on the log.
    Delivery handle(const QByteArray& request);

    // One step of the process (counters, ramp, heartbeat).
    void tick();

    // Runs `f` on the plant under the simulator's lock.
    template <typename F>
    auto withPlant(F f) {
        QMutexLocker locker(&mutex_);
        return f(plant_);
    }
    quint16 word(int station, int area, int address);
    bool bit(int station, int area, int address);
    void setWord(int station, int area, int address, quint16 value);

    SimStats stats();
    void noteSkipped(int bytes);

private:
    QMutex mutex_;
    Plant plant_;
    FaultPlan faults_;
    SimStats stats_;
    Log log_;
    bool trace_ = false;
};

// The bytes of one link, cut into requests by their first bytes.
class StreamSession {
public:
    explicit StreamSession(Simulator& sim) : sim_(sim) {}

    // Takes received bytes; returns the deliveries of the requests they completed, in order.
    QVector<Delivery> feed(const QByteArray& bytes);

    // Bytes of a request not yet complete.
    int pendingBytes() const { return buffer_.size(); }
    // Gives up on an incomplete request (after a silence on the link), saying so on the log.
    void dropPartial(int silenceMs);

private:
    Simulator& sim_;
    QByteArray buffer_;
};

}  // namespace kavsim

#endif
