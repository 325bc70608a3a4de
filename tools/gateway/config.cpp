#include "config.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>
#include <QtCore/QSet>

#include <cmath>
#include <utility>

namespace kgw {

// ---------------------------------------------------------------------------------------
// Secret

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        clear();
        bytes_ = std::move(other.bytes_);
        set_ = other.set_;
        other.bytes_.clear();
        other.set_ = false;
    }
    return *this;
}

void Secret::set(QByteArray bytes) {
    clear();
    bytes_ = std::move(bytes);
    bytes_.detach();  // the only copy, so that clear() wipes it
    set_ = true;
}

void Secret::clear() {
    if (!bytes_.isEmpty()) {
        // volatile: the stores must happen although nothing reads the bytes afterwards.
        volatile char* p = bytes_.data();
        for (int i = 0; i < bytes_.size(); ++i) p[i] = 0;
    }
    bytes_.clear();
    set_ = false;
}

bool isTopicLevel(const QString& text) {
    if (text.isEmpty()) return false;
    for (QChar c : text)
        if (c == QLatin1Char('/') || c == QLatin1Char('+') || c == QLatin1Char('#') || c.unicode() == 0) return false;
    return true;
}

namespace {

bool isPrefix(const QString& text) {
    if (text.isEmpty() || text.startsWith(QLatin1Char('/')) || text.endsWith(QLatin1Char('/'))) return false;
    for (const QString& level : text.split(QLatin1Char('/')))
        if (!isTopicLevel(level)) return false;
    return true;
}

// Walks one JSON object by its key path. The first fault is kept; later calls do nothing,
// so that a caller can read every key and check once at the end.
class Reader {
public:
    Reader(const QJsonObject& object, QString path, QString* error)
        : object_(object), path_(std::move(path)), error_(error) {}

    bool ok() const { return error_->isEmpty(); }
    bool has(const char* key) const { return object_.contains(QLatin1String(key)); }
    QString keyPath(const char* key) const { return where(QLatin1String(key)); }

    void fail(const QString& key, const QString& what) {
        if (ok()) *error_ = QStringLiteral("%1: %2").arg(where(key), what);
    }
    void fail(const char* key, const QString& what) { fail(QLatin1String(key), what); }
    void failHere(const QString& what) {
        if (ok()) *error_ = path_.isEmpty() ? what : QStringLiteral("%1: %2").arg(path_, what);
    }

    void text(const char* key, QString* out, bool allowEmpty = false) {
        const QJsonValue v = take(key);
        if (v.isUndefined() || !ok()) return;
        if (!v.isString()) return fail(key, QStringLiteral("takes a string"));
        if (!allowEmpty && v.toString().isEmpty()) return fail(key, QStringLiteral("is empty"));
        *out = v.toString();
    }

    void integer(const char* key, int* out, qint64 min, qint64 max) {
        const QJsonValue v = take(key);
        if (v.isUndefined() || !ok()) return;
        const double d = v.toDouble();
        if (!v.isDouble() || std::floor(d) != d)
            return fail(key, QStringLiteral("takes a whole number from %1 to %2").arg(min).arg(max));
        if (d < double(min) || d > double(max))
            return fail(key, QStringLiteral("%1 is out of range (%2 to %3)").arg(QString::number(d, 'g', 17)).arg(min).arg(max));
        *out = int(d);
    }

    void boolean(const char* key, bool* out) {
        const QJsonValue v = take(key);
        if (v.isUndefined() || !ok()) return;
        if (!v.isBool()) return fail(key, QStringLiteral("takes true or false"));
        *out = v.toBool();
    }

    void choice(const char* key, QString* out, const QStringList& allowed) {
        QString value;
        text(key, &value);
        if (value.isEmpty() || !ok()) return;
        if (!allowed.contains(value))
            return fail(key, QStringLiteral("'%1' is not one of: %2").arg(value, allowed.join(QStringLiteral(", "))));
        *out = value;
    }

    // A path, relative to `base` unless absolute.
    void file(const char* key, QString* out, const QString& base) {
        QString value;
        text(key, &value);
        if (value.isEmpty() || !ok()) return;
        *out = QFileInfo(value).isAbsolute() ? value : QDir(base).absoluteFilePath(value);
    }

