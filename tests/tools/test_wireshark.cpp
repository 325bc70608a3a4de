// Capture files and the Wireshark dissector: frames built by the real library and answered by
// the simulator's core are written through the capture writer and decoded by tshark with the
// plugin; TCP traffic (segments split and joined, written as IPv4 packets) and a live loopback
// capture of the simulator are decoded too.
#include "capture_writer.h"
#include "tshark_support.h"
#include "sim_core.h"
#include "tools/sim_support.h"
#include "support/frame_table.h"
#include "support/frames.h"
#include "support/library.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <iterator>
#include <poll.h>
#include <unistd.h>

namespace {

using namespace tsharktest;
using testhost::bytes;
using testhost::hex;
using namespace std::chrono_literals;

QByteArray word(quint16 v) { return QByteArray(1, char(v & 0xFF)) + QByteArray(1, char(v >> 8)); }

// "0x1100|0x1101|..." for the words of `payload` (low byte first).
QString words(const QByteArray& payload, int count) {
    QStringList out;
    for (int w = 0; w < count && 2 * w + 1 < payload.size(); ++w)
        out << QStringLiteral("0x%1").arg(quint8(payload[2 * w]) | (quint8(payload[2 * w + 1]) << 8), 4, 16, QLatin1Char('0'));
    return out.join('|');
}

// --- The library and the simulator's core ----------------------------------------------

// Station 1: area 12 word w holds 0x1100 + w, area 1 bit 10 is set; station 2: area 12 word
// w holds 0x2200 + w.
kavsim::Plant samplePlant() {
    kavsim::Plant p({1, 2});
    for (int w = 0; w < 100; ++w) {
        p.station(1)->setWord(12, w, quint16(0x1100 + w));
        p.station(2)->setWord(12, w, quint16(0x2200 + w));
    }
    p.station(1)->setBit(1, 10, true);
    return p;
}

PlcVar plcVar(qint32 station, qint32 area, qint32 address, qint32 count) {
    PlcVar v;
    v.station = station;
    v.area = area;
    v.address = address;
    v.addressText = QString::number(address);
    v.count = count;
    return v;
}

// A host on the real library: each exchange takes the library's next frame, answers it from
// the plant (changed on its way back when the test says so), hands the reply to DataCom, and
// records both through the capture writer.
struct LibraryHost {
    testhost::Library lib;
    ComInfo info;
    kavsim::Plant plant = samplePlant();
    kavcap::CaptureWriter& capture;
    kavcap::Format format;
    QVector<QByteArray> requests, replies;

    LibraryHost(kavcap::CaptureWriter& c, qint32 frameFormat) : capture(c), format(kavcap::formatOf(frameFormat)) {
        info.frameFormat = frameFormat;
        info.addressedMode = frameFormat;
        info.defaultStation = 1;
        info.maxRequestWords = 29;
        info.retryLimit = 0;  // a failed exchange gives its request up: the next one is new
        lib.SetComInfo(&info);
    }

    // What a faulty line does to a request on its way out, or to its reply on the way back.
    struct Fault {
        std::function<void(QByteArray&)> onRequest, onReply;
    };

    qint32 read(PlcVar v, const Fault& fault = {}) {
        lib.AddListOnceReadVar(&v, 1);
        return exchange(fault);
    }
    qint32 write(PlcVar v, const QByteArray& data, const Fault& fault = {}) {
        v.accessKind = 1;
        v.data = data;
        lib.AddListWriteVar(&v, 1);
        return exchange(fault);
    }

    // Returns the result code of the exchange.
    qint32 exchange(const Fault& fault) {
        PendingFrame* f = lib.ComCommunication();
        if (!f) {
            ADD_FAILURE() << "the library built no frame";
            return -1;
        }
        QByteArray request = f->frameBytes;
        if (fault.onRequest) fault.onRequest(request);
        QByteArray reply = kavsim::answerRequest(plant, request).reply;
        if (fault.onReply) fault.onReply(reply);
        EXPECT_TRUE(capture.writeRequest(format, request)) << capture.errorString().toStdString();
        EXPECT_TRUE(capture.writeReply(format, reply)) << capture.errorString().toStdString();
        requests << request;
        replies << reply;
        return lib.DataCom(&reply, reply.size())->status;
    }
};

void flipByte(QByteArray& b, int i) { b[i] = char(quint8(b[i]) ^ 0x5A); }
LibraryHost::Fault onReply(std::function<void(QByteArray&)> f) { return {{}, std::move(f)}; }
LibraryHost::Fault onRequest(std::function<void(QByteArray&)> f) { return {std::move(f), {}}; }

// KAVREL_KEEP_CAPTURES=1 keeps the files for a look in Wireshark.
class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsSet("KAVREL_KEEP_CAPTURES")) {
            dir.setAutoRemove(false);
            std::printf("captures in %s\n", qPrintable(dir.path()));
        }
    }
    QTemporaryDir dir;
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
};

// --- The dissector on capture files ----------------------------------------------------

const QStringList recordFields{
    QStringLiteral("frame.number"), QStringLiteral("kavrel.type"), QStringLiteral("kavrel.format"),
    QStringLiteral("kavrel.direction"), QStringLiteral("kavrel.seq"), QStringLiteral("kavrel.area_code"),
    QStringLiteral("kavrel.area"), QStringLiteral("kavrel.operation"), QStringLiteral("kavrel.length"),
    QStringLiteral("kavrel.var_id"), QStringLiteral("kavrel.access_kind"), QStringLiteral("kavrel.dev_kind"),
    QStringLiteral("kavrel.station"), QStringLiteral("kavrel.address"), QStringLiteral("kavrel.count"),
    QStringLiteral("kavrel.ext1"), QStringLiteral("kavrel.ext2"), QStringLiteral("kavrel.word"), QStringLiteral("kavrel.data"),
    QStringLiteral("kavrel.rest"),
    QStringLiteral("kavrel.bits"), QStringLiteral("kavrel.bit"), QStringLiteral("kavrel.checksum"),
    QStringLiteral("kavrel.checksum.status"), QStringLiteral("kavrel.flags.timed_out"),
    QStringLiteral("kavrel.flags.incomplete"), QStringLiteral("kavrel.request_in"), QStringLiteral("kavrel.response_in"),
    QStringLiteral("kavrel.channel"), QStringLiteral("kavrel.time"), QStringLiteral("_ws.expert.message"),
    QStringLiteral("_ws.col.Info")};

// Every request of the literal table of frames decodes to the values its row names: what the
// dissector reads from the bytes, not what another part of this tree makes of them.
TEST_F(CaptureTest, TheFrameTableDecodesToItsValues) {
    kavcap::CaptureWriter w;
    ASSERT_TRUE(w.open(path("table.pcap")));
    for (const testhost::FrameRow& row : testhost::frameRows)
        ASSERT_TRUE(w.writeRequest(row.descriptor ? kavcap::Format::Descriptor : kavcap::Format::Block, bytes(row.frame)));
    w.close();
    const Decoded d = decode(path("table.pcap"), recordFields);
    ASSERT_TRUE(d.failure.isEmpty()) << d.failure.toStdString();
    ASSERT_EQ(d.rows.size(), int(std::size(testhost::frameRows)));
    auto n = [](qint64 v) { return QString::number(v); };
    int i = 0;
    for (const testhost::FrameRow& row : testhost::frameRows) {
        const Row& r = d.rows[i++];
        const QByteArray data = bytes(row.data);
        QMap<QString, QString> want{{"kavrel.type", "0"}, {"kavrel.format", row.descriptor ? "1" : "0"},
                                    {"kavrel.checksum.status", "1"}, {"_ws.expert.message", QString()}};
        QStringList values;
        const bool bits = row.area == 0 || row.area == 1;
        if (!row.descriptor) {
            want.insert({{"kavrel.seq", n(row.sequence)}, {"kavrel.area", n(row.area)}, {"kavrel.operation", row.write ? "1" : "0"}});
            if (row.write) {
                // The slice as the image held it, the value placed at its address when the
                // slice reaches it.
                QByteArray slice = bytes(row.slice);
                if (bits && row.address < 8 * 58)
                    slice[row.address / 8] = char(data.at(0) == 1 ? quint8(slice[row.address / 8]) | (1 << row.address % 8)
                                                                   : quint8(slice[row.address / 8]) & ~(1 << row.address % 8));
                else if (!bits && row.address < 29)
                    slice.replace(2 * row.address, 2, data);
                for (int k = 0; k < slice.size(); k += bits ? 1 : 2)
                    values << (bits ? QStringLiteral("0x%1").arg(quint8(slice[k]), 2, 16, QLatin1Char('0'))
                                    : QStringLiteral("0x%1").arg(quint8(slice[k]) | quint8(slice[k + 1]) << 8, 4, 16, QLatin1Char('0')));
            }
            want.insert(bits ? "kavrel.bits" : "kavrel.word", values.join('|'));
        } else {
            const quint8 accessKind = quint8(row.accessKind);
            want.insert({{"kavrel.length", n(bytes(row.frame).size())}, {"kavrel.var_id", n(quint8(row.varId))},
                         {"kavrel.access_kind", n(accessKind)}, {"kavrel.dev_kind", n(quint8(row.devKind))},
                         {"kavrel.station", n(quint8(row.station))}, {"kavrel.area", n(quint16(row.area))},
                         {"kavrel.address", n(row.address)}, {"kavrel.count", n(quint16(row.count))},
                         {"kavrel.ext1", n(row.extParam1)}, {"kavrel.ext2", n(row.extParam2)},
                         {"kavrel.operation", n(accessKind)}});
            // A write's values: one byte a bit, two a word (low byte first, as the image holds them).
            for (int k = 0; k < data.size(); k += bits ? 1 : 2)
                values << (bits ? n(quint8(data[k])) : QStringLiteral("0x%1").arg(quint8(data[k]) | quint8(data[k + 1]) << 8, 4, 16, QLatin1Char('0')));
            want.insert(bits ? "kavrel.bit" : "kavrel.word", values.join('|'));
        }
        expectFields(r, want, row.name);
    }
}

