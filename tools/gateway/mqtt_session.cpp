#include "mqtt_session.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QSocketNotifier>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kgw {

namespace {

QString errorText(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return QString::fromLocal8Bit(std::strerror(errno));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

}  // namespace

bool isPublishableTopic(const QByteArray& topic, QString* why) {
    if (topic.size() > 65535) {
        *why = QStringLiteral("%1 bytes, more than a topic may have (65535)").arg(topic.size());
        return false;
    }
    // The library's own checks, which its publish makes too (control characters included).
    int rc = mosquitto_validate_utf8(topic.constData(), topic.size());
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_pub_topic_check2(topic.constData(), size_t(topic.size()));
    if (rc != MOSQ_ERR_SUCCESS) *why = rc == MOSQ_ERR_MALFORMED_UTF8 ? QStringLiteral("not UTF-8, or it holds a control character") : errorText(rc);
    return rc == MOSQ_ERR_SUCCESS;
}

void initMqttLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

MqttSession::MqttSession(const BrokerSettings& broker, const QString& clientId, QObject* parent)
    : QObject(parent),
      host_(broker.host),
      port_(broker.port),
      keepAlive_(broker.keepAliveSeconds),
      qos_(broker.qos),
      protocol_(broker.protocol),
      backoffMinMs_(broker.reconnectMinSeconds * 1000),
      backoffMaxMs_(broker.reconnectMaxSeconds * 1000),
      backoffMs_(backoffMinMs_) {
    initMqttLibrary();
    mosq_ = mosquitto_new(clientId.toUtf8().constData(), true, this);
    if (!mosq_) {
        error_ = QStringLiteral("cannot create an MQTT client");
        return;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, protocol_ == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    // Acknowledgements come back in the order sent; a larger window keeps the broker busy
    // when the round trip is long. The library walks its list of messages in flight on every
    // publish and every acknowledgement, so the window is no larger than it needs to be.
    mosquitto_max_inflight_messages_set(mosq_, maxInFlight);
    // What is handed over waits in the library until flush() or the socket's turn in the event
    // loop writes it, a burst at a time, never from inside publish().
    mosquitto_threaded_set(mosq_, true);
    fenceFilter_ = clientId.toUtf8() + "/flow";
    mosquitto_connect_v5_callback_set(mosq_, &MqttSession::onConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, &MqttSession::onDisconnect);
    mosquitto_publish_v5_callback_set(mosq_, &MqttSession::onPublish);
    mosquitto_message_v5_callback_set(mosq_, &MqttSession::onMessage);
    mosquitto_unsubscribe_v5_callback_set(mosq_, &MqttSession::onUnsubscribe);
    tls_ = broker.tls.enabled;
    if (!broker.username.isEmpty()) {
        const int rc = mosquitto_username_pw_set(mosq_, broker.username.toUtf8().constData(), broker.password.data());
        if (rc != MOSQ_ERR_SUCCESS) error_ = QStringLiteral("broker credentials: %1").arg(QString::fromUtf8(mosquitto_strerror(rc)));
    }
    if (broker.tls.enabled && error_.isEmpty()) {
        auto path = [](const QString& p) { return p.isEmpty() ? QByteArray() : p.toLocal8Bit(); };
        const QByteArray ca = path(broker.tls.caFile), caPath = path(broker.tls.caPath), cert = path(broker.tls.certFile),
                         key = path(broker.tls.keyFile);
        auto orNull = [](const QByteArray& b) { return b.isEmpty() ? nullptr : b.constData(); };
        int rc = mosquitto_tls_set(mosq_, orNull(ca), orNull(caPath), orNull(cert), orNull(key), nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, !broker.tls.verifyHostname);
        if (rc != MOSQ_ERR_SUCCESS) error_ = QStringLiteral("TLS settings: %1").arg(QString::fromUtf8(mosquitto_strerror(rc)));
    }

    miscTimer_.setInterval(1000);
    connect(&miscTimer_, &QTimer::timeout, this, &MqttSession::misc);
    retryTimer_.setSingleShot(true);
    connect(&retryTimer_, &QTimer::timeout, this, &MqttSession::connectNow);
    connectTimer_.setSingleShot(true);
    connect(&connectTimer_, &QTimer::timeout, this, [this] {
        // No answer to the connection attempt within a keep-alive: start again.
        if (phase_ == Phase::Connecting) failed(QStringLiteral("no answer from %1:%2 within %3 s").arg(host_).arg(port_).arg(keepAlive_));
    });
}

MqttSession::~MqttSession() {
    readNotifier_.reset();
    writeNotifier_.reset();
    if (mosq_) mosquitto_destroy(mosq_);
}

void MqttSession::setWill(const QByteArray& topic, const QByteArray& payload, bool retain) {
    if (!mosq_) return;
    mosquitto_will_set(mosq_, topic.constData(), payload.size(), payload.constData(), qos_, retain);
    fenceFilter_ = topic;
}

void MqttSession::subscribe(const QByteArray& pattern) {
    patterns_.append(pattern);
    if (phase_ == Phase::Connected) mosquitto_subscribe(mosq_, nullptr, pattern.constData(), qos_);
}

void MqttSession::open() {
    if (phase_ != Phase::Idle || !mosq_ || !isValid()) return;
    miscTimer_.start();
    connectNow();
}

void MqttSession::connectNow() {
    if (phase_ == Phase::Closed) return;
    emit aboutToConnect();
    phase_ = Phase::Connecting;
    connackRefusal_.clear();
    libraryError_.clear();
    connectTimer_.start(keepAlive_ * 1000);
    watchLibraryErrors(true);
    const int rc = mosquitto_connect_async(mosq_, host_.toUtf8().constData(), port_, keepAlive_);
    if (rc != MOSQ_ERR_SUCCESS) return failed(QStringLiteral("cannot connect to %1:%2: %3").arg(host_).arg(port_).arg(errorText(rc)));
    watchSocket();
}

// The connection attempt or the connection has ended: tries again after the back-off.
void MqttSession::failed(const QString& reason) {
    if (phase_ != Phase::Connecting && phase_ != Phase::Connected) return;
    const bool was = phase_ == Phase::Connected;
    phase_ = Phase::Waiting;
    reconnecting_ = false;
    connectTimer_.stop();
    readNotifier_.reset();
    writeNotifier_.reset();
    socket_ = -1;
    const int fd = mosquitto_socket(mosq_);
    if (fd >= 0) {
        // Still open (an attempt that timed out): shut it, and the library's next read
        // closes it the library's own way.
        ::shutdown(fd, SHUT_RDWR);
        mosquitto_loop_read(mosq_, 1);
    }
    // What was in flight is gone with the connection; the owner sends what is current again.
    inFlight_.clear();
    fences_.clear();
    handed_ = confirmed_ = fencedAt_ = 0;
    backlog_ = false;
    unflushed_ = 0;
    if (was || reason != lastReason_) emit disconnected(reason);
    lastReason_ = reason;
    retryTimer_.start(backoffMs_);
    backoffMs_ = qMin(backoffMs_ * 2, backoffMaxMs_);
}

// The library's own error lines (a TLS certificate that does not verify, ...) say more than
// its error codes; nothing it logs at this level holds credentials. But with a log callback
// set, the library formats a line for every packet it sends or takes, whatever its level,
// and at full speed that costs the gateway a tenth of its time. So the lines are taken while
// a connection is made, and on a connection that is up only under TLS, whose errors while up
// come as such lines; a plain connection's failures are told by the error codes.
void MqttSession::watchLibraryErrors(bool on) {
    if (on)
        mosquitto_log_callback_set(mosq_, [](mosquitto*, void* self, int level, const char* text) {
            if (level == MOSQ_LOG_ERR) static_cast<MqttSession*>(self)->libraryError_ = QString::fromUtf8(text);
        });
    else
        mosquitto_log_callback_set(mosq_, nullptr);
}

QString MqttSession::libraryError() {
    if (libraryError_.isEmpty()) return QString();
    const QString e = QStringLiteral(" (%1)").arg(libraryError_);
    libraryError_.clear();
    return e;
}

void MqttSession::watchSocket() {
    const int fd = mosquitto_socket(mosq_);
    if (fd != socket_) {
        readNotifier_.reset();
        writeNotifier_.reset();
        socket_ = fd;
        if (fd >= 0) {
            // The link workers are started by fork and exec: they must not hold the broker
            // connection open after the gateway has ended it (or died).
            ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
            readNotifier_.reset(new QSocketNotifier(fd, QSocketNotifier::Read));
            connect(readNotifier_.get(), &QSocketNotifier::activated, this, &MqttSession::readable);
            writeNotifier_.reset(new QSocketNotifier(fd, QSocketNotifier::Write));
            connect(writeNotifier_.get(), &QSocketNotifier::activated, this, &MqttSession::writable);
        }
    }
    if (writeNotifier_) writeNotifier_->setEnabled(mosquitto_want_write(mosq_));
}

void MqttSession::afterLoop(int rc) {
    if (phase_ != Phase::Connecting && phase_ != Phase::Connected) return;
    // An error the library reported without a disconnect callback (none was connected).
    if (rc != MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) < 0)
        return failed(QStringLiteral("connection to %1:%2 failed: %3").arg(host_).arg(port_).arg(errorText(rc) + libraryError()));
    watchSocket();
}

void MqttSession::readable() {
    confirmedNow_ = false;
    // The library reads as many packets a call as it has messages in flight, one with QoS 0:
    // there what has come is read on (a turn's worth at most), so that an acknowledgement is
    // not left behind a run of messages from the broker until the next turn of the event loop.
    int rc = MOSQ_ERR_SUCCESS;
    inLibrary_ = true;
    for (int turn = 0; turn < (qos_ > 0 ? 1 : 64); ++turn) {
        rc = mosquitto_loop_read(mosq_, 1);
        int waiting = 0;
        const int fd = mosquitto_socket(mosq_);
        if (rc != MOSQ_ERR_SUCCESS || fd < 0 || ::ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) break;
    }
    inLibrary_ = false;
    afterLoop(rc);
    // Told once for all the acknowledgements of one read, so that the owner refills the
    // window in one burst.
    const qint64 writes = writes_;
    if (confirmedNow_ && room() > 0) emit delivered();
    // Acknowledgements that this side answers with nothing: the broker sends its next ones
    // only once this side's TCP has acknowledged these, which it would put off for tens of
    // milliseconds with nothing to carry it. So it goes at once.
    const int fd = mosquitto_socket(mosq_);
    if (confirmedNow_ && writes_ == writes && fd >= 0) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
}

void MqttSession::writable() {
    const bool was = backlog_;
    write();
    if (was && !backlog_ && room() > 0) emit delivered();
}

void MqttSession::write() {
    ++writes_;
    // The library writes each packet by itself: a burst of them leaves in full segments with
    // the socket corked around it, and uncorking sends its tail at once.
    const bool cork = unflushed_ > 1;
    const int fd = mosquitto_socket(mosq_);
    int on = 1;
    if (cork) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    unflushed_ = 0;
    inLibrary_ = true;
    const int rc = mosquitto_loop_write(mosq_, 100);
    inLibrary_ = false;
    on = 0;
    if (cork && mosquitto_socket(mosq_) == fd) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    backlog_ = phase_ == Phase::Connected && mosquitto_want_write(mosq_);
    afterLoop(rc);
}

// Keep-alive pings, and the end of a connection whose pings go unanswered.
void MqttSession::misc() {
    inLibrary_ = true;
    const int rc = mosquitto_loop_misc(mosq_);
    inLibrary_ = false;
    afterLoop(rc);
}

void MqttSession::flush() {
    // Inside a callback of the library the write waits for the socket's turn.
    if (inLibrary_ || phase_ != Phase::Connected || unflushed_ == 0) return;
    write();
}

// A window refilled only once a quarter of it was free would write bigger bursts, but the
// silence meanwhile holds back the broker's acknowledgements (it sends the next one only once
// this side has acknowledged the last, which this side does late when it has nothing to
// send): measured, the gateway then stalls for tens of milliseconds at a time.
int MqttSession::room() const {
    if (phase_ != Phase::Connected || backlog_) return 0;
    return qMax(0, window_ - inFlight());
}

// With QoS 0 nothing is acknowledged. The broker reads a connection in order, so an
// UNSUBSCRIBE (of a filter the session never subscribes: it changes nothing) acknowledged
// after a run of messages tells that the broker has read them all. One after every quarter
// of the window keeps what waits in the sockets' buffers to a window, whatever the broker's
// pace: a value read now is not sent behind seconds of older ones.
void MqttSession::sendFence() {
    int mid = 0;
    if (mosquitto_unsubscribe(mosq_, &mid, fenceFilter_.constData()) != MOSQ_ERR_SUCCESS) return;
    fences_.emplace_back(mid, handed_);
    fencedAt_ = handed_;
}

MqttSession::Published MqttSession::publish(const QByteArray& topic, const QByteArray& payload, bool retain, const QByteArray& correlation) {
    if (phase_ != Phase::Connected) return Published::NotConnected;
    int mid = 0;
    mosquitto_property* properties = nullptr;
    if (protocol_ == 5 && !correlation.isEmpty())
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlation.constData(), uint16_t(qMin(correlation.size(), 65535)));
    const int rc = mosquitto_publish_v5(mosq_, &mid, topic.constData(), payload.size(), payload.constData(), qos_, retain, properties);
    mosquitto_property_free_all(&properties);
    if (rc != MOSQ_ERR_SUCCESS) {
        const bool refused = rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_MALFORMED_UTF8 || rc == MOSQ_ERR_PAYLOAD_SIZE ||
                             rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_QOS_NOT_SUPPORTED;
        if (refused) refusal_ = errorText(rc);
        else afterLoop(rc);
        return refused ? Published::Refused : Published::NotConnected;
    }
    if (qos_ > 0) {
        inFlight_.insert(mid);
    } else if (++handed_ - fencedAt_ >= qMax(1, window_ / 4)) {
        sendFence();
    }
    // Written by flush(), or when the event loop comes to the socket.
    if (unflushed_++ == 0 && writeNotifier_) writeNotifier_->setEnabled(true);
    return Published::Sent;
}

