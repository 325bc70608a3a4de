/*
 * Turns the text of a tag file into a list of checked tags. readTagFile loads the file and hands
 * its text to parseTags, which walks it line by line, checks the fields in turn and stops at the
 * first fault with a message naming file and line. Tags gather in a local list that reaches the
 * caller only when the whole text has passed, so on failure the caller's list stays as it was.
 */
#include "tag_file.h"

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

namespace kpoll {

namespace {

// Base 10 only, so "0x10" is refused. On failure *out becomes 0, which is why the callers test the
// result before the value.
bool number(const QString& text, int* out) {
    bool ok = false;
    *out = text.toInt(&ok, 10);
    return ok;
}

}  // namespace

bool parseTags(const QString& text, const QString& fileName, QVector<Tag>* tags, QString* error) {
    // A run of blanks and commas counts as one separator, so "a, 2,1 0 4" gives five fields.
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    QVector<Tag> out;
    QHash<QString, int> lineOfLabel;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const int lineNo = i + 1;
        auto fail = [&](const QString& what) {
            *error = QStringLiteral("%1:%2: %3").arg(fileName).arg(lineNo).arg(what);
            return false;
        };
        QString line = lines[i];
        const int hash = line.indexOf(QLatin1Char('#'));
        // The cut comes before the split, so a '#' inside a label ends the line there too.
        if (hash >= 0) line.truncate(hash);
        const QStringList f = line.trimmed().split(separators, Qt::SkipEmptyParts);
        if (f.isEmpty()) continue;
        if (f.size() != 5)
            return fail(QStringLiteral("%1 field(s); a tag is: label area station address count").arg(f.size()));

        Tag t;
        t.label = f[0];
        t.line = lineNo;
        if (t.label.contains(QLatin1Char('=')))
            return fail(QStringLiteral("label '%1' contains '=', which --write uses to part label and value").arg(t.label));
        if (lineOfLabel.contains(t.label))
            return fail(QStringLiteral("label '%1' is already used on line %2").arg(t.label).arg(lineOfLabel.value(t.label)));
        if (!number(f[1], &t.area) || t.area < 0 || t.area > 17)
            return fail(QStringLiteral("area '%1' is no register area (0 to 17)").arg(f[1]));
        if (!number(f[2], &t.station) || t.station < 0 || t.station > 255)
            return fail(QStringLiteral("station '%1' is no station number (0 to 255)").arg(f[2]));
        // The limits depend on the area, so the area must have passed its check first: address 799
        // is the last in areas 0 and 1, address 99 in the others.
        const int size = t.isBit() ? 800 : 100;
        const QString unit = t.isBit() ? QStringLiteral("bit") : QStringLiteral("word");
        if (!number(f[3], &t.address) || t.address < 0 || t.address >= size)
            return fail(QStringLiteral("address '%1' lies outside area %2 (%3s 0 to %4)").arg(f[3]).arg(t.area).arg(unit).arg(size - 1));
        if (!number(f[4], &t.count) || t.count < 1)
            return fail(QStringLiteral("count '%1' is not a number of %2s (1 or more)").arg(f[4], unit));
        if (t.address + t.count > size)
            return fail(QStringLiteral("%1 %2s from %3 run past the end of area %4 (%5 %2s)")
                            .arg(t.count).arg(unit).arg(t.address).arg(t.area).arg(size));
        lineOfLabel.insert(t.label, lineNo);
        out.append(t);
    }
    // Text of nothing but blank lines and comments is a fault, so true means at least one tag.
    if (out.isEmpty()) {
        *error = QStringLiteral("%1: no tags (one a line: label area station address count)").arg(fileName);
        return false;
    }
    *tags = out;
    return true;
}

bool readTagFile(const QString& path, QVector<Tag>* tags, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = QStringLiteral("cannot read the tag file %1: %2").arg(path, file.errorString());
        return false;
    }
    return parseTags(QString::fromUtf8(file.readAll()), path, tags, error);
}

}  // namespace kpoll
