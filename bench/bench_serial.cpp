// A serial line used to its last bit: kavrel-sim paces a pty pair as a UART at 9,600, 19,200
// and 115,200 baud (8N1, --line-rate), and a Link of the host library polls it through the
// other end, in both frame formats, with no pause between passes. A line carries at most one
// exchange in the time of the request's and the reply's bits at its baud rate (plus the
// controller's turnaround, 0 here): the table gives the exchanges a second beside that limit,
// and beside a bare loop on the same pair (the Link's first request written and its reply read
// back to back with blocking calls), which shows what the pair and its relay cost by themselves.
//
//     bench_serial [SECONDS_EACH]
#include "kavrel_host.h"
#include "pty_relay.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QProcess>
#include <QtCore/QTimer>

#include <chrono>
#include <cstdio>
#include <mutex>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

double nowS() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void runFor(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

speed_t speedOf(int baud) { return baud == 9600 ? B9600 : baud == 19200 ? B19200 : B115200; }

// Exchanges a second of `request` written and a reply read back to back on `device`.
double bareLoop(const QString& device, int baud, const QByteArray& request, double seconds) {
    const int fd = ::open(device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    if (fd < 0) return 0;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, speedOf(baud));
    cfsetospeed(&t, speedOf(baud));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    tcflush(fd, TCIOFLUSH);
    qint64 exchanges = 0;
    char reply[kavrel::replyLength];
    const double t0 = nowS();
    double t1 = t0;
    while ((t1 = nowS()) - t0 < seconds) {
        if (::write(fd, request.constData(), size_t(request.size())) != request.size()) break;
        int got = 0;
        while (got < kavrel::replyLength) {
            const ssize_t n = ::read(fd, reply + got, size_t(kavrel::replyLength - got));
            if (n <= 0) break;
            got += int(n);
        }
        if (got < kavrel::replyLength) break;
        ++exchanges;
    }
    ::close(fd);
    return double(exchanges) / (t1 - t0);
}

// One row: exchanges a second of the Link against the limit of the line and the bare loop.
void measure(int baud, bool block, double seconds) {
    tooltest::PtyRelay relay;
    if (!relay.ok()) {
        std::fprintf(stderr, "no pty pair\n");
        return;
    }
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(QStringLiteral(KAVREL_SIM_PATH),
              {QStringLiteral("--serial"), relay.simSide(), QStringLiteral("--baud"), QString::number(baud),
               QStringLiteral("--line-rate"), QString::number(baud), QStringLiteral("--stations"), QStringLiteral("1"),
               QStringLiteral("--tick"), QStringLiteral("0")});
    if (!sim.waitForStarted(5000)) return;
    runFor(0.3);  // the simulator opens its end

    kavrel::LinkConfig c;
    c.link = kavrel::LinkKind::Serial;
    c.serial.device = relay.hostSide();
    c.serial.baud = baud;
    c.format = block ? kavrel::frameFormatBlock : kavrel::frameFormatDescriptor;
    c.model = block ? kavrel::modelFixed : kavrel::modelAddressed;
    for (int i = 0; i < 4; ++i) {
        kavrel::Tag t;
        t.label = QStringLiteral("t%1").arg(i);
        t.area = 2 + i;
        t.station = 1;
        t.count = 4;
        c.tags.append(t);
    }
    c.passPauseMs = 0;
    kavrel::Link link;
    QString error;
    std::mutex firstLock;
    QByteArray first;
    link.setObserver([&](const kavrel::Exchange& e) {
        std::lock_guard<std::mutex> l(firstLock);
        if (first.isEmpty()) first = e.request;
    });
    if (!link.setConfig(c, &error) || !link.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return;
    }
    runFor(1.0);  // connected, the reply time-out settled
    const kavrel::LinkStatistics a = link.statistics();
    const double t0 = nowS();
    runFor(seconds);
    const kavrel::LinkStatistics b = link.statistics();
    const double t1 = nowS();
    link.stop();
    link.wait(5000);
    const double bare = bareLoop(relay.hostSide(), baud, first, seconds);
    sim.terminate();
    sim.waitForFinished(5000);

    // Read requests (6 bytes in block frames, 22 in descriptor frames), replies of 64, ten bits a byte.
    const int requestBytes = first.isEmpty() ? (block ? 6 : 22) : int(first.size());
    const double limit = double(baud) / ((requestBytes + kavrel::replyLength) * 10.0);
    const double perS = double(b.exchanges - a.exchanges) / (t1 - t0);
    std::printf("%7d baud  %-10s  %8.2f exchanges/s  limit %8.2f  share %.3f  (%lld failed)  bare loop %8.2f  share %.3f"
                "  Link/bare %.3f\n",
                baud, block ? "block" : "descriptor", perS, limit, perS / limit,
                (long long)(b.retried + b.givenUp - a.retried - a.givenUp), bare, bare / limit, bare > 0 ? perS / bare : 0.0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
    for (int baud : {9600, 19200, 115200})
        for (bool block : {true, false}) measure(baud, block, seconds);
    return 0;
}
