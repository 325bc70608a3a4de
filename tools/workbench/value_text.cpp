#include "value_text.h"

#include <QtCore/QJsonValue>

namespace kwb {

namespace values = kavrel::values;

QString typeName(const kavrel::Tag& tag) { return values::typeName(tag.type); }

QString valueText(const kavrel::Tag& tag, const QByteArray& bytes, int maxElements) {
    const values::ValueType type = tag.type;
    const int elements = values::elementCount(type, tag.count);
    if (maxElements <= 0 || elements <= maxElements || type.kind == values::Kind::Ascii)
        return values::toText(type, tag.count, bytes);
    // The first elements alone, from the bytes that hold them.
    const int count = maxElements * values::wordsPerElement(type);
    return values::toText(type, count, bytes.left(values::byteCount(type, count))) + QStringLiteral(", …");
}

bool firstNumber(const kavrel::Tag& tag, const QByteArray& bytes, double* out) {
    const values::ValueType type = tag.type;
    const int count = values::wordsPerElement(type);
    if (type.kind == values::Kind::Ascii || bytes.size() < values::byteCount(type, count)) return false;
    const QJsonValue v = values::toJson(type, count, bytes);
    if (v.isBool()) {
        *out = v.toBool() ? 1 : 0;
        return true;
    }
    if (v.isDouble()) {
        *out = v.toDouble();
        return true;
    }
    // A hex word: the word itself.
    if (type.kind == values::Kind::Hex) {
        *out = kavrel::wordAt(bytes, 0);
        return true;
    }
    return false;  // NaN or an infinity
}

bool parseValue(const kavrel::Tag& tag, const QString& text, QByteArray* bytes, QString* error) {
    return tag.valueFromText(text, bytes, error);
}

}  // namespace kwb
