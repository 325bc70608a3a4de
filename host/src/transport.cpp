#include "transport.h"

#include <QtSerialPort/QSerialPort>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <termios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavrel {

namespace {

QString lastError() { return QString::fromLocal8Bit(std::strerror(errno)); }

// The kernel's watch on a TCP link: probes after 2 s of quiet, 1 s apart, 3 of them; and
// sent bytes unacknowledged for 5 s end the connection.
constexpr int keepIdleS = 2;
constexpr int keepIntervalS = 1;
constexpr int keepProbes = 3;
constexpr unsigned userTimeoutMs = 5000;

// "host:port", with an IPv6 address in brackets: "[::1]:5020".
QString hostAndPort(const QString& host, quint16 port) {
    return (host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(host) : host) + QStringLiteral(":%1").arg(port);
}

int msUntil(qint64 deadlineNs) {
    const qint64 left = deadlineNs - steadyNs();
    return left <= 0 ? 0 : int(std::min<qint64>((left + 999999) / 1000000, 1 << 30));
}

// TCP over a plain socket: one send and one receive call per exchange, nothing else on the
// road of a reply but a non-blocking read that finds nothing stale.
class TcpTransport : public Transport {
public:
    TcpTransport(const QString& host, quint16 port, int connectTimeoutMs)
        : host_(host), port_(port), connectTimeoutMs_(connectTimeoutMs), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~TcpTransport() override {
        close();
        if (wake_ >= 0) ::close(wake_);
    }
    QString name() const override { return QStringLiteral("tcp ") + hostAndPort(host_, port_); }
    bool open(QString* error) override;
    void close() override {
        std::lock_guard<std::mutex> l(fdLock_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        receiveTimeoutNs_ = -1;
    }
    // Cuts a connect short, and a wait for a reply: the socket is shut down, so that stop()
    // is heard at once.
    void wake() override {
        const quint64 one = 1;
        if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
        std::lock_guard<std::mutex> l(fdLock_);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    bool drain(qint64* discarded, QString* error) override;
    bool send(const QByteArray& request, qint64* sentNs, QString* error) override;
    bool receive(QByteArray* buffer, int need, int room, qint64 deadlineNs, Reception* info, QString* error) override;

private:
    bool lost(const QString& why, QString* error) const {
        *error = QStringLiteral("link to %1 lost: %2").arg(hostAndPort(host_, port_), why);
        return false;
    }
    bool setReceiveTimeout(qint64 ns);
    QString host_;
    quint16 port_;
    int connectTimeoutMs_;
    int wake_;
    std::mutex fdLock_;  // between close() and wake() from another thread
    int fd_ = -1;
    qint64 receiveTimeoutNs_ = -1;  // as last set on the socket
    qint64 sentNs_ = 0;             // of the last send, until its first receive
};

bool TcpTransport::open(QString* error) {
    close();
    const QString where = hostAndPort(host_, port_);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host_.toLocal8Bit().constData(), QByteArray::number(port_).constData(), &hints, &found);
    if (rc != 0) {
        *error = QStringLiteral("cannot connect to %1: %2").arg(where, QString::fromLocal8Bit(gai_strerror(rc)));
        return false;
    }
    QString why;
    for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            why = lastError();
            continue;
        }
        // Connect without blocking, so that an unreachable host costs at most the connect
        // time-out and stop() is heard at once.
        int soError = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            soError = errno;
            if (soError == EINPROGRESS) {
                pollfd p[2] = {{fd, POLLOUT, 0}, {wake_, POLLIN, 0}};
                const int n = ::poll(p, wake_ >= 0 ? 2 : 1, connectTimeoutMs_);
                socklen_t len = sizeof soError;
                if (n > 0 && (p[1].revents & POLLIN)) {
                    soError = ECANCELED;
                } else if (n > 0) {
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
                } else {
                    soError = ETIMEDOUT;
                }
            }
        }
        if (soError) {
            why = QString::fromLocal8Bit(std::strerror(soError));
            ::close(fd);
            if (soError == ECANCELED) break;
            continue;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A peer gone without a word (a cable pulled, a firewall dropping its packets) is
        // noticed by the kernel too: sent bytes unacknowledged for this long end the
        // connection, and an idle one is probed.
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepIdleS, sizeof keepIdleS);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepIntervalS, sizeof keepIntervalS);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepProbes, sizeof keepProbes);
        setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
        std::lock_guard<std::mutex> l(fdLock_);
        fd_ = fd;
    }
    freeaddrinfo(found);
    if (fd_ < 0) {
        *error = QStringLiteral("cannot connect to %1: %2").arg(where, why);
        return false;
    }
    return true;
}

