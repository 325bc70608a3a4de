#include "image/decode.h"

#include "image/register_store.h"


#include <algorithm>
#include <cstring>

namespace kavrel {

ReplyPayload decodeReply(const PendingFrame& pending, const ByteView& reply) {
    ReplyPayload out;
    out.station = pending.sourceVar.station;
    out.area = pending.sourceVar.area;
    out.address = pending.sourceVar.address;
    const qint64 offset = pending.replyDataOffset;
    if (offset < 0 || offset >= reply.size || pending.replyDataLength <= 0) return out;
    out.bytes.bytes = reply.bytes + offset;
    out.bytes.size = std::min<qint64>(pending.replyDataLength, reply.size - offset);
    return out;
}

namespace {

// Each cell's bytes (one or two) are replaced whole, written in place; a cell that holds as
// many already is not resized.
void storeCell(QByteArray& cell, const quint8* bytes, int n) {
    if (cell.size() != n) cell.resize(n);
    char* stored = cell.data();
    stored[0] = char(bytes[0]);
    if (n == 2) stored[1] = char(bytes[1]);
}

// The payload's fields are read once: the cells' bytes, written through char pointers,
// could otherwise be them.
void storeAddressedWords(Driver& d, const ReplyPayload& payload) {
    const quint8* bytes = payload.bytes.bytes;
    const qint64 words = payload.bytes.size / 2;
    const qint32 station = payload.station, area = payload.area, first = payload.address;
    QList<RegisterCell>& table = d.link.cellTable;
    qint32 index = -2;
    for (qint64 k = 0; k < words; ++k) {
        const qint64 address = qint64(first) + k;
        if (!fitsAddress(address)) break;
        index = findOrAddCell(d, station, area, qint32(address), index + 1);
        storeCell(table[index].bytes, bytes + 2 * k, 2);
    }
}

void storeAddressedBits(Driver& d, const ReplyPayload& payload) {
    const quint8* bytes = payload.bytes.bytes;
    const qint64 size = payload.bytes.size;
    const qint32 station = payload.station, area = payload.area, first = payload.address;
    QList<RegisterCell>& table = d.link.cellTable;
    qint32 index = -2;
    for (qint64 i = 0; i < size; ++i) {
        const qint64 address = qint64(first) + 8 * i;
        if (!fitsAddress(address)) break;
        index = findOrAddCell(d, station, area, qint32(address), index + 1);
        storeCell(table[index].bytes, bytes + i, 1);
    }
}

}  // namespace

void storeReplyPayload(Driver& d, const ReplyPayload& payload) {
    if (payload.bytes.size <= 0) return;
    ImageGuard lock(d.extra.imageLock);
    if (addressedModel(d)) {
        if (isBitArea(payload.area))
            storeAddressedBits(d, payload);
        else
            storeAddressedWords(d, payload);
        return;
    }
    const AreaRef area = fixedArea(d.link.registerImage, payload.area);
    if (!area) return;
    // A bit area takes every byte; a word area whole words only, an odd last byte left out.
    const qint64 n = area.bits ? std::min<qint64>(payload.bytes.size, area.size)
                               : 2 * std::min<qint64>(payload.bytes.size / 2, area.size / 2);
    if (n > 0) std::memcpy(area.bytes, payload.bytes.bytes, size_t(n));
}

}  // namespace kavrel
