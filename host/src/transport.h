// The links a Link drives: TCP, a serial device, or the simulator in this process. Each
// sends one request and collects what comes back under the reply time-out, with blocking
// I/O on the exchange thread.
#ifndef KAVREL_HOST_TRANSPORT_H
#define KAVREL_HOST_TRANSPORT_H

#include "kavrel_host.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <chrono>
#include <memory>

namespace kavrel {

inline qint64 steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Reception {
    int pieces = 0;          // reads that brought bytes
    qint64 receivedNs = 0;   // steady time of the last byte, or of the time-out
    bool timedOut = false;   // fewer bytes than expected came in time
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual QString name() const = 0;
    // Opens the link; false with a message. wake() from another thread cuts a wait short.
    virtual bool open(QString* error) = 0;
    virtual void close() = 0;
    virtual void wake() {}
    // Throws away bytes already waiting on the link; false when the link is lost.
    virtual bool drain(qint64* discarded, QString* error) = 0;
    // Sends one request; false with a message when the link is lost. `sentNs` is set to the
    // steady time just before the bytes go out.
    virtual bool send(const QByteArray& request, qint64* sentNs, QString* error) = 0;
    // Appends to `buffer` until it holds at least `expected` bytes or the time runs out at
    // `deadlineNs`. What comes with the last read is kept too, up to `room` bytes in all, so
    // that a surplus shows. False with a message when the link is lost.
    virtual bool receive(QByteArray* buffer, int expected, int room, qint64 deadlineNs, Reception* info,
                         QString* error) = 0;
};

std::unique_ptr<Transport> makeTcpTransport(const QString& host, quint16 port, int connectTimeoutMs);
std::unique_ptr<Transport> makeSerialTransport(const SerialSettings& settings);
// The simulator in this process (null when the library was built without it). Time is
// simulated: a reply due after the time-out counts as timed out at once and is thrown away
// before the next send.
std::unique_ptr<Transport> makeSimulatorTransport(const QVector<int>& stations, const QString& faults, int tickMs,
                                                  kavsim::Simulator** simulator, QString* error);

}  // namespace kavrel

#endif
