/*
 * Runs one worker process and talks with it in lines over its standard input and output. launch()
 * starts the process and hands it the link, readOutput() cuts what comes back into lines, and
 * handle() turns them into signals. An end that stop() did not cause, be it an exit, a failed
 * start, a long silence or an overlong line, comes to finished(), which sets the timer for the
 * next launch(). stop() cuts the process's signals first, so that the end it causes starts nothing
 * anew.
 */
#include "link_process.h"

#include "log_line.h"

#include <QtCore/QJsonDocument>

namespace kbridge {

LinkProcess::LinkProcess(const LinkSettings& link, const Options& options, QObject* parent)
    : QObject(parent), link_(link), options_(options), backoffMs_(options.restartMinMs) {
    restartTimer_.setSingleShot(true);
    connect(&restartTimer_, &QTimer::timeout, this, &LinkProcess::launch);
    silenceTimer_.setSingleShot(true);
    connect(&silenceTimer_, &QTimer::timeout, this, &LinkProcess::silence);
}

// Waits 0 ms, so a worker still running is killed; call stop() with a wait before this to let it
// end its link.
LinkProcess::~LinkProcess() { stop(0); }

qint64 LinkProcess::pid() const { return process_ ? process_->processId() : 0; }

void LinkProcess::start() {
    stopping_ = false;
    launch();
}

void LinkProcess::launch() {
    if (stopping_) return;
    ready_ = false;
    fatal_.clear();
    endReason_.clear();
    // A partial line of the ended worker must not join the first line of the next one.
    reader_ = LineReader();
    process_.reset(new QProcess);
    process_->setProcessEnvironment(options_.environment);
    connect(process_.get(), &QProcess::readyReadStandardOutput, this, &LinkProcess::readOutput);
    connect(process_.get(), &QProcess::readyReadStandardError, this, &LinkProcess::readErrors);
    connect(process_.get(), QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, &LinkProcess::finished);
    // QProcess emits no finished signal for a program that cannot start, so that end is passed on
    // by hand. A crash has its own finished signal and is not taken here.
    connect(process_.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) finished(-1, QProcess::CrashExit);
    });
    runTime_.start();
    // The link's name on the command line tells an operator which worker serves which link.
    process_->start(options_.program, {QString::fromLatin1(workerSwitch), link_.name});
    process_->write(encodeLine({{QStringLiteral("start"), linkToJson(link_)}, {QStringLiteral("statsIntervalMs"), options_.statsIntervalMs}}));
    silenceTimer_.start(options_.silenceLimitMs);
}

void LinkProcess::stop(int waitMs) {
    stopping_ = true;
    restartTimer_.stop();
    silenceTimer_.stop();
    if (!process_) return;
    process_->disconnect(this);
    if (process_->state() != QProcess::NotRunning) {
        // The worker reads the end of its input as the request to stop. It may then take up to
        // 10000 ms to end its link, so a shorter waitMs can kill it before that is done.
        process_->closeWriteChannel();
        if (!process_->waitForFinished(waitMs)) {
            process_->kill();
            process_->waitForFinished(2000);
        }
    }
    process_.reset();
    ready_ = false;
}

void LinkProcess::more() {
    if (process_) process_->write(encodeLine({{QStringLiteral("more"), true}}));
}

// True means only that the line was queued to a ready worker; how the write went comes later as a
// report with the same request number. The bytes travel as hex, so 0x12 0xAB goes out as "12ab".
bool LinkProcess::write(qint64 request, const QString& label, const QByteArray& raw, int deadlineMs) {
    if (!process_ || !ready_) return false;
    process_->write(encodeLine({{QStringLiteral("write"), QJsonObject{{QStringLiteral("request"), request},
                                                                       {QStringLiteral("label"), label},
                                                                       {QStringLiteral("raw"), QString::fromLatin1(raw.toHex())},
                                                                       {QStringLiteral("deadlineMs"), deadlineMs}}}}));
    return true;
}

