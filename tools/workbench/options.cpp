#include "options.h"
#include "option_table.h"

#include <QtCore/QCommandLineParser>

namespace kwb {

namespace {

using kavtools::OptionText;

const OptionText optionTexts[] = {
    {"tags", "file", "Open this tag file: one tag a line, 'label area station address count [type] [key=value ...]'; "
                     "the type, when it is not the area's own: bit, u16, i16, u32, i32, f32 (u32, i32 and f32 with "
                     ":lo-hi, the default, or :hi-lo, the word that holds the high half first), hex, ascii; the "
                     "metadata (docs/tag-file.md): unit, scale, offset, min, max, desc."},
    {"sim", nullptr, "Start connected to the built-in simulator, in this process."},
    {"sim-faults", "switches", "Fault switches of the built-in simulator, e.g. drop=0.1,corrupt=0.05,seed=7."},
    {"tcp", "host:port", "Start connected to a controller over TCP ([address]:port for IPv6)."},
    {"library", "path", "The driver file (default: beside the host library, beside this program, then ../lib, then by name)."},
    {"plot", "labels", "Plot these tags in the trends (labels separated by commas)."},
    {"screenshot", "file", "Render the main window to this PNG file and exit."},
    {"tab", "name", "Show this tab: trends, frame-log, statistics, reply-times (for a screenshot of each)."},
    {"after", "seconds", "Take the screenshot this long after the start (default 1)."},
};

void makeParser(QCommandLineParser& p) {
    p.addHelpOption();
    p.addVersionOption();
    kavtools::addOptionTable(p, optionTexts);
}

// The help text, one line an option (QCommandLineParser's own needs an application object,
// and --help answers before there is one).
QString usage() {
    QString text = QStringLiteral(
        "Usage: kavrel-workbench [options]\n"
        "Commissions a controller through the KAVREL_LINK host library: a live tag table, trends,\n"
        "writes, the frame log and the link's statistics.\n\nOptions:\n");
    auto line = [&](const QString& names, const char* help) {
        text += QStringLiteral("  %1  %2\n").arg(names, -24).arg(QLatin1String(help));
    };
    line(QStringLiteral("-h, --help"), "Show this help and exit.");
    line(QStringLiteral("-v, --version"), "Show the version and exit.");
    for (const OptionText& s : optionTexts)
        line(s.valueName ? QStringLiteral("--%1 <%2>").arg(QLatin1String(s.name), QLatin1String(s.valueName))
                         : QStringLiteral("--%1").arg(QLatin1String(s.name)),
             s.help);
    return text + QStringLiteral("\nQt's own options come first, e.g. -platform offscreen to run without a display.\n"
                                 "Exit status: 0; 2 for a bad command line, a tag file that cannot be read, or a\n"
                                 "screenshot that could not be written.\n");
}

}  // namespace

QStringList withoutQtOptions(const QStringList& args) {
    static const QStringList withValue = {"platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
                                          "qwindowtitle", "qwindowicon", "display", "geometry", "style", "stylesheet", "session"};
    static const QStringList switches = {"reverse", "widgetcount", "nograb", "dograb", "sync"};
    QStringList out;
    for (int i = 0; i < args.size(); ++i) {
        QString name = args[i];
        if (!name.startsWith(QLatin1Char('-'))) {
            out << args[i];
            continue;
        }
        name.remove(0, name.startsWith(QStringLiteral("--")) ? 2 : 1);
        if (withValue.contains(name))
            ++i;
        else if (!switches.contains(name))
            out << args[i];
    }
    return out;
}

QString versionText() { return QStringLiteral("kavrel-workbench %1").arg(QStringLiteral(KAVREL_VERSION)); }

bool parseHostPort(const QString& text, QString* host, quint16* port, QString* error) {
    QString h;
    QString p;
    if (text.startsWith(QLatin1Char('['))) {
        const int close = text.indexOf(QStringLiteral("]:"));
        if (close > 1) {
            h = text.mid(1, close - 1);
            p = text.mid(close + 2);
        }
    } else {
        const int colon = text.lastIndexOf(QLatin1Char(':'));
        // A bare IPv6 address has colons of its own: it needs the brackets.
        if (colon > 0 && text.indexOf(QLatin1Char(':')) == colon) {
            h = text.left(colon);
            p = text.mid(colon + 1);
        }
    }
    bool ok = false;
    const int n = p.toInt(&ok, 10);
    if (h.isEmpty() || !ok || n < 1 || n > 65535) {
        *error = QStringLiteral("--tcp takes HOST:PORT or [IPv6 address]:PORT with a port from 1 to 65535, not '%1'").arg(text);
        return false;
    }
    *host = h;
    *port = quint16(n);
    return true;
}

ParseResult parseOptions(const QStringList& args, Options* o, QString* message) {
    QCommandLineParser p;
    makeParser(p);
    if (!p.parse(QStringList{QStringLiteral("kavrel-workbench")} + args)) {
        *message = p.errorText();
        return ParseResult::Error;
    }
    if (p.isSet(QStringLiteral("help"))) {
        *message = usage();
        return ParseResult::Help;
    }
    if (p.isSet(QStringLiteral("version"))) {
        *message = versionText() + QLatin1Char('\n');
        return ParseResult::Version;
    }
    if (!p.positionalArguments().isEmpty()) {
        *message = QStringLiteral("unexpected argument '%1'").arg(p.positionalArguments().first());
        return ParseResult::Error;
    }
    Options r;
    r.tagFile = p.value(QStringLiteral("tags"));
    r.library = p.value(QStringLiteral("library"));
    r.sim = p.isSet(QStringLiteral("sim"));
    r.simFaults = p.value(QStringLiteral("sim-faults"));
    if (p.isSet(QStringLiteral("tcp"))) {
        if (r.sim) {
            *message = QStringLiteral("choose one link: --sim or --tcp");
            return ParseResult::Error;
        }
        if (!parseHostPort(p.value(QStringLiteral("tcp")), &r.tcpHost, &r.tcpPort, message)) return ParseResult::Error;
    }
    for (const QString& labels : p.values(QStringLiteral("plot")))
        for (const QString& label : labels.split(QLatin1Char(','), Qt::SkipEmptyParts)) r.plot << label.trimmed();
    r.screenshot = p.value(QStringLiteral("screenshot"));
    r.tab = p.value(QStringLiteral("tab"));
    if (p.isSet(QStringLiteral("after"))) {
        bool ok = false;
        r.afterS = p.value(QStringLiteral("after")).toDouble(&ok);
        if (!ok || r.afterS < 0 || r.afterS > 3600) {
            *message = QStringLiteral("--after takes seconds from 0 to 3600, not '%1'").arg(p.value(QStringLiteral("after")));
            return ParseResult::Error;
        }
        if (r.screenshot.isEmpty()) {
            *message = QStringLiteral("--after goes with --screenshot FILE");
            return ParseResult::Error;
        }
    }
    *o = r;
    return ParseResult::Run;
}

}  // namespace kwb
