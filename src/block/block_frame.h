// The 64-byte block frame: header, area codes, sizes and the sequence number.
//
//   request header   0x0A 0x05 frameSeq areaCode
//   read request     header, checksum of bytes 0..3 (low, high)                6 bytes
//   write request    header, 58 slice bytes of the area, checksum (low, high)  64 bytes
//   reply            4 bytes not examined, 58 data bytes, checksum (low, high) 64 bytes
#ifndef KAVREL_BLOCK_BLOCK_FRAME_H
#define KAVREL_BLOCK_BLOCK_FRAME_H

#include "KAVREL_LINK.h"

namespace kavrel {

constexpr quint8 blockHeader0 = 0x0A;
constexpr quint8 blockHeader1 = 0x05;
constexpr qint32 blockHeaderLength = 4;
constexpr qint32 blockReadLength = 6;
constexpr qint32 blockWriteLength = 64;

constexpr qint32 noAreaCode = -1;

// Read code of an area in byte 3 of a request, or noAreaCode outside 0 to 17.
constexpr qint32 blockReadCode(qint32 area) {
    return area == 0                  ? 0x30
           : area == 1                ? 0x40
           : area >= 2 && area <= 9   ? area - 2
           : area >= 10 && area <= 17 ? area + 6
                                      : noAreaCode;
}

// Write code: the read code plus 0x10, for area 1 and areas 10 to 17 only.
constexpr qint32 blockWriteCode(qint32 area) {
    return isWritableArea(area) ? blockReadCode(area) + 0x10 : noAreaCode;
}

// The 8-bit sequence number of block requests: up by one, 255 wraps to 0.
inline void advanceFrameSeq(qint32& seq) { seq = (seq + 1) & 0xFF; }

}  // namespace kavrel

#endif
