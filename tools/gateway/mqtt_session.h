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

#include <memory>

struct mosquitto;
struct mosquitto_message;
QT_BEGIN_NAMESPACE
class QSocketNotifier;
QT_END_NAMESPACE

namespace kgw {

// libmosquitto's set-up for the whole process; the first session does it.
void initMqttLibrary();

class MqttSession : public QObject {
    Q_OBJECT
public:
    // Takes the broker's address, credentials and TLS settings (the password is copied into
    // the library, which needs it for every reconnect; the caller may wipe its own copy).
    MqttSession(const BrokerSettings& broker, const QString& clientId, QObject* parent = nullptr);
    ~MqttSession() override;

    // False when the settings were refused (a TLS file the library would not take).
    bool isValid() const { return error_.isEmpty(); }
    QString error() const { return error_; }

    // What the broker publishes, retained, when this session ends without a goodbye (the
    // gateway killed, the machine or the network gone). Before open().
    void setWill(const QByteArray& topic, const QByteArray& payload);
    // Patterns subscribed on every connect.
    void subscribe(const QByteArray& pattern);

    // Starts connecting; from then on the session keeps itself connected.
    void open();
    // Says goodbye: what was handed over is written, then the broker is told that the
    // session ends (so the will is not published). Waits at most waitMs.
    void close(int waitMs);

    bool isConnected() const { return phase_ == Phase::Connected; }
    // Hands a message to the library. False when not connected or refused; the caller keeps
    // what it could not send.
    bool publish(const QByteArray& topic, const QByteArray& payload, bool retain);
    // While corked, the messages handed over leave in full segments rather than one each;
    // uncorking sends what waits at once. For a burst of messages.
    void setCorked(bool corked);
    // Messages handed over and not yet written (QoS 0) or acknowledged (QoS 1 and 2).
    int inFlight() const { return inFlight_.size(); }
    int qos() const { return qos_; }

    qint64 connects() const { return connects_; }

signals:
    void connected();
    void disconnected(const QString& reason);
    // `retained`: a message the broker kept, sent because a subscription was just made.
    void message(const QByteArray& topic, const QByteArray& payload, bool retained);
    // inFlight() went down.
    void delivered();

private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);

    enum class Phase { Idle, Connecting, Connected, Waiting, Closed };

    void connectNow();
    void failed(const QString& reason);
    void watchSocket();
    QString libraryError();  // the library's last error line, " (...)", then forgotten
    void watchLibraryErrors(bool on);
    void afterLoop(int rc);
    void readable();
    void writable();
    void misc();

    mosquitto* mosq_ = nullptr;
    QString error_;
    QString host_;
    int port_ = 0;
    int keepAlive_ = 30;
    int qos_ = 1;
    bool tls_ = false;
    int backoffMinMs_ = 1000, backoffMaxMs_ = 30000, backoffMs_ = 1000;
    Phase phase_ = Phase::Idle;
    QString refusal_;  // why the broker refused the connection that is ending
    int socket_ = -1;
    std::unique_ptr<QSocketNotifier> readNotifier_, writeNotifier_;
    QTimer miscTimer_, retryTimer_, connectTimer_;
    QSet<int> inFlight_;
    bool publishing_ = false;
    int writtenAtOnce_ = -1;
    bool deliveredInside_ = false;  // a delivery came inside publish(), told after it
    QList<QByteArray> patterns_;
    QString lastReason_;
    QString libraryError_;
    qint64 connects_ = 0;
};

}  // namespace kgw

#endif
