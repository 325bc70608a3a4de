// Every write and one-shot read group ends with exactly one report: a table of the ways it
// can end, stale replies kept out of the image, and a soak with producer threads and faults.
#include "host_support.h"

#include "simulator.h"

#include <QtCore/QMap>

#include <atomic>
#include <thread>


using namespace hosttest;

namespace {

// Writes queued before start() go to the driver in order when it starts, so the queue's
// rules show deterministically.
TEST(Reports, EveryWayAWriteOrGroupEnds) {
    // A write confirmed; three writes to one target: the first goes out, the third takes the
    // second's values over, then goes out.
    {
        kavrel::Link link;
        kavrel::LinkConfig simulatedConfig = config(Mode::Descriptor);
        auto sim = hosttest::simulated(simulatedConfig);
        ASSERT_TRUE(link.setConfig(simulatedConfig));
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
        EXPECT_EQ(sim->word(1, 12, 20), 3);
    }
    // A give-up with writes and groups queued behind it: given up, and the rest dropped,
    // naming it.
    {
        kavrel::LinkConfig cfg = config(Mode::Descriptor);
        cfg.retryLimit = 0;
        kavrel::Link link;
        auto sim = hosttest::simulated(cfg, QStringLiteral("drop=1"));
        ASSERT_TRUE(link.setConfig(cfg));
        Recorder r(link);
        const qint64 w1 = link.write(QStringLiteral("values"), kavrel::wordBytes(1));
        const qint64 w2 = link.write(QStringLiteral("spare"), kavrel::wordBytes(2));
        const qint64 g = link.readOnce({QStringLiteral("id")});
        ASSERT_TRUE(link.start());
        ASSERT_TRUE(waitUntil([&] { return r.reports.size() == 3; }));
        EXPECT_EQ(r.reportOf(w1).outcome, kavrel::Outcome::GivenUp);
        EXPECT_EQ(r.reportOf(w1).code, kavrel::resultSameNoReply);
        EXPECT_TRUE(r.reportOf(w1).sent);
        for (qint64 id : {w2, g}) {
            EXPECT_EQ(r.reportOf(id).outcome, kavrel::Outcome::Dropped);
            EXPECT_EQ(r.reportOf(id).dropCause, kavrel::DropCause::GiveUp);
            EXPECT_EQ(r.reportOf(id).giveUp.id, w1);
            EXPECT_EQ(r.reportOf(id).giveUp.code, kavrel::resultSameNoReply);
        }
        EXPECT_FALSE(r.reportOf(w2).sent) << "it never went out";
    }
    // A write that went out and lost its replies, then dropped by the give-up of another
    // request: its value may be on the controller, and its report says so.
    {
        kavrel::LinkConfig cfg = config(Mode::Descriptor);
        cfg.retryLimit = 5;  // five tries of the write, then a cyclic read's turn, given up
        kavrel::Link link;
        auto sim = hosttest::simulated(cfg, QStringLiteral("drop=1"));
        ASSERT_TRUE(link.setConfig(cfg));
        Recorder r(link);
        const qint64 w = link.write(QStringLiteral("values"), kavrel::wordBytes(7));
        ASSERT_TRUE(link.start());
        ASSERT_TRUE(waitUntil([&] { return r.reports.size() == 1; }));
        EXPECT_EQ(r.reportOf(w).outcome, kavrel::Outcome::Dropped);
        EXPECT_EQ(r.reportOf(w).dropCause, kavrel::DropCause::GiveUp);
        EXPECT_NE(r.reportOf(w).giveUp.id, w);
        EXPECT_TRUE(r.reportOf(w).sent);
        EXPECT_TRUE(kavrel::describe(r.reportOf(w)).endsWith(QStringLiteral("; it had gone out: the controller may hold it")))
            << kavrel::describe(r.reportOf(w)).toStdString();
        EXPECT_EQ(sim->word(1, 12, 20), 7) << "the controller took every try";
    }
    // Block frames: a write to an area no tag polls waits for a read of the area; when that
    // read is given up, the write is dropped naming its give-up.
    {
        kavrel::LinkConfig cfg = config(Mode::Block);
        cfg.tags = {tag("id", 2, 2, 1)};
        cfg.retryLimit = 0;
        kavrel::Link link;
        auto sim = hosttest::simulated(cfg, QStringLiteral("drop=1"));
        ASSERT_TRUE(link.setConfig(cfg));
        Recorder r(link);
        const qint64 w = link.writeRegisters(1, 12, 0, kavrel::wordBytes(5));
        ASSERT_TRUE(link.start());
        ASSERT_TRUE(waitUntil([&] { return r.reportsOf(w) == 1; }));
        const kavrel::Report rep = r.reportOf(w);
        EXPECT_EQ(rep.outcome, kavrel::Outcome::Dropped);
        EXPECT_EQ(rep.dropCause, kavrel::DropCause::GiveUp);
        EXPECT_EQ(rep.giveUp.number, 1);
        EXPECT_EQ(rep.giveUp.code, kavrel::resultSameNoReply);
        EXPECT_EQ(rep.giveUp.id, 0) << "the read has no id of its own";
        EXPECT_FALSE(rep.sent);
        EXPECT_EQ(kavrel::describe(rep).toStdString(),
                  QStringLiteral("dropped after give-up 1 (read of area 12 before a write: %1)")
                      .arg(kavrel::resultText(kavrel::resultSameNoReply))
                      .toStdString());
    }
    // A full queue: the 1025th write is dropped; the others go out.
    {
        kavrel::Link link;
        kavrel::LinkConfig simulatedConfig = config(Mode::Descriptor);
        auto sim = hosttest::simulated(simulatedConfig);
        ASSERT_TRUE(link.setConfig(simulatedConfig));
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
        EXPECT_EQ(sim->word(1, 10, 5), 5);
    }
    // A group of the same reads as one queued and not begun: one report to each id.
    {
        kavrel::Link link;
        kavrel::LinkConfig simulatedConfig = config(Mode::Block);
        auto sim = hosttest::simulated(simulatedConfig);
        ASSERT_TRUE(link.setConfig(simulatedConfig));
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

// report(id) for an id never handed out, and for one whose final report has been forgotten:
// past 65,536 reports held, those older than the latest 32,768 ids go. Refused writes (no
// configuration) end at once, so the bound is reached without a link.
TEST(Reports, ForgottenAndUnknownIds) {
    kavrel::Link link;
    const int total = (1 << 16) + 1;
    qint64 last = 0;
    for (int i = 0; i < total; ++i) last = link.write(QStringLiteral("x"), kavrel::wordBytes(1));
    ASSERT_EQ(last, total);
    for (qint64 id : {qint64(0), qint64(-1), last + 1, qint64(1), last - (1 << 15) - 1}) {
        SCOPED_TRACE(id);
        const kavrel::Report r = link.report(id);
        EXPECT_EQ(r.id, 0);
        EXPECT_EQ(r.outcome, kavrel::Outcome::Pending);
    }
    for (qint64 id : {last - (1 << 15), last}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(link.report(id).id, id);
        EXPECT_EQ(link.report(id).outcome, kavrel::Outcome::Refused);
    }
}

// Block frames: a write waits for a good read of its area, so that its neighbours on the
// controller keep their values; an area that no tag polls is read first.
TEST(Reports, ABlockWriteKeepsItsNeighbours) {
    for (bool polled : {true, false}) {
        SCOPED_TRACE(polled ? "polled area" : "unpolled area");
        kavrel::LinkConfig cfg = config(Mode::Block);
        if (!polled) cfg.tags.removeAt(1);  // the tag of area 12
        auto sim = hosttest::simulated(cfg);
        kavrel::Link link;
        ASSERT_TRUE(link.setConfig(cfg));
        Recorder r(link);
        const qint64 id = link.writeRegisters(1, 12, 0, kavrel::wordBytes(0x55));
        ASSERT_TRUE(link.start());
        sim->setWord(1, 12, 4, 111);
        ASSERT_TRUE(waitUntil([&] { return r.reportsOf(id) == 1; }));
        EXPECT_EQ(r.reportOf(id).outcome, kavrel::Outcome::Done);
        EXPECT_EQ(sim->word(1, 12, 0), 0x55);
        EXPECT_EQ(sim->word(1, 12, 4), 111);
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
        c.replyTimeoutMs = 20;
        c.retryLimit = 2;
        kavrel::Link link;
        auto sim = hosttest::simulated(c, QStringLiteral(
            "drop=0.04,corrupt=0.03,truncate=0.03,late=0.03,split=0.05,stale=0.03,duplicate=0.03,echo=0.03,other=0.03,seed=3"));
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
        EXPECT_GT(s.writes.replaced, 0);
        // The last write to each target that went out is what the controller holds: done,
        // given up, or dropped by a give-up after it was sent (its reply was lost, and another
        // request's give-up purged it while it waited at the head of the queue).
        QMap<int, kavrel::Report> last;
        for (const kavrel::Report& r : reports) {
            const bool wentOut = r.outcome == kavrel::Outcome::Done || r.outcome == kavrel::Outcome::GivenUp ||
                                 (r.outcome == kavrel::Outcome::Dropped && r.sent);
            if (!wentOut) continue;
            const int word = written.value(r.id).first;
            if (!last.contains(word) || last[word].sequence < r.sequence) last[word] = r;
        }
        EXPECT_EQ(last.size(), 2 * producers);
        for (auto it = last.cbegin(); it != last.cend(); ++it)
            EXPECT_EQ(sim->word(1, 12, it.key()), written.value(it->id).second)
                << "word " << it.key() << ": " << kavrel::describe(*it).toStdString();
    }
}

}  // namespace

namespace {

// A controller that does not echo the request: with the echo check off its replies are
// taken (here they carry the right values), and none is dropped.
TEST(StaleReplies, TheEchoCheckCanBeTurnedOff) {
    kavsim::FaultRates faults;
    faults.echo = 0.3;
    kavsim::Simulator sim({1}, faults);
    sim.setWord(1, 12, 20, 0x1214);
    TcpSim server(sim);
    kavrel::LinkConfig c = config(Mode::Block, kavrel::LinkKind::Tcp);
    c.port = server.port();
    c.echoCheck = false;
    kavrel::Link link;
    ASSERT_TRUE(link.setConfig(c));
    ASSERT_TRUE(link.start());
    ASSERT_TRUE(waitUntil([&] { return sim.stats().faults[kavsim::Delivery::Echo] >= 6 && link.statistics().passes > 4; }, 10000));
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
        c.retryLimit = 2;
        c.retryCounting = counting;
        kavrel::Link link;
        auto sim = hosttest::simulated(c, QStringLiteral("drop=0.0625,seed=21"));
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

namespace {

// The simulator's own misbehaviour switches, over loopback TCP and in the process, in both
// setups: no value is filed under the wrong area or station, and the counters show what was
// dropped or thrown away.
TEST(StaleReplies, TheSimulatorsMisbehaviourSwitches) {
    const char* switches[] = {"stale=0.2", "duplicate=0.2", "echo=0.2", "other=0.2"};
    for (Mode setup : {Mode::Block, Mode::Descriptor}) {
        for (bool tcp : {true, false}) {
            for (const char* sw : switches) {
                SCOPED_TRACE(std::string(setupName(setup)) + (tcp ? " tcp " : " in process ") + sw);
                kavsim::FaultRates faults;
                QString error;
                ASSERT_TRUE(kavsim::parseFaultSwitches(QLatin1String(sw) + QStringLiteral(",seed=4"), &faults, &error));
                kavsim::Simulator external({1, 2}, faults);
                std::unique_ptr<TcpSim> server;
                kavrel::LinkConfig c = config(setup, tcp ? kavrel::LinkKind::Tcp : kavrel::LinkKind::Custom);
                if (tcp) {
                    server.reset(new TcpSim(external));
                    c.port = server->port();
                } else {
                    c.tags.append(c.tags[0]);  // a second station, for the other-station replies
                    c.tags.last().label = QStringLiteral("id_2");
                    c.tags.last().station = setup == Mode::Block ? 1 : 2;
                    if (setup == Mode::Block) c.tags.removeLast();
                }
                c.replyTimeoutMs = 20;
                c.retryLimit = 8;
                kavrel::Link link;
                std::shared_ptr<kavsim::Simulator> inProcess;
                if (!tcp) inProcess = hosttest::simulated(c, QLatin1String(sw) + QStringLiteral(",seed=4"));
                ASSERT_TRUE(link.setConfig(c, &error)) << error.toStdString();
                auto sim = [&] { return tcp ? &external : inProcess.get(); };
                QStringList wrong;
                QObject::connect(&link, &kavrel::Link::tagChanged, [&](const QString& label, const QByteArray& v, qint32) {
                    const int i = link.tagIndex(label);
                    const kavrel::Tag t = link.tags().at(i);
                    // What the simulator holds there (nothing changes it in this test).
                    for (int e = 0; e < t.count; ++e) {
                        const bool same = t.isBit() ? (v.at(e) == 1) == sim()->bit(t.station, t.area, t.address + e)
                                                    : kavrel::wordAt(v, e) == sim()->word(t.station, t.area, t.address + e);
                        if (!same) wrong << label;
                    }
                });
                ASSERT_TRUE(link.start());
                for (int w = 0; w < 29; ++w) {
                    sim()->setWord(1, 12, w, quint16(0x1200 + w));
                    sim()->setWord(1, 13, w, quint16(0x1300 + w));
                    sim()->setWord(1, 2, w + 3, quint16(0x0200 + w));
                }
                // Once the new values are in, every delivery must show them.
                ASSERT_TRUE(waitUntil([&] { return link.statistics().passes > 3; }, 10000));
                QCoreApplication::processEvents();
                wrong.clear();
                ASSERT_TRUE(waitUntil([&] { return link.statistics().passes > 12; }, 10000));
                link.stop();
                ASSERT_TRUE(link.wait(5000));
                QCoreApplication::processEvents();
                EXPECT_TRUE(wrong.isEmpty()) << wrong.join(QLatin1Char(' ')).toStdString();
                const kavrel::LinkStatistics s = link.statistics();
                EXPECT_EQ(s.givenUp, 0);
                EXPECT_GT(s.echoDropped + s.discardedBytes, 0);
            }
        }
    }
}

}  // namespace
