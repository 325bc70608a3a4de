// A small controller for the tests: answers the request frames the library hands out as
// the controller at the other end of the link would, with switches for bad replies.
//
// Block frames reach the first 58 bytes of an area of one station (`blockStation`);
// descriptor frames name their station, area and address. Every reply is 64 bytes: the
// first four bytes of the request echoed, 58 data bytes, the additive checksum of bytes
// 0..61 low byte first. A request whose own checksum or length byte is wrong gets no reply.
#ifndef KAVREL_TESTS_CONTROLLER_H
#define KAVREL_TESTS_CONTROLLER_H

#include "KAVREL_LINK.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QPair>

namespace testhost {

// How one reply goes wrong.
enum class Fault {
    none,
    badChecksum,        // low checksum byte off by one
    checksumHighFirst,  // the two checksum bytes swapped (they always differ)
    shortReply,         // 63 bytes
    longReply,          // 65 bytes
    silent,             // nothing comes back
};

// One request as the controller understood it.
struct Seen {
    enum Kind { blockRead, blockWrite, descriptorRead, descriptorWrite, garbled };
    Kind kind = garbled;
    int seq = -1;  // block frames only
    int area = -1;
    int station = -1;
    qint32 address = 0;
    int count = 0;
    int varId = -1;  // descriptor frames only: the low byte
    QByteArray data;  // block write: the slice; descriptor write: the values
};

class Controller {
public:
    enum { areaBytes = 4096, dataBytes = 58 };

    int blockStation = 0;
    QList<Fault> faults;  // one is taken per answer, in order; good replies after them
    QList<Seen> log;

    // Bytes of an area of a station: bit n at bit n % 8 of byte n / 8, word w at 2w, 2w+1.
    QByteArray& area(int station, int area) {
        QByteArray& a = areas_[qMakePair(station, area)];
        if (a.isEmpty()) a = QByteArray(areaBytes, '\0');
        return a;
    }
    bool bit(int station, int a, qint64 n) {
        if (n < 0 || n >= 8 * areaBytes) return false;
        return (quint8(area(station, a)[int(n / 8)]) >> (n % 8)) & 1;
    }
    void setBit(int station, int a, qint64 n, bool on) {
        if (n < 0 || n >= 8 * areaBytes) return;
        QByteArray& b = area(station, a);
        const int i = int(n / 8);
        const quint8 mask = quint8(1u << (n % 8));
        const quint8 old = quint8(b.at(i));
        b[i] = char(on ? old | mask : old & ~mask);
    }
    QByteArray words(int station, int a, qint64 first, int n) {
        QByteArray out;
        for (qint64 w = first; w < first + n; ++w)
            out += w >= 0 && 2 * w + 1 < areaBytes ? area(station, a).mid(int(2 * w), 2)
                                                    : QByteArray(2, '\0');
        return out;
    }
    void setWords(int station, int a, qint64 first, const QByteArray& values) {
        for (int i = 0; i + 1 < values.size(); i += 2) {
            const qint64 w = first + i / 2;
            if (w >= 0 && 2 * w + 1 < areaBytes) area(station, a).replace(int(2 * w), 2, values.mid(i, 2));
        }
    }

    QByteArray answer(const QByteArray& frame) {
        Seen s = parse(frame);
        QByteArray data;
        switch (s.kind) {
        case Seen::blockWrite:
            area(blockStation, s.area).replace(0, dataBytes, s.data);
            data = area(blockStation, s.area).left(dataBytes);
            break;
        case Seen::blockRead: data = area(blockStation, s.area).left(dataBytes); break;
        case Seen::descriptorWrite:
            if (isBits(s.area))
                for (int i = 0; i < s.data.size(); ++i) setBit(s.station, s.area, qint64(s.address) + i, s.data.at(i) == 1);
            else
                setWords(s.station, s.area, s.address, s.data);
            data = slice(s);
            break;
        case Seen::descriptorRead: data = slice(s); break;
        case Seen::garbled: break;
        }
        log.append(s);
        const Fault fault = faults.isEmpty() ? Fault::none : faults.takeFirst();
        if (s.kind == Seen::garbled || fault == Fault::silent) return QByteArray();
        return seal(frame.left(4), data, fault);
    }

