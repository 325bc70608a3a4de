/*
 * Sums bytes as unsigned values; 65535 bytes of 255 give 16711425, within qint32.
 */
#include "block/block_frame.h"

namespace kavrel {

qint32 additiveChecksum(const void* bytes, quint16 length) {
    const quint8* p = static_cast<const quint8*>(bytes);
    qint32 sum = 0;
    for (quint16 i = 0; i < length; ++i) sum += p[i];
    return sum;
}

}  // namespace kavrel