void LinkProcess::readOutput() {
    reader_.append(process_->readAllStandardOutput());
    QByteArray line;
    while (reader_.next(&line)) handle(line);
    if (reader_.overflowed()) {
        // Set before the kill: finished() prefers this reason to the crash that a kill looks like.
        endReason_ = QStringLiteral("the link worker sent a line beyond the limit");
        process_->kill();
    }
}

void LinkProcess::readErrors() {
    // What the worker says on its error output goes to the bridge's, line by line.
    errors_ += process_->readAllStandardError();
    // Text after the last newline stays in errors_ until the rest of its line arrives.
    for (int end; (end = errors_.indexOf('\n')) >= 0;) {
        logLine(QStringLiteral("link %1: %2").arg(link_.name, QString::fromUtf8(errors_.left(end))));
        errors_.remove(0, end + 1);
    }
}

void LinkProcess::handle(const QByteArray& line) {
    silenceTimer_.start(options_.silenceLimitMs);
    // The lines that come most, read without a JSON parser.
    ValuesLine v;
    if (decodeValues(line, &v)) {
        emit values(v);
        return;
    }
    const QJsonObject m = QJsonDocument::fromJson(line).object();
    if (m.isEmpty()) return;
    const auto key = [&m](const char* k) { return m.value(QLatin1String(k)); };
    if (m.contains(QLatin1String("report"))) {
        emit report(key("report").toObject());
    } else if (m.contains(QLatin1String("stats"))) {
        emit statistics(key("stats").toObject());
    } else if (m.contains(QLatin1String("state"))) {
        emit state(key("state").toString(), key("reason").toString());
    } else if (m.contains(QLatin1String("ready"))) {
        ready_ = true;
        emit ready();
    } else if (m.contains(QLatin1String("fatal"))) {
        fatal_ = key("fatal").toString();
    }
}

void LinkProcess::silence() {
    // The timer can fire with no process: lines drained in finished() pass through handle(), which
    // starts it again, and the wait for a restart may be longer than the silence limit.
    if (!process_ || process_->state() == QProcess::NotRunning) return;
    endReason_ = QStringLiteral("the link worker said nothing for %1 s").arg(options_.silenceLimitMs / 1000.0);
    process_->kill();
}

void LinkProcess::finished(int code, QProcess::ExitStatus status) {
    if (!process_) return;
    silenceTimer_.stop();
    // What it still said before it ended.
    reader_.append(process_->readAllStandardOutput());
    QByteArray line;
    while (reader_.next(&line)) handle(line);
    readErrors();
    QString reason = endReason_;
    if (reason.isEmpty()) {
        if (!fatal_.isEmpty()) reason = fatal_;
        else if (process_->error() == QProcess::FailedToStart) reason = QStringLiteral("the link worker cannot start: %1").arg(process_->errorString());
        else if (status == QProcess::CrashExit) reason = QStringLiteral("the link worker crashed (signal %1)").arg(code);
        else reason = QStringLiteral("the link worker ended with status %1").arg(code);
    }
    // Cleared after the drain above, since a late "ready" line would set it again.
    ready_ = false;
    process_->disconnect(this);
    // This runs inside a signal of the same QProcess, so its deletion is left to the event loop.
    process_.release()->deleteLater();
    if (stopping_) return;
    // With the default options, workers that end early wait 500, 1000, 2000 and so on up to 16000
    // ms, then 30000 (32000 capped). One that ran for 60000 ms brings the wait back to 500.
    if (runTime_.elapsed() >= options_.stableMs) backoffMs_ = options_.restartMinMs;
    const int wait = backoffMs_;
    backoffMs_ = qMin(backoffMs_ * 2, options_.restartMaxMs);
    ++restarts_;
    restartTimer_.start(wait);
    // Emitted last, with the timer already running, so a slot that calls stop() cancels the
    // restart.
    emit ended(reason, wait);
}

}  // namespace kbridge
