// The command lines of the tools: each declares its options as a table of texts and reads
// its numbers through intOption, so that every tool says the same thing of a bad value.
#pragma once

#include <QtCore/QCommandLineParser>
#include <QtCore/QString>

#include <cstddef>

namespace kavtools {

struct OptionText {
    const char* name;
    const char* valueName;  // null: a switch
    const char* help;
};

template <std::size_t N>
void addOptionTable(QCommandLineParser& p, const OptionText (&table)[N]) {
    for (const OptionText& s : table) {
        if (s.valueName)
            p.addOption(QCommandLineOption(QString::fromLatin1(s.name), QString::fromLatin1(s.help), QString::fromLatin1(s.valueName)));
        else
            p.addOption(QCommandLineOption(QString::fromLatin1(s.name), QString::fromLatin1(s.help)));
    }
}

// The decimal number of option `name`, from `low` to `high`, into *out; *out stays as it is
// when the option is not given. False, with *error set, for anything else.
inline bool intOption(const QCommandLineParser& p, const char* name, int low, int high, int* out, QString* error) {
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

}  // namespace kavtools
