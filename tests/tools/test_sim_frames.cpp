// The simulator's parser against the table of frames that the library's encoders make:
// each frame reads back as the values it was made from.
#include "sim_core.h"
#include "support/frame_table.h"
#include "support/frames.h"

#include <gtest/gtest.h>

using testhost::bytes;
using testhost::hex;

TEST(SimFrames, ParsesEveryFrameOfTheTable) {
    for (const testhost::FrameRow& row : testhost::frameRows) {
        SCOPED_TRACE(row.name);
        const QByteArray frame = bytes(row.frame);
        kavsim::Request r;
        QString reason;
        ASSERT_TRUE(kavsim::parseRequest(frame, &r, &reason)) << reason.toStdString();
        EXPECT_EQ(r.area, row.descriptor ? int(quint16(row.area)) : row.area);
        if (!row.descriptor) {
            EXPECT_EQ(r.kind, row.write ? kavsim::Request::BlockWrite : kavsim::Request::BlockRead);
            EXPECT_EQ(r.sequence, row.sequence);
            if (row.write) {
                // The slice as the write carries it, its value placed.
                EXPECT_EQ(hex(r.data), hex(frame.mid(4, 58)));
                EXPECT_EQ(r.data.size(), 58);
            }
            continue;
        }
        // A descriptor frame is a read or a write by its access kind.
        EXPECT_EQ(r.kind, row.accessKind == 1 ? kavsim::Request::DescriptorWrite
                                              : kavsim::Request::DescriptorRead);
        EXPECT_EQ(r.varId, int(quint8(row.varId)));
        EXPECT_EQ(r.accessKind, int(quint8(row.accessKind)));
        EXPECT_EQ(r.devKind, int(quint8(row.devKind)));
        EXPECT_EQ(r.station, int(quint8(row.station)));
        EXPECT_EQ(r.address, row.address);
        EXPECT_EQ(r.count, int(quint16(row.count)));
        EXPECT_EQ(r.ext1, row.extParam1);
        EXPECT_EQ(r.ext2, row.extParam2);
        EXPECT_EQ(hex(r.data), hex(row.write ? bytes(row.data) : QByteArray()));
    }
}

TEST(SimFrames, ABlockWriteStoresItsSliceAndAnswersWithIt) {
    for (const testhost::FrameRow& row : testhost::frameRows) {
        if (row.descriptor || !row.write) continue;
        SCOPED_TRACE(row.name);
        kavsim::Plant plant;
        const QByteArray frame = bytes(row.frame);
        const kavsim::Answer a = kavsim::answerRequest(plant, frame);
        ASSERT_EQ(a.reply.size(), 64) << a.reason.toStdString();
        EXPECT_EQ(hex(a.reply.mid(4, 58)), hex(frame.mid(4, 58)));
        const kavsim::Station& s = *plant.station(plant.blockStation);
        EXPECT_EQ(hex(QByteArray(reinterpret_cast<const char*>(s.areas[row.area]), 58)),
                  hex(frame.mid(4, 58)));
    }
}
