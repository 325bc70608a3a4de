// The 64-byte block frame: it names one register area and always carries the first 58 bytes
// of it.
//
//   request head     0x0A 0x05 frameSeq areaCode
//   read request     head, checksum of bytes 0..3 (low, high)                   6 bytes
//   write request    head, the area's 58 bytes with the value placed, checksum  64 bytes
//   reply            the request's head, 58 data bytes of the area, checksum    64 bytes
#ifndef KAVREL_WIRE_BLOCK_H
#define KAVREL_WIRE_BLOCK_H

#include "../frames.h"

namespace kavrel::wire::block {

constexpr std::uint8_t head0 = 0x0A;
constexpr std::uint8_t head1 = 0x05;
constexpr int headLength = 4;
constexpr int readLength = 6;
constexpr int writeLength = 64;
// The bytes a reply echoes: the sequence byte and the area code, at the same places.
constexpr int sequenceByte = blockEcho[0].request;
constexpr int areaCodeByte = blockEcho[1].request;
// A block frame reaches bits 0 to 463 of a bit area and words 0 to 28 of a word area.
constexpr std::int32_t reachBits = 8 * blockSliceBytes;
constexpr std::int32_t reachWords = blockSliceBytes / 2;
constexpr std::int32_t reach(std::int32_t area) { return isBitArea(area) ? reachBits : reachWords; }

constexpr std::int32_t noAreaCode = -1;

// The read code of an area in byte 3 of a request: 0x30 (area 0), 0x40 (area 1), area - 2 for
// 2 to 9, area + 6 for 10 to 17; noAreaCode outside 0 to 17.
constexpr std::int32_t readCode(std::int32_t area) {
    return area == 0                  ? 0x30
           : area == 1                ? 0x40
           : area >= 2 && area <= 9   ? area - 2
           : area >= 10 && area <= 17 ? area + 6
                                      : noAreaCode;
}
// The write code: the read code plus 0x10, for the writable areas (1 and 10 to 17) only.
constexpr std::int32_t writeCode(std::int32_t area) {
    return isWritableArea(area) ? readCode(area) + 0x10 : noAreaCode;
}
// The area an area code names and whether it writes; false for a code that names none.
bool areaOfCode(std::int32_t code, std::int32_t* area, bool* write);

// The 8-bit sequence number of block requests: up by one, 255 wraps to 0.
inline void advanceSequence(std::int32_t& sequence) { sequence = (sequence + 1) & 0xFF; }

extern const FormatRules rules;

}  // namespace kavrel::wire::block

#endif
