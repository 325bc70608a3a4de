// A tag's value bytes as the workbench shows them, and the text a user types for a write.
// Words are unsigned 16-bit numbers and bits 0 or 1, elements separated by blanks or commas.
#ifndef KAVREL_WORKBENCH_VALUE_TEXT_H
#define KAVREL_WORKBENCH_VALUE_TEXT_H

#include "kavrel_host.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace kwb {

// The name of the tag's type in the table: "bit" or "u16".
QString typeName(const kavrel::Tag& tag);

// "17", "1 0 1 1", "12 40 7 …" (at most `maxElements` shown; 0: all).
QString valueText(const kavrel::Tag& tag, const QByteArray& bytes, int maxElements = 16);

// The first element as a number, for trends; false when the bytes hold none.
bool firstNumber(const kavrel::Tag& tag, const QByteArray& bytes, double* out);

// The bytes to write for `text`: one element or up to the tag's count of them. False with
// the reason when an element is no value of the type or there are too many.
bool parseValue(const kavrel::Tag& tag, const QString& text, QByteArray* bytes, QString* error);

}  // namespace kwb

#endif
