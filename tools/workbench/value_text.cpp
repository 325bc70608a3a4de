/*
 * Applies a tag's type, count and scaling to the value conversions of kavrel::values, for display,
 * for trends and for typed input. Bytes become text or a number in one direction; in the other,
 * text becomes bytes that have also passed the tag's limits.
 */
#include "value_text.h"

#include <QtCore/QJsonValue>

#include <cmath>

namespace kwb {

namespace values = kavrel::values;

QString typeName(const kavrel::Tag& tag) { return values::typeName(tag.type); }

QString valueText(const kavrel::Tag& tag, const QByteArray& bytes, int maxElements, bool engineering) {
    const values::ValueType type = tag.type;
    const values::Scaling scaling = engineering ? tag.scaling : values::Scaling();
    // tag.count is in words, while maxElements counts elements. Text (Ascii) is one value and is
    // never shortened.
    const int elements = values::elementCount(type, tag.count);
    if (maxElements <= 0 || elements <= maxElements || type.kind == values::Kind::Ascii)
        return values::toEngineeringText(type, tag.count, bytes, scaling);
    // The first elements alone, from the bytes that hold them.
    const int count = maxElements * values::wordsPerElement(type);
    // The count is in words again: 3 elements of two words each make 6, and the bytes are cut to
    // match.
    return values::toEngineeringText(type, count, bytes.left(values::byteCount(type, count)), scaling) + QStringLiteral(", …");
}

QString valueWithUnit(const kavrel::Tag& tag, const QByteArray& bytes, int maxElements) {
    const QString text = valueText(tag, bytes, maxElements, true);
    return tag.unit.isEmpty() ? text : text + QLatin1Char(' ') + tag.unit;
}

// Needs the bytes of the first element only, and leaves `out` untouched when it returns false.
bool firstNumber(const kavrel::Tag& tag, const QByteArray& bytes, double* out) {
    const values::ValueType type = tag.type;
    const int count = values::wordsPerElement(type);
    if (type.kind == values::Kind::Ascii || bytes.size() < values::byteCount(type, count)) return false;
    const QVector<double> v = values::engineeringValues(type, count, bytes, tag.scaling);
    if (v.isEmpty() || !std::isfinite(v[0])) return false;  // NaN or an infinity
    *out = v[0];
    return true;
}

// Works on a local copy, so `bytes` changes only when both the conversion and the limits succeed.
// The limits are checked on the converted bytes, not on the text.
bool parseValue(const kavrel::Tag& tag, const QString& text, QByteArray* bytes, QString* error) {
    QByteArray b;
    if (!tag.engineeringFromText(text, &b, error)) return false;
    const QString fault = kavrel::limitFault(tag, 0, b);
    if (!fault.isEmpty()) {
        *error = fault;
        return false;
    }
    *bytes = b;
    return true;
}

}  // namespace kwb
