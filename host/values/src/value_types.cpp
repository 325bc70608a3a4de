// Type names, and how a type fits a tag.
#include "kavrel_values.h"

namespace kavrel {
namespace values {

namespace {

// One table of lower-case names serves parsing, naming and the list in the error text, so a new
// type is entered once. tagType() starts from the default of the area, lets parseType() replace it
// when the field is not empty, and passes the result to checkTag(), which tests the kind of area,
// the range of the count and whole values in that order. A caller's type is stored on success
// alone; a refusal sets the error text instead. elementCount() and byteCount() test the range of
// the count but not the fit, so they belong after checkTag().
struct Name {
    const char* text;
    Kind kind;
};

constexpr Name names[] = {
    {"bit", Kind::Bit}, {"u16", Kind::U16}, {"i16", Kind::I16}, {"u32", Kind::U32},
    {"i32", Kind::I32}, {"f32", Kind::F32}, {"hex", Kind::Hex}, {"ascii", Kind::Ascii},
};

const char* const lowFirstSuffix = "lo-hi";
const char* const highFirstSuffix = "hi-lo";

bool hasWordOrder(Kind kind) { return kind == Kind::U32 || kind == Kind::I32 || kind == Kind::F32; }

QString allNames() {
    QString all;
    for (const Name& n : names) {
        if (!all.isEmpty()) all += QStringLiteral(", ");
        all += QLatin1String(n.text);
    }
    return all;
}

}  // namespace

ValueType defaultType(bool bitArea) {
    ValueType t;
    t.kind = bitArea ? Kind::Bit : Kind::U16;
    return t;
}

bool parseType(const QString& name, ValueType* type, QString* error) {
    const QString lower = name.trimmed().toLower();
    // The first colon splits the name from the word order. "u32:" has an empty order and is
    // refused, since it is neither suffix.
    const int colon = lower.indexOf(QLatin1Char(':'));
    const QString base = colon < 0 ? lower : lower.left(colon);
    const Name* found = nullptr;
    for (const Name& n : names)
        if (base == QLatin1String(n.text)) found = &n;
    if (!found) {
        *error = QStringLiteral("'%1' is no data type (%2)").arg(name, allNames());
        return false;
    }
    // A fresh ValueType supplies the word order when no suffix is given, and "lo-hi" also leaves
    // it as it is.
    ValueType t;
    t.kind = found->kind;
    if (colon >= 0) {
        const QString order = lower.mid(colon + 1);
        if (!hasWordOrder(t.kind)) {
            *error = QStringLiteral("'%1': a word order is for u32, i32 and f32 only").arg(name);
            return false;
        }
        if (order == QLatin1String(highFirstSuffix)) {
            t.order = WordOrder::HighFirst;
        } else if (order != QLatin1String(lowFirstSuffix)) {
            *error = QStringLiteral("'%1': the word order is %2 (first word low half, the default) or %3 (first word high half)")
                         .arg(name, QLatin1String(lowFirstSuffix), QLatin1String(highFirstSuffix));
            return false;
        }
    }
    *type = t;
    return true;
}

// The default order is not spelled out: "u32:lo-hi" comes back as "u32", which parseType() reads
// as the same type.
QString typeName(ValueType type) {
    QString name;
    for (const Name& n : names)
        if (n.kind == type.kind) name = QLatin1String(n.text);
    if (hasWordOrder(type.kind) && type.order == WordOrder::HighFirst)
        name += QLatin1Char(':') + QLatin1String(highFirstSuffix);
    return name;
}

int wordsPerElement(ValueType type) {
    return hasWordOrder(type.kind) ? 2 : 1;
}

bool checkTag(ValueType type, bool bitArea, int count, QString* error) {
    const QString name = typeName(type);
    if (bitArea != (type.kind == Kind::Bit)) {
        *error = bitArea ? QStringLiteral("a bit area takes only the type bit, not %1").arg(name)
                         : QStringLiteral("the type bit is for the bit areas 0 and 1 only");
        return false;
    }
    if (count < 1 || count > maxCount) {
        *error = QStringLiteral("count %1 is outside 1 to %2").arg(count).arg(maxCount);
        return false;
    }
    const int w = wordsPerElement(type);
    // An f32 takes two words, so count 3 leaves a remainder of 1 and is refused, while 6 gives
    // three values.
    if (count % w != 0) {
        *error = QStringLiteral("count %1 is not a whole number of %2 values (%3 words each)").arg(count).arg(name).arg(w);
        return false;
    }
    return true;
}

bool tagType(const QString& field, bool bitArea, int count, ValueType* type, QString* error) {
    ValueType t = defaultType(bitArea);
    if (!field.isEmpty() && !parseType(field, &t, error)) return false;
    if (!checkTag(t, bitArea, count, error)) return false;
    *type = t;
    return true;
}

int elementCount(ValueType type, int count) {
    if (count < 1 || count > maxCount) return 0;
    // An ascii tag is one text however many words it has: count 5 is one element of up to ten
    // bytes.
    if (type.kind == Kind::Ascii) return 1;
    return count / wordsPerElement(type);
}

int byteCount(ValueType type, int count) {
    if (count < 1 || count > maxCount) return 0;
    // A bit takes a whole byte and a word takes two: 3 bits are 3 bytes, 3 words are 6.
    return type.kind == Kind::Bit ? count : 2 * count;
}

}  // namespace values
}  // namespace kavrel
