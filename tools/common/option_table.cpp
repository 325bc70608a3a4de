/*
 * Turns a table of option texts into a QCommandLineParser, sorts a parse into run, help, version
 * or error, and words the help and the faults from the same table. The constructor registers the
 * options, parse() must run before the values are asked for, and number() then checks a value
 * against its range. When the parser refuses the arguments, faultText() searches them again with
 * the table to name the option at fault. The table is kept by pointer, not copied, so it and its
 * strings must outlive the CommandLine.
 */
#include "option_table.h"

namespace kavtools {

namespace {

const OptionText helpOption = {"help", nullptr, "Show this help and exit."};
const OptionText versionOption = {"version", nullptr, "Show the version and exit."};

// Gives the option as the help shows it: an entry "port" with the value name "port" becomes
// "--port <port>". Only help and version, matched by their text, have a short form.
QString label(const OptionText& o) {
    QString text = qstrcmp(o.name, helpOption.name) == 0      ? QStringLiteral("-h, --help")
                   : qstrcmp(o.name, versionOption.name) == 0 ? QStringLiteral("-v, --version")
                                                              : QStringLiteral("--%1").arg(QLatin1String(o.name));
    if (o.valueName) text += QStringLiteral(" <%1>").arg(QLatin1String(o.valueName));
    return text;
}

}  // namespace

CommandLine::CommandLine(const ProgramText& program, const OptionText* options, std::size_t count)
    : program_(program), options_(options), count_(count) {
    parser_.addOption(QCommandLineOption({QStringLiteral("h"), QLatin1String(helpOption.name)}, QLatin1String(helpOption.help)));
    parser_.addOption(
        QCommandLineOption({QStringLiteral("v"), QLatin1String(versionOption.name)}, QLatin1String(versionOption.help)));
    for (std::size_t i = 0; i < count_; ++i) {
        const OptionText& o = options_[i];
        if (o.valueName)
            parser_.addOption(QCommandLineOption(QLatin1String(o.name), QLatin1String(o.help), QLatin1String(o.valueName)));
        else
            parser_.addOption(QCommandLineOption(QLatin1String(o.name), QLatin1String(o.help)));
    }
}

CommandLine::Result CommandLine::parse(const QStringList& args, int positional, QString* message) {
    // The parser skips the first entry as the program's name, so one is put in front; without it
    // the first real argument would be lost. parse() reports a fault by returning false, where
    // process() would end the program.
    if (!parser_.parse(QStringList{QLatin1String(program_.name)} + args)) {
        *message = faultText(args);
        return Error;
    }
    // Tested before the positional arguments are counted, so "--help extra" still gives the help.
    // An unknown option beside --help has already ended in Error above.
    if (parser_.isSet(QLatin1String(helpOption.name))) {
        *message = helpText();
        return Help;
    }
    if (parser_.isSet(QLatin1String(versionOption.name))) {
        *message = versionText();
        return Version;
    }
    const QStringList rest = parser_.positionalArguments();
    // The index `positional` is that of the first argument too many: with 1 allowed, "a b" reports
    // 'b'.
    if (rest.size() > positional) {
        *message = QStringLiteral("unexpected argument '%1'").arg(rest.at(positional));
        return Error;
    }
    return Run;
}

// QCommandLineParser says only "Unknown option 'x'." or "Missing value after '--x'.": the
// option is found again in the arguments, to be named as it was given.
QString CommandLine::faultText(const QStringList& args) const {
    const QStringList unknown = parser_.unknownOptionNames();
    if (!unknown.isEmpty()) {
        const QString& name = unknown.first();
        return QStringLiteral("unknown option '%1%2'").arg(name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), name);
    }
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        if (arg == QLatin1String("--")) break;  // the end of the options
        if (!arg.startsWith(QLatin1String("--"))) continue;
        // For "--port=5" the sign is at 6, and mid(2, 4) gives "port"; with no sign, -1 takes the
        // rest of the argument.
        const int equals = arg.indexOf(QLatin1Char('='));
        const QString name = arg.mid(2, equals < 0 ? -1 : equals - 2);
        for (std::size_t k = 0; k < count_; ++k) {
            const OptionText& o = options_[k];
            if (name != QLatin1String(o.name)) continue;
            // A value can be missing only after the last argument, since otherwise the parser
            // takes the next one as the value, whatever it looks like.
            if (o.valueName && equals < 0 && i == args.size() - 1)
                return QStringLiteral("%1 needs a value (%2)").arg(arg, label(o));
            if (!o.valueName && equals >= 0) return QStringLiteral("--%1 takes no value").arg(name);
        }
        // These two are not in the caller's table, so the loop above cannot find them.
        if (equals >= 0 && (name == QLatin1String(helpOption.name) || name == QLatin1String(versionOption.name)))
            return QStringLiteral("--%1 takes no value").arg(name);
    }
    QString text = parser_.errorText();
    if (text.endsWith(QLatin1Char('.'))) text.chop(1);
    if (!text.isEmpty()) text[0] = text[0].toLower();
    return text;
}

QString CommandLine::helpText() const {
    const OptionText own[] = {helpOption, versionOption};
    int width = 0;
    for (const OptionText& o : own) width = qMax(width, int(label(o).size()));
    for (std::size_t i = 0; i < count_; ++i) width = qMax(width, int(label(options_[i]).size()));
    QString text = QStringLiteral("Usage: %1 %2\n%3\n\nOptions:\n")
                       .arg(QLatin1String(program_.name), QLatin1String(program_.arguments), QString::fromUtf8(program_.description));
    auto line = [&](const OptionText& o) {
        // A negative field width pads on the right, which lines the help texts up in one column
        // behind the widest label.
        text += QStringLiteral("  %1  %2\n").arg(label(o), -width).arg(QString::fromUtf8(o.help));
    };
    for (const OptionText& o : own) line(o);
    for (std::size_t i = 0; i < count_; ++i) line(options_[i]);
    if (program_.epilogue && *program_.epilogue) text += QLatin1Char('\n') + QString::fromUtf8(program_.epilogue);
    return text;
}

QString CommandLine::versionText() const {
    return QStringLiteral("%1 %2\n").arg(QLatin1String(program_.name), QLatin1String(program_.version));
}

bool CommandLine::number(const char* name, int low, int high, int* out, QString* error) const {
    if (!isSet(name)) return true;
    bool ok = false;
    const int v = value(name).toInt(&ok, 10);
    // Text that is no decimal number, such as "0x10", and one too large for an int both clear ok.
    // The user's text is filled in last, so that a "%1" in it is not taken for a place marker.
    if (!ok || v < low || v > high) {
        *error = QStringLiteral("--%1 takes a number from %2 to %3, not '%4'").arg(QLatin1String(name)).arg(low).arg(high).arg(value(name));
        return false;
    }
    *out = v;
    return true;
}

QString usageErrorText(const char* program, const QString& message) {
    return QStringLiteral("%1: %2\nTry '%1 --help' for the options.\n").arg(QLatin1String(program), message);
}

}  // namespace kavtools
