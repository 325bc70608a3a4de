// The gateway writes the value of each message itself for whole numbers and booleans: its
// text must be the one Qt's writer gives, for every kind of value a tag can hold.
#include "json_text.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

QByteArray byQt(const QJsonValue& v) {
    const QByteArray a = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return a.mid(1, a.size() - 2);
}

QByteArray ours(const QJsonValue& v) {
    QByteArray out = "x";  // appended to what is there
    kbridge::appendJson(&out, v);
    return out.mid(1);
}

}  // namespace

TEST(JsonText, EveryValueIsWrittenAsQtWritesIt) {
    const double inf = std::numeric_limits<double>::infinity();
    const QVector<QJsonValue> values{
        true, false, QJsonValue(), 0, -1, 1, 65535, -32768, 32767, int(0x7FFFFFFF), double(0xFFFFFFFFu),
        -2147483648.0, 100000, 1e6, 1e15, 9007199254740991.0, 9007199254740992.0, 1e16, 1e21, -1e21, -0.0,
        0.1, 1.5, -2.75, 1e-7, 3.4028234663852886e38, 1.1754943508222875e-38, inf, -inf, std::nan(""),
        QStringLiteral("plain"), QStringLiteral("quote \" backslash \\ newline \n tab \t"), QStringLiteral("\u00e9\u4e2d\U0001F600"),
        QString(QChar(1)), QJsonArray{1, 2, 3}, QJsonArray{true, 0.5, QStringLiteral("x"), QJsonArray{-7, 1e21}}, QJsonArray{},
        QJsonObject{{QStringLiteral("a"), 1}}};
    for (const QJsonValue& v : values) EXPECT_EQ(ours(v), byQt(v)) << byQt(v).constData();
    // Every whole number a tag of 16 or 32 bits can hold, sampled across its range.
    for (qint64 n = -2147483648LL; n <= 4294967295LL; n += 65521) ASSERT_EQ(ours(double(n)), byQt(double(n))) << n;
    for (int n = -70000; n <= 70000; ++n) ASSERT_EQ(ours(n), byQt(n)) << n;
}

TEST(JsonText, NumbersAreAppended) {
    QByteArray out = "status:";
    kbridge::appendNumber(&out, -2147483648LL);
    kbridge::appendNumber(&out, 0);
    EXPECT_EQ(out, QByteArray("status:-21474836480"));
}
