// kavrel-poll --capture: every frame the tool sends and receives, through the real library
// and the simulator with faults on, in a capture file that tshark decodes with the project's
// dissector; each record is checked against what the tool's trace says of the exchange.
#include "tool_support.h"
#include "tshark_support.h"

#include <QtCore/QRegularExpression>

#include <chrono>

using namespace tooltest;
using namespace tsharktest;

namespace {

// One exchange as the trace tells it.
struct Traced {
    QString request, reply;  // hex as traced; reply empty after a time-out
    int status = 0;
    QString kind;  // "cyclic read", "read", "write"
    int area = 0, address = 0, station = 0, count = 0;
};

QVector<Traced> tracedExchanges(const std::string& out) {
    static const QRegularExpression re(QStringLiteral(
        "\\] -> ([0-9A-F ]+)\\n.*\\n(?:.*dropped.*\\n)?\\[[^\\]]+\\] <- ([0-9A-F ]+|nothing within \\d+ ms)\\n(?:   .*\\n)?"
        "   status (\\d+) \\([^)]*\\) for the (cyclic read|read|write) of area (\\d+) address (\\d+) station (\\d+) count (\\d+)"));
    QVector<Traced> out2;
    auto it = re.globalMatch(QString::fromStdString(out));
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        Traced t;
        t.request = m.captured(1);
        t.reply = m.captured(2).startsWith(QLatin1String("nothing")) ? QString() : m.captured(2);
        t.status = m.captured(3).toInt();
        t.kind = m.captured(4);
        t.area = m.captured(5).toInt();
        t.address = m.captured(6).toInt();
        t.station = m.captured(7).toInt();
        t.count = m.captured(8).toInt();
        out2.append(t);
    }
    return out2;
}

QString hexOf(const QByteArray& b) { return QString::fromLatin1(b.toHex(' ').toUpper()); }

bool checksumRight(const QByteArray& reply) {
    const quint16 sum = kavsim::byteSum(reply.constData(), reply.size() - 2);
    return quint8(reply[reply.size() - 2]) == (sum & 0xFF) && quint8(reply[reply.size() - 1]) == (sum >> 8);
}

const QStringList fields{QStringLiteral("frame.number"), QStringLiteral("kavrel.type"), QStringLiteral("kavrel.format"),
                         QStringLiteral("kavrel.area"), QStringLiteral("kavrel.station"), QStringLiteral("kavrel.address"),
                         QStringLiteral("kavrel.count"), QStringLiteral("kavrel.operation"), QStringLiteral("kavrel.word"),
                         QStringLiteral("kavrel.checksum.status"), QStringLiteral("kavrel.flags.timed_out"),
                         QStringLiteral("kavrel.flags.incomplete"), QStringLiteral("kavrel.request_in"),
                         QStringLiteral("kavrel.response_in"), QStringLiteral("_ws.expert.message")};

class PollCapture : public ::testing::TestWithParam<const char*> {};

