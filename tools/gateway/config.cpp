/*
 * Reads the gateway's JSON configuration into a GatewayConfig and checks that its settings fit
 * together. readConfig() loads the file and parseConfig() does the rest: it reads the broker, the
 * payload settings and the links in turn through JsonReader objects that start from one shared
 * list of faults. Reading goes on after a fault, so one run can report several, and a list that is
 * not empty at the end refuses the configuration. The password is held in a Secret, which
 * overwrites its bytes when it is cleared.
 */
#include "config.h"

#include "json_reader.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>
#include <QtCore/QSet>
#include <QtNetwork/QHostAddress>

#include <cmath>
#include <utility>

namespace kgw {

// ---------------------------------------------------------------------------------------
// Secret

Secret& Secret::operator=(Secret&& other) noexcept {
    // Without this test a move onto itself would wipe the bytes before they are taken.
    if (this != &other) {
        clear();
        bytes_ = std::move(other.bytes_);
        set_ = other.set_;
        // The source ends empty and unset, so only one of the two objects answers for the bytes.
        other.bytes_.clear();
        other.set_ = false;
    }
    return *this;
}

void Secret::set(QByteArray bytes) {
    clear();
    bytes_ = std::move(bytes);
    bytes_.detach();  // the only copy, so that clear() wipes it
    // Kept apart from the bytes, so an empty password still counts as set.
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
    for (QChar c : text) {
        const ushort u = c.unicode();
        // The wildcards and separator, and the control characters that no topic may hold.
        if (c == QLatin1Char('/') || c == QLatin1Char('+') || c == QLatin1Char('#') || u < 0x20 || (u >= 0x7F && u <= 0x9F)) return false;
    }
    return true;
}

// Returns an empty string for a usable name, otherwise the reason, worded to follow the name.
// parseConfig() hands this function to readLink() as the rule for link names.
QString topicLevelRule(const QString& name) {
    return isTopicLevel(name) ? QString() : QStringLiteral("cannot name a topic level (no '/', '+', '#' or control character)");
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
    // Noted because the port's default depends on TLS, which is read further down.
    bool portGiven = r.has("port");
    r.integer("port", &out->port, 1, 65535);
    r.text("clientId", &out->clientId);
    r.text("username", &out->username);
    QString usernameEnv, passwordEnv;
    r.text("usernameEnv", &usernameEnv);
    r.text("passwordEnv", &passwordEnv);
    // Presence is noted apart from the text, so that an empty password in the file also counts as
    // given.
    const bool passwordInFile = r.has("password");
    QString password;
    r.text("password", &password, true);
    const bool tlsGiven = r.has("tls");
    JsonReader tls = r.nested("tls");
    // The presence of the object is what turns TLS on; there is no key for it. An empty "tls": {}
    // therefore enables it and then fails for want of a CA.
    if (tlsGiven) {
        out->tls.enabled = true;
        tls.file("caFile", &out->tls.caFile, base);
        tls.file("caPath", &out->tls.caPath, base);
        tls.file("certFile", &out->tls.certFile, base);
        tls.file("keyFile", &out->tls.keyFile, base);
        tls.boolean("verifyHostname", &out->tls.verifyHostname);
        tls.finish();
        // After a fault in reading the object, the two checks that follow in this chain are
        // skipped; they judge by empty fields, which a failed read may have left.
        if (!tls.ok()) {
        } else if (out->tls.caFile.isEmpty() && out->tls.caPath.isEmpty())
            tls.failHere(QStringLiteral("needs a caFile or a caPath, to check the broker's certificate"));
        else if (out->tls.certFile.isEmpty() != out->tls.keyFile.isEmpty())
            tls.failHere(QStringLiteral("give both certFile and keyFile, or neither"));
        // Checked while the configuration is read, so that a wrong path is named here and not
        // first met when connecting.
        for (const QString& f : {out->tls.caFile, out->tls.certFile, out->tls.keyFile})
            if (!f.isEmpty() && !QFileInfo(f).isReadable()) tls.failHere(QStringLiteral("cannot read %1").arg(f));
        if (!out->tls.caPath.isEmpty() && !QFileInfo(out->tls.caPath).isDir())
            tls.failHere(QStringLiteral("caPath %1 is not a folder").arg(out->tls.caPath));
        // A port given in the file stands, even with TLS.
        if (!portGiven) out->port = 8883;
    }
    r.integer("protocol", &out->protocol, 4, 5);
    r.integer("keepAliveSeconds", &out->keepAliveSeconds, 5, 65535);
    r.integer("qos", &out->qos, 0, 2);
    r.integer("reconnectMinSeconds", &out->reconnectMinSeconds, 1, 3600);
    r.integer("reconnectMaxSeconds", &out->reconnectMaxSeconds, 1, 3600);
    r.finish();
    // The checks below compare settings with each other, so they need values that were read well.
    if (!r.ok()) return;
    if (out->reconnectMaxSeconds < out->reconnectMinSeconds)
        r.fail("reconnectMaxSeconds", QStringLiteral("is below reconnectMinSeconds"));
    if (!out->username.isEmpty() && !usernameEnv.isEmpty())
        return r.failHere(QStringLiteral("give username or usernameEnv, not both"));
    if (passwordInFile && !passwordEnv.isEmpty())
        return r.failHere(QStringLiteral("give password or passwordEnv, not both"));
    if (!usernameEnv.isEmpty()) {
        if (!qEnvironmentVariableIsSet(usernameEnv.toLocal8Bit().constData()))
            return r.fail("usernameEnv", QStringLiteral("the environment variable %1 is not set").arg(usernameEnv));
        // From here on the name from the environment is treated like one from the file.
        // environmentNames records the variable's name, not its value.
        out->username = qEnvironmentVariable(usernameEnv.toLocal8Bit().constData());
        out->environmentNames << usernameEnv;
    }
    if (!passwordEnv.isEmpty()) {
        // Read straight into the secret; no QString copy of it is kept.
        const QByteArray name = passwordEnv.toLocal8Bit();
        // qgetenv() gives an empty array both for an unset variable and for an empty one, so this
        // test is what tells them apart.
        if (!qEnvironmentVariableIsSet(name.constData()))
            return r.fail("passwordEnv", QStringLiteral("the environment variable %1 is not set").arg(passwordEnv));
        out->password.set(qgetenv(name.constData()));
        out->environmentNames << passwordEnv;
    } else if (passwordInFile) {
        out->password.set(password.toUtf8());
    }
    // Must come last, as both may have come from the environment. An empty password counts as set
    // and needs a username too.
    if (out->password.isSet() && out->username.isEmpty())
        return r.failHere(QStringLiteral("a password needs a username"));
}

// How the values go out: JSON (with discovery if asked for) or Sparkplug B; and the metrics.
void readPayload(JsonReader& top, GatewayConfig* out) {
    top.choice("payload", &out->payload, {QStringLiteral("json"), QStringLiteral("sparkplug")});
    const bool sparkplug = out->payload == QLatin1String("sparkplug");
    // Pairs each key with the member it fills, so that the three ids share one rule: only with
    // Sparkplug, and each a single topic level, so "site/a" is refused.
    for (auto key : {std::make_pair("groupId", &out->groupId), std::make_pair("edgeNodeId", &out->edgeNodeId),
                     std::make_pair("primaryHostId", &out->primaryHostId)}) {
        if (!top.has(key.first)) continue;
        if (!sparkplug) {
            top.fail(key.first, QStringLiteral("goes with \"payload\": \"sparkplug\""));
            top.text(key.first, key.second);
        } else if (top.text(key.first, key.second) && !isTopicLevel(*key.second)) {
            top.fail(key.first, QStringLiteral("'%1' %2").arg(*key.second, topicLevelRule(*key.second)));
        }
    }
    // Asks only about a key that is absent; one that is present was dealt with in the loop, and an
    // empty text would otherwise be reported twice. primaryHostId may be left out.
    if (sparkplug && out->groupId.isEmpty() && !top.has("groupId")) top.fail("groupId", QStringLiteral("Sparkplug needs a group id"));
    if (sparkplug && out->edgeNodeId.isEmpty() && !top.has("edgeNodeId")) top.fail("edgeNodeId", QStringLiteral("Sparkplug needs an edge node id"));
    QString discovery;
    if (top.choice("discovery", &discovery, {QStringLiteral("homeassistant"), QStringLiteral("none")}) && discovery == QLatin1String("homeassistant")) {
        if (sparkplug) top.fail("discovery", QStringLiteral("goes with JSON payloads (a Sparkplug host learns the metrics from the births)"));
        out->discovery = true;
    }
    if (top.text("discoveryPrefix", &out->discoveryPrefix) && !isPrefix(out->discoveryPrefix))
        top.fail("discoveryPrefix", QStringLiteral("'%1' is no topic prefix").arg(out->discoveryPrefix));
    QString metrics;
    if (top.text("metrics", &metrics) && !metrics.isEmpty()) {
        // The last colon parts the port, because an IPv6 address has colons of its own:
        // "[::1]:9108" splits at 5 into "[::1]" and 9108, and the brackets then come off.
        const int colon = metrics.lastIndexOf(QLatin1Char(':'));
        bool ok = false;
        const int port = colon > 0 ? metrics.mid(colon + 1).toInt(&ok) : 0;
        QString host = metrics.left(colon);
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
        // With no colon, or nothing before it, ok is still false and the text is refused.
        // QHostAddress reads numeric addresses only and looks up no names, so "localhost" is
        // refused as well. Port 0 passes.
        if (!ok || port < 0 || port > 65535 || QHostAddress(host).isNull())
            top.fail("metrics", QStringLiteral("'%1' is no address and port (e.g. 127.0.0.1:9108, [::1]:9108)").arg(metrics));
        out->metricsHost = host;
        out->metricsPort = port;
    }
}

}  // namespace

