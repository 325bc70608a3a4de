#include "sim_options.h"
#include "option_table.h"

#include <QtCore/QCommandLineParser>

#include <set>

namespace kavsim {

namespace {

using kavtools::OptionText;
using kavtools::intOption;

const OptionText optionTexts[] = {
    {"host", "address", "Address to listen on (default 127.0.0.1)."},
    {"port", "port", "TCP port to listen on, 0 for any free one (default 5020)."},
    {"serial", "device", "Serve this serial device instead of TCP."},
    {"baud", "rate", "Baud rate of the serial device, a standard rate (default 9600)."},
    {"data-bits", "5..8", "Data bits of the serial device (default 8)."},
    {"parity", "none|even|odd", "Parity of the serial device (default none)."},
    {"stop-bits", "1|2", "Stop bits of the serial device (default 1)."},
    {"flow", "none|hardware|software", "Flow control of the serial device: none, RTS/CTS or XON/XOFF (default none)."},
    {"stations", "list", "Station numbers, comma-separated; block frames go to the first (default 1,2)."},
    {"tick", "ms", "Process period in ms, 0 for none (default 100)."},
    {"faults", "switches",
     "Fault switches, rates from 0 to 1 that add up to at most 1: drop (no reply), corrupt (one byte changed), "
     "truncate (cut short), late (after late-ms), split (in pieces gap-ms apart), stale (the reply to the "
     "previous request first), duplicate (the reply twice), echo (a header that does not echo the request), "
     "other (a reply to another area or station); seed=N replays a run. "
     "E.g. drop=0.1,late=0.05,late-ms=500,seed=7."},
    {"silence", "ms", "Give up an incomplete request after this silence, in ms (default 50)."},
    {"write-timeout", "ms",
     "Close a client that takes none of its replies for this long, in ms (a serial line: throw them away) "
     "(default 5000)."},
    {"idle-timeout", "ms", "Close a client that has sent no complete request for this long, in ms, 0 for never (default 30000)."},
    {"line-rate", "baud",
     "Pace the link as a serial line at this baud rate with the framing of --data-bits, --parity and "
     "--stop-bits, over TCP and serial devices alike: requests count as crossing it at that rate, and each "
     "reply byte goes out when a UART at that rate would send it."},
    {"turnaround", "ms", "Wait this long after a request's last byte before answering, in ms (default 0)."},
    {"preset", "file",
     "Load register values at start: one a line, 'station area address value' (bits 0 or 1, words 0 to "
     "65535 or 0x hex); '#' starts a comment."},
    {"dump", "file",
     "When stopped, write every station's registers to this file, in the preset format (one line a "
     "register: station area address value)."},
    {"capture", "file",
     "Write every request and reply of every link to this pcap file, which Wireshark reads with the "
     "project's dissector ('-' for standard output)."},
    {"trace", nullptr, "Log every request and reply."},
};

void addOptions(QCommandLineParser& p) {
    p.addOption(QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and exit.")));
    p.addOption(QCommandLineOption({QStringLiteral("v"), QStringLiteral("version")}, QStringLiteral("Show the version and exit.")));
    kavtools::addOptionTable(p, optionTexts);
}

// One of `names`, whose index goes to `out`.
bool choice(const QCommandLineParser& p, const char* name, const QStringList& names, int* out, QString* error) {
    const QString key = QString::fromLatin1(name);
    if (!p.isSet(key)) return true;
    const int i = names.indexOf(p.value(key));
    if (i < 0) {
        *error = QStringLiteral("--%1 takes %2, not '%3'").arg(key, names.join(QLatin1Char('|')), p.value(key));
        return false;
    }
    *out = i;
    return true;
}

}  // namespace

QString simUsage() {
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Simulated controller: answers block and descriptor requests with 64-byte replies, over TCP or a\n"
        "serial device. Each station holds bit areas 0 and 1 (800 bits) and word areas 2 to 17 (100 words).\n"
        "Process, one step per tick: area 0 bit 0 heartbeat, area 0 bits 8-15 running light,\n"
        "area 2 word 0 tick counter, word 1 ramp 0..990, word 2 the station number.\n"
        "Block replies echo bytes 0 to 3 of the request (0A 05, sequence, area code); descriptor replies\n"
        "start 64, varId, access kind, station. The log names each connect, disconnect and dropped request."));
    addOptions(p);
    const QString text = p.helpText();
    return QStringLiteral("Usage: kavrel-sim [options]") + text.mid(text.indexOf(QLatin1Char('\n'))) +
           QStringLiteral("\nExit status:\n"
                          "  0  stopped by SIGINT or SIGTERM (the dump, if asked for, written); --help, --version\n"
                          "  1  the link could not be served or failed, or the dump could not be written\n"
                          "  2  a bad command line or preset file (nothing is served)\n");
}

