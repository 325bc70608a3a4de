/*
 * Turns the program's arguments into an Options record, in two passes. withoutQtOptions first
 * drops what QApplication will take for itself; parseOptions then reads the rest against the
 * option table and checks the rules that span several options. The same table and program text
 * also give the version text. The record is filled as a local and copied to the caller only at the
 * end, so a refused command line leaves the caller's options as they were.
 */
#include "options.h"
#include "link_settings.h"
#include "option_table.h"

namespace kwb {

namespace {

using kavtools::OptionText;

// parseOptions asks for each option by the name in the first column, so a rename has to be made in
// both places.
const OptionText optionTexts[] = {
    {"tags", "file", "Open this tag file: one tag a line, 'label area station address count [type] [key=value ...]'; "
                     "the type, when it is not the area's own: bit, u16, i16, u32, i32, f32 (u32, i32 and f32 with "
                     ":lo-hi, the default, or :hi-lo, the word that holds the high half first), hex, ascii; the "
                     "metadata (docs/tag-file.md): unit, scale, offset, min, max, desc."},
    {"sim", nullptr, "Start connected to the built-in simulator, in this process."},
    {"sim-faults", "switches", "Fault switches of the built-in simulator, e.g. drop=0.1,corrupt=0.05,seed=7."},
    {"tcp", "host:port", "Start connected to a controller over TCP ([address]:port for IPv6)."},
    {"plot", "labels", "Plot these tags in the trends (labels separated by commas)."},
    {"screenshot", "file", "Render the main window to this PNG file and exit."},
    {"tab", "name", "Show this tab: trends, frame-log, statistics, reply-times (for a screenshot of each)."},
    {"after", "seconds", "Take the screenshot this long after the start (default 1)."},
};

const kavtools::ProgramText program = {
    "kavrel-workbench", KAVREL_VERSION, "[options]",
    "Commissions a controller through the KAVREL_LINK host library: a live tag table, trends,\n"
    "writes, the frame log and the link's statistics.",
    "Qt's own options come first, e.g. -platform offscreen to run without a display.\n"
    "Exit status: 0; 2 for a bad command line, a tag file that cannot be read, or a screenshot\n"
    "that could not be written.\n"};

}  // namespace

// One or two leading dashes are stripped before the name is looked up: {"-platform", "offscreen",
// "--sim"} leaves {"--sim"}. Arguments without a dash stay, as they may be the value of one of the
// program's own options.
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
        // The value goes with its option. When the option is the last argument, the step merely
        // ends the loop.
        if (withValue.contains(name))
            ++i;
        else if (!switches.contains(name))
            out << args[i];
    }
    return out;
}

QString versionText() { return kavtools::CommandLine(program, optionTexts).versionText().trimmed(); }

// `message` is written without a test for null, so the caller has to pass one.
ParseResult parseOptions(const QStringList& args, Options* o, QString* message) {
    kavtools::CommandLine p(program, optionTexts);
    switch (p.parse(args, 0, message)) {
    case kavtools::CommandLine::Error: return ParseResult::Error;
    case kavtools::CommandLine::Help: return ParseResult::Help;
    case kavtools::CommandLine::Version: return ParseResult::Version;
    case kavtools::CommandLine::Run: break;
    }
    Options r;
    r.tagFile = p.value("tags");
    r.sim = p.isSet("sim");
    r.simFaults = p.value("sim-faults");
    if (p.isSet("tcp")) {
        if (r.sim) {
            *message = QStringLiteral("choose one link: --sim or --tcp");
            return ParseResult::Error;
        }
        if (!kavtools::readHostPort(p.value("tcp"), &r.tcpHost, &r.tcpPort, message)) {
            *message = QStringLiteral("--tcp ") + *message;
            return ParseResult::Error;
        }
    }
    // The option may be repeated and each use may hold a list: --plot "a, b" --plot c gives a, b
    // and c, with the blanks around a label removed.
    for (const QString& labels : p.values("plot"))
        for (const QString& label : labels.split(QLatin1Char(','), Qt::SkipEmptyParts)) r.plot << label.trimmed();
    r.screenshot = p.value("screenshot");
    r.tab = p.value("tab");
    if (p.isSet("after")) {
        bool ok = false;
        r.afterS = p.value("after").toDouble(&ok);
        // The range is checked before the need for a screenshot, so --after 5000 on its own is
        // refused for its number. Without --after the default of Options stands.
        if (!ok || r.afterS < 0 || r.afterS > 3600) {
            *message = QStringLiteral("--after takes seconds from 0 to 3600, not '%1'").arg(p.value("after"));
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
