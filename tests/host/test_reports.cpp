// Every write and one-shot read group ends with exactly one report: a table of the ways it
// can end, stale replies kept out of the image, and a soak with producer threads and faults.
#include "host_support.h"

#include "simulator.h"

#include <QtCore/QMap>

#include <atomic>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace hosttest;

namespace {

// Writes queued before start() go to the driver in order when it starts, so the queue's
// rules show deterministically.
TEST(Reports, EveryWayAWriteOrGroupEnds) {
    // A write confirmed; three writes to one target: the first goes out, the third takes the
    // second's values over, then goes out.
    {
        kavrel::Link link;
        ASSERT_TRUE(link.setConfig(config(Mode::Descriptor)));
        Recorder r(link);
        const qint64 a = link.write(QStringLiteral("values"), kavrel::wordBytes(1));
        const qint64 b = link.write(QStringLiteral("values"), kavrel::wordBytes(2));
        const qint64 c = link.write(QStringLiteral("values"), kavrel::wordBytes(3));
        EXPECT_EQ(link.report(a).outcome, kavrel::Outcome::Pending);
        ASSERT_TRUE(link.start());
        ASSERT_TRUE(waitUntil([&] { return r.reports.size() == 3; }));
        EXPECT_EQ(r.reportOf(a).outcome, kavrel::Outcome::Done);
        EXPECT_EQ(r.reportOf(a).code, kavrel::resultGood);
        EXPECT_EQ(r.reportOf(b).outcome, kavrel::Outcome::Replaced);
        EXPECT_EQ(r.reportOf(b).replacedBy, c);
        EXPECT_EQ(kavrel::describe(r.reportOf(b)), QStringLiteral("replaced by %1").arg(c));
        EXPECT_EQ(r.reportOf(c).outcome, kavrel::Outcome::Done);
        EXPECT_LT(r.reportOf(b).sequence, r.reportOf(c).sequence);
        EXPECT_EQ(link.simulator()->word(1, 12, 20), 3);
    }
    // A give-up with writes and groups queued behind it: given up, and the rest dropped,
    // naming it.
    {
        kavrel::LinkConfig cfg = config(Mode::Descriptor);
        cfg.simulatorFaults = QStringLiteral("drop=1");
        cfg.retryLimit = 0;
        kavrel::Link link;
        ASSERT_TRUE(link.setConfig(cfg));
        Recorder r(link);
        const qint64 w1 = link.write(QStringLiteral("values"), kavrel::wordBytes(1));
        const qint64 w2 = link.write(QStringLiteral("spare"), kavrel::wordBytes(2));
        const qint64 g = link.readOnce({QStringLiteral("id")});
        ASSERT_TRUE(link.start());
        ASSERT_TRUE(waitUntil([&] { return r.reports.size() == 3; }));
        EXPECT_EQ(r.reportOf(w1).outcome, kavrel::Outcome::GivenUp);
        EXPECT_EQ(r.reportOf(w1).code, kavrel::resultSameNoReply);
        for (qint64 id : {w2, g}) {
            EXPECT_EQ(r.reportOf(id).outcome, kavrel::Outcome::Dropped);
            EXPECT_EQ(r.reportOf(id).dropCause, kavrel::DropCause::GiveUp);
            EXPECT_EQ(r.reportOf(id).giveUp.id, w1);
            EXPECT_EQ(r.reportOf(id).giveUp.code, kavrel::resultSameNoReply);
        }
    }
    // A full queue: the 1025th write is dropped; the others go out.
    {
        kavrel::Link link;
        ASSERT_TRUE(link.setConfig(config(Mode::Descriptor)));
        Recorder r(link);
        QVector<qint64> ids;
        // Words of areas 10 to 17, then bits of area 1: 1025 targets.
        for (int i = 0; i <= kavrel::maxQueuedRequests; ++i)
            ids << (i < 800 ? link.writeRegisters(1, 10 + i / 100, i % 100, kavrel::wordBytes(quint16(i)))
                            : link.writeRegisters(1, 1, i - 800, QByteArray(1, '\1')));
        ASSERT_TRUE(link.start());
        ASSERT_TRUE(waitUntil([&] { return r.reports.size() == ids.size(); }, 20000));
        EXPECT_EQ(r.reportOf(ids.last()).outcome, kavrel::Outcome::Dropped);
        EXPECT_EQ(r.reportOf(ids.last()).dropCause, kavrel::DropCause::QueueFull);
        EXPECT_EQ(kavrel::describe(r.reportOf(ids.last())), QStringLiteral("dropped: the write queue was full"));
        EXPECT_EQ(link.statistics().writes.done, kavrel::maxQueuedRequests);
        EXPECT_EQ(link.simulator()->word(1, 10, 5), 5);
    }
    // A group of the same reads as one queued and not begun: one report to each id.
    {
        kavrel::Link link;
        ASSERT_TRUE(link.setConfig(config(Mode::Block)));
        Recorder r(link);
        const qint64 g1 = link.readOnce({QStringLiteral("values"), QStringLiteral("id")});
        const qint64 g2 = link.readOnce({QStringLiteral("id"), QStringLiteral("values")});
        const qint64 g3 = link.readOnce({QStringLiteral("id")});
        ASSERT_TRUE(link.start());
        ASSERT_TRUE(waitUntil([&] { return r.reports.size() == 3; }));
        EXPECT_EQ(r.reportsOf(g1), 1);
        EXPECT_EQ(r.reportsOf(g2), 1);
        EXPECT_EQ(r.reportOf(g1).outcome, kavrel::Outcome::Done);
        EXPECT_EQ(r.reportOf(g2).outcome, kavrel::Outcome::Done);
        EXPECT_EQ(r.reportOf(g2).sharedWith, g1);
        EXPECT_EQ(r.reportOf(g3).sharedWith, 0);
        const kavrel::LinkStatistics s = link.statistics();
        EXPECT_EQ(s.groups.asked, 3);
        EXPECT_EQ(s.groups.done, 3);
    }
}

// Block frames: a write waits for a good read of its area, so that its neighbours on the
// controller keep their values; an area that no tag polls is read first.
TEST(Reports, ABlockWriteKeepsItsNeighbours) {
    for (bool polled : {true, false}) {
        SCOPED_TRACE(polled ? "polled area" : "unpolled area");
        kavrel::LinkConfig cfg = config(Mode::Block);
        if (!polled) cfg.tags.removeAt(1);  // the tag of area 12
        kavrel::Link link;
        ASSERT_TRUE(link.setConfig(cfg));
        Recorder r(link);
        const qint64 id = link.writeRegisters(1, 12, 0, kavrel::wordBytes(0x55));
        ASSERT_TRUE(link.start());
        link.simulator()->setWord(1, 12, 4, 111);
        ASSERT_TRUE(waitUntil([&] { return r.reportsOf(id) == 1; }));
        EXPECT_EQ(r.reportOf(id).outcome, kavrel::Outcome::Done);
        EXPECT_EQ(link.simulator()->word(1, 12, 0), 0x55);
        EXPECT_EQ(link.simulator()->word(1, 12, 4), 111);
    }
}

// Replies that come late, after the time-out, arrive while the next request waits; over
// loopback TCP they answer another request. None is filed under the wrong area, in either
// setup, and the counters show them.
TEST(StaleReplies, LateRepliesAreNotFiledWrongly) {
    for (Mode setup : {Mode::Block, Mode::Descriptor}) {
    SCOPED_TRACE(setupName(setup));
    kavsim::FaultRates faults;
    faults.late = 0.3;
    faults.lateMs = 30;
    faults.seed = 9;
    kavsim::Simulator sim({1}, faults);
    sim.setWord(1, 2, 2, 0x0202);
    sim.setWord(1, 12, 20, 0x1212);
    sim.setWord(1, 13, 0, 0x1313);
    TcpSim server(sim);
    kavrel::LinkConfig c = config(setup, kavrel::LinkKind::Tcp);
    c.port = server.port();
    c.replyTimeoutMs = 20;
    c.retryLimit = 10;
    kavrel::Link link;
    ASSERT_TRUE(link.setConfig(c));
    QSet<QString> wrong;
    QObject::connect(&link, &kavrel::Link::tagChanged, [&](const QString& label, const QByteArray& v, qint32) {
        const quint16 w = kavrel::wordAt(v, 0);
        if ((label == QLatin1String("id") && w != 0x0202) || (label == QLatin1String("values") && w != 0x1212) ||
            (label == QLatin1String("spare") && w != 0x1313))
            wrong << QStringLiteral("%1=%2").arg(label).arg(w, 4, 16);
    });
    ASSERT_TRUE(link.start());
    ASSERT_TRUE(waitUntil([&] { return link.statistics().timeouts >= 10 && link.statistics().passes > 5; }, 10000));
    link.stop();
    ASSERT_TRUE(link.wait(5000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(wrong.isEmpty()) << QStringList(wrong.values()).join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(link.value(QStringLiteral("values")).left(2), kavrel::wordBytes(0x1212));
    const kavrel::LinkStatistics s = link.statistics();
    EXPECT_GT(s.timeouts, 0);
    EXPECT_GT(s.echoDropped + s.discardedBytes, 0);
    }
}

// Producer threads write targets of their own with rising values over a faulty line, while
// another thread reads values: every id gets exactly one report, the sums add up, and each
// target holds the value of the last write that went out to it.
TEST(Soak, ProducersOverAFaultyLine) {
    for (Mode setup : {Mode::Block, Mode::Descriptor}) {
        SCOPED_TRACE(setupName(setup));
        kavrel::LinkConfig c = config(setup);
        c.simulatorFaults = QStringLiteral("drop=0.04,corrupt=0.03,truncate=0.03,late=0.03,split=0.05,seed=3");
        c.replyTimeoutMs = 20;
        c.retryLimit = 2;
        kavrel::Link link;
        ASSERT_TRUE(link.setConfig(c));
        QHash<qint64, int> reportsById;
        QVector<kavrel::Report> reports;
        QObject::connect(&link, &kavrel::Link::writeFinished, [&](const kavrel::Report& r) {
            ++reportsById[r.id];
            reports << r;
        });
        ASSERT_TRUE(link.start());
        constexpr int producers = 4, perProducer = 1000;
        QMutex idsLock;
        QHash<qint64, QPair<int, quint16>> written;  // id: word of area 12, value
        std::atomic<bool> reading{true};
        std::thread reader([&] {
            while (reading.load()) link.value(QStringLiteral("values"));
        });
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                for (int i = 0; i < perProducer; ++i) {
                    const int word = 2 * p + i % 2;  // two targets per producer, words 0 to 7
                    const quint16 value = quint16(p * 1000 + i);
                    const qint64 id = link.writeRegisters(1, 12, word, kavrel::wordBytes(value));
                    QMutexLocker l(&idsLock);
                    written.insert(id, {word, value});
                    if (i % 50 == 0) QThread::usleep(500);
                }
            });
        }
        for (std::thread& t : threads) t.join();
        ASSERT_TRUE(waitUntil([&] { return reports.size() == producers * perProducer; }, 30000)) << reports.size();
        link.stop();
        ASSERT_TRUE(link.wait(5000));
        reading = false;
        reader.join();
        QCoreApplication::processEvents();

        for (auto it = written.cbegin(); it != written.cend(); ++it) EXPECT_EQ(reportsById.value(it.key()), 1) << it.key();
        const kavrel::LinkStatistics s = link.statistics();
        EXPECT_EQ(s.writes.asked, producers * perProducer);
        EXPECT_EQ(s.writes.inFlight(), 0);
        EXPECT_EQ(s.queueDisagreements, 0);
        EXPECT_GT(s.writes.replaced, 0);
        // The last write to each target that went out (done, or given up after it was sent)
        // is what the controller holds.
        QMap<int, kavrel::Report> last;
        for (const kavrel::Report& r : reports) {
            if (r.outcome != kavrel::Outcome::Done && r.outcome != kavrel::Outcome::GivenUp) continue;
            const int word = written.value(r.id).first;
            if (!last.contains(word) || last[word].sequence < r.sequence) last[word] = r;
        }
        EXPECT_EQ(last.size(), 2 * producers);
        for (auto it = last.cbegin(); it != last.cend(); ++it)
            EXPECT_EQ(link.simulator()->word(1, 12, it.key()), written.value(it->id).second)
                << "word " << it.key() << ": " << kavrel::describe(*it).toStdString();
    }
}

}  // namespace