    // A nested object; an empty one when the key is absent.
    QJsonObject object(const char* key) {
        const QJsonValue v = take(key);
        if (v.isUndefined() || !ok()) return {};
        if (!v.isObject()) {
            fail(key, QStringLiteral("takes an object"));
            return {};
        }
        return v.toObject();
    }

    // A reader of a nested object that shares this one's fault.
    Reader nested(const char* key) { return Reader(object(key), keyPath(key), error_); }

    QJsonArray array(const char* key) {
        const QJsonValue v = take(key);
        if (v.isUndefined() || !ok()) return {};
        if (!v.isArray()) {
            fail(key, QStringLiteral("takes a list"));
            return {};
        }
        return v.toArray();
    }

    // Every key read is taken off; what is left was never expected (a misspelt key).
    void finish() {
        if (ok() && !object_.isEmpty())
            failHere(QStringLiteral("unknown key '%1'").arg(object_.begin().key()));
    }

private:
    QJsonValue take(const char* key) {
        const QString k = QLatin1String(key);
        const QJsonValue v = object_.value(k);
        object_.remove(k);
        if (v.isNull()) return QJsonValue(QJsonValue::Undefined);  // null: the default
        return v;
    }
    QString where(const QString& key) const { return path_.isEmpty() ? key : path_ + QLatin1Char('.') + key; }

