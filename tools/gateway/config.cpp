#include "config.h"

#include "json_reader.h"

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

QString topicLevelRule(const QString& name) {
    return isTopicLevel(name) ? QString() : QStringLiteral("cannot name a topic level (no '/', '+' or '#')");
}

namespace {

using kbridge::JsonReader;

bool isPrefix(const QString& text) {
    if (text.isEmpty() || text.startsWith(QLatin1Char('/')) || text.endsWith(QLatin1Char('/'))) return false;
    for (const QString& level : text.split(QLatin1Char('/')))
        if (!isTopicLevel(level)) return false;
    return true;
}

void readBroker(JsonReader& top, BrokerSettings* out, const QString& base) {
    const bool given = top.has("broker");
    JsonReader r = top.nested("broker");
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
    JsonReader tls = r.nested("tls");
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
    JsonReader top(doc.object(), QString(), &fault);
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
        kbridge::readLink(links.at(i).toObject(), path, base, &topicLevelRule, &link, &fault);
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

}  // namespace kgw
