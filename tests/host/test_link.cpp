// A Link against the simulator in this process, over loopback TCP and over a pair of
// pseudo-terminals, in both setups: values come as signals on the receiver's thread, writes
// from other threads are confirmed and read back, the link comes back after the controller
// restarts, stop() is prompt, and bad input gives a message.
#include "host_support.h"

#include "simulator.h"

#include <chrono>
#include <mutex>
#include <thread>

using namespace hosttest;

namespace {

enum class Wire { InProcess, Tcp, Pty };
struct LinkCase {
    Mode setup;
    Wire wire;
};

std::string caseName(const ::testing::TestParamInfo<LinkCase>& i) {
    static const char* wires[] = {"in_process", "tcp", "pty"};
    return std::string(setupName(i.param.setup)) + "_" + wires[int(i.param.wire)];
}

// A link of the case's kind to a simulator that the fixture owns (or the Link's own one).
class OverEachLink : public ::testing::TestWithParam<LinkCase> {
protected:
    kavsim::Simulator* sim() { return GetParam().wire == Wire::InProcess ? sim_.get() : &external_; }

    void startLink() {
        kavrel::LinkConfig c = config(GetParam().setup);
        switch (GetParam().wire) {
        case Wire::InProcess:
            sim_ = hosttest::simulated(c);
            break;
        case Wire::Tcp:
            tcp_.reset(new TcpSim(external_));
            c.link = kavrel::LinkKind::Tcp;
            c.port = tcp_->port();
            break;
        case Wire::Pty: {
            ASSERT_TRUE(relay_.ok());
            kavsim::SimServerThread::Link l;
            l.serialDevice = relay_.simSide();
            serial_.reset(new kavsim::SimServerThread(external_, l));
            QString error;
            ASSERT_TRUE(serial_->startServing(&error)) << error.toStdString();
            c.link = kavrel::LinkKind::Serial;
            c.serial.device = relay_.hostSide();
            c.serial.baud = 115200;
            break;
        }
        }
        QString error;
        ASSERT_TRUE(link_.setConfig(c, &error)) << error.toStdString();
        ASSERT_TRUE(link_.start(&error)) << error.toStdString();
    }

