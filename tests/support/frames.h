// Byte helpers for tests: hex text to bytes and back, and controller replies.
#ifndef KAVREL_TESTS_FRAMES_H
#define KAVREL_TESTS_FRAMES_H

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <string>

namespace testhost {

// "0A 05 00 30" -> bytes, the bytes separated by spaces; "00*56" stands for 56 bytes 00.
inline QByteArray bytes(const char* hex) {
    QByteArray out;
    for (const QByteArray& token : QByteArray(hex).simplified().split(' ')) {
        if (token.isEmpty()) continue;
        const int star = token.indexOf('*');
        const QByteArray byte = QByteArray::fromHex(star < 0 ? token : token.left(star));
        out += star < 0 ? byte : byte.repeated(token.mid(star + 1).toInt());
    }
    return out;
}

inline std::string hex(const QByteArray& b) { return b.toHex(' ').toUpper().toStdString(); }

// A 64-byte reply carrying `payload` (58 bytes, zero-padded) from index 4, sealed with the
// additive checksum of bytes 0..61, low byte first.
inline QByteArray reply(const QByteArray& payload = QByteArray(), const QByteArray& head = QByteArray(4, '\0')) {
    QByteArray r(64, '\0');
    for (int i = 0; i < 4 && i < head.size(); ++i) r[i] = head[i];
    for (int i = 0; i < 58 && i < payload.size(); ++i) r[4 + i] = payload[i];
    unsigned sum = 0;
    for (int i = 0; i < 62; ++i) sum += quint8(r[i]);
    r[62] = char(sum & 0xFF);
    r[63] = char((sum >> 8) & 0xFF);
    return r;
}

// 58 payload bytes counting up from `first`.
inline QByteArray rampPayload(int first = 1) {
    QByteArray p(58, '\0');
    for (int i = 0; i < 58; ++i) p[i] = char(first + i);
    return p;
}

}  // namespace testhost

#endif
