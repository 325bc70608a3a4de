// The named numbers of the public header against what the built library does with them:
// a host that writes kavrel::writeModeQueued or tests kavrel::resultSameNoReply must get
// the behaviour the name promises.
#include "support/host.h"

#include <gtest/gtest.h>

using namespace kavrel;
using testhost::Host;

namespace {

// The settings of a host of one controller with block frames, or of another setup.
ComInfo settings(qint32 model = modelFixed, qint32 format = frameFormatBlock) {
    ComInfo info;
    info.maxRequestWords = 29;
    info.addressedMode = model;
    info.frameFormat = format;
    return info;
}

enum class Reply { good, none, shortByOne, badChecksum };

QByteArray replyOf(Reply r) {
    QByteArray good = testhost::reply(testhost::rampPayload());
    switch (r) {
    case Reply::good: return good;
    case Reply::none: return QByteArray();
    case Reply::shortByOne: return good.left(replyLength - 1);
    case Reply::badChecksum: good[replyLength - 1] = char(good[replyLength - 1] + 1); return good;
    }
    return good;
}

TEST(Constants, ResultCodesAreWhatDataComReports) {
    struct Case {
        bool sameKind;
        Reply reply;
        qint32 retryLimit;
        qint32 varId;
        qint32 accessKind;
        qint32 code;
        qint32 band;  // resultBand(code)
    };
    const Case cases[] = {
        {true, Reply::good, 0, 3, accessRead, resultGood, 0},
        {true, Reply::good, 0, 3, accessWrite, resultGood, 0},
        {false, Reply::good, 0, 3, accessRead, resultAcknowledged, 0},
        {true, Reply::none, 1, 3, accessRead, resultRetried, 0},
        {true, Reply::badChecksum, 0, 0, accessRead, resultSameFrameBad, resultSameFrameBad},
        {true, Reply::good, 0, 4, 7, resultSameFrameBad + 4, resultSameFrameBad},
        {true, Reply::none, 0, resultMaxOffset, accessRead, resultSameNoReply + resultMaxOffset, resultSameNoReply},
        {true, Reply::shortByOne, 0, resultMaxOffset + 1, accessRead, resultSameWrongLength, resultSameWrongLength},
        {false, Reply::badChecksum, 0, -1, accessRead, resultOtherFrameBad, resultOtherFrameBad},
        {false, Reply::none, 0, 9, accessRead, resultOtherNoReply + 9, resultOtherNoReply},
        {false, Reply::shortByOne, 0, 2, accessWrite, resultOtherWrongLength + 2, resultOtherWrongLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code);
        Host h(settings());
        h.info.retryLimit = c.retryLimit;
        h.info.replyCheckKind = 5;
        PlcVar v;
        v.area = 2;
        v.varId = c.varId;
        v.accessKind = c.accessKind;
        v.devKind = c.sameKind ? 5 : 6;
        h.lib.AddListOnceReadVar(&v, appendUnchecked);
        PendingFrame* f = h.lib.ComCommunication();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->expectedReplyLength, replyLength);
        const QByteArray reply = replyOf(c.reply);
        const qint32 code = h.lib.DataCom(&reply, reply.size())->status;
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(resultBand(code), c.band);
        EXPECT_EQ(isGoodResult(code), c.code == resultGood || c.code == resultAcknowledged);
        if (c.band) {
            EXPECT_EQ(code, failureCode(c.band, c.varId));
        }
    }
}

// Which areas exist, hold bits, and take queued writes.
TEST(Constants, AreasAreWhatRegisterAccessDoes) {
    for (qint32 area = -1; area <= areaCount; ++area) {
        SCOPED_TRACE(testing::Message() << "area " << area);
        Host h(settings());
        h.info.writeMode = writeModeQueued;
        EXPECT_EQ(h.set(area, 0, QByteArray(2, '\1'), 1) > 0, isWritableArea(area));
        const testhost::Read r = h.get(area, "0", 3);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.out, !isFixedArea(area) ? "" : isBitArea(area) ? "00 00 00" : "00 00 00 00 00 00");
    }
    // The last bit and word of a fixed area are stored; one past them reads as 0.
    Host h(settings());
    h.info.writeMode = writeModeLocal;
    EXPECT_EQ(h.set(1, bitAreaBits - 1, QByteArray(2, '\1'), 2), 1);
    EXPECT_EQ(testhost::hex(h.read(1, bitAreaBits - 1, 2)), "01 00");
    EXPECT_EQ(h.set(12, wordAreaWords - 1, QByteArray("\x12\x34\x56\x78", 4), 2), 1);
    EXPECT_EQ(testhost::hex(h.read(12, wordAreaWords - 1, 2)), "12 34 00 00");
}

