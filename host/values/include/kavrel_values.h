// kavrel_values: the data types of a tag, and its value turned from the driver's bytes into
// text or JSON and back. Part of the host library's API (libkavrel_host.so, which exports
// these functions; kavrel_host.h includes this header).
//
// The driver hands values over as bytes: one byte a bit (a byte of exactly 1 is a set bit,
// any other a clear one), two bytes a word in the order they arrived, the low byte first. A
// data type says how a tag's bytes are read as values:
//
//   name    words  value                                  as text       as JSON
//   bit     -      one bit (bit areas 0 and 1 only)       0, 1          false, true
//   u16     1      0 to 65535 (the default of word areas) 65535         65535
//   i16     1      -32768 to 32767                        -1            -1
//   u32     2      0 to 4294967295                        4294967295    4294967295
//   i32     2      -2147483648 to 2147483647              -2147483648   -2147483648
//   f32     2      IEEE 754 single precision              1.5, -0, nan  1.5, "nan"
//   hex     1      a word shown and taken as hexadecimal  0x00FF        "0x00FF"
//   ascii   all    text, two characters a word            Pump 3        "Pump 3"
//
// Type names are what the optional sixth field of a tag file and the tools' options take
// (in any case; the canonical spelling is lower case). Bit areas take only `bit` (their
// default), word areas any other type.
//
// Word order of the 32-bit types. Within a word the byte order is the driver's (first byte
// low). Of the two words, the first holds the low half by default, so that the four bytes
// read as one little-endian number, as the block frame carries words: `f32` is `f32:lo-hi`.
// A controller that keeps the high half in the first word takes `u32:hi-lo`, `i32:hi-lo` or
// `f32:hi-lo`. The suffix is for these three types only. typeName() gives the canonical
// spelling, which parseType() reads back: `f32` (the default order is not spelled) and
// `f32:hi-lo`.
//
// The count of a tag stays what the tag file has always meant: words (bits for a bit area),
// so a tag file without the sixth field reads as before. A tag of count n and a type of w
// words an element holds n / w values, and n must be a whole multiple of w: an f32 tag of
// count 2 is one value, of count 6 three values, of count 3 an error. An ascii tag is one
// text of 2 x n characters at most.
//
// Text. A value list is the elements separated by commas ("1, 2, 3"; blanks around each
// element are dropped), in the tag's element order; toText() joins elements with ", ", so
// what it shows can be given back. An ascii text is one element and is taken as it is,
// commas and blanks included. Numbers are decimal, with an optional sign; the integer types
// u16, i16, u32 and i32 also take a number in hexadecimal after "0x" ("0x2A", "-0x10"),
// range-checked like a decimal one (0xFFFF does not fit i16: -1 is "-1"); f32 also takes an
// exponent ("1e-3") and the words nan, inf and -inf (in any case, also "infinity"); hex takes
// one to four hexadecimal digits with or without "0x"; bit takes 0, 1, false or true. f32
// is shown in the shortest form that reads back to the same value ("0.1", "1e+20", "-0").
//
// ASCII. Reading: the text ends at the first byte 0 (the padding), and every byte that is no
// printable ASCII character (below 0x20, 0x7F and above) shows as U+FFFD, the replacement
// character, so that what is shown is always valid text. Writing: only printable ASCII
// (0x20 to 0x7E) is taken; any other character is refused with its position. A text shorter
// than the tag is padded with bytes 0 to the tag's full size (an odd length leaves 0 in the
// high byte of its last word), so nothing of an older, longer text remains.
//
// JSON. A tag of one element gives a scalar, a tag of several elements an array (ascii is
// always one string). Numbers are JSON numbers (an f32 as the shortest decimal of the single
// precision value, so 1.1 and not 1.100000023841858; -0 comes out as 0 through Qt's writer),
// bits are booleans, hex words are strings "0x00FF", and an f32 NaN or infinity, which JSON
// numbers cannot carry, is the string "nan", "inf" or "-inf". fromJson() takes the same
// shapes, and further: 0 and 1 for a bit, a number for a hex word, a string for any element
// (read by the text rules: "nan" for an f32, "0x1F" for a hex word, "12" for a u16), and a
// scalar for a tag of several elements (a list of one).
//
// Writing fewer values than the tag holds is allowed: the bytes returned cover the first k
// elements only, to be written from the tag's address on (bytes.size() / 2 words, or
// bytes.size() bits), and the rest of the tag is left as it is. More values than the tag
// holds, no value at all, and a value that does not fit its type (out of range, not a number,
// not a whole number, NaN or an infinity for an integer type, a text too long) are refused
// with the reason; the message is meant to follow "what: ", e.g. "--write recipe: ".
//
// Reading tolerates bytes that do not match the tag: missing bytes read as 0, extra bytes are
// ignored. Nothing here throws, aborts or allocates beyond the tag's size and the input given.
// The functions are pure and may be called from any thread.
#ifndef KAVREL_VALUES_H
#define KAVREL_VALUES_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonValue>
#include <QtCore/QString>
#include <QtCore/QVector>
#include <QtCore/qglobal.h>

// Built into the host library (libkavrel_host.so), which exports these functions.
#if defined(KAVREL_HOST_BUILD)
#define KAVREL_VALUES_EXPORT Q_DECL_EXPORT
#else
#define KAVREL_VALUES_EXPORT Q_DECL_IMPORT
#endif