void MqttSession::reconnect() {
    if (phase_ != Phase::Connected || reconnecting_) return;
    reconnecting_ = true;
    // From the event loop, not from inside the library (a message's callback asks for it):
    // the goodbye is queued behind what was handed over and written at once. Nothing is read
    // meanwhile, for the library takes an acknowledgement that comes after its goodbye for a
    // fault of the broker's, and would end the connection without the goodbye (the will
    // published).
    QTimer::singleShot(0, this, [this] {
        if (phase_ != Phase::Connected) return;
        mosquitto_disconnect(mosq_);
        if (readNotifier_) readNotifier_->setEnabled(false);
        write();
    });
}

void MqttSession::close(int waitMs) {
    if (!mosq_ || phase_ == Phase::Closed) return;
    const bool was = phase_ == Phase::Connected;
    phase_ = Phase::Closed;
    retryTimer_.stop();
    connectTimer_.stop();
    miscTimer_.stop();
    readNotifier_.reset();
    writeNotifier_.reset();
    if (!was) {
        mosquitto_disconnect(mosq_);
        return;
    }
    // The library closes its socket as soon as the goodbye is written. A socket closed with
    // unread input (acknowledgements on their way) ends with a reset, which can overtake the
    // goodbye at the broker, and then the will is published. So a copy of the socket is held
    // open until the broker has closed its side.
    const int fd = mosquitto_socket(mosq_);
    const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // Written in order: every message handed over, then the goodbye; nothing is read before
    // it is out (see reconnect()).
    mosquitto_disconnect(mosq_);
    const QDeadlineTimer deadline(waitMs);
    while (mosquitto_socket(mosq_) >= 0 && !deadline.hasExpired()) {
        if (mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) break;
        pollfd p{fd, POLLOUT, 0};  // the library's socket, still open
        ::poll(&p, 1, int(qBound(qint64(0), deadline.remainingTime(), qint64(100))));
    }
    if (held < 0) return;
    ::shutdown(held, SHUT_WR);
    char sink[4096];
    for (;;) {
        pollfd p{held, POLLIN, 0};
        if (::poll(&p, 1, int(qBound(qint64(0), deadline.remainingTime(), qint64(100)))) <= 0) {
            if (deadline.hasExpired()) break;
            continue;
        }
        if (::read(held, sink, sizeof sink) <= 0) break;  // the broker's end, or an error
    }
    ::close(held);
}

