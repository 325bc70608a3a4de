/*
 * Turns the simulator's arguments into one SimOptions, or into an error message. A table of option
 * texts and a block of program text feed a CommandLine, which both prints the help and parses the
 * arguments. parseSimOptions then checks the values in a fixed order and stops at the first bad
 * one, so the message concerns a single option. Results gather in a local SimOptions that reaches
 * the caller just on success, and a request for help or version leaves before the values are
 * checked.
 */
#include "sim_options.h"
#include "link_settings.h"
#include "option_table.h"

#include <set>

namespace kavsim {

namespace {

using kavtools::OptionText;

// The names here must match the strings parseSimOptions passes to isSet, value, number and
// setting. The defaults quoted in the texts are typed by hand: changing 5020, 9600 or 100 in
// SimOptions means changing it here too. A null second field marks an option without a value, as
// for trace.
const OptionText optionTexts[] = {
    {"host", "address", "Address to listen on (default 127.0.0.1)."},
    {"port", "port", "TCP port to listen on, 0 for any free one, which the log names (default 5020)."},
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

// The exit statuses repeat the values of SimExit by hand, so the two have to change together.
const kavtools::ProgramText program = {
    "kavrel-sim", KAVREL_VERSION, "[options]",
    "Simulated controller: answers block and descriptor requests with 64-byte replies, over TCP or a\n"
    "serial device. Each station holds bit areas 0 and 1 (800 bits) and word areas 2 to 17 (100 words).\n"
    "Process, one step per tick: area 0 bit 0 heartbeat, area 0 bits 8-15 running light,\n"
    "area 2 word 0 tick counter, word 1 ramp 0..990, word 2 the station number.\n"
    "Block replies echo bytes 0 to 3 of the request (0A 05, sequence, area code); descriptor replies\n"
    "start 64, varId, access kind, station. The log names each connect, disconnect and dropped request.",
    "Exit status:\n"
    "  0  stopped by SIGINT or SIGTERM (the dump, if asked for, written); --help, --version\n"
    "  1  the link could not be served or failed, or the dump could not be written\n"
    "  2  a bad command line or preset file (nothing is served)\n"};

}  // namespace

// Builds a CommandLine just for its text; no arguments are parsed.
QString simUsage() { return kavtools::CommandLine(program, optionTexts).helpText(); }

bool parseSimOptions(const QStringList& args, SimOptions* out, QString* error) {
    kavtools::CommandLine p(program, optionTexts);
    QString message;
    switch (p.parse(args, 0, &message)) {
    case kavtools::CommandLine::Error:
        *error = message;
        return false;
    case kavtools::CommandLine::Help:
    case kavtools::CommandLine::Version: {
        // The other fields keep their defaults. Help wins when both are given, so exactly one of
        // the two flags is set.
        SimOptions o;
        o.help = p.isSet("help");
        o.version = !o.help;
        *out = o;
        return true;
    }
    case kavtools::CommandLine::Run: break;
    }
    // Filled in place of *out, so that a failure further down leaves the caller's options as they
    // were.
    SimOptions o;

    if (p.isSet("stations")) {
        // A given list replaces the default 1,2 rather than adding to it.
        o.stations.clear();
        // Only detects repeats: the set sorts its numbers, while o.stations must keep the typed
        // order because block frames go to the first station.
        std::set<int> seen;
        // Empty parts are skipped and spaces trimmed: "3,, 1" gives 3 then 1.
        for (const QString& s : p.value("stations").split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            bool ok = false;
            const int n = s.trimmed().toInt(&ok);
            if (!ok || n < 0 || n > 255) {
                *error = QStringLiteral("--stations: '%1' is no station number (0 to 255)").arg(s.left(40));
                return false;
            }
            // Compares numbers, not text, so "1,01" is a repeat.
            if (!seen.insert(n).second) {
                *error = QStringLiteral("--stations: station %1 is named twice").arg(n);
                return false;
            }
            o.stations.append(n);
        }
        // Reached with an empty value or one of commas alone, where the loop body never ran.
        if (o.stations.isEmpty()) {
            *error = QStringLiteral("--stations: name at least one station");
            return false;
        }
    }
    if (p.isSet("faults") && !parseFaultSwitches(p.value("faults"), &o.faults, error)) {
        *error = QStringLiteral("--faults: ") + *error;
        return false;
    }

    // An int for the parser to write to, as o.port is a quint16; it starts at the default, which
    // stays when no port is given.
    int port = o.port;
    // The lower limits matter to serveLink: a silence of 0 would drop a partial request at the
    // first look at the clock, and a write time-out of 0 would count a link as stalled as soon as
    // it refused a byte. A tick of 0 is allowed, since ProcessClock then starts no timer.
    if (!p.number("port", 0, 65535, &port, error) || !p.number("tick", 0, 3600000, &o.tickMs, error) ||
        !p.number("silence", 1, 600000, &o.settings.silenceMs, error) ||
        !p.number("write-timeout", 1, 3600000, &o.settings.writeTimeoutMs, error) ||
        !p.setting("data-bits", kavtools::readDataBits, &o.framing.dataBits, error) ||
        !p.setting("baud", kavtools::readBaud, &o.baud, error))
        return false;
    // The range check above, 0 to 65535, makes this cast lossless.
    o.port = quint16(port);
    // The serial server sets the device through termios: the standard rates, parity none,
    // even or odd, one or two stop bits.
    if (p.isSet("baud") && !isStandardBaud(o.baud)) {
        *error = QStringLiteral("--baud takes a standard baud rate (%1), not '%2'").arg(standardBauds(), p.value("baud"));
        return false;
    }
    kavtools::Parity parity = kavtools::Parity::None;
    kavtools::StopBits stopBits = kavtools::StopBits::One;
    kavtools::FlowControl flow = kavtools::FlowControl::None;
    if (!p.setting("parity", kavtools::readParity, &parity, error) ||
        !p.setting("stop-bits", kavtools::readStopBits, &stopBits, error) ||
        !p.setting("flow", kavtools::readFlowControl, &flow, error))
        return false;
    // The shared reader knows parities that SerialFraming is not given here; without this check
    // the mapping below would turn them into NoParity unnoticed.
    if (parity == kavtools::Parity::Space || parity == kavtools::Parity::Mark) {
        *error = QStringLiteral("--parity: the simulator serves none, even or odd, not '%1'").arg(p.value("parity"));
        return false;
    }
    // Likewise, one and a half would end up as 1 stop bit below.
    if (stopBits == kavtools::StopBits::OneAndHalf) {
        *error = QStringLiteral("--stop-bits: the simulator serves 1 or 2, not '%1'").arg(p.value("stop-bits"));
        return false;
    }
    o.framing.parity = parity == kavtools::Parity::Even  ? SerialFraming::EvenParity
                       : parity == kavtools::Parity::Odd ? SerialFraming::OddParity
                                                         : SerialFraming::NoParity;
    o.framing.stopBits = stopBits == kavtools::StopBits::Two ? 2 : 1;
    o.framing.flow = flow == kavtools::FlowControl::Hardware   ? SerialFraming::HardwareFlow
                     : flow == kavtools::FlowControl::Software ? SerialFraming::SoftwareFlow
                                                               : SerialFraming::NoFlow;

    if (p.isSet("serial")) {
        o.serialDevice = p.value("serial");
        // SimServerThread::run takes an empty device to mean TCP, so an empty path let through
        // would serve TCP instead of reporting the mistake.
        if (o.serialDevice.isEmpty()) {
            *error = QStringLiteral("--serial takes the path of a device");
            return false;
        }
    }
    if (p.isSet("host")) {
        o.host = p.value("host");
        // QHostAddress parses numeric addresses and looks up no names, so "localhost" is refused.
        // The check applies even when a serial device is served.
        if (QHostAddress(o.host).isNull()) {
            *error = QStringLiteral("--host takes an IP address, not '%1'").arg(o.host);
            return false;
        }
    }
    // An empty path means "none" in SimOptions, so an option given with an empty value would
    // otherwise be ignored silently. A capture of "-" passes.
    for (const char* name : {"preset", "dump", "capture"}) {
        if (p.isSet(name) && p.value(name).isEmpty()) {
            *error = QStringLiteral("--%1 takes the path of a file").arg(QLatin1String(name));
            return false;
        }
    }
    // Copied without isSet: an option not given has to yield an empty string here.
    o.presetFile = p.value("preset");
    o.dumpFile = p.value("dump");
    o.captureFile = p.value("capture");
    o.trace = p.isSet("trace");
    *out = o;
    return true;
}

}  // namespace kavsim
