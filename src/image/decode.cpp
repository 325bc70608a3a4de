#include "image/decode.h"

#include "core/pending.h"
#include "image/register_store.h"

#include <QtCore/QMutexLocker>

#include <algorithm>

namespace kavrel {

namespace {

// Reply byte at `index`, or false when the reply does not hold it.
inline bool replyByte(const QByteArray& reply, qint64 index, char& out) {
    if (index < 0 || index >= reply.size()) return false;
    out = reply.constData()[index];
    return true;
}

void decodeAddressedWords(Driver& d, const PendingFrame& p, const QByteArray& reply) {
    const PlcVar& v = p.sourceVar;
    const qint64 s = p.replyDataOffset;
    for (qint64 k = 0; k < p.replyDataLength / 2; ++k) {
        const qint64 address = qint64(v.address) + k;
        if (!fitsAddress(address)) break;
        QByteArray& cell = d.obj.cellTable[findOrAddCell(d, v.station, v.area, qint32(address))].bytes;
        char lo, hi;
        if (replyByte(reply, s + 2 * k, lo) && replyByte(reply, s + 2 * k + 1, hi)) {
            cell.resize(2);
            cell[0] = lo;
            cell[1] = hi;
        } else {
            cell.clear();
        }
    }
}

void decodeAddressedBits(Driver& d, const PendingFrame& p, const QByteArray& reply) {
    const PlcVar& v = p.sourceVar;
    const qint64 s = p.replyDataOffset;
    for (qint64 i = 0; i < p.replyDataLength; ++i) {
        const qint64 address = qint64(v.address) + 8 * i;
        if (!fitsAddress(address)) break;
        QByteArray& cell = d.obj.cellTable[findOrAddCell(d, v.station, v.area, qint32(address))].bytes;
        char b;
        if (replyByte(reply, s + i, b)) {
            cell.resize(1);
            cell[0] = b;
        } else {
            cell.clear();
        }
    }
}

}  // namespace

void copyReplyBytes(const PendingFrame& p, const QByteArray& reply, const AreaRef& area) {
    const qint64 n = std::min<qint64>(p.replyDataLength, area.size);
    char b;
    for (qint64 i = 0; i < n; ++i)
        if (replyByte(reply, qint64(p.replyDataOffset) + i, b)) area.bytes[i] = quint8(b);
}

void copyReplyWords(const PendingFrame& p, const QByteArray& reply, const AreaRef& area) {
    const qint64 words = std::min<qint64>(p.replyDataLength / 2, area.size / 2);
    const qint64 s = p.replyDataOffset;
    char lo, hi;
    for (qint64 j = 0; j < words; ++j) {
        if (replyByte(reply, s + 2 * j, lo) && replyByte(reply, s + 2 * j + 1, hi)) {
            area.bytes[2 * j] = quint8(lo);
            area.bytes[2 * j + 1] = quint8(hi);
        }
    }
}

void decodeReply(Driver& d, const QByteArray& reply) {
    const PendingFrame* p = firstPending(d);
    if (!p || p->replyDataLength <= 0) return;
    QMutexLocker lock(&d.side.imageLock);
    if (addressedModel(d)) {
        if (isBitArea(p->sourceVar.area))
            decodeAddressedBits(d, *p, reply);
        else
            decodeAddressedWords(d, *p, reply);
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
