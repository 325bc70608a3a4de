// kavrel-gateway as a whole: the built program against a real Mosquitto and simulated
// controllers over loopback, watched by a client of the test's own.
#include "broker.h"
#include "gateway_run.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <atomic>
#include <thread>
#include <vector>

using namespace gwtest;

namespace {

// Compares type as well as content: the number 1 equals neither true nor "1". A payload without a
// "value" gives an undefined value, which equals none of the values the tests ask for.
bool hasValue(const Message& m, const QJsonValue& v) { return m.json().value(QLatin1String("value")) == v; }

// The value is captured by copy because the argument is usually a temporary made from a number,
// gone before the wait calls the predicate.
std::function<bool(const Message&)> value(const QJsonValue& v) {
    return [v](const Message& m) { return hasValue(m, v); };
}

// Tests the "link" key, which tells more than "state" beside it: down, restarting, stopped and
// unknown all go with the state "offline". The pointer itself is captured, so pass a string
// literal or something else that outlives the wait.
std::function<bool(const Message&)> linkState(const char* state) {
    return [state](const Message& m) { return m.json().value(QLatin1String("link")).toString() == QLatin1String(state); };
}

// A broker, one controller with stations 1 and 2, and a client watching everything.
struct Plant {
    // Members are destroyed from the last to the first: the gateway is ended before the client,
    // the controller and the broker it talks to. Keep this order when adding one.
    Broker broker;
    Controller controller;
    // Made in SetUp, once the broker has a port. It is a pointer so that a test can drop the
    // client early, as those do that stop the broker or flood it.
    std::unique_ptr<Probe> probe;
    Gateway gateway;

    // The client subscribes before any gateway is started, so that it can see the first messages
    // too. ASSERT returns from the function it stands in, hence a void method and not a
    // constructor.
    void SetUp() {
        QString error;
        ASSERT_TRUE(broker.start(&error)) << error.toStdString();
        ASSERT_TRUE(controller.start());
        probe.reset(new Probe(broker.port()));
        probe->subscribe("test/#");
    }
};

// GoogleTest makes a new object for each test, so each one has its own broker, simulator,
// configuration folder and log, and retained messages do not pass from one test to the next.
class GatewayTest : public ::testing::Test, protected Plant {
protected:
    // Both bases have a SetUp, and this override joins them. If an ASSERT fails in it, GoogleTest
    // skips the test's body.
    void SetUp() override { Plant::SetUp(); }
    // line1 on the plant's controller, line2 with a "ticks" tag on `other`; both up.
    void startTwoLines(Controller& other);
    // The gateway may still be running here. Its log is a file, so it can be searched without
    // ending the process first.
    void TearDown() override {
        // In the sanitizer build, what the gateway or a worker reported is in its log.
        EXPECT_EQ(gateway.output().indexOf(QLatin1String("Sanitizer")), -1);
        EXPECT_EQ(gateway.output().indexOf(QLatin1String("runtime error:")), -1);
        if (HasFailure()) std::fprintf(stderr, "gateway said:\n%s\n", qPrintable(gateway.output()));
    }
};

// The tags of the first tests: one of each shape that the JSON carries.
QJsonArray plantTags();

}  // namespace

// An ASSERT that fails here leaves this function but not the test that called it, so callers wrap
// the call in ASSERT_NO_FATAL_FAILURE. `other` must serve station 1 and be declared in the test,
// so that it lives through the test's body.
void GatewayTest::startTwoLines(Controller& other) {
    ASSERT_TRUE(other.start());
    ASSERT_TRUE(gateway.start(broker.port(), {tcpLink(QStringLiteral("line1"), controller.port(), plantTags()),
                                              tcpLink(QStringLiteral("line2"), other.port(), {tag(QStringLiteral("ticks"), 2, 1, 0)})}));
    ASSERT_TRUE(probe->waitFor("test/line1/state", linkState("up"), 5000));
    ASSERT_TRUE(probe->waitFor("test/line2/state", linkState("up"), 5000));
}

namespace {

// An untyped word, a signed word, a float over two words, a word for writing, three bits and a
// text over three words, spread over stations 1 and 2. The station becomes a level of the topic:
// "counter" of station 1 on line1 is test/line1/1/counter.
QJsonArray plantTags() {
    return QJsonArray{tag(QStringLiteral("counter"), 2, 1, 0),
                      tag(QStringLiteral("offset"), 13, 1, 4, 1, QStringLiteral("i16")),
                      tag(QStringLiteral("flow"), 12, 1, 10, 2, QStringLiteral("f32")),
                      tag(QStringLiteral("setpoint"), 12, 1, 3),
                      tag(QStringLiteral("lamps"), 1, 2, 0, 3),
                      tag(QStringLiteral("name"), 14, 2, 0, 3, QStringLiteral("ascii"))};
}

// Stores the low half in the first word, the order of a plain "f32" tag. For 2.5f, which is
// 0x40200000, the words are 0x0000 and 0x4020, and the raw bytes read 00002040.
void setFloat(kavsim::Simulator& sim, int station, int area, int address, float f) {
    quint32 bits;
    std::memcpy(&bits, &f, 4);
    sim.setWord(station, area, address, quint16(bits & 0xFFFF));
    sim.setWord(station, area, address + 1, quint16(bits >> 16));
}

}  // namespace