TEST_F(CaptureTest, BlockFramesOfTheLibraryDecode) {
    kavcap::CaptureWriter w;
    ASSERT_TRUE(w.open(path("block.pcap"))) << w.errorString().toStdString();
    LibraryHost host(w, 0);
    const QByteArray area12 = QByteArray(reinterpret_cast<const char*>(host.plant.station(1)->areas[12]), 58);
    EXPECT_EQ(host.read(plcVar(1, 12, 0, 29)), 1);
    EXPECT_EQ(host.write(plcVar(1, 12, 2, 1), bytes("34 12")), 1);
    EXPECT_EQ(host.read(plcVar(1, 1, 0, 16)), 1);
    // A corrupt reply, a reply cut after 30 bytes, and none at all.
    EXPECT_NE(host.read(plcVar(1, 12, 0, 1), onReply([](QByteArray& reply) { flipByte(reply, 20); })), 1);
    EXPECT_NE(host.read(plcVar(1, 3, 0, 1), onReply([](QByteArray& reply) { reply.truncate(30); })), 1);
    EXPECT_NE(host.read(plcVar(1, 4, 0, 1), onReply([](QByteArray& reply) { reply.clear(); })), 1);
    w.close();
    ASSERT_EQ(host.requests.size(), 6);
    EXPECT_EQ(hex(host.requests[0]), "0A 05 00 12 21 00");

    const Decoded d = decode(path("block.pcap"), recordFields);
    ASSERT_TRUE(d.failure.isEmpty()) << d.failure.toStdString();
    ASSERT_EQ(d.rows.size(), 12);
    QByteArray written = area12;
    written[4] = 0x34;
    written[5] = 0x12;
    const QString e;  // an empty field
    expectFields(d.rows[0], {{"kavrel.type", "0"}, {"kavrel.format", "0"}, {"kavrel.direction", "0"}, {"kavrel.seq", "0"},
                             {"kavrel.area_code", "0x12"}, {"kavrel.area", "12"}, {"kavrel.operation", "0"},
                             {"kavrel.checksum", "0x0021"}, {"kavrel.checksum.status", "1"}, {"kavrel.response_in", "2"},
                             {"kavrel.request_in", e}, {"kavrel.word", e}, {"_ws.expert.message", e},
                             {"_ws.col.Info", "Block read area 12, seq 0"}},
                 "block read");
    expectFields(d.rows[1], {{"kavrel.type", "1"}, {"kavrel.direction", "1"}, {"kavrel.format", "0"}, {"kavrel.seq", "0"},
                             {"kavrel.area", "12"}, {"kavrel.request_in", "1"}, {"kavrel.word", words(area12, 29)},
                             {"kavrel.checksum.status", "1"}, {"_ws.expert.message", e},
                             {"_ws.col.Info", "Reply to block read area 12"}},
                 "its reply");
    expectFields(d.rows[2], {{"kavrel.seq", "1"}, {"kavrel.area_code", "0x22"}, {"kavrel.operation", "1"},
                             {"kavrel.word", words(written, 29)}, {"kavrel.checksum.status", "1"},
                             {"kavrel.response_in", "4"}, {"_ws.col.Info", "Block write area 12, seq 1"}},
                 "block write of word 2");
    expectFields(d.rows[3], {{"kavrel.request_in", "3"}, {"kavrel.word", words(written, 29)}}, "its reply");
    expectFields(d.rows[4], {{"kavrel.area_code", "0x40"}, {"kavrel.area", "1"}, {"kavrel.seq", "2"}}, "bit read");
    EXPECT_TRUE(d.rows[5].value("kavrel.bits").startsWith("0x00|0x04|0x00")) << d.rows[5].value("kavrel.bits").toStdString();
    EXPECT_EQ(d.rows[5].value("kavrel.word").toStdString(), "");
    expectFields(d.rows[7], {{"kavrel.request_in", "7"}, {"kavrel.checksum.status", "0"},
                             {"_ws.expert.message", "Bad checksum"},
                             {"_ws.col.Info", "Reply to block read area 12 [bad checksum]"}},
                 "corrupt reply");
    expectFields(d.rows[9], {{"kavrel.request_in", "9"}, {"kavrel.area", "3"}, {"kavrel.flags.incomplete", "1"},
                             {"kavrel.checksum.status", "2"}, {"_ws.expert.message", "Reply incomplete: 30 of 64 bytes"}},
                 "truncated reply");
    EXPECT_EQ(d.rows[9].value("kavrel.word").count('|'), 12) << "the 13 words the 26 data bytes hold";
    expectFields(d.rows[11], {{"kavrel.request_in", "11"}, {"kavrel.flags.timed_out", "1"},
                              {"_ws.expert.message", "No reply came in time"},
                              {"_ws.col.Info", "No reply to block read area 4 (timed out)"}},
                 "no reply");
    expectFields(d.rows[10], {{"kavrel.response_in", "12"}, {"kavrel.seq", "5"}}, "the request that got none");

    // Display filters on the fields.
    const Decoded area12Only = decode(path("block.pcap"), {QStringLiteral("frame.number")},
                                      {QStringLiteral("-Y"), QStringLiteral("kavrel.area == 12")});
    const Decoded bad = decode(path("block.pcap"), {QStringLiteral("frame.number")},
                               {QStringLiteral("-Y"), QStringLiteral("kavrel.checksum.status == 0")});
    QStringList numbers, badNumbers;
    for (const Row& r : area12Only.rows) numbers << r.value("frame.number");
    for (const Row& r : bad.rows) badNumbers << r.value("frame.number");
    EXPECT_EQ(numbers.join(',').toStdString(), "1,2,3,4,7,8");
    EXPECT_EQ(badNumbers.join(',').toStdString(), "8");
}

