// The gateway's broker session against a real Mosquitto: connect, retained messages, the last
// will, the broker going away and coming back, subscriptions renewed on every connect.
#include "broker.h"
#include "mqtt_session.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using gwtest::Broker;
using gwtest::Probe;
using gwtest::waitUntil;

namespace {

// Sets only the port, the keep-alive and the reconnect pause; the rest stays at the defaults of
// BrokerSettings. The pause between 1 and 2 seconds matters to the tests: their waits of 5 or 8
// seconds for a connection leave time for more than one attempt.
kgw::BrokerSettings settings(quint16 port) {
    kgw::BrokerSettings b;
    b.port = port;
    b.keepAliveSeconds = 5;
    b.reconnectMinSeconds = 1;
    b.reconnectMaxSeconds = 2;
    return b;
}

}  // namespace

TEST(MqttSession, PublishesRetainedAndTakesMessagesAfterTheBrokerCameBack) {
    Broker broker;
    QString error;
    ASSERT_TRUE(broker.start(&error)) << error.toStdString();

    kgw::MqttSession session(settings(broker.port()), QStringLiteral("gw-test"));
    ASSERT_TRUE(session.isValid()) << session.error().toStdString();
    QVector<QByteArray> received;
    QStringList losses;
    QObject::connect(&session, &kgw::MqttSession::message, [&](const kgw::MqttMessage& m) { received << m.topic; });
    QObject::connect(&session, &kgw::MqttSession::disconnected, [&](const QString& why) { losses << why; });
    // Asked for before open(), while there is no connection, so the session has to keep the filter
    // and send it once connected. The end of this test relies on the same for the second
    // connection.
    session.subscribe("t/+/set");
    session.open();
    ASSERT_TRUE(waitUntil([&] { return session.isConnected(); }, 5000));
    ASSERT_EQ(session.publish("t/value", "42", true), kgw::MqttSession::Published::Sent);
    // Nothing in flight means the broker has taken the value. A probe that subscribed earlier
    // could get it as a live message, whose retained flag is not set, and the check below would
    // fail.
    ASSERT_TRUE(waitUntil([&] { return session.inFlight() == 0; }, 5000));

    // A subscriber that comes later sees the retained message at once.
    {
        Probe late(broker.port());
        late.subscribe("t/value");
        gwtest::Message m;
        ASSERT_TRUE(late.waitFor("t/value", 3000, &m));
        EXPECT_EQ(m.payload, "42");
        EXPECT_TRUE(m.retained);
    }

    broker.stop();
    ASSERT_TRUE(waitUntil([&] { return !session.isConnected(); }, 5000));
    // A publish without a connection is refused through its return value, so the caller knows that
    // "43" was not sent.
    EXPECT_EQ(session.publish("t/value", "43", true), kgw::MqttSession::Published::NotConnected);
    // An ASSERT, since the next line reads losses[0]; it also demands that one outage is told
    // exactly once.
    ASSERT_EQ(losses.size(), 1);
    EXPECT_NE(losses[0].indexOf(QStringLiteral("lost")), -1) << losses[0].toStdString();

    // The session still holds the port it was built with, so it finds the restarted broker only if
    // that listens on the same port.
    ASSERT_TRUE(broker.start(&error)) << error.toStdString();
    ASSERT_TRUE(waitUntil([&] { return session.isConnected(); }, 8000));
    // Counts both connections: the first after open() and the one after the restart.
    EXPECT_EQ(session.connects(), 2);

    // The subscription was made again on the new connection.
    Probe writer(broker.port());
    // Being connected does not prove that the broker has handled the renewed subscription yet, and
    // a message that comes before it may be missed. So the writer publishes again on each poll
    // until one arrives. Nothing was sent to this topic before the restart, so any entry in
    // received came over the second connection.
    ASSERT_TRUE(waitUntil([&] {
        writer.publish("t/a/set", "1");
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return received.contains("t/a/set");
    }, 5000));
    session.close(2000);
}