// ---------------------------------------------------------------------------------------
// Callbacks: on this thread, from inside the library's read, write and misc calls.

void MqttSession::onConnect(mosquitto*, void* self, int rc, int, const mosquitto_property* properties) {
    auto* s = static_cast<MqttSession*>(self);
    if (s->phase_ != Phase::Connecting) return;
    if (rc != 0) {
        // Refused (credentials, client id, protocol): the library ends the connection next,
        // and the disconnect callback tells why.
        s->connackRefusal_ = QStringLiteral("the broker refused the connection: %1")
                                 .arg(QString::fromUtf8(s->protocol_ == 5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc)));
        return;
    }
    s->connectTimer_.stop();
    s->phase_ = Phase::Connected;
    // A broker of MQTT 5 may take fewer messages in flight than the library would send; the
    // library then holds the rest back, and so does the window.
    uint16_t receiveMaximum = 0;
    s->window_ = s->qos_ > 0 ? maxInFlight : qos0Window;
    if (s->qos_ > 0 && mosquitto_property_read_int16(properties, MQTT_PROP_RECEIVE_MAXIMUM, &receiveMaximum, false) && receiveMaximum > 0)
        s->window_ = qMin(int(receiveMaximum), maxInFlight);
    s->backoffMs_ = s->backoffMinMs_;
    s->lastReason_.clear();
    ++s->connects_;
    if (!s->tls_) s->watchLibraryErrors(false);
    for (const QByteArray& p : s->patterns_) mosquitto_subscribe(s->mosq_, nullptr, p.constData(), s->qos_);
    emit s->connected();
}