    kavsim::Simulator external_{{1}};
    tooltest::PtyRelay relay_;
    std::unique_ptr<TcpSim> tcp_;
    std::unique_ptr<kavsim::SimServerThread> serial_;
    std::shared_ptr<kavsim::Simulator> sim_;
    kavrel::Link link_;
};

// A receiver in a thread of its own, with its own event loop.
class ThreadReceiver : public QObject {
public:
    std::atomic<int> batches{0};
    std::atomic<QThread*> seenOn{nullptr};
};

TEST_P(OverEachLink, ValuesArriveAsSignalsOnTheReceiversThread) {
    external_.setWord(1, 12, 21, 0xCAFE);
    QThread other;
    other.start();
    ThreadReceiver far;
    far.moveToThread(&other);
    QObject::connect(&link_, &kavrel::Link::tagsChanged, &far, [&far](const QVector<kavrel::TagUpdate>&) {
        ++far.batches;
        far.seenOn = QThread::currentThread();
    });
    Recorder near(link_);
    startLink();
    if (GetParam().wire == Wire::InProcess) sim_.get()->setWord(1, 12, 21, 0xCAFE);
    ASSERT_TRUE(waitUntil([&] { return near.values.value(QStringLiteral("values")).mid(2, 2) == kavrel::wordBytes(0xCAFE); }))
        << near.values.value(QStringLiteral("values")).toHex().toStdString();
    EXPECT_EQ(near.values.value(QStringLiteral("id")), kavrel::wordBytes(1));
    EXPECT_EQ(near.statuses.value(QStringLiteral("id")), kavrel::resultGood);
    EXPECT_EQ(near.threads, QSet<QThread*>{QThread::currentThread()});
    ASSERT_TRUE(waitUntil([&] { return far.batches > 0; }));
    EXPECT_EQ(far.seenOn.load(), &other);
    EXPECT_EQ(link_.value(QStringLiteral("values")).mid(2, 2), kavrel::wordBytes(0xCAFE));
    EXPECT_TRUE(near.sawState(kavrel::LinkState::Up));
    other.quit();
    other.wait();
}

TEST_P(OverEachLink, AWriteFromAnotherThreadIsConfirmedAndReadsBack) {
    Recorder r(link_);
    startLink();
    qint64 word = 0, bit = 0;
    std::thread producer([&] {
        word = link_.write(QStringLiteral("values"), kavrel::wordBytes(0x1234), 1);
        bit = link_.write(QStringLiteral("lamp"), QByteArray(1, '\1'));
    });
    producer.join();
    ASSERT_TRUE(waitUntil([&] { return r.reportsOf(word) && r.reportsOf(bit); }));
    EXPECT_EQ(r.reportOf(word).outcome, kavrel::Outcome::Done) << kavrel::describe(r.reportOf(word)).toStdString();
    EXPECT_EQ(r.reportOf(bit).outcome, kavrel::Outcome::Done);
    EXPECT_EQ(link_.report(word).outcome, kavrel::Outcome::Done);
    EXPECT_EQ(sim()->word(1, 12, 21), 0x1234);
    EXPECT_TRUE(sim()->bit(1, 1, 13));
    // The neighbours of the word on the controller are untouched.
    EXPECT_EQ(sim()->word(1, 12, 20), 0);
    EXPECT_EQ(sim()->word(1, 2, 2), 1);
    ASSERT_TRUE(waitUntil([&] { return r.values.value(QStringLiteral("values")).mid(2, 2) == kavrel::wordBytes(0x1234); }));
    EXPECT_EQ(link_.value(QStringLiteral("lamp")), QByteArray(1, '\1'));
}

INSTANTIATE_TEST_SUITE_P(Links, OverEachLink,
                         ::testing::Values(LinkCase{Mode::Block, Wire::InProcess}, LinkCase{Mode::Descriptor, Wire::InProcess},
                                           LinkCase{Mode::Block, Wire::Tcp}, LinkCase{Mode::Descriptor, Wire::Tcp},
                                           LinkCase{Mode::Block, Wire::Pty}, LinkCase{Mode::Descriptor, Wire::Pty}),
                         caseName);

// Writes the Link will not queue: each refused with its reason, and nothing reaches the
// controller.
TEST(Writes, RefusedWritesChangeNothing) {
    for (Mode setup : {Mode::Block, Mode::Descriptor}) {
        SCOPED_TRACE(setupName(setup));
        kavrel::Link link;
        kavrel::LinkConfig simulatedConfig = config(setup);
        auto sim = hosttest::simulated(simulatedConfig);
        ASSERT_TRUE(link.setConfig(simulatedConfig));
        Recorder r(link);
        ASSERT_TRUE(link.start());
        struct Case {
            std::function<qint64()> write;
            kavrel::Refusal refusal;
            const char* reason;
        };
        const Case cases[] = {
            {[&] { return link.write(QStringLiteral("id"), kavrel::wordBytes(5)); }, kavrel::Refusal::UnwritableArea,
             "area 2 takes no writes from the host (area 1 and areas 10 to 17 do)"},
            {[&] { return link.write(QStringLiteral("values"), QByteArray(3, '\1')); }, kavrel::Refusal::ValueDoesNotFit,
             "a word takes two bytes; 3 byte(s) given"},
            {[&] { return link.write(QStringLiteral("values"), QByteArray(8, '\1')); }, kavrel::Refusal::ValueDoesNotFit,
             "4 word(s) from element 0 run past the end of 'values' (3 words)"},
            {[&] { return link.write(QStringLiteral("lamp"), QByteArray(1, '\2')); }, kavrel::Refusal::ValueDoesNotFit,
             "a bit takes 0 or 1, not 2"},
            {[&] { return link.write(QStringLiteral("values"), QByteArray()); }, kavrel::Refusal::ValueDoesNotFit, "no value"},
            {[&] { return link.write(QStringLiteral("nope"), kavrel::wordBytes(1)); }, kavrel::Refusal::UnknownTag, "no tag 'nope'"},
            {[&] { return link.writeRegisters(1, 2, 0, kavrel::wordBytes(1)); }, kavrel::Refusal::UnwritableArea, "area 2 takes"},
            {[&] { return link.writeRegisters(1, 12, 99, QByteArray(4, '\1')); }, kavrel::Refusal::ValueDoesNotFit,
             "the value does not fit area 12"},
        };
        for (const Case& c : cases) {
            const qint64 id = c.write();
            SCOPED_TRACE(c.reason);
            const kavrel::Report rep = link.report(id);
            EXPECT_EQ(rep.outcome, kavrel::Outcome::Refused);
            EXPECT_EQ(rep.refusal, c.refusal);
            EXPECT_TRUE(rep.reason.startsWith(QLatin1String(c.reason))) << rep.reason.toStdString();
        }
        if (setup == Mode::Block) {
            // Block frames carry words 0 to 28 of an area.
            const qint64 id = link.writeRegisters(1, 12, 40, kavrel::wordBytes(7));
            EXPECT_EQ(link.report(id).refusal, kavrel::Refusal::BeyondBlockFrame);
        }
        ASSERT_TRUE(waitUntil([&] { return r.reports.size() == int(sizeof cases / sizeof cases[0]) + (setup == Mode::Block); }));
        link.stop();
        ASSERT_TRUE(link.wait(5000));
        EXPECT_EQ(sim->stats().writes, 0);
        EXPECT_EQ(sim->word(1, 2, 0), 0);
        const kavrel::LinkStatistics s = link.statistics();
        EXPECT_EQ(s.writes.refused, s.writes.asked);
    }
}

// A one-shot read group is reported once: when all its reads are answered, and when one of
// them is given up.
TEST(ReadGroups, AGroupReportsOnceAlsoWhenGivenUp) {
    for (Mode setup : {Mode::Block, Mode::Descriptor}) {
        for (const char* faults : {"", "drop=1"}) {
            SCOPED_TRACE(std::string(setupName(setup)) + " " + faults);
            kavrel::LinkConfig c = config(setup);
            c.retryLimit = 1;
            c.tags.append(c.tags[0]);
            c.tags.last().label = QStringLiteral("unpolled");
            c.tags.last().area = 14;
            c.tags.last().address = 3;
            kavrel::Link link;
            auto sim = hosttest::simulated(c, QLatin1String(faults));
            ASSERT_TRUE(link.setConfig(c));
            Recorder r(link);
            ASSERT_TRUE(link.start());
            const qint64 id = link.readOnce({QStringLiteral("values"), QStringLiteral("lamp")});
            ASSERT_TRUE(waitUntil([&] { return r.reportsOf(id) > 0; }));
            ASSERT_TRUE(waitUntil([&] { return link.statistics().passes > 3; }));
            link.stop();
            ASSERT_TRUE(link.wait(5000));
            QCoreApplication::processEvents();
            EXPECT_EQ(r.reportsOf(id), 1);
            const kavrel::Report rep = r.reportOf(id);
            EXPECT_EQ(rep.kind, kavrel::RequestKind::ReadGroup);
            if (*faults) {
                EXPECT_TRUE(rep.outcome == kavrel::Outcome::GivenUp || rep.outcome == kavrel::Outcome::Dropped)
                    << kavrel::describe(rep).toStdString();
            } else {
                EXPECT_EQ(rep.outcome, kavrel::Outcome::Done);
            }
            EXPECT_EQ(link.statistics().groups.inFlight(), 0);
        }
    }
}

// The controller goes away and comes back on the same port: the link goes down with the
// reason, waits without spinning, and comes back up; polling goes on.
TEST(Reconnect, TheLinkComesBackWhenTheControllerDoes) {
    kavsim::Simulator sim({1});
    auto server = std::make_unique<TcpSim>(sim);
    const quint16 port = server->port();
    kavrel::LinkConfig c = config(Mode::Descriptor, kavrel::LinkKind::Tcp);
    c.port = port;
    c.reconnectMinMs = 50;
    c.reconnectMaxMs = 200;
    kavrel::Link link;
    ASSERT_TRUE(link.setConfig(c));
    Recorder r(link);
    ASSERT_TRUE(link.start());
    ASSERT_TRUE(waitUntil([&] { return link.statistics().passes > 2; }));

    server.reset();
    ASSERT_TRUE(waitUntil([&] { return r.sawState(kavrel::LinkState::Down); }));
    QString why;
    for (const auto& s : r.states)
        if (s.first == kavrel::LinkState::Down) why = s.second;
    EXPECT_TRUE(why.contains(QStringLiteral("lost")) || why.contains(QStringLiteral("cannot connect"))) << why.toStdString();
    // Down for half a second: a few reconnect attempts, and hardly any CPU.
    const qint64 cpu0 = link.statistics().loopCpuNs;
    QElapsedTimer t;
    t.start();
    waitUntil([&] { return t.elapsed() > 500; }, 1000);
    const kavrel::LinkStatistics down = link.statistics();
    EXPECT_LT(down.loopCpuNs - cpu0, 50 * 1000000LL);
    EXPECT_GE(down.linkLosses, 2);

    // A write made while the link is down waits for it.
    const qint64 id = link.writeRegisters(1, 12, 7, kavrel::wordBytes(77));
    const qint64 passes = down.passes;
    server.reset(new TcpSim(sim, port));
    ASSERT_TRUE(server->ok);
    ASSERT_TRUE(waitUntil([&] { return link.statistics().passes > passes + 2; }, 10000));
    EXPECT_EQ(link.state(), kavrel::LinkState::Up);
    EXPECT_GE(link.statistics().connects, 2);
    ASSERT_TRUE(waitUntil([&] { return r.reportsOf(id) == 1; }));
    EXPECT_EQ(r.reportOf(id).outcome, kavrel::Outcome::Done);
    EXPECT_EQ(sim.word(1, 12, 7), 77);
}

// The serial device goes away under the link: down with the reason, and the reopening
// fails with the device's own message until it is back.
TEST(Reconnect, ADeviceThatDisappears) {
    kavsim::Simulator sim({1});
    auto relay = std::make_unique<tooltest::PtyRelay>();
    ASSERT_TRUE(relay->ok());
    kavsim::SimServerThread::Link l;
    l.serialDevice = relay->simSide();
    kavsim::SimServerThread server(sim, l);
    QString error;
    ASSERT_TRUE(server.startServing(&error)) << error.toStdString();
    kavrel::LinkConfig c = config(Mode::Block, kavrel::LinkKind::Serial);
    c.serial.device = relay->hostSide();
    c.replyTimeoutMs = 100;
    kavrel::Link link;
    ASSERT_TRUE(link.setConfig(c));
    Recorder r(link);
    ASSERT_TRUE(link.start());
    ASSERT_TRUE(waitUntil([&] { return link.statistics().passes > 2; }));
    const QString device = relay->hostSide();
    relay.reset();
    ASSERT_TRUE(waitUntil([&] { return r.sawState(kavrel::LinkState::Down); }));
    // Reopened over and over, down between the attempts with the device's message.
    EXPECT_TRUE(waitUntil([&] { return link.state() == kavrel::LinkState::Down && link.stateReason().contains(device); }))
        << link.stateReason().toStdString();
    server.stop();
}

// stop() returns at once, and the loop ends within the reply time-out that is running (over
// TCP at once: the socket is shut down).
TEST(Stop, StopDuringAReplyTimeOutEndsWithinIt) {
    kavsim::FaultRates never;
    never.drop = 1;
    kavsim::Simulator sim({1}, never);
    TcpSim server(sim);
    kavrel::LinkConfig c = config(Mode::Block, kavrel::LinkKind::Tcp);
    c.port = server.port();
    c.replyTimeoutMs = 3000;
    kavrel::Link link;
    ASSERT_TRUE(link.setConfig(c));
    ASSERT_TRUE(link.start());
    ASSERT_TRUE(waitUntil([&] { return sim.stats().requests > 0; }));
    QElapsedTimer t;
    t.start();
    link.stop();
    EXPECT_LT(t.elapsed(), 100);
    ASSERT_TRUE(link.wait(3500));
    EXPECT_LT(t.elapsed(), 3200);
    EXPECT_EQ(link.state(), kavrel::LinkState::Stopped);
}

// Destroyed with writes and reads queued (the link down, and up): nothing is left behind
// (the sanitizer build checks for leaks), and every id had its report.
TEST(Stop, DestroyedWithWorkQueued) {
    for (bool up : {false, true}) {
        kavrel::LinkConfig c = config(Mode::Descriptor, up ? kavrel::LinkKind::Custom : kavrel::LinkKind::Tcp);
        c.port = freePort();
        c.replyTimeoutMs = 50;
        auto link = std::make_unique<kavrel::Link>();
        if (up) hosttest::simulated(c, QStringLiteral("drop=1"));
        ASSERT_TRUE(link->setConfig(c));
        ASSERT_TRUE(link->start());
        QVector<qint64> ids;
        for (int i = 0; i < 100; ++i) ids << link->writeRegisters(1, 10 + i % 8, i, kavrel::wordBytes(quint16(i)));
        ids << link->readOnce({QStringLiteral("values")});
        link->stop();
        ASSERT_TRUE(link->wait(5000));
        for (qint64 id : ids) EXPECT_TRUE(link->report(id).isFinal()) << id;
        const kavrel::LinkStatistics s = link->statistics();
        EXPECT_EQ(s.writes.inFlight() + s.groups.inFlight(), 0);
        link.reset();
    }
}

// Over a faulty line the counters add up: every exchange is good, retried or given up, and
// every write and group ended one way.
TEST(Statistics, TheCountersAddUp) {
    kavrel::LinkConfig c = config(Mode::Descriptor);
    c.retryLimit = 1;
    c.replyTimeoutMs = 20;
    kavrel::Link link;
    auto sim = hosttest::simulated(c, QStringLiteral("drop=0.2,corrupt=0.1,truncate=0.05,split=0.1,seed=5"));
    ASSERT_TRUE(link.setConfig(c));
    // The times of the exchanges, as frame logs and capture files show them: in order, and
    // never ahead of the clock, also after time-outs and replies in pieces.
    std::mutex timesLock;
    qint64 lastNs = 0, outOfOrder = 0, ahead = 0;
    link.setObserver([&](const kavrel::Exchange& e) {
        const qint64 now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
        std::lock_guard<std::mutex> l(timesLock);
        if (e.sentNs < lastNs || e.receivedNs < e.sentNs) ++outOfOrder;
        if (e.receivedNs > now) ++ahead;
        lastNs = e.receivedNs;
    });
    ASSERT_TRUE(link.start());
    for (int i = 0; i < 200; ++i) {
        link.writeRegisters(1, 10 + i % 3, i % 5, kavrel::wordBytes(quint16(i)));
        if (i % 20 == 0) link.readOnce({QStringLiteral("values"), QStringLiteral("spare")});
    }
    ASSERT_TRUE(waitUntil([&] {
        const kavrel::LinkStatistics s = link.statistics();
        return s.writes.inFlight() == 0 && s.groups.inFlight() == 0 && s.passes > 5;
    }));
    link.stop();
    ASSERT_TRUE(link.wait(5000));
    const kavrel::LinkStatistics s = link.statistics();
    EXPECT_EQ(s.good + s.retried + s.givenUp, s.exchanges);
    qint64 byCode = 0;
    for (qint64 n : s.givenUpByCode) byCode += n;
    EXPECT_EQ(byCode, s.givenUp);
    EXPECT_GT(s.retried, 0);
    EXPECT_EQ(s.writes.asked, 200);
    EXPECT_EQ(s.writes.done + s.writes.replaced + s.writes.givenUp + s.writes.dropped + s.writes.refused, 200);
    EXPECT_EQ(s.groups.done + s.groups.replaced + s.groups.givenUp + s.groups.dropped + s.groups.refused, s.groups.asked);
    EXPECT_GT(s.reply.count, 0);
    EXPECT_LE(s.reply.medianMs, s.reply.p99Ms);
    EXPECT_LE(s.reply.p99Ms, s.reply.worstMs);
    EXPECT_GT(s.timeouts, 0);
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(ahead, 0);
}

// What the Link cannot work with: a message through start()'s result or the state signal.
TEST(BadInput, MessagesForWhatCannotBeUsed) {
    kavrel::Link link;
    QString error;
    kavrel::LinkConfig c = config(Mode::Block);
    c.transport = nullptr;
    EXPECT_FALSE(link.setConfig(c, &error));
    EXPECT_EQ(error, QStringLiteral("a custom link needs its transport"));

    c.transport = [](QString* why) {
        *why = QStringLiteral("no such controller");
        return std::unique_ptr<kavrel::Transport>();
    };
    ASSERT_TRUE(link.setConfig(c, &error));
    EXPECT_FALSE(link.start(&error));
    EXPECT_EQ(error, QStringLiteral("no such controller"));

    c = config(Mode::Block);
    c.format = kavrel::frameFormatDescriptor;
    EXPECT_FALSE(link.setConfig(c, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("descriptor frames go with the addressed model"))) << error.toStdString();

    c = config(Mode::Block);
    c.tags[1].address = 40;
    EXPECT_FALSE(link.setConfig(c, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("tag 'values' (area 12, words 40 to 42) lies beyond what block frames carry")))
        << error.toStdString();

    c = config(Mode::Block, kavrel::LinkKind::Serial);
    c.serial.device = QStringLiteral("/nonexistent/ttyS9");
    ASSERT_TRUE(link.setConfig(c, &error));
    // The reason as the state was told: the link tries again at once, in a state of its own.
    Recorder r(link);
    const auto downReason = [&r] {
        for (const auto& s : r.states)
            if (s.first == kavrel::LinkState::Down) return s.second;
        return QString();
    };
    ASSERT_TRUE(link.start(&error)) << error.toStdString();
    ASSERT_TRUE(waitUntil([&] { return r.sawState(kavrel::LinkState::Down); }));
    EXPECT_TRUE(downReason().startsWith(QStringLiteral("cannot open serial device /nonexistent/ttyS9: "))) << downReason().toStdString();
    link.stop();
    ASSERT_TRUE(link.wait(5000));

    c = config(Mode::Block, kavrel::LinkKind::Tcp);
    c.port = freePort();
    ASSERT_TRUE(link.setConfig(c, &error));
    r.states.clear();
    ASSERT_TRUE(link.start(&error));
    ASSERT_TRUE(waitUntil([&] { return r.sawState(kavrel::LinkState::Down); }));
    EXPECT_TRUE(downReason().startsWith(QStringLiteral("cannot connect to 127.0.0.1:%1: ").arg(c.port)))
        << downReason().toStdString();
}

// Each Link has a protocol core of its own: two Links in one process never share a state.
TEST(Core, TwoLinksDoNotShareAState) {
    kavrel::LinkConfig a = config(Mode::Descriptor);
    kavrel::Link first, second;
    ASSERT_TRUE(first.setConfig(a));
    a.station = 2;
    a.tags[0].station = 2;
    hosttest::simulated(a);  // a controller of its own
    ASSERT_TRUE(second.setConfig(a));
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(waitUntil([&] { return first.statistics().passes > 2 && second.statistics().passes > 2; }));
    // Station 1's number in area 2 word 2 of the first, station 2's of the second.
    EXPECT_EQ(first.value(QStringLiteral("id")), kavrel::wordBytes(1));
    EXPECT_EQ(second.value(QStringLiteral("id")), kavrel::wordBytes(2));
    EXPECT_EQ(first.registers(2, 2, 2, 1), kavrel::wordBytes(0));
}

}  // namespace

