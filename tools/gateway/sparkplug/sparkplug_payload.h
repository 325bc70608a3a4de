// A tag's value as a Sparkplug B metric and back: the data type that a tag's type and count
// give, the value in the metric's field for that type, and a command's metric read back as
// the JSON value that the gateway's write path takes.
#ifndef KAVREL_GATEWAY_SPARKPLUG_PAYLOAD_H
#define KAVREL_GATEWAY_SPARKPLUG_PAYLOAD_H

#include "sparkplug_b.pb.h"

#include "kavrel_values.h"

#include <QtCore/QJsonValue>
#include <QtCore/QString>

namespace kgw {
namespace sparkplug {

using Payload = org::eclipse::tahu::protobuf::Payload;
using Metric = org::eclipse::tahu::protobuf::Payload::Metric;
using DataType = org::eclipse::tahu::protobuf::DataType;

// One value: Boolean, UInt16 (u16 and hex), Int16, UInt32, Int32, Float, String (ascii);
// several: the array type of the same (BooleanArray, UInt16Array, ...).
DataType dataType(kavrel::values::ValueType type, int count);

// Sets the metric's value (or is_null when `value` is null) for its data type.
void setValue(Metric* metric, DataType type, const QJsonValue& value);

// A command's metric as a JSON value of the tag's shape. False with the reason when its data
// type is not `type` or its value field does not fit it.
bool valueOf(const Metric& metric, DataType type, QJsonValue* value, QString* why);

}  // namespace sparkplug
}  // namespace kgw

#endif
