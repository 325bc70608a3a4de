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

using gwtest::Broker;
using gwtest::Probe;
using gwtest::waitUntil;

namespace {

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
    session.subscribe("t/+/set");
    session.open();
    ASSERT_TRUE(waitUntil([&] { return session.isConnected(); }, 5000));
    ASSERT_EQ(session.publish("t/value", "42", true), kgw::MqttSession::Published::Sent);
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
    EXPECT_EQ(session.publish("t/value", "43", true), kgw::MqttSession::Published::NotConnected);
    ASSERT_EQ(losses.size(), 1);
    EXPECT_NE(losses[0].indexOf(QStringLiteral("lost")), -1) << losses[0].toStdString();

    ASSERT_TRUE(broker.start(&error)) << error.toStdString();
    ASSERT_TRUE(waitUntil([&] { return session.isConnected(); }, 8000));
    EXPECT_EQ(session.connects(), 2);

    // The subscription was made again on the new connection.
    Probe writer(broker.port());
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
        clean.setWill("w/clean/state", "offline");
        clean.open();
        ASSERT_TRUE(waitUntil([&] { return clean.isConnected(); }, 5000));
        clean.publish("w/clean/state", "online", true);
        clean.close(2000);
    }
    {
        kgw::MqttSession dying(settings(broker.port()), QStringLiteral("gw-dying"));
        dying.setWill("w/dying/state", "offline");
        dying.open();
        ASSERT_TRUE(waitUntil([&] { return dying.isConnected(); }, 5000));
        dying.publish("w/dying/state", "online", true);
        ASSERT_TRUE(waitUntil([&] { return dying.inFlight() == 0; }, 5000));
        // Destroyed without close(): the socket ends without the goodbye.
    }
    gwtest::Message m;
    ASSERT_TRUE(watcher.waitFor("w/dying/state", [](const gwtest::Message& m) { return m.payload == "offline"; }, 5000, &m));
    // The will is retained: a later subscriber sees the link offline.
    Probe late(broker.port());
    late.subscribe("w/#");
    ASSERT_TRUE(late.waitFor("w/dying/state", 3000, &m));
    EXPECT_EQ(m.payload, "offline");
    ASSERT_TRUE(late.waitFor("w/clean/state", 3000, &m));
    EXPECT_EQ(m.payload, "online");
}

TEST(MqttSession, ABrokerThatIsNotThereYetIsTriedAgainUntilItIs) {
    Broker broker;
    broker.setPort(gwtest::freePort());
    kgw::MqttSession session(settings(broker.port()), QStringLiteral("gw-backoff"));
    QStringList reasons;
    QObject::connect(&session, &kgw::MqttSession::disconnected, [&](const QString& why) { reasons << why; });
    session.open();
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
    kgw::MqttSession doubtful(b, QStringLiteral("gw-tls-other"));
    QStringList reasons;
    QObject::connect(&doubtful, &kgw::MqttSession::disconnected, [&](const QString& why) { reasons << why; });
    doubtful.open();
    ASSERT_TRUE(waitUntil([&] { return !reasons.isEmpty(); }, 5000));
    EXPECT_FALSE(doubtful.isConnected());
    EXPECT_NE(reasons[0].indexOf(QLatin1String("127.0.0.1")), -1) << reasons[0].toStdString();
    doubtful.close(0);
}
