// What a host may rely on after each exported call, whatever it passed: the checks that
// the boundary and reply targets make after every call.
#ifndef KAVREL_FUZZ_HOST_CHECKS_H
#define KAVREL_FUZZ_HOST_CHECKS_H

#include "KAVREL_LINK.h"
#include "support/alloc_meter.h"
#include "support/fail.h"
#include "support/library.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <algorithm>
#include <climits>

namespace fuzzhost {

// An address text as every entry point reads it: base 10, or 0.
inline qint32 addressOf(const QString* text) {
    if (!text) return 0;
    bool ok = false;
    const int v = text->toInt(&ok, 10);
    return ok ? v : 0;
}

inline bool bitArea(qint32 area) { return quint32(area) <= 1; }

inline quint16 sum16(const QByteArray& b, qint64 n) {
    quint32 s = 0;
    for (qint64 i = 0; i < n; ++i) s += quint8(b[int(i)]);
    return quint16(s);
}

// A reply that the checks must accept: the length the request expects (or any length when
// it expects -1), all of it there, the additive checksum in its last two bytes, low byte
// first, and a request that is a read or a write. A length below 2 holds no checksum.
inline bool wellFormedReply(const PendingFrame& p, const QByteArray* reply, qint32 length) {
    if (!reply || length < 2 || reply->size() < length) return false;
    if (p.expectedReplyLength != -1 && length != p.expectedReplyLength) return false;
    const quint16 sum = sum16(*reply, length - 2);
    return quint8(reply->at(length - 2)) == (sum & 0xFF) && quint8(reply->at(length - 1)) == (sum >> 8) &&
           (p.sourceVar.accessKind == kavrel::accessRead || p.sourceVar.accessKind == kavrel::accessWrite);
}

// The status DataCom leaves for the pending request `p` (as the host left it), judged with
// the settings `info` as they stood when DataCom was called.
inline void checkStatus(qint32 status, const PendingFrame& p, const ComInfo& info, const QByteArray* reply,
                        qint32 length) {
    using namespace kavrel;
    const bool sameKind = p.sourceVar.devKind == info.replyCheckKind;
    const qint32 band = resultBand(status);
    if (status != resultRetried && !isGoodResult(status) && band == 0)
        fail("DataCom left status %d, which is no result code", status);
    const bool good = wellFormedReply(p, reply, length);
    if (isGoodResult(status)) {
        if (!good) fail("DataCom took a reply of length %d as good (status %d)", length, status);
        // The other-kind check takes a reply as an acknowledgement unless it decodes it as
        // the request's first good reply.
        const bool acknowledged = !sameKind && (p.sourceVar.extParam1 != -1 || info.replyCount == 1);
        if (status != (acknowledged ? resultAcknowledged : resultGood))
            fail("status %d for a good reply (%s check)", status, sameKind ? "same-kind" : "other-kind");
        return;
    }
    if (good) fail("DataCom refused a well-formed reply of length %d (status %d)", length, status);
    if (status == resultRetried) return;
    const bool sameBand = band == resultSameFrameBad || band == resultSameNoReply || band == resultSameWrongLength;
    if (sameBand != sameKind) fail("status %d comes from the check of the other kind", status);
    if (status != failureCode(band, p.sourceVar.varId))
        fail("status %d does not carry the offset of varId %d", status, p.sourceVar.varId);
    const qint32 e = p.expectedReplyLength;
    const bool noReply = length == 0 && e != 0;
    const bool wrongLength = !noReply && length != e && e != -1;
    const qint32 expected = noReply ? (sameKind ? resultSameNoReply : resultOtherNoReply)
                            : wrongLength ? (sameKind ? resultSameWrongLength : resultOtherWrongLength)
                                          : (sameKind ? resultSameFrameBad : resultOtherFrameBad);
    if (band != expected) fail("status %d for a reply of length %d to a request expecting %d", status, length, e);
}

// Whether a good reply to `p` is decoded into the register store.
inline bool decodes(const PendingFrame& p, const ComInfo& info) {
    return p.sourceVar.devKind == info.replyCheckKind ? p.sourceVar.accessKind == kavrel::accessRead
                                                      : p.sourceVar.extParam1 == -1;
}

inline QByteArray readBack(const testhost::Api& lib, qint32 area, qint64 address, qint32 station, qint32 count) {
    QString at = QString::number(address);
    QByteArray out;
    const qint32 r = AllocMeter::measure("GetRegisterData", count,
                                         [&] { return lib.GetRegisterData(nullptr, area, &at, station, &out, count); });
    if (r != 1) fail("GetRegisterData(area %d, \"%lld\", count %d) refused a read-back", area, address, count);
    return out;
}

inline void expectByteOfBits(const testhost::Api& lib, qint32 area, qint64 first, qint32 station, quint8 byte,
                             const char* what) {
    const QByteArray bits = readBack(lib, area, first, station, 8);
    for (int k = 0; k < 8; ++k)
        if (bits.size() != 8 || bits[k] != char((byte >> k) & 1))
            fail("%s: bit %lld of area %d (station %d) does not read back", what, first + k, area, station);
}

inline void expectWord(const testhost::Api& lib, qint32 area, qint64 word, qint32 station, char b0, char b1,
                       const char* what) {
    const QByteArray w = readBack(lib, area, word, station, 1);
    if (w.size() != 2 || w[0] != b0 || w[1] != b1)
        fail("%s: word %lld of area %d (station %d) does not read back", what, word, area, station);
}

// After a good reply that was decoded: the payload reads back through GetRegisterData where
// the request's area, address and station put it. Decoding stops at the end of the reply and,
// in the fixed model, at the end of the area. At most the first 64 positions are read.
inline void checkDecoded(const testhost::Api& lib, const PendingFrame& p, const QByteArray& reply, bool addressed) {
    const qint64 s = p.replyDataOffset, length = p.replyDataLength, size = reply.size();
    if (s < 0 || length <= 0) return;
    const PlcVar& v = p.sourceVar;
    const char* what = "a decoded reply";
    if (!addressed) {
        if (!kavrel::isFixedArea(v.area)) return;
        if (bitArea(v.area)) {
            const qint64 n = std::min<qint64>({length, kavrel::bitAreaBits / 8, 64});
            for (qint64 i = 0; i < n && s + i < size; ++i)
                expectByteOfBits(lib, v.area, 8 * i, 0, quint8(reply[int(s + i)]), what);
        } else {
            const qint64 n = std::min<qint64>({length / 2, kavrel::wordAreaWords, 32});
            for (qint64 j = 0; j < n && s + 2 * j + 1 < size; ++j)
                expectWord(lib, v.area, j, 0, reply[int(s + 2 * j)], reply[int(s + 2 * j + 1)], what);
        }
        return;
    }
    if (bitArea(v.area)) {
        // Bit cells are read at multiples of 8 only.
        if (v.address < 0 || v.address % 8) return;
        const qint64 n = std::min<qint64>(length, 64);
        for (qint64 i = 0; i < n && s + i < size && v.address + 8 * i + 7 <= INT32_MAX; ++i)
            expectByteOfBits(lib, v.area, v.address + 8 * i, v.station, quint8(reply[int(s + i)]), what);
        return;
    }
    const qint64 n = std::min<qint64>(length / 2, 32);
    for (qint64 k = 0; k < n && s + 2 * k + 1 < size; ++k) {
        const qint64 w = qint64(v.address) + k;
        if (w < 0 || w > INT32_MAX) continue;
        expectWord(lib, v.area, w, v.station, reply[int(s + 2 * k)], reply[int(s + 2 * k + 1)], what);
    }
}

// After a local SetRegisterData that returned 1: the values read back, item by item, where
// the store keeps them (an item without its value bytes, or outside its area in the fixed
// model, is skipped). At most the first 64 items are read.
inline void checkStored(const testhost::Api& lib, qint32 area, qint32 start, qint32 station, const QByteArray& values,
                        qint32 count, bool addressed) {
    const char* what = "a local write";
    if (!addressed && !kavrel::isFixedArea(area)) return;
    const qint64 n = std::min<qint64>(count, 64);
    for (qint64 i = 0; i < n; ++i) {
        const qint64 at = qint64(start) + i;
        if (bitArea(area)) {
            if (i >= values.size() || at > INT32_MAX || (!addressed && at >= kavrel::bitAreaBits)) continue;
            const QByteArray bit = readBack(lib, area, at, station, 1);
            if (bit.size() != 1 || bit[0] != char(values[int(i)] == 1))
                fail("%s: bit %lld of area %d (station %d) does not read back", what, at, area, station);
        } else {
            if (2 * i + 1 >= values.size() || at > INT32_MAX || (!addressed && at >= kavrel::wordAreaWords)) continue;
            expectWord(lib, area, at, station, values[int(2 * i)], values[int(2 * i + 1)], what);
        }
    }
}

// Hands `reply` to DataCom while `pending` (as the host left it) waits for its answer under
// the settings `info`, and checks the result: the status the reply deserves, and the
// payload of a good reply to a read where GetRegisterData finds it. Returns the result
// record.
inline PlcVar* answerPending(const testhost::Api& lib, const ComInfo& info, const PendingFrame& pending,
                             const QByteArray* reply, qint32 length) {
    const PendingFrame p = pending;  // DataCom destroys the pending frame
    const ComInfo before = info;
    PlcVar* r = AllocMeter::measure("DataCom", reply ? reply->size() + 1 : 1, [&] { return lib.DataCom(reply, length); });
    if (!r) fail("DataCom returned no result record");
    checkStatus(r->status, p, before, reply, length);
    if (kavrel::isGoodResult(r->status) && decodes(p, before))
        checkDecoded(lib, p, *reply, before.addressedMode != kavrel::modelFixed);
    return r;
}

// A frame that ComCommunication has just built: complete, sealed, and expecting the one
// reply that every request gets.
inline void checkFreshFrame(const PendingFrame& p, bool descriptor) {
    const QByteArray& f = p.frameBytes;
    if (f.size() != p.frameLength) fail("frameLength %d for %d frame bytes", p.frameLength, f.size());
    if (p.expectedReplyLength != kavrel::replyLength || p.replyDataOffset != 4 ||
        p.replyDataLength != kavrel::blockSliceBytes)
        fail("a new request expects a reply of %d bytes with %d payload bytes from %d", p.expectedReplyLength,
             p.replyDataLength, p.replyDataOffset);
    const int n = f.size();
    if (descriptor) {
        if (n < 22 || n > 255 || quint8(f[0]) != n || quint8(f[n - 1]) != (sum16(f, n - 1) & 0xFF))
            fail("a descriptor frame of %d bytes that is not sealed", n);
        return;
    }
    if ((n != 6 && n != 64) || quint8(f[0]) != 0x0A || quint8(f[1]) != 0x05)
        fail("a block frame of %d bytes without its header", n);
    const quint16 sum = sum16(f, n - 2);
    if (quint8(f[n - 2]) != (sum & 0xFF) || quint8(f[n - 1]) != (sum >> 8)) fail("a block frame that is not sealed");
}

// A 64-byte reply carrying `payload` from byte 4, sealed as a controller seals it.
inline QByteArray sealedReply(const QByteArray& head, const QByteArray& payload) {
    QByteArray r(kavrel::replyLength, '\0');
    for (int i = 0; i < 4 && i < head.size(); ++i) r[i] = head[i];
    for (int i = 0; i < kavrel::blockSliceBytes && i < payload.size(); ++i) r[4 + i] = payload[i];
    const quint16 sum = sum16(r, kavrel::replyLength - 2);
    r[kavrel::replyLength - 2] = char(sum & 0xFF);
    r[kavrel::replyLength - 1] = char(sum >> 8);
    return r;
}

}  // namespace fuzzhost

#endif
