#include "descriptor/descriptor_frame.h"

#include "block/block_frame.h"
#include "core/pending.h"
#include "image/register_store.h"

#include <cstring>

namespace kavrel {

namespace {

inline quint8* putBE16(quint8* p, qint32 v) {
    p[0] = quint8(v >> 8);
    p[1] = quint8(v);
    return p + 2;
}

inline quint8* putBE32(quint8* p, qint32 v) {
    const quint32 u = quint32(v);
    p[0] = quint8(u >> 24);
    p[1] = quint8(u >> 16);
    p[2] = quint8(u >> 8);
    p[3] = quint8(u);
    return p + 4;
}

// Builds the frame with the given data bytes and queues it; none when the data would make
// the length byte untrue.
bool queueDescriptorFrame(Driver& d, const PlcVar& v, const QByteArray& data) {
    if (data.size() > maxDescriptorData) return false;
    const qint32 total = descriptorReadLength + data.size();
    quint8 f[descriptorReadLength + maxDescriptorData];
    f[0] = quint8(total);
    f[1] = quint8(v.varId);
    f[2] = quint8(v.accessKind);
    f[3] = quint8(v.devKind);
    f[4] = quint8(v.station);
    quint8* p = putBE16(f + 5, v.area);
    p = putBE32(p, v.address);
    p = putBE16(p, v.count);
    p = putBE32(p, v.extParam1);
    p = putBE32(p, v.extParam2);
    if (!data.isEmpty()) std::memcpy(p, data.constData(), size_t(data.size()));
    f[total - 1] = quint8(additiveChecksum(f, quint16(total - 1)));
    appendRequest(d, f, total, v);
    return true;
}

}  // namespace

bool buildDescriptorWrite(Driver& d, const PlcVar& request) {
    if (!queueDescriptorFrame(d, request, request.data)) return false;
    // The local store follows the frame, so the values are there before the controller
    // has answered.
    storeVar(d, request);
    return true;
}

bool buildDescriptorRead(Driver& d, const PlcVar& request) {
    return queueDescriptorFrame(d, request, QByteArray());
}

}  // namespace kavrel