// Faults on every way a reply goes wrong: corrupt (a wrong checksum), truncated (cut short)
// and dropped (a time-out). The write and the reads of known values are decoded as such. The simulator's
// faults follow its seed request by request, so the first exchanges meet the same faults on
// every run; only how many passes run before the tool stops may vary.
TEST_P(PollCapture, EveryFrameDecodesAsTheTraceSaysIt) {
    const bool block = QLatin1String(GetParam()) == QLatin1String("block");
    Scratch scratch;
    const QString file = scratch.path(QStringLiteral("poll.pcap"));
    const qint64 startMs = QDateTime::currentMSecsSinceEpoch();
    auto run = poll({QStringLiteral("--sim"), QStringLiteral("--sim-tick"), QStringLiteral("0"), QStringLiteral("--once"),
                     QStringLiteral("--trace"), QStringLiteral("--retries"), QStringLiteral("30"), QStringLiteral("--timeout"),
                     QStringLiteral("100"), QStringLiteral("--sim-faults"), QStringLiteral("corrupt=0.25,truncate=0.25,drop=0.2,seed=5"),
                     QStringLiteral("--format"), QLatin1String(GetParam()), QStringLiteral("--capture"), file,
                     QStringLiteral("--tags"), scratch.file(QStringLiteral("t"), "id 2 1 2 1\nsp 12 1 3 1\nlamp 1 1 0 1\n"),
                     QStringLiteral("--write"), QStringLiteral("sp=0x1234")});
    ASSERT_TRUE(run->poller);
    EXPECT_EQ(run->status, 0) << run->err;
    const QVector<Traced> traced = tracedExchanges(run->out);
    ASSERT_EQ(traced.size(), run->stats().exchanges) << run->out;

    // The records: request and reply of each exchange, in order, with their direction,
    // format, flags and times.
    QVector<kavcap::CaptureRecord> records;
    QString error;
    ASSERT_TRUE(kavcap::readCapture(file, &records, &error)) << error.toStdString();
    // A reply thrown away (one whose head a corruption hit fails the echo check) is a record
    // of its own, which the next test looks at: `kept` are the others, by their place.
    QVector<int> kept;
    for (int i = 0; i < records.size(); ++i)
        if (!(records[i].flags & kavcap::Dropped)) kept.append(i);
    const QVector<kavcap::CaptureRecord> all = records;
    records.clear();
    for (int i : kept) records.append(all[i]);
    ASSERT_EQ(records.size(), 2 * traced.size());
    const auto start = kavcap::Clock::time_point(std::chrono::milliseconds(startMs - 1));
    for (int i = 0; i < records.size(); ++i) {
        const kavcap::CaptureRecord& r = records[i];
        const Traced& t = traced[i / 2];
        SCOPED_TRACE(testing::Message() << "record " << i + 1);
        EXPECT_EQ(r.direction, i % 2 ? kavcap::Direction::Reply : kavcap::Direction::Request);
        EXPECT_EQ(r.format, block ? kavcap::Format::Block : kavcap::Format::Descriptor);
        EXPECT_EQ(hexOf(r.frame), i % 2 ? t.reply : t.request);
        EXPECT_EQ(r.flags, i % 2 ? kavcap::replyFlags(r.frame) : 0);
        EXPECT_GE(r.time, i ? records[i - 1].time : start);
    }

    const Decoded d = decode(file, fields);
    ASSERT_TRUE(d.failure.isEmpty()) << d.failure.toStdString();
    ASSERT_EQ(d.rows.size(), all.size());
    int corrupt = 0, truncated = 0, timedOut = 0, writes = 0;
    for (int k = 0; k < traced.size(); ++k) {
        const Traced& t = traced[k];
        const Row& request = d.rows[kept[2 * k]];
        const Row& reply = d.rows[kept[2 * k + 1]];
        const QString requestNo = QString::number(kept[2 * k] + 1), replyNo = QString::number(kept[2 * k + 1] + 1);
        SCOPED_TRACE(testing::Message() << "exchange " << k + 1 << ": " << t.kind.toStdString() << " of area " << t.area);
        const bool write = t.kind == QLatin1String("write");
        expectFields(request, {{"kavrel.type", "0"}, {"kavrel.format", block ? "0" : "1"}, {"kavrel.area", QString::number(t.area)},
                               {"kavrel.operation", write ? "1" : "0"}, {"kavrel.checksum.status", "1"},
                               {"kavrel.response_in", replyNo}, {"_ws.expert.message", QString()}},
                     "request");
        if (!block)
            expectFields(request, {{"kavrel.station", QString::number(t.station)}, {"kavrel.address", QString::number(t.address)},
                                   {"kavrel.count", QString::number(t.count)}},
                         "descriptor request");
        const QByteArray bytes = records[2 * k + 1].frame;
        expectFields(reply, {{"kavrel.type", "1"}, {"kavrel.request_in", requestNo}, {"kavrel.area", QString::number(t.area)}},
                     "reply");
        if (bytes.isEmpty()) {
            ++timedOut;
            expectFields(reply, {{"kavrel.flags.timed_out", "1"}, {"_ws.expert.message", "No reply came in time"}}, "no reply");
        } else if (bytes.size() < kavcap::replyLength) {
            ++truncated;
            expectFields(reply, {{"kavrel.flags.incomplete", "1"}, {"kavrel.checksum.status", "2"},
                                 {"_ws.expert.message", QStringLiteral("Reply incomplete: %1 of 64 bytes").arg(bytes.size())}},
                         "truncated reply");
            EXPECT_NE(t.status, 1);
        } else if (!checksumRight(bytes)) {
            ++corrupt;
            expectFields(reply, {{"kavrel.checksum.status", "0"}, {"_ws.expert.message", "Bad checksum"}}, "corrupt reply");
            EXPECT_NE(t.status, 1);
        } else {
            expectFields(reply, {{"kavrel.checksum.status", "1"}, {"kavrel.flags.incomplete", "0"}, {"_ws.expert.message", QString()}},
                         "good reply");
            EXPECT_EQ(t.status, 1);
            // Known values: the written setpoint, and the station number in area 2 word 2.
            const QStringList replyWords = reply.value("kavrel.word").split('|');
            if (!write && t.area == 2) {
                EXPECT_EQ(replyWords.value(block ? 2 : 0), QStringLiteral("0x0001"));
            }
        }
        if (write) {
            ++writes;
            const QStringList requestWords = request.value("kavrel.word").split('|');
            EXPECT_EQ(requestWords.value(block ? 3 : 0), QStringLiteral("0x1234")) << request.value("kavrel.word").toStdString();
        }
    }
    EXPECT_GE(corrupt, 1);
    EXPECT_GE(truncated, 1);
    EXPECT_GE(timedOut, 1);
    EXPECT_GE(writes, 1);
    EXPECT_EQ(run->tool().simulator()->word(1, 12, 3), 0x1234);
}