TEST(Constants, SwitchesAndLimits) {
    {  // Frame formats: the 6-byte block read, the descriptor frame that counts itself.
        Host block(settings(modelFixed, frameFormatBlock)), descriptor(settings(modelAddressed, frameFormatDescriptor));
        for (Host* h : {&block, &descriptor}) {
            PlcVar v;
            v.area = 2;
            v.count = 1;
            h->lib.AddListReadVar(&v);
        }
        const QByteArray b = block.lib.ComCommunication()->frameBytes;
        const QByteArray d = descriptor.lib.ComCommunication()->frameBytes;
        EXPECT_EQ(testhost::hex(b.left(2)), "0A 05");
        EXPECT_EQ(b.size(), 6);
        EXPECT_EQ(quint8(d[0]), d.size());
    }
    {  // Register models: one image for every station, or cells keyed by station.
        for (qint32 model : {modelFixed, modelAddressed}) {
            Host h(settings(model));
            h.set(12, 0, QByteArray("\x2A\x00", 2), 1, 5);
            EXPECT_EQ(testhost::hex(h.read(12, 0, 1, 6)), model == modelFixed ? "2A 00" : "00 00");
        }
    }
    {  // writeMode: queued for the controller, or the local image.
        Host h(settings());
        h.info.writeMode = writeModeQueued;
        EXPECT_EQ(h.set(12, 0, QByteArray("\x01\x02", 2), 1), 1);  // one queued write
        EXPECT_EQ(testhost::hex(h.read(12, 0, 1)), "00 00");  // stored when its frame is built
        const PendingFrame* f = h.lib.ComCommunication();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->frameBytes.size(), replyLength);
        EXPECT_EQ(testhost::hex(f->frameBytes.mid(4, 2)), "01 02");
        h.info.writeMode = writeModeLocal;
        EXPECT_EQ(h.set(12, 1, QByteArray("\x03\x04", 2), 1), 1);
        EXPECT_EQ(testhost::hex(h.read(12, 0, 2)), "01 02 03 04");
    }
    {  // A block reply carries the first blockSliceBytes bytes of the area.
        Host h(settings());
        PlcVar v;
        v.area = 3;
        h.lib.AddListReadVar(&v);
        h.lib.ComCommunication();
        const QByteArray reply = testhost::reply(testhost::rampPayload(1));
        EXPECT_EQ(h.lib.DataCom(&reply, reply.size())->status, resultGood);
        const QByteArray out = h.read(3, 0, blockSliceBytes / 2 + 1);
        EXPECT_EQ(out.at(blockSliceBytes - 1), char(blockSliceBytes));
        EXPECT_EQ(out.at(blockSliceBytes), '\0');
    }
    {  // maxCount: the largest count a call takes.
        Host h(settings());
        EXPECT_EQ(h.get(12, "0", maxCount).result, 1);
        const testhost::Read over = h.get(12, "0", maxCount + 1);
        EXPECT_EQ(over.result, 0);
        EXPECT_EQ(over.out, "");
    }
    {  // maxQueuedRequests: the checking path stops there, appendUnchecked does not.
        Host h(settings());
        PlcVar w;
        w.area = 12;
        w.accessKind = accessWrite;
        qint32 size = 0;
        for (qint32 i = 0; i < maxQueuedRequests + 2; ++i) {
            w.station = i;  // another target each time, inside what a block frame carries
            size = h.lib.AddListWriteVar(&w, appendChecked);
        }
        EXPECT_EQ(size, maxQueuedRequests);
        EXPECT_EQ(h.lib.AddListWriteVar(&w, appendUnchecked), maxQueuedRequests + 1);
    }
}

// The outcomes that the HostCallback receives.
qint32 lastOutcome = 0;
void onGroup(qint32, qint32, qint32, qint32 outcome) { lastOutcome = outcome; }

TEST(Constants, GroupOutcomesAreWhatTheCallbackGets) {
    for (qint32 expected : {groupAnswered, groupGivenUp}) {
        Host h(settings());
        h.lib.RegistCallBackFuncIntf(onGroup, 0);
        PlcVar v;
        v.area = 2;
        h.lib.AddListOnceReadVar(&v, appendUnchecked);
        h.lib.ComCommunication();
        const QByteArray reply = replyOf(expected == groupAnswered ? Reply::good : Reply::none);
        lastOutcome = 0;
        h.lib.DataCom(&reply, reply.size());
        EXPECT_EQ(lastOutcome, expected);
    }
}

}  // namespace
