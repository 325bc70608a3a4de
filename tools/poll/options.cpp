#include "options.h"
#include "option_table.h"
#include "station_scan.h"

#include <QtCore/QCommandLineParser>

namespace kpoll {

namespace {

using kavtools::OptionText;
using kavtools::intOption;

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
    {"parity", "none|even|odd", "Parity of the serial device (default none)."},
    {"stop-bits", "1|2", "Stop bits of the serial device (default 1)."},
    {"flow", "none|hardware|software", "Flow control of the serial device (default none)."},
    {"sim", nullptr, "Poll the built-in simulator, in this process."},
    {"sim-faults", "switches", "Fault switches of the built-in simulator, e.g. drop=0.1,corrupt=0.05,seed=7."},
    {"sim-tick", "ms", "Process period of the built-in simulator, 0 for none (default 100)."},
    {"format", "block|descriptor", "Frame format (default block)."},
    {"model", "fixed|addressed", "Register model (default: fixed with block frames, addressed with descriptor frames)."},
    {"station", "n", "Station of the one controller of the fixed model (default 1)."},
    {"retries", "n", "Failed exchanges retried before a request is given up (default 2)."},
    {"words", "n", "Words per request, 1 to 29 (default 29)."},
    {"write-mode", "n", "2 sends writes to the controller; other values write the local image only (default 2)."},
    {"write", "label=value", "Write a value in the tag's data type, from its first value on: a list for a tag of "
                             "several (recipe=1,2,3), 0x hex for an integer type, 0/1 or false/true for a bit, a text for "
                             "ascii. Repeatable."},
    {"library", "path", "The library file (default: beside the host library, beside this program, then ../lib, then by name)."},
    {"timeout", "ms", "Wait this long for each reply (default 300)."},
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

// --parity and the like: one of a few words.
template <typename T>
struct Choice {
    const char* word;
    T value;
};

template <typename T, size_t N>
bool choiceValue(const QCommandLineParser& p, const char* name, const Choice<T> (&choices)[N], T* out, QString* error) {
    const QString key = QString::fromLatin1(name);
    if (!p.isSet(key)) return true;
    const QString v = p.value(key);
    QStringList words;
    for (const Choice<T>& c : choices) {
        if (v == QLatin1String(c.word)) {
            *out = c.value;
            return true;
        }
        words << QLatin1String(c.word);
    }
    *error = QStringLiteral("--%1 takes %2, not '%3'").arg(key, words.join(QStringLiteral(", ")), v);
    return false;
}

void addOptions(QCommandLineParser& p) {
    p.addHelpOption();
    p.addVersionOption();
    kavtools::addOptionTable(p, optionTexts);
}

}  // namespace

QString usage() {
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("Polls a controller through the KAVREL_LINK library."));
    addOptions(p);
    QString text = p.helpText();
    text = QStringLiteral("Usage: kavrel-poll [options]") + text.mid(text.indexOf(QLatin1Char('\n')));
    return text +
           QStringLiteral("\nSetups that fit together:\n"
                          "  --format block --model fixed           one controller; block frames carry the first\n"
                          "                                         58 bytes of an area (words 0-28, bits 0-463)\n"
                          "  --format descriptor --model addressed  several stations; any address\n"
                          "\nData types (the sixth field of a tag file's line, or --type): bit (bit areas), u16 (the\n"
                          "default of word areas), i16, u32, i32, f32 (two words each; :hi-lo when the first word holds\n"
                          "the high half), hex, ascii (two characters a word). The count stays in words: an f32 tag of\n"
                          "count 6 holds three values.\n"
                          "\nThe log: one record a line, CSV with a header row or JSON Lines, each with the time (ISO 8601,\n"
                          "milliseconds), label, station, area, address, type, value and status, handed to the system as\n"
                          "it is written (with --log-every pass, once a pass). A log or capture file that cannot be\n"
                          "written when the poll starts ends it; one that fails later is told once, and the poll goes\n"
                          "on without it.\n"
                          "\nWith --scan: one line for each station that answers, with its reply time, then how many did.\n"
                          "\nExit status: 0 when every tag was read and every write done (--scan: when a station\n"
                          "answered); 1 when the link failed, a request was given up, a tag was never read, a write did\n"
                          "not end done, the log or the capture failed (--scan: no station answered); 2 for a bad\n"
                          "command line, tag file, library, log or capture file.\n");
}

