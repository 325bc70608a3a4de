// tshark with the project's dissector, for the tests of capture files: a file decoded into
// rows of fields, and the check of a row's fields.
#ifndef KAVREL_TESTS_TSHARK_SUPPORT_H
#define KAVREL_TESTS_TSHARK_SUPPORT_H

#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <gtest/gtest.h>

namespace tsharktest {

// One decoded packet: every value of every asked field ("|" between several values).
using Row = QMap<QString, QString>;

struct Decoded {
    QVector<Row> rows;
    QString failure;  // set when tshark did not run cleanly
};

inline QString tsharkProgram() { return QStandardPaths::findExecutable(QStringLiteral("tshark")); }

inline QStringList fieldArgs(const QStringList& fields) {
    QStringList args{QStringLiteral("-T"), QStringLiteral("fields"), QStringLiteral("-E"), QStringLiteral("separator=/t"),
                     QStringLiteral("-E"), QStringLiteral("occurrence=a"), QStringLiteral("-E"), QStringLiteral("aggregator=|")};
    for (const QString& f : fields) args << QStringLiteral("-e") << f;
    return args;
}

inline QVector<Row> parseRows(const QByteArray& out, const QStringList& fields) {
    QVector<Row> rows;
    for (const QByteArray& line : out.split('\n')) {
        if (line.isEmpty()) continue;
        const QList<QByteArray> values = line.split('\t');
        Row row;
        for (int i = 0; i < fields.size(); ++i) row[fields[i]] = i < values.size() ? QString::fromUtf8(values[i]) : QString();
        rows.append(row);
    }
    return rows;
}

// Lua faults show in the tree as "Lua Error" items or on standard error.
inline QString luaTrouble(const QByteArray& err) {
    for (const QByteArray& line : err.split('\n'))
        if (line.contains("Lua") || line.contains("lua")) return QString::fromUtf8(line);
    return QString();
}

// Reads `file` with the plugin, in two passes (so that requests link to their replies).
// A Lua fault in a dissection shows as an expert message "Lua Error: ...".
inline Decoded decode(const QString& file, QStringList fields, const QStringList& extra = {}) {
    Decoded d;
    if (tsharkProgram().isEmpty()) {
        d.failure = QStringLiteral("tshark is not installed (scripts/install-deps installs it)");
        return d;
    }
    const QString experts = QStringLiteral("_ws.expert.message");
    if (!fields.contains(experts)) fields << experts;
    QProcess p;
    QStringList args{QStringLiteral("-n"), QStringLiteral("-2"), QStringLiteral("-X"),
                     QStringLiteral("lua_script:" KAVREL_DISSECTOR), QStringLiteral("-r"), file};
    args << extra << fieldArgs(fields);
    p.start(tsharkProgram(), args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        d.failure = QStringLiteral("tshark %1 failed: %2").arg(args.join(' '), QString::fromUtf8(p.readAllStandardError()));
        return d;
    }
    d.failure = luaTrouble(p.readAllStandardError());
    d.rows = parseRows(p.readAllStandardOutput(), fields);
    for (const Row& r : d.rows)
        if (r.value(experts).contains(QStringLiteral("Lua Error")))
            d.failure = QStringLiteral("frame %1: %2").arg(r.value(QStringLiteral("frame.number")), r.value(experts));
    return d;
}

// Checks the named fields of one row; `expected` maps a field to its values ("|" between).
inline void expectFields(const Row& row, const QMap<QString, QString>& expected, const char* what) {
    for (auto it = expected.begin(); it != expected.end(); ++it)
        EXPECT_EQ(row.value(it.key()).toStdString(), it.value().toStdString()) << what << ": field " << it.key().toStdString();
}

}  // namespace tsharktest

#endif
