// The host tool against the simulator over real links: loopback TCP and a pair of
// pseudo-terminals, in both setups. The simulator holds known values at known addresses;
// the tool must show them, and its writes must land in the simulator and read back.
#include "tool_support.h"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

using namespace tooltest;

namespace {

struct LinkSetup {
    const char* name;
    const char* format;
    // Tags: the fixed model polls station 1 only; block frames reach words 0-28.
    const char* tags;
    const char* wordTag;   // holds 0xCAFE in the simulator
    int wordStation, wordArea, wordAddress;
    const char* writeTag;  // written by the tool
    int writeStation, writeArea, writeAddress;
};

const LinkSetup setups[] = {
    {"block_fixed", "block",
     "state   2  1  2  1\n"
     "values 12  1 20  3\n"
     "lamp    1  1 13  1\n",
     "values", 1, 12, 21, "lamp", 1, 1, 13},
    {"descriptor_addressed", "descriptor",
     "state    2  1  2  1\n"
     "state_2  2  2  2  1\n"
     "far     12  2 60  3\n"
     "target  15  2 70  1\n",
     "far", 2, 12, 61, "target", 2, 15, 70},
};

class Links : public ::testing::TestWithParam<LinkSetup> {
protected:
    void SetUp() override {
        sim_.setWord(GetParam().wordStation, GetParam().wordArea, GetParam().wordAddress, 0xCAFE);
    }

    // Runs the tool over `link` with the setup's tags, writing its write tag once.
    std::unique_ptr<PollRun> runOver(const QStringList& link) {
        const LinkSetup& s = GetParam();
        const QString write = QStringLiteral("%1=%2").arg(QLatin1String(s.writeTag)).arg(s.writeArea == 1 ? 1 : 0x1234);
        return poll(QStringList{QStringLiteral("--tags"), scratch_.file(QStringLiteral("tags.txt"), s.tags),
                                QStringLiteral("--format"), QLatin1String(s.format), QStringLiteral("--once"),
                                QStringLiteral("--timeout"), QStringLiteral("2000"), QStringLiteral("--write"), write} +
                    link);
    }

    // The run read every tag, shows what the simulator holds, and wrote into it.
    void expectRoundTrip(PollRun& run) {
        const LinkSetup& s = GetParam();
        ASSERT_TRUE(run.poller);
        EXPECT_EQ(run.status, 0) << run.err;
        kavrel::Link& p = run.link();
        const kavrel::LinkStatistics st = p.statistics();
        EXPECT_EQ(st.retried + st.givenUp, 0);
        for (int i = 0; i < p.tags().size(); ++i) EXPECT_TRUE(st.tags[i].fullyRead) << p.tags().at(i).label.toStdString();

        const int wordTag = p.tagIndex(QLatin1String(s.wordTag));
        const int first = s.wordAddress - p.tags().at(wordTag).address;
        EXPECT_EQ(p.value(wordTag).mid(2 * first, 2), word(0xCAFE));
        // Each station's number sits in area 2 word 2: the right station answered.
        EXPECT_EQ(p.value(p.tagIndex(QStringLiteral("state"))), word(1));
        if (p.tagIndex(QStringLiteral("state_2")) >= 0) {
            EXPECT_EQ(p.value(p.tagIndex(QStringLiteral("state_2"))), word(2));
        }

        ASSERT_EQ(run.poller->writes().size(), 1);
        const kpoll::WriteState& w = run.poller->writes()[0];
        EXPECT_EQ(w.report.outcome, kavrel::Outcome::Done);
        EXPECT_TRUE(w.readBack);
        EXPECT_EQ(w.readValue, w.bytes);
        const int writeTag = p.tagIndex(QLatin1String(s.writeTag));
        if (s.writeArea == 1) {
            EXPECT_TRUE(sim_.bit(s.writeStation, s.writeArea, s.writeAddress));
            EXPECT_EQ(p.value(writeTag), QByteArray(1, '\1'));
        } else {
            EXPECT_EQ(sim_.word(s.writeStation, s.writeArea, s.writeAddress), 0x1234);
            EXPECT_EQ(p.value(writeTag), word(0x1234));
        }
    }