TEST_F(CaptureTest, DescriptorFramesOfTheLibraryDecode) {
    kavcap::CaptureWriter w;
    ASSERT_TRUE(w.open(path("descriptor.pcap"))) << w.errorString().toStdString();
    LibraryHost host(w, 1);
    PlcVar read = plcVar(1, 12, 3, 4);
    read.varId = 5;
    read.devKind = 2;
    read.extParam1 = -1;
    read.extParam2 = 70000;
    EXPECT_EQ(host.read(read), 1);
    PlcVar words2 = plcVar(2, 11, 5, 2);
    words2.varId = 7;
    EXPECT_EQ(host.write(words2, bytes("12 34 56 78")), 1);
    EXPECT_EQ(host.write(plcVar(1, 1, 4, 3), bytes("01 00 01")), 1);
    EXPECT_NE(host.read(plcVar(2, 12, 0, 2), onReply([](QByteArray& reply) { flipByte(reply, 62); })), 1);
    // A request that a fault on the line corrupted: the controller stays silent.
    EXPECT_NE(host.read(plcVar(1, 12, 0, 1), onRequest([](QByteArray& request) { flipByte(request, 21); })), 1);
    EXPECT_NE(host.read(plcVar(1, 12, 0, 1), onReply([](QByteArray& reply) { reply.truncate(10); })), 1);
    w.close();
    ASSERT_EQ(host.requests.size(), 6);
    EXPECT_TRUE(host.replies[4].isEmpty());

    const Decoded d = decode(path("descriptor.pcap"), recordFields);
    ASSERT_TRUE(d.failure.isEmpty()) << d.failure.toStdString();
    ASSERT_EQ(d.rows.size(), 12);
    const QString e;
    expectFields(d.rows[0], {{"kavrel.type", "0"}, {"kavrel.format", "1"}, {"kavrel.length", "22"}, {"kavrel.var_id", "5"},
                             {"kavrel.access_kind", "0"}, {"kavrel.operation", "0"}, {"kavrel.dev_kind", "2"},
                             {"kavrel.station", "1"}, {"kavrel.area", "12"}, {"kavrel.address", "3"}, {"kavrel.count", "4"},
                             {"kavrel.ext1", "-1"}, {"kavrel.ext2", "70000"}, {"kavrel.seq", e},
                             {"kavrel.checksum.status", "1"}, {"kavrel.response_in", "2"}, {"_ws.expert.message", e},
                             {"_ws.col.Info", "Descriptor read station 1 area 12 address 3 count 4"}},
                 "descriptor read");
    QByteArray from3;
    for (int w = 3; w < 32; ++w) from3 += word(quint16(0x1100 + w));
    // The four words asked for as values; the other 25 the reply carries as bytes.
    expectFields(d.rows[1], {{"kavrel.type", "1"}, {"kavrel.request_in", "1"}, {"kavrel.station", "1"}, {"kavrel.area", "12"},
                             {"kavrel.address", "3"}, {"kavrel.count", "4"}, {"kavrel.word", words(from3, 4)},
                             {"kavrel.data", QString::fromLatin1(from3.left(8).toHex())},
                             {"kavrel.rest", QString::fromLatin1(from3.mid(8).toHex())}, {"kavrel.checksum.status", "1"},
                             {"_ws.col.Info", "Reply to descriptor read station 1 area 12 address 3"}},
                 "its reply");
    expectFields(d.rows[2], {{"kavrel.length", "26"}, {"kavrel.var_id", "7"}, {"kavrel.access_kind", "1"},
                             {"kavrel.station", "2"}, {"kavrel.area", "11"}, {"kavrel.address", "5"}, {"kavrel.count", "2"},
                             {"kavrel.word", "0x3412|0x7856"},
                             {"kavrel.checksum", QStringLiteral("0x%1").arg(quint8(host.requests[1].back()), 4, 16, QLatin1Char('0'))},
                             {"kavrel.checksum.status", "1"}},
                 "descriptor word write");
    expectFields(d.rows[4], {{"kavrel.area", "1"}, {"kavrel.address", "4"}, {"kavrel.bit", "1|0|1"}}, "descriptor bit write");
    expectFields(d.rows[7], {{"kavrel.request_in", "7"}, {"kavrel.checksum.status", "0"}, {"_ws.expert.message", "Bad checksum"}},
                 "corrupt reply");
    expectFields(d.rows[8], {{"kavrel.checksum.status", "0"}, {"_ws.expert.message", "Bad checksum"},
                             {"kavrel.response_in", "10"}},
                 "corrupt request");
    expectFields(d.rows[9], {{"kavrel.flags.timed_out", "1"}, {"_ws.expert.message", "No reply came in time"}}, "no reply");
    expectFields(d.rows[11], {{"kavrel.flags.incomplete", "1"}, {"kavrel.request_in", "11"},
                              {"_ws.expert.message", "Reply incomplete: 10 of 64 bytes"}},
                 "truncated reply");
}

// Replies pair with the requests of their own channel; the reply time is the records' gap.
TEST_F(CaptureTest, RepliesPairWithinTheirChannel) {
    kavcap::CaptureWriter w;
    ASSERT_TRUE(w.open(path("channels.pcap")));
    kavsim::Plant plant = samplePlant();
    const auto t0 = kavcap::Clock::time_point(std::chrono::seconds(1700000000));
    auto record = [&](kavcap::Direction dir, quint16 channel, const QByteArray& frame, kavcap::Clock::duration at) {
        kavcap::CaptureRecord r;
        r.time = t0 + at;
        r.direction = dir;
        r.channel = channel;
        r.frame = frame;
        ASSERT_TRUE(w.write(r));
    };
    const QByteArray a = bytes("0A 05 07 12 28 00"), b = bytes("0A 05 03 14 26 00");
    record(kavcap::Direction::Request, 1, a, 0ms);
    record(kavcap::Direction::Request, 2, b, 1ms);
    record(kavcap::Direction::Reply, 2, kavsim::answerRequest(plant, b).reply, 2500us);
    record(kavcap::Direction::Reply, 1, kavsim::answerRequest(plant, a).reply, 4ms);
    w.close();
    const Decoded d = decode(path("channels.pcap"), recordFields);
    ASSERT_TRUE(d.failure.isEmpty()) << d.failure.toStdString();
    ASSERT_EQ(d.rows.size(), 4);
    expectFields(d.rows[0], {{"kavrel.channel", "1"}, {"kavrel.response_in", "4"}}, "request on channel 1");
    expectFields(d.rows[1], {{"kavrel.channel", "2"}, {"kavrel.response_in", "3"}}, "request on channel 2");
    expectFields(d.rows[2], {{"kavrel.request_in", "2"}, {"kavrel.area", "14"}, {"kavrel.time", "0.001500000"}}, "reply on 2");
    expectFields(d.rows[3], {{"kavrel.request_in", "1"}, {"kavrel.area", "12"}, {"kavrel.time", "0.004000000"}}, "reply on 1");
}