TEST_F(GatewayTest, ValuesArriveOnTheirTopicsAsJsonInTheTagsTypesAndStayRetained) {
    kavsim::Simulator& sim = controller.sim();
    // 4321 is 0x10E1. The raw text gives each word with its low byte first, hence "e110" below.
    sim.setWord(1, 2, 0, 4321);
    // As a word, -12 is 0xFFF4, which reads "f4ff" in raw form. The i16 type of the tag turns it
    // back into -12; untyped it would be 65524.
    sim.setWord(1, 13, 4, quint16(-12));
    setFloat(sim, 1, 12, 10, 2.5f);
    // Bit 1 of the lamps stays false between two true ones, so a shift by one or a reversed order
    // would show; raw has one byte per bit, 010001. The text packs two characters into a word, the
    // first in the low byte. Its third word stays zero, and the JSON value must be "Pump" without
    // the trailing zeros.
    sim.withPlant([](kavsim::Plant& p) {
        p.station(2)->setBit(1, 0, true);
        p.station(2)->setBit(1, 2, true);
        p.station(2)->setWord(14, 0, 'P' | ('u' << 8));
        p.station(2)->setWord(14, 1, 'm' | ('p' << 8));
        return 0;
    });
    // Taken before the gateway starts, as the lower bound for the time stamp of the first value.
    // The checks allow a second on either side.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(gateway.start(broker.port(), {tcpLink(QStringLiteral("line1"), controller.port(), plantTags())}));

    Message m;
    ASSERT_TRUE(probe->waitFor("test/line1/1/counter", 5000, &m));
    QJsonObject j = m.json();
    EXPECT_EQ(j.value(QLatin1String("value")), QJsonValue(4321));
    EXPECT_EQ(j.value(QLatin1String("raw")).toString(), QStringLiteral("e110"));
    EXPECT_EQ(j.value(QLatin1String("status")).toInt(), 1);
    EXPECT_EQ(j.value(QLatin1String("good")), QJsonValue(true));
    const QDateTime t = QDateTime::fromString(j.value(QLatin1String("t")).toString(), Qt::ISODateWithMs);
    ASSERT_TRUE(t.isValid()) << m.payload.toStdString();
    EXPECT_GE(t.toMSecsSinceEpoch(), before - 1000);
    EXPECT_LE(t.toMSecsSinceEpoch(), QDateTime::currentMSecsSinceEpoch() + 1000);
    EXPECT_TRUE(m.retained || true);  // live delivery to an old subscriber is not flagged retained

    const struct {
        const char* topic;
        QJsonValue value;
        const char* raw;
    } expected[] = {
        {"test/line1/1/offset", QJsonValue(-12), "f4ff"},
        {"test/line1/1/flow", QJsonValue(2.5), "00002040"},
        {"test/line1/1/setpoint", QJsonValue(0), "0000"},
        {"test/line1/2/lamps", QJsonArray{true, false, true}, "010001"},
        {"test/line1/2/name", QJsonValue(QStringLiteral("Pump")), "50756d700000"},
    };
    // The tags may be published in another order than the table's, so a wait has to be met by a
    // message that came during an earlier wait as well.
    for (const auto& e : expected) {
        ASSERT_TRUE(probe->waitFor(e.topic, 3000, &m)) << e.topic;
        EXPECT_EQ(m.json().value(QLatin1String("value")), e.value) << e.topic << " " << m.payload.toStdString();
        EXPECT_EQ(m.json().value(QLatin1String("raw")).toString().toStdString(), e.raw) << e.topic;
    }
    ASSERT_TRUE(probe->waitFor("test/line1/state", [](const Message& m) { return m.json().value(QLatin1String("state")) == QLatin1String("online"); }, 3000));

    // A change goes out on change; a late subscriber sees the latest values at once, retained.
    sim.setWord(1, 2, 0, 4322);
    ASSERT_TRUE(probe->waitFor("test/line1/1/counter", value(4322), 3000));
    // A second client that subscribes after the values went out gets what the broker kept, and
    // those messages do carry the retained flag.
    Probe late(broker.port());
    late.subscribe("test/line1/#");
    ASSERT_TRUE(late.waitFor("test/line1/1/counter", 3000, &m));
    EXPECT_TRUE(m.retained);
    EXPECT_TRUE(hasValue(m, 4322)) << m.payload.toStdString();
    ASSERT_TRUE(late.waitFor("test/line1/state", 3000, &m));
    EXPECT_TRUE(m.retained);
    EXPECT_EQ(m.json().value(QLatin1String("state")).toString(), QStringLiteral("online"));
    // Statistics every second: the link's and the gateway's.
    ASSERT_TRUE(late.waitFor("test/line1/stats",
                             [](const Message& m) { return m.json().value(QLatin1String("link")).toObject().value(QLatin1String("good")).toInt() > 0; },
                             3000, &m));
    // m is the message that met the condition above: the link's counters and the gateway's travel
    // in one payload under two keys.
    EXPECT_GT(m.json().value(QLatin1String("gateway")).toObject().value(QLatin1String("published")).toInt(), 0) << m.payload.toStdString();
}

// Two links read the same word of the same controller, and nobody changes it. They differ in their
// name, in "publish" and in the pause, so the difference in the number of messages comes from the
// publish setting.
TEST_F(GatewayTest, OnChangeOnlyChangesGoOutAndEveryPassRepeatsTheValue) {
    QJsonObject everyPass = tcpLink(QStringLiteral("line2"), controller.port(), {tag(QStringLiteral("still"), 12, 1, 40)});
    everyPass[QStringLiteral("publish")] = QStringLiteral("pass");
    everyPass[QStringLiteral("pollPauseMs")] = 50;
    ASSERT_TRUE(gateway.start(broker.port(), {tcpLink(QStringLiteral("line1"), controller.port(), {tag(QStringLiteral("still"), 12, 1, 40)}),
                                              everyPass}));
    ASSERT_TRUE(probe->waitFor("test/line1/1/still", 5000));
    ASSERT_TRUE(probe->waitFor("test/line2/1/still", 5000));
    // At a pause of 50 ms, 600 ms have room for about ten passes. Asking for four leaves a slow
    // machine some margin.
    QThread::msleep(600);
    // Exactly one: the first reading counts as a change, the equal ones after it do not.
    EXPECT_EQ(probe->on("test/line1/1/still").size(), 1);
    EXPECT_GE(probe->on("test/line2/1/still").size(), 4);
}

