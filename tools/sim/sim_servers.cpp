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
#include <sys/prctl.h>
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
    // A connection (TCP) that takes no replies, or sends no requests, is closed; a serial
    // line keeps going.
    virtual bool isConnection() const = 0;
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
    bool isConnection() const override { return true; }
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
    bool isConnection() const override { return false; }

private:
    int readFd_, writeFd_;
    QString device_;
    Clock::time_point lastEmpty_;  // when a read last returned nothing
};

enum class LinkEnd { Stopped, Ended, Failed };

// How often a connection that has nothing to do looks at its idle clock: a tenth of the idle
// time-out, from 10 ms to a second.
int idleLookMs(int idleTimeoutMs) { return std::clamp(idleTimeoutMs / 10, 10, 1000); }

// Waits in poll() until one of `fds` is ready or `until` comes (max: no limit).
int pollUntil(pollfd* fds, nfds_t count, Clock::time_point until) {
    if (until == Clock::time_point::max()) return ::ppoll(fds, count, nullptr, nullptr);
    const qint64 ns = std::max<qint64>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count());
    const timespec wait{time_t(ns / 1000000000), long(ns % 1000000000)};
    return ::ppoll(fds, count, &wait, nullptr);
}

// Serves one link until it ends, fails, stalls or idles (TCP) or `stop` is set. In the
// steady state (whole requests, no faults that delay, no line rate, no turnaround, no tap) a
// request costs one receive and its reply one send; the loop waits on poll() only while it
// holds a partial request, replies due later, or replies the link has not taken.
LinkEnd serveLink(Simulator& sim, Endpoint& link, const ServerSettings& settings, const std::atomic<bool>& stop,
                  QString* why, qint64* requests) {
    // A frame whose last byte a piece carries, `end` bytes into the piece (for the tap).
    struct TapFrame {
        int end;
        QByteArray frame;
    };
    // A piece of a reply due at `at`; with a tap, the frames it completes and their request.
    struct Due {
        Clock::time_point at;
        QByteArray bytes;
        QVector<TapFrame> frames;
        QByteArray request;
    };
    // A frame handed to the link, gone once `end` bytes of the link's output have gone.
    struct Outgoing {
        qint64 end;
        QByteArray frame, request;
    };
    StreamSession session(sim);
    QVector<Delivery> deliveries;
    std::deque<Due> later;  // in the order of their time
    qint64 laterBytes = 0;
    QByteArray unsent;      // due, not yet taken by the link
    unsent.reserve(4096);
    qint64 mostHeld = 0;
    // Since when due bytes wait that the link refused (set while any wait).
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

    // A tap sees each request as the session cuts it and each reply frame once it has gone.
    FrameTap* const tap = settings.tap;
    QVector<QByteArray> cut;  // the requests of the last feed, in order
    std::deque<Outgoing> outgoing;
    qint64 queuedTotal = 0, sentTotal = 0;  // bytes put into `unsent` and taken by the link
    if (tap) {
        session.setRequestSeen([&](const char* data, int size) {
            tap->request(name, data, size);
            cut.append(QByteArray(data, size));
        });
    }

    // A line rate paces the bytes both ways: a reply is due when the line would have brought
    // the request's last byte (plus the turnaround), and its bytes leave one byte time apart.
    const bool paced = settings.lineRate > 0;
    const Clock::duration byteTime = paced ? std::max<Clock::duration>(std::chrono::nanoseconds(1),
        std::chrono::nanoseconds(qint64(1e9 * settings.lineFraming.bitsPerByte() / settings.lineRate))) : Clock::duration();
    Clock::time_point lineIn;      // when the line would have brought the last byte received
    Clock::time_point nextByteAt;  // when the line has carried the next byte of `unsent`
    const Clock::duration turnaround = std::chrono::milliseconds(settings.turnaroundMs);
    // Replies go through `later` (rather than out at once) when their time or frames matter.
    const bool scheduled = paced || settings.turnaroundMs > 0 || tap;
    if (paced) ::prctl(PR_SET_TIMERSLACK, 1UL);  // wake at each byte time, not 50 us after it

    // An idle connection: no complete request for the idle time-out. A request is noticed at
    // the next look at the clock, which comes at least every idleLookMs.
    const bool idles = settings.idleTimeoutMs > 0 && link.isConnection();
    const Clock::duration idleTimeout = std::chrono::milliseconds(settings.idleTimeoutMs);
    Clock::time_point idleSince = Clock::now();
    qint64 requestsSeen = 0;
    auto idleTooLong = [&](Clock::time_point now) {
        if (!idles) return false;
        if (session.requests() != requestsSeen) {
            requestsSeen = session.requests();
            idleSince = now;
            return false;
        }
        if (now - idleSince < idleTimeout) return false;
        sim.logEvent([&] {
            return QStringLiteral("closing the connection from %1: no complete request for %2 ms").arg(name).arg(settings.idleTimeoutMs);
        });
        return true;
    };

    for (;;) {
        if (stop) return LinkEnd::Stopped;
        if (!later.empty()) {
            const Clock::time_point now = Clock::now();
            while (!later.empty() && later.front().at <= now) {
                Due& due = later.front();
                if (paced && unsent.isEmpty()) nextByteAt = std::max(nextByteAt, due.at + byteTime);
                for (const TapFrame& f : due.frames) outgoing.push_back({queuedTotal + f.end, f.frame, due.request});
                unsent += due.bytes;
                queuedTotal += due.bytes.size();
                laterBytes -= due.bytes.size();
                later.pop_front();
            }
        }
        if (!unsent.isEmpty()) {
            // The bytes the link may take now: all, or those the line has carried by now.
            qint64 offered = unsent.size();
            if (paced) {
                const Clock::time_point now = Clock::now();
                offered = now < nextByteAt ? 0 : std::min<qint64>(unsent.size(), 1 + (now - nextByteAt) / byteTime);
            }
            if (offered > 0) {
                const ssize_t n = link.sendNow(unsent.constData(), size_t(offered));
                if (n > 0) {
                    sentTotal += n;
                    if (paced) nextByteAt += n * byteTime;
                    if (n == unsent.size())
                        unsent.resize(0);
                    else
                        unsent.remove(0, int(n));
                    for (; !outgoing.empty() && outgoing.front().end <= sentTotal; outgoing.pop_front())
                        tap->reply(name, outgoing.front().frame, outgoing.front().request);
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    *why = systemError(errno);
                    return LinkEnd::Failed;
                }
                if (n == offered) {
                    waiting = false;
                } else if (!waiting || n > 0) {
                    waiting = true;
                    waitingSince = Clock::now();
                }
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
            if (waiting && now - waitingSince >= std::chrono::milliseconds(settings.writeTimeoutMs)) {
                sim.noteStalled();
                if (link.isConnection()) {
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
                outgoing.clear();
                queuedTotal = sentTotal;
                waiting = false;
                continue;
            }
            if (session.pendingBytes() && now - lastReceived >= std::chrono::milliseconds(settings.silenceMs)) {
                session.dropPartial(settings.silenceMs);
                continue;
            }
            if (idleTooLong(now)) return LinkEnd::Stopped;
            // Wait for what comes first: a request (unless too much is held for the link
            // already), room to write, a piece that falls due, the line's next byte, the end
            // of a silence or of the idle time.
            Clock::time_point wake = Clock::time_point::max();
            if (!later.empty()) wake = later.front().at;
            if (session.pendingBytes()) wake = std::min(wake, lastReceived + std::chrono::milliseconds(settings.silenceMs));
            if (waiting) wake = std::min(wake, waitingSince + std::chrono::milliseconds(settings.writeTimeoutMs));
            if (paced && !unsent.isEmpty() && !waiting) wake = std::min(wake, nextByteAt);
            if (idles) wake = std::min(wake, idleSince + idleTimeout);
            if (link.longestWaitMs() >= 0) wake = std::min(wake, now + std::chrono::milliseconds(link.longestWaitMs()));
            const bool reading = held < settings.maxHeldBytes;
            pollfd fds[2];
            int watched = 0;
            if (reading) fds[watched++] = pollfd{link.readFd(), POLLIN, 0};
            if (waiting) {
                if (watched && link.writeFd() == link.readFd())
                    fds[0].events |= POLLOUT;
                else
                    fds[watched++] = pollfd{link.writeFd(), POLLOUT, 0};
            }
            const int ready = pollUntil(fds, nfds_t(watched), wake);
            if (ready <= 0 || !reading || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            got = link.receive(buffer, sizeof buffer);
        }
        if (got == 0) {
            if (stop) return LinkEnd::Stopped;
            session.dropPartialAtClose(name);
            return LinkEnd::Ended;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                if (idleTooLong(Clock::now())) return LinkEnd::Stopped;
                continue;
            }
            if (stop) return LinkEnd::Stopped;
            *why = systemError(errno);
            session.dropPartialAtClose(name);
            return LinkEnd::Failed;
        }
        deliveries.clear();
        cut.clear();
        const qint64 requestsBefore = session.requests();
        session.feed(buffer, int(got), scheduled ? nullptr : &unsent, &deliveries);
        if (session.pendingBytes()) lastReceived = Clock::now();
        // A client that sends only bytes of no request is idle too.
        if (idles && session.requests() == requestsBefore && idleTooLong(Clock::now())) return LinkEnd::Stopped;
        if (paced) lineIn = std::max(lineIn, Clock::now()) + got * byteTime;
        if (deliveries.isEmpty()) continue;
        // When the replies to the requests just read are due (a fault's delay aside).
        const Clock::time_point answerAt = (paced ? lineIn : Clock::now()) + turnaround;
        for (int i = 0; i < deliveries.size(); ++i) {
            const Delivery& d = deliveries[i];
            if (d.bytes.isEmpty()) continue;
            // A reply due later, or in pieces: each piece in its place among those waiting.
            // With a tap, the delivery's bytes are cut into frames of a reply's length (a stale
            // or duplicate fault sends two, a truncated reply is one short frame).
            Clock::time_point at = answerAt + std::chrono::milliseconds(d.delayMs);
            int offset = 0, frameStart = 0;
            for (int size : d.pieces) {
                Due due{at, d.bytes.mid(offset, size), {}, {}};
                if (tap) {
                    for (int frameEnd; frameStart < d.bytes.size() &&
                                       (frameEnd = std::min<int>(frameStart + ReplyLength, d.bytes.size())) <= offset + size;
                         frameStart = frameEnd)
                        due.frames.append({frameEnd - offset, d.bytes.mid(frameStart, frameEnd - frameStart)});
                    due.request = cut.value(i);
                }
                auto place = std::upper_bound(later.begin(), later.end(), at, [](Clock::time_point t, const Due& e) { return t < e.at; });
                later.insert(place, std::move(due));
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
    if (settings_.idleTimeoutMs > 0) {
        // A receive on an idle connection returns now and then, for a look at the idle clock.
        const int look = idleLookMs(settings_.idleTimeoutMs);
        const timeval slice{look / 1000, (look % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    }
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
