// kavrel-sim: a simulated controller (one or more stations) on TCP or on a serial device.
#include "option_table.h"
#include "sim_capture.h"
#include "sim_options.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QSaveFile>
#include <QtCore/QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#ifndef KAVREL_VERSION
#define KAVREL_VERSION "unknown"
#endif

namespace {

// Messages go to stderr, which leaves stdout to the help and version texts.
void logLine(const QString& line) {
    std::fprintf(stderr, "kavrel-sim: %s\n", qPrintable(line));
    std::fflush(stderr);
}

// Hands the status back, so main can log and return in one statement.
int fail(const QString& message, int status) {
    logLine(message);
    return status;
}

// SIGINT and SIGTERM end the event loop through a pipe, so that the simulator stops as after
// a normal end: links closed, the dump written.
int signalPipe[2] = {-1, -1};
// The type the language lets a signal handler write and the main program read.
volatile std::sig_atomic_t stopSignal = 0;

// Runs in signal context, where only async-signal-safe calls such as write are allowed. The result
// is ignored: if the pipe is full, a byte is already waiting to end the loop.
void onStopSignal(int signal) {
    stopSignal = signal;
    const char byte = char(signal);
    (void)!::write(signalPipe[1], &byte, 1);
}

bool catchStopSignals(QString* error) {
    // The pipe must exist before the handlers are installed, since they write to it. Being
    // non-blocking, it cannot hang the handler when full.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = QStringLiteral("cannot set up signal handling");
        return false;
    }
    struct sigaction a {};
    a.sa_handler = onStopSignal;
    sigemptyset(&a.sa_mask);
    a.sa_flags = SA_RESTART;
    sigaction(SIGINT, &a, nullptr);
    sigaction(SIGTERM, &a, nullptr);
    return true;
}

}  // namespace

// Options and files are checked before a link opens, and a fault there gives the usage status.
// Trouble with signals, links or the final dump gives the failed status.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kavrel-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KAVREL_VERSION));

    kavsim::SimOptions o;
    QString error;
    if (!kavsim::parseSimOptions(app.arguments().mid(1), &o, &error)) {
        std::fputs(qPrintable(kavtools::usageErrorText("kavrel-sim", error)), stderr);
        return kavsim::SimExitUsage;
    }
    if (o.help) {
        std::fputs(qPrintable(kavsim::simUsage()), stdout);
        return kavsim::SimExitOk;
    }
    if (o.version) {
        std::printf("kavrel-sim %s\n", KAVREL_VERSION);
        return kavsim::SimExitOk;
    }

    kavsim::Simulator sim(o.stations, o.faults);
    sim.setLog(logLine);
    sim.setTrace(o.trace);
    // Loaded before a link opens, so the first request already sees the preset values.
    if (!o.presetFile.isEmpty() && !sim.loadPreset(o.presetFile, &error)) return fail(error, kavsim::SimExitUsage);
    if (!o.dumpFile.isEmpty()) {
        // Find out now, not when stopping, whether the dump can be written there.
        QSaveFile probe(o.dumpFile);
        if (!probe.open(QIODevice::WriteOnly))
            return fail(QStringLiteral("--dump: cannot write %1: %2").arg(o.dumpFile, probe.errorString()), kavsim::SimExitUsage);
        // QSaveFile writes to a temporary file until it is committed, so the probe leaves an
        // existing dump as it was.
        probe.cancelWriting();
    }
    // A capture that cannot be written stops the start; one that fails later is reported
    // once and the links go on without it.
    kavcap::CaptureWriter capture;
    // Declared after the writer it uses and before the servers that use it, so that it is
    // destroyed between them.
    std::unique_ptr<kavsim::CaptureTap> tap;
    if (!o.captureFile.isEmpty()) {
        if (!capture.open(o.captureFile)) return fail(QStringLiteral("--capture: ") + capture.errorString(), kavsim::SimExitUsage);
        tap.reset(new kavsim::CaptureTap(capture, [](const QString& why) {
            logLine(QStringLiteral("capture stopped: %1").arg(why));
        }));
        // The servers get these settings when they are built further down, so the tap must be in
        // place by now.
        o.settings.tap = tap.get();
    }

    if (!catchStopSignals(&error)) return fail(error, kavsim::SimExitFailed);
    QSocketNotifier stopNotifier(signalPipe[0], QSocketNotifier::Read);
    // The byte from the handler wakes the event loop, and this runs outside signal context, where
    // calls into Qt are allowed.
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::exit(kavsim::SimExitOk); });

    kavsim::ProcessClock clock(sim, o.tickMs);
    QStringList names;
    for (int s : o.stations) names << QString::number(s);
    const QString where = QStringLiteral("stations %1 (block frames go to station %2)").arg(names.join(QStringLiteral(", "))).arg(o.stations.first());

    std::unique_ptr<kavsim::SimTcpServer> tcp;
    std::unique_ptr<kavsim::SimSerialServer> serial;
    if (!o.serialDevice.isEmpty()) {
        serial.reset(new kavsim::SimSerialServer(sim, o.settings));
        // Queued, so that exit runs from the event loop after the server's callback has returned.
        // Called directly before exec, it would have no effect.
        serial->setOnLost([](const QString&) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(kavsim::SimExitFailed); },
                                      Qt::QueuedConnection);
        });
        if (!serial->open(o.serialDevice, o.baud, o.framing, &error)) return fail(error, kavsim::SimExitFailed);
        logLine(QStringLiteral("serving %1 at %2 baud, %3; %4").arg(o.serialDevice).arg(o.baud).arg(serial->framing().text(), where));
    } else {
        tcp.reset(new kavsim::SimTcpServer(sim, o.settings));
        if (!tcp->listen(QHostAddress(o.host), o.port, &error)) return fail(error, kavsim::SimExitFailed);
        logLine(QStringLiteral("listening on %1:%2, %3").arg(o.host).arg(tcp->port()).arg(where));
    }

    int status = app.exec();
    // The links go first, so that no request can change a register while the dump is written.
    tcp.reset();
    serial.reset();
    sim.flushLog();
    if (stopSignal) logLine(QStringLiteral("stopped by signal %1").arg(int(stopSignal)));
    if (!o.dumpFile.isEmpty()) {
        // A dump that fails turns even a normal stop into the failed status.
        if (sim.writeDump(o.dumpFile, &error))
            logLine(QStringLiteral("registers written to %1").arg(o.dumpFile));
        else
            status = fail(error, kavsim::SimExitFailed);
    }
    return status;
}
