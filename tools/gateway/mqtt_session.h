// One session with the MQTT broker, on libmosquitto driven by the Qt event loop of the
// thread that owns it: its socket is watched by socket notifiers, its keep-alive runs on a
// timer, and every callback arrives on that thread. A lost or refused connection is tried
// again after a back-off that doubles from reconnectMinSeconds up to reconnectMaxSeconds.
#ifndef KAVREL_GATEWAY_MQTT_SESSION_H
#define KAVREL_GATEWAY_MQTT_SESSION_H

#include "config.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QTimer>

#include <deque>
#include <memory>
#include <utility>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;
typedef struct mqtt5__property mosquitto_property;
QT_BEGIN_NAMESPACE
class QSocketNotifier;
QT_END_NAMESPACE

namespace kgw {

// libmosquitto's set-up for the whole process; the first session does it.
void initMqttLibrary();

// Whether a topic can be published: valid UTF-8 without a control character (U+0001 to
// U+001F, U+007F to U+009F), no wildcard, at most 65,535 bytes. False with the reason.
bool isPublishableTopic(const QByteArray& topic, QString* why);

// A message the broker delivered. With MQTT 5 a request may name where its answer goes
// (responseTopic) and what the answer carries back to tell it apart (correlation).
struct MqttMessage {
    QByteArray topic;
    QByteArray payload;
    bool retained = false;  // a message the broker kept, sent because a subscription was just made
    QByteArray responseTopic;
    QByteArray correlation;
};

class MqttSession : public QObject {
    Q_OBJECT
public:
    // The library's limit of QoS 1 and 2 messages sent and not yet acknowledged.
    static constexpr int maxInFlight = 200;
    // QoS 0: the messages that may wait unread between the gateway and the broker.
    static constexpr int qos0Window = 100;

    // Takes the broker's address, credentials and TLS settings (the password is copied into
    // the library, which needs it for every reconnect; the caller may wipe its own copy).
    MqttSession(const BrokerSettings& broker, const QString& clientId, QObject* parent = nullptr);
    ~MqttSession() override;

    // False when the settings were refused (a TLS file the library would not take).
    bool isValid() const { return error_.isEmpty(); }
    QString error() const { return error_; }

    // What the broker publishes when this session ends without a goodbye (the gateway
    // killed, the machine or the network gone), at the session's QoS. Before open(), or
    // on aboutToConnect() for the next connection.
    void setWill(const QByteArray& topic, const QByteArray& payload, bool retain = true);
    // Patterns subscribed on every connect.
    void subscribe(const QByteArray& pattern);

    // Starts connecting; from then on the session keeps itself connected.
    void open();
    // Says goodbye: what was handed over is written, then the broker is told that the
    // session ends (so the will is not published). Waits at most waitMs.
    void close(int waitMs);
    // Ends the connection with a goodbye (no will) and makes a new one after the back-off.
    void reconnect();

    bool isConnected() const { return phase_ == Phase::Connected; }
    int protocol() const { return protocol_; }  // 4 (MQTT 3.1.1) or 5

    enum class Published {
        Sent,          // handed to the library
        NotConnected,  // the caller keeps it for the next connection
        Refused,       // the library will never take this message (its topic is not valid
                       // UTF-8 or holds a control character, it is larger than the broker
                       // takes, ...): refusal() says why; the session goes on
    };
    // Hands a message to the library. With MQTT 5 and non-empty `correlation`, the message
    // carries it as its correlation data (the answer to a request).
    Published publish(const QByteArray& topic, const QByteArray& payload, bool retain, const QByteArray& correlation = {});
    QString refusal() const { return refusal_; }
    // Writes out what was handed over since the last flush, as few segments as the burst
    // fits in. What is left unwritten (the socket full) goes as the socket takes it.
    void flush();

    // The messages that may be in flight at once: the library's limit, or the broker's
    // receive maximum (MQTT 5) where that is lower, so that none waits inside the library.
    int window() const { return window_; }
    // Messages handed over and not yet acknowledged (QoS 1 and 2), or not yet known to have
    // been read by the broker (QoS 0: an UNSUBSCRIBE sent after them is acknowledged).
    int inFlight() const { return qos_ > 0 ? inFlight_.size() : int(handed_ - confirmed_); }
    // How many messages may be handed over now: what the window has free, and none while
    // the library still holds some that the socket did not take (a value handed over now
    // would wait behind them).
    int room() const;
    int qos() const { return qos_; }

    qint64 connects() const { return connects_; }

signals:
    // Just before each connection attempt (a will for it may be set here).
    void aboutToConnect();
    void connected();
    void disconnected(const QString& reason);
    void message(const kgw::MqttMessage& message);
    // room() opened: messages were acknowledged, or the socket took what waited.
    void delivered();

private:
    static void onConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property* properties);
    static void onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property* properties);
    static void onPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property* properties);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property* properties);
    static void onUnsubscribe(mosquitto*, void* self, int mid, const mosquitto_property* properties);

    enum class Phase { Idle, Connecting, Connected, Waiting, Closed };

    void connectNow();
    void failed(const QString& reason);
    void watchSocket();
    QString libraryError();  // the library's last error line, " (...)", then forgotten
    void watchLibraryErrors(bool on);
    void afterLoop(int rc);
    void readable();
    void writable();
    void write();
    void misc();
    void sendFence();

    mosquitto* mosq_ = nullptr;
    QString error_;
    QString host_;
    int port_ = 0;
    int keepAlive_ = 30;
    int qos_ = 1;
    int protocol_ = 4;
    bool tls_ = false;
    int backoffMinMs_ = 1000, backoffMaxMs_ = 30000, backoffMs_ = 1000;
    Phase phase_ = Phase::Idle;
    QString connackRefusal_;  // why the broker refused the connection that is ending
    QString refusal_;         // why the library refused the last message
    bool reconnecting_ = false;
    int socket_ = -1;
    std::unique_ptr<QSocketNotifier> readNotifier_, writeNotifier_;
    QTimer miscTimer_, retryTimer_, connectTimer_;
    int window_ = maxInFlight;
    QSet<int> inFlight_;     // QoS 1 and 2: the ids not yet acknowledged
    // QoS 0: the messages handed over on this connection, those the broker is known to have
    // read, and the UNSUBSCRIBEs that will tell (each with the count of messages before it).
    qint64 handed_ = 0, confirmed_ = 0, fencedAt_ = 0;
    std::deque<std::pair<int, qint64>> fences_;
    QByteArray fenceFilter_;  // the will's topic, which the session never subscribes
    bool backlog_ = false;     // a flush left messages in the library
    bool inLibrary_ = false;   // inside a call of the library (its callbacks are on the stack)
    bool confirmedNow_ = false;
    int unflushed_ = 0;
    qint64 writes_ = 0;
    QList<QByteArray> patterns_;
    QString lastReason_;
    QString libraryError_;
    qint64 connects_ = 0;
};

}  // namespace kgw

#endif
