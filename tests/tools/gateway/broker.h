// What the gateway's tests run against: a real Mosquitto broker on a free loopback port with
// a configuration of the test's own, and a client of the test's own (libmosquitto on its
// own thread) that collects what it receives.
#ifndef KAVREL_TESTS_GATEWAY_BROKER_H
#define KAVREL_TESTS_GATEWAY_BROKER_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QMutex>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVector>
#include <QtCore/QWaitCondition>

#include <functional>
#include <memory>

struct mosquitto;
struct mosquitto_message;

namespace gwtest {

// A free TCP port on 127.0.0.1 (free when asked; the caller takes it soon after).
quint16 freePort();

// Runs `step` in the caller's event loop until `done` holds or timeoutMs pass.
bool waitUntil(const std::function<bool()>& done, int timeoutMs);

class Broker {
public:
    // `extra`: further lines of the broker's configuration (e.g. a password file).
    explicit Broker(const QString& extra = QString());
    ~Broker();

    // Starts the broker and waits until it takes connections; again on the same port after
    // stop().
    bool start(QString* error = nullptr);
    void stop();
    quint16 port() const { return port_; }
    void setPort(quint16 port) { port_ = port; }
    QString folder() const { return dir_.path(); }
    QString log() const;
    qint64 pid() const { return process_ ? process_->processId() : 0; }

private:
    QTemporaryDir dir_;
    QString extra_;
    quint16 port_ = 0;
    std::unique_ptr<QProcess> process_;
    mutable QByteArray log_;
};

struct Message {
    QByteArray topic;
    QByteArray payload;
    bool retained = false;
    qint64 receivedNs = 0;  // steady clock
    QJsonObject json() const;
};

// A client of the test's own. Its callbacks run on the library's thread; every call here is
// safe from the test's thread.
class Probe {
public:
    explicit Probe(quint16 port, const QString& id = QString(), const QByteArray& user = {}, const QByteArray& password = {});
    ~Probe();

    bool connected(int timeoutMs = 5000);
    void subscribe(const QByteArray& pattern, int qos = 1);
    void publish(const QByteArray& topic, const QByteArray& payload, bool retain = false, int qos = 1);

    QVector<Message> messages();
    QVector<Message> on(const QByteArray& topic);
    void clear();
    // Waits until a message on `topic` satisfies `match` (any message when null); returns it.
    bool waitFor(const QByteArray& topic, const std::function<bool(const Message&)>& match, int timeoutMs,
                 Message* found = nullptr);
    bool waitFor(const QByteArray& topic, int timeoutMs, Message* found = nullptr) {
        return waitFor(topic, nullptr, timeoutMs, found);
    }

    // Called on the library's thread for every message, before it is stored. Before
    // subscribe(). With keep false nothing is stored (for long runs).
    void setListener(std::function<void(const Message&)> listener, bool keep = true) {
        listener_ = std::move(listener);
        keep_ = keep;
    }

private:
    static void onMessage(mosquitto*, void*, const mosquitto_message*);
    static void onConnect(mosquitto*, void*, int);
    mosquitto* mosq_ = nullptr;
    QMutex lock_;
    QWaitCondition changed_;
    QVector<Message> messages_;
    bool connected_ = false;
    bool keep_ = true;
    std::function<void(const Message&)> listener_;
};

}  // namespace gwtest

#endif
