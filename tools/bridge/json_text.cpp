#include "json_text.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <charconv>
#include <cmath>

namespace kbridge {

namespace {

void appendByQt(QByteArray* out, const QJsonValue& v) {
    // Qt writes only objects and arrays: the value in an array of one, its brackets cut.
    const QByteArray a = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    out->append(a.constData() + 1, a.size() - 2);
}

}  // namespace

void appendNumber(QByteArray* out, qint64 n) {
    char text[24];
    const auto r = std::to_chars(text, text + sizeof text, n);
    out->append(text, int(r.ptr - text));
}

void appendJson(QByteArray* out, const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::Bool:
        out->append(v.toBool() ? "true" : "false");
        return;
    case QJsonValue::Double: {
        // A whole number below 2^53 is written by Qt as its digits alone ("-0" as "0").
        const double d = v.toDouble();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9007199254740992.0) return appendNumber(out, qint64(d));
        return appendByQt(out, v);
    }
    case QJsonValue::Array: {
        const QJsonArray a = v.toArray();
        out->append('[');
        for (int i = 0; i < a.size(); ++i) {
            if (i > 0) out->append(',');
            appendJson(out, a.at(i));
        }
        out->append(']');
        return;
    }
    default:
        return appendByQt(out, v);
    }
}

}  // namespace kbridge
