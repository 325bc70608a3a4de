#include "image/decode.h"

#include "core/pending.h"
#include "image/register_store.h"

#include <QtCore/QMutexLocker>

#include <algorithm>
#include <cstring>

namespace kavrel {

namespace {

// The payload of `reply` as the pending frame places it, cut to what the reply holds:
// decoding never looks past the reply's end, whatever offset and length the frame says.
struct Payload {
    const quint8* bytes = nullptr;
    qint64 size = 0;  // bytes that lie wholly inside the reply
};

Payload payloadOf(const PendingFrame& p, const QByteArray& reply) {
    Payload out;
    const qint64 offset = p.replyDataOffset;
    if (offset < 0 || offset >= reply.size() || p.replyDataLength <= 0) return out;
    out.bytes = reinterpret_cast<const quint8*>(reply.constData()) + offset;
    out.size = std::min<qint64>(p.replyDataLength, reply.size() - offset);
    return out;
}

void decodeAddressedWords(Driver& d, const PlcVar& v, const Payload& payload) {
    for (qint64 k = 0; k < payload.size / 2; ++k) {
        const qint64 address = qint64(v.address) + k;
        if (!fitsAddress(address)) break;
        QByteArray& cell = d.obj.cellTable[findOrAddCell(d, v.station, v.area, qint32(address))].bytes;
        cell.resize(2);
        cell[0] = char(payload.bytes[2 * k]);
        cell[1] = char(payload.bytes[2 * k + 1]);
    }
}

void decodeAddressedBits(Driver& d, const PlcVar& v, const Payload& payload) {
    for (qint64 i = 0; i < payload.size; ++i) {
        const qint64 address = qint64(v.address) + 8 * i;
        if (!fitsAddress(address)) break;
        QByteArray& cell = d.obj.cellTable[findOrAddCell(d, v.station, v.area, qint32(address))].bytes;
        cell.resize(1);
        cell[0] = char(payload.bytes[i]);
    }
}

}  // namespace

void copyReplyBytes(const PendingFrame& p, const QByteArray& reply, const AreaRef& area) {
    const Payload payload = payloadOf(p, reply);
    const qint64 n = std::min<qint64>(payload.size, area.size);
    if (n > 0) std::memcpy(area.bytes, payload.bytes, size_t(n));
}

void copyReplyWords(const PendingFrame& p, const QByteArray& reply, const AreaRef& area) {
    // Whole words only: an odd last payload byte is left out.
    const Payload payload = payloadOf(p, reply);
    const qint64 words = std::min<qint64>(payload.size / 2, area.size / 2);
    if (words > 0) std::memcpy(area.bytes, payload.bytes, size_t(2 * words));
}

void decodeReply(Driver& d, const QByteArray& reply) {
    const PendingFrame* p = firstPending(d);
    if (!p || p->replyDataLength <= 0) return;
    QMutexLocker lock(&d.side.imageLock);
    if (addressedModel(d)) {
        const Payload payload = payloadOf(*p, reply);
        if (isBitArea(p->sourceVar.area))
            decodeAddressedBits(d, p->sourceVar, payload);
        else
            decodeAddressedWords(d, p->sourceVar, payload);
        return;
    }
    const AreaRef area = fixedArea(d.obj.registerImage, p->sourceVar.area);
    if (!area) return;
    if (area.bits)
        copyReplyBytes(*p, reply, area);
    else
        copyReplyWords(*p, reply, area);
}

}  // namespace kavrel
