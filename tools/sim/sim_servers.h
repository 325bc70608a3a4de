// The simulator's links: a TCP server and a serial device, each driven by a Qt event loop,
// and a thread that runs one of them (for hosts that want the simulator in their own
// process, such as tests and benchmarks).
#ifndef KAVREL_SIM_SERVERS_H
#define KAVREL_SIM_SERVERS_H

#include "simulator.h"

#include <QtCore/QSemaphore>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#include <memory>

QT_BEGIN_NAMESPACE
class QIODevice;
class QSerialPort;
QT_END_NAMESPACE

namespace kavsim {

// An incomplete request is given up after this much silence on the link.
constexpr int defaultSilenceMs = 50;

// Writes a delivery to `device`: at once, or later and in pieces as its faults say. Pieces
// still waiting are dropped when the device goes away.
void sendDelivery(QIODevice* device, const Delivery& d);

class SimTcpServer {
public:
    explicit SimTcpServer(Simulator& sim, int silenceMs = defaultSilenceMs);
    ~SimTcpServer();
    bool listen(const QHostAddress& address, quint16 port, QString* error);
    quint16 port() const { return server_.serverPort(); }
    int connections() const { return connections_; }

private:
    void accept();
    Simulator& sim_;
    int silenceMs_;
    QTcpServer server_;
    int connections_ = 0;
};

class SimSerialServer {
public:
    explicit SimSerialServer(Simulator& sim, int silenceMs = defaultSilenceMs);
    ~SimSerialServer();
    bool open(const QString& device, qint32 baud, QString* error);

private:
    Simulator& sim_;
    int silenceMs_;
    std::unique_ptr<QSerialPort> port_;
    std::unique_ptr<StreamSession> session_;
    QTimer silence_;
};

// Runs the process of `sim` on a timer: one tick every `periodMs`.
class ProcessClock {
public:
    ProcessClock(Simulator& sim, int periodMs);

private:
    QTimer timer_;
};

// A TCP or serial server on a thread of its own, with its own event loop.
class SimServerThread : public QThread {
public:
    struct Link {
        QString tcpHost = QStringLiteral("127.0.0.1");
        quint16 tcpPort = 0;   // 0: an ephemeral port
        QString serialDevice;  // set: serve this device instead of TCP
        qint32 baud = 115200;
        int tickMs = 0;        // 0: no process
    };

    SimServerThread(Simulator& sim, const Link& link);
    ~SimServerThread() override;

    // Starts the thread and waits until the server listens. False with a message otherwise.
    bool startServing(QString* error);
    quint16 port() const { return port_; }
    void stop();

protected:
    void run() override;

private:
    Simulator& sim_;
    Link link_;
    QSemaphore ready_;
    QString error_;
    quint16 port_ = 0;
};

}  // namespace kavsim

#endif
