// The additive checksum, the area codes of block frames and the sequence number.
#include "block/block_frame.h"
#include "core/checksum.h"
#include "core/codec.h"

#include <QtCore/QByteArray>
#include <gtest/gtest.h>

#include <climits>

using namespace kavrel;

TEST(AdditiveChecksum, SumsBytesAsUnsignedValues) {
    struct Row {
        QByteArray bytes;
        qint32 sum;
    } rows[] = {
        {QByteArray(), 0},
        {QByteArray::fromHex("0A050030"), 0x3F},
        {QByteArray(62, char(0xFF)), 62 * 255},  // 0x3DC2: low byte C2, high byte 3D
        // The descriptor write of area 11, address 5, count 2 with data 12 34 56 78.
        {QByteArray::fromHex("1A0701020300" "0B00000005" "0002" "00000000" "00000000" "12345678"), 333},
        {QByteArray::fromHex("80"), 128},
    };
    for (const Row& r : rows)
        EXPECT_EQ(additiveChecksum(r.bytes.constData(), quint16(r.bytes.size())), r.sum)
            << r.bytes.toHex().constData();
    EXPECT_EQ(quint8(62 * 255), 0xC2);
    EXPECT_EQ(quint8((62 * 255) >> 8), 0x3D);
}

TEST(AdditiveChecksum, CountIsSixteenBitsWide) {
    const QByteArray ones(70000, char(1));
    EXPECT_EQ(additiveChecksum(ones.constData(), 65535), 65535);
    // A caller's larger count is taken modulo 65536.
    EXPECT_EQ(additiveChecksum(ones.constData(), quint16(65536 + 10)), 10);
}

TEST(AreaCodes, ReadAndWriteCodesOfEveryArea) {
    const qint32 none = noAreaCode;
    const qint32 read[18] = {0x30, 0x40, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                             0x07, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    const qint32 write[18] = {none, 0x50, none, none, none, none, none, none, none,
                              none, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27};
    for (qint32 area = 0; area < 18; ++area) {
        EXPECT_EQ(blockReadCode(area), read[area]) << area;
        EXPECT_EQ(blockWriteCode(area), write[area]) << area;
    }
    for (qint32 area : {18, 19, 255, -1, INT_MIN, INT_MAX}) {
        EXPECT_EQ(blockReadCode(area), none) << area;
        EXPECT_EQ(blockWriteCode(area), none) << area;
    }
}

TEST(FrameSeq, AdvancesByOneAndWrapsAfter255) {
    qint32 seq = 0;
    advanceFrameSeq(seq);
    EXPECT_EQ(seq, 1);
    seq = 254;
    advanceFrameSeq(seq);
    EXPECT_EQ(seq, 255);
    advanceFrameSeq(seq);
    EXPECT_EQ(seq, 0);
}

TEST(FrameSizes, OneReplyShapeForEveryRequest) {
    EXPECT_EQ(blockReadLength, 6);
    EXPECT_EQ(blockWriteLength, blockHeaderLength + blockSliceBytes + 2);
    EXPECT_EQ(replyLength, replyDataOffset + replyDataLength + 2);
}
