// Support for the simulator's tests: request frames built byte by byte, a blocking loopback
// client that reads exactly what it is told to, and a wait on a condition.
#ifndef KAVREL_TESTS_SIM_SUPPORT_H
#define KAVREL_TESTS_SIM_SUPPORT_H

#include "simulator.h"
#include "wire/block/block.h"
#include "wire/descriptor/descriptor.h"

#include <QtCore/QMutex>
#include <QtCore/QStringList>
#include <QtCore/QThread>

#include <chrono>
#include <string>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace simtest {

inline QByteArray bytes(const char* hex) { return QByteArray::fromHex(QByteArray(hex).replace(' ', "")); }
inline std::string hex(const QByteArray& b) { return b.toHex(' ').toUpper().toStdString(); }

inline QByteArray blockRead(int sequence, int area) {
    QByteArray f = bytes("0A 05");
    f.append(char(sequence)).append(char(kavsim::readCodeOfArea(area)));
    const quint16 sum = kavsim::byteSum(f.constData(), 4);
    return f.append(char(sum & 0xFF)).append(char(sum >> 8));
}

// A descriptor frame: length, varId, access kind, devKind, station, area (2), address (4),
// count (2), two extra fields (4 each), the data, the low byte of the sum.
inline QByteArray descriptor(int accessKind, int station, int area, int address, int count, const QByteArray& data = {},
                             int varId = 0) {
    QByteArray f;
    f.append(char(kavsim::DescriptorMinLength + data.size())).append(char(varId)).append(char(accessKind)).append('\0');
    f.append(char(station)).append(char(area >> 8)).append(char(area));
    for (int shift = 24; shift >= 0; shift -= 8) f.append(char(address >> shift));
    f.append(char(count >> 8)).append(char(count));
    f.append(QByteArray(8, '\0')).append(data);
    return f.append(char(kavsim::byteSum(f.constData(), f.size())));
}
inline QByteArray descriptorRead(int station, int area, int address, int count = 1, int varId = 0) {
    return descriptor(0, station, area, address, count, {}, varId);
}

inline bool checksumGood(const QByteArray& reply) {
    if (reply.size() != kavsim::ReplyLength) return false;
    const quint16 sum = kavsim::byteSum(reply.constData(), kavsim::ReplyLength - 2);
    return quint8(reply[62]) == (sum & 0xFF) && quint8(reply[63]) == (sum >> 8);
}

// Waits until `done()` holds, looking every few milliseconds; false after `timeoutMs`.
template <typename Done>
bool waitFor(Done done, int timeoutMs = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QThread::msleep(2);
    }
    return true;
}

// The lines a simulator writes on its log, collected from the threads that serve links.
class LogLines {
public:
    explicit LogLines(kavsim::Simulator& sim) {
        sim.setLog([this](const QString& line) {
            QMutexLocker l(&lock_);
            lines_ << line;
        });
    }
    QStringList lines() {
        QMutexLocker l(&lock_);
        return lines_;
    }
    bool has(const QString& part) { return !lines().filter(part).isEmpty(); }

private:
    QMutex lock_;
    QStringList lines_;
};

// A plain blocking TCP client on 127.0.0.1.
class Client {
public:
    explicit Client(quint16 port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        const int on = 1;
        if (ok_) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~Client() { close(); }
    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool send(const QByteArray& b) {
        for (int done = 0; done < b.size();) {
            const ssize_t n = ::send(fd_, b.constData() + done, size_t(b.size() - done), MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += int(n);
        }
        return true;
    }
    // Exactly `n` bytes, or what came before `timeoutMs` ran out or the link ended.
    QByteArray read(int n, int timeoutMs = 5000) {
        QByteArray out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char buffer[4096];
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, int(left)) != 1) break;
            const ssize_t got = ::recv(fd_, buffer, std::min<size_t>(sizeof buffer, size_t(n - out.size())), 0);
            if (got <= 0) break;
            out.append(buffer, int(got));
        }
        return out;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace simtest

#endif
