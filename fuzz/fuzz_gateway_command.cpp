// Fuzz target: a Sparkplug B command as kavrel-gateway takes it from the broker (a DCMD): the
// payload parsed with protobuf, and each metric read as the value of a tag of a data type
// (the first byte picks it), then handed to the write path's conversion into the driver's
// bytes, as the gateway does.
//
// Checks: a metric is either refused with a reason or gives a JSON value that the same data
// type writes back into a metric that reads as the same value; the write path's conversion
// either refuses that value with a message or gives whole elements of the tag.
#include "sparkplug_payload.h"
#include "support/fail.h"

#include <QtCore/QJsonArray>

#include <cstdint>

namespace {

using fuzzhost::fail;
namespace kv = kavrel::values;
namespace pb = org::eclipse::tahu::protobuf;

// The tag types a metric's data type stands for, one element and several.
struct Shape {
    kv::Kind kind;
    bool many;
};
const Shape shapes[] = {{kv::Kind::Bit, false}, {kv::Kind::Bit, true},  {kv::Kind::U16, false}, {kv::Kind::U16, true},
                        {kv::Kind::I16, false}, {kv::Kind::I16, true},  {kv::Kind::U32, false}, {kv::Kind::U32, true},
                        {kv::Kind::I32, false}, {kv::Kind::I32, true},  {kv::Kind::F32, false}, {kv::Kind::F32, true},
                        {kv::Kind::Ascii, false}, {kv::Kind::Hex, false}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const Shape shape = shapes[data[0] % (sizeof shapes / sizeof shapes[0])];
    kgw::sparkplug::Payload payload;
    if (!payload.ParseFromArray(data + 1, int(size - 1))) return 0;
    kv::ValueType type;
    type.kind = shape.kind;
    const bool bits = shape.kind == kv::Kind::Bit;
    const int wordsEach = bits ? 1 : kv::wordsPerElement(type);
    for (const kgw::sparkplug::Metric& m : payload.metrics()) {
        // The tag: one element, or four; an ascii tag of eight characters.
        const int count = shape.kind == kv::Kind::Ascii ? 4 : wordsEach * (shape.many ? 4 : 1);
        const kgw::sparkplug::DataType dt = kgw::sparkplug::dataType(type, count);
        QJsonValue value;
        QString why;
        if (!kgw::sparkplug::valueOf(m, dt, &value, &why)) {
            if (why.isEmpty()) fail("a metric refused without a reason");
            continue;
        }
        kgw::sparkplug::Metric back;
        back.set_datatype(quint32(dt));
        kgw::sparkplug::setValue(&back, dt, value);
        QJsonValue again;
        if (!kgw::sparkplug::valueOf(back, dt, &again, &why)) fail("a value read from a metric does not read back: %s", qPrintable(why));
        if (again != value) fail("a value read from a metric reads back as another");
        QByteArray raw = "untouched";
        if (!kv::fromJson(type, count, value, &raw, &why)) {
            if (why.isEmpty()) fail("the write path refused a value without a message");
            if (raw != QByteArray("untouched")) fail("the write path changed the bytes of a refused value");
            continue;
        }
        const int element = bits ? 1 : 2 * wordsEach;
        if (shape.kind != kv::Kind::Ascii && (raw.isEmpty() || raw.size() % element != 0 || raw.size() > kv::byteCount(type, count)))
            fail("the write path gave %d bytes for a tag of %d", int(raw.size()), kv::byteCount(type, count));
    }
    return 0;
}
