#include "descriptor/descriptor_codec.h"

#include "core/checksum.h"

#include <cstring>

namespace kavrel {

namespace {

quint8* putBE16(quint8* p, qint32 v) {
    p[0] = quint8(v >> 8);
    p[1] = quint8(v);
    return p + 2;
}

quint8* putBE32(quint8* p, qint32 v) {
    const quint32 u = quint32(v);
    p[0] = quint8(u >> 24);
    p[1] = quint8(u >> 16);
    p[2] = quint8(u >> 8);
    p[3] = quint8(u);
    return p + 4;
}

RequestFrame encode(const RequestValues& request, const ByteView& data) {
    RequestFrame frame;
    if (data.size > maxDescriptorData) return frame;
    const qint32 total = descriptorReadLength + qint32(data.size);
    quint8* f = frame.bytes;
    f[0] = quint8(total);
    f[1] = quint8(request.varId);
    f[2] = quint8(request.accessKind);
    f[3] = quint8(request.devKind);
    f[4] = quint8(request.station);
    quint8* p = putBE16(f + 5, request.area);
    p = putBE32(p, request.address);
    p = putBE16(p, request.count);
    p = putBE32(p, request.extParam1);
    p = putBE32(p, request.extParam2);
    if (data.size > 0) std::memcpy(p, data.bytes, size_t(data.size));
    f[total - 1] = quint8(additiveChecksum(f, quint16(total - 1)));
    frame.length = total;
    return frame;
}

}  // namespace

RequestFrame encodeDescriptorRead(const RequestValues& request) { return encode(request, ByteView()); }

RequestFrame encodeDescriptorWrite(const RequestValues& request) { return encode(request, request.data); }

}  // namespace kavrel
