// What the frame codecs of both formats share: the plain values a request is made from, the
// request frame an encoder returns, and a view of reply bytes. A codec sees these and
// nothing else: no driver object, no lock, no queue.
#ifndef KAVREL_CORE_CODEC_H
#define KAVREL_CORE_CODEC_H

#include "KAVREL_LINK.h"

namespace kavrel {

// Bytes owned by someone else.
struct ByteView {
    const quint8* bytes = nullptr;
    qint64 size = 0;
};

inline ByteView viewOf(const QByteArray& array) {
    return {reinterpret_cast<const quint8*>(array.constData()), array.size()};
}

// The plain values of one request. Each encoder takes what its format carries.
struct RequestValues {
    qint32 sequence = 0;  // frameSeq, block frames only
    qint32 varId = 0;
    qint32 accessKind = 0;
    qint32 devKind = 0;
    qint32 station = 0;
    qint32 area = 0;
    qint32 address = 0;
    qint32 count = 0;
    qint32 extParam1 = 0;
    qint32 extParam2 = 0;
    ByteView data;                  // the values of a write
    const quint8* slice = nullptr;  // block writes: bytes 0..57 of the area in the image
};

inline RequestValues requestValues(const PlcVar& v, qint32 sequence) {
    RequestValues r;
    r.sequence = sequence;
    r.varId = v.varId;
    r.accessKind = v.accessKind;
    r.devKind = v.devKind;
    r.station = v.station;
    r.area = v.area;
    r.address = v.address;
    r.count = v.count;
    r.extParam1 = v.extParam1;
    r.extParam2 = v.extParam2;
    r.data = viewOf(v.data);
    return r;
}

// Every request the library builds, in either format, expects this reply: 64 bytes, 58
// payload bytes from index 4, the checksum in the last two.
constexpr qint32 replyDataOffset = 4;
constexpr qint32 replyDataLength = blockSliceBytes;

// The longest request: the descriptor frame's length byte counts the whole frame.
constexpr qint32 maxRequestLength = 255;

// A request as an encoder made it, with the reply it asks for.
struct RequestFrame {
    quint8 bytes[maxRequestLength];
    qint32 length = 0;  // 0: the request cannot be expressed in the format
    qint32 expectedReplyLength = replyLength;
    qint32 replyDataOffset = kavrel::replyDataOffset;
    qint32 replyDataLength = kavrel::replyDataLength;
    // Value bytes the frame carries of the request's data; the queued request keeps exactly
    // these (block writes: one or two). -1: the data stays as it is.
    qint32 valueBytes = -1;

    bool built() const { return length > 0; }
};

}  // namespace kavrel

#endif
