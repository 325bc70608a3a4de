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

// "17", "1, 0, 1", "12, 40, 7, …" (at most `maxElements` shown; 0: all), in its type or,
// with `engineering`, in engineering units (raw x scale + offset, without the unit).
QString valueText(const kavrel::Tag& tag, const QByteArray& bytes, int maxElements = 16, bool engineering = false);
// In engineering units with the unit: "58.0 degC".
QString valueWithUnit(const kavrel::Tag& tag, const QByteArray& bytes, int maxElements = 16);

// The first element as a number in engineering units, for trends; false when it is none
// (text, NaN, no bytes).
bool firstNumber(const kavrel::Tag& tag, const QByteArray& bytes, double* out);

// The bytes to write for `text`, in engineering units: the first elements of the tag, up to
// all of them. False with the reason when a value does not fit the type, there are too many,
// or a value lies outside the tag's write limits.
bool parseValue(const kavrel::Tag& tag, const QString& text, QByteArray* bytes, QString* error);

}  // namespace kwb

#endif
