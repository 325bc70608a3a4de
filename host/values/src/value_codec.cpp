// A tag's value between the driver's bytes and text or JSON.
#include "kavrel_values.h"

#include <QtCore/QJsonArray>
#include <QtCore/QLocale>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace kavrel {
namespace values {

namespace {

// ---------------------------------------------------------------------------------------
// Bytes

quint8 byteAt(const QByteArray& bytes, int index) {
    // An index past either end reads as 0, so a value cut short decodes as if zeros followed
    // instead of reading outside the buffer.
    return index >= 0 && index < bytes.size() ? quint8(bytes[index]) : 0;
}

// Word `index` of the tag: first byte low.
quint16 wordAt(const QByteArray& bytes, int index) {
    // The bytes 34 12 (hex) give 0x1234. With an odd byte at the end, the missing high byte counts
    // as 0.
    return quint16(byteAt(bytes, 2 * index) | (byteAt(bytes, 2 * index + 1) << 8));
}

// The 32-bit value of element `index`, whose two words start at word 2 x index.
quint32 doubleWordAt(const QByteArray& bytes, int index, WordOrder order) {
    // Element 1 lies in words 2 and 3, that is bytes 4 to 7. The words are widened to quint32
    // before the shift, because a quint16 would be promoted to a signed int and a high bit shifted
    // into its sign.
    const quint32 first = wordAt(bytes, 2 * index);
    const quint32 second = wordAt(bytes, 2 * index + 1);
    // With the words 0x0001 and 0x0002 in this order, LowFirst gives 0x00020001 and the other
    // order 0x00010002. Only the words change places; the bytes inside a word stay low first.
    return order == WordOrder::LowFirst ? (first | (second << 16)) : ((first << 16) | second);
}

// The inverse of wordAt: the low byte goes out first, whatever the byte order of the host.
void appendWord(QByteArray* out, quint16 w) {
    out->append(char(w & 0xFF));
    out->append(char(w >> 8));
}

// The inverse of doubleWordAt. Both must treat `order` alike, or a value written would not read
// back as itself.
void appendDoubleWord(QByteArray* out, quint32 v, WordOrder order) {
    const quint16 low = quint16(v & 0xFFFF);
    const quint16 high = quint16(v >> 16);
    appendWord(out, order == WordOrder::LowFirst ? low : high);
    appendWord(out, order == WordOrder::LowFirst ? high : low);
}

// Takes over the bit pattern, not the numeric value: 0x3F800000 becomes 1.0f. memcpy is used
// because reading the integer through a float pointer would break the aliasing rules.
float floatOf(quint32 bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The inverse of floatOf, through which a float given as text or JSON becomes the two words of the
// tag.
quint32 bitsOf(float f) {
    quint32 bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// ---------------------------------------------------------------------------------------
// Shown values

// The shortest text that reads back to the same single-precision value: "1.5", "-0",
// "1e+20"; "nan", "inf", "-inf" for the values that are no numbers.
QString floatText(float f) {
    // NaN and the infinities are spelled out here so that their texts do not depend on the
    // library. A NaN's sign and payload bits are not shown.
    if (std::isnan(f)) return QStringLiteral("nan");
    if (std::isinf(f)) return f > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    char buf[32];
    // to_chars writes no terminating zero, so the length has to come from r.ptr. It also ignores
    // the locale, which keeps the decimal point a point; a comma would collide with the list
    // separator.
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, f);
    return QString::fromLatin1(buf, int(r.ptr - buf));
}

// A finite float as the double of its shortest decimal, so that JSON shows 1.1, not the
// binary neighbour 1.100000023841858.
double floatAsShortestDouble(float f) {
    // Goes through text on purpose: 1.1f prints as "1.1", and reading that as a double gives the
    // double nearest to 1.1. Widening the float directly would carry its binary error into the
    // JSON.
    char buf[32];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, f);
    double d = double(f);
    std::from_chars(buf, r.ptr, d);
    return d;
}

// Four digits at least: 42 becomes "0x002A". Only the digits are put in upper case, as the prefix
// is added in front afterwards.
QString hexText(quint16 w) {
    return QStringLiteral("0x") + QString::number(w, 16).toUpper().rightJustified(4, QLatin1Char('0'));
}

// `count` is in words of two characters each, and the number of bytes present limits it further. A
// byte outside 0x20 to 0x7E becomes U+FFFD, which asciiFromText refuses, so such a text cannot be
// written back as shown.
QString asciiText(const QByteArray& bytes, int count) {
    const int size = std::min(int(bytes.size()), 2 * count);
    QString text;
    for (int i = 0; i < size; ++i) {
        const quint8 c = quint8(bytes[i]);
        if (c == 0) break;  // the padding of a shorter text
        text += (c >= 0x20 && c <= 0x7E) ? QChar(c) : QChar(QChar::ReplacementCharacter);
    }
    return text;
}

// Element `i` is found by the width of the type: one byte for a bit, one word for the 16-bit
// types, two words for the 32-bit ones. Ascii has no elements and yields an empty text; toText
// handles it before coming here.
QString elementText(ValueType t, const QByteArray& bytes, int i) {
    switch (t.kind) {
    // Just the byte value 1 counts as set; any other byte shows as 0. elementJson and rawNumber
    // apply the same test, so the three agree on a bit.
    case Kind::Bit: return byteAt(bytes, i) == 1 ? QStringLiteral("1") : QStringLiteral("0");
    case Kind::U16: return QString::number(wordAt(bytes, i));
    // The cast reinterprets the word as two's complement: 0xFFFE shows as -2.
    case Kind::I16: return QString::number(qint16(wordAt(bytes, i)));
    case Kind::U32: return QString::number(doubleWordAt(bytes, i, t.order));
    case Kind::I32: return QString::number(qint32(doubleWordAt(bytes, i, t.order)));
    case Kind::F32: return floatText(floatOf(doubleWordAt(bytes, i, t.order)));
    case Kind::Hex: return hexText(wordAt(bytes, i));
    case Kind::Ascii: break;
    }
    return QString();
}

// Follows elementText case by case, but yields JSON types: a bit becomes true or false, a hex word
// stays a string, and the other kinds become numbers.
QJsonValue elementJson(ValueType t, const QByteArray& bytes, int i) {
    switch (t.kind) {
    case Kind::Bit: return QJsonValue(byteAt(bytes, i) == 1);
    case Kind::U16: return QJsonValue(int(wordAt(bytes, i)));
    case Kind::I16: return QJsonValue(int(qint16(wordAt(bytes, i))));
    // A quint32 above 2147483647 does not fit an int, whereas a double holds each 32-bit integer
    // exactly.
    case Kind::U32: return QJsonValue(double(doubleWordAt(bytes, i, t.order)));
    case Kind::I32: return QJsonValue(int(qint32(doubleWordAt(bytes, i, t.order))));
    case Kind::F32: {
        const float f = floatOf(doubleWordAt(bytes, i, t.order));
        // JSON has no number for NaN or infinity, so they go out as the strings "nan", "inf" and
        // "-inf". elementFromJson reads strings as text and so takes them back.
        if (!std::isfinite(f)) return QJsonValue(floatText(f));
        return QJsonValue(floatAsShortestDouble(f));
    }
    case Kind::Hex: return QJsonValue(hexText(wordAt(bytes, i)));
    case Kind::Ascii: break;
    }
    return QJsonValue();
}

// ---------------------------------------------------------------------------------------
// Given values

struct Range {
    // Both ends are inclusive. qint64 holds the top of u32 as well as the bottom of i32, so one
    // comparison serves all the integer kinds.
    qint64 low;
    qint64 high;
};

// F32 and Ascii have no integer range and give {0, 0}; code that handles floats has to branch off
// before it relies on this.
Range rangeOf(Kind kind) {
    switch (kind) {
    case Kind::Bit: return {0, 1};
    case Kind::U16: return {0, 65535};
    case Kind::I16: return {-32768, 32767};
    case Kind::U32: return {0, 4294967295LL};
    case Kind::I32: return {-2147483648LL, 2147483647LL};
    case Kind::Hex: return {0, 0xFFFF};
    case Kind::F32:
    case Kind::Ascii: break;
    }
    return {0, 0};
}

// Used in messages only. For i16 it gives "-32768 to 32767".
QString rangeText(ValueType t) {
    if (t.kind == Kind::Bit) return QStringLiteral("0 or 1");
    if (t.kind == Kind::Hex) return QStringLiteral("0x0000 to 0xFFFF");
    const Range r = rangeOf(t.kind);
    return QStringLiteral("%1 to %2").arg(r.low).arg(r.high);
}

// The three arguments are filled in by one arg() call, so a "%2" inside the user's own text is
// left as it is and not taken for a placeholder.
QString doesNotFit(ValueType t, const QString& shown) {
    return QStringLiteral("%1 does not fit %2 (%3)").arg(shown, typeName(t), rangeText(t));
}

// A whole number for an integer type (bit, u16, i16, u32, i32, hex), range-checked.
bool putInteger(ValueType t, qint64 v, const QString& shown, QByteArray* out, QString* why) {
    // The check comes before the narrowing casts below, which would otherwise wrap silently: 65536
    // as u16 would be stored as 0. On failure nothing is appended to `out`.
    const Range r = rangeOf(t.kind);
    if (v < r.low || v > r.high) {
        *why = doesNotFit(t, shown);
        return false;
    }
    switch (t.kind) {
    // A bit takes a whole byte, 0 or 1, matching the byte index elementText uses.
    case Kind::Bit: out->append(char(v)); break;
    // The cast keeps the two's complement pattern, so one path serves signed and unsigned words:
    // -2 is stored as 0xFFFE, bytes FE FF.
    case Kind::U16:
    case Kind::I16:
    case Kind::Hex: appendWord(out, quint16(v)); break;
    case Kind::U32:
    case Kind::I32: appendDoubleWord(out, quint32(v), t.order); break;
    case Kind::F32:
    case Kind::Ascii: return false;
    }
    return true;
}

QString quoted(const QString& text) { return QLatin1Char('\'') + text + QLatin1Char('\''); }

bool floatFromText(const QString& item, float* out, QString* why) {
    QByteArray a = item.toUtf8();
    // The sign is dropped for "+1.5" but kept for "+-1.5", which would otherwise pass as -1.5.
    // With the plus left in place, from_chars refuses it.
    if (a.startsWith('+') && a.size() > 1 && a[1] != '-') a.remove(0, 1);  // from_chars takes no '+'
    const char* begin = a.constData();
    const char* end = begin + a.size();
    float f = 0;
    const std::from_chars_result r = std::from_chars(begin, end, f);
    // from_chars stops at the first character it cannot use and still reports success, so "1.5x"
    // is caught only by comparing r.ptr with the end.
    if (r.ec == std::errc::invalid_argument || r.ptr != end || a.isEmpty()) {
        *why = QStringLiteral("%1 is not a number").arg(quoted(item));
        return false;
    }
    // This one error code covers both ends of the range and leaves `f` without a result. Reading
    // the text again as a double tells them apart: 1e39 is at least 1 and is refused, 1e-50 is
    // below 1 and becomes zero.
    if (r.ec == std::errc::result_out_of_range) {
        // Too large, or so small that it rounds to zero, which is taken as zero.
        double d = 0;
        const std::from_chars_result rd = std::from_chars(begin, end, d);
        if (rd.ec != std::errc() || std::fabs(d) >= 1) {
            *why = QStringLiteral("%1 lies outside the range of f32").arg(quoted(item));
            return false;
        }
        // The sign survives the rounding to zero: "-1e-50" is stored as -0.
        f = std::signbit(d) ? -0.0f : 0.0f;
    }
    *out = f;
    return true;
}

// One element given as text. Not for ascii, whose text is the whole value.
bool elementFromText(ValueType t, const QString& item, QByteArray* out, QString* why) {
    // The patterns are static so that they are built once and not for each element of a list.
    static const QRegularExpression wholeNumber(QStringLiteral("^[+-]?[0-9]+$"));
    static const QRegularExpression hexNumber(QStringLiteral("^(0[xX])?([0-9A-Fa-f]+)$"));
    static const QRegularExpression signedHexNumber(QStringLiteral("^([+-]?)0[xX]([0-9A-Fa-f]+)$"));
    const QString shown = quoted(item);
    switch (t.kind) {
    // The words are matched in any case. Other whole numbers leave the switch for the decimal path
    // at the end, where putInteger refuses "2" as out of range.
    case Kind::Bit: {
        const QString lower = item.toLower();
        if (lower == QLatin1String("true")) return putInteger(t, 1, shown, out, why);
        if (lower == QLatin1String("false")) return putInteger(t, 0, shown, out, why);
        if (!wholeNumber.match(item).hasMatch()) {
            *why = QStringLiteral("%1 is not a bit (0, 1, false or true)").arg(shown);
            return false;
        }
        break;
    }
    case Kind::Hex: {
        // The prefix is optional for this kind, so "10" means 0x0010, that is 16, while the
        // integer kinds read the same text as ten.
        const QRegularExpressionMatch m = hexNumber.match(item);
        if (!m.hasMatch()) {
            *why = QStringLiteral("%1 is not a hexadecimal number").arg(shown);
            return false;
        }
        // Leading zeros are dropped so that the digit count alone bounds the value: "0x0000FF"
        // becomes "FF" and fits, and five digits left over are more than 0xFFFF. One digit is
        // kept, so "000" is still 0.
        QString digits = m.captured(2);
        while (digits.size() > 1 && digits.startsWith(QLatin1Char('0'))) digits.remove(0, 1);
        if (digits.size() > 4) {
            *why = doesNotFit(t, shown);
            return false;
        }
        return putInteger(t, digits.toLongLong(nullptr, 16), shown, out, why);
    }
    case Kind::F32: {
        float f = 0;
        if (!floatFromText(item, &f, why)) return false;
        appendDoubleWord(out, bitsOf(f), t.order);
        return true;
    }
    case Kind::U16:
    case Kind::I16:
    case Kind::U32:
    // Hexadecimal is tried first and needs its "0x" here, since plain digits have to stay decimal.
    case Kind::I32: {
        // "0x2A", "-0x10": the number in hexadecimal, range-checked like a decimal one.
        const QRegularExpressionMatch m = signedHexNumber.match(item);
        if (m.hasMatch()) {
            QString digits = m.captured(2);
            while (digits.size() > 1 && digits.startsWith(QLatin1Char('0'))) digits.remove(0, 1);
            // Nine hexadecimal digits stay far inside qint64, so the conversion below cannot
            // overflow and putInteger makes the exact range check.
            if (digits.size() > 9) {  // more than any of these types holds
                *why = doesNotFit(t, shown);
                return false;
            }
            const qint64 v = digits.toLongLong(nullptr, 16);
            // The digits are a magnitude with a sign, not a bit pattern: for i16 "0xFFFF" is 65535
            // and is refused, while "-0x1" gives -1.
            return putInteger(t, m.captured(1) == QLatin1String("-") ? -v : v, shown, out, why);
        }
        if (!wholeNumber.match(item).hasMatch()) {
            *why = QStringLiteral("%1 is not a whole number").arg(shown);
            return false;
        }
        break;
    }
    case Kind::Ascii: return false;
    }
    // Reached by the decimal texts of the bit and integer kinds; the other kinds have returned
    // from the switch by now.
    bool ok = false;
    const qint64 v = item.toLongLong(&ok, 10);
    if (!ok) {  // digits only, so too many of them
        *why = doesNotFit(t, shown);
        return false;
    }
    return putInteger(t, v, shown, out, why);
}

// Serves the error messages, so that a refused number is quoted in its shortest form and not with
// trailing binary noise.
QString jsonNumberText(double d) {
    if (std::isnan(d)) return QStringLiteral("NaN");
    if (std::isinf(d)) return d > 0 ? QStringLiteral("infinity") : QStringLiteral("-infinity");
    return QString::number(d, 'g', QLocale::FloatingPointShortest);
}

// Strings and numbers are not named here and would come out as "nothing"; callers have to deal
// with both before they ask.
QString jsonKindText(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array: return QStringLiteral("an array");
    case QJsonValue::Object: return QStringLiteral("an object");
    default: return QStringLiteral("nothing");
    }
}

// Doubles from this one up round to infinity as floats: FLT_MAX plus half its last step.
const double floatOverflow = std::ldexp(2.0 - std::ldexp(1.0, -24), 127);

bool elementFromJson(ValueType t, const QJsonValue& v, QByteArray* out, QString* why) {
    // A string takes the same route as typed text, so "0x2A" works for an integer type in JSON
    // although JSON numbers have no hexadecimal form.
    if (v.isString()) return elementFromText(t, v.toString().trimmed(), out, why);
    // The shown text can stay empty, because 0 and 1 fit a bit and no message will quote it. For
    // the other kinds true and false are refused below.
    if (v.isBool() && t.kind == Kind::Bit) return putInteger(t, v.toBool() ? 1 : 0, QString(), out, why);
    if (!v.isDouble()) {
        *why = QStringLiteral("%1 is not a value of type %2").arg(jsonKindText(v), typeName(t));
        return false;
    }
    const double d = v.toDouble();
    const QString shown = jsonNumberText(d);
    if (t.kind == Kind::F32) {
        // This has to come before the cast, as converting a double beyond the float range is
        // undefined. Values just above FLT_MAX but below the limit still round down to FLT_MAX and
        // are taken.
        if (std::isfinite(d) && std::fabs(d) >= floatOverflow) {
            *why = QStringLiteral("%1 lies outside the range of f32").arg(shown);
            return false;
        }
        appendDoubleWord(out, bitsOf(float(d)), t.order);
        return true;
    }
    // 3.0 passes and 1.5 does not; a fraction is refused, not rounded.
    if (!std::isfinite(d) || d != std::floor(d)) {
        *why = QStringLiteral("%1 is not a whole number").arg(shown);
        return false;
    }
    // Outside the range of qint64 it fits none of the types either.
    const Range r = rangeOf(t.kind);
    // Compared as doubles before the cast, since converting a double too large for qint64 is
    // undefined. The limits are all 32-bit integers and therefore exact as doubles.
    if (d < double(r.low) || d > double(r.high)) {
        *why = doesNotFit(t, shown);
        return false;
    }
    return putInteger(t, qint64(d), shown, out, why);
}

// The list's shape against the tag: at least one value, at most as many as it holds.
bool checkListSize(ValueType t, int count, int given, QString* why) {
    // Fewer values than the tag holds are accepted, and the resulting bytes then cover just those
    // given, without padding.
    const int capacity = elementCount(t, count);
    if (capacity == 0) {
        *why = QStringLiteral("the tag holds no value (count %1)").arg(count);
        return false;
    }
    if (given == 0) {
        *why = QStringLiteral("no value given");
        return false;
    }
    if (given > capacity) {
        *why = QStringLiteral("%1 values given; the tag holds %2 %3 value%4")
                   .arg(given).arg(capacity).arg(typeName(t), capacity == 1 ? QString() : QStringLiteral("s"));
        return false;
    }
    return true;
}

// Counts from 1 for the reader and leaves a single value without a number. `why` is filled in
// last, so a percent sign in the user's text cannot be mistaken for a placeholder.
QString numbered(int index, int given, const QString& why) {
    return given > 1 ? QStringLiteral("value %1: %2").arg(index + 1).arg(why) : why;
}

// A list of values given as text, "1, 2, 3", each element turned into bytes by `element`.
template <typename Element>
bool listFromText(ValueType type, int count, const QString& text, QByteArray* bytes, QString* error, Element element) {
    // Splitting an empty text would give one empty item. Treating blank text as no items lets
    // checkListSize answer "no value given" instead.
    const QStringList items = text.trimmed().isEmpty() ? QStringList() : text.split(QLatin1Char(','));
    if (!checkListSize(type, count, items.size(), error)) return false;
    // The elements are collected here and handed over after the last one has succeeded, so a
    // failure halfway leaves the caller's bytes as they were.
    QByteArray out;
    for (int i = 0; i < items.size(); ++i) {
        const QString item = items[i].trimmed();
        QString why;
        // "1,,3" is refused as "value 2: empty" and not silently closed up to two values.
        if (item.isEmpty()) why = QStringLiteral("empty");
        if (!why.isEmpty() || !element(item, &out, &why)) {
            *error = numbered(i, items.size(), why);
            return false;
        }
    }
    *bytes = out;
    return true;
}

bool asciiFromText(int count, const QString& text, QByteArray* bytes, QString* error) {
    const int room = 2 * count;
    if (count < 1 || count > maxCount) {
        *error = QStringLiteral("the tag holds no value (count %1)").arg(count);
        return false;
    }
    // Counting in UCS-4 makes a character outside the 16-bit plane one character, so the position
    // in the message is right for what follows an emoji too.
    const QVector<uint> chars = text.toUcs4();
    for (int i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (c < 0x20 || c > 0x7E) {
            const QString code = QStringLiteral("U+%1").arg(QString::number(c, 16).toUpper().rightJustified(4, QLatin1Char('0')));
            // A printable character is shown with its code, 'é' (U+00E9); a control character
            // appears by its code only, so that it does not garble the message.
            const QString shown = c > 0x7F && QChar::isPrint(c) ? QStringLiteral("'%1' (%2)").arg(QString::fromUcs4(&c, 1), code) : code;
            *error = QStringLiteral("character %1, %2, is not printable ASCII (a text takes U+0020 to U+007E)").arg(i + 1).arg(shown);
            return false;
        }
    }
    if (chars.size() > room) {
        *error = QStringLiteral("a text of %1 characters does not fit the tag's %2 (two a word)").arg(chars.size()).arg(room);
        return false;
    }
    // The loop above has left only ASCII, so each character becomes exactly one byte and the size
    // check on `chars` holds for the bytes as well.
    QByteArray out = text.toLatin1();
    // The value is filled up to the whole tag: 5 characters with count 4 give 8 bytes, three of
    // them zero. Without the padding the end of a longer earlier text could remain behind the new
    // one.
    out.append(QByteArray(room - out.size(), '\0'));
    *bytes = out;
    return true;
}

}  // namespace

