// Byte helpers for tests: hex text to bytes and back, and controller replies.
#ifndef KAVREL_TESTS_FRAMES_H
#define KAVREL_TESTS_FRAMES_H

#include <QtCore/QByteArray>

#include <string>

namespace testhost {

// "0A 05 00 30" -> bytes; spaces are ignored.
inline QByteArray bytes(const char* hex) {
    return QByteArray::fromHex(QByteArray(hex).replace(' ', ""));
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
