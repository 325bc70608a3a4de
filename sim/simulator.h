// The simulator as one object: the plant, the fault plan and the log, safe to share between
// the threads that serve links and the threads that look at the registers. A stream
// session cuts the bytes of one link into requests.
#ifndef KAVREL_SIMULATOR_H
#define KAVREL_SIMULATOR_H

#include "sim_core.h"

#include <QtCore/QIODevice>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

#include <functional>

namespace kavsim {

struct SimStats {
    qint64 requests = 0;     // complete requests handled
    qint64 unanswered = 0;   // requests that got no reply because they made no sense
    qint64 skippedBytes = 0; // bytes that started no request, and incomplete requests given up
    qint64 faults[FaultKinds] = {};  // by Delivery::Fault
    qint64 writes = 0;       // write requests stored
    qint64 connections = 0;      // TCP connections accepted
    qint64 droppedPartials = 0;  // incomplete requests given up (silence, or the link ended)
    qint64 mostHeldBytes = 0;    // the most reply bytes held for one link at a time
    qint64 stalledLinks = 0;     // links that took none of their replies for the write time-out
    qint64 suppressedLines = 0;  // log lines held back by the rate limit
};

class Simulator {
public:
    using Log = std::function<void(const QString&)>;

    explicit Simulator(const QVector<int>& stations = {1}, const FaultRates& faults = FaultRates());

    // Where the simulator says what happens on its links: requests it drops and why,
    // connects and disconnects (and, with trace on, every request and reply). Lines about
    // traffic are rate limited, so that a stream of garbage cannot flood the log; a line
    // after a suppressed stretch says how many were held back. The log is called from the
    // threads that serve links. No log: silence.
    void setLog(Log log) { log_ = std::move(log); }
    void setTrace(bool on) { trace_ = on; }
    // A line that always goes out.
    void log(const QString& line) const {
        if (log_) log_(line);
    }
    // A line about traffic, made only when the rate limit lets it go out.
    template <typename MakeLine>
    void logEvent(MakeLine makeLine) {
        if (!log_) return;
        qint64 suppressed = 0;
        if (!admitEvent(&suppressed)) return;
        if (suppressed) log_(suppressedLine(suppressed));
        log_(makeLine());
    }
    // Reports the lines still held back by the rate limit (when the simulator stops).
    void flushLog();

    // Answers one complete request and applies the fault switches to the reply. A request it
    // cannot answer gives a delivery without bytes, and a line on the log. The stale fault
    // sends the simulator's last reply again.
    Delivery handle(const QByteArray& request);
    // The same for one link: `previousReply` holds the link's last reply (what the stale
    // fault sends again) and is updated while a fault is switched on.
    Delivery handle(const QByteArray& request, QByteArray* previousReply);
    // The same into `reply` (ReplyLength bytes), which allocates nothing while no fault is
    // switched on: true when the reply goes out as it is, at once and whole; false when `d`
    // says what goes out instead (a fault, or nothing).
    bool answer(const char* request, int size, QByteArray* previousReply, char* reply, Delivery* d);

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
    void setBit(int station, int area, int address, bool on);

    // Loads a preset file (see RegisterValue for its lines). Either every line is good and
    // every value is set, or nothing changes and `error` says "FILE:LINE: what is wrong".
    bool loadPreset(const QString& path, QString* error);
    // The same from an open device; `name` stands for it in the messages.
    bool loadPreset(QIODevice& in, const QString& name, QString* error);
    // Every station's registers in the same line format (dumpRegisters).
    QByteArray dump();
    // Writes the dump to `path` (whole or not at all). False with a message.
    bool writeDump(const QString& path, QString* error);

    SimStats stats();
    void noteSkipped(int bytes);
    void noteDroppedPartial(int bytes);
    void noteConnection();
    void noteHeld(qint64 bytes);
    void noteStalled();

private:
    bool admitEvent(qint64* suppressed);
    QString suppressedLine(qint64 count) const;

    QMutex mutex_;
    Plant plant_;
    FaultPlan faults_;
    const bool faultsOn_;
    SimStats stats_;
    QByteArray lastReply_;  // for handle() without a link of its own
    Log log_;
    bool trace_ = false;
    QMutex logMutex_;
    LogLimiter limiter_;
};

// The bytes of one link, cut into requests by their first bytes.
class StreamSession {
public:
    explicit StreamSession(Simulator& sim) : sim_(sim) {}

    // Takes received bytes; returns the deliveries of the requests they completed, in order.
    QVector<Delivery> feed(const QByteArray& bytes);
    // The same for bytes in the caller's buffer; the deliveries are appended to `out`.
    void feed(const char* data, int size, QVector<Delivery>* out);
    // The same for a server: the bytes that go out at once in one piece (every reply while
    // no fault is switched on) are appended to `now`, in their order; the deliveries due
    // later or in pieces to `later`.
    void feed(const char* data, int size, QByteArray* now, QVector<Delivery>* later);

    // Bytes of a request not yet complete.
    int pendingBytes() const { return buffer_.size(); }
    // Gives up on an incomplete request (after a silence on the link), saying so on the log.
    void dropPartial(int silenceMs);
    // Gives up on an incomplete request because `link` ended, saying so on the log.
    void dropPartialAtClose(const QString& link);
    // Requests answered on this link.
    qint64 requests() const { return requests_; }
    // Called with each complete request as it is cut, before it is answered (a capture of
    // the link sees the requests as the simulator does).
    void setRequestSeen(std::function<void(const char* data, int size)> seen) { requestSeen_ = std::move(seen); }

private:
    int consume(const char* data, int size, QByteArray* now, QVector<Delivery>* later);
    void drop(const QString& why);

    Simulator& sim_;
    QByteArray buffer_;
    QByteArray lastReply_;
    qint64 requests_ = 0;
    std::function<void(const char*, int)> requestSeen_;
};

}  // namespace kavsim

#endif