    // A 64-byte reply with the given head and data, spoilt as `fault` says.
    static QByteArray seal(QByteArray head, const QByteArray& data, Fault fault = Fault::none) {
        head = head.leftJustified(4, '\0', true);
        for (;;) {
            QByteArray r = head + data.leftJustified(dataBytes, '\0', true) + QByteArray(2, '\0');
            const unsigned sum = sum16(r, 62);
            r[62] = char(sum & 0xFF);
            r[63] = char(sum >> 8);
            // The head is not examined by the library: change it until swapping the
            // checksum bytes makes a difference.
            if (fault == Fault::checksumHighFirst && r[62] == r[63]) {
                head[0] = char(head[0] + 1);
                continue;
            }
            switch (fault) {
            case Fault::badChecksum: r[62] = char(r[62] + 1); break;
            case Fault::checksumHighFirst: {
                const char low = r.at(62);
                r[62] = r.at(63);
                r[63] = low;
                break;
            }
            case Fault::shortReply: r.chop(1); break;
            case Fault::longReply: r.append('\0'); break;
            case Fault::none:
            case Fault::silent: break;
            }
            return r;
        }
    }

private:
    QMap<QPair<int, int>, QByteArray> areas_;

    static bool isBits(int area) { return area == 0 || area == 1; }
    static unsigned sum16(const QByteArray& b, int n) {
        unsigned s = 0;
        for (int i = 0; i < n; ++i) s += quint8(b[i]);
        return s & 0xFFFF;
    }
    static qint32 be(const QByteArray& f, int at, int width) {
        quint32 v = 0;
        for (int i = 0; i < width; ++i) v = v << 8 | quint8(f[at + i]);
        return qint32(v);
    }

    // The 58 data bytes that answer a descriptor request: words from its address, or for
    // a bit area eight bits a byte from its bit address.
    QByteArray slice(const Seen& s) {
        if (!isBits(s.area)) return words(s.station, s.area, s.address, dataBytes / 2);
        QByteArray out(dataBytes, '\0');
        for (int i = 0; i < dataBytes; ++i)
            for (int k = 0; k < 8; ++k)
                if (bit(s.station, s.area, qint64(s.address) + 8 * i + k)) out[i] = char(out[i] | (1 << k));
        return out;
    }

    static int blockArea(int code, bool& write) {
        write = code == 0x50 || (code >= 0x20 && code <= 0x27);
        if (code == 0x30) return 0;
        if (code == 0x40 || code == 0x50) return 1;
        if (code >= 0x00 && code <= 0x07) return code + 2;
        if (code >= 0x10 && code <= 0x17) return code - 6;
        if (code >= 0x20 && code <= 0x27) return code - 0x16;
        return -1;
    }

    static Seen parse(const QByteArray& f) {
        Seen s;
        const int n = f.size();
        if ((n == 6 || n == 64) && quint8(f[0]) == 0x0A && quint8(f[1]) == 0x05) {
            const unsigned sum = sum16(f, n - 2);
            if (quint8(f[n - 2]) != (sum & 0xFF) || quint8(f[n - 1]) != (sum >> 8)) return s;
            bool write = false;
            s.area = blockArea(quint8(f[3]), write);
            if (s.area < 0 || write != (n == 64)) return s;
            s.kind = write ? Seen::blockWrite : Seen::blockRead;
            s.seq = quint8(f[2]);
            if (write) s.data = f.mid(4, dataBytes);
            return s;
        }
        if (n >= 22 && quint8(f[0]) == n && quint8(f[n - 1]) == (sum16(f, n - 1) & 0xFF)) {
            // A read carries no values; a write of no values changes nothing either way.
            s.kind = n > 22 || f[2] == 1 ? Seen::descriptorWrite : Seen::descriptorRead;
            s.varId = quint8(f[1]);
            s.station = quint8(f[4]);
            s.area = be(f, 5, 2);
            s.address = be(f, 7, 4);
            s.count = be(f, 11, 2);
            s.data = f.mid(21, n - 22);
        }
        return s;
    }
};

// One turn of a host's exchange loop: the next request, the controller's answer, DataCom.
struct Turn {
    bool sent = false;  // a frame was handed out
    QByteArray frame;
    PlcVar request;     // the pending frame's copy of the request
    int status = -1;    // the result code, after DataCom
    PlcVar result;      // the result record, after DataCom
};

template <typename Api>
Turn turn(const Api& lib, Controller& plc) {
    Turn t;
    PendingFrame* p = lib.ComCommunication();
    if (!p) return t;
    t.sent = true;
    t.frame = p->frameBytes;
    t.request = p->sourceVar;
    const QByteArray r = plc.answer(p->frameBytes);
    const PlcVar* result = lib.DataCom(&r, r.size());
    t.result = *result;
    t.status = result->status;
    return t;
}

}  // namespace testhost

#endif
