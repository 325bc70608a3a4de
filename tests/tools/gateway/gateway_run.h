// The built kavrel-gateway run as a process with a configuration of the test's own, and
// simulated controllers in the test's process, each on a loopback port of its own.
#ifndef KAVREL_TESTS_GATEWAY_RUN_H
#define KAVREL_TESTS_GATEWAY_RUN_H

#include "broker.h"
#include "sim_servers.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <memory>

namespace gwtest {

// A controller simulator on its own thread; stop() and start() again keep the port.
class Controller {
public:
    explicit Controller(const QVector<int>& stations = {1, 2}, int tickMs = 0) : sim_(stations), tickMs_(tickMs) {}
    ~Controller() { stop(); }
    bool start() {
        kavsim::SimServerThread::Link link;
        link.tcpPort = port_;
        link.tickMs = tickMs_;
        thread_.reset(new kavsim::SimServerThread(sim_, link));
        QString error;
        if (!thread_->startServing(&error)) return false;
        port_ = thread_->port();
        return true;
    }
    void stop() { thread_.reset(); }
    quint16 port() const { return port_; }
    kavsim::Simulator& sim() { return sim_; }

private:
    kavsim::Simulator sim_;
    int tickMs_;
    quint16 port_ = 0;
    std::unique_ptr<kavsim::SimServerThread> thread_;
};

// A link of the configuration: descriptor frames, the addressed model, a short time-out
// and quick reconnects, so that the tests take seconds.
QJsonObject tcpLink(const QString& name, quint16 port, const QJsonArray& tags);
QJsonObject tag(const QString& label, int area, int station, int address, int count = 1, const QString& type = QString());

class Gateway {
public:
    ~Gateway();
    // Writes the configuration (a broker on `brokerPort`, prefix "test", the links) and starts
    // the gateway. `broker` adds or replaces keys of the broker object; `top` keys of the
    // whole file.
    bool start(quint16 brokerPort, const QJsonArray& links, const QJsonObject& broker = {},
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(), const QJsonObject& top = {});
    // Runs the gateway on a file as it is, to its end (bad configurations).
    static int runToEnd(const QStringList& args, QString* output);

    void terminate();  // SIGTERM, and waits for the end
    void kill();       // SIGKILL
    qint64 pid() const { return process_ ? process_->processId() : 0; }
    // After terminate(): 0 for a clean end.
    int exitCode() const { return process_ && process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1; }
    // The link workers: the gateway's child processes (of one link when named).
    QVector<qint64> workers(const QString& link = QString()) const;
    QString output();  // what it said on its error output so far
    QString folder() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
};

}  // namespace gwtest

#endif
