// The tag file: one tag a line, "label area station address count [type] [key=value ...]",
// separated by blanks or commas; '#' starts a comment. Every line goes through parseTagLine,
// so that each field is parsed in one place (docs/tag-file.md describes the format).
#include "kavrel_host.h"

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QLocale>
#include <QtCore/QSet>

#include <cmath>

namespace kavrel {

namespace {

// Larger files are refused before they are read whole.
constexpr qint64 maxTagFileBytes = 16 * 1024 * 1024;

// toInt() fails on text beyond the 32-bit range as well as on text that is no number, and gives 0
// for both. For an address, fieldFault() then tells the two apart.
bool number(const QString& text, qint32* out) {
    bool ok = false;
    *out = text.toInt(&ok, 10);
    return ok;
}

}  // namespace

namespace {

// In the order of the four number columns, because parseTagLine() casts its loop index 0 to 3 to
// Field.
enum Field { AreaField, StationField, AddressField, CountField };

// What is wrong with a field whose text is `text` (a number or not) in a tag with the fields
// before it.
QString fieldFault(Field field, const QString& text, const Tag& t) {
    // The unit and the size matter only to the address and count messages.
    const QString unit = t.isBit() ? QStringLiteral("bit") : QStringLiteral("word");
    const qint32 size = t.isBit() ? bitAreaBits : wordAreaWords;
    switch (field) {
    case AreaField: return QStringLiteral("area '%1' is no register area (0 to 17)").arg(text);
    case StationField: return QStringLiteral("station '%1' is no station number (0 to 255)").arg(text);
    case AddressField: {
        bool isNumber = false;
        // Parsed again in 64 bits, so that an address such as 99999999999, too big for number(),
        // is reported as outside its area and not as something other than a number.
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

namespace {

// At least four hex digits in upper case: a tab becomes U+0009.
QString codePoint(uint c) { return QStringLiteral("U+%1").arg(QString::number(c, 16).toUpper().rightJustified(4, QLatin1Char('0'))); }

// What makes a text unfit for a label, a unit or a description: a control character (C0,
// DEL, C1), or what the reading of bytes that are not UTF-8 leaves (U+FFFD, a lone
// surrogate). `what` names the text ("label", "unit"). Empty: nothing.
QString textFault(const QString& what, const QString& text) {
    // i counts UTF-16 units and n counts characters, so the position in a message is the one a
    // reader would count: a fault right after a single surrogate pair has i = 2 but is reported as
    // character 2, from n = 1.
    for (int i = 0, n = 0; i < text.size(); ++i, ++n) {
        const QChar ch = text.at(i);
        // A whole pair is one valid character above U+FFFF. A half without its partner falls
        // through to the surrogate test below.
        if (ch.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        const uint c = ch.unicode();
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return QStringLiteral("%1 holds the control character %2 (character %3)").arg(what, codePoint(c)).arg(n + 1);
        if (c == QChar::ReplacementCharacter || ch.isSurrogate())
            return QStringLiteral("%1 holds a byte sequence that is not UTF-8 (character %2)").arg(what).arg(n + 1);
    }
    return QString();
}

// The shortest digits that read back as the same double, so 0.1 shows as 0.1.
QString numberText(double v) { return QString::number(v, 'g', QLocale::FloatingPointShortest); }

// The metadata against the tag's type and each other.
QString metadataFault(const Tag& t) {
    // The first fault found is the one returned, so the order of the checks decides what a tag
    // with several faults reports.
    QString fault = textFault(QStringLiteral("the unit"), t.unit);
    if (fault.isEmpty()) fault = textFault(QStringLiteral("the description"), t.description);
    if (!fault.isEmpty()) return fault;
    // Units, scaling and limits need a number type; a description goes with any type.
    const bool number = values::isNumberType(t.type);
    const QString numberTypes = QStringLiteral("the number types (u16, i16, u32, i32, f32)");
    if (!number && !t.unit.isEmpty()) return QStringLiteral("a unit is for %1, not %2").arg(numberTypes, values::typeName(t.type));
    if (!number && !t.scaling.isIdentity())
        return QStringLiteral("a scale or an offset is for %1, not %2").arg(numberTypes, values::typeName(t.type));
    if (!number && t.hasLimits()) return QStringLiteral("write limits are for %1, not %2").arg(numberTypes, values::typeName(t.type));
    // A scale of 0 would turn all values into one and could not be reversed.
    if (!std::isfinite(t.scaling.scale) || t.scaling.scale == 0)
        return QStringLiteral("scale %1 is no finite number other than 0").arg(numberText(t.scaling.scale));
    if (!std::isfinite(t.scaling.offset)) return QStringLiteral("offset %1 is no finite number").arg(numberText(t.scaling.offset));
    // An infinite limit is accepted on its open side: minus infinity to 50 only caps the value.
    // NaN has to be caught here, since a comparison with NaN is false and the min and max test
    // below would let it pass.
    if (std::isnan(t.minimum) || std::isnan(t.maximum) || t.minimum == std::numeric_limits<double>::infinity() ||
        t.maximum == -std::numeric_limits<double>::infinity())
        return QStringLiteral("the write limits %1 to %2 are no range of numbers").arg(numberText(t.minimum), numberText(t.maximum));
    // Equal limits pass and leave one permitted value.
    if (t.minimum > t.maximum)
        return QStringLiteral("min %1 lies above max %2").arg(numberText(t.minimum), numberText(t.maximum));
    return QString();
}

}  // namespace

// The checks of a tag's fields, for tags from a file and tags given whole. Empty: none.
QString tagFault(const Tag& t) {
    QString typeFault;
    // The order matters: the address is compared with the area's size only after the area is known
    // to be valid, and the sum of address and count is formed only after both have passed their
    // own checks.
    if (t.label.isEmpty()) return QStringLiteral("no label");
    const QString labelFault = textFault(QStringLiteral("the label"), t.label);
    if (!labelFault.isEmpty()) return labelFault;
    // parseTagLine() takes the first field as the label even when it holds '=', so a label such as
    // a=b gets as far as this check.
    if (t.label.contains(QLatin1Char('=')))
        return QStringLiteral("label '%1' contains '=', which --write uses to part label and value").arg(t.label);
    // Counted in bytes, not characters: ten letters é need 20.
    const int bytes = t.label.toUtf8().size();
    if (bytes > maxLabelBytes)
        return QStringLiteral("a label of %1 bytes; a label holds at most %2 bytes of UTF-8").arg(bytes).arg(maxLabelBytes);
    if (!isFixedArea(t.area)) return fieldFault(AreaField, QString::number(t.area), t);
    if (t.station < 0 || t.station > 255) return fieldFault(StationField, QString::number(t.station), t);
    const qint32 size = t.isBit() ? bitAreaBits : wordAreaWords;
    // Addresses start at 0, so size itself is already outside, while address plus count may equal
    // size: in an area of 100 words, 2 words from 98 fit and 3 do not.
    if (t.address < 0 || t.address >= size) return fieldFault(AddressField, QString::number(t.address), t);
    if (t.count < 1) return fieldFault(CountField, QString::number(t.count), t);
    // Both sides are below 2^31 here, so the sum cannot overflow in 64 bits.
    if (qint64(t.address) + t.count > size) {
        const QString unit = t.isBit() ? QStringLiteral("bit") : QStringLiteral("word");
        return QStringLiteral("%1 %2s from %3 run past the end of area %4 (%5 %2s)")
            .arg(t.count).arg(unit).arg(t.address).arg(t.area).arg(size);
    }
    if (!values::checkTag(t.type, t.isBit(), t.count, &typeFault)) return typeFault;
    return metadataFault(t);
}

namespace {

// '\r' is included so that lines ending in CR LF parse, since parseTags() splits at '\n' alone.
// Other Unicode blanks, such as U+00A0, stay part of a field.
bool isSeparator(QChar c) {
    switch (c.unicode()) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': case ',': return true;
    default: return false;
    }
}

// A field's value: as it is, or the text between double quotes, where \" is a quote and \\ a
// backslash. False with the reason for a quote that does not end or text after it.
bool unquote(const QString& raw, QString* out, QString* why) {
    // Only a quote in first place starts quoted text. Otherwise quotes and backslashes further on
    // are ordinary characters.
    if (!raw.startsWith(QLatin1Char('"'))) {
        *out = raw;
        return true;
    }
    QString text;
    for (int i = 1; i < raw.size(); ++i) {
        const QChar c = raw.at(i);
        // The character after a backslash is taken as it is, whichever it is, so \n gives the
        // letter n. A backslash that ends the field has nothing to escape and is kept, and the
        // quote then counts as not ended.
        if (c == QLatin1Char('\\') && i + 1 < raw.size()) {
            text += raw.at(++i);
        } else if (c == QLatin1Char('"')) {
            // The closing quote must be the last character: "m"s is refused.
            if (i + 1 != raw.size()) {
                *why = QStringLiteral("text after the closing quote");
                return false;
            }
            *out = text;
            return true;
        } else {
            text += c;
        }
    }
    *why = QStringLiteral("a quote that does not end");
    return false;
}

bool limitNumber(const QString& text, double* out) {
    bool ok = false;
    *out = text.toDouble(&ok);
    return ok && std::isfinite(*out);
}

// One key=value field into the tag. False with the reason.
bool readMetadata(const QString& field, Tag* t, QSet<QString>* seen, QString* error) {
    // parseTagLine() passes only fields that hold '='. The first one ends the key, so desc=a=b
    // gives the text a=b.
    const int eq = field.indexOf(QLatin1Char('='));
    const QString key = field.left(eq);
    QString value, why;
    if (!unquote(field.mid(eq + 1), &value, &why)) {
        *error = QStringLiteral("%1: %2").arg(key, why);
        return false;
    }
    static const QStringList keys = {QStringLiteral("unit"), QStringLiteral("scale"), QStringLiteral("offset"),
                                     QStringLiteral("min"), QStringLiteral("max"), QStringLiteral("desc")};
    // Keys are compared with their case: Unit is no key.
    if (!keys.contains(key)) {
        *error = QStringLiteral("'%1' is no metadata key (%2)").arg(key, keys.join(QStringLiteral(", ")));
        return false;
    }
    // The set belongs to one line, so the same key may appear again on the next.
    if (seen->contains(key)) {
        *error = QStringLiteral("%1 is given twice").arg(key);
        return false;
    }
    seen->insert(key);
    // Checked after the quotes are removed, so unit= and unit="" are both refused.
    if (value.isEmpty()) {
        *error = QStringLiteral("%1 has no value").arg(key);
        return false;
    }
    if (key == QLatin1String("unit")) {
        t->unit = value;
    } else if (key == QLatin1String("desc")) {
        t->description = value;
    } else {
        // Four keys are left here, all numbers, and max is the final else. A new key added to the
        // list alone would be written into the maximum.
        double* const target = key == QLatin1String("scale")    ? &t->scaling.scale
                               : key == QLatin1String("offset") ? &t->scaling.offset
                               : key == QLatin1String("min")    ? &t->minimum
                                                                : &t->maximum;
        // A failed parse has already overwritten the target; that does no harm, because
        // parseTagLine() drops its local tag on an error.
        if (!limitNumber(value, target)) {
            *error = QStringLiteral("%1 '%2' is no finite decimal number").arg(key, value);
            return false;
        }
    }
    return true;
}

}  // namespace

// One pass with two states, inside and outside quotes. Quotes and backslashes stay in the fields,
// for unquote() to resolve later. The line T1 3,1 unit="m # s" # note gives the four fields T1, 3,
// 1 and unit="m # s".
QStringList tagLineFields(const QString& line) {
    QStringList out;
    QString field;
    bool inField = false, quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (quoted) {
            field += c;
            // The escaped character goes along untested, so that \" does not end the quoted text.
            if (c == QLatin1Char('\\') && i + 1 < line.size())
                field += line.at(++i);
            else if (c == QLatin1Char('"'))
                quoted = false;
            continue;
        }
        // Outside quotes '#' ends the line even in the middle of a field: a#b gives a.
        if (c == QLatin1Char('#')) break;
        // A run of separators yields no empty fields, so a comma followed by a blank parts two
        // fields just once.
        if (isSeparator(c)) {
            if (inField) out << field;
            field.clear();
            inField = false;
            continue;
        }
        // A quote opens a quoted value right after the '=' of a key.
        if (c == QLatin1Char('"') && field.endsWith(QLatin1Char('=')) && field.count(QLatin1Char('=')) == 1) quoted = true;
        field += c;
        inField = true;
    }
    // A quote left open also ends here, with the rest of the line in one field; unquote() then
    // reports it.
    if (inField) out << field;
    return out;
}

// Fills a local tag step by step: numbers, range checks, type, metadata, and the metadata check.
// The caller's tag is assigned only when the result is TagLine::Tag, so after a blank line or an
// error it holds what it held before.
TagLine parseTagLine(const QString& text, Tag* tag, QString* error) {
    const QStringList all = tagLineFields(text);
    if (all.isEmpty()) return TagLine::Blank;
    // The label, the fields without '=' after it, then the key=value fields.
    int positional = 1;
    while (positional < all.size() && !all[positional].contains(QLatin1Char('='))) ++positional;
    // This catches a text with blanks that lacks its quotes: desc=pump two splits into desc=pump
    // and two, and the second is reported.
    for (int i = positional; i < all.size(); ++i) {
        if (!all[i].contains(QLatin1Char('='))) {
            *error = QStringLiteral("field '%1' after the key=value fields, which come last").arg(all[i]);
            return TagLine::Error;
        }
    }
    const QStringList f = all.mid(0, positional);
    // Five fields leave the type to the default, six name it.
    if (f.size() != 5 && f.size() != 6) {
        *error = QStringLiteral("%1 field(s); a tag is: label area station address count [type] [key=value ...]").arg(f.size());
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
    // tagFault() checks the type too, so the tag needs one that suits its area before a sixth
    // field is read. Without that field the default stays.
    t.type = values::defaultType(t.isBit());
    const QString fault = tagFault(t);
    if (!fault.isEmpty()) {
        // Out of range: the message names the field as written.
        *error = fault;
        return TagLine::Error;
    }
    if (f.size() == 6 && !values::tagType(f[5], t.isBit(), t.count, &t.type, error)) return TagLine::Error;
    QSet<QString> seen;
    for (int i = positional; i < all.size(); ++i)
        if (!readMetadata(all[i], &t, &seen, error)) return TagLine::Error;
    // tagFault() ran this check while the tag still had its default type and no metadata; only now
    // are the final type and the key=value fields both in place.
    const QString metaFault = metadataFault(t);
    if (!metaFault.isEmpty()) {
        *error = metaFault;
        return TagLine::Error;
    }
    *tag = t;
    return TagLine::Tag;
}

QString limitFault(const Tag& t, int firstElement, const QByteArray& bytes) {
    // An empty result means the write may go ahead, so a tag without limits passes at once.
    if (!t.hasLimits()) return QString();
    const int perValue = t.isBit() ? 1 : values::wordsPerElement(t.type);
    const int elements = bytes.size() / t.elementBytes();
    // With two words to a value, a write from element 2 over 4 elements holds two whole values,
    // while one from element 1 would cut a value in half and leave nothing meaningful to compare.
    if (firstElement % perValue || elements % perValue)
        return QStringLiteral("a write of part of a %1 value cannot be checked against the write limits of %2")
            .arg(values::typeName(t.type), t.label);
    // The unit brings its own leading blank, so a tag without one shows the bare number.
    const QString unit = t.unit.isEmpty() ? QString() : QLatin1Char(' ') + t.unit;
    auto shown = [&](double v) { return values::engineeringNumberText(v, t.type, t.scaling) + unit; };
    const QVector<double> given = values::engineeringValues(t.type, elements, bytes, t.scaling);
    for (int i = 0; i < given.size(); ++i) {
        const double v = given[i];
        const QString which = given.size() > 1 ? QStringLiteral("value %1: ").arg(i + 1) : QString();
        // Tested first, because NaN is neither below the minimum nor above the maximum and would
        // pass both comparisons.
        if (std::isnan(v))
            return QStringLiteral("%1nan lies outside the write limits of %2").arg(which, t.label);
        // The limits themselves are allowed: with 0 to 50, both 0 and 50 pass.
        if (v < t.minimum)
            return QStringLiteral("%1%2 is below the minimum of %3 (%4%5)").arg(which, shown(v), t.label, numberText(t.minimum), unit);
        if (v > t.maximum)
            return QStringLiteral("%1%2 is above the maximum of %3 (%4%5)").arg(which, shown(v), t.label, numberText(t.maximum), unit);
    }
    return QString();
}

// All or nothing: the tags gather in a local vector, and the first fault ends the parse with file
// name and line number while the caller's vector stays as it was.
bool parseTags(const QByteArray& text, const QString& fileName, QVector<Tag>* tags, QString* error) {
    QVector<Tag> out;
    QHash<QString, int> lineOfLabel;
    // Splitting the raw bytes is sound because '\n' cannot occur inside a multi-byte UTF-8
    // character. A final line break leaves an empty last piece, which parses as blank.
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
        // fromUtf8() puts U+FFFD in place of invalid bytes, and textFault() looks for it in the
        // label, unit and description.
        switch (parseTagLine(QString::fromUtf8(raw), &t, &what)) {
        case TagLine::Blank:
            continue;
        case TagLine::Error:
            *error = QStringLiteral("%1:%2: %3").arg(fileName).arg(lineNo).arg(what);
            return false;
        case TagLine::Tag:
            break;
        }
        // Labels are compared exactly, so Pump and pump are two tags.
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
        *error = QStringLiteral("%1: no tags (one a line: label area station address count [type] [key=value ...])").arg(fileName);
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
    // The size test above is not enough, since a file can grow after it and some special files
    // report a size of 0. Asking for one byte more than the limit shows whether there is more
    // without reading it all.
    const QByteArray text = file.read(maxTagFileBytes + 1);
    if (text.size() > maxTagFileBytes) {
        *error = QStringLiteral("%1: more than %2 bytes; a tag file holds at most that").arg(path).arg(maxTagFileBytes);
        return false;
    }
    return parseTags(text, path, tags, error);
}

// Low byte first on any host: 0x1234 becomes the bytes 34 12. wordAt() reads the same order.
QByteArray wordBytes(quint16 value) {
    QByteArray b(2, '\0');
    b[0] = char(value & 0xFF);
    b[1] = char(value >> 8);
    return b;
}

quint16 wordAt(const QByteArray& bytes, int index) {
    // Both bytes of the word must be there: 3 bytes hold only word 0, and index 1 gives 0. A
    // result of 0 can thus mean a missing word as well as a zero one. The 64-bit product keeps a
    // large index from overflowing.
    if (index < 0 || 2 * qint64(index) + 1 >= bytes.size()) return 0;
    // Without quint8 a byte from 0x80 up could be extended as a negative char and set bits in the
    // other half.
    return quint16(quint8(bytes[2 * index]) | (quint8(bytes[2 * index + 1]) << 8));
}

}  // namespace kavrel