    QJsonObject object_;
    QString path_;
    QString* error_;
};

bool readTag(const QJsonValue& value, const QString& path, TagSettings* tag, QString* error) {
    if (!value.isObject()) {
        *error = QStringLiteral("%1: a tag is an object with label, area, station, address and count").arg(path);
        return false;
    }
    Reader r(value.toObject(), path, error);
    r.text("label", &tag->label);
    r.integer("area", &tag->area, 0, 17);
    r.integer("station", &tag->station, 0, 255);
    r.integer("address", &tag->address, 0, 65535);
    r.integer("count", &tag->count, 1, 65535);
    r.text("type", &tag->type);
    r.boolean("writable", &tag->writable);
    r.finish();
    if (!r.ok()) return false;
    if (tag->label.isEmpty()) {
        r.failHere(QStringLiteral("a tag needs a label"));
        return false;
    }
    if (!isTopicLevel(tag->label) || tag->label.contains(QLatin1Char('='))) {
        r.fail("label", QStringLiteral("'%1' cannot name a topic level (no '/', '+', '#' or '=')").arg(tag->label));
        return false;
    }
    return true;
}


void readTransport(Reader& link, LinkSettings* out) {
    const bool given = link.has("transport");
    Reader r = link.nested("transport");
    if (!given) return link.failHere(QStringLiteral("a link needs a transport"));
    const bool kind = r.has("kind");
    r.choice("kind", &out->transport, {QStringLiteral("tcp"), QStringLiteral("serial"), QStringLiteral("simulator")});
    r.text("host", &out->host);
    r.integer("port", &out->port, 1, 65535);
    r.integer("connectTimeoutMs", &out->connectTimeoutMs, 1, 600000);
    r.text("device", &out->device);
    r.integer("baud", &out->baud, 1, 4000000);
    r.integer("dataBits", &out->dataBits, 5, 8);
    r.choice("parity", &out->parity, {QStringLiteral("none"), QStringLiteral("even"), QStringLiteral("odd"), QStringLiteral("space"), QStringLiteral("mark")});
    r.choice("stopBits", &out->stopBits, {QStringLiteral("1"), QStringLiteral("1.5"), QStringLiteral("2")});
    r.choice("flowControl", &out->flowControl, {QStringLiteral("none"), QStringLiteral("hardware"), QStringLiteral("software")});
    r.text("faults", &out->simulatorFaults);
    r.integer("tickMs", &out->simulatorTickMs, 0, 3600000);
    r.finish();
    if (!kind) r.failHere(QStringLiteral("needs a kind: tcp, serial or simulator"));
    else if (out->transport == QLatin1String("tcp") && out->port == 0) r.failHere(QStringLiteral("a tcp transport needs a port"));
    else if (out->transport == QLatin1String("serial") && out->device.isEmpty()) r.failHere(QStringLiteral("a serial transport needs a device"));
}

void readDriver(Reader& link, LinkSettings* out, const QString& base) {
    Reader r = link.nested("driver");
    r.choice("format", &out->format, {QStringLiteral("block"), QStringLiteral("descriptor")});
    r.choice("model", &out->model, {QStringLiteral("fixed"), QStringLiteral("addressed")});
    r.integer("station", &out->station, 0, 255);
    r.integer("retryLimit", &out->retryLimit, 0, 1000);
    r.integer("wordsPerRequest", &out->wordsPerRequest, 1, 29);
    r.integer("writeMode", &out->writeMode, 0, 2);
    r.integer("replyTimeoutMs", &out->replyTimeoutMs, 1, 600000);
    r.choice("retryCounting", &out->retryCounting, {QStringLiteral("per request"), QStringLiteral("link-wide")});
    r.boolean("readBeforeBlockWrite", &out->readBeforeBlockWrite);
    r.boolean("echoCheck", &out->echoCheck);
    if (base.isEmpty()) r.text("path", &out->driverPath);
    else r.file("path", &out->driverPath, base);
    r.finish();
}

// A link object. `base` is the folder of the configuration file, for relative paths; empty
// when the object comes from the gateway (paths are absolute then).
void readLink(const QJsonObject& object, const QString& path, const QString& base, LinkSettings* out, QString* error) {
    Reader r(object, path, error);
    out->path = path;
    r.text("name", &out->name);
    readTransport(r, out);
    readDriver(r, out, base);
    r.integer("pollPauseMs", &out->pollPauseMs, 0, 3600000);
    r.integer("reconnectMinMs", &out->reconnectMinMs, 1, 3600000);
    r.integer("reconnectMaxMs", &out->reconnectMaxMs, 1, 3600000);
    QString publish;
    r.choice("publish", &publish, {QStringLiteral("change"), QStringLiteral("pass")});
    if (publish == QLatin1String("pass")) out->publish = LinkSettings::Publish::EveryPass;
    r.boolean("writes", &out->writes);
    const bool tagFile = r.has("tagFile"), tags = r.has("tags");
    if (base.isEmpty()) r.text("tagFile", &out->tagFile);
    else r.file("tagFile", &out->tagFile, base);
    const QJsonArray list = r.array("tags");
    for (int i = 0; i < list.size() && r.ok(); ++i) {
        TagSettings tag;
        if (readTag(list.at(i), r.keyPath("tags") + QStringLiteral("[%1]").arg(i), &tag, error)) out->tags.append(tag);
    }
    r.finish();
    if (!r.ok()) return;
    for (TagSettings& t : out->tags)
        if (t.station < 0) t.station = out->station;
    if (out->name.isEmpty()) return r.failHere(QStringLiteral("a link needs a name"));
    if (!isTopicLevel(out->name))
        return r.fail("name", QStringLiteral("'%1' cannot name a topic level (no '/', '+' or '#')").arg(out->name));
    if (tagFile == tags) return r.failHere(QStringLiteral("give either tags or a tagFile"));
    if (tags && out->tags.isEmpty()) return r.fail("tags", QStringLiteral("name at least one tag"));
    if (out->reconnectMaxMs < out->reconnectMinMs)
        return r.fail("reconnectMaxMs", QStringLiteral("is below reconnectMinMs"));
    QSet<QString> labels;
    for (int i = 0; i < out->tags.size(); ++i) {
        if (labels.contains(out->tags[i].label))
            return r.failHere(QStringLiteral("tags[%1]: the label '%2' is taken").arg(i).arg(out->tags[i].label));
        labels.insert(out->tags[i].label);
    }
}

void readBroker(Reader& top, BrokerSettings* out, const QString& base) {
    const bool given = top.has("broker");
    Reader r = top.nested("broker");
    if (!given) return;
    r.text("host", &out->host);
    bool portGiven = r.has("port");
    r.integer("port", &out->port, 1, 65535);
    r.text("clientId", &out->clientId);
    r.text("username", &out->username);
    QString usernameEnv, passwordEnv;
    r.text("usernameEnv", &usernameEnv);
    r.text("passwordEnv", &passwordEnv);
    const bool passwordInFile = r.has("password");
    QString password;
    r.text("password", &password, true);
    const bool tlsGiven = r.has("tls");
    Reader tls = r.nested("tls");
    if (tlsGiven) {
        out->tls.enabled = true;
        tls.file("caFile", &out->tls.caFile, base);
        tls.file("caPath", &out->tls.caPath, base);
        tls.file("certFile", &out->tls.certFile, base);
        tls.file("keyFile", &out->tls.keyFile, base);
        tls.boolean("verifyHostname", &out->tls.verifyHostname);
        tls.finish();
        if (tls.ok() && out->tls.caFile.isEmpty() && out->tls.caPath.isEmpty())
            tls.failHere(QStringLiteral("needs a caFile or a caPath, to check the broker's certificate"));
        if (tls.ok() && out->tls.certFile.isEmpty() != out->tls.keyFile.isEmpty())
            tls.failHere(QStringLiteral("give both certFile and keyFile, or neither"));
        for (const QString& f : {out->tls.caFile, out->tls.certFile, out->tls.keyFile})
            if (tls.ok() && !f.isEmpty() && !QFileInfo(f).isReadable())
                tls.failHere(QStringLiteral("cannot read %1").arg(f));
        if (tls.ok() && !out->tls.caPath.isEmpty() && !QFileInfo(out->tls.caPath).isDir())
            tls.failHere(QStringLiteral("caPath %1 is not a folder").arg(out->tls.caPath));
        if (!portGiven) out->port = 8883;
    }
    r.integer("keepAliveSeconds", &out->keepAliveSeconds, 5, 65535);
    r.integer("qos", &out->qos, 0, 2);
    r.integer("reconnectMinSeconds", &out->reconnectMinSeconds, 1, 3600);
    r.integer("reconnectMaxSeconds", &out->reconnectMaxSeconds, 1, 3600);
    r.finish();
    if (!r.ok()) return;
    if (out->reconnectMaxSeconds < out->reconnectMinSeconds)
        return r.fail("reconnectMaxSeconds", QStringLiteral("is below reconnectMinSeconds"));
    if (!out->username.isEmpty() && !usernameEnv.isEmpty())
        return r.failHere(QStringLiteral("give username or usernameEnv, not both"));
    if (passwordInFile && !passwordEnv.isEmpty())
        return r.failHere(QStringLiteral("give password or passwordEnv, not both"));
    if (!usernameEnv.isEmpty()) {
        if (!qEnvironmentVariableIsSet(usernameEnv.toLocal8Bit().constData()))
            return r.fail("usernameEnv", QStringLiteral("the environment variable %1 is not set").arg(usernameEnv));
        out->username = qEnvironmentVariable(usernameEnv.toLocal8Bit().constData());
        out->environmentNames << usernameEnv;
    }
    if (!passwordEnv.isEmpty()) {
        // Read straight into the secret; no QString copy of it is kept.
        const QByteArray name = passwordEnv.toLocal8Bit();
        if (!qEnvironmentVariableIsSet(name.constData()))
            return r.fail("passwordEnv", QStringLiteral("the environment variable %1 is not set").arg(passwordEnv));
        out->password.set(qgetenv(name.constData()));
        out->environmentNames << passwordEnv;
    } else if (passwordInFile) {
        out->password.set(password.toUtf8());
    }
    if (out->password.isSet() && out->username.isEmpty())
        return r.failHere(QStringLiteral("a password needs a username"));
}

}  // namespace