// The library has closed the socket before it calls this.
void MqttSession::onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
    auto* s = static_cast<MqttSession*>(self);
    if (!s->connackRefusal_.isEmpty()) return s->failed(s->connackRefusal_);
    if (s->reconnecting_) {
        s->reconnecting_ = false;
        return s->failed(QStringLiteral("the session was ended to be made again"));
    }
    s->failed(QStringLiteral("connection to %1:%2 lost: %3").arg(s->host_).arg(s->port_).arg(errorText(rc) + s->libraryError()));
}

void MqttSession::onPublish(mosquitto*, void* self, int mid, int, const mosquitto_property*) {
    // With QoS 0 this tells that the message was written, which is not that the broker read it.
    auto* s = static_cast<MqttSession*>(self);
    if (s->qos_ > 0 && s->inFlight_.remove(mid)) s->confirmedNow_ = true;
}

void MqttSession::onUnsubscribe(mosquitto*, void* self, int mid, const mosquitto_property*) {
    auto* s = static_cast<MqttSession*>(self);
    for (auto it = s->fences_.begin(); it != s->fences_.end(); ++it) {
        if (it->first != mid) continue;
        s->confirmed_ = it->second;
        s->fences_.erase(s->fences_.begin(), it + 1);
        s->confirmedNow_ = true;
        return;
    }
}

void MqttSession::onMessage(mosquitto*, void* self, const mosquitto_message* m, const mosquitto_property* properties) {
    auto* s = static_cast<MqttSession*>(self);
    MqttMessage message{QByteArray(m->topic), QByteArray(static_cast<const char*>(m->payload), m->payloadlen), m->retain, {}, {}};
    if (properties) {
        char* topic = nullptr;
        if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &topic, false) && topic) {
            message.responseTopic = QByteArray(topic);
            std::free(topic);
        }
        void* data = nullptr;
        uint16_t length = 0;
        if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &data, &length, false) && data) {
            message.correlation = QByteArray(static_cast<const char*>(data), length);
            std::free(data);
        }
    }
    emit s->message(message);
}

}  // namespace kgw
