// Fuzz target: a tag's data type and value as the tools take them from a tag file and from
// the command line (`--write label=value`): the type name, then the value as text or as
// JSON, for a tag of any count in a bit or a word area; and any bytes read back as text or
// JSON.
//
// Checks: a type name either is refused with a message or reads back from its canonical
// name; a value either is refused with a message (the bytes left alone) or gives whole
// elements that fit the tag; what toText() and toJson() show of those bytes is taken back to
// the same bytes, the rest of the tag as zeros (an f32 NaN as the NaN that "nan" gives, and
// through JSON a -0 as 0, as the description of the types says).
#include "kavrel_values.h"
#include "support/fail.h"
#include "support/input.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <cstdint>

namespace {

using namespace fuzzhost;
namespace kv = kavrel::values;

// The bytes an element takes: one a bit, two a word.
int elementBytes(kv::ValueType type) {
    return type.kind == kv::Kind::Bit ? 1 : 2 * kv::wordsPerElement(type);
}

// The bytes of a whole tag whose first elements are `given`.
QByteArray wholeTag(const QByteArray& given, kv::ValueType type, int count) {
    return given + QByteArray(kv::byteCount(type, count) - given.size(), '\0');
}

// The bytes with every f32 NaN made the one NaN that "nan" gives (toText() shows any NaN
// as nan, whatever its sign and payload) and, when `zeroSign`, every -0 made 0 (JSON does
// not keep the sign of a zero).
QByteArray canonical(QByteArray bytes, kv::ValueType type, bool zeroSign) {
    if (type.kind != kv::Kind::F32) return bytes;
    const bool lowFirst = type.order == kv::WordOrder::LowFirst;
    for (int i = 0; i + 3 < bytes.size(); i += 4) {
        auto word = [&](int w) { return quint32(quint8(bytes[i + 2 * w])) | quint32(quint8(bytes[i + 2 * w + 1])) << 8; };
        quint32 bits = lowFirst ? word(0) | word(1) << 16 : word(1) | word(0) << 16;
        if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu)) bits = 0x7FC00000u;
        if (zeroSign && bits == 0x80000000u) bits = 0;
        const quint32 low = bits & 0xFFFF, high = bits >> 16;
        const quint32 first = lowFirst ? low : high, second = lowFirst ? high : low;
        bytes[i] = char(first & 0xFF);
        bytes[i + 1] = char(first >> 8);
        bytes[i + 2] = char(second & 0xFF);
        bytes[i + 3] = char(second >> 8);
    }
    return bytes;
}

void checkValue(bool ok, const QByteArray& bytes, const QString& error, kv::ValueType type, int count,
                const char* how) {
    if (!ok) {
        if (error.isEmpty()) fail("%s refused a value without a message", how);
        if (bytes != QByteArray("untouched")) fail("%s changed the bytes of a refused value", how);
        return;
    }
    const int unit = type.kind == kv::Kind::Ascii ? 1 : elementBytes(type);
    if (bytes.isEmpty() || bytes.size() > kv::byteCount(type, count) || bytes.size() % unit)
        fail("%s gave %d bytes for a tag of %d bytes", how, bytes.size(), kv::byteCount(type, count));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const bool bitArea = in.flag();
    const int count = in.below(4) == 0 ? in.number() : in.below(40);
    const QString name = QString::fromUtf8(in.bytes(24));
    const QByteArray rest(reinterpret_cast<const char*>(data) + (size - in.left()), int(in.left()));

    kv::ValueType type;
    QString error;
    if (!kv::tagType(name, bitArea, count, &type, &error)) {
        if (error.isEmpty()) fail("a type refused without a message");
        return 0;
    }
    kv::ValueType again;
    if (!kv::parseType(kv::typeName(type), &again, &error) || again != type)
        fail("type %s does not read back from its name", qPrintable(kv::typeName(type)));
    if (kv::byteCount(type, count) <= 0 || kv::byteCount(type, count) > 2 * kv::maxCount)
        fail("a tag of %d bytes", kv::byteCount(type, count));

    // Any bytes, as the driver may hand them over, shown.
    const QString shown = kv::toText(type, count, rest);
    kv::toJson(type, count, rest);
    (void)shown;

    // The rest as a value given as text, and as JSON.
    const QString text = QString::fromUtf8(rest);
    QByteArray bytes("untouched");
    const bool fromText = kv::fromText(type, count, text, &bytes, &error);
    checkValue(fromText, bytes, error, type, count, "fromText");
    if (fromText) {
        QByteArray back;
        const QString t = kv::toText(type, count, bytes);
        if (!kv::fromText(type, count, t, &back, &error) ||
            back != canonical(wholeTag(bytes, type, count), type, false))
            fail("\"%s\" shown as \"%s\" does not read back", qPrintable(text.left(80)), qPrintable(t.left(80)));
        const QJsonValue j = kv::toJson(type, count, bytes);
        if (!kv::fromJson(type, count, j, &back, &error) ||
            back != canonical(wholeTag(bytes, type, count), type, true))
            fail("\"%s\" as JSON does not read back", qPrintable(text.left(80)));
    }
    const QJsonDocument doc = QJsonDocument::fromJson("[" + rest + "]");
    if (doc.isArray() && !doc.array().isEmpty()) {
        bytes = QByteArray("untouched");
        checkValue(kv::fromJson(type, count, doc.array().first(), &bytes, &error), bytes, error, type, count,
                   "fromJson");
    }
    return 0;
}
