// The additive checksum that seals every request and every reply of both frame formats.
#ifndef KAVREL_CORE_CHECKSUM_H
#define KAVREL_CORE_CHECKSUM_H

#include <QtCore/QtGlobal>

namespace kavrel {

// Plain sum of the bytes, each 0 to 255; the count is 16 bits wide (a larger count is
// taken modulo 65536 by the caller's conversion).
qint32 additiveChecksum(const void* bytes, quint16 length);

// The same sum over any number of bytes, kept to its low 32 bits (a reply check keeps only
// the low 16).
quint32 byteSum(const quint8* bytes, qint64 length);

}  // namespace kavrel

#endif
