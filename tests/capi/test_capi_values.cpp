// The C interface's conversions (capi/values.h, standard C++) against the host library's
// (kavrel_values.h, on Qt), which are the reference: the same bytes for every value written,
// the same value read from every byte pattern, the same refusals, the same tag checks.
#include "values.h"

#include "kavrel_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using kavrel::capi::Kind;
namespace host = kavrel::values;

// One row of the type table. ours() and theirs() each turn the same row into their library's type,
// so both sides of a comparison start from one description.
struct Case {
    Kind kind;
    bool highFirst;
};

// Only u32, i32 and f32 appear with both word orders, since the order matters only where a value
// takes two words. Text has no row here; it has a test of its own below.
const Case types[] = {
    {Kind::bit, false}, {Kind::u16, false}, {Kind::i16, false}, {Kind::u32, false}, {Kind::u32, true},
    {Kind::i32, false}, {Kind::i32, true},  {Kind::f32, false}, {Kind::f32, true},  {Kind::hex, false},
};

kavrel::capi::Type ours(const Case& c) { return {c.kind, c.highFirst}; }
host::ValueType theirs(const Case& c) {
    host::ValueType t;
    // The kind crosses over by its number, so both enums have to number the kinds alike. A kind
    // inserted in only one of them would make the tests compare different types.
    t.kind = host::Kind(int(c.kind));
    t.order = c.highFirst ? host::WordOrder::HighFirst : host::WordOrder::LowFirst;
    return t;
}
std::string name(const Case& c) { return host::typeName(theirs(c)).toStdString(); }
int countOf(const Case& c) { return kavrel::capi::wordsPerElement(c.kind); }

QByteArray bytesOf(const std::vector<std::uint8_t>& v) { return QByteArray(reinterpret_cast<const char*>(v.data()), int(v.size())); }

TEST(CapiValues, IntegersWriteTheHostLibrarysBytesAndRefuseWhatItRefuses) {
    // The samples sit on both sides of the 16-bit and 32-bit limits, signed and unsigned: 65535
    // fits a u16 and 65536 does not, -32768 fits an i16 and -32769 does not.
    const std::int64_t samples[] = {0, 1, 2, -1, 255, 256, 32767, 32768, -32768, -32769, 65535, 65536,
                                    2147483647LL, 2147483648LL, -2147483648LL, -2147483649LL, 4294967295LL,
                                    4294967296LL, 123456789, -987654};
    for (const Case& c : types) {
        if (c.kind == Kind::f32) continue;
        for (std::int64_t v : samples) {
            SCOPED_TRACE(name(c) + " " + std::to_string(v));
            std::vector<std::uint8_t> mine;
            std::string why;
            const bool ok = kavrel::capi::putInteger(ours(c), v, &mine, &why);
            QByteArray reference;
            QString error;
            // The host takes hex values as base 16 text, so 255 goes in as "ff". Every negative
            // sample goes in as "-1", which serves only as long as hex refuses negatives: were
            // they accepted, the bytes for -32768 would be compared with those for -1.
            const QString text = c.kind == Kind::hex ? (v < 0 ? QStringLiteral("-1") : QString::number(v, 16))
                                                     : QString::number(v);
            const bool hostOk = host::fromText(theirs(c), countOf(c), text, &reference, &error);
            // Only the verdicts have to agree. The two reasons are printed for diagnosis and may
            // be worded differently.
            ASSERT_EQ(ok, hostOk) << why << " / " << error.toStdString();
            if (ok) {
                EXPECT_EQ(bytesOf(mine), reference);
            }
        }
    }
}