// A count outside 1 to maxCount yields an empty text, the same limits asciiFromText applies when
// writing.
QString toText(ValueType type, int count, const QByteArray& bytes) {
    if (type.kind == Kind::Ascii) return count < 1 || count > maxCount ? QString() : asciiText(bytes, count);
    const int n = elementCount(type, count);
    QString text;
    for (int i = 0; i < n; ++i) {
        if (i > 0) text += QStringLiteral(", ");
        text += elementText(type, bytes, i);
    }
    return text;
}

QJsonValue toJson(ValueType type, int count, const QByteArray& bytes) {
    if (type.kind == Kind::Ascii) return QJsonValue(toText(type, count, bytes));
    const int n = elementCount(type, count);
    // A single element is given bare and several as an array. With no elements the result is an
    // empty array, not null.
    if (n == 1) return elementJson(type, bytes, 0);
    QJsonArray list;
    for (int i = 0; i < n; ++i) list.append(elementJson(type, bytes, i));
    return list;
}

// The whole text, commas and outer spaces included, is the value of an ascii tag; for the other
// kinds commas separate the elements and spaces around them are trimmed.
bool fromText(ValueType type, int count, const QString& text, QByteArray* bytes, QString* error) {
    if (type.kind == Kind::Ascii) return asciiFromText(count, text, bytes, error);
    return listFromText(type, count, text, bytes, error,
                        [&](const QString& item, QByteArray* out, QString* why) { return elementFromText(type, item, out, why); });
}

