/*
 * Builds block-frame requests on the stack and hands each finished frame to appendRequest(). A
 * read is header and checksum only; a write puts a copy of the area's slice between them and lays
 * the one new value over it. Sealing comes last, because the checksum covers the header and the
 * whole payload. The frame takes its number from the shared frameSeq, which buildBlockRead() and
 * buildBlockWrite() move on afterwards.
 */
#include "block/block_builders.h"

#include "block/block_frame.h"
#include "core/pending.h"
#include "image/register_store.h"

#include <QtCore/QMutexLocker>

#include <cstring>

namespace kavrel {

namespace {

// A request frame under construction: built on the stack, copied once into the pending
// frame's QByteArray.
struct BlockFrame {
    // Left uninitialised except for the header, so a write must fill the whole payload before
    // queue() sums it.
    quint8 bytes[blockWriteLength];

    BlockFrame(qint32 seq, qint32 code) {
        bytes[0] = blockHeader0;
        bytes[1] = blockHeader1;
        bytes[2] = quint8(seq);
        bytes[3] = quint8(code);
    }
    quint8* payload() { return bytes + blockHeaderLength; }

    // Seals the first `length` bytes with the checksum of those before the last two, low
    // byte first, and queues them.
    void queue(Driver& d, qint32 length, const PlcVar& request) {
        // A read of area 0 with frameSeq 0 sums 0x0A + 0x05 + 0x00 + 0x30 = 0x3F and ends in 3F
        // 00.
        const qint32 sum = additiveChecksum(bytes, quint16(length - 2));
        bytes[length - 2] = quint8(sum);
        bytes[length - 1] = quint8(sum >> 8);
        appendRequest(d, bytes, length, request);
    }
};

// Brings data to exactly n bytes; bytes added are 0.
void fitData(QByteArray& data, int n) {
    // QByteArray::resize() leaves added bytes undefined, hence the clearing after it.
    const int old = data.size();
    if (old == n) return;
    data.resize(n);
    if (n > old) std::memset(data.data() + old, 0, size_t(n - old));
}

// A write request carries the area's slice as the image holds it.
void copySlice(Driver& d, qint32 area, quint8* payload) {
    // The lock is held for the copy alone; the value is placed in the private copy after it is
    // released.
    QMutexLocker lock(&d.side.imageLock);
    std::memcpy(payload, fixedArea(d.obj.registerImage, area).bytes, blockSliceBytes);
}

}  // namespace

bool buildBlockRead(Driver& d, const PlcVar& request) {
    const qint32 code = blockReadCode(request.area);
    if (code == noAreaCode) return false;
    BlockFrame frame(d.obj.frameSeq, code);
    frame.queue(d, blockReadLength, request);
    // Reached only when a frame was queued: a refused read uses up no number.
    advanceFrameSeq(d.obj.frameSeq);
    return true;
}

bool buildBlockBitWrite(Driver& d, PlcVar& request) {
    const qint32 code = blockWriteCode(request.area);
    if (code == noAreaCode || !isBitArea(request.area)) return false;
    BlockFrame frame(d.obj.frameSeq, code);
    quint8* payload = frame.payload();
    copySlice(d, request.area, payload);
    fitData(request.data, 1);
    const qint32 n = request.address;
    // Bit 13 is mask 0x20 in payload[1], byte 5 of the frame. An address outside the slice still
    // queues the frame, with the slice unchanged.
    if (n >= 0 && n < blockSliceBytes * 8) {
        const quint8 mask = quint8(1u << (n % 8));
        // Only the value 1 sets the bit; any other value, 2 included, clears it.
        if (quint8(request.data[0]) == 1)
            payload[n / 8] |= mask;
        else
            payload[n / 8] &= quint8(~mask);
    }
    frame.queue(d, blockWriteLength, request);
    return true;
}

bool buildBlockWordWrite(Driver& d, PlcVar& request) {
    const qint32 code = blockWriteCode(request.area);
    if (code == noAreaCode || isBitArea(request.area)) return false;
    BlockFrame frame(d.obj.frameSeq, code);
    quint8* payload = frame.payload();
    copySlice(d, request.area, payload);
    fitData(request.data, 2);
    const qint32 w = request.address;
    // Word 3 goes to payload[6] and payload[7], in the byte order of the data; word 28 is the last
    // that fits.
    if (w >= 0 && w < blockSliceBytes / 2) {
        payload[2 * w] = quint8(request.data[0]);
        payload[2 * w + 1] = quint8(request.data[1]);
    }
    frame.queue(d, blockWriteLength, request);
    return true;
}

// Storing comes first, so the slice is copied from the image after the store. The bit and word
// builders leave frameSeq alone; it moves once here, even when neither built a frame.
bool buildBlockWrite(Driver& d, PlcVar& request) {
    storeVar(d, request);
    bool built = false;
    if (request.area == 1)
        built = buildBlockBitWrite(d, request);
    else if (isWritableArea(request.area))
        built = buildBlockWordWrite(d, request);
    advanceFrameSeq(d.obj.frameSeq);
    return built;
}

}  // namespace kavrel
