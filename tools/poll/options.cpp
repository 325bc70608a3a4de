#include "options.h"

#include <QtCore/QCommandLineParser>

namespace kpoll {

namespace {

struct OptionText {
    const char* name;
    const char* valueName;  // null: a switch
    const char* help;
};

const OptionText optionTexts[] = {
    {"tags", "file", "The tag file: one tag a line, 'label area station address count'."},
    {"tcp", "host:port", "Poll a controller over TCP."},
    {"serial", "device", "Poll a controller on a serial device."},
    {"baud", "rate", "Baud rate of the serial device (default 9600)."},
    {"sim", nullptr, "Poll the built-in simulator, in this process."},
    {"sim-faults", "switches", "Fault switches of the built-in simulator, e.g. drop=0.1,corrupt=0.05,seed=7."},
    {"sim-tick", "ms", "Process period of the built-in simulator, 0 for none (default 100)."},
    {"format", "block|descriptor", "Frame format (default block)."},
    {"model", "fixed|addressed", "Register model (default: fixed with block frames, addressed with descriptor frames)."},
    {"station", "n", "Station of the one controller of the fixed model (default 1)."},
    {"retries", "n", "Failed exchanges retried before a request is given up (default 2)."},
    {"words", "n", "Words per request, 1 to 29 (default 29)."},
    {"write-mode", "n", "2 sends writes to the controller; other values write the local image only (default 2)."},
    {"write", "label=value", "Write a value (decimal or 0x hex; a word, or 0/1 for a bit) to the first element of a tag. Repeatable."},
    {"library", "path", "The library file (default: beside this program, then ../lib, then by name)."},
    {"timeout", "ms", "Wait this long for each reply (default 300)."},
    {"interval", "ms", "Pause after each pass over the tags (default 100)."},
    {"once", nullptr, "Run the queued writes and one pass over the tags, then exit."},
    {"duration", "seconds", "Run this long, then exit (default: until interrupted)."},
    {"exchanges", "n", "Stop after this many exchanges."},
    {"refresh", "ms", "Refresh the values this often (default 250 on a terminal, 1000 otherwise)."},
    {"no-echo-check", nullptr, "Take replies whose first bytes do not echo the request (a controller that does not echo)."},
    {"link-wide-retries", nullptr, "Count failed exchanges across requests until one is given up (default: per request)."},
    {"no-read-before-write", nullptr, "Send a block write without reading its area first (its neighbours may be overwritten)."},
    {"trace", nullptr, "Print every frame sent and received, with its meaning and the result code."},
    {"plain", nullptr, "Print plain lines, also on a terminal."},
};

void addOptions(QCommandLineParser& p) {
    p.addHelpOption();
    p.addVersionOption();
    for (const OptionText& s : optionTexts) {
        if (s.valueName)
            p.addOption(QCommandLineOption(QString::fromLatin1(s.name), QString::fromLatin1(s.help), QString::fromLatin1(s.valueName)));
        else
            p.addOption(QCommandLineOption(QString::fromLatin1(s.name), QString::fromLatin1(s.help)));
    }
}

bool intValue(const QCommandLineParser& p, const char* name, int low, int high, int* out, QString* error) {
    const QString key = QString::fromLatin1(name);
    if (!p.isSet(key)) return true;
    bool ok = false;
    const int v = p.value(key).toInt(&ok, 10);
    if (!ok || v < low || v > high) {
        *error = QStringLiteral("--%1 takes a number from %2 to %3, not '%4'").arg(key).arg(low).arg(high).arg(p.value(key));
        return false;
    }
    *out = v;
    return true;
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
                          "\nExit status: 0 when every tag was read and every write done; 1 when the link failed, a\n"
                          "request was given up, a tag was never read or a write did not end done; 2 for a bad\n"
                          "command line, tag file or library.\n");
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
    if (r.tagFile.isEmpty()) {
        *error = QStringLiteral("name a tag file with --tags (a sample is examples/tags.txt)");
        return false;
    }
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
        if (!ok || port < 1 || port > 65535) {
            *error = QStringLiteral("--tcp takes HOST:PORT, not '%1'").arg(v);
            return false;
        }
        r.tcpHost = v.left(colon);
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

    if (!intValue(p, "station", 0, 255, &r.station, error) || !intValue(p, "retries", 0, 1000, &r.retries, error) ||
        !intValue(p, "words", 1, 29, &r.words, error) || !intValue(p, "write-mode", -1000, 1000, &r.writeMode, error) ||
        !intValue(p, "baud", 1, 100000000, &r.baud, error) || !intValue(p, "timeout", 1, 600000, &r.timeoutMs, error) ||
        !intValue(p, "interval", 0, 600000, &r.intervalMs, error) || !intValue(p, "refresh", 1, 600000, &r.refreshMs, error) ||
        !intValue(p, "sim-tick", 0, 600000, &r.simTickMs, error))
        return false;
    if (p.isSet(QStringLiteral("duration"))) {
        bool ok = false;
        r.durationS = p.value(QStringLiteral("duration")).toDouble(&ok);
        if (!ok || r.durationS <= 0) {
            *error = QStringLiteral("--duration takes a number of seconds above 0, not '%1'").arg(p.value(QStringLiteral("duration")));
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
        WriteOrder order;
        order.label = w.left(eq);
        order.valueText = eq < 0 ? QString() : w.mid(eq + 1);
        bool ok = false;
        const bool isHex = order.valueText.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
        order.value = isHex ? order.valueText.mid(2).toLongLong(&ok, 16) : order.valueText.toLongLong(&ok, 10);
        if (eq <= 0 || !ok) {
            *error = QStringLiteral("--write takes label=value (decimal or 0x hex), not '%1'").arg(w);
            return false;
        }
        r.writes.append(order);
    }
    *o = r;
    return true;
}

}  // namespace kpoll
