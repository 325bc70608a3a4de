// The command lines of the tools, in one voice: each tool declares its options once, as a
// table of texts, and CommandLine adds -h/--help and -v/--version, parses the arguments with
// QCommandLineParser, makes the help text from the table (one line an option, which help2man
// turns into the man page) and words every fault of the command line alike:
//
//     unknown option '--bogus'
//     --port needs a value (--port <port>)
//     --trace takes no value
//     unexpected argument 'extra'
//     --port takes a number from 0 to 65535, not 'x'             (number())
//     --parity takes none, even, odd, space or mark, not 'high'  (setting(), link_settings.h)
//
// A tool prints such a fault with usageErrorText() and ends with status 2.
//
//     const kavtools::OptionText options[] = {{"port", "port", "TCP port to listen on."}, ...};
//     kavtools::CommandLine line({"kavrel-sim", KAVREL_VERSION, "[options]", "Simulated controller.", ""}, options);
//     QString message;
//     switch (line.parse(args, 0, &message)) { ... }
//     if (!line.number("port", 0, 65535, &port, &error)) ...
#pragma once

#include <QtCore/QCommandLineParser>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstddef>

namespace kavtools {

struct OptionText {
    const char* name;
    const char* valueName;  // null: a switch
    const char* help;
};

// What a tool says of itself in its help and version texts.
struct ProgramText {
    const char* name;         // "kavrel-sim"
    const char* version;      // "1.0.0"
    const char* arguments;    // after the name on the usage line: "[options]", "[options] CONFIG"
    const char* description;  // under the usage line: what the tool does (lines end with \n but the last)
    const char* epilogue;     // after the options: setups, exit statuses (ends with \n; may be "")
};

class CommandLine {
public:
    enum Result { Run, Help, Version, Error };

    template <std::size_t N>
    CommandLine(const ProgramText& program, const OptionText (&options)[N]) : CommandLine(program, options, N) {}
    CommandLine(const ProgramText& program, const OptionText* options, std::size_t count);

    // Parses the arguments after the program name; at most `positional` of them may be other
    // than options (positionalArguments() gives them). Help and Version leave the text to
    // print in *message, Error the fault.
    Result parse(const QStringList& args, int positional, QString* message);

    const QCommandLineParser& parser() const { return parser_; }
    bool isSet(const char* name) const { return parser_.isSet(QString::fromLatin1(name)); }
    QString value(const char* name) const { return parser_.value(QString::fromLatin1(name)); }
    QStringList values(const char* name) const { return parser_.values(QString::fromLatin1(name)); }
    QStringList positionalArguments() const { return parser_.positionalArguments(); }

    // "Usage: NAME ARGUMENTS", the description, every option on a line of its own, the epilogue.
    QString helpText() const;
    // "NAME VERSION\n"
    QString versionText() const;

    // The decimal number of option `name`, from `low` to `high`, into *out; *out stays as it
    // is when the option is not given. False with *error set for anything else.
    bool number(const char* name, int low, int high, int* out, QString* error) const;

    // The value of option `name` read by one of the readers of link_settings.h; *out stays as
    // it is when the option is not given. False with "--NAME " and the reader's fault.
    template <typename T>
    bool setting(const char* name, bool (*read)(const QString&, T*, QString*), T* out, QString* error) const {
        if (!isSet(name)) return true;
        if (read(value(name), out, error)) return true;
        *error = QStringLiteral("--%1 %2").arg(QLatin1String(name), *error);
        return false;
    }

private:
    QString faultText(const QStringList& args) const;

    ProgramText program_;
    const OptionText* options_;
    std::size_t count_;
    QCommandLineParser parser_;
};

// The text for a fault of the command line, on standard error: "NAME: MESSAGE\nTry 'NAME
// --help' for the options.\n".
QString usageErrorText(const char* program, const QString& message);

}  // namespace kavtools