namespace kavrel {
namespace values {

enum class Kind { Bit, U16, I16, U32, I32, F32, Hex, Ascii };

// Which of the two words of a u32, i32 or f32 holds the high half.
enum class WordOrder {
    LowFirst,   // first word low half: the four bytes are one little-endian number
    HighFirst,  // first word high half
};

struct ValueType {
    Kind kind = Kind::U16;
    WordOrder order = WordOrder::LowFirst;  // u32, i32 and f32 only; LowFirst for the others

    bool operator==(const ValueType& o) const { return kind == o.kind && order == o.order; }
    bool operator!=(const ValueType& o) const { return !(*this == o); }
};

// The largest count a tag may have: the most bits or words one request can carry.
constexpr int maxCount = 65535;

// `bit` for a bit area, `u16` for a word area.
KAVREL_VALUES_EXPORT ValueType defaultType(bool bitArea);

// A type name: "u16", "f32", "f32:hi-lo", ... (see above). On a fault returns false with
// e.g. "'float' is no data type (bit, u16, i16, u32, i32, f32, hex, ascii)".
KAVREL_VALUES_EXPORT bool parseType(const QString& name, ValueType* type, QString* error);

// The canonical name, which parseType() reads back.
KAVREL_VALUES_EXPORT QString typeName(ValueType type);

// Words one element takes: 1 (bit: one bit; u16, i16, hex; ascii: two characters), 2 (u32,
// i32, f32).
KAVREL_VALUES_EXPORT int wordsPerElement(ValueType type);

// Whether a type fits a tag of an area kind and a count (words, or bits for a bit area).
// On a fault returns false with e.g. "count 3 is not a whole number of f32 values (2 words
// each)" or "a bit area takes only the type bit".
KAVREL_VALUES_EXPORT bool checkTag(ValueType type, bool bitArea, int count, QString* error);

// The optional sixth field of a tag file: an empty field gives the default type of the area,
// a name is parsed and checked against the tag (parseType(), then checkTag()).
KAVREL_VALUES_EXPORT bool tagType(const QString& field, bool bitArea, int count, ValueType* type, QString* error);

// The values a tag of this type and count holds (1 for ascii), and the bytes the driver uses
// for all of it (count for bits, 2 x count for words). 0 for a count that checkTag() refuses
// as out of range.
KAVREL_VALUES_EXPORT int elementCount(ValueType type, int count);
KAVREL_VALUES_EXPORT int byteCount(ValueType type, int count);

// The tag's value from the driver's bytes, as text for a person and as JSON.
KAVREL_VALUES_EXPORT QString toText(ValueType type, int count, const QByteArray& bytes);
KAVREL_VALUES_EXPORT QJsonValue toJson(ValueType type, int count, const QByteArray& bytes);

// A value given as text ("1, 2, 3"; an ascii text as it is) or as JSON, turned into the
// driver's bytes for the first elements of the tag. On a fault returns false, leaves *bytes
// alone and says why in *error.
KAVREL_VALUES_EXPORT bool fromText(ValueType type, int count, const QString& text, QByteArray* bytes, QString* error);
KAVREL_VALUES_EXPORT bool fromJson(ValueType type, int count, const QJsonValue& value, QByteArray* bytes, QString* error);

// ---------------------------------------------------------------------------------------
// Engineering units. A tag of a number type (u16, i16, u32, i32, f32) may carry a scaling:
// engineering value = raw x scale + offset, the raw value being the element in its type.
// toEngineeringText() shows an integer type's engineering value with as many decimals as
// the scale and the offset have (at most 9: scale 0.1 shows raw 580 as "58.0", scale 0.25
// raw 3 as "0.75"), and an f32's as the shortest text of the single-precision value; JSON
// carries the same number. fromEngineeringText() and fromEngineeringJson() take engineering
// values (decimal numbers, with an exponent if need be) and turn each back into its raw
// value, (value - offset) / scale, rounded to the nearest whole number (halves away from
// zero) for an integer type; a raw value that then falls outside the type is refused with
// the reason, e.g. "'6553.6' is raw 65536 (scale 0.1, offset 0), which does not fit u16 (0
// to 65535)". With the identity scaling (scale 1, offset 0) every one of these functions is
// its plain counterpart (toText(), fromJson(), ...), hexadecimal input included, so bit, hex
// and ascii tags, which take no scaling, go through them unchanged.
struct Scaling {
    double scale = 1;
    double offset = 0;
    bool isIdentity() const { return scale == 1 && offset == 0; }
};

// u16, i16, u32, i32 and f32: the types whose elements are numbers that can be scaled.
KAVREL_VALUES_EXPORT bool isNumberType(ValueType type);
// The tag's elements as engineering values (an f32 NaN stays NaN; a bit is 0 or 1, a hex
// word its number); empty for ascii.
KAVREL_VALUES_EXPORT QVector<double> engineeringValues(ValueType type, int count, const QByteArray& bytes,
                                                       const Scaling& scaling);
KAVREL_VALUES_EXPORT QString toEngineeringText(ValueType type, int count, const QByteArray& bytes, const Scaling& scaling);
KAVREL_VALUES_EXPORT QJsonValue toEngineeringJson(ValueType type, int count, const QByteArray& bytes, const Scaling& scaling);
// One engineering value as toEngineeringText() shows it.
KAVREL_VALUES_EXPORT QString engineeringNumberText(double value, ValueType type, const Scaling& scaling);
KAVREL_VALUES_EXPORT bool fromEngineeringText(ValueType type, int count, const Scaling& scaling, const QString& text,
                                              QByteArray* bytes, QString* error);
KAVREL_VALUES_EXPORT bool fromEngineeringJson(ValueType type, int count, const Scaling& scaling, const QJsonValue& value,
                                              QByteArray* bytes, QString* error);

}  // namespace values
}  // namespace kavrel

#endif