TEST(MqttSession, TheWillIsPublishedWhenTheSessionEndsWithoutGoodbyeAndNotAfterOne) {
    Broker broker;
    QString error;
    ASSERT_TRUE(broker.start(&error)) << error.toStdString();
    Probe watcher(broker.port());
    watcher.subscribe("w/#");

    {
        kgw::MqttSession clean(settings(broker.port()), QStringLiteral("gw-clean"));
        // Set before open(), because MQTT carries the will in the connect packet; the broker then
        // holds it for the whole connection.
        clean.setWill("w/clean/state", "offline");
        clean.open();
        ASSERT_TRUE(waitUntil([&] { return clean.isConnected(); }, 5000));
        clean.publish("w/clean/state", "online", true);
        // There is no wait for inFlight() here, unlike below: close() itself has to get "online"
        // out before it says goodbye, and the last check of this test depends on that. The goodbye
        // makes the broker drop the will.
        clean.close(2000);
    }
    {
        kgw::MqttSession dying(settings(broker.port()), QStringLiteral("gw-dying"));
        dying.setWill("w/dying/state", "offline");
        dying.open();
        ASSERT_TRUE(waitUntil([&] { return dying.isConnected(); }, 5000));
        dying.publish("w/dying/state", "online", true);
        // The broker must hold "online" before the socket ends; otherwise the message could be
        // lost with the connection and the will would have nothing to replace.
        ASSERT_TRUE(waitUntil([&] { return dying.inFlight() == 0; }, 5000));
        // Destroyed without close(): the socket ends without the goodbye.
    }
    gwtest::Message m;
    // The watcher was subscribed all along and gets "online" on this topic first, so the wait has
    // to look at the payload and not just at the topic.
    ASSERT_TRUE(watcher.waitFor("w/dying/state", [](const gwtest::Message& m) { return m.payload == "offline"; }, 5000, &m));
    // The will is retained: a later subscriber sees the link offline.
    Probe late(broker.port());
    late.subscribe("w/#");
    ASSERT_TRUE(late.waitFor("w/dying/state", 3000, &m));
    EXPECT_EQ(m.payload, "offline");
    // Had the broker published the will of the clean session, the retained value here would be
    // "offline".
    ASSERT_TRUE(late.waitFor("w/clean/state", 3000, &m));
    EXPECT_EQ(m.payload, "online");
}

TEST(MqttSession, ABrokerThatIsNotThereYetIsTriedAgainUntilItIs) {
    Broker broker;
    // The port is chosen before the broker runs, so that the session can be pointed at it now and
    // the broker can take it later.
    broker.setPort(gwtest::freePort());
    kgw::MqttSession session(settings(broker.port()), QStringLiteral("gw-backoff"));
    QStringList reasons;
    QObject::connect(&session, &kgw::MqttSession::disconnected, [&](const QString& why) { reasons << why; });
    session.open();
    // The condition is never true, which makes this a plain pause of 1.5 seconds. With a shortest
    // reconnect pause of 1 second, it is meant to span more than the first attempt, so that a
    // repeated report would show up in reasons.
    waitUntil([] { return false; }, 1500);
    EXPECT_FALSE(session.isConnected());
    // The same fault is told once, not on every attempt.
    EXPECT_EQ(reasons.size(), 1) << reasons.join(QStringLiteral("; ")).toStdString();

    QString error;
    ASSERT_TRUE(broker.start(&error)) << error.toStdString();
    EXPECT_TRUE(waitUntil([&] { return session.isConnected(); }, 5000));
    session.close(1000);
}