namespace {

// A controller that misbehaves on every third reply, as a line or a confused controller
// does: the reply to the previous request before the right one (stale), the reply twice
// (duplicate), a reply whose first bytes do not echo the request (echo), or a well-formed
// reply to another area or station (other).
class Misbehaving {
public:
    enum Mode { Stale, Duplicate, Echo, Other };
    Misbehaving(kavsim::Simulator& sim, Mode mode) : sim_(sim), mode_(mode) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 1);
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Misbehaving() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    quint16 port() const { return port_; }
    int perturbed() const { return perturbed_; }

private:
    static void seal(QByteArray& reply) {
        const quint16 sum = kavsim::byteSum(reply.constData(), kavrel::replyLength - 2);
        reply[kavrel::replyLength - 2] = char(sum & 0xFF);
        reply[kavrel::replyLength - 1] = char(sum >> 8);
    }
    // The same request for another area (block frames) or station (descriptor frames).
    static QByteArray elsewhere(QByteArray request) {
        if (quint8(request[0]) == 0x0A) {
            request[3] = char(request.at(3) == 0 ? 0x01 : 0x00);  // area 2, or else area 3
            const quint16 sum = kavsim::byteSum(request.constData(), 4);
            request[4] = char(sum & 0xFF);
            request[5] = char(sum >> 8);
        } else {
            request[4] = char(request.at(4) == 2 ? 1 : 2);
            request[request.size() - 1] = char(kavsim::byteSum(request.constData(), request.size() - 1));
        }
        return request;
    }
    void serve() {
        int fd = -1;
        kavsim::StreamSession session(sim_);
        QByteArray previous;
        int n = 0;
        char buffer[512];
        while (!stop_) {
            pollfd p{fd >= 0 ? fd : listen_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if (fd < 0) {
                fd = ::accept(listen_, nullptr, nullptr);
                continue;
            }
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            const QByteArray bytes(buffer, int(got));
            // Requests are cut by the simulator's own framing; each is answered in turn.
            int at = 0;
            while (at < bytes.size()) {
                const kavsim::FrameProbe probe = kavsim::probeRequest(bytes.constData() + at, bytes.size() - at);
                if (probe.status != kavsim::FrameProbe::Complete) break;
                const QByteArray request = bytes.mid(at, probe.length);
                at += probe.length;
                QByteArray reply = session.feed(request).value(0).bytes;
                if (reply.isEmpty()) continue;
                QByteArray out = reply;
                const bool read = quint8(request[0]) == 0x0A ? request.size() == 6 : request[2] == 0;
                if (++n % 3 == 0 && read) {
                    ++perturbed_;
                    switch (mode_) {
                    case Stale: out = previous + reply; break;
                    case Duplicate: out = reply + reply; break;
                    case Echo:
                        out[quint8(request[0]) == 0x0A ? 2 : 1] = char(out[quint8(request[0]) == 0x0A ? 2 : 1] ^ 0x5A);
                        seal(out);
                        break;
                    case Other: out = sim_.handle(elsewhere(request)).bytes; break;
                    }
                }
                previous = reply;
                ::send(fd, out.constData(), size_t(out.size()), MSG_NOSIGNAL);
            }
        }
        if (fd >= 0) ::close(fd);
    }
    kavsim::Simulator& sim_;
    Mode mode_;
    int listen_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> perturbed_{0};
    std::thread thread_;
};

// Each misbehaviour in both setups: no value is filed under the wrong area or station,
// nothing is given up, and the counters show what was thrown away.
TEST(StaleReplies, RepliesThatBelongToAnotherRequestAreDropped) {
    const char* names[] = {"stale", "duplicate", "echo", "other"};
    for (Mode setup : {Mode::Block, Mode::Descriptor}) {
        for (int m = Misbehaving::Stale; m <= Misbehaving::Other; ++m) {
            SCOPED_TRACE(std::string(setupName(setup)) + " " + names[m]);
            kavsim::Simulator sim({1, 2});
            for (int w = 0; w < 29; ++w) {
                sim.setWord(1, 12, w, quint16(0x1200 + w));
                sim.setWord(1, 13, w, quint16(0x1300 + w));
                sim.setWord(2, 12, w, quint16(0x2200 + w));
                sim.setWord(2, 13, w, quint16(0x2300 + w));
            }
            Misbehaving server(sim, Misbehaving::Mode(m));
            kavrel::LinkConfig c = config(setup, kavrel::LinkKind::Tcp);
            c.port = server.port();
            c.replyTimeoutMs = 30;
            c.retryLimit = 5;
            kavrel::Link link;
            ASSERT_TRUE(link.setConfig(c));
            QStringList wrong;
            QObject::connect(&link, &kavrel::Link::tagChanged, [&](const QString& label, const QByteArray& v, qint32) {
                const quint16 w = kavrel::wordAt(v, 0);
                const quint16 expected = label == QLatin1String("id")       ? 1
                                         : label == QLatin1String("values") ? 0x1214
                                         : label == QLatin1String("spare")  ? 0x1300
                                                                            : 0;
                if (w != expected) wrong << QStringLiteral("%1=%2").arg(label).arg(w, 4, 16, QLatin1Char('0'));
            });
            ASSERT_TRUE(link.start());
            ASSERT_TRUE(waitUntil([&] { return server.perturbed() >= 6 && link.statistics().passes > 4; }, 10000));
            link.stop();
            ASSERT_TRUE(link.wait(5000));
            QCoreApplication::processEvents();
            EXPECT_TRUE(wrong.isEmpty()) << wrong.join(QLatin1Char(' ')).toStdString();
            const kavrel::LinkStatistics s = link.statistics();
            EXPECT_EQ(s.givenUp, 0);
            for (int i = 0; i < link.tags().size(); ++i) EXPECT_TRUE(s.tags.at(i).fullyRead) << i;
            if (m == Misbehaving::Echo || m == Misbehaving::Other)
                EXPECT_GT(s.echoDropped, 0);
            else  // a stale reply of block frames fails the echo; one of descriptor frames is the surplus
                EXPECT_GT(s.echoDropped + s.discardedBytes, 0);
        }
    }
}

}  // namespace