bool fromJson(ValueType type, int count, const QJsonValue& value, QByteArray* bytes, QString* error) {
    if (type.kind == Kind::Ascii) {
        if (!value.isString()) {
            *error = QStringLiteral("an ascii tag takes a string, not %1")
                         .arg(value.isDouble() ? QStringLiteral("a number") : jsonKindText(value));
            return false;
        }
        return asciiFromText(count, value.toString(), bytes, error);
    }
    // A bare value is treated as a list of one, so 7 and [7] mean the same and the output of
    // toJson can be read back in either shape.
    const QJsonArray items = value.isArray() ? value.toArray() : QJsonArray{value};
    if (!checkListSize(type, count, items.size(), error)) return false;
    QByteArray out;
    for (int i = 0; i < items.size(); ++i) {
        QString why;
        if (!elementFromJson(type, items[i], &out, &why)) {
            *error = numbered(i, items.size(), why);
            return false;
        }
    }
    *bytes = out;
    return true;
}


// ---------------------------------------------------------------------------------------
// Engineering units

namespace {

// Caps the decimals of factors such as 1/3, whose shortest decimal would otherwise spread some 16
// digits over each shown value.
constexpr int mostDecimals = 9;

// The decimals of a number's shortest decimal text: 0.1 has 1, 0.25 has 2, 10 has none.
int decimalsOf(double v) {
    if (!std::isfinite(v)) return 0;
    // The fixed notation matters: 1e-7 becomes "0.0000001" and counts 7 decimals, where an
    // exponent form would have no decimals to count.
    const QString text = QString::number(std::fabs(v), 'f', QLocale::FloatingPointShortest);
    const int dot = text.indexOf(QLatin1Char('.'));
    return dot < 0 ? 0 : std::min(mostDecimals, int(text.size()) - dot - 1);
}

// A whole raw number times the scale needs no more decimals than the scale, and adding the offset
// no more than the larger of the two: scale 0.1 with offset 0.25 gives 2.
int decimalsOf(const Scaling& s) { return std::max(decimalsOf(s.scale), decimalsOf(s.offset)); }

// The element as a plain number before scaling. A double holds all these kinds exactly, so nothing
// is lost until the scaling is applied.
double rawNumber(ValueType t, const QByteArray& bytes, int i) {
    switch (t.kind) {
    case Kind::Bit: return byteAt(bytes, i) == 1 ? 1 : 0;
    case Kind::U16:
    case Kind::Hex: return wordAt(bytes, i);
    case Kind::I16: return qint16(wordAt(bytes, i));
    case Kind::U32: return doubleWordAt(bytes, i, t.order);
    case Kind::I32: return qint32(doubleWordAt(bytes, i, t.order));
    case Kind::F32: return floatOf(doubleWordAt(bytes, i, t.order));
    case Kind::Ascii: break;
    }
    return 0;
}

// An engineering value as a double that prints as it is shown: rounded to the scaling's
// decimals for an integer type, to the nearest single-precision value for f32.
double shownNumber(double v, ValueType t, const Scaling& s) {
    // NaN and infinity are passed on untouched, as rounding them through text has no meaning.
    if (!std::isfinite(v)) return v;
    if (t.kind == Kind::F32) return floatAsShortestDouble(float(v)) + 0.0;
    return QString::number(v, 'f', decimalsOf(s)).toDouble() + 0.0;  // + 0.0: no "-0"
}

bool engineeringFromNumber(ValueType t, const Scaling& s, double value, const QString& shown, QByteArray* out, QString* why) {
    // The inverse of raw * scale + offset in engineeringValues: with scale 0.1 and offset -40, the
    // value 25 becomes (25 + 40) / 0.1 = 650.
    const double raw = (value - s.offset) / s.scale;
    auto scalingText = [&] {
        return QStringLiteral("scale %1, offset %2")
            .arg(QString::number(s.scale, 'g', QLocale::FloatingPointShortest), QString::number(s.offset, 'g', QLocale::FloatingPointShortest));
    };
    // A float keeps the quotient's fraction, rounded only to single precision. The limit is tested
    // on the raw value, because that is what gets stored.
    if (t.kind == Kind::F32) {
        if (std::isfinite(raw) && std::fabs(raw) >= floatOverflow) {
            *why = QStringLiteral("%1 is raw %2 (%3), which lies outside the range of f32")
                       .arg(shown, QString::number(raw, 'g', 7), scalingText());
            return false;
        }
        appendDoubleWord(out, bitsOf(float(raw)), t.order);
        return true;
    }
    if (!std::isfinite(value)) {
        *why = QStringLiteral("%1 is not a number").arg(shown);
        return false;
    }
    // The quotient of decimal numbers lands a hair beside a half (58.05 / 0.1 is
    // 580.4999...): it is first taken to six decimals, which every raw value of these types
    // keeps exactly, so that a half rounds away from zero as written.
    const double rounded = std::round(std::round(raw * 1e6) / 1e6) + 0.0;
    const Range r = rangeOf(t.kind);
    // Written as a negated test so that a NaN, for which both comparisons are false, is refused
    // too. It also guards the cast to qint64 below.
    if (!(rounded >= double(r.low) && rounded <= double(r.high))) {
        *why = QStringLiteral("%1 is raw %2 (%3), which does not fit %4 (%5)")
                   .arg(shown, QString::number(rounded, 'g', 12), scalingText(), typeName(t), rangeText(t));
        return false;
    }
    return putInteger(t, qint64(rounded), shown, out, why);
}

bool engineeringFromItem(ValueType t, const Scaling& s, const QString& item, QByteArray* out, QString* why) {
    QByteArray a = item.toUtf8();
    // The same sign rule as in floatFromText. Hexadecimal is not read here: in "0x10" the parse
    // stops at the x and the text is refused, although fromText would take it for an unscaled
    // integer.
    if (a.startsWith('+') && a.size() > 1 && a[1] != '-') a.remove(0, 1);
    double d = 0;
    const char* end = a.constData() + a.size();
    const std::from_chars_result r = std::from_chars(a.constData(), end, d);
    if (a.isEmpty() || r.ec == std::errc::invalid_argument || r.ptr != end) {
        *why = QStringLiteral("%1 is not a number").arg(quoted(item));
        return false;
    }
    if (r.ec == std::errc::result_out_of_range) d = 0;  // so small that it is taken as zero
    return engineeringFromNumber(t, s, d, quoted(item), out, why);
}

}  // namespace

