/*
 * Carries one request and its reply at a time over a TCP socket, a serial port or a simulator in
 * this process. After open, a send is followed by a receive, and the two share the moment of the
 * send, from which the time-out is measured. The two real links also share a flag between calls: a
 * receive that ends short or sees surplus bytes sets it, and the next send then drains the input
 * first, so that an old reply is not taken for the new one. A time-out is reported as success with
 * timedOut set.
 */
#include "transport.h"

#include <QtSerialPort/QSerialPort>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kpoll {

namespace {

qint64 nsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count();
}

// Reads errno, so it must be called before any other call can change it.
QString lastError() { return QString::fromLocal8Bit(std::strerror(errno)); }
bool waitRanOut(const QSerialPort& s) { return s.error() == QSerialPort::TimeoutError; }

}  // namespace

// Reads what the device holds, waiting for more until `expected` bytes are in or the time
// after `sent` runs out. False only when the device failed while waiting.
template <typename Device>
bool collectReply(Device& device, QByteArray* reply, int expected, int timeoutMs,
                  std::chrono::steady_clock::time_point sent, Reception* info) {
    // Widened before the multiplication: 3000 ms are 3,000,000,000 ns, more than a 32-bit int
    // holds.
    const qint64 budgetNs = qint64(timeoutMs) * 1000000;
    while (reply->size() < expected) {
        // The budget is checked only when nothing is buffered, so bytes that are already here
        // still count after the time has run out.
        if (device.bytesAvailable() <= 0) {
            const qint64 leftNs = budgetNs - nsSince(sent);
            if (leftNs <= 0) break;
            // Rounded up to whole milliseconds: 1,200,000 ns become 2 ms. Rounding down would turn
            // the last part of a millisecond into waits of 0 and a busy loop.
            if (!device.waitForReadyRead(int(std::max<qint64>(1, (leftNs + 999999) / 1000000)))) {
                if (!device.isOpen() || !waitRanOut(device)) return false;
                continue;  // the wait ran out; the loop checks the budget
            }
        }
        // Takes no more than is missing; a surplus stays in the device, where the caller can see
        // it.
        const QByteArray piece = device.read(expected - reply->size());
        if (!piece.isEmpty()) {
            reply->append(piece);
            ++info->pieces;
        }
    }
    info->timedOut = reply->size() < expected;
    info->elapsedNs = nsSince(sent);
    return true;
}

TcpTransport::TcpTransport(const QString& host, quint16 port) : host_(host), port_(port) {}

TcpTransport::~TcpTransport() {
    if (fd_ >= 0) ::close(fd_);
}

QString TcpTransport::name() const { return QStringLiteral("tcp %1:%2").arg(host_).arg(port_); }

// Tries the addresses of the host in turn until one connects; if none does, the message gives the
// reason of the last one tried.
bool TcpTransport::open(QString* error) {
    const QString where = QStringLiteral("%1:%2").arg(host_).arg(port_);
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
        // Connect without blocking, so that an unreachable host costs at most five seconds.
        int soError = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            soError = errno;
            if (soError == EINPROGRESS) {
                // The socket turns writable when the connect has ended, well or badly; SO_ERROR
                // then tells which, with 0 for success.
                pollfd p{fd, POLLOUT, 0};
                socklen_t len = sizeof soError;
                if (::poll(&p, 1, 5000) == 1)
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
                else
                    soError = ETIMEDOUT;
            }
        }
        if (soError) {
            why = QString::fromLocal8Bit(std::strerror(soError));
            ::close(fd);
            continue;
        }
        // Back to blocking: receive relies on the socket's receive time-out, and a non-blocking
        // recv would return at once and look like a time-out.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        const int on = 1;
        // Small requests leave at once instead of waiting for earlier data to be acknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        fd_ = fd;
    }
    freeaddrinfo(found);
    if (fd_ < 0) {
        *error = QStringLiteral("cannot connect to %1: %2").arg(where, why);
        return false;
    }
    return true;
}

// Returns false in every case, so callers can report and leave in one statement. The socket stays
// open until the destructor.
bool TcpTransport::lost(const QString& why, QString* error) const {
    *error = QStringLiteral("link to %1:%2 lost: %3").arg(host_).arg(port_).arg(why);
    return false;
}

