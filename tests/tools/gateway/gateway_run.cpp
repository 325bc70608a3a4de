/*
 * Writes a configuration for the gateway program and runs that program as a child process, for
 * tests that watch it from outside. The link and tag helpers build the JSON that start() merges
 * over defaults, saves in the object's temporary folder and hands to the program as its one
 * argument. The child's error output goes to a log in the same folder, which output() reads back
 * even while the process runs. Stopping waits for the process to end, with a time limit, so that
 * its exit status can be asked next. Workers are found through /proc, which ties this to Linux.
 */
#include "gateway_run.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>

#include <csignal>

namespace gwtest {

QJsonObject tag(const QString& label, int area, int station, int address, int count, const QString& type) {
    QJsonObject t{{QStringLiteral("label"), label},
                  {QStringLiteral("area"), area},
                  {QStringLiteral("station"), station},
                  {QStringLiteral("address"), address},
                  {QStringLiteral("count"), count}};
    // Without a type the key is left out altogether, so the configuration parser sees an untyped
    // tag and not an empty type name.
    if (!type.isEmpty()) t[QStringLiteral("type")] = type;
    return t;
}

QJsonObject tcpLink(const QString& name, quint16 port, const QJsonArray& tags) {
    return QJsonObject{
        {QStringLiteral("name"), name},
        {QStringLiteral("transport"), QJsonObject{{QStringLiteral("kind"), QStringLiteral("tcp")}, {QStringLiteral("port"), port}}},
        {QStringLiteral("driver"), QJsonObject{{QStringLiteral("format"), QStringLiteral("descriptor")},
                                               {QStringLiteral("model"), QStringLiteral("addressed")},
                                               {QStringLiteral("replyTimeoutMs"), 200}}},
        {QStringLiteral("pollPauseMs"), 20},
        {QStringLiteral("reconnectMinMs"), 100},
        {QStringLiteral("reconnectMaxMs"), 200},
        {QStringLiteral("tags"), tags},
    };
}

// Covers a test that returned early with the gateway still running. The members go afterwards in
// reverse order, process_ before dir_, so the folder is removed once the child is dead.
Gateway::~Gateway() {
    if (process_ && process_->state() != QProcess::NotRunning) kill();
}

bool Gateway::start(quint16 brokerPort, const QJsonArray& links, const QJsonObject& broker, const QProcessEnvironment& environment,
                    const QJsonObject& top) {
    QJsonObject b{{QStringLiteral("port"), brokerPort},
                  {QStringLiteral("clientId"), QStringLiteral("gw")},
                  {QStringLiteral("keepAliveSeconds"), 5},
                  {QStringLiteral("reconnectMinSeconds"), 1},
                  {QStringLiteral("reconnectMaxSeconds"), 1}};
    // Applied after the defaults, so a key given by the test wins: {"qos": 0} is added, while a
    // "port" would replace brokerPort.
    for (auto it = broker.begin(); it != broker.end(); ++it) b[it.key()] = it.value();
    QJsonObject config{{QStringLiteral("broker"), b},
                       {QStringLiteral("prefix"), QStringLiteral("test")},
                       {QStringLiteral("statsIntervalSeconds"), 1},
                       {QStringLiteral("links"), links}};
    // The merge is one level deep: a "broker" key in `top` would replace the whole object built
    // above.
    for (auto it = top.begin(); it != top.end(); ++it) config[it.key()] = it.value();
    const QString path = dir_.filePath(QStringLiteral("gateway.json"));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(QJsonDocument(config).toJson());
    f.close();
    process_.reset(new QProcess);
    process_->setProcessEnvironment(environment);
    process_->setStandardErrorFile(dir_.filePath(QStringLiteral("gateway.log")));
    process_->start(QStringLiteral(KAVREL_GATEWAY), {path});
    return process_->waitForStarted(5000);
}

int Gateway::runToEnd(const QStringList& args, QString* output) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(KAVREL_GATEWAY), args);
    // Also false when the program could not be started. Either way the result is -1 and *output
    // keeps what it held.
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    *output = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

void Gateway::terminate() {
    if (!process_) return;
    ::kill(pid_t(process_->processId()), SIGTERM);
    process_->waitForFinished(10000);
}

void Gateway::kill() {
    if (!process_) return;
    process_->kill();
    process_->waitForFinished(5000);
}

QVector<qint64> Gateway::workers(const QString& link) const {
    QVector<qint64> out;
    if (!process_) return out;
    // The kernel lists here the children started by the main thread, whose thread id equals the
    // process id. The ids are separated by spaces with one at the end, hence the skip of empty
    // parts below.
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(process_->processId()));
    if (!children.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& pid : children.readAll().split(' ')) {
        if (pid.trimmed().isEmpty()) continue;
        // A child that has already ended has an empty command line; value(2) then gives an empty
        // array, which matches no named link.
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(QString::fromLatin1(pid.trimmed())));
        cmdline.open(QIODevice::ReadOnly);
        // "kavrel-gateway\0--link-worker\0<link>\0"
        if (link.isEmpty() || cmdline.readAll().split('\0').value(2) == link.toUtf8()) out.append(pid.trimmed().toLongLong());
    }
    return out;
}

QString Gateway::output() {
    QFile log(dir_.filePath(QStringLiteral("gateway.log")));
    log.open(QIODevice::ReadOnly);
    return QString::fromUtf8(log.readAll());
}

}  // namespace gwtest
