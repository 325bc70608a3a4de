// The links kavrel-poll drives: TCP, a serial device, or the simulator in this process.
// Each sends one request and collects its reply under the host's time-out.
#ifndef KAVREL_POLL_TRANSPORT_H
#define KAVREL_POLL_TRANSPORT_H

#include "simulator.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <chrono>
#include <memory>

QT_BEGIN_NAMESPACE
class QSerialPort;
QT_END_NAMESPACE

namespace kpoll {

struct Reception {
    int pieces = 0;         // reads that brought bytes
    qint64 elapsedNs = 0;   // from the end of the send to the last byte, or to the time-out
    bool timedOut = false;  // fewer bytes than expected came in time
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual QString name() const = 0;
    // Opens the link; false with a message.
    virtual bool open(QString* error) = 0;
    // Sends one request. Bytes left over from an earlier exchange (a reply that came late
    // or too long) are thrown away first. False with a message when the link is lost.
    virtual bool send(const QByteArray& request, QString* error) = 0;
    // Collects up to `expected` bytes of the reply, waiting at most `timeoutMs` after the
    // send. False with a message when the link is lost.
    virtual bool receive(QByteArray* reply, int expected, int timeoutMs, Reception* info, QString* error) = 0;

    qint64 discardedBytes() const { return discarded_; }

protected:
    using Clock = std::chrono::steady_clock;
    qint64 discarded_ = 0;
};

// TCP over a plain socket: one send and one receive call per exchange, nothing else on the
// road of a reply.
class TcpTransport : public Transport {
public:
    TcpTransport(const QString& host, quint16 port);
    ~TcpTransport() override;
    QString name() const override;
    bool open(QString* error) override;
    bool send(const QByteArray& request, QString* error) override;
    bool receive(QByteArray* reply, int expected, int timeoutMs, Reception* info, QString* error) override;

private:
    bool lost(const QString& why, QString* error) const;
    bool setReceiveTimeout(qint64 ns);
    QString host_;
    quint16 port_;
    int fd_ = -1;
    qint64 receiveTimeoutNs_ = -1;  // as last set on the socket
    Clock::time_point sent_;
    bool unclean_ = false;  // the last exchange may have left bytes behind
};

class SerialTransport : public Transport {
public:
    SerialTransport(const QString& device, qint32 baud);
    ~SerialTransport() override;
    QString name() const override;
    bool open(QString* error) override;
    bool send(const QByteArray& request, QString* error) override;
    bool receive(QByteArray* reply, int expected, int timeoutMs, Reception* info, QString* error) override;

private:
    QString device_;
    qint32 baud_;
    std::unique_ptr<QSerialPort> port_;
    Clock::time_point sent_;
    bool unclean_ = false;
};

// The simulator in this process. Time on this link is simulated: a reply due later than
// the time-out counts as timed out at once (and is thrown away before the next send), so
// faults cost no waiting. The process ticks with the wall clock.
class SimTransport : public Transport {
public:
    SimTransport(const QVector<int>& stations, const kavsim::FaultRates& faults, int tickMs);
    QString name() const override;
    bool open(QString*) override { return true; }
    bool send(const QByteArray& request, QString* error) override;
    bool receive(QByteArray* reply, int expected, int timeoutMs, Reception* info, QString* error) override;

    kavsim::Simulator& simulator() { return sim_; }

private:
    kavsim::Simulator sim_;
    kavsim::StreamSession session_;
    QVector<kavsim::Delivery> due_;
    int tickMs_;
    Clock::time_point start_;
    qint64 ticksDone_ = 0;
    Clock::time_point sent_;
};

}  // namespace kpoll

#endif