// On false, *error holds the reason, or one line for each fault collected, and *config may be
// partly filled, so it must not be used.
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
    // The configuration file's own folder, handed on to the readers of file names.
    const QString base = QFileInfo(fileName).absolutePath();
    QStringList faults;
    JsonReader top(doc.object(), QString(), &faults);
    readBroker(top, &config->broker, base);
    if (top.text("prefix", &config->prefix) && !isPrefix(config->prefix))
        top.fail("prefix", QStringLiteral("'%1' is no topic prefix (levels split by '/', none empty, no '+' or '#')").arg(config->prefix));
    top.integer("statsIntervalSeconds", &config->statsIntervalSeconds, 1, 86400);
    top.integer("workerTimeoutSeconds", &config->workerTimeoutSeconds, 2, 3600);
    readPayload(top, config);
    const bool linksGiven = top.has("links");
    const QJsonArray links = top.array("links");
    QSet<QString> names;
    for (int i = 0; i < links.size(); ++i) {
        const QString path = QStringLiteral("links[%1]").arg(i);
        // A bad entry is noted and passed over, so the links after it are still checked under
        // their own index.
        if (!links.at(i).isObject()) {
            faults.append(QStringLiteral("%1: a link is an object").arg(path));
            continue;
        }
        LinkSettings link;
        kbridge::readLink(links.at(i).toObject(), path, base, &topicLevelRule, &link, &faults);
        // The second of two equal names is reported, at its own place in the list. An empty name
        // is not called taken, however often it occurs.
        if (!link.name.isEmpty() && names.contains(link.name)) faults.append(QStringLiteral("%1.name: the name '%2' is taken").arg(path, link.name));
        names.insert(link.name);
        config->links.append(link);
    }
    top.finish();
    if (!linksGiven || links.isEmpty()) top.failHere(QStringLiteral("links: name at least one link"));
    if (!faults.isEmpty()) {
        // Each line carries the file name, so it can be read on its own.
        for (QString& f : faults) f = QStringLiteral("%1: %2").arg(fileName, f);
        *error = faults.join(QLatin1Char('\n'));
        // The password may have been read before another setting failed, and a refused
        // configuration must not keep it.
        config->broker.password.clear();
        return false;
    }
    return true;
}

// If the file cannot be opened, *config stays as it was; once it is open, parseConfig() starts by
// resetting it. The path is passed on to name the file in faults and to find its folder.
bool readConfig(const QString& path, GatewayConfig* config, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    return parseConfig(file.readAll(), path, config, error);
}

}  // namespace kgw