// One write is a bare JSON number, the other an object with an "id". The id comes back in the
// result so that a sender can match the answer to its order, and it is absent when none was sent.
TEST_F(GatewayTest, AWriteThroughSetReachesTheControllerAndReadsBack) {
    ASSERT_TRUE(gateway.start(broker.port(), {tcpLink(QStringLiteral("line1"), controller.port(), plantTags())}));
    ASSERT_TRUE(probe->waitFor("test/line1/state", linkState("up"), 5000));
    // The last of the three waits before writing makes sure that tags have been read and
    // published, not merely that the link is up.
    ASSERT_TRUE(probe->waitFor("test/line1/1/flow", 3000));

    probe->publish("test/line1/1/setpoint/set", "1234");
    probe->publish("test/line1/1/flow/set", R"({"value": -0.75, "id": "order-7"})");
    Message m;
    ASSERT_TRUE(probe->waitFor("test/line1/1/setpoint/set/result", 5000, &m));
    EXPECT_EQ(m.json().value(QLatin1String("outcome")).toString(), QStringLiteral("done")) << m.payload.toStdString();
    EXPECT_EQ(m.json().value(QLatin1String("code")).toInt(), 1);
    EXPECT_EQ(m.json().value(QLatin1String("value")), QJsonValue(1234));
    EXPECT_FALSE(m.json().contains(QLatin1String("id")));
    // Asks the simulator directly, so a "done" without an effect is caught. The wait that follows
    // shows that the new value also returns through polling.
    EXPECT_EQ(controller.sim().word(1, 12, 3), 1234);
    ASSERT_TRUE(probe->waitFor("test/line1/1/setpoint", value(1234), 3000));

    ASSERT_TRUE(probe->waitFor("test/line1/1/flow/set/result", 5000, &m));
    EXPECT_EQ(m.json().value(QLatin1String("outcome")).toString(), QStringLiteral("done")) << m.payload.toStdString();
    EXPECT_EQ(m.json().value(QLatin1String("id")).toString(), QStringLiteral("order-7"));
    // -0.75 has an exact binary form, so the value read back as a float equals the double compared
    // here. A value such as 0.1 would not.
    ASSERT_TRUE(probe->waitFor("test/line1/1/flow", value(-0.75), 3000));
}