namespace {

// A certificate authority and a broker certificate for 127.0.0.1, made with openssl.
bool makeCertificates(const QString& dir) {
    // Runs openssl inside dir, so the bare file names below land there. True only if it ended
    // within 20 seconds, did not crash and returned 0; a program that cannot be started gives
    // false as well.
    auto run = [&](const QStringList& args) {
        QProcess p;
        p.setWorkingDirectory(dir);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("openssl"), args);
        return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    QFile ext(dir + QStringLiteral("/san.ext"));
    ext.open(QIODevice::WriteOnly);
    ext.write("subjectAltName=IP:127.0.0.1\n");
    ext.close();
    const QString days = QStringLiteral("2");
    // The order counts: the third command signs server.csr with ca.key, which the first two have
    // made, and && stops at the first failure. -nodes leaves the keys without a passphrase, so
    // nothing waits for input. The last command makes a second authority that has signed nothing.
    return run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"), QStringLiteral("ca.crt"), QStringLiteral("-days"), days,
                QStringLiteral("-subj"), QStringLiteral("/CN=test ca")}) &&
           run({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                QStringLiteral("server.key"), QStringLiteral("-out"), QStringLiteral("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")}) &&
           run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.crt"),
                QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), QStringLiteral("server.crt"),
                QStringLiteral("-days"), days, QStringLiteral("-extfile"), QStringLiteral("san.ext")}) &&
           run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                QStringLiteral("-keyout"), QStringLiteral("other.key"), QStringLiteral("-out"), QStringLiteral("other.crt"), QStringLiteral("-days"), days,
                QStringLiteral("-subj"), QStringLiteral("/CN=other ca")});
}

}  // namespace

TEST(MqttSession, TlsConnectsToABrokerWhoseCertificateTheCaSignedAndNotToAnother) {
    QTemporaryDir certs;
    ASSERT_TRUE(makeCertificates(certs.path()));
    // One arg() call fills in all three %1 markers with the same directory.
    Broker broker(QStringLiteral("cafile %1/ca.crt\ncertfile %1/server.crt\nkeyfile %1/server.key\n").arg(certs.path()));
    QString error;
    ASSERT_TRUE(broker.start(&error)) << error.toStdString();

    kgw::BrokerSettings b = settings(broker.port());
    b.tls.enabled = true;
    b.tls.caFile = certs.filePath(QStringLiteral("ca.crt"));
    kgw::MqttSession session(b, QStringLiteral("gw-tls"));
    ASSERT_TRUE(session.isValid()) << session.error().toStdString();
    session.open();
    ASSERT_TRUE(waitUntil([&] { return session.isConnected(); }, 5000));
    EXPECT_EQ(session.publish("t/tls", "1", false), kgw::MqttSession::Published::Sent);
    session.close(1000);

    // Signed by a CA the session does not trust: no connection, and it says why.
    b.tls.caFile = certs.filePath(QStringLiteral("other.crt"));
    // Same broker and same settings apart from the CA file, so a refusal can only come from the
    // certificate check.
    kgw::MqttSession doubtful(b, QStringLiteral("gw-tls-other"));
    QStringList reasons;
    QObject::connect(&doubtful, &kgw::MqttSession::disconnected, [&](const QString& why) { reasons << why; });
    doubtful.open();
    ASSERT_TRUE(waitUntil([&] { return !reasons.isEmpty(); }, 5000));
    EXPECT_FALSE(doubtful.isConnected());
    EXPECT_NE(reasons[0].indexOf(QLatin1String("127.0.0.1")), -1) << reasons[0].toStdString();
    doubtful.close(0);
}