bool parseConfig(const QByteArray& text, const QString& fileName, GatewayConfig* config, QString* error) {
    *config = GatewayConfig();
    config->file = fileName;
    error->clear();
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &parse);
    if (parse.error != QJsonParseError::NoError) {
        const QByteArray before = text.left(parse.offset);
        const int line = before.count('\n') + 1;
        const int column = parse.offset - (before.lastIndexOf('\n') + 1) + 1;
        *error = QStringLiteral("%1:%2:%3: %4").arg(fileName).arg(line).arg(column).arg(parse.errorString());
        return false;
    }
    if (!doc.isObject()) {
        *error = QStringLiteral("%1: the configuration is a JSON object").arg(fileName);
        return false;
    }
    const QString base = QFileInfo(fileName).absolutePath();
    QString fault;
    Reader top(doc.object(), QString(), &fault);
    readBroker(top, &config->broker, base);
    top.text("prefix", &config->prefix);
    top.integer("statsIntervalSeconds", &config->statsIntervalSeconds, 1, 86400);
    top.integer("workerTimeoutSeconds", &config->workerTimeoutSeconds, 2, 3600);
    const bool linksGiven = top.has("links");
    const QJsonArray links = top.array("links");
    for (int i = 0; i < links.size() && top.ok(); ++i) {
        const QString path = QStringLiteral("links[%1]").arg(i);
        if (!links.at(i).isObject()) {
            top.failHere(QStringLiteral("%1: a link is an object").arg(path));
            break;
        }
        LinkSettings link;
        readLink(links.at(i).toObject(), path, base, &link, &fault);
        config->links.append(link);
    }
    top.finish();
    if (top.ok() && !isPrefix(config->prefix))
        top.fail("prefix", QStringLiteral("'%1' is no topic prefix (levels split by '/', none empty, no '+' or '#')").arg(config->prefix));
    if (top.ok() && (!linksGiven || config->links.isEmpty())) top.failHere(QStringLiteral("links: name at least one link"));
    QSet<QString> names;
    for (const LinkSettings& link : config->links) {
        if (!top.ok()) break;
        if (names.contains(link.name)) top.failHere(QStringLiteral("%1.name: the name '%2' is taken").arg(link.path, link.name));
        names.insert(link.name);
    }
    if (!top.ok()) {
        *error = QStringLiteral("%1: %2").arg(fileName, fault);
        config->broker.password.clear();
        return false;
    }
    return true;
}