bool parseSimOptions(const QStringList& args, SimOptions* out, QString* error) {
    QCommandLineParser p;
    addOptions(p);
    if (!p.parse(QStringList{QStringLiteral("kavrel-sim")} + args)) {
        *error = p.errorText();
        return false;
    }
    SimOptions o;
    if (p.isSet(QStringLiteral("help"))) {
        o.help = true;
        *out = o;
        return true;
    }
    if (p.isSet(QStringLiteral("version"))) {
        o.version = true;
        *out = o;
        return true;
    }
    if (!p.positionalArguments().isEmpty()) {
        *error = QStringLiteral("unexpected argument '%1'").arg(p.positionalArguments().first());
        return false;
    }

    if (p.isSet(QStringLiteral("stations"))) {
        o.stations.clear();
        std::set<int> seen;
        for (const QString& s : p.value(QStringLiteral("stations")).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            bool ok = false;
            const int n = s.trimmed().toInt(&ok);
            if (!ok || n < 0 || n > 255) {
                *error = QStringLiteral("--stations: '%1' is no station number (0 to 255)").arg(s.left(40));
                return false;
            }
            if (!seen.insert(n).second) {
                *error = QStringLiteral("--stations: station %1 is named twice").arg(n);
                return false;
            }
            o.stations.append(n);
        }
        if (o.stations.isEmpty()) {
            *error = QStringLiteral("--stations: name at least one station");
            return false;
        }
    }
    if (p.isSet(QStringLiteral("faults")) && !parseFaultSwitches(p.value(QStringLiteral("faults")), &o.faults, error)) {
        *error = QStringLiteral("--faults: ") + *error;
        return false;
    }

    int port = o.port;
    int dataBits = o.framing.dataBits, stopBits = o.framing.stopBits;
    if (!intOption(p, "port", 0, 65535, &port, error) || !intOption(p, "tick", 0, 3600000, &o.tickMs, error) ||
        !intOption(p, "silence", 1, 600000, &o.settings.silenceMs, error) ||
        !intOption(p, "write-timeout", 1, 3600000, &o.settings.writeTimeoutMs, error) ||
        !intOption(p, "idle-timeout", 0, 3600000, &o.settings.idleTimeoutMs, error) ||
        !intOption(p, "line-rate", 1, 100000000, &o.settings.lineRate, error) ||
        !intOption(p, "turnaround", 0, 60000, &o.settings.turnaroundMs, error) ||
        !intOption(p, "data-bits", 5, 8, &dataBits, error) || !intOption(p, "stop-bits", 1, 2, &stopBits, error))
        return false;
    o.port = quint16(port);
    o.framing.dataBits = dataBits;
    o.framing.stopBits = stopBits;
    int parity = o.framing.parity, flow = o.framing.flow;
    if (!choice(p, "parity", {QStringLiteral("none"), QStringLiteral("even"), QStringLiteral("odd")}, &parity, error) ||
        !choice(p, "flow", {QStringLiteral("none"), QStringLiteral("hardware"), QStringLiteral("software")}, &flow, error))
        return false;
    o.framing.parity = SerialFraming::Parity(parity);
    o.framing.flow = SerialFraming::Flow(flow);
    o.settings.lineFraming = o.framing;

    if (p.isSet(QStringLiteral("baud"))) {
        bool ok = false;
        o.baud = p.value(QStringLiteral("baud")).toInt(&ok, 10);
        if (!ok || !isStandardBaud(o.baud)) {
            *error = QStringLiteral("--baud takes a standard baud rate (%1), not '%2'").arg(standardBauds(), p.value(QStringLiteral("baud")));
            return false;
        }
    }
    if (p.isSet(QStringLiteral("serial"))) {
        o.serialDevice = p.value(QStringLiteral("serial"));
        if (o.serialDevice.isEmpty()) {
            *error = QStringLiteral("--serial takes the path of a device");
            return false;
        }
    }
    if (p.isSet(QStringLiteral("host"))) {
        o.host = p.value(QStringLiteral("host"));
        if (QHostAddress(o.host).isNull()) {
            *error = QStringLiteral("--host takes an IP address, not '%1'").arg(o.host);
            return false;
        }
    }
    for (const char* name : {"preset", "dump", "capture"}) {
        const QString key = QString::fromLatin1(name);
        if (p.isSet(key) && p.value(key).isEmpty()) {
            *error = QStringLiteral("--%1 takes the path of a file").arg(key);
            return false;
        }
    }
    o.presetFile = p.value(QStringLiteral("preset"));
    o.dumpFile = p.value(QStringLiteral("dump"));
    o.captureFile = p.value(QStringLiteral("capture"));
    o.trace = p.isSet(QStringLiteral("trace"));
    *out = o;
    return true;
}

}  // namespace kavsim
