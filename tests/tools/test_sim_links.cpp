// The simulator's servers over real links: each misbehaviour switch as a client on loopback
// TCP sees it, back-pressure on a client that never reads, a log that stays small under
// garbage, the lines for connects, disconnects and dropped partial requests, and the serial
// framing reaching a pseudo-terminal, and a serial server that stops at once and sees a hang-up
// while its line is idle.
#include "sim_servers.h"
#include "sim_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>

using namespace kavsim;
using namespace simtest;

namespace {

// Word 0 of every area of every station names the station and the area, so that a reply's
// data shows where it came from.
void markAreas(Plant& plant) {
    for (auto it = plant.stations.begin(); it != plant.stations.end(); ++it)
        for (int area = 2; area < AreaCount; ++area) it.value().setWord(area, 0, quint16(0x100 * it.key() + area));
}

// The simulator with the faults given, served on loopback, beside the same plant without
// faults, which gives the replies a sound controller sends.
struct Served {
    explicit Served(const FaultRates& faults, const ServerSettings& settings = ServerSettings())
        : sim({1, 2}, faults), log(sim), thread(sim, [&] {
              SimServerThread::Link link;
              link.settings = settings;
              return link;
          }()) {
        sim.withPlant([](Plant& p) { markAreas(p); });
        markAreas(sound);
        QString error;
        started = thread.startServing(&error);
        EXPECT_TRUE(started) << error.toStdString();
    }
    QByteArray right(const QByteArray& request) { return answerRequest(sound, request).reply; }

    Simulator sim;
    LogLines log;
    SimServerThread thread;
    Plant sound{{1, 2}};
    bool started = false;
};

struct Format {
    const char* name;
    QByteArray first, second;  // two requests for different areas
    bool block;
};
const Format formats[] = {
    {"block", blockRead(7, 12), blockRead(8, 13), true},
    {"descriptor", descriptorRead(1, 12, 0, 1, 3), descriptorRead(1, 13, 0, 1, 4), false},
};

// A reply read from a pseudo-terminal's master: 64 bytes, or what came before a silence of
// five seconds.
QByteArray readReply(int master) {
    QByteArray reply;
    char buffer[ReplyLength];
    pollfd p{master, POLLIN, 0};
    while (reply.size() < ReplyLength && ::poll(&p, 1, 5000) == 1) {
        const ssize_t n = ::read(master, buffer, size_t(ReplyLength - reply.size()));
        if (n <= 0) break;
        reply.append(buffer, int(n));
    }
    return reply;
}

FaultRates only(double FaultRates::*rate) {
    FaultRates r;
    r.*rate = 1;
    r.seed = 5;
    return r;
}

TEST(MisbehavingLine, StaleSendsThePreviousReplyFirst) {
    for (const Format& s : formats) {
        SCOPED_TRACE(s.name);
        Served served(only(&FaultRates::stale));
        Client c(served.thread.port());
        ASSERT_TRUE(c.ok());
        // The first request has no reply before it to send again.
        ASSERT_TRUE(c.send(s.first));
        EXPECT_EQ(hex(c.read(64)), hex(served.right(s.first)));
        ASSERT_TRUE(c.send(s.second));
        EXPECT_EQ(hex(c.read(128)), hex(served.right(s.first) + served.right(s.second)));
        ASSERT_TRUE(c.send(s.first));
        EXPECT_EQ(hex(c.read(128)), hex(served.right(s.second) + served.right(s.first)));
        EXPECT_EQ(served.sim.stats().faults[Delivery::Stale], 2);
    }
}

TEST(MisbehavingLine, DuplicateSendsTheReplyTwice) {
    for (const Format& s : formats) {
        SCOPED_TRACE(s.name);
        Served served(only(&FaultRates::duplicate));
        Client c(served.thread.port());
        ASSERT_TRUE(c.ok());
        for (const QByteArray& request : {s.first, s.second}) {
            ASSERT_TRUE(c.send(request));
            EXPECT_EQ(hex(c.read(128)), hex(served.right(request) + served.right(request)));
        }
    }
}

// Well formed (length, checksum, data) but one echoed header byte differs: block frames the
// sequence byte or the area code; descriptor frames varId, access kind or station.
TEST(MisbehavingLine, EchoBreaksOneEchoedHeaderByte) {
    for (const Format& s : formats) {
        SCOPED_TRACE(s.name);
        Served served(only(&FaultRates::echo));
        Client c(served.thread.port());
        ASSERT_TRUE(c.ok());
        QSet<int> positions;
        for (int i = 0; i < 40; ++i) {
            const QByteArray request = i % 2 ? s.second : s.first;
            ASSERT_TRUE(c.send(request));
            const QByteArray got = c.read(64);
            const QByteArray right = served.right(request);
            ASSERT_TRUE(checksumGood(got)) << hex(got);
            EXPECT_EQ(got.mid(4, 58), right.mid(4, 58));
            int differ = 0;
            for (int k = 0; k < 4; ++k)
                if (got[k] != right[k]) {
                    ++differ;
                    positions.insert(k);
                }
            EXPECT_EQ(differ, 1) << hex(got.left(4)) << " against " << hex(right.left(4));
        }
        EXPECT_EQ(positions, s.block ? (QSet<int>{kavrel::wire::block::sequenceByte, kavrel::wire::block::areaCodeByte})
                                     : (QSet<int>{kavrel::wire::descriptor::replyVarIdByte, kavrel::wire::descriptor::replyAccessKindByte, kavrel::wire::descriptor::replyStationByte}));
    }
}

// A sound reply, but to another request: its header and its data agree with each other and
// name another area (block frames) or another station (descriptor frames).
TEST(MisbehavingLine, OtherAnswersAnotherAreaOrStation) {
    for (const Format& s : formats) {
        SCOPED_TRACE(s.name);
        Served served(only(&FaultRates::other));
        Client c(served.thread.port());
        ASSERT_TRUE(c.ok());
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(c.send(s.first));
            const QByteArray got = c.read(64);
            ASSERT_TRUE(checksumGood(got)) << hex(got);
            const QByteArray right = served.right(s.first);
            EXPECT_NE(got, right);
            if (s.block) {
                // The header is that of a read of another area, and so is the data.
                const QByteArray head = got.left(4);
                int area = -1;
                for (int a = 0; a < AreaCount; ++a)
                    if (quint8(head[3]) == readCodeOfArea(a)) area = a;
                ASSERT_GE(area, 0) << hex(head);
                EXPECT_NE(area, 12);
                EXPECT_EQ(hex(got), hex(served.right(blockRead(7, area))));
            } else {
                EXPECT_EQ(hex(got), hex(served.right(descriptorRead(2, 12, 0, 1, 3))));
            }
        }
    }
}