// Remembers the last value set, which saves a system call when the time-out is unchanged.
// 1,500,000,000 ns become 1 s and 500,000 us; a rest below 1 us is dropped.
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

bool TcpTransport::send(const QByteArray& request, QString* error) {
    if (unclean_) {
        // A late or overlong reply may still be on its way in; it answers nothing now.
        char sink[512];
        // MSG_DONTWAIT ends the loop as soon as the socket's buffer is empty, so draining costs no
        // waiting.
        for (;;) {
            const ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
            if (n > 0) {
                discarded_ += n;
                continue;
            }
            if (n == 0) return lost(QStringLiteral("the controller closed the connection"), error);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return lost(lastError(), error);
        }
        unclean_ = false;
    }
    // The clock starts before the first byte goes out, so the time spent sending counts against
    // the time-out.
    sent_ = Clock::now();
    for (int done = 0; done < request.size();) {
        // The kernel may take only part of the request, hence the loop. MSG_NOSIGNAL turns a
        // closed peer into an error return instead of a SIGPIPE, which would by default end the
        // process.
        const ssize_t n = ::send(fd_, request.constData() + done, size_t(request.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return lost(lastError(), error);
        done += int(n);
    }
    return true;
}

bool TcpTransport::receive(QByteArray* reply, int expected, int timeoutMs, Reception* info, QString* error) {
    // Room beyond the expected length shows bytes that do not belong to this reply.
    constexpr int spare = 256;
    const qint64 budgetNs = qint64(timeoutMs) * 1000000;
    // Bytes already in *reply are kept and count toward `expected`. The caller must pass a fresh
    // info, since pieces == 0 marks the first wait.
    int got = reply->size();
    reply->resize(expected + spare);
    bool failed = false;
    QString why;
    while (got < expected) {
        // The first wait of an exchange takes the whole time-out, later ones what is left.
        const qint64 leftNs = info->pieces ? budgetNs - nsSince(sent_) : budgetNs;
        if (leftNs <= 0) break;
        if (!setReceiveTimeout(leftNs)) {
            failed = true;
            why = lastError();
            break;
        }
        const ssize_t n = ::recv(fd_, reply->data() + got, size_t(expected + spare - got), 0);
        if (n > 0) {
            got += int(n);
            ++info->pieces;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // the time-out ran out
        failed = true;
        why = n == 0 ? QStringLiteral("the controller closed the connection") : lastError();
        break;
    }
    info->elapsedNs = nsSince(sent_);
    info->timedOut = got < expected;
    // A reply cut short may be followed by the rest of it, late; a surplus by more.
    unclean_ = info->timedOut || got > expected;
    // With 64 bytes expected and 70 read, 6 are counted as discarded and the reply is cut to 64.
    if (got > expected) {
        discarded_ += got - expected;
        got = expected;
    }
    // After a failure or a time-out, too, the caller gets the bytes that did arrive.
    reply->resize(got);
    return failed ? lost(why, error) : true;
}

SerialTransport::SerialTransport(const QString& device, qint32 baud) : device_(device), baud_(baud) {}
SerialTransport::~SerialTransport() = default;

QString SerialTransport::name() const { return QStringLiteral("serial %1 at %2 baud").arg(device_).arg(baud_); }

bool SerialTransport::open(QString* error) {
    port_.reset(new QSerialPort(device_));
    if (!port_->open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("cannot open serial device %1: %2").arg(device_, port_->errorString());
        return false;
    }
    if (!port_->setBaudRate(baud_) || !port_->setDataBits(QSerialPort::Data8) ||
        !port_->setParity(QSerialPort::NoParity) || !port_->setStopBits(QSerialPort::OneStop) ||
        !port_->setFlowControl(QSerialPort::NoFlowControl)) {
        *error = QStringLiteral("cannot set up serial device %1 (%2 baud, 8N1): %3").arg(device_).arg(baud_).arg(port_->errorString());
        return false;
    }
    port_->clear();
    return true;
}

bool SerialTransport::send(const QByteArray& request, QString* error) {
    if (unclean_) {
        // A wait of 0 lets the port fetch what the system already holds, so that readAll can count
        // it.
        port_->waitForReadyRead(0);
        discarded_ += port_->readAll().size();
        port_->clear(QSerialPort::Input);
        unclean_ = false;
    }
    // Writing time counts against the time-out here too: 8N1 takes ten bits a byte, so 64 bytes at
    // 9600 baud need about 67 ms.
    sent_ = Clock::now();
    if (port_->write(request) != request.size()) {
        *error = QStringLiteral("cannot write to %1: %2").arg(device_, port_->errorString());
        return false;
    }
    // write only fills the port's buffer; the loop hands it on to the system, giving each step up
    // to five seconds.
    while (port_->bytesToWrite() > 0) {
        if (!port_->waitForBytesWritten(5000)) {
            *error = QStringLiteral("cannot write to %1: %2").arg(device_, port_->errorString());
            return false;
        }
    }
    return true;
}

bool SerialTransport::receive(QByteArray* reply, int expected, int timeoutMs, Reception* info, QString* error) {
    if (!collectReply(*port_, reply, expected, timeoutMs, sent_, info)) {
        *error = QStringLiteral("serial device %1 failed: %2").arg(device_, port_->errorString());
        return false;
    }
    // collectReply left any surplus in the port, so bytes still available mean that the reply was
    // too long.
    unclean_ = info->timedOut || port_->bytesAvailable() > 0;
    return true;
}

SimTransport::SimTransport(const QVector<int>& stations, const kavsim::FaultRates& faults, int tickMs)
    : sim_(stations, faults), session_(sim_), tickMs_(tickMs), start_(Clock::now()) {}

QString SimTransport::name() const { return QStringLiteral("built-in simulator"); }

bool SimTransport::send(const QByteArray& request, QString*) {
    for (const kavsim::Delivery& d : due_) discarded_ += d.bytes.size();
    due_.clear();
    if (tickMs_ > 0) {
        // Ticks due by the wall clock since the start; those missed between sends are made up
        // here. With tickMs 100 and 1250 ms gone, 12 are due, and 2 run if 10 are done.
        const qint64 ticks = nsSince(start_) / (qint64(tickMs_) * 1000000);
        for (; ticksDone_ < ticks; ++ticksDone_) sim_.tick();
    }
    sent_ = Clock::now();
    // The session answers at once; delays are only noted in the deliveries, and receive plays them
    // out.
    due_ = session_.feed(request);
    return true;
}

bool SimTransport::receive(QByteArray* reply, int expected, int timeoutMs, Reception* info, QString*) {
    qint64 virtualNs = 0;
    QVector<kavsim::Delivery> later;
    for (const kavsim::Delivery& d : due_) {
        if (d.bytes.isEmpty()) continue;
        if (d.delayMs > timeoutMs || reply->size() >= expected) {
            later.append(d);
            continue;
        }
        // Pieces due after the time-out stay behind, like the rest of a slow reply.
        int offset = 0;
        // When the next piece is due. With no delay, a gap of 30 ms and a time-out of 50 ms,
        // pieces fall due at 0, 30 and 60 ms, and the third is left out.
        qint64 at = qint64(d.delayMs) * 1000000;
        for (int size : d.pieces) {
            if (at > qint64(timeoutMs) * 1000000 || reply->size() >= expected) {
                discarded_ += d.bytes.size() - offset;
                break;
            }
            const int take = std::min(size, expected - int(reply->size()));
            reply->append(d.bytes.mid(offset, take));
            ++info->pieces;
            offset += size;
            virtualNs = std::max(virtualNs, at);
            at += qint64(d.gapMs) * 1000000;
        }
    }
    due_ = later;
    info->timedOut = reply->size() < expected;
    // A time-out is reported at its full length although nobody waited; otherwise the real time
    // spent is added to the due time of the latest piece taken.
    info->elapsedNs = info->timedOut ? qint64(timeoutMs) * 1000000 : nsSince(sent_) + virtualNs;
    return true;
}

}  // namespace kpoll
