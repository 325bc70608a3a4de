// A tag's value as the workbench shows it, and the text a user types for a write, in the
// tag's own data type (Tag::type: the sixth field of its line, else bit or u16 as its area
// has it; the value types of host/values).
#ifndef KAVREL_WORKBENCH_VALUE_TEXT_H
#define KAVREL_WORKBENCH_VALUE_TEXT_H

#include "kavrel_host.h"
#include "kavrel_values.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace kwb {

// The name of its type in the table: "bit", "u16", "f32:hi-lo", ...
QString typeName(const kavrel::Tag& tag);

// "17", "1, 0, 1", "12, 40, 7, …" (at most `maxElements` shown; 0: all).
QString valueText(const kavrel::Tag& tag, const QByteArray& bytes, int maxElements = 16);

// The first element as a number, for trends; false when it is none (text, NaN, no bytes).
bool firstNumber(const kavrel::Tag& tag, const QByteArray& bytes, double* out);

// The bytes to write for `text`: the first elements of the tag, up to all of them. False
// with the reason when a value does not fit the type or there are too many.
bool parseValue(const kavrel::Tag& tag, const QString& text, QByteArray* bytes, QString* error);

}  // namespace kwb

#endif