    Scratch scratch_;
    kavsim::Simulator sim_{{1, 2}};
};

TEST_P(Links, LoopbackTcp) {
    kavsim::SimServerThread server(sim_, kavsim::SimServerThread::Link());
    QString error;
    ASSERT_TRUE(server.startServing(&error)) << error.toStdString();
    auto run = runOver({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:%1").arg(server.port())});
    expectRoundTrip(*run);
}

TEST_P(Links, PseudoTerminalPair) {
    PtyRelay relay;
    ASSERT_TRUE(relay.ok());
    kavsim::SimServerThread::Link link;
    link.serialDevice = relay.simSide();
    kavsim::SimServerThread server(sim_, link);
    QString error;
    ASSERT_TRUE(server.startServing(&error)) << error.toStdString();
    auto run = runOver({QStringLiteral("--serial"), relay.hostSide(), QStringLiteral("--baud"), QStringLiteral("115200")});
    expectRoundTrip(*run);
}

// A simulator paced as a line at 19200 baud on the pseudo-terminal: the tool reads and writes
// its tags through it (its reply time-out long enough for the line), and no exchange is
// quicker than the line allows: the shortest, a block read, is 70 bytes of 10 bits each.
TEST_P(Links, PseudoTerminalAtLineRate) {
    PtyRelay relay;
    ASSERT_TRUE(relay.ok());
    kavsim::SimServerThread::Link link;
    link.serialDevice = relay.simSide();
    link.baud = 19200;
    link.settings.lineRate = 19200;
    link.settings.turnaroundMs = 2;
    kavsim::SimServerThread server(sim_, link);
    QString error;
    ASSERT_TRUE(server.startServing(&error)) << error.toStdString();
    auto run = runOver({QStringLiteral("--serial"), relay.hostSide(), QStringLiteral("--baud"), QStringLiteral("19200")});
    expectRoundTrip(*run);
    EXPECT_GE(run->stats().reply.medianMs, 70 * 10 * 1000.0 / 19200 + 2 - 0.5);
}

INSTANTIATE_TEST_SUITE_P(BothSetups, Links, ::testing::ValuesIn(setups),
                         [](const ::testing::TestParamInfo<LinkSetup>& i) { return std::string(i.param.name); });

// A reply that comes in several pieces (the simulator splits every one, a few ms apart) is
// collected whole before the library sees it.
TEST(LinkPieces, SplitRepliesAreCollectedWhole) {
    kavsim::FaultRates faults;
    faults.split = 1;
    faults.splitGapMs = 3;
    kavsim::Simulator sim({1}, faults);
    kavsim::SimServerThread server(sim, kavsim::SimServerThread::Link());
    QString error;
    ASSERT_TRUE(server.startServing(&error)) << error.toStdString();
    Scratch scratch;
    auto run = poll({QStringLiteral("--tags"), scratch.file(QStringLiteral("t"), "id 2 1 2 1\nlamp 1 1 0 1\n"),
                     QStringLiteral("--once"), QStringLiteral("--timeout"), QStringLiteral("2000"),
                     QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:%1").arg(server.port())});
    ASSERT_TRUE(run->poller);
    EXPECT_EQ(run->status, 0) << run->err;
    EXPECT_EQ(run->stats().retried + run->stats().givenUp, 0);
    EXPECT_GE(run->stats().mostPieces, 2);
    EXPECT_EQ(run->link().value(0), word(1));
}

// A request the simulator cannot answer (a station it does not have) gets no reply: the tool
// times out, retries and gives up, and the simulator says why on its log.
TEST(LinkPieces, RequestForAMissingStationGetsNoReply) {
    kavsim::Simulator sim({1});
    SimLog simLog(sim);
    kavsim::SimServerThread server(sim, kavsim::SimServerThread::Link());
    QString error;
    ASSERT_TRUE(server.startServing(&error)) << error.toStdString();
    Scratch scratch;
    auto run = poll({QStringLiteral("--tags"), scratch.file(QStringLiteral("t"), "id 2 7 2 1\n"), QStringLiteral("--format"),
                     QStringLiteral("descriptor"), QStringLiteral("--once"), QStringLiteral("--retries"), QStringLiteral("1"),
                     QStringLiteral("--timeout"), QStringLiteral("30"), QStringLiteral("--tcp"),
                     QStringLiteral("127.0.0.1:%1").arg(server.port())});
    ASSERT_TRUE(run->poller);
    EXPECT_EQ(run->status, 1);
    // One request, retried once and given up: the one pass over the tags.
    EXPECT_EQ(run->stats().retried, 1);
    EXPECT_EQ(run->stats().givenUp, 1);
    EXPECT_NE(run->err.find("given up"), std::string::npos) << run->err;
    EXPECT_NE(run->err.find("station 7: 41 (no reply)"), std::string::npos) << run->err;
    const QStringList log = simLog.lines().filter(QStringLiteral("no reply to "));
    ASSERT_EQ(log.size(), 2);
    EXPECT_TRUE(log.first().contains(QStringLiteral(": no station 7"))) << log.first().toStdString();
}

}  // namespace

namespace {

// "--tcp [::1]:PORT": an IPv6 address in brackets.
TEST(LinkAddresses, BracketedIpv6) {
    kavsim::Simulator sim({1});
    kavsim::SimServerThread::Link link;
    link.tcpHost = QStringLiteral("::1");
    kavsim::SimServerThread server(sim, link);
    QString error;
    if (!server.startServing(&error)) GTEST_SKIP() << "no IPv6 loopback on this machine: " << error.toStdString();
    Scratch scratch;
    auto run = poll({QStringLiteral("--tags"), scratch.file(QStringLiteral("t"), "id 2 1 2 1\n"), QStringLiteral("--once"),
                     QStringLiteral("--tcp"), QStringLiteral("[::1]:%1").arg(server.port())});
    ASSERT_TRUE(run->poller);
    EXPECT_EQ(run->status, 0) << run->err;
    EXPECT_EQ(run->link().value(0), word(1));
    EXPECT_NE(run->out.find(QStringLiteral("link up: tcp [::1]:%1").arg(server.port()).toStdString()), std::string::npos) << run->out;
}

// Block frames name no station: whichever controller answers on the link fills the tags of
// --station. Over a real link the tool says so; the built-in simulator answers as that
// station.
TEST(LinkAddresses, BlockFramesWithAStationWarn) {
    kavsim::Simulator sim({1, 2});
    kavsim::SimServerThread server(sim, kavsim::SimServerThread::Link());
    QString error;
    ASSERT_TRUE(server.startServing(&error)) << error.toStdString();
    Scratch scratch;
    const QString tags = scratch.file(QStringLiteral("t"), "id 2 1 2 1\nid_2 2 2 2 1\n");
    auto tcp = poll({QStringLiteral("--tags"), tags, QStringLiteral("--once"), QStringLiteral("--station"), QStringLiteral("2"),
                     QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:%1").arg(server.port())});
    ASSERT_TRUE(tcp->poller);
    EXPECT_NE(tcp->err.find("kavrel-poll: block frames carry no station number: --station 2 picks the tags of station 2 from "
                            "the tag file, but their values come from whichever controller answers on the link\n"),
              std::string::npos)
        << tcp->err;
    EXPECT_EQ(tcp->link().value(QStringLiteral("id_2")), word(1));  // what the warning is about

    auto sim2 = poll({QStringLiteral("--tags"), tags, QStringLiteral("--once"), QStringLiteral("--station"), QStringLiteral("2"),
                      QStringLiteral("--sim")});
    ASSERT_TRUE(sim2->poller);
    EXPECT_EQ(sim2->err.find("carry no station"), std::string::npos) << sim2->err;
    EXPECT_EQ(sim2->link().value(QStringLiteral("id_2")), word(2));
    auto descriptor = poll({QStringLiteral("--tags"), tags, QStringLiteral("--once"), QStringLiteral("--station"), QStringLiteral("2"),
                            QStringLiteral("--format"), QStringLiteral("descriptor"), QStringLiteral("--tcp"),
                            QStringLiteral("127.0.0.1:%1").arg(server.port())});
    ASSERT_TRUE(descriptor->poller);
    EXPECT_EQ(descriptor->err.find("carry no station"), std::string::npos) << descriptor->err;
    EXPECT_EQ(descriptor->link().value(QStringLiteral("id_2")), word(2));
}

// Serial framing over a pair of pseudo-terminals that behaves as a line: the settings reach
// the port, the same framing at both ends works, and a mismatch shows as failures.
class SerialFraming : public ::testing::Test {
protected:
    std::unique_ptr<PollRun> pollOver(const kavsim::SerialFraming& simFraming, qint32 simBaud, const QStringList& hostArgs) {
        kavsim::SimServerThread::Link link;
        link.serialDevice = relay_.simSide();
        link.baud = simBaud;
        link.framing = simFraming;
        server_.reset(new kavsim::SimServerThread(sim_, link));
        QString error;
        EXPECT_TRUE(server_->startServing(&error)) << error.toStdString();
        return poll(QStringList{QStringLiteral("--tags"), scratch_.file(QStringLiteral("t"), "id 2 1 2 1\n"), QStringLiteral("--once"),
                                QStringLiteral("--plain"), QStringLiteral("--timeout"), QStringLiteral("200"), QStringLiteral("--retries"),
                                QStringLiteral("1"), QStringLiteral("--serial"), relay_.hostSide()} +
                    hostArgs);
    }
    PtyRelay relay_{PtyRelay::Line::Framed};
    kavsim::Simulator sim_{{1}};
    std::unique_ptr<kavsim::SimServerThread> server_;
    Scratch scratch_;
};

TEST_F(SerialFraming, TheSettingsReachThePort) {
    ASSERT_TRUE(relay_.ok());
    kavsim::SerialFraming f;
    f.stopBits = 2;
    f.flow = kavsim::SerialFraming::HardwareFlow;
    auto run = pollOver(f, 19200, {QStringLiteral("--baud"), QStringLiteral("19200"), QStringLiteral("--stop-bits"),
                                   QStringLiteral("2"), QStringLiteral("--flow"), QStringLiteral("hardware")});
    ASSERT_TRUE(run->poller);
    EXPECT_EQ(run->status, 0) << run->err;
    EXPECT_EQ(run->link().value(0), word(1));
    termios t{};
    ASSERT_TRUE(relay_.hostSettings(&t));
    EXPECT_EQ(cfgetospeed(&t), speed_t(B19200));
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_cflag & CRTSCTS);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));
    EXPECT_NE(run->out.find(QStringLiteral("link up: serial %1 at 19200 baud, 8N2\n").arg(relay_.hostSide()).toStdString()),
              std::string::npos)
        << run->out;
}

// A pseudo-terminal keeps 8 data bits without parity, whatever it is asked: a device that
// refuses a framing ends the run with what was asked and what the device kept, and one that
// takes it in part (odd parity: the device drops it) says so in the link's name.
TEST_F(SerialFraming, AFramingTheDeviceDoesNotTake) {
    ASSERT_TRUE(relay_.ok());
    auto run = pollOver(kavsim::SerialFraming(), 9600, {QStringLiteral("--data-bits"), QStringLiteral("7")});
    ASSERT_TRUE(run->poller);
    EXPECT_EQ(run->status, kpoll::ExitFailed);
    EXPECT_EQ(run->err, QStringLiteral("kavrel-poll: cannot set up serial device %1 (9600 baud, 7N1): Invalid argument; "
                                       "the device keeps 8N1\n").arg(relay_.hostSide()).toStdString());
}

TEST_F(SerialFraming, SoftwareFlowControlAndOddParity) {
    ASSERT_TRUE(relay_.ok());
    kavsim::SerialFraming f;
    f.parity = kavsim::SerialFraming::OddParity;
    f.flow = kavsim::SerialFraming::SoftwareFlow;
    auto run = pollOver(f, 115200, {QStringLiteral("--baud"), QStringLiteral("115200"), QStringLiteral("--parity"), QStringLiteral("odd"),
                                    QStringLiteral("--flow"), QStringLiteral("software")});
    ASSERT_TRUE(run->poller);
    termios t{};
    ASSERT_TRUE(relay_.hostSettings(&t));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));
    EXPECT_FALSE(t.c_cflag & (CRTSCTS | CSTOPB));
    EXPECT_NE(run->out.find(QStringLiteral("link up: serial %1 at 115200 baud, 8O1 (the device keeps 8N1)").arg(relay_.hostSide()).toStdString()),
              std::string::npos)
        << run->out;
}

TEST_F(SerialFraming, AMismatchShowsAsFailures) {
    ASSERT_TRUE(relay_.ok());
    // The controller at 115200 baud with two stop bits, the host at 9600 with one.
    kavsim::SerialFraming f;
    f.stopBits = 2;
    auto run = pollOver(f, 115200, {QStringLiteral("--baud"), QStringLiteral("9600")});
    ASSERT_TRUE(run->poller);
    EXPECT_EQ(run->status, kpoll::ExitFailed);
    EXPECT_GE(run->stats().givenUp, 1);
    EXPECT_EQ(run->stats().good, 0);
    EXPECT_FALSE(run->fullyRead(0));
    EXPECT_NE(run->err.find("given up"), std::string::npos) << run->err;
}

// A serial device with nobody on the other end: every request times out, and the summary
// says that no reply came instead of reply times of 0 ms.
TEST(SerialNobody, NoReplyTimesWithoutAReply) {
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    Scratch scratch;
    auto run = poll({QStringLiteral("--tags"), scratch.file(QStringLiteral("t"), "id 2 1 2 1\n"), QStringLiteral("--once"),
                     QStringLiteral("--timeout"), QStringLiteral("30"), QStringLiteral("--retries"), QStringLiteral("0"),
                     QStringLiteral("--serial"), QString::fromLocal8Bit(name)});
    ::close(slave);
    ::close(master);
    ASSERT_TRUE(run->poller);
    EXPECT_EQ(run->status, kpoll::ExitFailed);
    EXPECT_EQ(run->stats().reply.count, 0);
    EXPECT_NE(run->out.find("time-outs; no complete reply came, so no reply time\n"), std::string::npos) << run->out;
    EXPECT_EQ(run->out.find("0.000 ms"), std::string::npos) << run->out;
}

}  // namespace