// One station only: the other reply names a station the controller does not have.
TEST(MisbehavingLine, OtherWithOneStationNamesAStationThatIsNot) {
    Simulator sim({1}, only(&FaultRates::other));
    const Delivery d = sim.handle(descriptorRead(1, 12, 0));
    ASSERT_TRUE(checksumGood(d.bytes));
    EXPECT_NE(quint8(d.bytes[kavrel::wire::descriptor::replyStationByte]), 1);
    EXPECT_EQ(quint8(d.bytes[kavrel::wire::descriptor::replyVarIdByte]), 0);
}

// A client that sends and never reads: the simulator stops reading it once the replies it
// holds pass the bound, holds no more than that (and one read's worth), and closes it after
// the write time-out.
TEST(BackPressure, ClientThatNeverReadsIsBoundedAndClosed) {
    ServerSettings settings;
    settings.writeTimeoutMs = 300;
    Served served(FaultRates(), settings);
    Client c(served.thread.port());
    ASSERT_TRUE(c.ok());
    ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
    QByteArray burst;
    for (int i = 0; i < 1000; ++i) burst += blockRead(i, 12);
    qint64 sent = 0;
    // Send until the link takes nothing more and the simulator holds what it may hold: it
    // has stopped reading.
    for (;;) {
        const ssize_t n = ::send(c.fd(), burst.constData(), size_t(burst.size()), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            ASSERT_LT(sent, qint64(512) << 20) << "the simulator kept reading";
            continue;
        }
        pollfd p{c.fd(), POLLOUT, 0};
        const int ready = ::poll(&p, 1, 100);
        const bool closed = p.revents & (POLLERR | POLLHUP);
        if (served.sim.stats().mostHeldBytes >= settings.maxHeldBytes && (ready == 0 || closed)) break;
        ASSERT_FALSE(closed) << "closed before it stopped reading";
    }
    // Closed with replies unread: the client sees the connection reset.
    pollfd p{c.fd(), POLLIN, 0};
    ASSERT_TRUE(waitFor([&] { return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)); }));
    const SimStats stats = served.sim.stats();
    EXPECT_EQ(stats.stalledLinks, 1);
    EXPECT_GE(stats.mostHeldBytes, settings.maxHeldBytes);
    EXPECT_LE(stats.mostHeldBytes, settings.maxHeldBytes + 4096 / BlockReadLength * ReplyLength);
    EXPECT_TRUE(served.log.has(QStringLiteral("it has taken none of its replies for 300 ms")));
}