bool TcpTransport::setReceiveTimeout(qint64 ns) {
    if (ns == receiveTimeoutNs_) return true;
    timeval tv{};
    tv.tv_sec = time_t(ns / 1000000000);
    tv.tv_usec = suseconds_t((ns % 1000000000) / 1000);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // 0 would mean: wait for ever
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    receiveTimeoutNs_ = ns;
    return true;
}

bool TcpTransport::drain(qint64* discarded, QString* error) {
    char sink[512];
    for (;;) {
        const ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) {
            *discarded += n;
            continue;
        }
        if (n == 0) return lost(QStringLiteral("the controller closed the connection"), error);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return lost(lastError(), error);
    }
}

bool TcpTransport::send(const QByteArray& request, qint64* sentNs, QString* error) {
    *sentNs = sentNs_ = steadyNs();
    for (int done = 0; done < request.size();) {
        const ssize_t n = ::send(fd_, request.constData() + done, size_t(request.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return lost(lastError(), error);
        done += int(n);
    }
    return true;
}

bool TcpTransport::receive(QByteArray* buffer, int need, int room, qint64 deadlineNs, Reception* info,
                           QString* error) {
    int got = buffer->size();
    buffer->resize(room);
    bool failed = false;
    QString why;
    // Right after the send, what is left is all but the few microseconds since it: no need to
    // read the clock for the first wait.
    qint64 now = got == 0 && sentNs_ ? sentNs_ : steadyNs();
    while (got < need) {
        const qint64 leftNs = deadlineNs - now;
        if (leftNs <= 0) break;
        // The socket option is set again only when it is more than a millisecond off what
        // is left: an exchange that starts afresh finds it as the last one left it.
        if ((receiveTimeoutNs_ < leftNs - 1000000 || receiveTimeoutNs_ > leftNs + 1000000) && !setReceiveTimeout(leftNs)) {
            failed = true;
            why = lastError();
            break;
        }
        const ssize_t n = ::recv(fd_, buffer->data() + got, size_t(room - got), 0);
        now = steadyNs();
        if (n > 0) {
            got += int(n);
            ++info->pieces;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // the loop checks the time
        failed = true;
        why = n == 0 ? QStringLiteral("the controller closed the connection") : lastError();
        break;
    }
    sentNs_ = 0;  // a second call of the same exchange reads the clock
    info->receivedNs = now;
    info->timedOut = got < need;
    buffer->resize(got);
    return failed ? lost(why, error) : true;
}

QSerialPort::Parity qtParity(Parity p) {
    switch (p) {
    case Parity::None: return QSerialPort::NoParity;
    case Parity::Even: return QSerialPort::EvenParity;
    case Parity::Odd: return QSerialPort::OddParity;
    case Parity::Space: return QSerialPort::SpaceParity;
    case Parity::Mark: return QSerialPort::MarkParity;
    }
    return QSerialPort::NoParity;
}

QSerialPort::StopBits qtStopBits(StopBits s) {
    switch (s) {
    case StopBits::One: return QSerialPort::OneStop;
    case StopBits::OneAndHalf: return QSerialPort::OneAndHalfStop;
    case StopBits::Two: return QSerialPort::TwoStop;
    }
    return QSerialPort::OneStop;
}

QSerialPort::FlowControl qtFlow(FlowControl f) {
    switch (f) {
    case FlowControl::None: return QSerialPort::NoFlowControl;
    case FlowControl::Hardware: return QSerialPort::HardwareControl;
    case FlowControl::Software: return QSerialPort::SoftwareControl;
    }
    return QSerialPort::NoFlowControl;
}

// "8N1"
QString framingText(const SerialSettings& s) {
    static const char parity[] = {'N', 'E', 'O', 'S', 'M'};
    static const char* stop[] = {"1", "1.5", "2"};
    return QStringLiteral("%1%2%3").arg(s.dataBits).arg(QLatin1Char(parity[int(s.parity)])).arg(QLatin1String(stop[int(s.stopBits)]));
}

QString settingsText(const SerialSettings& s) { return QStringLiteral("%1 baud, %2").arg(s.baud).arg(framingText(s)); }

// The framing a device took, read back after setting it up: a driver may keep what its
// hardware does (Linux keeps a pseudo-terminal at 8 data bits without parity).
bool takenFraming(int fd, SerialSettings* s) {
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0) return false;
    switch (t.c_cflag & CSIZE) {
    case CS5: s->dataBits = 5; break;
    case CS6: s->dataBits = 6; break;
    case CS7: s->dataBits = 7; break;
    default: s->dataBits = 8; break;
    }
    if (!(t.c_cflag & PARENB))
        s->parity = Parity::None;
    else if (t.c_cflag & CMSPAR)
        s->parity = (t.c_cflag & PARODD) ? Parity::Mark : Parity::Space;
    else
        s->parity = (t.c_cflag & PARODD) ? Parity::Odd : Parity::Even;
    if (s->stopBits != StopBits::OneAndHalf) s->stopBits = (t.c_cflag & CSTOPB) ? StopBits::Two : StopBits::One;
    return true;
}

// A serial device through QSerialPort, used with its blocking waits on the exchange thread
// (the port is made, used and destroyed there).
class SerialTransport : public Transport {
public:
    explicit SerialTransport(const SerialSettings& s) : s_(s) {}
    QString name() const override { return QStringLiteral("serial %1 at %2%3").arg(s_.device, settingsText(s_), kept_); }
    bool open(QString* error) override;
    void close() override { port_.reset(); }
    bool drain(qint64* discarded, QString* error) override;
    bool send(const QByteArray& request, qint64* sentNs, QString* error) override;
    bool receive(QByteArray* buffer, int need, int room, qint64 deadlineNs, Reception* info, QString* error) override;

private:
    bool failed(QString* error) {
        *error = QStringLiteral("serial device %1 failed: %2").arg(s_.device, port_->errorString());
        return false;
    }
    SerialSettings s_;
    QString kept_;  // "(the device keeps 8N1)" when it did not take the framing asked for
    std::unique_ptr<QSerialPort> port_;
};

bool SerialTransport::open(QString* error) {
    port_.reset(new QSerialPort(s_.device));
    if (!port_->open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("cannot open serial device %1: %2").arg(s_.device, port_->errorString());
        port_.reset();
        return false;
    }
    if (!port_->setBaudRate(s_.baud) || !port_->setDataBits(QSerialPort::DataBits(s_.dataBits)) ||
        !port_->setParity(qtParity(s_.parity)) || !port_->setStopBits(qtStopBits(s_.stopBits)) ||
        !port_->setFlowControl(qtFlow(s_.flowControl))) {
        *error = QStringLiteral("cannot set up serial device %1 (%2): %3").arg(s_.device, settingsText(s_), port_->errorString());
        SerialSettings taken = s_;
        if (takenFraming(int(port_->handle()), &taken) && framingText(taken) != framingText(s_))
            *error += QStringLiteral("; the device keeps %1").arg(framingText(taken));
        port_.reset();
        return false;
    }
    SerialSettings taken = s_;
    kept_.clear();
    if (takenFraming(int(port_->handle()), &taken) && framingText(taken) != framingText(s_))
        kept_ = QStringLiteral(" (the device keeps %1)").arg(framingText(taken));
    port_->clear();
    return true;
}

bool SerialTransport::drain(qint64* discarded, QString* error) {
    port_->waitForReadyRead(0);
    if (port_->error() != QSerialPort::NoError && port_->error() != QSerialPort::TimeoutError) return failed(error);
    *discarded += port_->readAll().size();
    port_->clearError();
    return true;
}

bool SerialTransport::send(const QByteArray& request, qint64* sentNs, QString* error) {
    *sentNs = steadyNs();
    if (port_->write(request) != request.size()) return failed(error);
    while (port_->bytesToWrite() > 0)
        if (!port_->waitForBytesWritten(5000)) return failed(error);
    return true;
}

bool SerialTransport::receive(QByteArray* buffer, int need, int room, qint64 deadlineNs, Reception* info,
                              QString* error) {
    while (buffer->size() < need) {
        if (port_->bytesAvailable() <= 0) {
            const int ms = msUntil(deadlineNs);
            if (ms <= 0) break;
            if (!port_->waitForReadyRead(ms)) {
                if (port_->error() != QSerialPort::TimeoutError && port_->error() != QSerialPort::NoError) {
                    info->receivedNs = steadyNs();
                    return failed(error);
                }
                port_->clearError();
                continue;  // the loop checks the time
            }
        }
        const QByteArray piece = port_->read(room - buffer->size());
        if (!piece.isEmpty()) {
            buffer->append(piece);
            ++info->pieces;
        }
    }
    info->receivedNs = steadyNs();
    info->timedOut = buffer->size() < need;
    return true;
}

}  // namespace

std::unique_ptr<Transport> makeTcpTransport(const QString& host, quint16 port, int connectTimeoutMs) {
    // An IPv6 address may come in the brackets of "[::1]:5020".
    const bool bracketed = host.size() > 2 && host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'));
    return std::make_unique<TcpTransport>(bracketed ? host.mid(1, host.size() - 2) : host, port, connectTimeoutMs);
}

std::unique_ptr<Transport> makeSerialTransport(const SerialSettings& settings) {
    return std::make_unique<SerialTransport>(settings);
}

Transport::~Transport() = default;

}  // namespace kavrel
