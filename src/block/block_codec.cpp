/*
 * Turns the plain values of one request into a finished block frame, returned by value. Each
 * encoder looks up the area code first and returns a frame of length 0 when there is none.
 * Otherwise it writes the header, for a write the slice with the value laid over it, and last the
 * checksum. Only seal() sets the length, so built() holds for sealed frames alone.
 */
#include "block/block_codec.h"

#include "block/block_frame.h"
#include "core/checksum.h"

#include <cstring>

namespace kavrel {

namespace {

void putHeader(RequestFrame& frame, qint32 sequence, qint32 code) {
    frame.bytes[0] = blockHeader0;
    frame.bytes[1] = blockHeader1;
    // Keeps the low 8 bits: sequence 256 goes out as 0.
    frame.bytes[2] = quint8(sequence);
    frame.bytes[3] = quint8(code);
}

// Seals the frame with the checksum of every byte before the last two, low byte first.
void seal(RequestFrame& frame, qint32 length) {
    const qint32 sum = additiveChecksum(frame.bytes, quint16(length - 2));
    frame.bytes[length - 2] = quint8(sum);
    frame.bytes[length - 1] = quint8(sum >> 8);
    frame.length = length;
}

// Reads past the end give 0, so a bit write without data clears its bit.
quint8 valueByte(const ByteView& data, qint64 i) { return i < data.size ? data.bytes[i] : 0; }

}  // namespace

RequestFrame encodeBlockRead(const RequestValues& request) {
    RequestFrame frame;
    const qint32 code = blockReadCode(request.area);
    if (code == noAreaCode) return frame;
    putHeader(frame, request.sequence, code);
    seal(frame, blockReadLength);
    return frame;
}

RequestFrame encodeBlockWrite(const RequestValues& request) {
    RequestFrame frame;
    const qint32 code = blockWriteCode(request.area);
    if (code == noAreaCode || !request.slice) return frame;
    putHeader(frame, request.sequence, code);
    quint8* payload = frame.bytes + blockHeaderLength;
    std::memcpy(payload, request.slice, blockSliceBytes);
    const qint32 at = request.address;
    if (isBitArea(request.area)) {
        // Set even when the address lies outside the slice and no value is placed.
        frame.valueBytes = 1;
        if (at >= 0 && at < blockSliceBytes * 8) {
            const quint8 mask = quint8(1u << (at % 8));
            if (valueByte(request.data, 0) == 1)
                payload[at / 8] |= mask;
            else
                payload[at / 8] &= quint8(~mask);
        }
    } else {
        frame.valueBytes = 2;
        if (at >= 0 && at < blockSliceBytes / 2) {
            payload[2 * at] = valueByte(request.data, 0);
            payload[2 * at + 1] = valueByte(request.data, 1);
        }
    }
    // Has to follow the placing of the value, which the checksum covers.
    seal(frame, blockWriteLength);
    return frame;
}

}  // namespace kavrel
