#include "value_text.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

namespace kwb {

QString typeName(const kavrel::Tag& tag) { return tag.isBit() ? QStringLiteral("bit") : QStringLiteral("u16"); }

QString valueText(const kavrel::Tag& tag, const QByteArray& bytes, int maxElements) {
    const int elements = bytes.size() / tag.elementBytes();
    QStringList out;
    for (int i = 0; i < elements; ++i) {
        if (maxElements > 0 && i == maxElements) {
            out << QStringLiteral("…");
            break;
        }
        out << QString::number(tag.isBit() ? int(bytes.at(i) == 1) : int(kavrel::wordAt(bytes, i)));
    }
    return out.join(QLatin1Char(' '));
}

bool firstNumber(const kavrel::Tag& tag, const QByteArray& bytes, double* out) {
    if (bytes.size() < tag.elementBytes()) return false;
    *out = tag.isBit() ? double(bytes.at(0) == 1) : double(kavrel::wordAt(bytes, 0));
    return true;
}

bool parseValue(const kavrel::Tag& tag, const QString& text, QByteArray* bytes, QString* error) {
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    const QStringList items = text.trimmed().split(separators, Qt::SkipEmptyParts);
    if (items.isEmpty()) {
        *error = QStringLiteral("no value");
        return false;
    }
    if (items.size() > tag.count) {
        *error = QStringLiteral("%1 values for a tag of %2").arg(items.size()).arg(tag.count);
        return false;
    }
    QByteArray out;
    for (const QString& item : items) {
        bool ok = false;
        const uint v = item.toUInt(&ok, 10);
        if (tag.isBit()) {
            if (!ok || v > 1) {
                *error = QStringLiteral("'%1' is no bit (0 or 1)").arg(item);
                return false;
            }
            out.append(char(v));
        } else {
            if (!ok || v > 0xFFFF) {
                *error = QStringLiteral("'%1' is no u16 value (0 to 65535)").arg(item);
                return false;
            }
            out.append(kavrel::wordBytes(quint16(v)));
        }
    }
    *bytes = out;
    return true;
}

}  // namespace kwb
