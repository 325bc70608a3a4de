/*
 * Sums bytes as unsigned values in one loop, shared by both functions.
 */
#include "core/checksum.h"

namespace kavrel {

// Wraps modulo 2^32; a length of zero or less gives 0.
quint32 byteSum(const quint8* bytes, qint64 length) {
    quint32 sum = 0;
    for (qint64 i = 0; i < length; ++i) sum += bytes[i];
    return sum;
}

qint32 additiveChecksum(const void* bytes, quint16 length) {
    return qint32(byteSum(static_cast<const quint8*>(bytes), length));
}

}  // namespace kavrel