// Decides which kinds a scaling applies to. Bits, hex words and ascii texts ignore it and go
// through the plain functions in both directions.
bool isNumberType(ValueType type) {
    switch (type.kind) {
    case Kind::U16:
    case Kind::I16:
    case Kind::U32:
    case Kind::I32:
    case Kind::F32: return true;
    case Kind::Bit:
    case Kind::Hex:
    case Kind::Ascii: break;
    }
    return false;
}

QVector<double> engineeringValues(ValueType type, int count, const QByteArray& bytes, const Scaling& scaling) {
    QVector<double> out;
    if (type.kind == Kind::Ascii) return out;
    const int n = elementCount(type, count);
    out.reserve(n);
    // Without a scaling the raw number is passed on unchanged. Even a multiplication by 1 and an
    // addition of 0 would alter it, as -0 plus 0 is 0.
    const bool scaled = isNumberType(type) && !scaling.isIdentity();
    for (int i = 0; i < n; ++i) {
        const double raw = rawNumber(type, bytes, i);
        out.append(scaled ? raw * scaling.scale + scaling.offset : raw);
    }
    return out;
}

QString engineeringNumberText(double value, ValueType type, const Scaling& scaling) {
    // A float has no fixed step, so it gets its shortest single-precision text instead of the
    // scaling's decimals.
    if (type.kind == Kind::F32) return floatText(float(value));
    if (!std::isfinite(value)) return QString::number(value);
    // The decimals are fixed, so trailing zeros stay: raw 580 at scale 0.1 shows as "58.0", and
    // values of one tag line up.
    return QString::number(value + 0.0, 'f', isNumberType(type) ? decimalsOf(scaling) : 0);
}

