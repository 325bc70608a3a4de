// The bridge's side of one link worker: starts it (the bridge's own program with the
// worker switch), hands it its link, reads what it tells, and restarts it with a back-off
// when it ends or stops answering. Credentials never reach a worker: it gets its link only,
// and an environment of the bridge's choosing (kavrel-gateway leaves out the variables
// that held the broker's credentials).
#ifndef KAVREL_BRIDGE_LINK_PROCESS_H
#define KAVREL_BRIDGE_LINK_PROCESS_H

#include "bridge_settings.h"
#include "worker_protocol.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QObject>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QTimer>

#include <memory>

namespace kbridge {

class LinkProcess : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString program;             // the bridge's own file
        QProcessEnvironment environment;
        int statsIntervalMs = 1000;  // the worker's beat
        int silenceLimitMs = 10000;  // no line for this long: the worker hangs
        int restartMinMs = 500;      // after an end: first wait, doubled up to
        int restartMaxMs = 30000;
        int stableMs = 60000;        // a worker that ran this long starts the back-off anew
    };

    LinkProcess(const LinkSettings& link, const Options& options, QObject* parent = nullptr);
    ~LinkProcess() override;

    void start();
    // Asks the worker to stop (end of its input) and waits at most waitMs before it is killed.
    void stop(int waitMs);

    bool isReady() const { return ready_; }
    qint64 pid() const;
    qint64 restarts() const { return restarts_; }

    // Asks for the next values line.
    void more();
    // Queues a write in the worker; false when no worker runs.
    // `deadlineMs`: how long it may wait to go out (0: for ever).
    bool write(qint64 request, const QString& label, const QByteArray& raw, int deadlineMs);

signals:
    void ready();
    void state(const QString& state, const QString& reason);
    // Tags whose value, status or quality changed (worker_protocol.h has the fields), `t` ms
    // since the epoch; `superseded` older changes merged into these; `pass` a pass ended.
    // Then more().
    void values(const kbridge::ValuesLine& values);
    void report(const QJsonObject& report);
    void statistics(const QJsonObject& statistics);
    // The worker ended (or was ended); `restartInMs` from now the next one starts.
    void ended(const QString& reason, int restartInMs);

private:
    void launch();
    void readOutput();
    void readErrors();
    void handle(const QByteArray& line);
    void finished(int code, QProcess::ExitStatus status);
    void silence();

    LinkSettings link_;
    Options options_;
    std::unique_ptr<QProcess> process_;
    LineReader reader_;
    QByteArray errors_;
    QString fatal_;
    QString endReason_;
    QTimer restartTimer_, silenceTimer_;
    QElapsedTimer runTime_;
    int backoffMs_;
    bool ready_ = false, stopping_ = false;
    qint64 restarts_ = 0;
};

}  // namespace kbridge

#endif