namespace {

// A controller that does not echo the request: with the echo check off its replies are
// taken (here they carry the right values), and none is dropped.
TEST(StaleReplies, TheEchoCheckCanBeTurnedOff) {
    kavsim::Simulator sim({1});
    sim.setWord(1, 12, 20, 0x1214);
    Misbehaving server(sim, Misbehaving::Echo);
    kavrel::LinkConfig c = config(Mode::Block, kavrel::LinkKind::Tcp);
    c.port = server.port();
    c.echoCheck = false;
    kavrel::Link link;
    ASSERT_TRUE(link.setConfig(c));
    ASSERT_TRUE(link.start());
    ASSERT_TRUE(waitUntil([&] { return server.perturbed() >= 6 && link.statistics().passes > 4; }, 10000));
    link.stop();
    ASSERT_TRUE(link.wait(5000));
    const kavrel::LinkStatistics s = link.statistics();
    EXPECT_EQ(s.echoDropped, 0);
    EXPECT_EQ(s.retried + s.givenUp, 0);
    EXPECT_EQ(link.value(QStringLiteral("values")).left(2), kavrel::wordBytes(0x1214));
}

// Retries counted per request (the default): on a line that loses one reply in sixteen, the
// driver's own count (link-wide) gives requests up although none failed three times in a
// row, and drops the queued writes with them; per request nothing is given up.
TEST(Retries, CountedPerRequestOrLinkWide) {
    for (kavrel::RetryCounting counting : {kavrel::RetryCounting::PerRequest, kavrel::RetryCounting::LinkWide}) {
        kavrel::LinkConfig c = config(Mode::Descriptor);
        c.simulatorFaults = QStringLiteral("drop=0.0625,seed=21");
        c.retryLimit = 2;
        c.retryCounting = counting;
        kavrel::Link link;
        ASSERT_TRUE(link.setConfig(c));
        for (int i = 0; i < 50; ++i) link.writeRegisters(1, 10, i, kavrel::wordBytes(quint16(i)));
        link.stopAfterPasses(100);
        ASSERT_TRUE(link.start());
        ASSERT_TRUE(link.wait(10000));
        const kavrel::LinkStatistics s = link.statistics();
        EXPECT_GT(s.retried, 10);
        if (counting == kavrel::RetryCounting::PerRequest) {
            EXPECT_EQ(s.givenUp, 0);
            EXPECT_EQ(s.writes.done, 50);
        } else {
            EXPECT_GT(s.givenUp, 0);
            EXPECT_GT(s.writes.dropped + s.writes.givenUp, 0);
        }
    }
}

}  // namespace
