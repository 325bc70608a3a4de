/*
 * Starting a broker writes a configuration into its temporary folder, launches the process and
 * counts it as up once a TCP connection to the port succeeds. A probe then connects from the
 * library's thread, whose callbacks fill the message list and the connected flag under one mutex
 * and wake the condition that the waiting calls sleep on. Those calls therefore need no Qt event
 * loop, unlike waitUntil, which pumps the caller's.
 */
#include "broker.h"

#include <fcntl.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QThread>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <mosquitto.h>

#include <chrono>
#include <mutex>

namespace gwtest {

// Port 0 lets the system pick. The server closes on return, which frees the port for the caller.
quint16 freePort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// The condition is tested before the deadline, so one that already holds succeeds even with a
// timeout of 0.
bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

Broker::Broker(const QString& extra) : extra_(extra) {}

Broker::~Broker() { stop(); }

bool Broker::start(QString* error) {
    QString dummy;
    if (!error) error = &dummy;
    stop();
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The first attempt keeps a port already set, so a restarted broker is found where its
        // clients knew it; later attempts move to a fresh one.
        if (port_ == 0 || attempt > 0) port_ = freePort();
        const QString conf = dir_.filePath(QStringLiteral("mosquitto.conf"));
        QFile f(conf);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        // As root the broker would change to its own user, which cannot read this folder.
        const QString anonymous = extra_.contains(QLatin1String("allow_anonymous")) ? QString() : QStringLiteral("allow_anonymous true\n");
        // The port is filled in first and the other two texts together in one pass, so a percent
        // sign followed by a digit in the extra lines is not taken for a placeholder.
        f.write(QStringLiteral("listener %1 127.0.0.1\n%2persistence false\n"
                               "user root\nlog_dest stderr\nlog_type error\nlog_type warning\n%3\n")
                    .arg(port_)
                    .arg(anonymous, extra_)
                    .toUtf8());
        f.close();
        process_.reset(new QProcess);
        process_->setProcessChannelMode(QProcess::MergedChannels);
        process_->start(QStringLiteral(KAVREL_MOSQUITTO), {QStringLiteral("-c"), conf});
        if (!process_->waitForStarted(5000)) {
            *error = QStringLiteral("mosquitto does not start: ") + process_->errorString();
            return false;
        }
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 5000 && process_->state() == QProcess::Running) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port_);
            if (probe.waitForConnected(200)) return true;
            QThread::msleep(10);
        }
        log_ += process_->readAll();
        process_.reset();
        // Only a port clash is worth another attempt: when the first fails for some other reason,
        // such as a rejected configuration line, a new port would not help.
        if (port_ != 0 && attempt == 0 && !log_.contains("Address already in use")) break;
    }
    *error = QStringLiteral("mosquitto does not listen: ") + QString::fromLocal8Bit(log_);
    return false;
}

void Broker::stop() {
    if (!process_) return;
    process_->terminate();
    if (!process_->waitForFinished(5000)) {
        process_->kill();
        process_->waitForFinished(5000);
    }
    log_ += process_->readAll();
    process_.reset();
}

QString Broker::log() const {
    // Reading drains the process's buffer, so the output is added to what was kept before; this is
    // why a const method changes log_.
    if (process_) log_ += process_->readAll();
    return QString::fromLocal8Bit(log_);
}

// A payload that is not a JSON object gives an empty object.
QJsonObject Message::json() const { return QJsonDocument::fromJson(payload).object(); }

namespace {

qint64 steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Probe::Probe(quint16 port, const QString& id, const QByteArray& user, const QByteArray& password) {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    // The default id uses the object's address, which differs between probes alive at once in a
    // process; a broker drops the older of two clients with the same id.
    const QByteArray clientId = id.isEmpty() ? QByteArray("probe-") + QByteArray::number(qint64(this), 16) : id.toUtf8();
    mosq_ = mosquitto_new(clientId.constData(), true, this);
    mosquitto_connect_callback_set(mosq_, &Probe::onConnect);
    mosquitto_message_callback_set(mosq_, &Probe::onMessage);
    if (!user.isEmpty()) mosquitto_username_pw_set(mosq_, user.constData(), password.isEmpty() ? nullptr : password.constData());
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    // Returns without waiting for the broker; the callbacks are set beforehand so that the loop
    // thread finds them from its first event.
    mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq_);
}