// A reply pairs with the request its header echoes: an answer; the previous reply again
// (stale); the same reply twice (repeated); a header that echoes nothing (paired by time);
// no reply, then the late reply (stale); replies the host dropped, with its reason. The
// requests link to their answers.
TEST_F(CaptureTest, RepliesPairByTheirEcho) {
    kavcap::CaptureWriter w;
    ASSERT_TRUE(w.open(path("echo.pcap")));
    kavsim::Plant plant = samplePlant();
    auto answer = [&](const QByteArray& r) { return kavsim::answerRequest(plant, r).reply; };
    auto record = [&](kavcap::Direction dir, const QByteArray& frame, quint16 channel = 0,
                      kavcap::DropReason dropped = kavcap::DropReason::None) {
        kavcap::CaptureRecord r;
        r.time = kavcap::Clock::now();
        r.direction = dir;
        r.format = channel ? kavcap::Format::Descriptor : kavcap::Format::Block;
        r.flags = dir == kavcap::Direction::Reply && dropped == kavcap::DropReason::None ? kavcap::replyFlags(frame) : 0;
        r.channel = channel;
        r.dropReason = dropped;
        r.frame = frame;
        ASSERT_TRUE(w.write(r));
    };
    const auto request = kavcap::Direction::Request;
    const auto reply = kavcap::Direction::Reply;
    const QByteArray r1 = bytes("0A 05 01 12 22 00"), r2 = bytes("0A 05 02 13 24 00"), r3 = bytes("0A 05 03 14 26 00"),
                     r4 = bytes("0A 05 04 12 25 00"), r5 = bytes("0A 05 05 12 26 00");
    QByteArray noEcho = answer(r3);
    noEcho[2] = 0x7F;  // the sequence byte of no request, resealed
    noEcho = testhost::reply(noEcho.mid(4, 58), noEcho.left(4));
    record(request, r1);                                            // 1
    record(reply, answer(r1));                                      // 2 its answer
    record(request, r2);                                            // 3
    record(reply, answer(r1));                                      // 4 stale: the previous reply again
    record(reply, answer(r2));                                      // 5 the answer
    record(reply, answer(r2));                                      // 6 repeated
    record(request, r3);                                            // 7
    record(reply, noEcho);                                          // 8 echoes none
    record(reply, answer(r3));                                      // 9 the answer
    record(request, r4);                                            // 10
    record(reply, QByteArray());                                    // 11 no reply in time
    record(request, r5);                                            // 12
    record(reply, answer(r4), 0, kavcap::DropReason::Late);         // 13 the late reply, dropped
    record(reply, answer(r5));                                      // 14 the answer
    record(reply, noEcho, 0, kavcap::DropReason::EchoMismatch);     // 15 dropped
    // Descriptor frames on channel 1, each echoing its varId and station: a reply to the
    // first request comes again after the third.
    const QByteArray d1 = simtest::descriptorRead(1, 12, 0, 2, 5), d2 = simtest::descriptorRead(2, 13, 0, 2, 5),
                     d3 = simtest::descriptorRead(1, 14, 0, 2, 7);
    record(request, d1, 1);                                         // 16
    record(reply, answer(d1), 1);                                   // 17
    record(request, d2, 1);                                         // 18
    record(reply, answer(d2), 1);                                   // 19
    record(request, d3, 1);                                         // 20
    record(reply, answer(d1), 1);                                   // 21 stale
    record(reply, answer(d3), 1);                                   // 22
    w.close();

    const QStringList fields{QStringLiteral("frame.number"), QStringLiteral("kavrel.request_in"),
                             QStringLiteral("kavrel.response_in"), QStringLiteral("kavrel.echo"), QStringLiteral("kavrel.stale"),
                             QStringLiteral("kavrel.flags.dropped"), QStringLiteral("kavrel.drop_reason"),
                             QStringLiteral("kavrel.checksum.status"), QStringLiteral("_ws.col.Info")};
    const Decoded d = decode(path("echo.pcap"), fields);
    ASSERT_TRUE(d.failure.isEmpty()) << d.failure.toStdString();
    ASSERT_EQ(d.rows.size(), 22);
    const QString e;
    struct Expected {
        int frame;
        const char* requestIn;
        const char* responseIn;
        const char* echo;  // 1 answer, 2 stale, 3 repeated, 4 none, 5 not carried
        const char* expert;
    };
    const Expected expected[] = {
        {1, "", "2", "", ""},
        {2, "1", "", "1", ""},
        {3, "", "5", "", ""},
        {4, "1", "", "2", "Stale reply: it echoes the request in frame 1, whose exchange had ended"},
        {5, "3", "", "1", ""},
        {6, "3", "", "3", "Repeated reply to the request in frame 3"},
        {7, "", "9", "", ""},
        {8, "7", "", "4", "Reply header echoes no request"},
        {9, "7", "", "1", ""},
        {10, "", "11", "", ""},
        {11, "10", "", "5", "No reply came in time"},
        {12, "", "14", "", ""},
        {13, "10", "", "2", "Reply dropped by the host: late|Stale reply: it echoes the request in frame 10, whose exchange had ended"},
        {14, "12", "", "1", ""},
        {15, "12", "", "4", "Reply dropped by the host: echo mismatch|Reply header echoes no request"},
        {16, "", "17", "", ""},
        {17, "16", "", "1", ""},
        {18, "", "19", "", ""},
        {19, "18", "", "1", ""},
        {20, "", "22", "", ""},
        {21, "16", "", "2", "Stale reply: it echoes the request in frame 16, whose exchange had ended"},
        {22, "20", "", "1", ""},
    };
    for (const Expected& x : expected) {
        const Row& row = d.rows[x.frame - 1];
        const std::string frame = "frame " + std::to_string(x.frame);
        expectFields(row, {{"kavrel.request_in", QLatin1String(x.requestIn)}, {"kavrel.response_in", QLatin1String(x.responseIn)},
                           {"kavrel.echo", QLatin1String(x.echo)}, {"_ws.expert.message", QLatin1String(x.expert)}},
                     frame.c_str());
        if (QLatin1String(x.echo) == QLatin1String("2")) {
            EXPECT_EQ(row.value("kavrel.stale"), QStringLiteral("1")) << frame;
        }
    }
    expectFields(d.rows[12], {{"kavrel.flags.dropped", "1"}, {"kavrel.drop_reason", "3"}, {"kavrel.checksum.status", "1"},
                              {"_ws.col.Info", "Reply to block read area 12 [dropped by the host: late] [stale]"}},
                 "dropped late reply");
    expectFields(d.rows[13], {{"kavrel.flags.dropped", "0"}, {"kavrel.drop_reason", e}, {"kavrel.stale", e}}, "answer");

    // The filters find the stale and the dropped replies.
    auto numbers = [&](const char* filter) {
        QStringList out;
        for (const Row& r : decode(path("echo.pcap"), {QStringLiteral("frame.number")}, {QStringLiteral("-Y"), QLatin1String(filter)}).rows)
            out << r.value("frame.number");
        return out.join(',').toStdString();
    };
    EXPECT_EQ(numbers("kavrel.stale"), "4,13,21");
    EXPECT_EQ(numbers("kavrel.flags.dropped == 1"), "13,15");
    EXPECT_EQ(numbers("kavrel.drop_reason == 1"), "15");
}

// --- The dissector on TCP --------------------------------------------------------------

// IPv4 packets of TCP connections on loopback, written as a raw-IP capture.
class TcpCapture {
public:
    struct Connection {
        quint16 client, server;
        quint32 clientSeq = 1000, serverSeq = 5000;
    };

    explicit TcpCapture(const QString& file) {
        dead_ = pcap_open_dead(DLT_RAW, 65535);
        dumper_ = pcap_dump_open(dead_, file.toLocal8Bit().constData());
    }
    ~TcpCapture() { close(); }
    bool ok() const { return dumper_ != nullptr; }
    void close() {
        if (dumper_) pcap_dump_close(dumper_);
        if (dead_) pcap_close(dead_);
        dumper_ = nullptr;
        dead_ = nullptr;
    }

    void open(Connection& c) {
        segment(c, true, 0x02, {});
        ++c.clientSeq;
        segment(c, false, 0x12, {});
        ++c.serverSeq;
        segment(c, true, 0x10, {});
    }
    // Sends `bytes` in pieces of the given sizes (the rest in one more piece).
    void send(Connection& c, bool fromClient, const QByteArray& bytes, const QVector<int>& pieces = {}) {
        int at = 0;
        for (int size : pieces) {
            data(c, fromClient, bytes.mid(at, size));
            at += size;
        }
        if (at < bytes.size()) data(c, fromClient, bytes.mid(at));
    }

private:
    void data(Connection& c, bool fromClient, const QByteArray& payload) {
        segment(c, fromClient, 0x18, payload);
        (fromClient ? c.clientSeq : c.serverSeq) += quint32(payload.size());
    }
    void segment(const Connection& c, bool fromClient, quint8 flags, const QByteArray& payload) {
        QByteArray p(40, '\0');
        const int total = 40 + payload.size();
        auto put16 = [&p](int at, quint32 v) { p[at] = char(v >> 8); p[at + 1] = char(v & 0xFF); };
        auto put32 = [&](int at, quint32 v) { put16(at, v >> 16); put16(at + 2, v & 0xFFFF); };
        p[0] = 0x45;
        put16(2, quint32(total));
        put16(4, ++ipId_);
        p[8] = 64;
        p[9] = 6;
        put32(12, 0x7F000001);
        put32(16, 0x7F000001);
        quint32 sum = 0;
        for (int i = 0; i < 20; i += 2) sum += (quint8(p[i]) << 8) | quint8(p[i + 1]);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        put16(10, ~sum & 0xFFFF);
        put16(20, fromClient ? c.client : c.server);
        put16(22, fromClient ? c.server : c.client);
        put32(24, fromClient ? c.clientSeq : c.serverSeq);
        put32(28, flags == 0x02 ? 0 : (fromClient ? c.serverSeq : c.clientSeq));
        p[32] = 0x50;
        p[33] = char(flags);
        put16(34, 65535);
        p += payload;
        pcap_pkthdr h{};
        h.ts.tv_sec = 1700000000;
        h.ts.tv_usec = suseconds_t(++packets_ * 1000);
        h.caplen = h.len = bpf_u_int32(p.size());
        pcap_dump(reinterpret_cast<u_char*>(dumper_), &h, reinterpret_cast<const u_char*>(p.constData()));
    }

    pcap_t* dead_ = nullptr;
    pcap_dumper_t* dumper_ = nullptr;
    quint16 ipId_ = 0;
    int packets_ = 0;
};

const QStringList tcpFields{QStringLiteral("frame.number"), QStringLiteral("tcp.srcport"), QStringLiteral("kavrel.type"),
                            QStringLiteral("kavrel.format"), QStringLiteral("kavrel.seq"), QStringLiteral("kavrel.area"),
                            QStringLiteral("kavrel.var_id"), QStringLiteral("kavrel.checksum.status"),
                            QStringLiteral("kavrel.request_in"), QStringLiteral("kavrel.response_in"),
                            QStringLiteral("kavrel.word"), QStringLiteral("_ws.expert.message")};

// The rows that carry frames of the protocol, by frame number.
QMap<int, Row> framesOf(const Decoded& d) {
    QMap<int, Row> out;
    for (const Row& r : d.rows)
        if (!r.value("kavrel.type").isEmpty()) out[r.value("frame.number").toInt()] = r;
    return out;
}