namespace {

// With a delivery interval the passes at full speed reach the receiver merged: far fewer
// deliveries than passes, the latest values among them, and every tag's last change before
// the stop delivered.
TEST(Deliveries, MergedAtMostOnceAnInterval) {
    kavrel::LinkConfig c = hosttest::config(hosttest::Mode::Descriptor);
    c.passPauseMs = 0;
    c.deliveryIntervalMs = 100;
    c.tags << hosttest::tag("counter", 2, 0, 1);  // the process counts every tick
    QString faultless;
    const std::shared_ptr<kavsim::Simulator> simulator = kavsim::simulate(&c, QString(), 1, &faultless);
    kavrel::Link link;
    QString error;
    ASSERT_TRUE(link.setConfig(c, &error)) << error.toStdString();
    hosttest::Recorder r(link);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(link.start(&error)) << error.toStdString();
    kavsim::Simulator& sim = *simulator;
    hosttest::waitUntil([] { return false; }, 600);
    sim.setWord(1, 12, 20, 4321);
    ASSERT_TRUE(hosttest::waitUntil([&] { return kavrel::wordAt(r.values.value(QStringLiteral("values")), 0) == 4321; }));
    link.stop();
    ASSERT_TRUE(link.wait(5000));
    hosttest::waitUntil([] { return false; }, 50);
    const qint64 elapsedMs = clock.elapsed();
    const qint64 passes = link.statistics().passes;
    EXPECT_LE(r.batches, elapsedMs / c.deliveryIntervalMs + 3) << passes << " passes in " << elapsedMs << " ms";
    EXPECT_GT(passes, 4 * r.batches);
    EXPECT_EQ(kavrel::wordAt(r.values.value(QStringLiteral("values")), 0), 4321);
    EXPECT_EQ(kavrel::wordAt(r.values.value(QStringLiteral("id")), 0), 1);
    c.deliveryIntervalMs = -1;
    EXPECT_FALSE(link.setConfig(c, &error));
    EXPECT_EQ(error, QStringLiteral("the delivery interval (ms) takes 0 to 60000, not -1"));
}

// A stop turns the values bad (link down), and that comes after the reads before it rather
// than in their place: a receiver that takes its deliveries late loses no read.
TEST(Deliveries, TheReadsBeforeAStopComeBeforeTheyTurnBad) {
    kavrel::LinkConfig c = hosttest::config(hosttest::Mode::Descriptor);
    kavrel::Link link;
    QString error;
    ASSERT_TRUE(link.setConfig(c, &error)) << error.toStdString();
    link.setDeliveryHandler([] {});
    link.stopAfterPasses(1);
    ASSERT_TRUE(link.start(&error)) << error.toStdString();
    ASSERT_TRUE(link.wait(5000));
    const kavrel::Link::Delivery d = link.takeDelivery();
    for (int tag = 0; tag < c.tags.size(); ++tag) {
        QVector<kavrel::TagUpdate> seen;
        for (const kavrel::TagUpdate& u : d.updates)
            if (u.tag == tag) seen << u;
        ASSERT_EQ(seen.size(), 2) << tag;
        EXPECT_EQ(seen[0].quality, kavrel::Quality::Good) << tag;
        EXPECT_EQ(seen[1].quality, kavrel::Quality::Bad) << tag;
        EXPECT_EQ(seen[1].reason, kavrel::QualityReason::LinkDown) << tag;
        EXPECT_TRUE(seen[1].hasValue) << tag;
        EXPECT_EQ(seen[1].value, seen[0].value) << tag;
    }
}

}  // namespace