// The replies the tool throws away (a header that echoes another request, the reply to the
// request before, a late one waited out) are in the capture too, flagged dropped with why:
// late ones before the request they were waited out for, the others between the request and
// the reply that was taken. The dissector shows them as such.
TEST_P(PollCapture, TheRepliesThrownAwayAreRecordedWithWhy) {
    Scratch scratch;
    const QString file = scratch.path(QStringLiteral("dropped.pcap"));
    auto run = poll({QStringLiteral("--sim"), QStringLiteral("--sim-tick"), QStringLiteral("0"), QStringLiteral("--once"),
                     QStringLiteral("--retries"), QStringLiteral("30"), QStringLiteral("--timeout"), QStringLiteral("100"),
                     QStringLiteral("--sim-faults"),
                     QStringLiteral("stale=0.15,echo=0.15,other=0.1,duplicate=0.1,late=0.15,late-ms=150,seed=9"),
                     QStringLiteral("--format"), QLatin1String(GetParam()), QStringLiteral("--capture"), file,
                     QStringLiteral("--tags"), scratch.file(QStringLiteral("t"), "a 2 1 2 1\nb 12 1 3 1\nc 13 1 0 1\nd 1 1 0 1\n"),
                     QStringLiteral("--write"), QStringLiteral("b=7")});
    ASSERT_TRUE(run->poller);
    EXPECT_EQ(run->status, 0) << run->err;
    QVector<kavcap::CaptureRecord> records;
    QString error;
    ASSERT_TRUE(kavcap::readCapture(file, &records, &error)) << error.toStdString();
    int requests = 0, taken = 0, echoOrStale = 0;
    bool open = false;  // a request waits for its reply
    for (int i = 0; i < records.size(); ++i) {
        const kavcap::CaptureRecord& r = records[i];
        SCOPED_TRACE(testing::Message() << "record " << i + 1);
        if (i) {
            EXPECT_GE(r.time, records[i - 1].time);
        }
        if (r.direction == kavcap::Direction::Request) {
            EXPECT_FALSE(open);
            open = true;
            ++requests;
        } else if (r.flags & kavcap::Dropped) {
            EXPECT_FALSE(r.frame.isEmpty());
            if (r.dropReason == kavcap::DropReason::Late) {
                EXPECT_FALSE(open) << "a late reply is waited out before the request";
            } else {
                EXPECT_TRUE(open);
                EXPECT_TRUE(r.dropReason == kavcap::DropReason::Stale || r.dropReason == kavcap::DropReason::EchoMismatch);
                ++echoOrStale;
            }
        } else {
            EXPECT_TRUE(open);
            open = false;
            ++taken;
        }
    }
    EXPECT_EQ(requests, run->stats().exchanges);
    EXPECT_EQ(taken, requests);
    EXPECT_EQ(echoOrStale, run->stats().echoDropped);
    EXPECT_GE(echoOrStale, 1);

    const Decoded d = decode(file, {QStringLiteral("kavrel.flags.dropped"), QStringLiteral("kavrel.drop_reason")});
    ASSERT_TRUE(d.failure.isEmpty()) << d.failure.toStdString();
    ASSERT_EQ(d.rows.size(), records.size());
    for (int i = 0; i < records.size(); ++i) {
        if (!(records[i].flags & kavcap::Dropped)) continue;
        SCOPED_TRACE(testing::Message() << "record " << i + 1);
        EXPECT_EQ(d.rows[i].value("kavrel.flags.dropped"), QStringLiteral("1"));
        EXPECT_EQ(d.rows[i].value("kavrel.drop_reason"), QString::number(int(records[i].dropReason)));
        EXPECT_TRUE(d.rows[i].value("_ws.expert.message").contains(QLatin1String("Reply dropped by the host")))
            << d.rows[i].value("_ws.expert.message").toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(BothSetups, PollCapture, ::testing::Values("block", "descriptor"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