bool parseOptions(const QStringList& args, Options* o, QString* error, QString* help) {
    QCommandLineParser p;
    addOptions(p);
    if (!p.parse(QStringList{QStringLiteral("kavrel-poll")} + args)) {
        *error = p.errorText();
        return false;
    }
    if (p.isSet(QStringLiteral("help"))) {
        *help = usage();
        return false;
    }
    if (p.isSet(QStringLiteral("version"))) {
        *help = QStringLiteral("kavrel-poll " KAVREL_VERSION "\n");
        return false;
    }
    if (!p.positionalArguments().isEmpty()) {
        *error = QStringLiteral("unexpected argument '%1'").arg(p.positionalArguments().first());
        return false;
    }

    Options r;
    r.tagFile = p.value(QStringLiteral("tags"));
    if (p.isSet(QStringLiteral("scan"))) {
        if (!kavtools::parseStationRange(p.value(QStringLiteral("scan")), &r.scanFirst, &r.scanLast, error)) {
            *error = QStringLiteral("--scan: ") + *error;
            return false;
        }
        for (const char* other : {"tags", "write", "type", "once", "log", "capture", "raw", "exchanges", "duration", "format", "model"}) {
            if (p.isSet(QLatin1String(other))) {
                *error = QStringLiteral("--scan reads word 0 of area 2 of each station with descriptor frames; it takes no --%1")
                             .arg(QLatin1String(other));
                return false;
            }
        }
    } else if (r.tagFile.isEmpty()) {
        *error = QStringLiteral("name a tag file with --tags (a sample is examples/tags.txt)");
        return false;
    }
    r.raw = p.isSet(QStringLiteral("raw"));
    r.library = p.value(QStringLiteral("library"));

    const int links = int(p.isSet(QStringLiteral("tcp"))) + int(p.isSet(QStringLiteral("serial"))) + int(p.isSet(QStringLiteral("sim")));
    if (links != 1) {
        *error = links ? QStringLiteral("choose one link: --tcp, --serial or --sim")
                       : QStringLiteral("choose a link: --tcp HOST:PORT, --serial DEVICE or --sim");
        return false;
    }
    if (p.isSet(QStringLiteral("tcp"))) {
        r.link = Options::Tcp;
        const QString v = p.value(QStringLiteral("tcp"));
        const int colon = v.lastIndexOf(QLatin1Char(':'));
        bool ok = false;
        const int port = colon > 0 ? v.mid(colon + 1).toInt(&ok) : 0;
        QString host = v.left(qMax(colon, 0));
        // An IPv6 address in brackets, "[::1]:5020"; without them its colons hide the port.
        const bool bracketed = host.size() > 2 && host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'));
        if (bracketed) host = host.mid(1, host.size() - 2);
        if (!ok || port < 1 || port > 65535 || (!bracketed && host.contains(QLatin1Char(':'))) ||
            host.contains(QLatin1Char('[')) || host.contains(QLatin1Char(']'))) {
            *error = QStringLiteral("--tcp takes HOST:PORT, with an IPv6 address in brackets ([::1]:5020), not '%1'").arg(v);
            return false;
        }
        r.tcpHost = host;
        r.tcpPort = quint16(port);
    } else if (p.isSet(QStringLiteral("serial"))) {
        r.link = Options::Serial;
        r.serialDevice = p.value(QStringLiteral("serial"));
    } else {
        r.link = Options::Sim;
    }
    if (p.isSet(QStringLiteral("sim-faults"))) {
        kavsim::FaultRates rates;
        r.simFaults = p.value(QStringLiteral("sim-faults"));
        if (!kavsim::parseFaultSwitches(r.simFaults, &rates, error)) {
            *error = QStringLiteral("--sim-faults: ") + *error;
            return false;
        }
    }

    const QString format = p.value(QStringLiteral("format"));
    if (format.isEmpty() || format == QLatin1String("block")) {
        r.format = Options::Block;
    } else if (format == QLatin1String("descriptor")) {
        r.format = Options::Descriptor;
    } else {
        *error = QStringLiteral("--format takes block or descriptor, not '%1'").arg(format);
        return false;
    }
    const QString model = p.value(QStringLiteral("model"));
    if (model.isEmpty()) {
        r.model = r.format == Options::Block ? Options::Fixed : Options::Addressed;
    } else if (model == QLatin1String("fixed")) {
        r.model = Options::Fixed;
    } else if (model == QLatin1String("addressed")) {
        r.model = Options::Addressed;
    } else {
        *error = QStringLiteral("--model takes fixed or addressed, not '%1'").arg(model);
        return false;
    }
    // Block frames carry no station and no address: their reply always holds the start of an
    // area, which only the fixed image keeps where the tags are. Descriptor replies hold the
    // words from the request's address, which only the addressed model stores there.
    if (r.format == Options::Block && r.model == Options::Addressed) {
        *error = QStringLiteral("block frames go with the fixed model: they name no station or address, so "
                                "the addressed model would file every reply under the wrong address");
        return false;
    }
    if (r.format == Options::Descriptor && r.model == Options::Fixed) {
        *error = QStringLiteral("descriptor frames go with the addressed model: the fixed image files every "
                                "reply at the start of its area, whatever address was asked for");
        return false;
    }

    if (!intOption(p, "station", 0, 255, &r.station, error) || !intOption(p, "retries", 0, 1000, &r.retries, error) ||
        !intOption(p, "words", 1, 29, &r.words, error) || !intOption(p, "write-mode", -1000, 1000, &r.writeMode, error) ||
        !intOption(p, "baud", 1, 100000000, &r.baud, error) || !intOption(p, "timeout", 1, 600000, &r.timeoutMs, error) ||
        !intOption(p, "interval", 0, 600000, &r.intervalMs, error) || !intOption(p, "refresh", 1, 600000, &r.refreshMs, error) ||
        !intOption(p, "sim-tick", 0, 600000, &r.simTickMs, error) || !intOption(p, "data-bits", 5, 8, &r.dataBits, error))
        return false;
    r.stationGiven = p.isSet(QStringLiteral("station"));
    r.timeoutGiven = p.isSet(QStringLiteral("timeout"));
    if (r.scanFirst >= 0 && !r.timeoutGiven) r.timeoutMs = Options::scanTimeoutMs;
    static const Choice<kavrel::Parity> parities[] = {
        {"none", kavrel::Parity::None}, {"even", kavrel::Parity::Even}, {"odd", kavrel::Parity::Odd}};
    static const Choice<kavrel::StopBits> stopBits[] = {{"1", kavrel::StopBits::One}, {"2", kavrel::StopBits::Two}};
    static const Choice<kavrel::FlowControl> flows[] = {
        {"none", kavrel::FlowControl::None}, {"hardware", kavrel::FlowControl::Hardware}, {"software", kavrel::FlowControl::Software}};
    static const Choice<bool> logEvery[] = {{"change", false}, {"pass", true}};
    if (!choiceValue(p, "parity", parities, &r.parity, error) || !choiceValue(p, "stop-bits", stopBits, &r.stopBits, error) ||
        !choiceValue(p, "flow", flows, &r.flow, error) || !choiceValue(p, "log-every", logEvery, &r.logEveryPass, error))
        return false;

    r.logPath = p.value(QStringLiteral("log"));
    r.capturePath = p.value(QStringLiteral("capture"));
    if (p.isSet(QStringLiteral("log")) && r.logPath.isEmpty()) {
        *error = QStringLiteral("--log takes a file name, or - for standard output");
        return false;
    }
    if (p.isSet(QStringLiteral("capture")) && r.capturePath.isEmpty()) {
        *error = QStringLiteral("--capture takes a file name, or - for standard output");
        return false;
    }
    for (const char* name : {"log-format", "log-every"}) {
        if (p.isSet(QLatin1String(name)) && r.logPath.isEmpty()) {
            *error = QStringLiteral("--%1 goes with --log").arg(QLatin1String(name));
            return false;
        }
    }
    if (r.logPath == QLatin1String("-") && r.capturePath == QLatin1String("-")) {
        *error = QStringLiteral("--log - and --capture - cannot share standard output");
        return false;
    }
    if (p.isSet(QStringLiteral("log-format"))) {
        if (!kavrel::values::parseLogFormat(p.value(QStringLiteral("log-format")), &r.logFormat, error)) {
            *error = QStringLiteral("--log-format: ") + *error;
            return false;
        }
    } else if (r.logPath.endsWith(QLatin1String(".jsonl"), Qt::CaseInsensitive)) {
        r.logFormat = kavrel::values::LogFormat::JsonLines;
    }
    r.localTime = p.isSet(QStringLiteral("local-time"));
    if (p.isSet(QStringLiteral("duration"))) {
        // The run ends at its start plus the duration in milliseconds: nan (which would never
        // end it) and numbers whose milliseconds do not fit (which would end it at once) are
        // refused.
        bool ok = false;
        r.durationS = p.value(QStringLiteral("duration")).toDouble(&ok);
        if (!ok || !(r.durationS > 0 && r.durationS <= Options::maxDurationS)) {
            *error = QStringLiteral("--duration takes a number of seconds above 0 and at most %1, not '%2'")
                         .arg(Options::maxDurationS, 0, 'f', 0)
                         .arg(p.value(QStringLiteral("duration")));
            return false;
        }
    }
    if (p.isSet(QStringLiteral("exchanges"))) {
        bool ok = false;
        r.exchanges = p.value(QStringLiteral("exchanges")).toLongLong(&ok);
        if (!ok || r.exchanges < 1) {
            *error = QStringLiteral("--exchanges takes a number above 0, not '%1'").arg(p.value(QStringLiteral("exchanges")));
            return false;
        }
    }
    r.once = p.isSet(QStringLiteral("once"));
    r.trace = p.isSet(QStringLiteral("trace"));
    r.plain = p.isSet(QStringLiteral("plain"));
    r.echoCheck = !p.isSet(QStringLiteral("no-echo-check"));
    r.linkWideRetries = p.isSet(QStringLiteral("link-wide-retries"));
    r.readBeforeWrite = !p.isSet(QStringLiteral("no-read-before-write"));

    for (const QString& w : p.values(QStringLiteral("write"))) {
        const int eq = w.indexOf(QLatin1Char('='));
        if (eq <= 0) {
            *error = QStringLiteral("--write takes label=value, not '%1'").arg(w);
            return false;
        }
        r.writes.append({w.left(eq), w.mid(eq + 1)});
    }
    for (const QString& t : p.values(QStringLiteral("type"))) {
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
