// The simulator's links: a TCP server and a serial device, each link served by a thread of
// its own that blocks on it, so that a request costs one read and its reply one write, with
// nothing else on the road; and a thread that runs a server with its own event loop (for
// hosts that want the simulator in their own process, such as tests and benchmarks).
#ifndef KAVREL_SIM_SERVERS_H
#define KAVREL_SIM_SERVERS_H

#include "simulator.h"

#include <QtCore/QSemaphore>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

QT_BEGIN_NAMESPACE
class QIODevice;
QT_END_NAMESPACE

namespace kavsim {

// An incomplete request is given up after this much silence on the link.
constexpr int defaultSilenceMs = 50;

// An idle connection is closed after this long without a complete request.
constexpr int defaultIdleTimeoutMs = 30000;

// Sees the frames of every link, on the thread that serves the link. This is where a capture
// file hooks in.
class FrameTap {
public:
    virtual ~FrameTap() = default;
    // A complete request, as the link's session cut it from the bytes read (bytes that start
    // no request are left out), before it is answered.
    virtual void request(const QString& link, const char* data, int size) = 0;
    // A reply frame once the link has taken its last byte: 64 bytes, or fewer when a fault cut
    // it short. `request` is the request whose answer it went out with (a stale fault sends the
    // previous reply with it). Frames that never went out (the link closed) are not seen.
    virtual void reply(const QString& link, const QByteArray& frame, const QByteArray& request) = 0;
};

// Data bits, parity, stop bits and flow control of a serial device. The defaults are 8N1
// without flow control.
struct SerialFraming {
    enum Parity { NoParity, EvenParity, OddParity };
    enum Flow { NoFlow, HardwareFlow, SoftwareFlow };
    int dataBits = 8;  // 5 to 8
    Parity parity = NoParity;
    int stopBits = 1;  // 1 or 2
    Flow flow = NoFlow;

    // "8N1, no flow control"
    QString text() const;
    // The bits a UART sends for one byte: the start bit, the data bits, the parity bit, the
    // stop bits.
    int bitsPerByte() const { return 1 + dataBits + (parity == NoParity ? 0 : 1) + stopBits; }
};

// How the servers treat their links.
struct ServerSettings {
    int silenceMs = defaultSilenceMs;
    // Replies held for one link (due, or waiting for a fault's delay) above which the link is
    // not read until it takes some: a client that sends without reading holds at most this
    // much here, besides what the kernel holds.
    int maxHeldBytes = 64 * 1024;
    // A link that takes none of its replies for this long is closed (TCP), or its replies
    // are thrown away (serial: a line held by flow control).
    int writeTimeoutMs = 5000;
    // A TCP connection that has sent no complete request for this long is closed (0: never).
    int idleTimeoutMs = defaultIdleTimeoutMs;
    // TCP connections served at once (a thread each); more are refused.
    int maxConnections = 64;
    // A line at this many baud with `lineFraming` (0: none): the bytes a client sends count as
    // crossing it at that rate, and each reply byte goes out when a UART at that rate would
    // have sent it, a reply after the one before it. Over TCP and serial devices alike.
    qint32 lineRate = 0;
    SerialFraming lineFraming;
    // Time from a request's last byte to its reply's first, in ms.
    int turnaroundMs = 0;
    FrameTap* tap = nullptr;  // not owned; null: none
};

// The standard baud rates that a serial device is set to.
bool isStandardBaud(qint32 baud);
QString standardBauds();

// Writes a delivery to `device`: at once, or later and in pieces as its faults say. Pieces
// still waiting are dropped when the device goes away. (For hosts that serve a Qt device of
// their own; the servers below write to their links directly.)
void sendDelivery(QIODevice* device, const Delivery& d);

class SimTcpServer {
public:
    explicit SimTcpServer(Simulator& sim, int silenceMs = defaultSilenceMs);
    SimTcpServer(Simulator& sim, const ServerSettings& settings);
    // Closes every connection and waits for the threads that serve them.
    ~SimTcpServer();
    bool listen(const QHostAddress& address, quint16 port, QString* error);
    quint16 port() const;
    int connections() const { return connections_; }  // accepted so far
    int openConnections() const { return open_; }

private:
    class Listener;
    struct Connection;
    void accept(qintptr descriptor);
    void reap();

    Simulator& sim_;
    ServerSettings settings_;
    std::unique_ptr<Listener> server_;
    std::list<std::unique_ptr<Connection>> links_;  // used on the thread that accepts
    std::atomic<int> connections_{0};
    std::atomic<int> open_{0};
};

class SimSerialServer {
public:
    explicit SimSerialServer(Simulator& sim, int silenceMs = defaultSilenceMs);
    SimSerialServer(Simulator& sim, const ServerSettings& settings);
    // Stops serving (within a tenth of a second) and closes the device.
    ~SimSerialServer();
    bool open(const QString& device, qint32 baud, QString* error);
    // Opens and sets up the device (raw bytes, a standard baud rate, the framing) and starts
    // serving it. False with a message when the device cannot be opened or set up.
    bool open(const QString& device, qint32 baud, const SerialFraming& framing, QString* error);
    // Called, on the serving thread, when the device fails or hangs up while it is served.
    void setOnLost(std::function<void(const QString&)> onLost) { onLost_ = std::move(onLost); }
    // The framing the device took, read back after setting it up: a driver may keep what its
    // hardware does (a pseudo-terminal is always 8 bits without parity), which the log says.
    SerialFraming framing() const { return taken_; }

private:
    struct Device;
    Simulator& sim_;
    ServerSettings settings_;
    SerialFraming taken_;
    std::unique_ptr<Device> device_;
    std::function<void(const QString&)> onLost_;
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
        SerialFraming framing;
        ServerSettings settings;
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
