// Data types: names, how a type fits a tag, and values between the driver's bytes and text
// or JSON, both ways.
#include "kavrel_values.h"
#include "values_test_support.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kavrel::values;

namespace {

// Tables of rows drive nearly all the tests: a loop converts each row, names it in a SCOPED_TRACE
// and compares the result or the exact error text. They go from the names of types to their fit
// with an area and a count, then to conversion in both directions, and last to input that is
// refused. valueRows holds the values that toText() and toJson() give, and most of its rows are
// also fed back through fromText() and fromJson() to regain the bytes. Bytes are compared as hex
// text, so a failure shows them in the notation of the tables.
QString hexOf(const QByteArray& b) { return QString::fromLatin1(b.toHex(' ').toUpper()); }

// ---------------------------------------------------------------------------------------
// Type names

TEST(TypeNames, ParsedAndSpelledBack) {
    // The names cover upper case and an explicit default order; canonical is the one spelling
    // typeName() gives for each. "u32" and "u32:lo-hi" share one, and "F32:HI-LO" comes back as
    // "f32:hi-lo".
    const struct {
        const char* name;
        Kind kind;
        WordOrder order;
        const char* canonical;
    } rows[] = {
        {"bit", Kind::Bit, WordOrder::LowFirst, "bit"},
        {"u16", Kind::U16, WordOrder::LowFirst, "u16"},
        {"I16", Kind::I16, WordOrder::LowFirst, "i16"},
        {"u32", Kind::U32, WordOrder::LowFirst, "u32"},
        {"u32:lo-hi", Kind::U32, WordOrder::LowFirst, "u32"},
        {"i32:hi-lo", Kind::I32, WordOrder::HighFirst, "i32:hi-lo"},
        {"F32:HI-LO", Kind::F32, WordOrder::HighFirst, "f32:hi-lo"},
        {"hex", Kind::Hex, WordOrder::LowFirst, "hex"},
        {"ascii", Kind::Ascii, WordOrder::LowFirst, "ascii"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A new ValueType for each row, so the word order of an earlier row cannot carry over into
        // one that names none.
        ValueType t;
        QString error;
        ASSERT_TRUE(parseType(QString::fromLatin1(r.name), &t, &error)) << qPrintable(error);
        EXPECT_EQ(t.kind, r.kind);
        EXPECT_EQ(t.order, r.order);
        EXPECT_EQ(typeName(t), QLatin1String(r.canonical));
        ValueType back;
        ASSERT_TRUE(parseType(typeName(t), &back, &error));
        // Going through the canonical name must lose nothing, the word order included.
        EXPECT_EQ(back, t);
    }
}

TEST(TypeNames, Refused) {
    // The message is compared whole, so a new type or other wording has to be entered here as
    // well. An empty name is refused by parseType() itself; it is tagType() that takes an empty
    // field as the default type.
    const struct {
        const char* name;
        const char* message;
    } rows[] = {
        {"float", "'float' is no data type (bit, u16, i16, u32, i32, f32, hex, ascii)"},
        {"", "'' is no data type (bit, u16, i16, u32, i32, f32, hex, ascii)"},
        {"u16:hi-lo", "'u16:hi-lo': a word order is for u32, i32 and f32 only"},
        {"f32:swapped", "'f32:swapped': the word order is lo-hi (first word low half, the default) or hi-lo (first word high half)"},
    };
    for (const auto& r : rows) {
        ValueType t;
        QString error;
        EXPECT_FALSE(parseType(QString::fromLatin1(r.name), &t, &error)) << r.name;
        EXPECT_EQ(error, QLatin1String(r.message));
    }
}

// The count is in words (bits for a bit area), as in every tag file without a type.
TEST(TypeFit, CountInWordsAndAreaKind) {
    // The accepted rows give the type and its number of values, the refused ones the message. The
    // counts 0 and 65536 lie just outside the range at both ends.
    const struct {
        const char* field;  // the tag file's sixth field; empty: none
        bool bitArea;
        int count;
        const char* type;   // the type it gives, or null when refused
        // Counted in values, not words: i32 with 6 words holds 3, hex with 4 words holds 4, and
        // ascii with 5 words holds one text.
        int elements;
        const char* message;
    } rows[] = {
        {"", true, 8, "bit", 8, nullptr},
        {"", false, 3, "u16", 3, nullptr},
        {"bit", true, 1, "bit", 1, nullptr},
        {"f32", false, 2, "f32", 1, nullptr},
        {"i32:hi-lo", false, 6, "i32:hi-lo", 3, nullptr},
        {"ascii", false, 5, "ascii", 1, nullptr},
        {"hex", false, 4, "hex", 4, nullptr},
        {"f32", false, 3, nullptr, 0, "count 3 is not a whole number of f32 values (2 words each)"},
        {"u32", false, 1, nullptr, 0, "count 1 is not a whole number of u32 values (2 words each)"},
        {"u16", true, 1, nullptr, 0, "a bit area takes only the type bit, not u16"},
        {"bit", false, 1, nullptr, 0, "the type bit is for the bit areas 0 and 1 only"},
        {"", false, 0, nullptr, 0, "count 0 is outside 1 to 65535"},
        {"", false, 65536, nullptr, 0, "count 65536 is outside 1 to 65535"},
        {"real", false, 2, nullptr, 0, "'real' is no data type (bit, u16, i16, u32, i32, f32, hex, ascii)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(QStringLiteral("%1 count %2").arg(QLatin1String(r.field)).arg(r.count).toStdString());
        ValueType t;
        QString error;
        const bool ok = tagType(QString::fromLatin1(r.field), r.bitArea, r.count, &t, &error);
        // An ASSERT, because the branches below rely on it: a refused row has no type to compare
        // and an accepted row has no message, so each would be handed a null pointer.
        ASSERT_EQ(ok, r.type != nullptr) << qPrintable(error);
        if (ok) {
            EXPECT_EQ(typeName(t), QLatin1String(r.type));
            EXPECT_EQ(elementCount(t, r.count), r.elements);
            // The kind of area is enough to choose the size, since an accepted type is bit exactly
            // when the area is a bit area.
            EXPECT_EQ(byteCount(t, r.count), r.bitArea ? r.count : 2 * r.count);
        } else {
            EXPECT_EQ(error, QLatin1String(r.message));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Values, both ways

// A type, a count, the driver's bytes, the value shown, the value in JSON; the bytes come
// back from the value shown, and from the JSON, unless the row says otherwise.
struct ValueRow {
    // Spelled as in a tag file and read by typeOf(), so it may carry a word order.
    const char* type;
    int count;
    const char* bytes;
    // UTF-8, and compared as a whole: a list is joined by a comma and a space.
    const char* shown;
    // Used twice: parsed, to compare the value, and as it stands, to compare the printed text. It
    // must therefore be in Qt's compact form, without spaces after commas.
    const char* json;
    // Rows that leave these two out expect the bytes back from both forms. They are false where
    // different bytes give the same value: a bit byte 02 shows as 0, which would be written as 00.
    bool textRoundTrip = true;
    bool jsonRoundTrip = true;
};

// Within a word the low byte comes first, and the word order moves whole words, not bytes. 78 56
// 34 12 are the words 0x5678 and 0x1234; low half first they make 0x12345678, or 305419896. For
// hi-lo the same number is 34 12 78 56. The rows with -32768, -2147483648 and their upper
// counterparts hold the ends of the signed ranges, where a wrong sign or width would show.
const ValueRow valueRows[] = {
    {"bit", 1, "01", "1", "true"},
    {"bit", 1, "00", "0", "false"},
    {"bit", 1, "02", "0", "false", false, false},  // only a byte of exactly 1 is a set bit
    {"bit", 3, "01 00 01", "1, 0, 1", "[true,false,true]"},
    {"u16", 1, "FF FF", "65535", "65535"},
    {"u16", 1, "34 12", "4660", "4660"},  // first byte low
    {"u16", 3, "01 00 02 00 03 00", "1, 2, 3", "[1,2,3]"},
    {"i16", 1, "FF FF", "-1", "-1"},
    {"i16", 1, "00 80", "-32768", "-32768"},
    {"i16", 1, "FF 7F", "32767", "32767"},
    {"u32", 2, "78 56 34 12", "305419896", "305419896"},
    {"u32:hi-lo", 2, "34 12 78 56", "305419896", "305419896"},
    {"u32", 2, "FF FF FF FF", "4294967295", "4294967295"},
    {"u32:hi-lo", 2, "00 00 00 00", "0", "0"},
    {"i32", 2, "00 00 00 80", "-2147483648", "-2147483648"},
    {"i32:hi-lo", 2, "00 80 00 00", "-2147483648", "-2147483648"},
    {"i32", 2, "FF FF FF 7F", "2147483647", "2147483647"},
    {"i32:hi-lo", 2, "FF 7F FF FF", "2147483647", "2147483647"},
    {"i32", 2, "FF FF FF FF", "-1", "-1"},
    {"f32", 2, "00 00 C0 3F", "1.5", "1.5"},
    {"f32:hi-lo", 2, "C0 3F 00 00", "1.5", "1.5"},
    {"f32", 2, "CD CC CC 3D", "0.1", "0.1"},  // the shortest text of the single-precision value
    {"f32", 2, "00 00 00 80", "-0", "0", true, false},  // Qt writes -0 as 0
    {"f32:hi-lo", 2, "00 80 00 00", "-0", "0", true, false},
    {"f32", 2, "00 00 C0 7F", "nan", "\"nan\""},
    {"f32:hi-lo", 2, "80 7F 01 00", "nan", "\"nan\"", false, false},  // any NaN shows as nan
    {"f32", 2, "00 00 80 7F", "inf", "\"inf\""},
    {"f32:hi-lo", 2, "80 FF 00 00", "-inf", "\"-inf\""},
    {"f32", 2, "FF FF 7F 7F", "3.4028235e+38", "3.4028235e+38"},
    {"f32", 2, "01 00 00 00", "1e-45", "1e-45"},
    {"f32:hi-lo", 4, "C0 3F 00 00 20 C1 00 00", "1.5, -10", "[1.5,-10]"},
    {"hex", 1, "FF 00", "0x00FF", "\"0x00FF\""},
    {"hex", 2, "CD AB 00 00", "0xABCD, 0x0000", "[\"0xABCD\",\"0x0000\"]"},
    {"ascii", 2, "41 42 43 44", "ABCD", "\"ABCD\""},
    {"ascii", 2, "48 69 21 00", "Hi!", "\"Hi!\""},  // odd length: 0 in the last high byte
    {"ascii", 3, "4F 4B 00 00 00 00", "OK", "\"OK\""},  // padded to the tag's size
    {"ascii", 1, "00 00", "", "\"\""},
    {"ascii", 3, "41 00 42 43 00 00", "A", "\"A\"", false, false},  // the text ends at a 0
    {"ascii", 2, "41 E9 0A 42", "A\xEF\xBF\xBD\xEF\xBF\xBD" "B", "\"A\xEF\xBF\xBD\xEF\xBF\xBD" "B\"", false, false},
};

// QJsonDocument parses an array or an object, not a bare scalar, so the text is put in brackets
// and the first element taken: "12" is parsed as [12]. Text that is not JSON fails the test.
QJsonValue jsonOf(const char* text) {
    const QJsonDocument d = QJsonDocument::fromJson(QByteArray("[") + text + "]");
    EXPECT_TRUE(d.isArray()) << text;
    return d.array().at(0);
}

TEST(Values, FromBytesAndBack) {
    for (const ValueRow& r : valueRows) {
        SCOPED_TRACE(QStringLiteral("%1 %2").arg(QLatin1String(r.type), QLatin1String(r.bytes)).toStdString());
        const ValueType t = typeOf(r.type);
        const QByteArray bytes = hexBytes(r.bytes);
        const QString shown = QString::fromUtf8(r.shown);
        // The count is passed separately from the bytes, since the bytes alone do not say how
        // large the tag is.
        EXPECT_EQ(toText(t, r.count, bytes), shown);

        const QJsonValue json = toJson(t, r.count, bytes);
        // Compared as a value first. For the f32 bytes CD CC CC 3D the number must be the double
        // 0.1, not the float widened to 0.10000000149, so that JSON shows the same short number as
        // the text.
        EXPECT_EQ(json, jsonOf(r.json));
        // What the log and the gateway print.
        EXPECT_EQ(QJsonDocument(QJsonArray{json}).toJson(QJsonDocument::Compact),
                  QByteArray("[") + r.json + "]");

        QByteArray written;
        QString error;
        // The text that was just shown is read back, so this also proves that fromText() accepts
        // the separators and the special names toText() uses, such as "nan" and "-inf".
        if (r.textRoundTrip) {
            ASSERT_TRUE(fromText(t, r.count, shown, &written, &error)) << qPrintable(error);
            // An ascii text must fill its tag: "OK" in three words is written as 4F 4B and four
            // zero bytes, not as two bytes.
            EXPECT_EQ(hexOf(written), hexOf(bytes));
        }
        if (r.jsonRoundTrip) {
            // The input is the value toJson() returned, before any printing or parsing, so this is
            // a direct way there and back.
            ASSERT_TRUE(fromJson(t, r.count, json, &written, &error)) << qPrintable(error);
            EXPECT_EQ(hexOf(written), hexOf(bytes));
        }
    }
}

// Bytes that do not match the tag: missing ones read as 0, extra ones are ignored.
TEST(Values, ShortAndLongBytes) {
    // Three words need six bytes and three are given. The lone 02 is the low byte of the second
    // word, whose high byte counts as 0, and the third word is 0 altogether.
    EXPECT_EQ(toText(typeOf("u16"), 3, hexBytes("01 00 02")), QStringLiteral("1, 2, 0"));
    EXPECT_EQ(toText(typeOf("f32"), 2, QByteArray()), QStringLiteral("0"));
    // The count decides, not the length of the bytes: one word is read and 07 00 is left alone.
    EXPECT_EQ(toText(typeOf("u16"), 1, hexBytes("05 00 07 00")), QStringLiteral("5"));
    EXPECT_EQ(toText(typeOf("ascii"), 1, hexBytes("41 42 43 44")), QStringLiteral("AB"));
    // A count below 1 gives an empty text even though there are bytes; the ascii row with -1
    // expects the same of a text.
    EXPECT_EQ(toText(typeOf("u16"), 0, hexBytes("05 00")), QString());
    EXPECT_EQ(toText(typeOf("ascii"), -1, hexBytes("41 42")), QString());
    // The list has as many elements as the tag holds, even when there are no bytes at all.
    EXPECT_EQ(toJson(typeOf("u16"), 2, QByteArray()), jsonOf("[0,0]"));
}

// Accepted input beyond what toText() and toJson() give, and fewer values than the tag holds.
TEST(Values, OtherAcceptedInput) {
    // Tells the two kinds of input apart, so that both can share one table and one loop.
    enum Form { text, json };
    const struct {
        Form form;
        const char* type;
        int count;
        const char* input;
        // The length matters as well as the content. Numbers write just the elements given: two
        // values for a three-word u16 tag make four bytes. An ascii text is filled up with zeros
        // to the size of the tag, so the empty text in two words is four zero bytes.
        const char* bytes;
    } rows[] = {
        {text, "u16", 3, " 1 , 2 ", "01 00 02 00"},  // fewer: only the first elements
        {text, "u16", 3, "7", "07 00"},
        {text, "u16", 1, "+12", "0C 00"},
        {text, "i16", 1, "-0", "00 00"},
        {text, "u16", 1, "0x2A", "2A 00"},  // hexadecimal after 0x, as the value
        {text, "u16", 1, "0XfFfF", "FF FF"},
        {text, "i16", 1, "-0x8000", "00 80"},
        {text, "u32:hi-lo", 2, "0x12345678", "34 12 78 56"},
        {text, "i32", 2, "+0x7FFFFFFF", "FF FF FF 7F"},
        {text, "bit", 2, "true, FALSE", "01 00"},
        {text, "hex", 1, "ff", "FF 00"},
        {text, "hex", 1, "0X00fF", "FF 00"},
        {text, "hex", 1, "000000ff", "FF 00"},
        {text, "f32", 2, "+1.5", "00 00 C0 3F"},
        {text, "f32", 2, "15e-1", "00 00 C0 3F"},
        {text, "f32", 2, "-Infinity", "00 00 80 FF"},
        {text, "f32", 2, "NaN", "00 00 C0 7F"},
        {text, "f32", 2, "1e-50", "00 00 00 00"},  // too small: zero
        {text, "f32", 2, "-1e-50", "00 00 00 80"},
        {text, "f32", 2, "3.4028235e38", "FF FF 7F 7F"},
        {text, "ascii", 2, "a,b", "61 2C 62 00"},  // a text is one value, commas included
        {text, "ascii", 2, " x ", "20 78 20 00"},
        {text, "ascii", 2, "", "00 00 00 00"},
        {json, "bit", 1, "1", "01"},
        {json, "bit", 2, "[0,true]", "00 01"},
        {json, "hex", 1, "255", "FF 00"},
        {json, "hex", 1, "\"ff\"", "FF 00"},
        {json, "u16", 1, "\"12\"", "0C 00"},
        {json, "u16", 1, "12.0", "0C 00"},
        {json, "u16", 3, "5", "05 00"},  // a scalar is a list of one
        {json, "u32:hi-lo", 4, "[4294967295]", "FF FF FF FF"},
        {json, "i32", 2, "-2147483648", "00 00 00 80"},
        {json, "f32", 2, "\"-inf\"", "00 00 80 FF"},
        {json, "f32", 2, "1.100000023841858", "CD CC 8C 3F"},
        {json, "f32", 2, "3.4028235e38", "FF FF 7F 7F"},
        {json, "f32:hi-lo", 2, "-2", "00 C0 00 00"},
    };
    // A float too small for f32 is accepted as a zero that keeps its sign, whereas one too large
    // is refused, as the rows with 1e39 in the refusals show.
    for (const auto& r : rows) {
        SCOPED_TRACE(QStringLiteral("%1 '%2'").arg(QLatin1String(r.type), QString::fromUtf8(r.input)).toStdString());
        QByteArray written;
        QString error;
        // JSON input is parsed by Qt before fromJson() sees it. 12.0 thus arrives as the same
        // number as 12 and passes as a whole number, and "12" in quotes arrives as a string.
        const bool ok = r.form == text
                            ? fromText(typeOf(r.type), r.count, QString::fromUtf8(r.input), &written, &error)
                            : fromJson(typeOf(r.type), r.count, jsonOf(r.input), &written, &error);
        ASSERT_TRUE(ok) << qPrintable(error);
        EXPECT_EQ(hexOf(written), hexOf(hexBytes(r.bytes)));
    }
}

// ---------------------------------------------------------------------------------------
// Refusals

TEST(Refusals, Text) {
    // A number that is well formed but too large gets the message about the range, even with more
    // digits than 64 bits can hold; "is not a whole number" is for text that is no such number.
    // Hexadecimal input is a value, not a bit pattern: 0xFFFF for an i16 is 65535 and is refused,
    // not read as -1.
    const struct {
        const char* type;
        // In words, as for a tag. An f32 with count 2 therefore holds one value, and "1,2" is one
        // too many.
        int count;
        const char* text;
        // Values and characters are numbered from 1, and the number of the value appears when
        // several are given: "1,70000" names value 2. A character outside the 16-bit range counts
        // once, although QString keeps it as two units, so the emoji after "x" is character 2.
        const char* message;
    } rows[] = {
        {"u16", 1, "65536", "'65536' does not fit u16 (0 to 65535)"},
        {"u16", 1, "-1", "'-1' does not fit u16 (0 to 65535)"},
        {"i16", 1, "32768", "'32768' does not fit i16 (-32768 to 32767)"},
        {"i16", 1, "-32769", "'-32769' does not fit i16 (-32768 to 32767)"},
        {"u32", 2, "4294967296", "'4294967296' does not fit u32 (0 to 4294967295)"},
        {"i32:hi-lo", 2, "-2147483649", "'-2147483649' does not fit i32:hi-lo (-2147483648 to 2147483647)"},
        {"u16", 1, "99999999999999999999999", "'99999999999999999999999' does not fit u16 (0 to 65535)"},
        {"u16", 1, "abc", "'abc' is not a whole number"},
        {"u16", 1, "1.5", "'1.5' is not a whole number"},
        {"i32", 2, "nan", "'nan' is not a whole number"},
        {"u16", 1, "0x", "'0x' is not a whole number"},
        {"i16", 1, "0xFFFF", "'0xFFFF' does not fit i16 (-32768 to 32767)"},
        {"u32", 2, "0x1FFFFFFFF", "'0x1FFFFFFFF' does not fit u32 (0 to 4294967295)"},
        {"u16", 1, "0x0000000000000000010000", "'0x0000000000000000010000' does not fit u16 (0 to 65535)"},
        {"u16", 1, "1 2", "'1 2' is not a whole number"},
        {"f32", 2, "1e39", "'1e39' lies outside the range of f32"},
        {"f32", 2, "-3.5e38", "'-3.5e38' lies outside the range of f32"},
        {"f32", 2, "abc", "'abc' is not a number"},
        {"f32", 2, "1.5x", "'1.5x' is not a number"},
        {"f32", 2, "0x1p3", "'0x1p3' is not a number"},
        {"hex", 1, "12345", "'12345' does not fit hex (0x0000 to 0xFFFF)"},
        {"hex", 1, "0xG1", "'0xG1' is not a hexadecimal number"},
        {"hex", 1, "-1", "'-1' is not a hexadecimal number"},
        {"bit", 1, "2", "'2' does not fit bit (0 or 1)"},
        {"bit", 1, "on", "'on' is not a bit (0, 1, false or true)"},
        {"u16", 1, "", "no value given"},
        {"u16", 1, "  ", "no value given"},
        {"u16", 3, "1,,2", "value 2: empty"},
        {"u16", 3, "1,70000", "value 2: '70000' does not fit u16 (0 to 65535)"},
        {"u16", 3, "1,2,3,4", "4 values given; the tag holds 3 u16 values"},
        {"f32", 2, "1,2", "2 values given; the tag holds 1 f32 value"},
        {"bit", 1, "0,1", "2 values given; the tag holds 1 bit value"},
        {"u16", 0, "1", "the tag holds no value (count 0)"},
        {"ascii", 2, "Hello", "a text of 5 characters does not fit the tag's 4 (two a word)"},
        {"ascii", 2, "N\xC3\xA9", "character 2, '\xC3\xA9' (U+00E9), is not printable ASCII (a text takes U+0020 to U+007E)"},
        {"ascii", 2, "a\tb", "character 2, U+0009, is not printable ASCII (a text takes U+0020 to U+007E)"},
        {"ascii", 4, "x\xF0\x9F\x98\x80", "character 2, '\xF0\x9F\x98\x80' (U+1F600), is not printable ASCII (a text takes U+0020 to U+007E)"},
        {"ascii", 0, "", "the tag holds no value (count 0)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(QStringLiteral("%1 '%2'").arg(QLatin1String(r.type), QString::fromUtf8(r.text)).toStdString());
        // A marker that no conversion could produce, used to see whether a refused call has
        // written to its output.
        QByteArray written("untouched");
        QString error;
        EXPECT_FALSE(fromText(typeOf(r.type), r.count, QString::fromUtf8(r.text), &written, &error));
        EXPECT_EQ(error, QString::fromUtf8(r.message));
        // Nothing may be stored on failure, not even the good values in front of a bad one:
        // "1,70000" leaves the output as it was, so a caller cannot send half a list.
        EXPECT_EQ(written, QByteArray("untouched"));
    }
}

TEST(Refusals, Json) {
    // JSON text cannot express NaN or infinity, so the rows of this table hold QJsonValue objects
    // built in C++ and not text for jsonOf().
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* type;
        int count;
        // The plain QJsonValue() is null. A JSON true is refused for u16, although a bit accepts
        // it, and a list inside a list is refused at its position.
        QJsonValue value;
        // Numbers appear without quotes and strings with them. A string for a number type follows
        // the rules for text, so "x" gets the same message as from fromText(). For ascii the wrong
        // kind of value is reported first: an empty list is "not an array" there, but "no value
        // given" for u16.
        const char* message;
    } rows[] = {
        {"i16", 1, QJsonValue(nan), "NaN is not a whole number"},
        {"u32", 2, QJsonValue(inf), "infinity is not a whole number"},
        {"u16", 1, QJsonValue(1.5), "1.5 is not a whole number"},
        {"u16", 1, QJsonValue(70000), "70000 does not fit u16 (0 to 65535)"},
        {"u32", 2, QJsonValue(-1), "-1 does not fit u32 (0 to 4294967295)"},
        {"i32", 2, QJsonValue(1e300), "1e+300 does not fit i32 (-2147483648 to 2147483647)"},
        {"hex", 1, QJsonValue(65536), "65536 does not fit hex (0x0000 to 0xFFFF)"},
        {"bit", 1, QJsonValue(2), "2 does not fit bit (0 or 1)"},
        {"f32", 2, QJsonValue(1e39), "1e+39 lies outside the range of f32"},
        {"u16", 1, QJsonValue(true), "true is not a value of type u16"},
        {"u16", 1, QJsonValue(), "null is not a value of type u16"},
        {"f32", 2, QJsonValue(QJsonObject()), "an object is not a value of type f32"},
        {"u16", 3, QJsonValue(QJsonArray{1, QJsonArray{2}}), "value 2: an array is not a value of type u16"},
        {"u16", 2, QJsonValue(QJsonArray{1, 2, 3}), "3 values given; the tag holds 2 u16 values"},
        {"u16", 2, QJsonValue(QJsonArray{}), "no value given"},
        {"u16", 1, QJsonValue(QStringLiteral("x")), "'x' is not a whole number"},
        {"ascii", 2, QJsonValue(12), "an ascii tag takes a string, not a number"},
        {"ascii", 2, QJsonValue(QJsonArray{}), "an ascii tag takes a string, not an array"},
        {"ascii", 1, QJsonValue(QStringLiteral("abc")), "a text of 3 characters does not fit the tag's 2 (two a word)"},
    };
    for (const auto& r : rows) {
        // The message identifies the row in a failure, since a QJsonValue has no short text to
        // print.
        SCOPED_TRACE(r.message);
        QByteArray written("untouched");
        QString error;
        EXPECT_FALSE(fromJson(typeOf(r.type), r.count, r.value, &written, &error));
        EXPECT_EQ(error, QString::fromUtf8(r.message));
        // The same rule as for text: a refused value leaves the caller's bytes unchanged.
        EXPECT_EQ(written, QByteArray("untouched"));
    }
}

}  // namespace