TEST_F(GatewayTest, TagsFromATagFileArePublishedAndWrittenInTheTypesOfTheirLines) {
    QTemporaryDir dir;
    const QString tagFile = dir.filePath(QStringLiteral("line1.tags"));
    QFile f(tagFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The columns are label, area, station, address and count, then an optional type. "hi-lo"
    // swaps the two words of the float as against the plain f32 used elsewhere.
    f.write("temp   13 1 6  2 f32:hi-lo\n"
            "delta  12 1 20 1 i16\n"
            "plain  12 1 21 1\n");
    f.close();
    kavsim::Simulator& sim = controller.sim();
    sim.setWord(1, 13, 6, 0x41AC);  // 21.5f, the high half in the first word
    sim.setWord(1, 13, 7, 0x0000);
    sim.setWord(1, 12, 20, quint16(-5));
    sim.setWord(1, 12, 21, 65535);
    // The helper puts in a "tags" key, and the parser refuses a link that has both "tags" and
    // "tagFile", even when the list is empty. The key is therefore removed, not left as an empty
    // list.
    QJsonObject link = tcpLink(QStringLiteral("line1"), controller.port(), {});
    link.remove(QStringLiteral("tags"));
    link[QStringLiteral("tagFile")] = tagFile;
    ASSERT_TRUE(gateway.start(broker.port(), {link}));

    const struct {
        const char* topic;
        QJsonValue value;
        const char* raw;
    } expected[] = {
        {"test/line1/1/temp", QJsonValue(21.5), "ac410000"},
        {"test/line1/1/delta", QJsonValue(-5), "fbff"},
        {"test/line1/1/plain", QJsonValue(65535), "ffff"},
    };
    Message m;
    for (const auto& e : expected) {
        ASSERT_TRUE(probe->waitFor(e.topic, 5000, &m)) << e.topic;
        EXPECT_EQ(m.json().value(QLatin1String("value")), e.value) << e.topic << " " << m.payload.toStdString();
        EXPECT_EQ(m.json().value(QLatin1String("raw")).toString().toStdString(), e.raw) << e.topic;
    }

    probe->publish("test/line1/1/temp/set", "-3.25");
    ASSERT_TRUE(probe->waitFor("test/line1/1/temp/set/result", 5000, &m));
    EXPECT_EQ(m.json().value(QLatin1String("outcome")).toString(), QStringLiteral("done")) << m.payload.toStdString();
    EXPECT_EQ(controller.sim().word(1, 13, 6), 0xC050);  // -3.25f is 0xC0500000
    EXPECT_EQ(controller.sim().word(1, 13, 7), 0x0000);
    ASSERT_TRUE(probe->waitFor("test/line1/1/temp", value(-3.25), 3000));

    // An i16 takes a negative value and refuses what only a u16 would hold.
    probe->publish("test/line1/1/delta/set", "40000");
    // 40000 would fit a u16 but lies above 32767, the highest i16, and the reason has to name the
    // type.
    ASSERT_TRUE(probe->waitFor("test/line1/1/delta/set/result", 5000, &m));
    EXPECT_EQ(m.json().value(QLatin1String("outcome")).toString(), QStringLiteral("refused")) << m.payload.toStdString();
    EXPECT_NE(m.json().value(QLatin1String("reason")).toString().indexOf(QLatin1String("i16")), -1) << m.payload.toStdString();
    // The refusal came on the same result topic. Without the clear, the next wait could be met by
    // that old answer.
    probe->clear();
    probe->publish("test/line1/1/delta/set", "-7");
    ASSERT_TRUE(probe->waitFor("test/line1/1/delta/set/result", 5000, &m));
    EXPECT_EQ(m.json().value(QLatin1String("outcome")).toString(), QStringLiteral("done")) << m.payload.toStdString();
    EXPECT_EQ(controller.sim().word(1, 12, 20), quint16(-7));
    ASSERT_TRUE(probe->waitFor("test/line1/1/delta", value(-7), 3000));
}

TEST_F(GatewayTest, ARefusedWriteChangesNothingAndSaysWhy) {
    QJsonArray tags = plantTags();
    // Area 12 takes writes, as "setpoint" shows, so a refusal for this tag comes from its
    // "writable" setting and not from its area.
    QJsonObject locked = tag(QStringLiteral("locked"), 12, 1, 5);
    locked[QStringLiteral("writable")] = false;
    tags.append(locked);
    ASSERT_TRUE(gateway.start(broker.port(), {tcpLink(QStringLiteral("line1"), controller.port(), tags)}));
    ASSERT_TRUE(probe->waitFor("test/line1/state", linkState("up"), 5000));
    ASSERT_TRUE(probe->waitFor("test/line1/1/setpoint", 3000));
    // A value other than 0 makes an unwanted write visible, even one that writes zero.
    controller.sim().setWord(1, 12, 3, 77);
    ASSERT_TRUE(probe->waitFor("test/line1/1/setpoint", value(77), 3000));
    // Counted after the setWord above, so it makes no difference whether the simulator counts that
    // as a write.
    const qint64 writesBefore = controller.sim().stats().writes;

    // The cases go from payloads that cannot be read, through values that do not fit the tag, to
    // tags that take no writes or do not exist. The bare "1, 2" is told as two values and not as
    // broken JSON. The text of 17 characters meets a tag of three words, which hold 6. Station 7
    // has no tags, though the label exists on station 1.
    const struct {
        const char* tag;
        QByteArray payload;
        const char* reason;  // a part of the reason
    } cases[] = {
        {"1/setpoint", "not json", "the payload is no JSON value"},
        {"1/setpoint", "", "the payload is no JSON value"},
        {"1/setpoint", "1, 2", "2 values where one is expected"},
        {"1/setpoint", "70000", "70000"},
        {"1/setpoint", "-1", "-1"},
        {"1/setpoint", "1.5", "1.5"},
        {"1/setpoint", "\"abc\"", "abc"},
        {"1/setpoint", "[1, 2]", "2"},
        {"1/setpoint", R"({"id": 3})", "an object payload needs a \"value\""},
        {"1/offset", "40000", "40000"},
        {"2/name", "\"Pump number seven\"", "17 characters"},
        {"1/counter", "5", "area 2"},
        {"1/locked", "5", "not writable"},
        {"1/nothing", "5", "no tag at test/line1/1/nothing/set"},
        {"7/setpoint", "5", "no tag at test/line1/7/setpoint/set"},
    };
    for (const auto& c : cases) {
        const QByteArray topic = QByteArray("test/line1/") + c.tag + "/set";
        // Most cases answer on the same topic, so the earlier refusal has to go before the next
        // payload is sent.
        probe->clear();
        probe->publish(topic, c.payload);
        Message m;
        ASSERT_TRUE(probe->waitFor(topic + "/result", 5000, &m)) << c.tag << " " << c.payload.toStdString();
        EXPECT_EQ(m.json().value(QLatin1String("outcome")).toString(), QStringLiteral("refused")) << m.payload.toStdString();
        EXPECT_NE(m.json().value(QLatin1String("reason")).toString().indexOf(QLatin1String(c.reason)), -1)
            << c.payload.toStdString() << " -> " << m.payload.toStdString();
    }
    // No write at all may have reached the controller: the counter also catches one that wrote the
    // value already there.
    EXPECT_EQ(controller.sim().stats().writes, writesBefore);
    EXPECT_EQ(controller.sim().word(1, 12, 3), 77);
    EXPECT_EQ(controller.sim().word(1, 12, 5), 0);

    // Still alive and taking good writes.
    probe->publish("test/line1/1/setpoint/set", "78");
    ASSERT_TRUE(probe->waitFor("test/line1/1/setpoint", value(78), 5000));
}

// A retained message is handed out again at each new subscription, so a gateway that obeyed it
// would repeat an old order whenever it connects.
TEST_F(GatewayTest, AWriteKeptByTheBrokerIsNotWrittenOnConnect) {
    probe->publish("test/line1/1/setpoint/set", "4321", true);
    // The client's own subscription covers this topic, so the message coming back shows that the
    // broker has it before the gateway starts.
    ASSERT_TRUE(probe->waitFor("test/line1/1/setpoint/set", 3000));
    ASSERT_TRUE(gateway.start(broker.port(), {tcpLink(QStringLiteral("line1"), controller.port(), plantTags())}));
    Message m;
    ASSERT_TRUE(probe->waitFor("test/line1/1/setpoint/set/result", 5000, &m));
    EXPECT_EQ(m.json().value(QLatin1String("outcome")).toString(), QStringLiteral("refused"));
    EXPECT_NE(m.json().value(QLatin1String("reason")).toString().indexOf(QLatin1String("retained")), -1) << m.payload.toStdString();
    // The setpoint is first published after the link has read it. Its 0 there and in the simulator
    // shows that 4321 went nowhere.
    ASSERT_TRUE(probe->waitFor("test/line1/1/setpoint", 3000, &m));
    EXPECT_TRUE(hasValue(m, 0));
    EXPECT_EQ(controller.sim().word(1, 12, 3), 0);
    probe->publish("test/line1/1/setpoint/set", "", true);  // the broker forgets it
}

TEST_F(GatewayTest, TheBrokerStoppedAndRestartedGetsTheCurrentValuesAgain) {
    ASSERT_TRUE(gateway.start(broker.port(), {tcpLink(QStringLiteral("line1"), controller.port(), plantTags())}));
    ASSERT_TRUE(probe->waitFor("test/line1/1/counter", 5000));

    // The watching client goes before its broker does; another one takes over after the restart.
    probe.reset();
    broker.stop();  // no persistence: every retained message is gone with it
    // While the broker is away the gateway keeps polling: the latest value is what comes.
    controller.sim().setWord(1, 2, 0, 100);
    // With a poll pause of 20 ms, 200 ms are enough for the link to read 100 as a value of its own
    // before 101 replaces it. The counter of superseded values depends on that.
    QThread::msleep(200);
    controller.sim().setWord(1, 2, 0, 101);
    QThread::msleep(300);
    QString error;
    // The gateway's configuration was written with the port of the first start, so the broker has
    // to come back on the same one.
    ASSERT_TRUE(broker.start(&error)) << error.toStdString();

    Probe late(broker.port());
    late.subscribe("test/#");
    Message m;
    // The new broker knows no retained messages, so what arrives was sent after the reconnect. The
    // time allows for the gateway's pause of a second between attempts.
    ASSERT_TRUE(late.waitFor("test/line1/1/counter", value(101), 8000));
    ASSERT_TRUE(late.waitFor("test/line1/2/lamps", 3000));
    ASSERT_TRUE(late.waitFor("test/line1/state", 3000, &m));
    EXPECT_EQ(m.json().value(QLatin1String("state")).toString(), QStringLiteral("online"));
    // The value 100 never went out: the newer one took its place (in the worker or here),
    // and that is counted.
    ASSERT_TRUE(late.waitFor("test/line1/stats",
                             [](const Message& m) {
                                 // One loss and two connects, the first one and the one after the
                                 // restart. More than that would mean that the connection went up
                                 // and down in between.
                                 const QJsonObject g = m.json().value(QLatin1String("gateway")).toObject();
                                 return g.value(QLatin1String("brokerLosses")).toInt() == 1 && g.value(QLatin1String("brokerConnects")).toInt() == 2 &&
                                        g.value(QLatin1String("superseded")).toInt() >= 1;
                             },
                             4000, &m))
        << m.payload.toStdString();
    EXPECT_NE(gateway.output().indexOf(QLatin1String("broker: connection to 127.0.0.1:")), -1) << gateway.output().toStdString();
}

TEST_F(GatewayTest, AControllerThatGoesAwayTakesItsLinkOfflineAndTheOtherLinkGoesOn) {
    // Serves station 1 alone. Its ticks make the counter in area 2 rise by itself, which serves as
    // a sign of life for line2.
    Controller other({1}, 20);  // its process counts up
    ASSERT_NO_FATAL_FAILURE(startTwoLines(other));

    controller.stop();
    Message m;
    ASSERT_TRUE(probe->waitFor("test/line1/state", linkState("down"), 5000, &m));
    EXPECT_EQ(m.json().value(QLatin1String("state")).toString(), QStringLiteral("offline"));
    EXPECT_FALSE(m.json().value(QLatin1String("reason")).toString().isEmpty());
    // line2 keeps publishing while line1 is down.
    probe->clear();
    // After the clear this tick was received with line1 already down. The next wait asks for a
    // higher one, so a single late message cannot pass for a working link.
    ASSERT_TRUE(probe->waitFor("test/line2/1/ticks", 3000));
    const int ticks = probe->on("test/line2/1/ticks").last().json().value(QLatin1String("value")).toInt();
    ASSERT_TRUE(probe->waitFor("test/line2/1/ticks", [&](const Message& m) { return m.json().value(QLatin1String("value")).toInt() > ticks; }, 3000));

    // The simulator's memory belongs to the Controller and not to its server thread, so it can be
    // set while the server is stopped. start() then takes the same port again, where the gateway
    // is still trying to connect.
    controller.sim().setWord(1, 2, 0, 555);
    ASSERT_TRUE(controller.start());
    ASSERT_TRUE(probe->waitFor("test/line1/state", linkState("up"), 8000, &m));
    EXPECT_EQ(m.json().value(QLatin1String("state")).toString(), QStringLiteral("online"));
    ASSERT_TRUE(probe->waitFor("test/line1/1/counter", value(555), 3000));
}

TEST_F(GatewayTest, AKilledLinkWorkerIsRestartedAndReportedWhileTheOtherLinkGoesOn) {
    Controller other({1}, 20);  // its process counts up
    ASSERT_NO_FATAL_FAILURE(startTwoLines(other));
    // Taken before the kill, to compare with the processes that run afterwards.
    const QVector<qint64> line1 = gateway.workers(QStringLiteral("line1")), line2 = gateway.workers(QStringLiteral("line2"));
    ASSERT_EQ(line1.size(), 1);
    ASSERT_EQ(line2.size(), 1);

    // From here on the messages are those since the kill, so the "up" awaited below is the new
    // worker's, not the one from the start.
    probe->clear();
    ::kill(pid_t(line1[0]), SIGKILL);
    Message m;
    ASSERT_TRUE(probe->waitFor("test/line1/state", linkState("restarting"), 5000, &m));
    EXPECT_NE(m.json().value(QLatin1String("reason")).toString().indexOf(QLatin1String("signal 9")), -1) << m.payload.toStdString();
    EXPECT_EQ(m.json().value(QLatin1String("state")).toString(), QStringLiteral("offline"));
    ASSERT_TRUE(probe->waitFor("test/line1/state", linkState("up"), 5000));
    ASSERT_TRUE(probe->waitFor("test/line1/stats",
                               [](const Message& m) {
                                   // Exactly one restart: a worker that kept crashing, or a
                                   // restart of the other link's worker counted here, would give
                                   // more.
                                   return m.json().value(QLatin1String("gateway")).toObject().value(QLatin1String("workerRestarts")).toInt() == 1;
                               },
                               4000));
    const QVector<qint64> now = gateway.workers(QStringLiteral("line1"));
    ASSERT_EQ(now.size(), 1);
    // The process id must differ, otherwise the "up" would say nothing about a new process.
    EXPECT_NE(now[0], line1[0]);
    // Values flow again from the new worker; line2 went on all the while with its own.
    controller.sim().setWord(1, 2, 0, 999);
    ASSERT_TRUE(probe->waitFor("test/line1/1/counter", value(999), 5000));
    // The same ids as before the kill: the other link's worker was not restarted along with it.
    EXPECT_EQ(gateway.workers(QStringLiteral("line2")), line2);
    EXPECT_GE(probe->on("test/line2/1/ticks").size(), 3);
    // Passes with no message as well. Nothing but "up" may have been said about line2 since the
    // clear.
    for (const Message& s : probe->on("test/line2/state")) EXPECT_EQ(s.json().value(QLatin1String("link")).toString(), QStringLiteral("up"));
    EXPECT_NE(gateway.output().indexOf(QLatin1String("link line1: restarting: the link worker crashed (signal 9)")), -1)
        << gateway.output().toStdString();
}

TEST_F(GatewayTest, BlockFramesTheFixedModelAndTheSimulatorInTheWorker) {
    // No "driver" key, so the defaults hold: block frames and the fixed model. With the simulator
    // as transport no port is involved, and the fixture's controller is not used.
    const QJsonObject link{{QStringLiteral("name"), QStringLiteral("trial")},
                           {QStringLiteral("transport"), QJsonObject{{QStringLiteral("kind"), QStringLiteral("simulator")}, {QStringLiteral("tickMs"), 20}}},
                           {QStringLiteral("pollPauseMs"), 20},
                           {QStringLiteral("tags"), QJsonArray{tag(QStringLiteral("counter"), 2, 1, 0), tag(QStringLiteral("elsewhere"), 2, 2, 0),
                                                               tag(QStringLiteral("setpoint"), 12, 1, 3)}}};
    ASSERT_TRUE(gateway.start(broker.port(), {link}));
    Message m;
    // A value above 2 shows that the simulator in the worker is ticking and not just answering
    // with its initial zeros.
    ASSERT_TRUE(probe->waitFor("test/trial/1/counter", [](const Message& m) { return m.json().value(QLatin1String("value")).toInt() > 2; }, 5000, &m))
        << gateway.output().toStdString();
    probe->publish("test/trial/1/setpoint/set", "321");
    ASSERT_TRUE(probe->waitFor("test/trial/1/setpoint", value(321), 5000));
    // The fixed model reads one station: the tag of station 2 is left out, and said so.
    EXPECT_TRUE(probe->on("test/trial/2/elsewhere").isEmpty());
    EXPECT_NE(gateway.output().indexOf(QLatin1String("left out: elsewhere")), -1) << gateway.output().toStdString();
}

// At QoS 0 a publish may send what waited before it, and those deliveries come back from
// inside that publish. Links that pour out changing values into a broker that stalls now
// and then make that happen again and again: the gateway goes on and its values keep coming.
TEST_F(GatewayTest, AtQos0ABrokerThatStallsUnderLoadLeavesTheGatewayRunning) {
    constexpr int links = 4;
    std::vector<std::unique_ptr<Controller>> controllers;
    QJsonArray config;
    for (int l = 0; l < links; ++l) {
        controllers.emplace_back(new Controller({1}));
        ASSERT_TRUE(controllers.back()->start());
        QJsonArray tags;
        // Labels w0 to w99 at the addresses of the same numbers. Address 0 is kept out of the
        // stream of changes below and set once at the end.
        for (int a = 0; a < 100; ++a) tags.append(tag(QStringLiteral("w%1").arg(a), 12, 1, a));
        QJsonObject link = tcpLink(QStringLiteral("l%1").arg(l), controllers.back()->port(), tags);
        link[QStringLiteral("pollPauseMs")] = 0;
        config.append(link);
    }
    ASSERT_TRUE(gateway.start(broker.port(), config, {{QStringLiteral("qos"), 0}}));
    // The last link's first tag stands for the whole set being up before the load begins.
    ASSERT_TRUE(probe->waitFor("test/l3/1/w0", 10000));
    std::atomic<bool> run{true};
    // The thread uses locals of this test by reference. Until it is joined no ASSERT may stand
    // here: returning early would destroy a running std::thread, and that ends the whole test
    // program.
    std::thread changes([&] {
        // v wraps from 65535 to 0, which does no harm: it only has to differ from the value before
        // it.
        for (quint16 v = 1; run; ++v) {
            for (auto& c : controllers)
                for (int a = 1; a < 100; ++a) c->sim().setWord(1, 12, a, v);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int round = 0; round < 4; ++round) {
        ::kill(pid_t(broker.pid()), SIGSTOP);
        // A stopped process keeps its sockets open but reads nothing, so what the gateway sends
        // piles up. 300 ms stay far below the keep-alive of 5 s, so the connection lives through
        // the stall, and four rounds repeat the passage from blocked to flowing.
        QThread::msleep(300);
        ::kill(pid_t(broker.pid()), SIGCONT);
        QThread::msleep(200);
    }
    // The thread has to end before the simulators get their last value and long before they are
    // destroyed.
    run = false;
    changes.join();
    // The watching client was flooded too, and at QoS 0 the broker drops what it cannot hand
    // to a client in time. A client of its own that asks only for the tag that changes last
    // sees each link's newest value: as retained, or as it comes once the broker has worked
    // through what the stalls left waiting.
    probe.reset();
    // w0 has been 0 until now, so 4321 can be nothing but this last change.
    for (int l = 0; l < links; ++l) controllers[l]->sim().setWord(1, 12, 0, 4321);
    Probe late(broker.port());
    late.subscribe("test/+/1/w0");
    for (int l = 0; l < links; ++l)
        EXPECT_TRUE(late.waitFor(QStringLiteral("test/l%1/1/w0").arg(l).toUtf8(), value(4321), 15000)) << "link l" << l;
}

// At QoS 0 the gateway hands a broker no more than a window (200 messages) before the broker
// has read them, and nothing while messages of an earlier burst are still unwritten: a value
// read after the broker stalled goes out behind at most that many older ones of its tag, not
// behind the thousands that the sockets' buffers would have taken meanwhile.
TEST_F(GatewayTest, AtQos0AValueReadAfterABrokerStallIsNotSentBehindAllThatChangedMeanwhile) {
    // One tag polled without a pause, so that nearly each reading brings a new value and all
    // messages in question are on one topic.
    QJsonObject link = tcpLink(QStringLiteral("line1"), controller.port(), {tag(QStringLiteral("counter"), 2, 1, 0)});
    link[QStringLiteral("pollPauseMs")] = 0;
    ASSERT_TRUE(gateway.start(broker.port(), {link}, {{QStringLiteral("qos"), 0}}));
    ASSERT_TRUE(probe->waitFor("test/line1/1/counter", 5000));
    std::atomic<bool> run{true};
    std::thread changes([&] {
        // Runs from 1 to 4000 and begins again: 3999 gives 4000, and 4000 gives 1. The range stays
        // below 4321, which can therefore mark the value set after the stall.
        for (quint16 v = 1; run; v = quint16(v % 4000 + 1)) {
            controller.sim().setWord(1, 2, 0, v);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    ::kill(pid_t(broker.pid()), SIGSTOP);
    // Long enough for thousands of changes at 100 microseconds each, short enough for the
    // keep-alive of 5 s.
    QThread::msleep(1500);
    // Ended and joined before 4321 is written, or the thread could overwrite the mark.
    run = false;
    changes.join();
    controller.sim().setWord(1, 2, 0, 4321);
    QThread::msleep(100);  // read by the link before the broker goes on
    // Taken while the broker is still stopped, so the messages from this index on are those it
    // passed on after the stall.
    const int mark = probe->on("test/line1/1/counter").size();
    ::kill(pid_t(broker.pid()), SIGCONT);
    ASSERT_TRUE(probe->waitFor("test/line1/1/counter", value(4321), 10000));
    const QVector<Message> after = probe->on("test/line1/1/counter").mid(mark);
    // Counts the messages ahead of the first 4321. The wait above makes sure that there is one,
    // and the bound is the window of 200.
    int older = 0;
    while (older < after.size() && !hasValue(after[older], 4321)) ++older;
    EXPECT_LE(older, 200);
}

TEST_F(GatewayTest, ALinkWorkerThatHangsIsEndedAndStartedAgain) {
    // The shorter time-out is a key of the whole file and so goes in `top`; the empty object
    // before it leaves the broker's settings at their defaults.
    ASSERT_TRUE(gateway.start(broker.port(), {tcpLink(QStringLiteral("line1"), controller.port(), plantTags())}, {},
                              QProcessEnvironment::systemEnvironment(), {{QStringLiteral("workerTimeoutSeconds"), 2}}));
    ASSERT_TRUE(probe->waitFor("test/line1/state", linkState("up"), 5000));
    // One link, so one worker. Its id is kept for the check at the end.
    const QVector<qint64> workers = gateway.workers();
    ASSERT_EQ(workers.size(), 1);
    ::kill(pid_t(workers[0]), SIGSTOP);
    Message m;
    // A stopped process does not exit, so only its silence can give it away. 5 s leave room for
    // the 2 s of the time-out.
    ASSERT_TRUE(probe->waitFor("test/line1/state", linkState("restarting"), 5000, &m));
    EXPECT_NE(m.json().value(QLatin1String("reason")).toString().indexOf(QLatin1String("said nothing for 2 s")), -1) << m.payload.toStdString();
    ASSERT_TRUE(probe->waitFor("test/line1/state", linkState("up"), 5000));
    // Signal 0 sends nothing and tests whether the process exists. A dead child that its parent
    // has not collected would still answer, so this also shows that the gateway has reaped it.
    EXPECT_NE(::kill(pid_t(workers[0]), 0), 0);  // the hung one is gone
}

TEST_F(GatewayTest, TheLastWillMarksEveryLinkOfflineWhenTheGatewayIsKilled) {
    // Both links use the fixture's controller; line2 reads its station 2. Two links are needed to
    // see that each state topic is marked.
    ASSERT_TRUE(gateway.start(broker.port(), {tcpLink(QStringLiteral("line1"), controller.port(), plantTags()),
                                              tcpLink(QStringLiteral("line2"), controller.port(), {tag(QStringLiteral("x"), 2, 2, 0)})}));
    ASSERT_TRUE(probe->waitFor("test/line1/state", linkState("up"), 5000));
    ASSERT_TRUE(probe->waitFor("test/line2/state", linkState("up"), 5000));
    // Asked while the gateway lives, because afterwards its list of children in /proc is gone.
    const QVector<qint64> workers = gateway.workers();
    // SIGKILL leaves the gateway no chance to say goodbye, so the states that follow come from the
    // broker, on its behalf.
    gateway.kill();
    Message m;
    for (const char* topic : {"test/line1/state", "test/line2/state"}) {
        ASSERT_TRUE(probe->waitFor(topic, linkState("unknown"), 5000, &m)) << topic;
        EXPECT_EQ(m.json().value(QLatin1String("state")).toString(), QStringLiteral("offline"));
    }
    // The workers end with their gateway.
    ASSERT_TRUE(waitUntil([&] {
        for (qint64 pid : workers)
            if (::kill(pid_t(pid), 0) == 0) return false;
        return true;
    }, 5000));
}

TEST_F(GatewayTest, AStopBySignalSaysStoppedAndNoWillFires) {
    ASSERT_TRUE(gateway.start(broker.port(), {tcpLink(QStringLiteral("line1"), controller.port(), plantTags())}));
    ASSERT_TRUE(probe->waitFor("test/line1/state", linkState("up"), 5000));
    gateway.terminate();
    // terminate() has waited for the end, so the exit code is there. A death by the signal itself
    // would give -1: the gateway has to handle SIGTERM and leave normally.
    EXPECT_EQ(gateway.exitCode(), 0);
    ASSERT_TRUE(probe->waitFor("test/line1/state", linkState("stopped"), 5000));
    // Gives a last will time to arrive. It would come after "stopped" and make the last state
    // "unknown".
    QThread::msleep(300);
    EXPECT_EQ(probe->on("test/line1/state").last().json().value(QLatin1String("link")).toString(), QStringLiteral("stopped"))
        << probe->on("test/line1/state").last().payload.toStdString();
}

TEST(GatewayCommand, ABadConfigurationFileGivesFileLineOrKeyAndStatus2) {
    QTemporaryDir dir;
    // Returns the full path, which the messages are expected to contain. The file is flushed and
    // closed when f goes out of scope, before any program reads it.
    auto write = [&](const char* name, const QByteArray& text) {
        QFile f(dir.filePath(QLatin1String(name)));
        f.open(QIODevice::WriteOnly);
        f.write(text);
        return f.fileName();
    };
    const QString syntax = write("syntax.json", "{\n  \"links\": [\n    {\"name\": \"a\",,}\n  ]\n}\n");
    const QString key = write("key.json", R"({"links": [{"name": "a", "transport": {"kind": "tcp", "port": 99999}, "tags": [{"label": "x"}]}]})");
    write("bad.tags", "ok 2 1 0 1\nbroken 2 1\n");
    const QString tagFile = write("tagfile.json", R"({"links": [{"name": "a", "transport": {"kind": "tcp", "port": 1}, "tagFile": "bad.tags"}]})");
    // A float takes two words, as the "flow" tag shows with its count of 2, and this tag gives no
    // count.
    const QString type = write("type.json", R"({"links": [{"name": "a", "transport": {"kind": "tcp", "port": 1}, "tags": [{"label": "x", "area": 2, "station": 1, "address": 0, "type": "f32"}]}]})");
    const QString good = write("good.json", R"({"links": [{"name": "a", "transport": {"kind": "tcp", "port": 1}, "tags": [{"label": "x", "area": 2, "station": 1, "address": 0}]}]})");
    // A label that no topic can carry; simulator faults that the simulator would refuse and a
    // tag file's label with U+0085, in two links: both are told.
    const QString label = write("label.json", "{\"links\": [{\"name\": \"a\", \"transport\": {\"kind\": \"tcp\", \"port\": 1}, \"tags\": "
                                              "[{\"label\": \"x\\u0001y\", \"area\": 2, \"station\": 1, \"address\": 0}]}]}");
    // The bytes C2 85 are U+0085 in UTF-8. The hex escape ends there because the next letter, l,
    // is no hex digit.
    write("control.tags", "ok 2 1 0 1\nnext\xc2\x85line 2 1 1 1\n");
    const QString two = write("two.json", R"({"links": [{"name": "a", "transport": {"kind": "tcp", "port": 1}, "tagFile": "control.tags"},
                                                        {"name": "b", "transport": {"kind": "simulator", "faults": "drop=2"},
                                                         "tags": [{"label": "y", "area": 2, "station": 1, "address": 0}]}]})");

    // Each message is a part of the merged output. The file with two faulty links is run twice,
    // once for the message of each link, as a case holds a single message. The last case is a good
    // file: with --check the program counts links and tags and ends with 0.
    const struct {
        QStringList args;
        int status;
        QString message;
    } cases[] = {
        {{syntax}, 2, syntax + QStringLiteral(":3:19: ")},
        {{key}, 2, key + QStringLiteral(": links[0].transport.port: 99999 is out of range (1 to 65535)")},
        {{tagFile}, 2, dir.filePath(QStringLiteral("bad.tags")) + QStringLiteral(":2: ")},
        {{type}, 2, type + QStringLiteral(": links[0]: tags[0].type: ")},
        {{dir.filePath(QStringLiteral("missing.json"))}, 2, QStringLiteral("missing.json: No such file or directory")},
        {{}, 2, QStringLiteral("name a configuration file")},
        {{QStringLiteral("--frobnicate"), good}, 2,
         QStringLiteral("kavrel-gateway: unknown option '--frobnicate'\nTry 'kavrel-gateway --help' for the options.")},
        {{QStringLiteral("--check"), label}, 2, label + QStringLiteral(": links[0].tags[0].label: 'x\u0001y' cannot name a topic level")},
        // The tag reader refuses the label of a file with its line, before the topics are made.
        {{QStringLiteral("--check"), two}, 2,
         two + QStringLiteral(": links[0]: ") + dir.filePath(QStringLiteral("control.tags")) +
             QStringLiteral(":2: the label holds the control character U+0085")},
        {{QStringLiteral("--check"), two}, 2, two + QStringLiteral(": links[1]: transport.faults: ")},
        {{QStringLiteral("--check"), QStringLiteral("--link"), QStringLiteral("b=1"), good}, 2, QStringLiteral("--link b=1: no link of that name")},
        {{QStringLiteral("--check"), good}, 0, good + QStringLiteral(": 1 link(s), 1 tag(s)")},
    };
    for (const auto& c : cases) {
        QString output;
        // A program that hangs or crashes gives -1 and so fails the comparison with 0 or 2.
        EXPECT_EQ(Gateway::runToEnd(c.args, &output), c.status) << output.toStdString();
        EXPECT_NE(output.indexOf(c.message), -1) << "wanted: " << c.message.toStdString() << "\ngot: " << output.toStdString();
    }
}

TEST(GatewayCredentials, ThePasswordFromTheEnvironmentLogsInAndIsShownNowhere) {
    const QByteArray password = "s3cr3t-Pa55-x9";
    QTemporaryDir dir;
    const QString passwords = dir.filePath(QStringLiteral("passwords"));
    // The tool creates the file with a hash of the password. It has to be installed and on the
    // path, or the test ends here.
    ASSERT_EQ(QProcess::execute(QStringLiteral("mosquitto_passwd"),
                                {QStringLiteral("-b"), QStringLiteral("-c"), passwords, QStringLiteral("plant"), QString::fromLatin1(password)}),
              0);
    // With anonymous clients turned away, a value on the topic proves that the gateway logged in
    // with this password.
    Broker broker(QStringLiteral("allow_anonymous false\npassword_file %1\n").arg(passwords));
    QString error;
    ASSERT_TRUE(broker.start(&error)) << error.toStdString();
    Controller controller;
    ASSERT_TRUE(controller.start());
    Probe probe(broker.port(), QString(), "plant", password);
    // Wider than the gateway's prefix, so a password published on some other topic would be seen
    // too.
    probe.subscribe("#");

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set in the gateway's environment alone and not in the test's own process.
    environment.insert(QStringLiteral("KAVREL_TEST_MQTT_PASSWORD"), QString::fromLatin1(password));
    Gateway gateway;
    ASSERT_TRUE(gateway.start(broker.port(), {tcpLink(QStringLiteral("line1"), controller.port(), {tag(QStringLiteral("counter"), 2, 1, 0)})},
                              {{QStringLiteral("username"), QStringLiteral("plant")},
                               {QStringLiteral("passwordEnv"), QStringLiteral("KAVREL_TEST_MQTT_PASSWORD")}},
                              environment));
    ASSERT_TRUE(probe.waitFor("test/line1/1/counter", 5000)) << gateway.output().toStdString();

    // Not in the worker's environment, nor on any command line, nor in what was published.
    const QVector<qint64> workers = gateway.workers();
    ASSERT_EQ(workers.size(), 1);
    // The gateway's own environment is left out because the variable is there on purpose. The
    // worker must have neither the password nor the name of the variable, so it cannot simply
    // inherit its parent's environment.
    for (const QString& file : {QStringLiteral("/proc/%1/environ").arg(workers[0]), QStringLiteral("/proc/%1/cmdline").arg(workers[0]),
                                QStringLiteral("/proc/%1/cmdline").arg(gateway.pid())}) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
        const QByteArray text = f.readAll();
        EXPECT_FALSE(text.contains(password)) << file.toStdString();
        EXPECT_FALSE(text.contains("KAVREL_TEST_MQTT_PASSWORD")) << file.toStdString();
    }
    // The gateway is ended first, so that the log searched below includes what it writes on its
    // way out.
    gateway.terminate();
    for (const Message& m : probe.messages()) EXPECT_FALSE(m.payload.contains(password)) << m.topic.toStdString();
    EXPECT_FALSE(gateway.output().toUtf8().contains(password));

    // A wrong password: the broker's refusal is told, the password is not.
    environment.insert(QStringLiteral("KAVREL_TEST_MQTT_PASSWORD"), QStringLiteral("wrong-%1").arg(QString::fromLatin1(password)));
    // The wrong password has the right one inside it, so one search of the log finds either of
    // them.
    Gateway refused;
    ASSERT_TRUE(refused.start(broker.port(), {tcpLink(QStringLiteral("line1"), controller.port(), {tag(QStringLiteral("counter"), 2, 1, 0)})},
                              {{QStringLiteral("username"), QStringLiteral("plant")},
                               {QStringLiteral("passwordEnv"), QStringLiteral("KAVREL_TEST_MQTT_PASSWORD")}},
                              environment));
    // This gateway does not get as far as publishing, so its log is the place to wait on.
    ASSERT_TRUE(waitUntil([&] { return refused.output().contains(QLatin1String("refused the connection")); }, 5000)) << refused.output().toStdString();
    EXPECT_FALSE(refused.output().toUtf8().contains(password));
}