// 10 MB of garbage: the log gets a line now and then, and a count of what it held back.
TEST(BoundedLog, GarbageGivesFewLinesAndACount) {
    Served served{FaultRates()};
    Client c(served.thread.port());
    ASSERT_TRUE(c.ok());
    Random random(99);
    QByteArray garbage(10 << 20, '\0');
    for (char& b : garbage) b = char(random.next());
    const auto start = std::chrono::steady_clock::now();
    // Zeros end whatever request the garbage began; then a sound request must be answered.
    ASSERT_TRUE(c.send(garbage + QByteArray(256, '\0') + blockRead(1, 12)));
    EXPECT_EQ(hex(c.read(64, 60000)), hex(served.right(blockRead(1, 12))));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    served.sim.flushLog();

    // At most a burst of 40 lines and 10 a second (from the connect on), each of these after a
    // stretch of suppressed ones with a line that counts them.
    const QStringList lines = served.log.lines();
    const QStringList counts = lines.filter(QStringLiteral("line(s) about traffic suppressed"));
    qint64 size = 0;
    for (const QString& l : lines) size += l.size();
    const int limited = lines.size() - counts.size();
    EXPECT_LE(limited, 40 + 10 * (seconds + 0.5)) << seconds << " s";
    EXPECT_LE(counts.size(), limited + 1);
    EXPECT_LE(size, 300 * lines.size());
    EXPECT_GT(served.sim.stats().suppressedLines, 10000);
    ASSERT_FALSE(lines.filter(QStringLiteral("no reply to ")).isEmpty());
    EXPECT_TRUE(lines.last().contains(QStringLiteral("line(s) about traffic suppressed"))) << lines.last().toStdString();
}

TEST(LinkLog, ConnectsDisconnectsAndDroppedPartialRequests) {
    ServerSettings settings;
    settings.silenceMs = 20;
    Served served(FaultRates(), settings);
    Client c(served.thread.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(blockRead(1, 2)));
    ASSERT_EQ(c.read(64).size(), 64);
    // A partial request, then silence: given up, and the next one is answered.
    ASSERT_TRUE(c.send(bytes("0A 05 00")));
    ASSERT_TRUE(waitFor([&] { return served.log.has(QStringLiteral("nothing more came for 20 ms")); }));
    ASSERT_TRUE(c.send(blockRead(2, 2)));
    ASSERT_EQ(c.read(64).size(), 64);
    // A partial request, then the client leaves.
    ASSERT_TRUE(c.send(bytes("16 00 00")));
    c.close();
    ASSERT_TRUE(waitFor([&] { return served.log.has(QStringLiteral(" disconnected")); }));

    const QStringList lines = served.log.lines();
    ASSERT_EQ(lines.size(), 4) << lines.join(QLatin1Char('\n')).toStdString();
    const QString peer = lines[0].section(QLatin1Char(' '), 2, 2);
    EXPECT_TRUE(peer.startsWith(QStringLiteral("127.0.0.1:"))) << lines[0].toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("connection from %1 (1 open)").arg(peer));
    EXPECT_EQ(lines[1], QStringLiteral("no reply to 0A 05 00: incomplete request, nothing more came for 20 ms"));
    EXPECT_EQ(lines[2], QStringLiteral("no reply to 16 00 00: incomplete request, %1 ended before the rest came").arg(peer));
    EXPECT_EQ(lines[3], QStringLiteral("%1 disconnected after 2 request(s) (0 open)").arg(peer));
    EXPECT_EQ(served.sim.stats().droppedPartials, 2);
}

