// kavrel-gateway's configuration file: the broker, the topic prefix and the links, read from
// one JSON file with Qt's parser. Every fault is reported with the file, the line and column
// (syntax) or the key path (content), e.g. "plant.json: links[1].transport.port: 70000 is
// not a port number (1 to 65535)".
#ifndef KAVREL_GATEWAY_CONFIG_H
#define KAVREL_GATEWAY_CONFIG_H

#include "bridge_settings.h"
#include "log_line.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

namespace kgw {

using kbridge::LinkSettings;
using kbridge::TagSettings;
using kbridge::logLine;

// A secret kept only as long as it is needed: its bytes are overwritten when it is cleared
// or destroyed, and it has no text form that could reach a log.
class Secret {
public:
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    Secret& operator=(Secret&& other) noexcept;
    ~Secret() { clear(); }

    void set(QByteArray bytes);
    void clear();
    bool isSet() const { return set_; }
    // NUL-terminated, or null when not set; valid until the next change.
    const char* data() const { return set_ ? bytes_.constData() : nullptr; }

private:
    QByteArray bytes_;
    bool set_ = false;
};

struct TlsSettings {
    bool enabled = false;
    QString caFile;    // the certificate authorities that sign the broker's certificate
    QString caPath;    // or a folder of them
    QString certFile;  // the gateway's own certificate and key, for brokers that ask for one
    QString keyFile;
    bool verifyHostname = true;
};

struct BrokerSettings {
    QString host = QStringLiteral("127.0.0.1");
    int port = 1883;  // 8883 is the default with TLS
    QString clientId = QStringLiteral("kavrel-gateway");  // each link's session adds "/<link>"
    QString username;
    Secret password;
    QStringList environmentNames;  // the variables the credentials were read from
    TlsSettings tls;
    int protocol = 4;  // the MQTT protocol level: 4 (MQTT 3.1.1) or 5
    int keepAliveSeconds = 30;
    int qos = 1;
    int reconnectMinSeconds = 1;  // first wait after a lost connection, doubled up to the max
    int reconnectMaxSeconds = 30;
};

struct GatewayConfig {
    QString file;
    BrokerSettings broker;
    QString prefix = QStringLiteral("kavrel");
    int statsIntervalSeconds = 5;
    int workerTimeoutSeconds = 10;  // a link worker silent this long hangs: it is restarted
    QString payload = QStringLiteral("json");  // json, sparkplug
    QString groupId, edgeNodeId;               // Sparkplug: the gateway is this edge node
    QString primaryHostId;                     // Sparkplug: births wait until this host is online
    bool discovery = false;                    // Home Assistant's MQTT discovery (JSON payloads)
    QString discoveryPrefix = QStringLiteral("homeassistant");
    QString metricsHost;  // Prometheus text on http://host:port/metrics; empty: none
    int metricsPort = 0;
    QVector<LinkSettings> links;
};

// Reads and checks the whole file. The password (from the file or from the environment
// variable that `passwordEnv` names) goes into config->broker.password only. The tags of a
// tag file are not read here (the host library's reader does that, see loadTags).
bool readConfig(const QString& path, GatewayConfig* config, QString* error);
bool parseConfig(const QByteArray& text, const QString& fileName, GatewayConfig* config, QString* error);

// Topic levels: a prefix may hold '/', link names and labels may not; none holds '+', '#'
// or a control character (U+0000 to U+001F, U+007F to U+009F), and none is empty.
bool isTopicLevel(const QString& text);
// The rule for link names and labels: empty when `name` is a topic level, else why not.
QString topicLevelRule(const QString& name);

}  // namespace kgw

#endif
