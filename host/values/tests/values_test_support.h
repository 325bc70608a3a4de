// Helpers shared by the tests of the data types and the value log.
#ifndef KAVREL_VALUES_TEST_SUPPORT_H
#define KAVREL_VALUES_TEST_SUPPORT_H

#include "kavrel_values.h"

#include <gtest/gtest.h>

// "01 FF" as bytes.
inline QByteArray hexBytes(const char* hex) { return QByteArray::fromHex(QByteArray(hex)); }

// The type of a name that the test knows to be good.
inline kavrel::values::ValueType typeOf(const char* name) {
    kavrel::values::ValueType t;
    QString error;
    EXPECT_TRUE(kavrel::values::parseType(QString::fromLatin1(name), &t, &error)) << qPrintable(error);
    return t;
}

#endif
