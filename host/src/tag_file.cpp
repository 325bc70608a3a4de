// The tag file: one tag a line, "label area station address count [type]", separated by
// blanks or commas; '#' starts a comment. Every line goes through parseTagLine, so that each
// field is parsed in one place.
#include "kavrel_host.h"

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>

namespace kavrel {

namespace {

// Larger files are refused before they are read whole.
constexpr qint64 maxTagFileBytes = 16 * 1024 * 1024;

bool number(const QString& text, qint32* out) {
    bool ok = false;
    *out = text.toInt(&ok, 10);
    return ok;
}

}  // namespace

namespace {

enum Field { AreaField, StationField, AddressField, CountField };

// What is wrong with a field whose text is `text` (a number or not) in a tag with the fields
// before it.
QString fieldFault(Field field, const QString& text, const Tag& t) {
    const QString unit = t.isBit() ? QStringLiteral("bit") : QStringLiteral("word");
    const qint32 size = t.isBit() ? bitAreaBits : wordAreaWords;
    switch (field) {
    case AreaField: return QStringLiteral("area '%1' is no register area (0 to 17)").arg(text);
    case StationField: return QStringLiteral("station '%1' is no station number (0 to 255)").arg(text);
    case AddressField: {
        bool isNumber = false;
        text.toLongLong(&isNumber, 10);
        if (!isNumber)
            return QStringLiteral("address '%1' is not a decimal number (%2s 0 to %3 of area %4)").arg(text, unit).arg(size - 1).arg(t.area);
        return QStringLiteral("address '%1' lies outside area %2 (%3s 0 to %4)").arg(text).arg(t.area).arg(unit).arg(size - 1);
    }
    case CountField: return QStringLiteral("count '%1' is not a number of %2s (1 or more)").arg(text, unit);
    }
    return QString();
}

}  // namespace

// The checks of a tag's fields, for tags from a file and tags given whole. Empty: none.
QString tagFault(const Tag& t) {
    QString typeFault;
    if (t.label.isEmpty()) return QStringLiteral("no label");
    if (t.label.contains(QLatin1Char('=')))
        return QStringLiteral("label '%1' contains '=', which --write uses to part label and value").arg(t.label);
    if (!isFixedArea(t.area)) return fieldFault(AreaField, QString::number(t.area), t);
    if (t.station < 0 || t.station > 255) return fieldFault(StationField, QString::number(t.station), t);
    const qint32 size = t.isBit() ? bitAreaBits : wordAreaWords;
    if (t.address < 0 || t.address >= size) return fieldFault(AddressField, QString::number(t.address), t);
    if (t.count < 1) return fieldFault(CountField, QString::number(t.count), t);
    // Both sides are below 2^31 here, so the sum cannot overflow in 64 bits.
    if (qint64(t.address) + t.count > size) {
        const QString unit = t.isBit() ? QStringLiteral("bit") : QStringLiteral("word");
        return QStringLiteral("%1 %2s from %3 run past the end of area %4 (%5 %2s)")
            .arg(t.count).arg(unit).arg(t.address).arg(t.area).arg(size);
    }
    if (!values::checkTag(t.type, t.isBit(), t.count, &typeFault)) return typeFault;
    return QString();
}

TagLine parseTagLine(const QString& text, Tag* tag, QString* error) {
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    QString line = text;
    const int hash = line.indexOf(QLatin1Char('#'));
    if (hash >= 0) line.truncate(hash);
    const QStringList f = line.trimmed().split(separators, Qt::SkipEmptyParts);
    if (f.isEmpty()) return TagLine::Blank;
    if (f.size() != 5 && f.size() != 6) {
        *error = QStringLiteral("%1 field(s); a tag is: label area station address count [type]").arg(f.size());
        return TagLine::Error;
    }
    Tag t;
    t.label = f[0];
    qint32* const fields[] = {&t.area, &t.station, &t.address, &t.count};
    for (int i = 0; i < 4; ++i) {
        if (!number(f[i + 1], fields[i])) {
            *error = fieldFault(Field(i), f[i + 1], t);
            return TagLine::Error;
        }
    }
    t.type = values::defaultType(t.isBit());
    const QString fault = tagFault(t);
    if (!fault.isEmpty()) {
        // Out of range: the message names the field as written.
        *error = fault;
        return TagLine::Error;
    }
    if (f.size() == 6 && !values::tagType(f[5], t.isBit(), t.count, &t.type, error)) return TagLine::Error;
    *tag = t;
    return TagLine::Tag;
}

bool parseTags(const QByteArray& text, const QString& fileName, QVector<Tag>* tags, QString* error) {
    QVector<Tag> out;
    QHash<QString, int> lineOfLabel;
    const QList<QByteArray> lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const int lineNo = i + 1;
        const QByteArray& raw = lines[i];
        if (raw.contains('\0')) {
            *error = QStringLiteral("%1:%2: a NUL byte; a tag file is text").arg(fileName).arg(lineNo);
            return false;
        }
        Tag t;
        QString what;
        switch (parseTagLine(QString::fromUtf8(raw), &t, &what)) {
        case TagLine::Blank:
            continue;
        case TagLine::Error:
            *error = QStringLiteral("%1:%2: %3").arg(fileName).arg(lineNo).arg(what);
            return false;
        case TagLine::Tag:
            break;
        }
        if (lineOfLabel.contains(t.label)) {
            *error = QStringLiteral("%1:%2: label '%3' is already used on line %4")
                         .arg(fileName).arg(lineNo).arg(t.label).arg(lineOfLabel.value(t.label));
            return false;
        }
        t.line = lineNo;
        lineOfLabel.insert(t.label, lineNo);
        out.append(t);
    }
    if (out.isEmpty()) {
        *error = QStringLiteral("%1: no tags (one a line: label area station address count [type])").arg(fileName);
        return false;
    }
    *tags = out;
    return true;
}

bool readTagFile(const QString& path, QVector<Tag>* tags, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the tag file %1: %2").arg(path, file.errorString());
        return false;
    }
    if (file.size() > maxTagFileBytes) {
        *error = QStringLiteral("%1: %2 bytes; a tag file holds at most %3").arg(path).arg(file.size()).arg(maxTagFileBytes);
        return false;
    }
    const QByteArray text = file.read(maxTagFileBytes + 1);
    if (text.size() > maxTagFileBytes) {
        *error = QStringLiteral("%1: more than %2 bytes; a tag file holds at most that").arg(path).arg(maxTagFileBytes);
        return false;
    }
    return parseTags(text, path, tags, error);
}

QByteArray wordBytes(quint16 value) {
    QByteArray b(2, '\0');
    b[0] = char(value & 0xFF);
    b[1] = char(value >> 8);
    return b;
}

quint16 wordAt(const QByteArray& bytes, int index) {
    if (index < 0 || 2 * qint64(index) + 1 >= bytes.size()) return 0;
    return quint16(quint8(bytes[2 * index]) | (quint8(bytes[2 * index + 1]) << 8));
}

}  // namespace kavrel
