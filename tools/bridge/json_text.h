// Compact JSON text of one value, as Qt's writer gives it, without a document around it.
// Numbers that are whole and booleans (what most tags hold) are written here directly; the
// rest goes through Qt's writer. For the value of every message at full speed.
#ifndef KAVREL_BRIDGE_JSON_TEXT_H
#define KAVREL_BRIDGE_JSON_TEXT_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonValue>

namespace kbridge {

void appendJson(QByteArray* out, const QJsonValue& value);
void appendNumber(QByteArray* out, qint64 n);

}  // namespace kbridge

#endif
