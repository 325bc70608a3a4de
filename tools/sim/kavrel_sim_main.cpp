// kavrel-sim: a simulated controller (one or more stations) on TCP or on a serial device.
#include "sim_servers.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>

#include <cstdio>
#include <memory>

namespace {

void logLine(const QString& line) {
    std::fprintf(stderr, "kavrel-sim: %s\n", qPrintable(line));
    std::fflush(stderr);
}

int fail(const QString& message) {
    logLine(message);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kavrel-sim"));

    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Simulated controller: answers block and descriptor requests with 64-byte replies.\n"
        "Each station holds bit areas 0 and 1 (800 bits) and word areas 2 to 17 (100 words).\n"
        "Process, one step per tick: area 0 bit 0 heartbeat, area 0 bits 8-15 running light,\n"
        "area 2 word 0 tick counter, word 1 ramp 0..990, word 2 the station number."));
    p.addHelpOption();
    p.addOptions({
        {QStringLiteral("host"), QStringLiteral("Address to listen on (default 127.0.0.1)."), QStringLiteral("address"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("port"), QStringLiteral("TCP port to listen on, 0 for any free one (default 5020)."), QStringLiteral("port"), QStringLiteral("5020")},
        {QStringLiteral("serial"), QStringLiteral("Serve this serial device instead of TCP."), QStringLiteral("device")},
        {QStringLiteral("baud"), QStringLiteral("Baud rate of the serial device (default 9600)."), QStringLiteral("rate"), QStringLiteral("9600")},
        {QStringLiteral("stations"), QStringLiteral("Station numbers, comma-separated; block frames go to the first (default 1,2)."), QStringLiteral("list"), QStringLiteral("1,2")},
        {QStringLiteral("tick"), QStringLiteral("Process period in ms, 0 for none (default 100)."), QStringLiteral("ms"), QStringLiteral("100")},
        {QStringLiteral("faults"), QStringLiteral("Fault switches, e.g. drop=0.1,corrupt=0.05,truncate=0.05,late=0.05,late-ms=500,split=0.1,gap-ms=5,seed=7."), QStringLiteral("switches")},
        {QStringLiteral("silence"), QStringLiteral("Give up an incomplete request after this silence, in ms (default 50)."), QStringLiteral("ms"), QString::number(kavsim::defaultSilenceMs)},
        {QStringLiteral("trace"), QStringLiteral("Log every request and reply.")},
    });
    p.process(app);

    QVector<int> stations;
    for (const QString& s : p.value(QStringLiteral("stations")).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int n = s.trimmed().toInt(&ok);
        if (!ok || n < 0 || n > 255) return fail(QStringLiteral("--stations: '%1' is no station number (0 to 255)").arg(s));
        stations.append(n);
    }
    if (stations.isEmpty()) return fail(QStringLiteral("--stations: name at least one station"));

    kavsim::FaultRates faults;
    QString error;
    if (p.isSet(QStringLiteral("faults")) && !kavsim::parseFaultSwitches(p.value(QStringLiteral("faults")), &faults, &error))
        return fail(QStringLiteral("--faults: ") + error);

    bool ok = false;
    const int tickMs = p.value(QStringLiteral("tick")).toInt(&ok);
    if (!ok || tickMs < 0) return fail(QStringLiteral("--tick takes a number of milliseconds"));
    const int silenceMs = p.value(QStringLiteral("silence")).toInt(&ok);
    if (!ok || silenceMs <= 0) return fail(QStringLiteral("--silence takes a number of milliseconds"));

    kavsim::Simulator sim(stations, faults);
    sim.setLog(logLine);
    sim.setTrace(p.isSet(QStringLiteral("trace")));
    kavsim::ProcessClock clock(sim, tickMs);

    QStringList names;
    for (int s : stations) names << QString::number(s);
    const QString where = QStringLiteral("stations %1 (block frames go to station %2)").arg(names.join(QStringLiteral(", "))).arg(stations.first());

    std::unique_ptr<kavsim::SimTcpServer> tcp;
    std::unique_ptr<kavsim::SimSerialServer> serial;
    if (p.isSet(QStringLiteral("serial"))) {
        const qint32 baud = p.value(QStringLiteral("baud")).toInt(&ok);
        if (!ok || baud <= 0) return fail(QStringLiteral("--baud takes a positive number"));
        serial.reset(new kavsim::SimSerialServer(sim, silenceMs));
        if (!serial->open(p.value(QStringLiteral("serial")), baud, &error)) return fail(error);
        logLine(QStringLiteral("serving %1 at %2 baud, %3").arg(p.value(QStringLiteral("serial"))).arg(baud).arg(where));
    } else {
        const int port = p.value(QStringLiteral("port")).toInt(&ok);
        if (!ok || port < 0 || port > 65535) return fail(QStringLiteral("--port takes a number from 0 to 65535"));
        const QHostAddress host(p.value(QStringLiteral("host")));
        if (host.isNull()) return fail(QStringLiteral("--host: '%1' is no address").arg(p.value(QStringLiteral("host"))));
        tcp.reset(new kavsim::SimTcpServer(sim, silenceMs));
        if (!tcp->listen(host, quint16(port), &error)) return fail(error);
        logLine(QStringLiteral("listening on %1:%2, %3").arg(host.toString()).arg(tcp->port()).arg(where));
    }
    return app.exec();
}