QString toEngineeringText(ValueType type, int count, const QByteArray& bytes, const Scaling& scaling) {
    // Leaves unscaled values to toText, so that a tag without a scaling reads the same through
    // either function.
    if (!isNumberType(type) || scaling.isIdentity()) return toText(type, count, bytes);
    QString text;
    const QVector<double> v = engineeringValues(type, count, bytes, scaling);
    for (int i = 0; i < v.size(); ++i) {
        if (i > 0) text += QStringLiteral(", ");
        text += engineeringNumberText(v[i], type, scaling);
    }
    return text;
}

QJsonValue toEngineeringJson(ValueType type, int count, const QByteArray& bytes, const Scaling& scaling) {
    if (!isNumberType(type) || scaling.isIdentity()) return toJson(type, count, bytes);
    const QVector<double> v = engineeringValues(type, count, bytes, scaling);
    auto element = [&](double d) {
        // Non-finite results become strings as in elementJson. A finite one is a JSON number, so
        // 58.0 in the text form is simply 58 here.
        return std::isfinite(d) ? QJsonValue(shownNumber(d, type, scaling)) : QJsonValue(floatText(float(d)));
    };
    if (v.size() == 1) return element(v[0]);
    QJsonArray list;
    for (double d : v) list.append(element(d));
    return list;
}