bool readConfig(const QString& path, GatewayConfig* config, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    return parseConfig(file.readAll(), path, config, error);
}

QJsonObject linkToJson(const LinkSettings& link) {
    QJsonObject transport{{QStringLiteral("kind"), link.transport}};
    if (link.transport == QLatin1String("tcp")) {
        transport[QStringLiteral("host")] = link.host;
        transport[QStringLiteral("port")] = link.port;
        transport[QStringLiteral("connectTimeoutMs")] = link.connectTimeoutMs;
    } else if (link.transport == QLatin1String("serial")) {
        transport[QStringLiteral("device")] = link.device;
        transport[QStringLiteral("baud")] = link.baud;
        transport[QStringLiteral("dataBits")] = link.dataBits;
        transport[QStringLiteral("parity")] = link.parity;
        transport[QStringLiteral("stopBits")] = link.stopBits;
        transport[QStringLiteral("flowControl")] = link.flowControl;
    } else {
        if (!link.simulatorFaults.isEmpty()) transport[QStringLiteral("faults")] = link.simulatorFaults;
        transport[QStringLiteral("tickMs")] = link.simulatorTickMs;
    }
    QJsonObject driver{
        {QStringLiteral("format"), link.format},
        {QStringLiteral("model"), link.model},
        {QStringLiteral("station"), link.station},
        {QStringLiteral("retryLimit"), link.retryLimit},
        {QStringLiteral("wordsPerRequest"), link.wordsPerRequest},
        {QStringLiteral("writeMode"), link.writeMode},
        {QStringLiteral("replyTimeoutMs"), link.replyTimeoutMs},
        {QStringLiteral("retryCounting"), link.retryCounting},
        {QStringLiteral("readBeforeBlockWrite"), link.readBeforeBlockWrite},
        {QStringLiteral("echoCheck"), link.echoCheck},
    };
    if (!link.driverPath.isEmpty()) driver[QStringLiteral("path")] = link.driverPath;
    QJsonArray tags;
    for (const TagSettings& t : link.tags) {
        QJsonObject tag{{QStringLiteral("label"), t.label},     {QStringLiteral("area"), t.area},
                        {QStringLiteral("station"), t.station}, {QStringLiteral("address"), t.address},
                        {QStringLiteral("count"), t.count},     {QStringLiteral("writable"), t.writable}};
        if (!t.type.isEmpty()) tag[QStringLiteral("type")] = t.type;
        tags.append(tag);
    }
    return QJsonObject{
        {QStringLiteral("name"), link.name},
        {QStringLiteral("transport"), transport},
        {QStringLiteral("driver"), driver},
        {QStringLiteral("pollPauseMs"), link.pollPauseMs},
        {QStringLiteral("reconnectMinMs"), link.reconnectMinMs},
        {QStringLiteral("reconnectMaxMs"), link.reconnectMaxMs},
        {QStringLiteral("publish"), link.publish == LinkSettings::Publish::EveryPass ? QStringLiteral("pass") : QStringLiteral("change")},
        {QStringLiteral("writes"), link.writes},
        {QStringLiteral("tags"), tags},
    };
}

bool linkFromJson(const QJsonObject& object, LinkSettings* link, QString* error) {
    *link = LinkSettings();
    error->clear();
    readLink(object, QStringLiteral("link"), QString(), link, error);
    return error->isEmpty();
}

}  // namespace kgw