// Whether the server has closed the client's connection (it reads the end, or a reset).
bool closedByServer(Client& c, int waitMs) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return false;
    char byte;
    return ::recv(c.fd(), &byte, 1, MSG_DONTWAIT) <= 0;
}

// A connection that sends no complete request for the idle time-out is closed, one that only
// sends bytes of no request too, one that sends requests stays; the cap on connections turns
// the next one away, and the log says so each time.
TEST(IdleConnections, ClosedAfterTheIdleTimeoutAndTheCapIsLogged) {
    ServerSettings settings;
    settings.idleTimeoutMs = 400;
    settings.maxConnections = 2;
    Served served(FaultRates(), settings);
    const auto start = std::chrono::steady_clock::now();
    Client silent(served.thread.port()), busy(served.thread.port());
    ASSERT_TRUE(silent.ok() && busy.ok());
    // A request every 50 ms, all through the test.
    int sent = 0;
    auto request = [&] {
        ASSERT_TRUE(busy.send(blockRead(sent, 12)));
        ASSERT_EQ(busy.read(64).size(), 64) << "request " << sent;
        ++sent;
    };
    for (int i = 0; i < 12; ++i) {
        request();
        if (i == 1) {
            EXPECT_FALSE(closedByServer(silent, 0)) << "closed before its idle time-out";
        }
        QThread::msleep(50);
    }
    EXPECT_TRUE(closedByServer(silent, 5000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_FALSE(closedByServer(busy, 0));
    ASSERT_TRUE(waitFor([&] { return served.log.has(QStringLiteral("no complete request for 400 ms")); }));

    // Two open again; a third is turned away.
    Client garbage(served.thread.port());
    ASSERT_TRUE(waitFor([&] { return served.log.lines().filter(QStringLiteral("(2 open)")).size() == 2; }));
    Client third(served.thread.port());
    ASSERT_TRUE(closedByServer(third, 5000));
    EXPECT_TRUE(waitFor([&] { return served.log.has(QStringLiteral("refused the connection from 127.0.0.1:")); }));
    EXPECT_TRUE(served.log.has(QStringLiteral(": 2 connections are open already")));

    // Bytes of no request, every 50 ms: idle all the same.
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        garbage.send(bytes("01"));
        request();
        closed = closedByServer(garbage, 50);
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(served.log.lines().filter(QStringLiteral("no complete request for 400 ms")).size(), 2);
    request();
}

// At a line rate the reply bytes leave one byte time apart, after the request's own bytes
// have crossed the line and the turnaround has passed: no byte comes before a line could have
// brought it. Two requests sent together are answered one reply after the other.
TEST(LineRate, ReplyBytesComeAtTheLinesPace) {
    ServerSettings settings;
    settings.lineRate = 9600;
    settings.lineFraming.parity = SerialFraming::EvenParity;  // 11 bits a byte
    settings.turnaroundMs = 5;
    Served served(FaultRates(), settings);
    Client c(served.thread.port());
    ASSERT_TRUE(c.ok());
    const double byteMs = 11 * 1000.0 / 9600;
    const QByteArray requests = blockRead(1, 12) + blockRead(2, 13);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send(requests));
    QByteArray got;
    int reads = 0;
    while (got.size() < 2 * ReplyLength) {
        const QByteArray piece = c.read(1);
        ASSERT_FALSE(piece.isEmpty()) << "after " << got.size() << " bytes";
        got += piece;
        ++reads;
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
        const double earliest = (requests.size() + got.size()) * byteMs + settings.turnaroundMs;
        ASSERT_GE(ms, earliest - 0.1) << "byte " << got.size();
    }
    EXPECT_EQ(hex(got), hex(served.right(blockRead(1, 12)) + served.right(blockRead(2, 13))));
    EXPECT_GE(reads, 2 * ReplyLength);
}

// A late reply, and a reply in pieces, still come whole and in time on the blocking server.
TEST(LinkTiming, LateAndSplitRepliesStillCome) {
    FaultRates faults;
    faults.late = 0.5;
    faults.split = 0.5;
    faults.lateMs = 30;
    faults.splitGapMs = 2;
    Served served(faults);
    Client c(served.thread.port());
    ASSERT_TRUE(c.ok());
    for (int i = 0; i < 10; ++i) {
        const QByteArray request = blockRead(i, 12);
        ASSERT_TRUE(c.send(request));
        EXPECT_EQ(hex(c.read(64)), hex(served.right(request)));
    }
    const SimStats stats = served.sim.stats();
    EXPECT_GT(stats.faults[Delivery::Late], 0);
    EXPECT_GT(stats.faults[Delivery::Split], 0);
}

// The serial framing reaches the device (a pseudo-terminal keeps what it is set to), and a
// request over it is answered.
TEST(SerialFramingOnAPty, SettingsReachThePort) {
    struct Case {
        const char* name;
        SerialFraming framing;
        qint32 baud;
        speed_t speed;
    };
    auto framing = [](int bits, SerialFraming::Parity parity, int stop, SerialFraming::Flow flow) {
        SerialFraming f;
        f.dataBits = bits;
        f.parity = parity;
        f.stopBits = stop;
        f.flow = flow;
        return f;
    };
    const Case cases[] = {
        {"8N1", SerialFraming(), 9600, B9600},
        {"7E2 hardware", framing(7, SerialFraming::EvenParity, 2, SerialFraming::HardwareFlow), 19200, B19200},
        {"5O1 software", framing(5, SerialFraming::OddParity, 1, SerialFraming::SoftwareFlow), 115200, B115200},
        {"6N2", framing(6, SerialFraming::NoParity, 2, SerialFraming::NoFlow), 4800, B4800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int master = -1, slave = -1;
        char name[128] = {};
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        {
            Simulator sim({1});
            LogLines log(sim);
            SimServerThread::Link link;
            link.serialDevice = QString::fromLocal8Bit(name);
            link.baud = c.baud;
            link.framing = c.framing;
            SimServerThread server(sim, link);
            QString error;
            ASSERT_TRUE(server.startServing(&error)) << error.toStdString();
            termios t{};
            ASSERT_EQ(tcgetattr(slave, &t), 0);
            // A pseudo-terminal keeps 8 bits without parity whatever it is told; where the
            // device keeps other settings than those asked for, the log says which.
            const tcflag_t size[] = {CS5, CS6, CS7, CS8};
            const bool sizeTaken = (t.c_cflag & CSIZE) == size[c.framing.dataBits - 5];
            const bool parityTaken = bool(t.c_cflag & PARENB) == (c.framing.parity != SerialFraming::NoParity) &&
                                     bool(t.c_cflag & PARODD) == (c.framing.parity == SerialFraming::OddParity);
            const QStringList kept = log.lines().filter(QStringLiteral(" keeps "));
            if (sizeTaken && parityTaken) {
                EXPECT_TRUE(kept.isEmpty()) << kept.join(QLatin1Char('\n')).toStdString();
            } else {
                SerialFraming keeps = c.framing;
                keeps.dataBits = sizeTaken ? c.framing.dataBits : 8;
                keeps.parity = parityTaken ? c.framing.parity : SerialFraming::NoParity;
                ASSERT_EQ(kept.size(), 1);
                EXPECT_EQ(kept[0], QStringLiteral("serial device %1 keeps %2 baud, %3 (asked for %2 baud, %4)")
                                       .arg(link.serialDevice).arg(c.baud).arg(keeps.text(), c.framing.text()));
            }
            EXPECT_EQ(bool(t.c_cflag & CSTOPB), c.framing.stopBits == 2);
            EXPECT_EQ(bool(t.c_cflag & CRTSCTS), c.framing.flow == SerialFraming::HardwareFlow);
            EXPECT_EQ(bool(t.c_iflag & IXON), c.framing.flow == SerialFraming::SoftwareFlow);
            EXPECT_EQ(bool(t.c_iflag & IXOFF), c.framing.flow == SerialFraming::SoftwareFlow);
            EXPECT_EQ(cfgetospeed(&t), c.speed);
            if (c.framing.flow == SerialFraming::NoFlow) {
                // The master is the other end of the line: a request there is answered there.
                const QByteArray request = blockRead(3, 2);
                ASSERT_EQ(::write(master, request.constData(), size_t(request.size())), request.size());
                const QByteArray reply = readReply(master);
                EXPECT_TRUE(checksumGood(reply)) << hex(reply);
                EXPECT_EQ(reply.left(4), request.left(4));
            }
        }
        ::close(slave);
        ::close(master);
    }
}

// A serial server whose line is idle, before any request and after one, stops at once when it
// is told to: its reads give up after a tenth of a second, so a stop is seen without a signal.
TEST(SerialFramingOnAPty, StopOnAnIdleLineEndsAtOnce) {
    for (const bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "after a request" : "before any request");
        int master = -1, slave = -1;
        char name[128] = {};
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        Simulator sim({1});
        auto server = std::make_unique<SimSerialServer>(sim);
        QString error;
        ASSERT_TRUE(server->open(QString::fromLocal8Bit(name), 115200, &error)) << error.toStdString();
        if (answered) {
            const QByteArray request = blockRead(3, 2);
            ASSERT_EQ(::write(master, request.constData(), size_t(request.size())), request.size());
            EXPECT_TRUE(checksumGood(readReply(master)));
        }
        QThread::msleep(250);  // the line idles: reads that find nothing time out and come back
        auto stopped = std::async(std::launch::async, [&] { server.reset(); });
        // A tenth of a second, with room for a loaded machine.
        const bool atOnce = stopped.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
        ::close(slave);
        ::close(master);  // a read that did not give up ends now, so that a failure ends too
        stopped.wait();
        EXPECT_TRUE(atOnce) << "the server took more than a second to stop";
    }
}

// A device that hangs up while its line is idle (an adapter pulled out) is reported as hung up:
// its reads then return nothing at once, which the server tells from a line with nothing on it.
TEST(SerialFramingOnAPty, HangUpOnAnIdleLineIsReported) {
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    Simulator sim({1});
    LogLines log(sim);
    std::atomic<bool> lost{false};
    QString lostLine;
    {
        SimSerialServer server(sim);
        server.setOnLost([&](const QString& line) {
            lostLine = line;
            lost = true;
        });
        QString error;
        ASSERT_TRUE(server.open(QString::fromLocal8Bit(name), 115200, &error)) << error.toStdString();
        QThread::msleep(150);  // at least one read has found nothing
        if (::ioctl(slave, TIOCVHANGUP) != 0) {
            ::close(slave);
            ::close(master);
            GTEST_SKIP() << "hanging up a terminal needs CAP_SYS_ADMIN";
        }
        EXPECT_TRUE(waitFor([&] { return lost.load(); }, 5000));
    }
    EXPECT_EQ(lostLine, QStringLiteral("serial device %1 hung up").arg(QString::fromLocal8Bit(name)));
    EXPECT_EQ(log.lines().filter(QStringLiteral("hung up")).size(), 1) << log.lines().join(QLatin1Char('\n')).toStdString();
    ::close(slave);
    ::close(master);
}

TEST(SerialFramingOnAPty, DevicesThatCannotBeServed) {
    Simulator sim({1});
    SimSerialServer server(sim);
    QString error;
    EXPECT_FALSE(server.open(QStringLiteral("/nonexistent/ttyS9"), 9600, &error));
    EXPECT_EQ(error.toStdString().rfind("cannot open serial device /nonexistent/ttyS9: ", 0), 0u) << error.toStdString();
    EXPECT_FALSE(server.open(QStringLiteral("/dev/null"), 9600, &error));
    EXPECT_NE(error.toStdString().find("it is no terminal device"), std::string::npos) << error.toStdString();
    EXPECT_FALSE(server.open(QStringLiteral("/dev/null"), 12345, &error));
    EXPECT_NE(error.toStdString().find("12345 is no standard baud rate"), std::string::npos) << error.toStdString();
}

}  // namespace