TEST_F(CaptureTest, TcpSegmentsAreReassembledAndSplit) {
    kavsim::Plant plant = samplePlant();
    auto answer = [&](const QByteArray& r) { return kavsim::answerRequest(plant, r).reply; };
    const QByteArray read12 = bytes("0A 05 05 12 26 00"), read14 = bytes("0A 05 06 14 29 00");
    const QByteArray descriptorRead = bytes("16 09 00 00 02 00 0C 00 00 00 00 00 02 00 00 00 00 00 00 00 00 2F");
    QByteArray write = bytes("0A 05 07 22");
    write += QByteArray(58, '\0');
    write[8] = 0x34;
    write[9] = 0x12;
    write += testhost::reply(write.mid(4), write.left(4)).right(2);
    ASSERT_EQ(answer(write).size(), 64);

    {
        TcpCapture cap(path("tcp.pcap"));
        ASSERT_TRUE(cap.ok());
        // On the configured port (5020 by default).
        TcpCapture::Connection c{40001, 5020};
        cap.open(c);                                  // frames 1-3
        cap.send(c, true, read12);                    // 4
        cap.send(c, false, answer(read12), {10});     // 5, 6: a reply in two pieces
        cap.send(c, true, write, {1, 3});             // 7, 8, 9: a request in three
        cap.send(c, false, answer(write));            // 10
        // Two requests and the start of a third in one segment, the third's rest in another,
        // and the three replies in one segment.
        cap.send(c, true, read12 + read14 + descriptorRead, {17});  // 11, 12
        cap.send(c, false, answer(read12) + answer(read14) + answer(descriptorRead));  // 13
        // Another port: found by the heuristic from the first request.
        TcpCapture::Connection h{40002, 15021};
        cap.open(h);                                  // 14-16
        cap.send(h, true, descriptorRead);            // 17
        QByteArray corrupt = answer(descriptorRead);
        flipByte(corrupt, 30);
        cap.send(h, false, corrupt);                  // 18
        // A port the heuristic does not catch (the first request comes split): only the
        // preference makes it.
        TcpCapture::Connection q{40003, 15022};
        cap.open(q);                                  // 19-21
        cap.send(q, true, read14, {2});               // 22, 23
        cap.send(q, false, answer(read14));           // 24
    }

    const Decoded d = decode(path("tcp.pcap"), tcpFields);
    ASSERT_TRUE(d.failure.isEmpty()) << d.failure.toStdString();
    const QMap<int, Row> frames = framesOf(d);
    const QString e;
    expectFields(frames.value(4), {{"kavrel.type", "0"}, {"kavrel.seq", "5"}, {"kavrel.area", "12"},
                                   {"kavrel.response_in", "6"}},
                 "whole request");
    EXPECT_FALSE(frames.contains(5)) << "the first piece of a reply is no frame";
    const QByteArray slice12 = answer(read12).mid(4, 58);
    expectFields(frames.value(6), {{"kavrel.type", "1"}, {"kavrel.request_in", "4"}, {"kavrel.word", words(slice12, 29)},
                                   {"kavrel.checksum.status", "1"}},
                 "reassembled reply");
    EXPECT_FALSE(frames.contains(7) || frames.contains(8));
    expectFields(frames.value(9), {{"kavrel.seq", "7"}, {"kavrel.area", "12"}, {"kavrel.checksum.status", "1"},
                                   {"kavrel.response_in", "10"}},
                 "request from three pieces");
    expectFields(frames.value(11), {{"kavrel.type", "0|0"}, {"kavrel.seq", "5|6"}, {"kavrel.area", "12|14"},
                                    {"kavrel.response_in", "13|13"}},
                 "two requests in a segment");
    expectFields(frames.value(12), {{"kavrel.type", "0"}, {"kavrel.format", "1"}, {"kavrel.var_id", "9"},
                                    {"kavrel.area", "12"}, {"kavrel.response_in", "13"}},
                 "the third, completed");
    expectFields(frames.value(13), {{"kavrel.type", "1|1|1"}, {"kavrel.request_in", "11|11|12"},
                                    {"kavrel.area", "12|14|12"}, {"kavrel.checksum.status", "1|1|1"}},
                 "three replies in a segment");
    expectFields(frames.value(17), {{"kavrel.format", "1"}, {"kavrel.var_id", "9"}, {"kavrel.response_in", "18"}},
                 "heuristic");
    expectFields(frames.value(18), {{"kavrel.request_in", "17"}, {"kavrel.checksum.status", "0"},
                                    {"_ws.expert.message", "Bad checksum"}},
                 "corrupt reply on another port");
    EXPECT_FALSE(frames.contains(23) || frames.contains(24)) << "port 15022 without the preference";

    const Decoded withPort = decode(path("tcp.pcap"), tcpFields, {QStringLiteral("-o"), QStringLiteral("kavrel.tcp_port:15022")});
    ASSERT_TRUE(withPort.failure.isEmpty()) << withPort.failure.toStdString();
    const QMap<int, Row> portFrames = framesOf(withPort);
    expectFields(portFrames.value(23), {{"kavrel.seq", "6"}, {"kavrel.area", "14"}, {"kavrel.response_in", "24"}},
                 "request on the configured port");
    expectFields(portFrames.value(24), {{"kavrel.request_in", "23"}}, "its reply");
    // The heuristic still finds port 15021, and 5020 is now an ordinary port found the same way.
    EXPECT_TRUE(portFrames.contains(17));
    EXPECT_TRUE(portFrames.contains(4));
}

// On TCP a reply cut short would run into the next one: the host's next request ends it,
// whether it kept its header or not, and a corrupt reply, a stale one before its answer, and
// the replies after them decode from their own start.
TEST_F(CaptureTest, TcpGetsBackInStepAfterAShortReply) {
    kavsim::Plant plant = samplePlant();
    auto answer = [&](const QByteArray& r) { return kavsim::answerRequest(plant, r).reply; };
    auto read = [](int seq, int area) { return simtest::blockRead(seq, area); };
    struct Exchange {
        QByteArray request, reply;
    };
    QVector<Exchange> exchanges;
    for (int i = 0; i < 12; ++i) exchanges.append({read(i, 12 + i % 3), QByteArray()});
    for (Exchange& x : exchanges) x.reply = answer(x.request);
    exchanges[1].reply.truncate(30);
    exchanges[3].reply.truncate(62);  // within its checksum
    exchanges[5].reply.truncate(2);   // within its header
    flipByte(exchanges[7].reply, 30);
    exchanges[9].reply.prepend(answer(exchanges[8].request));  // stale, then the answer
    // The end of some reply before the answer, in one segment: the answer's header and
    // checksum tell where it starts.
    exchanges[11].reply.prepend(answer(exchanges[10].request).right(20));
    {
        TcpCapture cap(path("resync.pcap"));
        TcpCapture::Connection c{40100, 5020};
        cap.open(c);
        for (const Exchange& x : exchanges) {
            cap.send(c, true, x.request);
            cap.send(c, false, x.reply);
        }
    }
    const QStringList fields{QStringLiteral("frame.number"), QStringLiteral("kavrel.type"), QStringLiteral("kavrel.request_in"),
                             QStringLiteral("kavrel.checksum.status"), QStringLiteral("kavrel.echo"),
                             QStringLiteral("kavrel.flags.incomplete"), QStringLiteral("_ws.expert.message")};
    const Decoded d = decode(path("resync.pcap"), fields);
    ASSERT_TRUE(d.failure.isEmpty()) << d.failure.toStdString();
    // Every reply as a frame of its own, in order: its request, its checksum state, its echo.
    // A reply cut short shows in the packet of the request that ends it, before the request.
    QStringList requestIn, checksums, echoes;
    for (const Row& r : framesOf(d)) {
        const QStringList types = r.value("kavrel.type").split('|'), states = r.value("kavrel.checksum.status").split('|');
        for (int i = 0; i < types.size(); ++i)
            if (types[i] == QLatin1String("1")) checksums << states.value(i);
        if (!types.contains(QStringLiteral("1"))) continue;
        requestIn << r.value("kavrel.request_in").split('|');
        echoes << r.value("kavrel.echo").split('|');
    }
    // Frames 1-3 open the connection; exchange k sends its request in frame 4 + 2k.
    QStringList wantRequestIn, wantChecksums, wantEchoes;
    for (int k = 0; k < exchanges.size(); ++k) {
        const QString request = QString::number(4 + 2 * k);
        if (k == 9) {  // the stale copy of exchange 8's reply
            wantRequestIn << QString::number(4 + 2 * 8);
            wantChecksums << QStringLiteral("1");
            wantEchoes << QStringLiteral("2");
        }
        if (k == 11) {  // 20 bytes whose first four echo nothing: paired by time, unverified
            wantRequestIn << request;
            wantChecksums << QStringLiteral("2");
            wantEchoes << QStringLiteral("4");
        }
        wantRequestIn << request;
        wantChecksums << (exchanges[k].reply.size() < 64 ? QStringLiteral("2") : k == 7 ? QStringLiteral("0") : QStringLiteral("1"));
        wantEchoes << (k == 5 ? QStringLiteral("5") : QStringLiteral("1"));  // a header cut short pairs by time
    }
    EXPECT_EQ(requestIn.join(',').toStdString(), wantRequestIn.join(',').toStdString());
    EXPECT_EQ(checksums.join(',').toStdString(), wantChecksums.join(',').toStdString());
    EXPECT_EQ(echoes.join(',').toStdString(), wantEchoes.join(',').toStdString());
}

