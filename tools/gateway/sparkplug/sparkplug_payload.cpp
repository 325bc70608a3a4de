/*
 * Converts between the gateway's JSON values and the typed fields of Sparkplug metrics. dataType()
 * picks the Sparkplug type for a tag, and the same type then steers setValue() on the way out and
 * valueOf() on the way in, so the two must stay mirror images. Both share the helpers that pack
 * array elements as little-endian bytes. No state is kept between calls.
 */
#include "sparkplug_payload.h"

#include <QtCore/QJsonArray>

#include <cmath>
#include <cstring>
#include <limits>

namespace kgw {
namespace sparkplug {

namespace pb = org::eclipse::tahu::protobuf;
using kavrel::values::Kind;

namespace {

// Relies on the array types being consecutive in the protobuf enum. BooleanArray lies inside this
// range although it is packed differently, so callers test for it first.
bool isArray(DataType t) { return t >= pb::Int8Array && t <= pb::DateTimeArray; }

DataType elementType(DataType t) {
    switch (t) {
    case pb::BooleanArray: return pb::Boolean;
    case pb::UInt16Array: return pb::UInt16;
    case pb::Int16Array: return pb::Int16;
    case pb::UInt32Array: return pb::UInt32;
    case pb::Int32Array: return pb::Int32;
    case pb::FloatArray: return pb::Float;
    default: return t;
    }
}

// A JSON element as a number: numbers as they are, "0x00FF" (hex words) and "nan", "inf",
// "-inf" (f32 values JSON cannot carry) from their text.
double number(const QJsonValue& v) {
    if (v.isDouble()) return v.toDouble();
    if (v.isBool()) return v.toBool() ? 1 : 0;
    const QString s = v.toString().trimmed().toLower();
    if (s.startsWith(QLatin1String("0x"))) return double(s.mid(2).toUInt(nullptr, 16));
    if (s == QLatin1String("nan")) return std::numeric_limits<double>::quiet_NaN();
    if (s == QLatin1String("inf")) return std::numeric_limits<double>::infinity();
    if (s == QLatin1String("-inf")) return -std::numeric_limits<double>::infinity();
    return s.toDouble();
}

// Uses the same three words that number() understands, so such a value survives the way out and
// back.
QJsonValue floatJson(float f) {
    if (std::isnan(f)) return QStringLiteral("nan");
    if (std::isinf(f)) return f > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    return double(f);
}

int elementBytes(DataType e) { return e == pb::UInt16 || e == pb::Int16 ? 2 : 4; }

void appendLE(std::string* out, quint32 v, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(char((v >> (8 * i)) & 0xFF));
}

quint32 readLE(const std::string& in, size_t at, int bytes) {
    quint32 v = 0;
    for (int i = 0; i < bytes; ++i) v |= quint32(quint8(in[at + size_t(i)])) << (8 * i);
    return v;
}

// Returns the element as 32 raw bits: appendLE() then keeps the low 2 or 4 bytes, while a scalar
// puts all 32 into int_value.
quint32 elementBits(DataType e, const QJsonValue& v) {
    const double d = number(v);
    switch (e) {
    case pb::Float: {
        const float f = float(d);
        quint32 bits;
        std::memcpy(&bits, &f, 4);
        return bits;
    }
    // -2 becomes 0xFFFFFFFE; in an array only the bytes FE FF are written.
    case pb::Int16: return quint32(qint32(qint16(d)));  // two's complement in 32 bits, as Int32
    case pb::Int32: return quint32(qint32(d));
    // The step through qint64 holds the whole unsigned range up to 4294967295, which a signed
    // 32-bit step would not.
    default: return quint32(qint64(d));
    }
}

QJsonValue elementJson(DataType e, quint32 bits) {
    switch (e) {
    case pb::Float: {
        float f;
        std::memcpy(&f, &bits, 4);
        return floatJson(f);
    }
    // Only the low 16 bits are read, so 0xFFFFFFFE from a scalar and 0x0000FFFE from an array both
    // give -2.
    case pb::Int16: return double(qint16(quint16(bits)));
    case pb::Int32: return double(qint32(bits));
    case pb::UInt16: return double(quint16(bits));
    default: return double(bits);
    }
}

}  // namespace

// The array form is chosen only for more than one element. Text is a single String whatever its
// length, and Hex travels as UInt16.
DataType dataType(kavrel::values::ValueType type, int count) {
    const bool many = kavrel::values::elementCount(type, count) > 1;
    switch (type.kind) {
    case Kind::Bit: return many ? pb::BooleanArray : pb::Boolean;
    case Kind::U16:
    case Kind::Hex: return many ? pb::UInt16Array : pb::UInt16;
    case Kind::I16: return many ? pb::Int16Array : pb::Int16;
    case Kind::U32: return many ? pb::UInt32Array : pb::UInt32;
    case Kind::I32: return many ? pb::Int32Array : pb::Int32;
    case Kind::F32: return many ? pb::FloatArray : pb::Float;
    case Kind::Ascii: return pb::String;
    }
    return pb::Unknown;
}

void setValue(Metric* m, DataType type, const QJsonValue& value) {
    // Only the null flag is set and no value field; the data type comes from the caller.
    if (value.isNull() || value.isUndefined()) {
        m->set_is_null(true);
        return;
    }
    if (type == pb::BooleanArray) {
        // A count of four bytes (little-endian), then the bits packed, the first in the
        // highest bit of the first byte.
        const QJsonArray a = value.toArray();
        std::string b;
        appendLE(&b, quint32(a.size()), 4);
        // Ten booleans need (10 + 7) / 8 = 2 bytes after the count, 6 in all. Element 9 then lands
        // in byte 5 with the mask 0x80 >> 1 = 0x40.
        b.resize(4 + size_t((a.size() + 7) / 8), '\0');
        for (int i = 0; i < a.size(); ++i)
            if (a.at(i).toBool()) b[4 + size_t(i / 8)] = char(quint8(b[4 + size_t(i / 8)]) | (0x80 >> (i % 8)));
        m->set_bytes_value(b);
    } else if (isArray(type)) {
        // Little-endian elements one after the other.
        const DataType e = elementType(type);
        std::string b;
        for (const QJsonValue& v : value.toArray()) appendLE(&b, elementBits(e, v), elementBytes(e));
        m->set_bytes_value(b);
    } else if (type == pb::Boolean) {
        m->set_boolean_value(value.toBool());
    } else if (type == pb::String) {
        m->set_string_value(value.toString().toStdString());
    } else if (type == pb::Float) {
        m->set_float_value(float(number(value)));
    } else {
        m->set_int_value(elementBits(type, value));
    }
}

// On success *value is set and *why is left alone; on failure it is the other way round, so a
// caller never sees a half-read value.
bool valueOf(const Metric& m, DataType type, QJsonValue* value, QString* why) {
    // The data type may be left out of a command, but one that is sent must match exactly; Int32
    // is not accepted for Int16.
    if (m.has_datatype() && m.datatype() != quint32(type)) {
        *why = QStringLiteral("data type %1 where the metric is %2").arg(m.datatype()).arg(int(type));
        return false;
    }
    if (m.is_null()) {
        *why = QStringLiteral("a null value");
        return false;
    }
    const auto wrongField = [&] {
        *why = QStringLiteral("the value is not in the field of data type %1").arg(int(type));
        return false;
    };
    if (type == pb::BooleanArray) {
        if (!m.has_bytes_value()) return wrongField();
        const std::string& b = m.bytes_value();
        // Must come before the count is read, and it also keeps the unsigned size - 4 below from
        // wrapping.
        if (b.size() < 4) return wrongField();
        const quint32 n = readLE(b, 0, 4);
        // The announced count is checked against the bytes that came: 2 bytes hold up to 16
        // booleans, so 17 are refused. Spare bits at the end are ignored.
        if (n > (b.size() - 4) * 8) {
            *why = QStringLiteral("%1 booleans announced in %2 bytes").arg(n).arg(b.size() - 4);
            return false;
        }
        QJsonArray a;
        for (quint32 i = 0; i < n; ++i) a.append((quint8(b[4 + i / 8]) & (0x80 >> (i % 8))) != 0);
        *value = a;
    } else if (isArray(type)) {
        if (!m.has_bytes_value()) return wrongField();
        const DataType e = elementType(type);
        const std::string& b = m.bytes_value();
        const size_t size = size_t(elementBytes(e));
        // A FloatArray of 6 bytes is refused, as 6 % 4 leaves 2. Zero bytes pass and give an empty
        // array. This check also keeps readLE() within the string.
        if (b.size() % size != 0) {
            *why = QStringLiteral("%1 bytes are no whole number of elements").arg(b.size());
            return false;
        }
        QJsonArray a;
        for (size_t at = 0; at < b.size(); at += size) a.append(elementJson(e, readLE(b, at, int(size))));
        *value = a;
    } else if (type == pb::Boolean) {
        if (!m.has_boolean_value()) return wrongField();
        *value = m.boolean_value();
    } else if (type == pb::String) {
        if (!m.has_string_value()) return wrongField();
        *value = QString::fromStdString(m.string_value());
    } else if (type == pb::Float) {
        if (!m.has_float_value()) return wrongField();
        *value = floatJson(m.float_value());
    } else {
        // Integers are expected in int_value only; one sent in long_value is refused.
        if (!m.has_int_value()) return wrongField();
        *value = elementJson(type, m.int_value());
    }
    return true;
}

}  // namespace sparkplug
}  // namespace kgw