// With QoS 0 the broker acknowledges nothing: the session learns how far it has read from an
// UNSUBSCRIBE answered in order. A broker that stops reading leaves at most a window handed
// over (not the megabytes that the sockets' buffers take), and the window opens again once
// the broker reads, with every message through.
TEST(MqttSession, WithQos0NoMoreThanAWindowWaitsForABrokerThatDoesNotRead) {
    Broker broker;
    QString error;
    ASSERT_TRUE(broker.start(&error)) << error.toStdString();
    Probe probe(broker.port());
    probe.subscribe("q0/#", 0);
    kgw::BrokerSettings b = settings(broker.port());
    b.qos = 0;
    kgw::MqttSession session(b, QStringLiteral("gw-qos0"));
    session.setWill("q0/state", "offline");
    session.open();
    ASSERT_TRUE(waitUntil([&] { return session.isConnected(); }, 5000));
    // The limit checked below is the fixed one for QoS 0, not one taken from the broker.
    ASSERT_EQ(session.window(), kgw::MqttSession::qos0Window);

    ::kill(pid_t(broker.pid()), SIGSTOP);
    // Each message gets its number appended to these 100 bytes, so a single one can be recognised
    // at the probe.
    const QByteArray payload(100, 'x');
    int handed = 0;
    // A window that stays shut, as it should, ends the loop after 200 turns; one that wrongly
    // keeps opening ends it once about 100 windows have been handed over. Each turn flushes and
    // handles events, which gives the session every chance to reopen the window.
    for (int turn = 0; turn < 200 && handed < 100 * session.window(); ++turn) {
        // room() is read once per turn, because it shrinks with each publish; calling it in the
        // condition while n also counts down would stop halfway.
        for (int n = session.room(); n > 0; --n, ++handed)
            ASSERT_EQ(session.publish("q0/v", payload + QByteArray::number(handed), true), kgw::MqttSession::Published::Sent);
        session.flush();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    EXPECT_LE(handed, session.window());
    EXPECT_EQ(session.room(), 0);
    // With the broker stopped, none of the messages may be counted as read.
    EXPECT_EQ(session.inFlight(), handed);

    ::kill(pid_t(broker.pid()), SIGCONT);
    ASSERT_TRUE(waitUntil([&] { return session.room() > 0; }, 5000));
    // The number is appended before the count goes up, so the last message carries handed - 1:
    // after 3 messages the numbers are 0, 1 and 2. It was sent last, so its arrival shows that the
    // stream got through to its end.
    EXPECT_TRUE(probe.waitFor("q0/v", [&](const gwtest::Message& m) { return m.payload == payload + QByteArray::number(handed - 1); }, 5000));
    session.close(1000);
}

// A broker of MQTT 5 tells how many messages it takes in flight; beyond that the library would
// hold messages back, so the window is no larger.
TEST(MqttSession, TheWindowIsTheBrokersReceiveMaximumWhereThatIsLower) {
    Broker broker(QStringLiteral("max_inflight_messages 20"));
    QString error;
    ASSERT_TRUE(broker.start(&error)) << error.toStdString();
    kgw::BrokerSettings b = settings(broker.port());
    b.protocol = 5;
    kgw::MqttSession v5(b, QStringLiteral("gw-v5"));
    // Changed only after v5 was built. 4 is the protocol level of MQTT 3.1.1, so the two sessions
    // differ in protocol and client name alone.
    b.protocol = 4;
    kgw::MqttSession v311(b, QStringLiteral("gw-v311"));
    v5.open();
    v311.open();
    ASSERT_TRUE(waitUntil([&] { return v5.isConnected() && v311.isConnected(); }, 5000));
    // Read after connecting, since the broker tells its limit in its answer to the connect. MQTT
    // 3.1.1 has no such field, so the other session keeps its own maximum against the same broker.
    EXPECT_EQ(v5.window(), 20);
    EXPECT_EQ(v311.window(), kgw::MqttSession::maxInFlight);
    // Filled to the window, and no further until acknowledgements come.
    int handed = 0;
    for (int n = v5.room(); n > 0; --n, ++handed) v5.publish("w/v", "1", false);
    EXPECT_EQ(handed, 20);
    EXPECT_EQ(v5.room(), 0);
    v5.flush();
    // The acknowledgements bring the count from 20 back to 0, so a full window does not stay
    // blocked.
    ASSERT_TRUE(waitUntil([&] { return v5.inFlight() == 0; }, 5000));
    v5.close(1000);
    v311.close(1000);
}