// Frames of every length, with bytes that mostly make no sense, in records and on TCP: the
// dissector shows each of them (as a frame, or as bytes of no frame) and never fails.
TEST_F(CaptureTest, NonsenseFramesDecodeWithoutFaults) {
    kavsim::Random random(11);
    auto nonsense = [&random](int size) {
        QByteArray b(size, '\0');
        for (char& c : b) c = char(random.below(256));
        // Starts of frames, so that most bytes reach the inner parts of the dissector.
        const char starts[] = {0x0A, 22, 23, 26, char(0xFF), 5};
        if (size > 0 && random.below(2)) b[0] = starts[random.below(6)];
        if (size > 1 && b[0] == char(0x0A)) b[1] = 0x05;
        const char codes[] = {0x30, 0x40, 0x12, 0x22, 0x50, 0x08};
        if (size > 3 && random.below(2)) b[3] = codes[random.below(6)];
        return b;
    };
    const int sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 20, 21, 22, 23, 30, 63, 64, 65, 70, 300};
    {
        kavcap::CaptureWriter w;
        ASSERT_TRUE(w.open(path("nonsense.pcap")));
        for (int i = 0; i < 400; ++i) {
            kavcap::CaptureRecord r;
            r.direction = kavcap::Direction(random.below(2));
            r.format = kavcap::Format(random.below(2));
            r.flags = quint8(random.below(4));
            r.channel = quint16(random.below(3));
            r.frame = nonsense(sizes[random.below(int(std::size(sizes)))]);
            ASSERT_TRUE(w.write(r));
        }
    }
    const Decoded records = decode(path("nonsense.pcap"), {QStringLiteral("frame.number"), QStringLiteral("kavrel.type")});
    ASSERT_TRUE(records.failure.isEmpty()) << records.failure.toStdString();
    ASSERT_EQ(records.rows.size(), 400);
    for (const Row& r : records.rows) EXPECT_FALSE(r.value("kavrel.type").isEmpty()) << r.value("frame.number").toStdString();

    {
        TcpCapture cap(path("nonsense-tcp.pcap"));
        for (quint16 n = 0; n < 8; ++n) {
            TcpCapture::Connection c{quint16(41000 + n), quint16(n % 2 ? 5020 : 16000 + n)};
            cap.open(c);
            for (int i = 0; i < 30; ++i) cap.send(c, random.below(2), nonsense(1 + sizes[random.below(int(std::size(sizes)))]));
        }
    }
    const Decoded tcp = decode(path("nonsense-tcp.pcap"), {QStringLiteral("frame.number"), QStringLiteral("kavrel.type")});
    ASSERT_TRUE(tcp.failure.isEmpty()) << tcp.failure.toStdString();
    EXPECT_EQ(tcp.rows.size(), 8 * 33);
}

// --- kavrel-sim's captures -------------------------------------------------------------

// A kavrel-sim process on a free loopback port, without its process (tick 0), with the
// options given.
class SimProcess {
public:
    bool start(const QStringList& options, QString* error) {
        process_.setReadChannel(QProcess::StandardError);
        process_.start(QStringLiteral(KAVREL_SIM_PATH),
                       QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--tick"), QStringLiteral("0")} +
                           options);
        if (!process_.waitForStarted(10000)) {
            *error = QStringLiteral("kavrel-sim did not start");
            return false;
        }
        const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
        while (process_.waitForReadyRead(10000)) {
            log_ += process_.readAllStandardError();
            const auto m = listening.match(QString::fromUtf8(log_));
            if (m.hasMatch()) {
                port_ = quint16(m.captured(1).toUInt());
                return true;
            }
        }
        *error = QStringLiteral("kavrel-sim said: ") + QString::fromUtf8(log_);
        return false;
    }
    // Stops it as a user does (SIGTERM): its exit status.
    int stop() {
        ::kill(pid_t(process_.processId()), SIGTERM);
        if (!process_.waitForFinished(10000)) return -1;
        log_ += process_.readAllStandardError();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    ~SimProcess() {
        process_.kill();
        process_.waitForFinished(10000);
    }
    quint16 port() const { return port_; }
    std::string log() const { return log_.toStdString(); }

private:
    QProcess process_;
    QByteArray log_;
    quint16 port_ = 0;
};

// Every fault switch at once, with short delays; the seed replays the run.
const char* const everyFault =
    "drop=0.07,corrupt=0.1,truncate=0.12,late=0.07,late-ms=10,split=0.07,gap-ms=2,stale=0.1,duplicate=0.08,"
    "echo=0.08,other=0.08,seed=";

// Word w of area a of station s holds 0x1000 s + 0x100 a + w, so that every reply tells
// where its data came from: as a preset file's lines, and in `plant`.
QByteArray namedWords(kavsim::Plant* plant) {
    QByteArray lines;
    for (int station : {1, 2})
        for (int area = 2; area < kavsim::AreaCount; ++area)
            for (int w = 0; w < kavsim::WordAreaWords; ++w) {
                const quint16 value = quint16(0x1000 * station + 0x100 * area + w);
                lines += QByteArray::number(station) + ' ' + QByteArray::number(area) + ' ' + QByteArray::number(w) + ' ' +
                         QByteArray::number(value) + '\n';
                plant->station(station)->setWord(area, w, value);
            }
    return lines;
}

// Requests whose replies tell them apart: block reads of areas 2 to 17, each with its own
// sequence byte; descriptor reads of both stations, each with its own varId.
QVector<QByteArray> distinctRequests(bool block, int count) {
    QVector<QByteArray> out;
    for (int i = 0; i < count; ++i)
        out << (block ? simtest::blockRead(i, 2 + i % 16) : simtest::descriptorRead(1 + i % 2, 2 + i % 16, i % 50, 1 + i % 5, i));
    return out;
}

// Sends each request in turn over one connection and collects what comes for it: until a
// whole reply's worth has come and the line has been quiet for `quietMs`, or `windowMs`
// after the send.
QVector<QByteArray> exchangeEach(quint16 port, const QVector<QByteArray>& requests, int windowMs, int quietMs) {
    QVector<QByteArray> received;
    simtest::Client c(port);
    if (!c.ok()) return received;
    for (const QByteArray& request : requests) {
        if (!c.send(request)) break;
        QByteArray got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) break;
            const int wait = got.size() >= 64 ? quietMs
                                              : int(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
            pollfd p{c.fd(), POLLIN, 0};
            char buffer[512];
            if (::poll(&p, 1, wait) != 1) {
                if (got.size() >= 64) break;
                continue;
            }
            const ssize_t n = ::recv(c.fd(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, int(n));
        }
        received << got;
    }
    return received;
}

bool sealed(const QByteArray& reply) {
    return reply.size() == 64 && reply.right(2) == testhost::reply(reply.mid(4, 58), reply.left(4)).right(2);
}

// What went out for a request, judged against the replies a sound controller makes to it
// (`right`) and to the request before it (`previous`): the fault it met, or "" when the frames
// are none the simulator sends.
QString faultOf(const QVector<QByteArray>& frames, const QByteArray& right, const QByteArray& previous, bool block) {
    if (frames.isEmpty()) return QStringLiteral("drop");
    if (frames.size() == 2)
        return frames[1] != right ? QString() : frames[0] == right ? QStringLiteral("duplicate")
                                         : frames[0] == previous ? QStringLiteral("stale") : QString();
    const QByteArray& f = frames[0];
    if (f == right) return QStringLiteral("whole");  // also late and split: the same bytes
    if (f.size() < 64) return right.startsWith(f) ? QStringLiteral("truncate") : QString();
    int differ = 0;
    for (int i = 0; i < 64; ++i) differ += f[i] != right[i];
    if (differ == 1 && !sealed(f)) return QStringLiteral("corrupt");
    if (!sealed(f)) return QString();
    // One header byte that the host checks changed, and the reply resealed; else a reply of
    // another area or station.
    int echoDiffer = 0;
    for (int i = block ? 2 : 1; i < 4; ++i) echoDiffer += f[i] != right[i];
    if (f.mid(4, 58) == right.mid(4, 58) && echoDiffer == 1 && f.left(block ? 2 : 1) == right.left(block ? 2 : 1))
        return QStringLiteral("echo");
    return QStringLiteral("other");
}

class SimCaptureTest : public CaptureTest, public ::testing::WithParamInterface<const char*> {};

// kavrel-sim --capture with every fault switch: each request is a record, and each frame that
// went out for it a record of its own, whole or flagged incomplete, holding exactly what the
// client received; tshark reads each record's checksum state and each stale or repeated
// reply from it, and pairs every sound reply with its request.
TEST_P(SimCaptureTest, EveryFaultSwitchGivesTheFramesAsSent) {
    const bool block = QLatin1String(GetParam()) == QLatin1String("block");
    const QString file = path("faults.pcap");
    const QVector<QByteArray> requests = distinctRequests(block, 70);
    kavsim::Plant sound({1, 2});
    QFile preset(path("preset.txt"));
    ASSERT_TRUE(preset.open(QIODevice::WriteOnly) && preset.write(namedWords(&sound)) > 0);
    preset.close();
    QVector<QByteArray> received;
    {
        SimProcess sim;
        QString error;
        ASSERT_TRUE(sim.start({QStringLiteral("--preset"), preset.fileName(), QStringLiteral("--capture"), file, QStringLiteral("--faults"),
                               QLatin1String(everyFault) + QLatin1String(block ? "3" : "4")},
                              &error))
            << error.toStdString();
        received = exchangeEach(sim.port(), requests, 100, 8);
        ASSERT_EQ(received.size(), requests.size());
        ASSERT_EQ(sim.stop(), 0) << sim.log();
    }
    QVector<kavcap::CaptureRecord> records;
    QString error;
    ASSERT_TRUE(kavcap::readCapture(file, &records, &error)) << error.toStdString();

    // The records: each request, then the frames that went out for it.
    QVector<QVector<QByteArray>> frames(requests.size());
    QVector<int> requestRecord(requests.size());  // its frame number in the file
    int k = -1;
    for (int i = 0; i < records.size(); ++i) {
        const kavcap::CaptureRecord& r = records[i];
        SCOPED_TRACE(testing::Message() << "record " << i + 1);
        EXPECT_EQ(r.format, block ? kavcap::Format::Block : kavcap::Format::Descriptor);
        EXPECT_EQ(r.channel, 0);
        if (r.direction == kavcap::Direction::Request) {
            ASSERT_LT(++k, requests.size());
            EXPECT_EQ(hex(r.frame), hex(requests[k]));
            requestRecord[k] = i + 1;
            continue;
        }
        ASSERT_GE(k, 0);
        EXPECT_LE(r.frame.size(), 64);
        EXPECT_GT(r.frame.size(), 0);
        EXPECT_EQ(r.flags, r.frame.size() < 64 ? kavcap::Incomplete : 0);
        frames[k] << r.frame;
    }
    ASSERT_EQ(k + 1, requests.size());
    QMap<QString, int> faults;
    for (int i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "request " << i);
        QByteArray joined;
        for (const QByteArray& f : frames[i]) joined += f;
        EXPECT_EQ(hex(joined), hex(received[i])) << "the records hold what the client received";
        const QString fault = faultOf(frames[i], kavsim::answerRequest(sound, requests[i]).reply,
                                      i ? kavsim::answerRequest(sound, requests[i - 1]).reply : QByteArray(), block);
        EXPECT_FALSE(fault.isEmpty()) << "frames the simulator does not send: " << hex(joined);
        ++faults[fault];
    }
    for (const char* kind : {"whole", "drop", "corrupt", "truncate", "stale", "duplicate", "echo", "other"})
        EXPECT_GE(faults.value(QLatin1String(kind)), 1) << kind << " never met: change the seed";

