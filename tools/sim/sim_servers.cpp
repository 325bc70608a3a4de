#include "sim_servers.h"

#include <QtCore/QIODevice>
#include <QtNetwork/QTcpServer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace kavsim {

void sendDelivery(QIODevice* device, const Delivery& d) {
    if (d.bytes.isEmpty()) return;
    if (d.delayMs == 0 && d.pieces.size() == 1) {
        device->write(d.bytes);
        return;
    }
    int offset = 0;
    int delay = d.delayMs;
    for (int size : d.pieces) {
        const QByteArray piece = d.bytes.mid(offset, size);
        offset += size;
        // The device is the timer's context: a piece due after it is gone is never sent.
        QTimer::singleShot(delay, device, [device, piece] { device->write(piece); });
        delay += d.gapMs;
    }
}

namespace {

using Clock = std::chrono::steady_clock;

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

qint64 msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// One link's bytes, as the serving loop sees them.
class Endpoint {
public:
    virtual ~Endpoint() = default;
    virtual QString name() const = 0;
    // Waits for bytes: how many came; 0 when the link ended; -1 with errno (EAGAIN: nothing
    // came for a while, the loop looks at its clock and comes back).
    virtual ssize_t receive(char* buffer, size_t size) = 0;
    // Writes what the link takes now, without waiting: the bytes taken, or -1 with errno
    // (EAGAIN when it takes nothing).
    virtual ssize_t sendNow(const char* data, size_t size) = 0;
    virtual int readFd() const = 0;
    virtual int writeFd() const = 0;
    // The longest wait of the loop (-1: none), for links whose waits cannot be interrupted.
    virtual int longestWaitMs() const { return -1; }
    // A link that takes no replies is closed (TCP) or keeps going without them (serial).
    virtual bool closesWhenStalled() const = 0;
};

class TcpEndpoint : public Endpoint {
public:
    TcpEndpoint(int fd, const QString& peer) : fd_(fd), peer_(peer) {}
    ~TcpEndpoint() override { close(); }
    QString name() const override { return peer_; }
    ssize_t receive(char* buffer, size_t size) override { return ::recv(fd_, buffer, size, 0); }
    ssize_t sendNow(const char* data, size_t size) override {
        return ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    int readFd() const override { return fd_; }
    int writeFd() const override { return fd_; }
    bool closesWhenStalled() const override { return true; }
    // From another thread: a receive or wait in progress returns at once.
    void interrupt() {
        std::lock_guard<std::mutex> lock(closing_);
        if (open_) ::shutdown(fd_, SHUT_RDWR);
    }
    // By the serving thread when it is done, so that the client sees the end at once.
    void close() {
        std::lock_guard<std::mutex> lock(closing_);
        if (open_) ::close(fd_);
        open_ = false;
    }

private:
    int fd_;
    QString peer_;
    std::mutex closing_;
    bool open_ = true;
};

// A serial device, opened twice: a blocking descriptor for reads, and a non-blocking one for
// writes, so that a line held by flow control never blocks the serving thread. A read returns
// as soon as bytes are there, with all that are there (a request that comes at once is taken
// in one read), or after a tenth of a second without any (VMIN 0, VTIME 1), so that the thread
// notices a stop without a poll before each read or a signal: a request costs one read.
class SerialEndpoint : public Endpoint {
public:
    SerialEndpoint(int readFd, int writeFd, const QString& device) : readFd_(readFd), writeFd_(writeFd), device_(device) {}
    ~SerialEndpoint() override {
        ::close(writeFd_);
        ::close(readFd_);
    }
    QString name() const override { return device_; }
    ssize_t receive(char* buffer, size_t size) override {
        const ssize_t n = ::read(readFd_, buffer, size);
        if (n > 0) return n;
        if (n < 0) {
            if (errno == EIO) return 0;  // the other end of a pseudo-terminal went away
            return -1;
        }
        // Nothing came for a tenth of a second, or the device hung up: then every read
        // returns nothing at once. The clock is read only here, off the road of a request,
        // so a hang-up shows as the second empty read in a row that came soon after the
        // first; poll tells which.
        const Clock::time_point now = Clock::now();
        const bool soon = msBetween(lastEmpty_, now) < 50;
        lastEmpty_ = now;
        if (soon) {
            pollfd p{readFd_, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) return 0;
        }
        errno = EAGAIN;
        return -1;
    }
    ssize_t sendNow(const char* data, size_t size) override { return ::write(writeFd_, data, size); }
    int readFd() const override { return readFd_; }
    int writeFd() const override { return writeFd_; }
    int longestWaitMs() const override { return 100; }
    bool closesWhenStalled() const override { return false; }

private:
    int readFd_, writeFd_;
    QString device_;
    Clock::time_point lastEmpty_;  // when a read last returned nothing
};

enum class LinkEnd { Stopped, Ended, Failed };

// Serves one link until it ends, fails, stalls (TCP) or `stop` is set. In the steady state
// (whole requests, no faults that delay) a request costs one receive and its reply one
// send; the loop waits on poll() only while it holds a partial request, replies due later,
// or replies the link has not taken.
LinkEnd serveLink(Simulator& sim, Endpoint& link, const ServerSettings& settings, const std::atomic<bool>& stop,
                  QString* why, qint64* requests) {
    struct Due {
        Clock::time_point at;
        QByteArray bytes;
    };
    StreamSession session(sim);
    QVector<Delivery> deliveries;
    std::deque<Due> later;  // in the order of their time
    qint64 laterBytes = 0;
    QByteArray unsent;      // due, not yet taken by the link
    unsent.reserve(4096);
    qint64 mostHeld = 0;
    // Since when replies wait that the link takes nothing of (set while any wait).
    bool waiting = false;
    Clock::time_point waitingSince;
    Clock::time_point lastReceived;
    char buffer[4096];
    const QString name = link.name();
    struct ReportRequests {
        StreamSession& session;
        qint64* requests;
        ~ReportRequests() { *requests = session.requests(); }
    } report{session, requests};

    for (;;) {
        if (stop) return LinkEnd::Stopped;
        if (!later.empty()) {
            const Clock::time_point now = Clock::now();
            while (!later.empty() && later.front().at <= now) {
                unsent += later.front().bytes;
                laterBytes -= later.front().bytes.size();
                later.pop_front();
            }
        }
        if (!unsent.isEmpty()) {
            const ssize_t n = link.sendNow(unsent.constData(), size_t(unsent.size()));
            if (n > 0) {
                if (settings.tap) settings.tap->sent(name, unsent.constData(), int(n));
                if (n == unsent.size())
                    unsent.resize(0);
                else
                    unsent.remove(0, int(n));
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                *why = systemError(errno);
                return LinkEnd::Failed;
            }
            if (unsent.isEmpty()) {
                waiting = false;
            } else if (!waiting || n > 0) {
                waiting = true;
                waitingSince = Clock::now();
            }
        }
        const qint64 held = unsent.size() + laterBytes;
        if (held > mostHeld) {
            mostHeld = held;
            sim.noteHeld(held);
        }

        ssize_t got;
        if (unsent.isEmpty() && later.empty() && session.pendingBytes() == 0) {
            got = link.receive(buffer, sizeof buffer);
        } else {
            const Clock::time_point now = Clock::now();
            if (waiting && msBetween(waitingSince, now) >= settings.writeTimeoutMs) {
                sim.noteStalled();
                if (link.closesWhenStalled()) {
                    sim.logEvent([&] {
                        return QStringLiteral("closing the connection from %1: it has taken none of its replies for %2 ms "
                                              "(%3 bytes waiting)").arg(name).arg(settings.writeTimeoutMs).arg(held);
                    });
                    return LinkEnd::Stopped;
                }
                sim.logEvent([&] {
                    return QStringLiteral("%1 has taken none of its replies for %2 ms: %3 bytes of replies thrown away")
                        .arg(name).arg(settings.writeTimeoutMs).arg(held);
                });
                unsent.resize(0);
                later.clear();
                laterBytes = 0;
                waiting = false;
                continue;
            }
            if (session.pendingBytes() && msBetween(lastReceived, now) >= settings.silenceMs) {
                session.dropPartial(settings.silenceMs);
                continue;
            }
            // Wait for what comes first: a request (unless too much is held for the link
            // already), room to write, a piece that falls due, the end of a silence.
            Clock::time_point wake = Clock::time_point::max();
            if (!later.empty()) wake = later.front().at;
            if (session.pendingBytes()) wake = std::min(wake, lastReceived + std::chrono::milliseconds(settings.silenceMs));
            if (waiting) wake = std::min(wake, waitingSince + std::chrono::milliseconds(settings.writeTimeoutMs));
            qint64 waitMs = wake == Clock::time_point::max() ? -1 : std::max<qint64>(0, msBetween(now, wake) + 1);
            if (link.longestWaitMs() >= 0 && (waitMs < 0 || waitMs > link.longestWaitMs())) waitMs = link.longestWaitMs();
            const bool reading = held < settings.maxHeldBytes;
            pollfd fds[2];
            int watched = 0;
            if (reading) fds[watched++] = pollfd{link.readFd(), POLLIN, 0};
            if (!unsent.isEmpty()) {
                if (watched && link.writeFd() == link.readFd())
                    fds[0].events |= POLLOUT;
                else
                    fds[watched++] = pollfd{link.writeFd(), POLLOUT, 0};
            }
            const int ready = ::poll(fds, nfds_t(watched), int(std::min<qint64>(waitMs, 1 << 30)));
            if (ready <= 0 || !reading || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            got = link.receive(buffer, sizeof buffer);
        }
        if (got == 0) {
            if (stop) return LinkEnd::Stopped;
            session.dropPartialAtClose(name);
            return LinkEnd::Ended;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            if (stop) return LinkEnd::Stopped;
            *why = systemError(errno);
            session.dropPartialAtClose(name);
            return LinkEnd::Failed;
        }
        if (settings.tap) settings.tap->received(name, buffer, int(got));
        deliveries.clear();
        session.feed(buffer, int(got), &unsent, &deliveries);
        if (session.pendingBytes()) lastReceived = Clock::now();
        for (const Delivery& d : deliveries) {
            if (d.bytes.isEmpty()) continue;
            // A reply due later, or in pieces: each piece in its place among those waiting.
            Clock::time_point at = Clock::now() + std::chrono::milliseconds(d.delayMs);
            int offset = 0;
            for (int size : d.pieces) {
                auto place = std::upper_bound(later.begin(), later.end(), at, [](Clock::time_point t, const Due& e) { return t < e.at; });
                later.insert(place, Due{at, d.bytes.mid(offset, size)});
                laterBytes += size;
                offset += size;
                at += std::chrono::milliseconds(d.gapMs);
            }
        }
    }
}

QString peerName(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return QStringLiteral("a client");
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return QStringLiteral("[%1]:%2").arg(QLatin1String(text)).arg(ntohs(v6->sin6_port));
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return QStringLiteral("%1:%2").arg(QLatin1String(text)).arg(ntohs(v4->sin_port));
}

}  // namespace

QString SerialFraming::text() const {
    const char parityLetter = parity == EvenParity ? 'E' : parity == OddParity ? 'O' : 'N';
    const char* flowText = flow == HardwareFlow ? "hardware flow control (RTS/CTS)"
                           : flow == SoftwareFlow ? "software flow control (XON/XOFF)"
                                                  : "no flow control";
    return QStringLiteral("%1%2%3, %4").arg(dataBits).arg(QLatin1Char(parityLetter)).arg(stopBits).arg(QLatin1String(flowText));
}

namespace {

struct BaudRate {
    qint32 rate;
    speed_t code;
};
const BaudRate baudRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

bool baudCode(qint32 baud, speed_t* code) {
    for (const BaudRate& b : baudRates)
        if (b.rate == baud) {
            *code = b.code;
            return true;
        }
    return false;
}

SerialFraming framingOf(const termios& t) {
    SerialFraming f;
    const tcflag_t size = t.c_cflag & CSIZE;
    f.dataBits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    f.parity = !(t.c_cflag & PARENB) ? SerialFraming::NoParity
               : (t.c_cflag & PARODD) ? SerialFraming::OddParity
                                      : SerialFraming::EvenParity;
    f.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    f.flow = (t.c_cflag & CRTSCTS)                      ? SerialFraming::HardwareFlow
             : (t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF) ? SerialFraming::SoftwareFlow
                                                       : SerialFraming::NoFlow;
    return f;
}

tcflag_t sizeFlag(int dataBits) {
    switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

}  // namespace

bool isStandardBaud(qint32 baud) {
    speed_t code;
    return baudCode(baud, &code);
}

QString standardBauds() {
    QStringList rates;
    for (const BaudRate& b : baudRates) rates << QString::number(b.rate);
    return rates.join(QStringLiteral(", "));
}

// ---- TCP ----

class SimTcpServer::Listener : public QTcpServer {
public:
    explicit Listener(SimTcpServer& owner) : owner_(owner) {}

protected:
    void incomingConnection(qintptr descriptor) override { owner_.accept(descriptor); }

private:
    SimTcpServer& owner_;
};

struct SimTcpServer::Connection {
    std::unique_ptr<TcpEndpoint> endpoint;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::thread thread;
};

SimTcpServer::SimTcpServer(Simulator& sim, int silenceMs) : SimTcpServer(sim, [silenceMs] {
    ServerSettings s;
    s.silenceMs = silenceMs;
    return s;
}()) {}

SimTcpServer::SimTcpServer(Simulator& sim, const ServerSettings& settings)
    : sim_(sim), settings_(settings), server_(new Listener(*this)) {}

SimTcpServer::~SimTcpServer() {
    server_->close();
    for (auto& c : links_) {
        c->stop = true;
        c->endpoint->interrupt();
    }
    for (auto& c : links_) c->thread.join();
}

bool SimTcpServer::listen(const QHostAddress& address, quint16 port, QString* error) {
    if (server_->listen(address, port)) return true;
    *error = QStringLiteral("cannot listen on %1:%2: %3").arg(address.toString()).arg(port).arg(server_->errorString());
    return false;
}

quint16 SimTcpServer::port() const { return server_->serverPort(); }

void SimTcpServer::reap() {
    for (auto it = links_.begin(); it != links_.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            it = links_.erase(it);
        } else {
            ++it;
        }
    }
}

void SimTcpServer::accept(qintptr descriptor) {
    reap();
    const int fd = int(descriptor);
    const QString peer = peerName(fd);
    if (open_ >= settings_.maxConnections) {
        ::close(fd);
        sim_.logEvent([&] {
            return QStringLiteral("refused the connection from %1: %2 connections are open already").arg(peer).arg(settings_.maxConnections);
        });
        return;
    }
    // The serving thread blocks on the socket; replies go out without waiting (MSG_DONTWAIT).
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ++connections_;
    const int open = ++open_;
    sim_.noteConnection();
    sim_.logEvent([&] { return QStringLiteral("connection from %1 (%2 open)").arg(peer).arg(open); });

    auto c = std::make_unique<Connection>();
    c->endpoint.reset(new TcpEndpoint(fd, peer));
    Connection* link = c.get();
    c->thread = std::thread([this, link, peer] {
        QString why;
        qint64 requests = 0;
        const LinkEnd end = serveLink(sim_, *link->endpoint, settings_, link->stop, &why, &requests);
        link->endpoint->close();
        const int left = --open_;
        if (end == LinkEnd::Ended) {
            sim_.logEvent([&] {
                return QStringLiteral("%1 disconnected after %2 request(s) (%3 open)").arg(peer).arg(requests).arg(left);
            });
        } else if (end == LinkEnd::Failed) {
            sim_.logEvent([&] {
                return QStringLiteral("connection from %1 lost after %2 request(s): %3 (%4 open)").arg(peer).arg(requests).arg(why).arg(left);
            });
        }
        link->done = true;
    });
    links_.push_back(std::move(c));
}

// ---- Serial ----

struct SimSerialServer::Device {
    std::unique_ptr<SerialEndpoint> endpoint;
    std::atomic<bool> stop{false};
    std::thread thread;
};

SimSerialServer::SimSerialServer(Simulator& sim, int silenceMs) : sim_(sim) { settings_.silenceMs = silenceMs; }

SimSerialServer::SimSerialServer(Simulator& sim, const ServerSettings& settings) : sim_(sim), settings_(settings) {}

SimSerialServer::~SimSerialServer() {
    if (!device_) return;
    device_->stop = true;
    device_->thread.join();
}

bool SimSerialServer::open(const QString& device, qint32 baud, QString* error) {
    return open(device, baud, SerialFraming(), error);
}

bool SimSerialServer::open(const QString& path, qint32 baud, const SerialFraming& framing, QString* error) {
    const QString setup = QStringLiteral("%1 baud, %2").arg(baud).arg(framing.text());
    speed_t speed;
    if (!baudCode(baud, &speed)) {
        *error = QStringLiteral("cannot set up serial device %1: %2 is no standard baud rate (%3)").arg(path).arg(baud).arg(standardBauds());
        return false;
    }
    const QByteArray name = path.toLocal8Bit();
    // Opened without waiting for a carrier; the read side blocks once it is set up.
    const int fd = ::open(name.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = QStringLiteral("cannot open serial device %1: %2").arg(path, systemError(errno));
        return false;
    }
    auto fail = [&](const QString& what, int writeFd) {
        *error = QStringLiteral("cannot set up serial device %1 (%2): %3").arg(path, setup, what);
        if (writeFd >= 0) ::close(writeFd);
        ::close(fd);
        return false;
    };
    if (!::isatty(fd)) return fail(QStringLiteral("it is no terminal device"), -1);
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return fail(systemError(errno), -1);
    ::cfmakeraw(&t);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD | sizeFlag(framing.dataBits);
    if (framing.parity != SerialFraming::NoParity) {
        t.c_cflag |= PARENB;
        if (framing.parity == SerialFraming::OddParity) t.c_cflag |= PARODD;
        t.c_iflag |= INPCK;
    }
    if (framing.stopBits == 2) t.c_cflag |= CSTOPB;
    if (framing.flow == SerialFraming::HardwareFlow) t.c_cflag |= CRTSCTS;
    t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    if (framing.flow == SerialFraming::SoftwareFlow) t.c_iflag |= IXON | IXOFF;
    t.c_cc[VMIN] = 0;  // see SerialEndpoint
    t.c_cc[VTIME] = 1;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return fail(systemError(errno), -1);
    // tcsetattr succeeds when any one setting took, and a driver may keep what its hardware
    // does (a pseudo-terminal is always 8 bits without parity): read back what it took.
    termios got{};
    if (::tcgetattr(fd, &got) != 0) return fail(systemError(errno), -1);
    taken_ = framingOf(got);
    const speed_t gotSpeed = ::cfgetospeed(&got);
    if (taken_.text() != framing.text() || gotSpeed != speed) {
        qint32 gotBaud = 0;
        for (const BaudRate& b : baudRates)
            if (b.code == gotSpeed) gotBaud = b.rate;
        sim_.log(QStringLiteral("serial device %1 keeps %2 baud, %3 (asked for %4)").arg(path).arg(gotBaud).arg(taken_.text(), setup));
    }
    const int writeFd = ::open(name.constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (writeFd < 0) return fail(systemError(errno), -1);
    ::ioctl(fd, TIOCEXCL);  // nobody else opens it while it is served
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::tcflush(fd, TCIOFLUSH);

    device_.reset(new Device);
    device_->endpoint.reset(new SerialEndpoint(fd, writeFd, path));
    Device* d = device_.get();
    d->thread = std::thread([this, d] {
        QString why;
        qint64 requests = 0;
        const LinkEnd end = serveLink(sim_, *d->endpoint, settings_, d->stop, &why, &requests);
        if (end == LinkEnd::Stopped) return;
        const QString line = end == LinkEnd::Ended ? QStringLiteral("serial device %1 hung up").arg(d->endpoint->name())
                                                   : QStringLiteral("serial device %1 failed: %2").arg(d->endpoint->name(), why);
        sim_.log(line);
        if (onLost_) onLost_(line);
    });
    return true;
}

// ---- Process and the server thread ----

ProcessClock::ProcessClock(Simulator& sim, int periodMs) {
    if (periodMs <= 0) return;
    QObject::connect(&timer_, &QTimer::timeout, [&sim] { sim.tick(); });
    timer_.start(periodMs);
}

SimServerThread::SimServerThread(Simulator& sim, const Link& link) : sim_(sim), link_(link) {}

SimServerThread::~SimServerThread() { stop(); }

bool SimServerThread::startServing(QString* error) {
    start();
    ready_.acquire();
    if (!error_.isEmpty()) {
        wait();
        *error = error_;
        return false;
    }
    return true;
}

void SimServerThread::stop() {
    if (!isRunning()) return;
    quit();
    wait();
}

void SimServerThread::run() {
    ProcessClock clock(sim_, link_.tickMs);
    std::unique_ptr<SimTcpServer> tcp;
    std::unique_ptr<SimSerialServer> serial;
    QString error;
    if (link_.serialDevice.isEmpty()) {
        tcp.reset(new SimTcpServer(sim_, link_.settings));
        if (tcp->listen(QHostAddress(link_.tcpHost), link_.tcpPort, &error)) port_ = tcp->port();
    } else {
        serial.reset(new SimSerialServer(sim_, link_.settings));
        serial->open(link_.serialDevice, link_.baud, link_.framing, &error);
    }
    error_ = error;
    ready_.release();
    if (error.isEmpty()) exec();
}

}  // namespace kavsim
