#include "options.h"
#include "link_settings_host.h"
#include "option_table.h"
#include "station_scan.h"

namespace kpoll {

namespace {

using kavtools::OptionText;

const OptionText optionTexts[] = {
    {"tags", "file", "The tag file: one tag a line, 'label area station address count [type] [key=value ...]' "
                     "(docs/tag-file.md; the metadata: unit, scale, offset, min, max, desc)."},
    {"raw", nullptr, "Show, log and take --write values raw, in their types, without the tag file's scale and offset."},
    {"scan", "first-last", "List the stations that answer (e.g. 1-32): one read of each with descriptor frames, no "
                           "retry, a reply time-out of 100 ms unless --timeout; nothing is written. Takes no --tags."},
    {"type", "label=type", "The data type of a tag, over its tag file's: bit, u16, i16, u32, i32, f32 (u32, i32 and f32 "
                           "with :lo-hi, the default, or :hi-lo, the word that holds the high half first), hex, ascii. Repeatable."},
    {"tcp", "host:port", "Poll a controller over TCP (an IPv6 address in brackets: [::1]:5020)."},
    {"serial", "device", "Poll a controller on a serial device."},
    {"baud", "rate", "Baud rate of the serial device (default 9600)."},
    {"data-bits", "5-8", "Data bits of the serial device (default 8)."},
    {"parity", "none|even|odd|space|mark", "Parity of the serial device (default none)."},
    {"stop-bits", "1|1.5|2", "Stop bits of the serial device (default 1)."},
    {"flow", "none|hardware|software", "Flow control of the serial device: none, RTS/CTS or XON/XOFF (default none)."},
    {"sim", nullptr, "Poll the built-in simulator, in this process."},
    {"sim-faults", "switches", "Fault switches of the built-in simulator, e.g. drop=0.1,corrupt=0.05,seed=7."},
    {"sim-tick", "ms", "Process period of the built-in simulator, 0 for none (default 100)."},
    {"format", "block|descriptor", "Frame format (default block)."},
    {"model", "fixed|addressed", "Register model (default: fixed with block frames, addressed with descriptor frames)."},
    {"station", "n", "Station of the one controller of the fixed model (default 1)."},
    {"retries", "n", "Failed exchanges retried before a request is given up (default 2)."},
    {"words", "n", "Words per request, 1 to 29 (default 29)."},
    {"write-mode", "n", "2 sends writes to the controller; other values write the local image only (default 2)."},
    {"write", "label=value", "Write a value in the tag's data type (in engineering units for a tag with a scale or an "
                             "offset), from its first value on: a list for a tag of several (recipe=1,2,3), 0x hex for an "
                             "integer type, 0/1 or false/true for a bit, a text for ascii. A value outside the tag's "
                             "min and max is refused. Repeatable."},
    {"timeout", "ms", "Wait at most this long for each reply (default 300; on a serial line at least twice what the "
                      "baud rate needs for a request and its reply): over TCP and serial lines the time-out follows "
                      "the reply times measured, from --min-timeout up to this, unless --fixed-timeout."},
    {"min-timeout", "ms", "The least reply time-out (default: 50 on TCP; on a serial line the time a request and its "
                          "reply take at the baud rate, plus 20)."},
    {"fixed-timeout", nullptr, "Wait --timeout for every reply, whatever the reply times."},
    {"silent-after", "n", "Take the link as lost and reopen it after n requests in a row without a reply "
                          "(default: --retries + 1; 0: never)."},
    {"write-deadline", "ms", "A write not sent this long after it was asked for ends expired, never sent (default "
                             "10000; 0: none)."},
    {"stale-after", "n", "A value whose last good read is more than n passes old is uncertain (default 3; 0: never)."},
    {"interval", "ms", "Pause after each pass over the tags (default 100)."},
    {"once", nullptr, "Run the queued writes and one pass over the tags, then exit."},
    {"duration", "seconds", "Run this long, then exit (default: until interrupted)."},
    {"exchanges", "n", "Stop after this many exchanges."},
    {"refresh", "ms", "Refresh the values this often (default 250 on a terminal, 1000 otherwise)."},
    {"no-echo-check", nullptr, "Take replies whose first bytes do not echo the request (a controller that does not echo)."},
    {"link-wide-retries", nullptr, "Count failed exchanges across requests until one is given up (default: per request)."},
    {"no-read-before-write", nullptr, "Send a block write without reading its area first (its neighbours may be overwritten)."},
    {"trace", nullptr, "Print every frame sent and received, with its time, its meaning and the result code."},
    {"plain", nullptr, "Print plain lines, also on a terminal."},
    {"log", "file", "Log the values to a file; '-' is standard output (the tool's own lines then go to standard error)."},
    {"log-format", "csv|jsonl", "Format of the log (default: jsonl for a file named *.jsonl, else csv)."},
    {"log-every", "change|pass", "One record for each change of a tag (default), or one for every tag after each pass "
                                      "(passes that change nothing: at most one every 20 ms)."},
    {"local-time", nullptr, "Timestamps of the log, the trace and the plain lines in local time with its offset (default UTC)."},
    {"capture", "file", "Write every frame sent and received to a capture file for Wireshark (tools/wireshark); "
                        "'-' is standard output (the tool's own lines then go to standard error)."},
};

// --log-every
bool readLogEvery(const QString& text, bool* everyPass, QString* error) {
    if (text == QLatin1String("change") || text == QLatin1String("pass")) {
        *everyPass = text == QLatin1String("pass");
        return true;
    }
    *error = QStringLiteral("takes change or pass, not '%1'").arg(text.left(80));
    return false;
}

const kavtools::ProgramText program = {
    "kavrel-poll", KAVREL_VERSION, "[options]", "Polls a controller through the KAVREL_LINK host library.",
    "Setups that fit together:\n"
    "  --format block --model fixed           one controller; block frames carry the first\n"
    "                                         58 bytes of an area (words 0-28, bits 0-463)\n"
    "  --format descriptor --model addressed  several stations; any address\n"
    "\nData types (the sixth field of a tag file's line, or --type): bit (bit areas), u16 (the\n"
    "default of word areas), i16, u32, i32, f32 (two words each; :hi-lo when the first word holds\n"
    "the high half), hex, ascii (two characters a word). The count stays in words: an f32 tag of\n"
    "count 6 holds three values.\n"
    "\nThe log: one record a line, CSV with a header row or JSON Lines, each with the time (ISO 8601,\n"
    "milliseconds; the first field and the first key), label, station, area, address, type, value,\n"
    "status and unit, handed to the system as it is written (with --log-every pass, once a pass). A value\n"
    "reads the same in both formats: a bit is 0 or 1, an ascii text keeps every byte (\\\\ for a\n"
    "backslash, \\xNN for a byte that is no printable ASCII). A log or capture file that cannot be\n"
    "written when the poll starts ends it; one that fails later is told once, and the poll goes\n"
    "on without it.\n"
    "\nUnits: a tag with a unit, a scale or an offset in its tag file (unit=degC scale=0.1) is shown\n"
    "and logged in engineering units (raw x scale + offset) with its unit, which the log carries in\n"
    "a column of its own; --raw shows the values in their types.\n"
    "\nWith --scan: one line for each station that answers, with its reply time, then how many did.\n"
    "\nExit status: 0 when every tag was read and every write done (--scan: when a station\n"
    "answered); 1 when the link failed, a request was given up, a tag was never read, a write did\n"
    "not end done, the log or the capture failed (--scan: no station answered); 2 for a bad\n"
    "command line, tag file, log or capture file.\n"};

}  // namespace

QString usage() { return kavtools::CommandLine(program, optionTexts).helpText(); }

bool parseOptions(const QStringList& args, Options* o, QString* error, QString* help) {
    kavtools::CommandLine p(program, optionTexts);
    switch (p.parse(args, 0, error)) {
    case kavtools::CommandLine::Error: return false;
    case kavtools::CommandLine::Help:
    case kavtools::CommandLine::Version:
        *help = *error;
        error->clear();
        return false;
    case kavtools::CommandLine::Run: break;
    }

    Options r;
    r.tagFile = p.value("tags");
    if (p.isSet("scan")) {
        if (!kavtools::parseStationRange(p.value("scan"), &r.scanFirst, &r.scanLast, error)) {
            *error = QStringLiteral("--scan: ") + *error;
            return false;
        }
        for (const char* other : {"tags", "write", "type", "once", "log", "capture", "raw", "exchanges", "duration", "format", "model"}) {
            if (p.isSet(other)) {
                *error = QStringLiteral("--scan reads word 0 of area 2 of each station with descriptor frames; it takes no --%1")
                             .arg(QLatin1String(other));
                return false;
            }
        }
    } else if (r.tagFile.isEmpty()) {
        *error = QStringLiteral("name a tag file with --tags (a sample is examples/tags.txt)");
        return false;
    }
    r.raw = p.isSet("raw");

    const int links = int(p.isSet("tcp")) + int(p.isSet("serial")) + int(p.isSet("sim"));
    if (links != 1) {
        *error = links ? QStringLiteral("choose one link: --tcp, --serial or --sim")
                       : QStringLiteral("choose a link: --tcp HOST:PORT, --serial DEVICE or --sim");
        return false;
    }
    if (p.isSet("tcp")) {
        r.link = Options::Tcp;
        if (!kavtools::readHostPort(p.value("tcp"), &r.tcpHost, &r.tcpPort, error)) {
            *error = QStringLiteral("--tcp ") + *error;
            return false;
        }
    } else if (p.isSet("serial")) {
        r.link = Options::Serial;
        r.serialDevice = p.value("serial");
    } else {
        r.link = Options::Sim;
    }
    if (p.isSet("sim-faults")) {
        kavsim::FaultRates rates;
        r.simFaults = p.value("sim-faults");
        if (!kavsim::parseFaultSwitches(r.simFaults, &rates, error)) {
            *error = QStringLiteral("--sim-faults: ") + *error;
            return false;
        }
    }

    kavrel::FrameFormat format = kavrel::frameFormatBlock;
    if (!p.setting("format", kavtools::readFrameFormat, &format, error)) return false;
    kavrel::RegisterModel model = kavtools::modelFor(format);
    if (!p.setting("model", kavtools::readRegisterModel, &model, error) || !kavtools::checkSetup(format, model, error))
        return false;
    r.format = format == kavrel::frameFormatDescriptor ? Options::Descriptor : Options::Block;
    r.model = model == kavrel::modelAddressed ? Options::Addressed : Options::Fixed;

    if (!p.number("station", 0, 255, &r.station, error) || !p.number("retries", 0, 1000, &r.retries, error) ||
        !p.number("words", 1, 29, &r.words, error) || !p.number("write-mode", -1000, 1000, &r.writeMode, error) ||
        !p.setting("baud", kavtools::readBaud, &r.baud, error) || !p.number("timeout", 1, 600000, &r.timeoutMs, error) ||
        !p.number("interval", 0, 600000, &r.intervalMs, error) || !p.number("refresh", 1, 600000, &r.refreshMs, error) ||
        !p.number("sim-tick", 0, 600000, &r.simTickMs, error) || !p.setting("data-bits", kavtools::readDataBits, &r.dataBits, error) ||
        !p.number("min-timeout", 0, 600000, &r.minTimeoutMs, error) || !p.number("silent-after", 0, 1001, &r.silentAfter, error) ||
        !p.number("write-deadline", 0, 86400000, &r.writeDeadlineMs, error) ||
        !p.number("stale-after", 0, 1000000, &r.staleAfterPasses, error))
        return false;
    r.fixedTimeout = p.isSet("fixed-timeout");
    if (!p.isSet("silent-after")) r.silentAfter = -1;
    r.stationGiven = p.isSet("station");
    r.timeoutGiven = p.isSet("timeout");
    if (r.timeoutGiven && r.minTimeoutMs > r.timeoutMs) {
        *error = QStringLiteral("--min-timeout %1 is above --timeout %2").arg(r.minTimeoutMs).arg(r.timeoutMs);
        return false;
    }
    if (r.scanFirst >= 0 && !r.timeoutGiven) r.timeoutMs = Options::scanTimeoutMs;
    kavtools::Parity parity = kavtools::Parity::None;
    kavtools::StopBits stopBits = kavtools::StopBits::One;
    kavtools::FlowControl flow = kavtools::FlowControl::None;
    if (!p.setting("parity", kavtools::readParity, &parity, error) ||
        !p.setting("stop-bits", kavtools::readStopBits, &stopBits, error) ||
        !p.setting("flow", kavtools::readFlowControl, &flow, error) || !p.setting("log-every", readLogEvery, &r.logEveryPass, error))
        return false;
    r.parity = kavtools::toHost(parity);
    r.stopBits = kavtools::toHost(stopBits);
    r.flow = kavtools::toHost(flow);

    r.logPath = p.value("log");
    r.capturePath = p.value("capture");
    if (p.isSet("log") && r.logPath.isEmpty()) {
        *error = QStringLiteral("--log takes a file name, or - for standard output");
        return false;
    }
    if (p.isSet("capture") && r.capturePath.isEmpty()) {
        *error = QStringLiteral("--capture takes a file name, or - for standard output");
        return false;
    }
    for (const char* name : {"log-format", "log-every"}) {
        if (p.isSet(name) && r.logPath.isEmpty()) {
            *error = QStringLiteral("--%1 goes with --log").arg(QLatin1String(name));
            return false;
        }
    }
    if (r.logPath == QLatin1String("-") && r.capturePath == QLatin1String("-")) {
        *error = QStringLiteral("--log - and --capture - cannot share standard output");
        return false;
    }
    if (p.isSet("log-format")) {
        if (!kavrel::values::parseLogFormat(p.value("log-format"), &r.logFormat, error)) {
            *error = QStringLiteral("--log-format: ") + *error;
            return false;
        }
    } else if (r.logPath.endsWith(QLatin1String(".jsonl"), Qt::CaseInsensitive)) {
        r.logFormat = kavrel::values::LogFormat::JsonLines;
    }
    r.localTime = p.isSet("local-time");
    if (p.isSet("duration")) {
        // The run ends at its start plus the duration in milliseconds: nan (which would never
        // end it) and numbers whose milliseconds do not fit (which would end it at once) are
        // refused.
        bool ok = false;
        r.durationS = p.value("duration").toDouble(&ok);
        if (!ok || !(r.durationS > 0 && r.durationS <= Options::maxDurationS)) {
            *error = QStringLiteral("--duration takes a number of seconds above 0 and at most %1, not '%2'")
                         .arg(Options::maxDurationS, 0, 'f', 0)
                         .arg(p.value("duration"));
            return false;
        }
    }
    if (p.isSet("exchanges")) {
        bool ok = false;
        r.exchanges = p.value("exchanges").toLongLong(&ok);
        if (!ok || r.exchanges < 1) {
            *error = QStringLiteral("--exchanges takes a number above 0, not '%1'").arg(p.value("exchanges"));
            return false;
        }
    }
    r.once = p.isSet("once");
    r.trace = p.isSet("trace");
    r.plain = p.isSet("plain");
    r.echoCheck = !p.isSet("no-echo-check");
    r.linkWideRetries = p.isSet("link-wide-retries");
    r.readBeforeWrite = !p.isSet("no-read-before-write");

    for (const QString& w : p.values("write")) {
        const int eq = w.indexOf(QLatin1Char('='));
        if (eq <= 0) {
            *error = QStringLiteral("--write takes label=value, not '%1'").arg(w);
            return false;
        }
        r.writes.append({w.left(eq), w.mid(eq + 1)});
    }
    for (const QString& t : p.values("type")) {
        const int eq = t.indexOf(QLatin1Char('='));
        TypeOrder order;
        order.label = t.left(qMax(eq, 0));
        order.typeText = t.mid(eq + 1);
        if (eq <= 0) {
            *error = QStringLiteral("--type takes label=type, not '%1'").arg(t);
            return false;
        }
        if (!kavrel::values::parseType(order.typeText, &order.type, error)) {
            *error = QStringLiteral("--type %1: %2").arg(order.label, *error);
            return false;
        }
        r.types.append(order);
    }
    *o = r;
    return true;
}

}  // namespace kpoll
