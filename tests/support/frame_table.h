// Request frames of both formats, each with the values it carries. The library's encoders
// must make exactly these bytes from these values, and the simulator's parser must read
// these values back out of the bytes, so the two ends of the link cannot drift apart.
#ifndef KAVREL_TESTS_FRAME_TABLE_H
#define KAVREL_TESTS_FRAME_TABLE_H

#include <cstdint>

namespace testhost {

struct FrameRow {
    const char* name;
    bool descriptor = false;  // else a block frame
    bool write = false;       // else a read
    int sequence = 0;         // block frames: frameSeq
    std::int32_t varId = 0;         // descriptor frames carry the descriptor, each field cut to
    std::int32_t accessKind = 0;    // its width: varId, accessKind, devKind and station one byte,
    std::int32_t devKind = 0;       // area and count 16 bits, the others 32
    std::int32_t station = 0;
    std::int32_t area = 0;
    std::int32_t address = 0;
    std::int32_t count = 0;
    std::int32_t extParam1 = 0;
    std::int32_t extParam2 = 0;
    const char* data = "";    // hex: the values of a write (a block write places the first)
    const char* slice = "00*58";  // hex: block writes, the area's 58 bytes before the value
    const char* frame = "";   // hex: the whole request, checksum included
};

inline const FrameRow frameRows[] = {
    // Block reads name only the area: 0x30, 0x40, then area - 2 for 2 to 9, area + 6 for
    // 10 to 17. The checksum is the byte sum of the header, low byte first.
    {.name = "block read area 0", .sequence = 0, .area = 0, .frame = "0A 05 00 30 3F 00"},
    {.name = "block read area 1", .sequence = 1, .area = 1, .frame = "0A 05 01 40 50 00"},
    {.name = "block read area 9", .sequence = 4, .area = 9, .frame = "0A 05 04 07 1A 00"},
    {.name = "block read area 10", .sequence = 5, .area = 10, .frame = "0A 05 05 10 24 00"},
    {.name = "block read area 17, sequence 255", .sequence = 255, .area = 17,
     .frame = "0A 05 FF 17 25 01"},
    // Block writes carry the area's slice with the first value placed in it.
    {.name = "block write bit 10 of area 1", .write = true, .sequence = 3, .area = 1,
     .address = 10, .count = 1, .data = "01", .frame = "0A 05 03 50 00 04 00*56 66 00"},
    {.name = "block write bit 463 cleared by 02", .write = true, .sequence = 2, .area = 1,
     .address = 463, .count = 1, .data = "02", .slice = "FF*58",
     .frame = "0A 05 02 50 FF*57 7F A7 39"},
    {.name = "block write word 2 of area 12", .write = true, .sequence = 7, .area = 12,
     .address = 2, .count = 1, .data = "34 12", .frame = "0A 05 07 22 00*4 34 12 00*52 7E 00"},
    {.name = "block write word 28, the last the slice reaches", .write = true, .area = 12,
     .address = 28, .count = 1, .data = "34 12", .frame = "0A 05 00 22 00*56 34 12 77 00"},
    {.name = "block write word 29 sends the slice as it is", .write = true, .sequence = 9,
     .area = 17, .address = 29, .count = 1, .data = "AA BB",
     .slice = "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C "
              "1D 1E 1F 20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F 30 31 32 33 34 35 36 37 38 39 3A",
     .frame = "0A 05 09 27 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 "
              "19 1A 1B 1C 1D 1E 1F 20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F 30 31 32 33 34 "
              "35 36 37 38 39 3A EE 06"},
    // Descriptor frames: the length, the descriptor big-endian, the values of a write, and
    // the low byte of the sum of every byte before it.
    {.name = "descriptor read", .descriptor = true, .varId = 5, .devKind = 2, .station = 1,
     .area = 12, .address = 100, .count = 10, .extParam1 = -1,
     .frame = "16 05 00 02 01 00 0C 00 00 00 64 00 0A FF FF FF FF 00 00 00 00 94"},
    {.name = "descriptor read of one word", .descriptor = true, .varId = 9, .accessKind = 1,
     .station = 4, .area = 12, .address = 7, .count = 1,
     .frame = "16 09 01 00 04 00 0C 00 00 00 07 00 01 00 00 00 00 00 00 00 00 38"},
    {.name = "descriptor write of two words", .descriptor = true, .write = true, .varId = 7,
     .accessKind = 1, .devKind = 2, .station = 3, .area = 11, .address = 5, .count = 2,
     .data = "12 34 56 78",
     .frame = "1A 07 01 02 03 00 0B 00 00 00 05 00 02 00 00 00 00 00 00 00 00 12 34 56 78 4D"},
    {.name = "descriptor write of three bits", .descriptor = true, .write = true, .varId = 1,
     .accessKind = 1, .station = 2, .area = 1, .address = 13, .count = 3, .data = "01 00 02",
     .frame = "19 01 01 00 02 00 01 00 00 00 0D 00 03 00 00 00 00 00 00 00 00 01 00 02 31"},
    {.name = "descriptor write of no values", .descriptor = true, .write = true, .varId = 9,
     .accessKind = 1, .station = 4, .area = 12, .address = 7, .count = 1,
     .frame = "16 09 01 00 04 00 0C 00 00 00 07 00 01 00 00 00 00 00 00 00 00 38"},
    {.name = "descriptor fields cut to their widths", .descriptor = true, .write = true,
     .varId = 300, .accessKind = 1, .devKind = 0x1FF, .station = 0x1234, .area = 300,
     .address = -1, .count = 70000, .extParam1 = 0x01020304, .extParam2 = -2, .data = "AA BB",
     .frame = "18 2C 01 FF 34 01 2C FF FF FF FF 11 70 01 02 03 04 FF FF FF FE AA BB 8C"},
};

}  // namespace testhost

#endif
