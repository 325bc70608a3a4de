// kavrel-gateway's configuration file: the broker, the topic prefix and the links, read from
// one JSON file with Qt's parser. Every fault is reported with the file, the line and column
// (syntax) or the key path (content), e.g. "plant.json: links[1].transport.port: 70000 is
// not a port number (1 to 65535)".
#ifndef KAVREL_GATEWAY_CONFIG_H
#define KAVREL_GATEWAY_CONFIG_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

namespace kgw {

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
    int keepAliveSeconds = 30;
    int qos = 1;
    int reconnectMinSeconds = 1;  // first wait after a lost connection, doubled up to the max
    int reconnectMaxSeconds = 30;
};

// One tag as the gateway publishes it.
struct TagSettings {
    QString label;
    int area = 0;
    int station = -1;     // -1: the link's station
    int address = 0;
    int count = 1;
    QString type;         // empty: the area's own (bit or u16)
    bool writable = true; // false: /set is refused although the area could be written
    int line = 0;         // in its tag file; 0 inline
};

struct LinkSettings {
    QString name;
    QString path;  // where in the file: "links[0]"

    // The transport: "tcp" (host, port), "serial" (device and line settings) or
    // "simulator" (in the link's own process, for trials).
    QString transport = QStringLiteral("tcp");
    QString host = QStringLiteral("127.0.0.1");
    int port = 0;
    int connectTimeoutMs = 5000;
    QString device;
    int baud = 9600;
    int dataBits = 8;
    QString parity = QStringLiteral("none");        // none, even, odd, space, mark
    QString stopBits = QStringLiteral("1");         // 1, 1.5, 2
    QString flowControl = QStringLiteral("none");   // none, hardware, software
    QString simulatorFaults;
    int simulatorTickMs = 100;

    // The driver's settings.
    QString format = QStringLiteral("block");  // block, descriptor
    QString model = QStringLiteral("fixed");   // fixed, addressed
    int station = 1;
    int retryLimit = 2;
    int wordsPerRequest = 29;
    int writeMode = 2;
    int replyTimeoutMs = 300;
    QString retryCounting = QStringLiteral("per request");  // per request, link-wide
    bool readBeforeBlockWrite = true;
    bool echoCheck = true;
    QString driverPath;  // the driver file; empty: the one beside the gateway

    int pollPauseMs = 100;
    int reconnectMinMs = 100;
    int reconnectMaxMs = 5000;

    enum class Publish { OnChange, EveryPass };
    Publish publish = Publish::OnChange;
    bool writes = true;  // false: every /set of this link is refused

    QString tagFile;  // absolute; empty when the tags are inline
    QVector<TagSettings> tags;  // inline ones, or (after loading) those of the tag file
};

struct GatewayConfig {
    QString file;
    BrokerSettings broker;
    QString prefix = QStringLiteral("kavrel");
    int statsIntervalSeconds = 5;
    int workerTimeoutSeconds = 10;  // a link worker silent this long hangs: it is restarted
    QVector<LinkSettings> links;
};

// Reads and checks the whole file. The password (from the file or from the environment
// variable that `passwordEnv` names) goes into config->broker.password only. The tags of a
// tag file are not read here (the host library's reader does that, see loadTags).
bool readConfig(const QString& path, GatewayConfig* config, QString* error);
bool parseConfig(const QByteArray& text, const QString& fileName, GatewayConfig* config, QString* error);

// One link as a JSON object with its tags inline, for a link worker; and back, with the
// same checks as the file's. The object never holds anything of the broker.
QJsonObject linkToJson(const LinkSettings& link);
bool linkFromJson(const QJsonObject& object, LinkSettings* link, QString* error);

// Topic levels: a prefix may hold '/', link names and labels may not; none holds '+', '#'
// or a NUL, and none is empty.
bool isTopicLevel(const QString& text);

}  // namespace kgw

#endif