TEST(CapiValues, FloatsWriteTheHostLibrarysBytes) {
    // 1e-45 rounds to the smallest subnormal float and 1e-50 to zero. 3.4028235677973366e38 lies
    // halfway between the largest float and 2^128, where rounding to nearest tips over to
    // infinity; 3.5e38 is plainly beyond.
    const double samples[] = {0.0, -0.0, 1.5, -1.25, 0.1, 1e-45, 1e-50, 3.4028234e38, 3.4028235677973366e38,
                              3.5e38, -3.5e38, 1e20, 123.456,
                              std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (const Case& c : types) {
        if (c.kind != Kind::f32) continue;
        for (double v : samples) {
            SCOPED_TRACE(name(c) + " " + std::to_string(v));
            std::vector<std::uint8_t> mine;
            std::string why;
            const bool ok = kavrel::capi::putFloat(ours(c), v, &mine, &why);
            QByteArray reference;
            QString error;
            // As the number itself; -0 as text, whose sign Qt's JSON drops.
            const bool hostOk = v == 0 && std::signbit(v) ? host::fromText(theirs(c), 2, QStringLiteral("-0"), &reference, &error)
                                                          : host::fromJson(theirs(c), 2, QJsonValue(v), &reference, &error);
            ASSERT_EQ(ok, hostOk) << why << " / " << error.toStdString();
            if (ok) {
                // Comparing bytes rather than numbers makes the sign of zero count, since 0.0 ==
                // -0.0.
                EXPECT_EQ(bytesOf(mine), reference);
            }
        }
        std::vector<std::uint8_t> nan;
        std::string why;
        // NaN is checked by a round trip through the C interface alone: it has to be accepted and
        // read back as some NaN, whatever its bits.
        ASSERT_TRUE(kavrel::capi::putFloat(ours(c), std::nan(""), &nan, &why));
        EXPECT_TRUE(std::isnan(kavrel::capi::floatAt(ours(c), nan.data(), nan.size(), 0)));
    }
}

TEST(CapiValues, EveryBytePatternReadsAsTheHostLibraryReadsIt) {
    // Patterns of four bytes, missing bytes (read as 0) included.
    const std::vector<std::vector<std::uint8_t>> patterns = {
        {}, {0x01}, {0x02, 0x00}, {0xFF, 0xFF}, {0x00, 0x80}, {0x34, 0x12, 0x78, 0x56}, {0xFF, 0xFF, 0xFF, 0xFF},
        {0x00, 0x00, 0xC0, 0x3F}, {0x00, 0x00, 0xC0, 0x7F}, {0x00, 0x00, 0x80, 0xFF}, {0x01, 0x00, 0x00, 0x80},
        {0x00, 0x00, 0x00}};
    for (const Case& c : types) {
        for (const auto& p : patterns) {
            SCOPED_TRACE(name(c) + " " + bytesOf(p).toHex().toStdString());
            const QString reference = host::toText(theirs(c), countOf(c), bytesOf(p));
            if (c.kind == Kind::f32) {
                const float f = kavrel::capi::floatAt(ours(c), p.data(), p.size(), 0);
                // NaN is unequal even to itself, so it has to be handled before the comparisons
                // below. FF FF FF FF gives one in either word order.
                if (std::isnan(f)) {
                    EXPECT_EQ(reference, QStringLiteral("nan"));
                } else {
                    // The shortest text reads back to the same single-precision value.
                    const float back = reference == QStringLiteral("inf")    ? INFINITY
                                       : reference == QStringLiteral("-inf") ? -INFINITY
                                                                             : reference.toFloat();
                    EXPECT_EQ(f, back);
                    // The equality above cannot tell -0 from 0. The pattern 00 80, high word first
                    // and with its missing bytes as 0, is 0x80000000, which is -0, so the text
                    // needs its minus sign.
                    EXPECT_EQ(std::signbit(f), reference.startsWith(QLatin1Char('-')));
                }
                continue;
            }
            const std::int64_t v = kavrel::capi::integerAt(ours(c), p.data(), p.size(), 0);
            // Hex text has a two-character prefix, which mid(2) drops before the digits are
            // parsed; the other kinds compare as decimal text.
            if (c.kind == Kind::hex)
                EXPECT_EQ(v, reference.mid(2).toLongLong(nullptr, 16));
            else
                EXPECT_EQ(QString::number(v), reference);
        }
    }
}

TEST(CapiValues, AsciiAsTheHostLibraryReadsAndWritesIt) {
    // Ten bytes fill five words. A control byte, a byte outside ASCII and characters after a zero
    // are where two readers could easily differ.
    const std::vector<std::uint8_t> stored = {'P', 'u', 'm', 'p', 0x01, 0xC3, '!', 0, 'x', 'y'};
    EXPECT_EQ(QString::fromStdString(kavrel::capi::asciiText(stored.data(), stored.size(), 5)),
              host::toText(host::ValueType{host::Kind::Ascii, host::WordOrder::LowFirst}, 5, bytesOf(stored)));
    // Four words hold eight characters, so "exactly8" fills them and "nine char" is one too long.
    const char* texts[] = {"", "A", "Pump 3", "exactly8", "nine char", "tab\there", "caf\xC3\xA9"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        std::vector<std::uint8_t> mine;
        std::string why;
        // The length is in bytes: the last sample counts as five here, while the host gets it
        // decoded to four characters.
        const bool ok = kavrel::capi::putAscii(4, t, std::strlen(t), &mine, &why);
        QByteArray reference;
        QString error;
        const bool hostOk = host::fromText(host::ValueType{host::Kind::Ascii, host::WordOrder::LowFirst}, 4,
                                           QString::fromUtf8(t), &reference, &error);
        ASSERT_EQ(ok, hostOk) << why << " / " << error.toStdString();
        if (ok) {
            EXPECT_EQ(bytesOf(mine), reference);
        }
    }
}

TEST(CapiValues, TagsFitTheirTypesAsTheHostLibrarySays) {
    // 1 and 3 are not whole numbers of two-word values, and 65535 and 65536 straddle the 16-bit
    // limit.
    const int counts[] = {-1, 0, 1, 2, 3, 4, 65535, 65536};
    // This runs through every kind by number, not through the table above, so a new kind is
    // covered once kindCount grows.
    for (int k = 0; k < kavrel::capi::kindCount; ++k) {
        for (bool bits : {false, true}) {
            for (int count : counts) {
                const Case c{Kind(k), false};
                SCOPED_TRACE(name(c) + (bits ? " in a bit area, count " : " in a word area, count ") + std::to_string(count));
                std::string why;
                QString error;
                EXPECT_EQ(kavrel::capi::checkTag(ours(c), bits, count, &why), host::checkTag(theirs(c), bits, count, &error));
                // The sizes are compared even for counts that checkTag refuses, such as -1, so
                // both libraries have to agree there too.
                EXPECT_EQ(kavrel::capi::elementCount(ours(c), count), host::elementCount(theirs(c), count));
                EXPECT_EQ(kavrel::capi::byteCount(ours(c), count), host::byteCount(theirs(c), count));
            }
        }
    }
}

}  // namespace