bool fromEngineeringText(ValueType type, int count, const Scaling& scaling, const QString& text, QByteArray* bytes,
                         QString* error) {
    // The choice mirrors toEngineeringText; the two must agree, or a shown value would be scaled
    // on one way and not on the other.
    if (!isNumberType(type) || scaling.isIdentity()) return fromText(type, count, text, bytes, error);
    return listFromText(type, count, text, bytes, error, [&](const QString& item, QByteArray* out, QString* why) {
        return engineeringFromItem(type, scaling, item, out, why);
    });
}

bool fromEngineeringJson(ValueType type, int count, const Scaling& scaling, const QJsonValue& value, QByteArray* bytes,
                         QString* error) {
    if (!isNumberType(type) || scaling.isIdentity()) return fromJson(type, count, value, bytes, error);
    // From here on the steps match fromJson: a bare value is a list of one, and the caller's bytes
    // are set once all elements have been converted.
    const QJsonArray items = value.isArray() ? value.toArray() : QJsonArray{value};
    if (!checkListSize(type, count, items.size(), error)) return false;
    QByteArray out;
    for (int i = 0; i < items.size(); ++i) {
        const QJsonValue& v = items[i];
        QString why;
        // A string may hold a decimal number and is trimmed first. The last branch uses the comma
        // operator to set the message and yield false; true and false land there, because no
        // scaled type takes a boolean.
        const bool ok = v.isString()  ? engineeringFromItem(type, scaling, v.toString().trimmed(), &out, &why)
                        : v.isDouble() ? engineeringFromNumber(type, scaling, v.toDouble(), jsonNumberText(v.toDouble()), &out, &why)
                                       : (why = QStringLiteral("%1 is not a value of type %2").arg(jsonKindText(v), typeName(type)), false);
        if (!ok) {
            *error = numbered(i, items.size(), why);
            return false;
        }
    }
    *bytes = out;
    return true;
}

}  // namespace values
}  // namespace kavrel
