// The additive checksum that seals every request and every reply of both frame formats: the
// plain sum of the bytes, each 0 to 255.
#ifndef KAVREL_WIRE_CHECKSUM_H
#define KAVREL_WIRE_CHECKSUM_H

#include "bytes.h"

namespace kavrel::wire {

// The sum of `length` bytes, kept to its low 32 bits (the frames carry its low 16 or 8).
std::uint32_t byteSum(const std::uint8_t* bytes, std::size_t length);
inline std::uint32_t byteSum(ByteView b) { return byteSum(b.data, b.size); }

// A frame sealed by the 16-bit sum: its last two bytes carry the sum of the others, low
// byte first (block frames and every reply). False for fewer than two bytes.
inline bool sealedBySum16(ByteView frame) {
    if (frame.size < 2) return false;
    const std::uint32_t sum = byteSum(frame.data, frame.size - 2);
    return frame[frame.size - 2] == std::uint8_t(sum) && frame[frame.size - 1] == std::uint8_t(sum >> 8);
}
// The sum of bytes just written one at a time, as a frame being sealed is: read back one at a
// time, from the stores still on their way, where a wide load of them would wait for those.
inline std::uint32_t byteSumOfWritten(const std::uint8_t* bytes, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) sum += bytes[i];
    return sum;
}
// Seals `length` bytes at `frame` with the 16-bit sum of the bytes before the last two.
inline void sealSum16(std::uint8_t* frame, std::size_t length) {
    const std::uint32_t sum = byteSumOfWritten(frame, length - 2);
    frame[length - 2] = std::uint8_t(sum);
    frame[length - 1] = std::uint8_t(sum >> 8);
}
// Seals `length` bytes at `frame` with the 8-bit sum of the bytes before the last one.
inline void sealSum8(std::uint8_t* frame, std::size_t length) {
    frame[length - 1] = std::uint8_t(byteSumOfWritten(frame, length - 1));
}
// A frame sealed by the 8-bit sum: its last byte is the low byte of the sum of the others
// (descriptor requests).
inline bool sealedBySum8(ByteView frame) {
    return frame.size >= 1 && frame[frame.size - 1] == std::uint8_t(byteSum(frame.data, frame.size - 1));
}

}  // namespace kavrel::wire

#endif