Probe::~Probe() {
    // Disconnecting first lets the loop thread end by itself, which the unforced stop waits for;
    // only then can the client be freed.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

void Probe::onConnect(mosquitto* mosq, void* self, int rc) {
    auto* p = static_cast<Probe*>(self);
    // The gateway a test starts later must not inherit this connection: it would keep it
    // open after the probe is gone, and the broker would go on filling it.
    const int fd = mosquitto_socket(mosq);
    if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    QMutexLocker l(&p->lock_);
    p->connected_ = rc == 0;
    p->changed_.wakeAll();
}

void Probe::onMessage(mosquitto*, void* self, const struct mosquitto_message* m) {
    auto* p = static_cast<Probe*>(self);
    // The library frees its message after the callback, so topic and payload are copied.
    Message message{QByteArray(m->topic), QByteArray(static_cast<const char*>(m->payload), m->payloadlen), m->retain, steadyNs()};
    // Runs without the lock, so a listener may call the probe's own methods such as messages().
    if (p->listener_) p->listener_(message);
    if (!p->keep_) return;
    QMutexLocker l(&p->lock_);
    p->messages_.append(message);
    p->changed_.wakeAll();
}

bool Probe::connected(int timeoutMs) {
    QMutexLocker l(&lock_);
    const QDeadlineTimer deadline(timeoutMs);
    // The loop covers wake-ups caused by messages, which share this condition.
    while (!connected_)
        if (!changed_.wait(&lock_, deadline)) return connected_;
    return true;
}

void Probe::subscribe(const QByteArray& pattern, int qos) {
    connected();
    int mid = 0;
    mosquitto_subscribe(mosq_, &mid, pattern.constData(), qos);
    // A round trip, so that the subscription stands before the test goes on.
    publish("probe/sync/" + QByteArray::number(mid), QByteArray(), false, 1);
    QThread::msleep(20);
}

// An empty payload with retain set removes the topic's retained message on the broker.
void Probe::publish(const QByteArray& topic, const QByteArray& payload, bool retain, int qos) {
    connected();
    mosquitto_publish(mosq_, nullptr, topic.constData(), payload.size(), payload.constData(), qos, retain);
}

QVector<Message> Probe::messages() {
    QMutexLocker l(&lock_);
    return messages_;
}

QVector<Message> Probe::on(const QByteArray& topic) {
    QVector<Message> out;
    for (const Message& m : messages())
        if (m.topic == topic) out.append(m);
    return out;
}

void Probe::clear() {
    QMutexLocker l(&lock_);
    messages_.clear();
}

// Messages stored before the call count too, since the scan starts at index 0; `seen` then spares
// checking them again after each wake-up. `match` runs with the non-recursive lock held, so it
// must not call methods of this probe that take it.
bool Probe::waitFor(const QByteArray& topic, const std::function<bool(const Message&)>& match, int timeoutMs, Message* found) {
    QMutexLocker l(&lock_);
    const QDeadlineTimer deadline(timeoutMs);
    int seen = 0;
    for (;;) {
        for (; seen < messages_.size(); ++seen) {
            const Message& m = messages_[seen];
            if (m.topic == topic && (!match || match(m))) {
                if (found) *found = m;
                return true;
            }
        }
        if (!changed_.wait(&lock_, deadline)) {
            // A message may be stored just as the wait times out, so the call gives up only when
            // none is left unchecked.
            if (seen == messages_.size()) return false;
        }
    }
}

}  // namespace gwtest
