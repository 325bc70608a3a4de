// The simulator's faults drive the library's retries and give-ups: each fault gives the
// result code that the library promises, after retryLimit retries, and a give-up drops the
// queued writes that the library promises to drop (and only those).
#include "tool_support.h"

#include <QtCore/QRegularExpression>

using namespace tooltest;

namespace {

// The result codes in the order the trace shows them.
QStringList statuses(const std::string& trace) {
    QStringList out;
    static const QRegularExpression re(QStringLiteral("status (\\d+) "));
    auto it = re.globalMatch(QString::fromStdString(trace));
    while (it.hasNext()) out << it.next().captured(1);
    return out;
}

QStringList onceArgs(Scratch& scratch, const QByteArray& tags, const QString& faults, const QStringList& more = {}) {
    return QStringList{QStringLiteral("--sim"), QStringLiteral("--sim-tick"), QStringLiteral("0"),
                       QStringLiteral("--once"), QStringLiteral("--trace"), QStringLiteral("--retries"),
                       QStringLiteral("2"), QStringLiteral("--timeout"), QStringLiteral("100"),
                       QStringLiteral("--sim-faults"), faults, QStringLiteral("--tags"),
                       scratch.file(QStringLiteral("t"), tags)} +
           more;
}

// Every reply meets the fault: the one cyclic read fails twice (status 0, built again), then
// is given up with the fault's code; the pass ends when it comes round and meets the same.
TEST(Faults, EachFaultGivesItsCodeAfterTheRetries) {
    struct Case {
        const char* faults;
        const char* code;
        bool timesOut;
        const char* traced;  // what the trace says of each reply
    };
    const Case cases[] = {
        {"drop=1", "41", true, "<- nothing within 100 ms"},                   // empty reply
        {"late=1,late-ms=500", "41", true, "<- nothing within 100 ms"},       // later than the time-out: empty too
        // Fewer than 64 bytes: wrong length; the driver looks at no checksum, nor does the trace.
        {"truncate=1", "71", true, "then nothing within 100 ms: the reply came incomplete"},
        {"corrupt=1", "11", false, "64 of 64 bytes in 1 piece(s)"},         // checksum wrong: bad frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        Scratch scratch;
        for (const char* format : {"block", "descriptor"}) {
            SCOPED_TRACE(format);
            auto run = poll(onceArgs(scratch, "id 2 1 2 1\n", QLatin1String(c.faults),
                                     {QStringLiteral("--format"), QLatin1String(format)}));
            ASSERT_TRUE(run->poller);
            const QString code = QLatin1String(c.code);
            // A pass is one turn of the read list: its one request.
            const int passes = 1;
            QStringList expected;
            for (int i = 0; i < passes; ++i) expected << QStringLiteral("0") << QStringLiteral("0") << code;
            EXPECT_EQ(statuses(run->out), expected);
            EXPECT_EQ(QString::fromStdString(run->out).count(QLatin1String(c.traced)), 3 * passes) << run->out;
            const bool corrupt = QLatin1String(c.faults) == QLatin1String("corrupt=1");
            EXPECT_EQ(QString::fromStdString(run->out).count(QLatin1String(", checksum wrong\n")), corrupt ? 3 * passes : 0) << run->out;
            const kavrel::LinkStatistics s = run->stats();
            EXPECT_EQ(s.retried, 2 * passes);
            EXPECT_EQ(s.givenUp, passes);
            EXPECT_EQ(s.timeouts, c.timesOut ? 3 * passes : 0);
            EXPECT_FALSE(run->fullyRead(0));
            EXPECT_EQ(run->status, kpoll::ExitFailed);
            EXPECT_NE(run->err.find(QStringLiteral("%1 request(s) given up; the last: cyclic read of area 2").arg(passes).toStdString()),
                      std::string::npos) << run->err;
        }
    }
}

// Faults that cost nothing: a reply late but within the time-out, or in pieces.
TEST(Faults, LateWithinTheTimeOutAndSplitRepliesAreGood) {
    Scratch scratch;
    auto late = poll(onceArgs(scratch, "id 2 1 2 1\n", QStringLiteral("late=1,late-ms=40")));
    ASSERT_TRUE(late->poller);
    EXPECT_EQ(late->status, 0) << late->err;
    EXPECT_EQ(late->stats().retried + late->stats().givenUp, 0);
    EXPECT_GE(late->stats().reply.worstMs, 40.0);

    auto split = poll(onceArgs(scratch, "id 2 1 2 1\n", QStringLiteral("split=1,seed=3")));
    ASSERT_TRUE(split->poller);
    EXPECT_EQ(split->status, 0) << split->err;
    EXPECT_GE(split->stats().mostPieces, 2);
    EXPECT_EQ(split->link().value(0), word(1));
}

// Some replies lost: retries recover every request, and nothing is given up.
TEST(Faults, RetriesRecoverFromOccasionalLoss) {
    Scratch scratch;
    auto run = poll(onceArgs(scratch, "a 2 1 0 3\nb 12 1 0 1\nc 0 1 0 8\nd 1 1 5 1\n", QStringLiteral("drop=0.3,corrupt=0.1,seed=11"),
                             {QStringLiteral("--retries"), QStringLiteral("20"), QStringLiteral("--write"), QStringLiteral("b=7"),
                              QStringLiteral("--write"), QStringLiteral("d=1")}));
    ASSERT_TRUE(run->poller);
    EXPECT_EQ(run->status, 0) << run->err;
    EXPECT_GT(run->stats().retried, 0);
    EXPECT_EQ(run->stats().givenUp, 0);
    EXPECT_EQ(run->tool().simulator()->word(1, 12, 0), 7);
    EXPECT_TRUE(run->tool().simulator()->bit(1, 1, 5));
}

// Fixed model: a given-up write drops every other queued write; they never reach the
// controller (which still stores the writes whose replies it loses). Without the read before
// a block write, the writes go first.
TEST(Faults, GiveUpInTheFixedModelDropsAllQueuedWrites) {
    Scratch scratch;
    auto run = poll(onceArgs(scratch, "sp 12 1 0 1\nsq 12 1 1 1\nlamp 1 1 0 1\n", QStringLiteral("drop=1"),
                             {QStringLiteral("--write"), QStringLiteral("sp=5"), QStringLiteral("--write"), QStringLiteral("sq=6"),
                              QStringLiteral("--write"), QStringLiteral("lamp=1"), QStringLiteral("--no-read-before-write")}));
    ASSERT_TRUE(run->poller);
    const auto& w = (*run)->writes();
    ASSERT_EQ(w.size(), 3);
    EXPECT_EQ(w[0].report.outcome, kavrel::Outcome::GivenUp);
    EXPECT_EQ(w[0].report.code, 41);
    EXPECT_EQ(w[1].report.outcome, kavrel::Outcome::Dropped);
    EXPECT_EQ(w[1].report.giveUp.id, w[0].id);
    EXPECT_EQ(w[2].report.outcome, kavrel::Outcome::Dropped);
    EXPECT_EQ(run->status, kpoll::ExitFailed);
    EXPECT_NE(run->out.find("write sq=6: dropped after give-up 1 (write of area 12, id 1: 41"), std::string::npos) << run->out;
    kavsim::Simulator& sim = *run->tool().simulator();
    EXPECT_EQ(sim.stats().writes, 3);  // the first write, tried three times
    EXPECT_EQ(sim.word(1, 12, 0), 5);
    EXPECT_EQ(sim.word(1, 12, 1), 0);
    EXPECT_FALSE(sim.bit(1, 1, 0));
    EXPECT_EQ(statuses(run->out).mid(0, 3), (QStringList{QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("41")}));
}

// With the read before a block write (the default), the writes wait for a good read of their
// area; when that read is given up they are dropped, and nothing was written at all.
TEST(Faults, BlockWritesWaitForAGoodReadOfTheirArea) {
    Scratch scratch;
    auto run = poll(onceArgs(scratch, "sp 12 1 0 1\nlamp 1 1 0 1\n", QStringLiteral("drop=1"),
                             {QStringLiteral("--write"), QStringLiteral("sp=5"), QStringLiteral("--write"), QStringLiteral("lamp=1")}));
    ASSERT_TRUE(run->poller);
    for (const kpoll::WriteState& w : (*run)->writes()) {
        EXPECT_EQ(w.report.outcome, kavrel::Outcome::Dropped);
        EXPECT_EQ(w.report.dropCause, kavrel::DropCause::GiveUp);
    }
    EXPECT_EQ(run->tool().simulator()->stats().writes, 0);
    EXPECT_EQ(run->status, kpoll::ExitFailed);
}

// Addressed model: a station that does not answer loses its queued writes; the writes of
// the other station go through.
TEST(Faults, GiveUpInTheAddressedModelDropsTheWritesOfItsStation) {
    kavsim::Simulator sim({1});  // station 2 never answers
    SimLog simLog(sim);
    kavsim::SimServerThread server(sim, kavsim::SimServerThread::Link());
    QString error;
    ASSERT_TRUE(server.startServing(&error)) << error.toStdString();
    Scratch scratch;
    auto run = poll({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:%1").arg(server.port()), QStringLiteral("--format"),
                     QStringLiteral("descriptor"), QStringLiteral("--once"), QStringLiteral("--retries"), QStringLiteral("2"),
                     QStringLiteral("--timeout"), QStringLiteral("50"), QStringLiteral("--tags"),
                     scratch.file(QStringLiteral("t"), "mine 12 1 3 1\na 12 2 0 1\nb 12 2 5 1\n"), QStringLiteral("--write"),
                     QStringLiteral("a=1"), QStringLiteral("--write"), QStringLiteral("b=2"), QStringLiteral("--write"),
                     QStringLiteral("mine=3")});
    ASSERT_TRUE(run->poller);
    const auto& w = (*run)->writes();
    ASSERT_EQ(w.size(), 3);
    EXPECT_EQ(w[0].report.outcome, kavrel::Outcome::GivenUp);
    EXPECT_EQ(w[0].report.code, 41);
    EXPECT_EQ(w[1].report.outcome, kavrel::Outcome::Dropped);
    EXPECT_EQ(w[2].report.outcome, kavrel::Outcome::Done);
    EXPECT_TRUE(w[2].readBack);
    EXPECT_EQ(sim.word(1, 12, 3), 3);
    EXPECT_EQ(run->status, kpoll::ExitFailed);
    // The simulator saw the first write of station 2 (three times) and never the second
    // (whatever varId each carries).
    const QRegularExpression writeA(QStringLiteral("18 [0-9A-F]{2} 01 00 02 00 0C 00 00 00 00"));
    const QRegularExpression writeB(QStringLiteral("18 [0-9A-F]{2} 01 00 02 00 0C 00 00 00 05"));
    const QStringList log = simLog.lines();
    EXPECT_EQ(log.filter(writeA).size(), 3);
    EXPECT_EQ(log.filter(writeB).size(), 0);
}

}  // namespace
