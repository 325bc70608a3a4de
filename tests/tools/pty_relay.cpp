// A relay between two pseudo-terminals, so that a host and the simulator each open a serial
// device of their own.
#include "pty_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace tooltest {

namespace {

bool openPair(int* master, int* slave, QString* name) {
    char path[128] = {};
    if (openpty(master, slave, path, nullptr, nullptr) != 0) return false;
    // The relay copies bytes as they are: no echo, no line editing on the master's side.
    termios t;
    tcgetattr(*slave, &t);
    cfmakeraw(&t);
    tcsetattr(*slave, TCSANOW, &t);
    *name = QString::fromLocal8Bit(path);
    return true;
}

}  // namespace

PtyRelay::PtyRelay(Line line) : framed_(line == Line::Framed) {
    if (!openPair(&hostMaster_, &hostSlave_, &hostName_) || !openPair(&simMaster_, &simSlave_, &simName_) ||
        pipe(stopPipe_) != 0)
        return;
    ok_ = true;
    thread_ = std::thread([this] { pump(); });
}

PtyRelay::~PtyRelay() {
    if (thread_.joinable()) {
        const char stop = 0;
        (void)!write(stopPipe_[1], &stop, 1);
        thread_.join();
    }
    for (int fd : {hostMaster_, hostSlave_, simMaster_, simSlave_, stopPipe_[0], stopPipe_[1]})
        if (fd >= 0) close(fd);
}

bool PtyRelay::hostSettings(termios* settings) const {
    std::lock_guard<std::mutex> l(lock_);
    *settings = hostSettings_;
    return sawHost_;
}

// Whether a byte sent at one end reads as sent at the other.
bool PtyRelay::sameFraming() {
    termios host{}, sim{};
    if (tcgetattr(hostSlave_, &host) != 0 || tcgetattr(simSlave_, &sim) != 0) return true;
    {
        std::lock_guard<std::mutex> l(lock_);
        hostSettings_ = host;
        sawHost_ = true;
    }
    const tcflag_t framing = CSIZE | PARENB | PARODD | CSTOPB;
    return (host.c_cflag & framing) == (sim.c_cflag & framing) && cfgetospeed(&host) == cfgetospeed(&sim);
}

void PtyRelay::pump() {
    // The slaves stay open here too, so a master never reads the hang-up of a slave that the
    // other side has not opened yet.
    pollfd fds[3] = {{hostMaster_, POLLIN, 0}, {simMaster_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    char buffer[512];
    for (;;) {
        if (::poll(fds, 3, -1) < 0) return;
        if (fds[2].revents) return;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) continue;
            if (framed_ && !sameFraming())
                for (ssize_t k = 0; k < n; ++k) buffer[k] = char(~buffer[k]);
            const int to = i == 0 ? simMaster_ : hostMaster_;
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = write(to, buffer + done, size_t(n - done));
                if (w <= 0) break;
                done += w;
            }
        }
    }
}

}  // namespace tooltest