    const Decoded d = decode(file, {QStringLiteral("frame.number"), QStringLiteral("kavrel.type"),
                                    QStringLiteral("kavrel.request_in"), QStringLiteral("kavrel.checksum.status"),
                                    QStringLiteral("kavrel.flags.incomplete"), QStringLiteral("kavrel.echo"),
                                    QStringLiteral("kavrel.stale")});
    ASSERT_TRUE(d.failure.isEmpty()) << d.failure.toStdString();
    ASSERT_EQ(d.rows.size(), records.size());
    int row = 0;
    for (int i = 0; i < requests.size(); ++i) {
        const QString fault = faultOf(frames[i], kavsim::answerRequest(sound, requests[i]).reply,
                                      i ? kavsim::answerRequest(sound, requests[i - 1]).reply : QByteArray(), block);
        ++row;  // the request
        for (int j = 0; j < frames[i].size(); ++j) {
            const Row& r = d.rows[row++];
            const QByteArray& f = frames[i][j];
            SCOPED_TRACE(testing::Message() << "request " << i << ", " << fault.toStdString() << ", frame " << j);
            EXPECT_EQ(r.value("kavrel.checksum.status"), f.size() < 64 ? QStringLiteral("2") : sealed(f) ? QStringLiteral("1") : QStringLiteral("0"));
            EXPECT_EQ(r.value("kavrel.flags.incomplete"), f.size() < 64 ? QStringLiteral("1") : QStringLiteral("0"));
            const QString own = QString::number(requestRecord[i]);
            if (fault == QLatin1String("stale") && j == 0) {
                expectFields(r, {{"kavrel.stale", "1"}, {"kavrel.echo", "2"}, {"kavrel.request_in", QString::number(requestRecord[i - 1])}},
                             "the previous reply");
            } else if (fault == QLatin1String("duplicate") && j == 1) {
                expectFields(r, {{"kavrel.echo", "3"}, {"kavrel.request_in", own}}, "the second copy");
            } else if (fault == QLatin1String("echo") || fault == QLatin1String("other")) {
                EXPECT_NE(r.value("kavrel.echo"), QStringLiteral("1")) << "taken as the answer";
            } else if (fault != QLatin1String("corrupt")) {
                expectFields(r, {{"kavrel.echo", f.size() < 4 ? "5" : "1"}, {"kavrel.request_in", own}, {"kavrel.stale", QString()}},
                             "its reply");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothFormats, SimCaptureTest, ::testing::Values("block", "descriptor"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// --- A live capture --------------------------------------------------------------------

// tshark decoding as it captures on the loopback interface, with a capture filter on one
// port. The simulator's port is not the configured one, so the heuristic finds the
// protocol; it goes first, in case the free port belongs to some other protocol in
// Wireshark's tables.
class LiveTshark {
public:
    enum Started { Capturing, NotAllowed, Failed };
    // NotAllowed where the machine does not let it capture, Failed when tshark fails
    // otherwise; `why` holds its message.
    Started start(quint16 port, const QStringList& fields, QString* why) {
        fields_ = fields;
        QStringList args{QStringLiteral("-n"), QStringLiteral("-l"), QStringLiteral("-i"), QStringLiteral("lo"),
                         QStringLiteral("-f"), QStringLiteral("tcp port %1").arg(port), QStringLiteral("-X"),
                         QStringLiteral("lua_script:" KAVREL_DISSECTOR), QStringLiteral("-o"),
                         QStringLiteral("tcp.try_heuristic_first:TRUE"), QStringLiteral("-Y"), QStringLiteral("kavrel")};
        args << fieldArgs(fields);
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.setReadChannel(QProcess::StandardError);
        process_.start(tsharkProgram(), args);
        // "Capturing on" comes when the interface is open, "Capture started" once packets flow.
        while (!err_.contains("Capture started") && process_.waitForReadyRead(20000)) err_ += process_.readAllStandardError();
        if (err_.contains("Capture started")) return Capturing;
        process_.kill();
        process_.waitForFinished(10000);
        *why = QString::fromUtf8(err_ + process_.readAllStandardError());
        return why->contains(QStringLiteral("ermission")) || why->contains(QStringLiteral("privilege")) ? NotAllowed : Failed;
    }
    // The rows decoded once `rows` have come, or output has stopped for `quietMs`.
    QVector<Row> stop(int rows, int quietMs = 20000) {
        process_.setReadChannel(QProcess::StandardOutput);
        while (out_.count('\n') < rows && process_.waitForReadyRead(quietMs)) out_ += process_.readAllStandardOutput();
        process_.terminate();
        process_.waitForFinished(10000);
        out_ += process_.readAllStandardOutput();
        err_ += process_.readAllStandardError();
        return parseRows(out_, fields_);
    }
    QString trouble() const { return luaTrouble(err_); }
    std::string output() const { return (out_ + err_).toStdString(); }

private:
    QProcess process_;
    QStringList fields_;
    QByteArray out_, err_;
};

TEST(LiveCapture, LoopbackTrafficOfTheSimulatorDecodes) {
    ASSERT_FALSE(tsharkProgram().isEmpty()) << "tshark is not installed (scripts/install-deps installs it)";
    SimProcess sim;
    QString error;
    ASSERT_TRUE(sim.start({}, &error)) << error.toStdString();

    const QStringList fields{QStringLiteral("frame.number"), QStringLiteral("kavrel.type"), QStringLiteral("kavrel.format"),
                             QStringLiteral("kavrel.area"), QStringLiteral("kavrel.station"), QStringLiteral("kavrel.word"),
                             QStringLiteral("kavrel.checksum.status"), QStringLiteral("kavrel.request_in")};
    LiveTshark tshark;
    const LiveTshark::Started started = tshark.start(sim.port(), fields, &error);
    if (started == LiveTshark::NotAllowed)
        GTEST_SKIP() << "this machine does not let tshark capture on the loopback interface: " << error.toStdString();
    ASSERT_EQ(started, LiveTshark::Capturing) << error.toStdString();

    // The real library over a real socket: a block read of area 2 (station 1 is the block
    // station) and a descriptor read of station 2's area 2.
    testhost::Library lib;
    ComInfo info;
    lib.SetComInfo(&info);
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), sim.port());
    ASSERT_TRUE(socket.waitForConnected(10000)) << socket.errorString().toStdString();
    auto exchange = [&](qint32 frameFormat, PlcVar v) {
        info.frameFormat = frameFormat;
        info.addressedMode = frameFormat;
        lib.AddListOnceReadVar(&v, 1);
        PendingFrame* f = lib.ComCommunication();
        ASSERT_NE(f, nullptr);
        socket.write(f->frameBytes);
        ASSERT_TRUE(socket.waitForBytesWritten(10000));
        QByteArray reply;
        while (reply.size() < 64 && socket.waitForReadyRead(10000)) reply += socket.readAll();
        ASSERT_EQ(reply.size(), 64);
        EXPECT_EQ(lib.DataCom(&reply, reply.size())->status, 1);
    };
    exchange(0, plcVar(1, 2, 0, 3));
    exchange(1, plcVar(2, 2, 0, 3));
    socket.disconnectFromHost();

    const QVector<Row> rows = tshark.stop(4);
    EXPECT_TRUE(tshark.trouble().isEmpty()) << tshark.output();
    ASSERT_EQ(rows.size(), 4) << tshark.output();
    // Area 2 word 2 holds the station number in the simulator.
    expectFields(rows[0], {{"kavrel.type", "0"}, {"kavrel.format", "0"}, {"kavrel.area", "2"}}, "block read");
    expectFields(rows[1], {{"kavrel.type", "1"}, {"kavrel.request_in", rows[0].value("frame.number")},
                           {"kavrel.checksum.status", "1"}},
                 "its reply");
    EXPECT_TRUE(rows[1].value("kavrel.word").startsWith("0x0000|0x0000|0x0001|")) << rows[1].value("kavrel.word").toStdString();
    expectFields(rows[2], {{"kavrel.type", "0"}, {"kavrel.format", "1"}, {"kavrel.station", "2"}, {"kavrel.area", "2"}},
                 "descriptor read");
    expectFields(rows[3], {{"kavrel.type", "1"}, {"kavrel.request_in", rows[2].value("frame.number")},
                           {"kavrel.station", "2"}, {"kavrel.checksum.status", "1"}},
                 "its reply");
    EXPECT_EQ(rows[3].value("kavrel.word").toStdString(), "0x0000|0x0000|0x0002") << "the three words asked for";
}

// The replies of a decode to the first `requests` requests of each connection or channel
// (`key`), in order, each as "checksum state/echo", and the lengths of those cut short.
struct Replies {
    QStringList states, short_;
};
QMap<QString, Replies> repliesOf(const QVector<Row>& rows, const char* key, int requests) {
    QMap<QString, Replies> out;
    QMap<QString, int> sent;
    for (const Row& r : rows) {
        Replies& replies = out[r.value(QLatin1String(key))];
        int& seen = sent[r.value(QLatin1String(key))];
        const QStringList types = r.value("kavrel.type").split('|'), states = r.value("kavrel.checksum.status").split('|'),
                          echoes = r.value("kavrel.echo").split('|');
        QStringList experts = r.value("_ws.expert.message").split('|').filter(QStringLiteral("Reply incomplete"));
        int reply = 0;
        for (int i = 0; i < types.size(); ++i) {
            if (types[i] == QLatin1String("0")) ++seen;
            if (types[i] != QLatin1String("1")) continue;
            if (seen <= requests) {
                replies.states << states.value(i) + QLatin1Char('/') + echoes.value(reply);
                if (states.value(i) == QLatin1String("2")) replies.short_ << (experts.isEmpty() ? QString() : experts.takeFirst());
            }
            ++reply;
        }
    }
    return out;
}

// Live on TCP, with every fault switch and replies cut short often: the dissector gets back
// in step after each short reply and decodes every reply as it does the simulator's own
// records of the same traffic, in the same order, with the same checksum state and echo.
// (A reply cut short shows once the host's next request ends it: the last request of each
// connection is there to end the one before it.)
TEST(LiveCapture, TcpGetsBackInStepAfterShortReplies) {
    ASSERT_FALSE(tsharkProgram().isEmpty()) << "tshark is not installed (scripts/install-deps installs it)";
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("records.pcap"));
    SimProcess sim;
    QString error;
    ASSERT_TRUE(sim.start({QStringLiteral("--capture"), file, QStringLiteral("--faults"),
                           QStringLiteral("truncate=0.25,drop=0.05,corrupt=0.1,split=0.1,gap-ms=2,stale=0.1,duplicate=0.05,seed=8")},
                          &error))
        << error.toStdString();
    const QStringList fields{QStringLiteral("frame.number"), QStringLiteral("tcp.stream"), QStringLiteral("kavrel.channel"),
                             QStringLiteral("kavrel.type"), QStringLiteral("kavrel.checksum.status"),
                             QStringLiteral("kavrel.echo"), QStringLiteral("_ws.expert.message")};
    LiveTshark tshark;
    const LiveTshark::Started started = tshark.start(sim.port(), fields, &error);
    if (started == LiveTshark::NotAllowed)
        GTEST_SKIP() << "this machine does not let tshark capture on the loopback interface: " << error.toStdString();
    ASSERT_EQ(started, LiveTshark::Capturing) << error.toStdString();
    constexpr int requests = 40;
    for (bool block : {true, false}) ASSERT_EQ(exchangeEach(sim.port(), distinctRequests(block, requests + 1), 100, 8).size(), requests + 1);
    ASSERT_EQ(sim.stop(), 0) << sim.log();
    const QVector<Row> live = tshark.stop(1 << 30, 1500);
    EXPECT_TRUE(tshark.trouble().isEmpty()) << tshark.output();

    const Decoded records = decode(file, fields);
    ASSERT_TRUE(records.failure.isEmpty()) << records.failure.toStdString();
    const QMap<QString, Replies> want = repliesOf(records.rows, "kavrel.channel", requests),
                                 got = repliesOf(live, "tcp.stream", requests);
    ASSERT_EQ(want.size(), 2);
    ASSERT_EQ(got.size(), 2) << tshark.output();
    int cutShort = 0;
    for (const QString& channel : want.keys()) {
        SCOPED_TRACE(channel.toStdString());
        const Replies& w = want[channel];
        const Replies& g = got.values().value(want.keys().indexOf(channel));
        cutShort += w.short_.size();
        EXPECT_EQ(g.states.join(' ').toStdString(), w.states.join(' ').toStdString());
        EXPECT_EQ(g.short_.join(' ').toStdString(), w.short_.join(' ').toStdString());
    }
    EXPECT_GE(cutShort, 10) << "too few replies cut short: change the seed";
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
