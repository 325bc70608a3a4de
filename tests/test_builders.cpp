// The request builders of both wire formats, reached as a host reaches them: the settings
// record, a queued request, ComCommunication() for the frame, DataCom() to retire it.
//
// Every case starts from a freshly loaded library (frameSeq 0, zeroed image). The sequence
// number that a case leaves behind is read from byte 2 of the next block frame: a probe, a
// one-shot read of area 0 whose reply counts as an acknowledgement (accessKind 1), so that
// probing never changes the register image.
#include "support/host.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

namespace {

using testhost::bytes;
using testhost::expectSameRecord;
using testhost::hex;
using testhost::Host;

constexpr int blockFormat = 0;
constexpr int descriptorFormat = 1;
constexpr int appendUnchecked = 1;  // queuing mode: the record is appended as it is
constexpr int probeId = 999;

// Counter values a build must overwrite and a refused build must leave alone.
constexpr int replyCountSentinel = 55;
constexpr int repliesNeededSentinel = 66;

PlcVar makeVar(int area, int address, int count, const QByteArray& data, int accessKind) {
    PlcVar v;
    v.varId = 3;
    v.groupId = 8;
    v.accessKind = accessKind;
    v.hostTagA = 41;
    v.devKind = 0;  // the reply check of the host's kind: a good reply gives status 1
    v.status = 77;
    v.label = QStringLiteral("pump speed");
    v.addressText = QString::number(address);
    v.area = area;
    v.address = address;
    v.station = 6;
    v.count = count;
    v.extParam1 = 12;
    v.extParam2 = -34;
    v.data = data;
    return v;
}

PlcVar writeVar(int area, int address, int count, const QByteArray& data) {
    return makeVar(area, address, count, data, 1);
}

PlcVar readVar(int area, int address = 123, int count = 45) {
    return makeVar(area, address, count, bytes("C0 FF EE"), 0);
}

// Every request expects a 64-byte reply with 58 payload bytes from index 4.
void expectPendingShape(const PendingFrame& p, int frameLength) {
    EXPECT_EQ(p.frameBytes.size(), frameLength);
    EXPECT_EQ(p.frameLength, frameLength);
    EXPECT_EQ(p.expectedReplyLength, 64);
    EXPECT_EQ(p.replyDataOffset, 4);
    EXPECT_EQ(p.replyDataLength, 58);
}

// A block write request: header, 58 payload bytes of zero with `changes` (frame index,
// value) applied, and the two checksum bytes as given.
QByteArray blockWrite(const char* header, const std::vector<std::pair<int, int>>& changes,
                      const char* checksum) {
    QByteArray f = bytes(header) + QByteArray(58, '\0') + bytes(checksum);
    for (const auto& c : changes) f[c.first] = char(c.second);
    return f;
}

// A block write request over a given payload, sealed here (for payloads taken from a
// preloaded image, where a literal checksum would say nothing more).
QByteArray sealedBlockWrite(const char* header, const QByteArray& payload) {
    QByteArray f = bytes(header) + payload;
    unsigned sum = 0;
    for (char c : f) sum += quint8(c);
    f.append(char(sum & 0xFF));
    f.append(char(sum >> 8));
    return f;
}

enum class ReadQueue { cyclic, oneShot };

ComInfo builderSettings(int frameFormat = blockFormat, int addressedMode = 0) {
    ComInfo settings;
    settings.frameFormat = frameFormat;
    settings.addressedMode = addressedMode;
    settings.retryLimit = 100;  // a failed exchange is retried, never given up
    return settings;
}

void queueWrite(Host& h, PlcVar v) { h.lib.AddListWriteVar(&v, appendUnchecked); }

void queueRead(Host& h, PlcVar v, ReadQueue q) {
    if (q == ReadQueue::cyclic)
        h.lib.AddListReadVar(&v);
    else
        h.lib.AddListOnceReadVar(&v, appendUnchecked);
}

// The host's turn: the next request. A request that is built resets the reply counters
// (none received, one needed); when nothing is built they are not touched.
PendingFrame* build(Host& h) {
    h.info.replyCount = replyCountSentinel;
    h.info.repliesNeeded = repliesNeededSentinel;
    PendingFrame* p = h.lib.ComCommunication();
    if (p) {
        EXPECT_EQ(h.info.replyCount, 0);
        EXPECT_EQ(h.info.repliesNeeded, 1);
    } else {
        EXPECT_EQ(h.info.replyCount, replyCountSentinel);
        EXPECT_EQ(h.info.repliesNeeded, repliesNeededSentinel);
    }
    return p;
}

// Byte 2 of the next block frame, which takes one sequence number. The caller has no
// write queued and at most four one-shot reads taken since the last idle turn.
int probeSeq(Host& h) {
    const int format = h.info.frameFormat;
    h.info.frameFormat = blockFormat;
    PlcVar v = makeVar(0, 0, 1, QByteArray(), 1);
    v.varId = probeId;
    h.lib.AddListOnceReadVar(&v, appendUnchecked);
    PendingFrame* p = h.lib.ComCommunication();
    int seq = -1;
    if (p && p->sourceVar.varId == probeId && p->frameBytes.size() == 6) {
        seq = quint8(p->frameBytes[2]);
        h.answer();
    } else {
        ADD_FAILURE() << "the probe read was not built";
    }
    h.info.frameFormat = format;
    return seq;
}

// From a fresh driver, brings frameSeq to n with one-shot reads, then leaves the run
// counts at 0 with an idle turn.
void setSeq(Host& h, int n) {
    const int format = h.info.frameFormat;
    h.info.frameFormat = blockFormat;
    for (int i = 0; i < n; ++i) {
        PlcVar v = makeVar(0, 0, 1, QByteArray(), 1);
        h.lib.AddListOnceReadVar(&v, appendUnchecked);
        PendingFrame* p = h.lib.ComCommunication();
        if (!p) p = h.lib.ComCommunication();  // five one-shot reads in a row: an idle turn
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(quint8(p->frameBytes[2]), i);
        h.answer();
    }
    ASSERT_EQ(h.lib.ComCommunication(), nullptr);
    h.info.frameFormat = format;
}

// Fills bytes 0 to 57 of a fixed area with `payload` through an answered read.
void preload(Host& h, int area, const QByteArray& payload) {
    const int mode = h.info.addressedMode;
    h.info.addressedMode = 0;
    queueRead(h, readVar(area), ReadQueue::oneShot);
    PendingFrame* p = h.lib.ComCommunication();
    ASSERT_NE(p, nullptr);
    h.answer(payload);
    h.info.addressedMode = mode;
}

struct ImageCheck {
    int area;
    int address;
    int count;
    const char* values;
};

void expectImage(Host& h, const std::vector<ImageCheck>& checks) {
    for (const ImageCheck& c : checks) {
        SCOPED_TRACE("area " + std::to_string(c.area) + " address " + std::to_string(c.address));
        EXPECT_EQ(hex(h.readFixed(c.area, c.address, c.count)), hex(bytes(c.values)));
    }
}

// Every value of a fixed area is zero.
void expectAreaClear(Host& h, int area) {
    const bool bits = area <= 1;
    const QByteArray all = h.readFixed(area, 0, bits ? 800 : 100);
    EXPECT_EQ(all, QByteArray(bits ? 800 : 200, '\0')) << "area " << area;
}

template <typename Row>
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

// ---------------------------------------------------------------------------------------
// Block reads: a 6-byte request naming only the area.

struct BlockReadRow {
    const char* name;
    int seq;
    int area;
    const char* frame;
};

class BlockRead : public ::testing::TestWithParam<BlockReadRow> {};

TEST_P(BlockRead, BuildsTheAreaCodeAndAdvancesTheSequence) {
    const BlockReadRow& row = GetParam();
    for (ReadQueue q : {ReadQueue::cyclic, ReadQueue::oneShot}) {
        for (int mode : {0, 1}) {
            SCOPED_TRACE(std::string(q == ReadQueue::cyclic ? "cyclic" : "one-shot") +
                         " read, addressedMode " + std::to_string(mode));
            Host h(builderSettings(blockFormat, mode));
            setSeq(h, row.seq);
            // Address, count, station and data do not enter the frame.
            PlcVar v = readVar(row.area, 123, 45);
            v.station = 250;
            queueRead(h, v, q);
            PendingFrame* p = build(h);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(hex(p->frameBytes), hex(bytes(row.frame)));
            expectPendingShape(*p, 6);
            expectSameRecord(p->sourceVar, v);
            ASSERT_EQ(h.answer()->status, 1);
            EXPECT_EQ(probeSeq(h), (row.seq + 1) & 0xFF);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, BlockRead, ::testing::ValuesIn(std::vector<BlockReadRow>{
    {"Area0AtSeq0", 0, 0, "0A 05 00 30 3F 00"},
    {"Area1AtSeq1", 1, 1, "0A 05 01 40 50 00"},
    {"Area2", 0, 2, "0A 05 00 00 0F 00"},
    {"Area9", 0, 9, "0A 05 00 07 16 00"},
    {"Area10", 0, 10, "0A 05 00 10 1F 00"},
    {"Area12", 0, 12, "0A 05 00 12 21 00"},
    {"Area17", 0, 17, "0A 05 00 17 26 00"},
    {"Area17AtSeq255Wraps", 255, 17, "0A 05 FF 17 25 01"},
    {"Area0AtSeq255", 255, 0, "0A 05 FF 30 3E 01"},
}), rowName<BlockReadRow>);

TEST(BlockRead, ExtremeAddressCountAndStationDoNotEnterTheFrame) {
    Host h(builderSettings());
    PlcVar v = readVar(12, INT_MIN, INT_MAX);
    v.station = -1;
    queueRead(h, v, ReadQueue::oneShot);
    PendingFrame* p = build(h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(hex(p->frameBytes), "0A 05 00 12 21 00");
    expectSameRecord(p->sourceVar, v);
}

// An area without a read code builds nothing and leaves the sequence number alone; the
// request leaves the head of its queue, so the read behind it goes out on the next turn.
class BlockReadNoCode : public ::testing::TestWithParam<int> {};

TEST_P(BlockReadNoCode, BuildsNothingAndStepsAside) {
    const int area = GetParam();
    for (ReadQueue q : {ReadQueue::cyclic, ReadQueue::oneShot}) {
        SCOPED_TRACE(q == ReadQueue::cyclic ? "cyclic" : "one-shot");
        Host h(builderSettings());
        setSeq(h, 7);
        queueRead(h, readVar(area), q);
        queueRead(h, readVar(1), q);
        EXPECT_EQ(build(h), nullptr);
        PendingFrame* p = build(h);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(hex(p->frameBytes), "0A 05 07 40 56 00");
        h.answer();
        if (q == ReadQueue::cyclic) {
            // Still in the cyclic list, behind the read that went out.
            EXPECT_EQ(build(h), nullptr);
            p = build(h);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(hex(p->frameBytes), "0A 05 08 40 57 00");
            h.answer();
            EXPECT_EQ(probeSeq(h), 9);
        } else {
            EXPECT_EQ(probeSeq(h), 8);
            EXPECT_EQ(build(h), nullptr);  // both one-shot reads are gone
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Areas, BlockReadNoCode,
                         ::testing::Values(18, 300, -1, INT_MIN, INT_MAX));

// ---------------------------------------------------------------------------------------
// Block writes over a zeroed image (fixed model): the frame, the request as queued, what
// the store put into the image, and the sequence number left behind.

struct BlockWriteRow {
    const char* name;
    int seq;
    int area;
    int address;
    int count;
    const char* data;
    int fillCount;  // > 0: data is this many bytes of `fill` instead
    char fill;
    const char* header;
    std::vector<std::pair<int, int>> changes;  // frame index, value
    const char* checksum;
    const char* cutData;  // the request's data once the builder brought it to size
    std::vector<ImageCheck> image;
    std::vector<int> clearAreas;  // fixed areas that must hold nothing afterwards
};

class BlockWrite : public ::testing::TestWithParam<BlockWriteRow> {};

TEST_P(BlockWrite, BuildsTheSliceWithTheFirstValuePlaced) {
    const BlockWriteRow& row = GetParam();
    Host h(builderSettings());
    setSeq(h, row.seq);
    const QByteArray data =
        row.fillCount > 0 ? QByteArray(row.fillCount, row.fill) : bytes(row.data);
    const PlcVar v = writeVar(row.area, row.address, row.count, data);
    queueWrite(h, v);
    PendingFrame* p = build(h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(hex(p->frameBytes), hex(blockWrite(row.header, row.changes, row.checksum)));
    expectPendingShape(*p, 64);
    PlcVar cut = v;
    cut.data = bytes(row.cutData);
    expectSameRecord(p->sourceVar, cut);

    // The result record is the request as queued, with its data cut.
    const PlcVar* result = h.answer();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status, 1);
    EXPECT_EQ(hex(result->data), hex(cut.data));
    EXPECT_EQ(result->area, v.area);
    EXPECT_EQ(result->address, v.address);
    EXPECT_EQ(result->count, v.count);

    EXPECT_EQ(probeSeq(h), (row.seq + 1) & 0xFF);
    expectImage(h, row.image);
    for (int area : row.clearAreas) expectAreaClear(h, area);
}

INSTANTIATE_TEST_SUITE_P(Frames, BlockWrite, ::testing::ValuesIn(std::vector<BlockWriteRow>{
    // Bits of area 1: bit n is bit n mod 8 of frame byte 4 + n / 8; only data byte 1 sets.
    {"Bit10AtSeq3", 3, 1, 10, 1, "01", 0, 0, "0A 05 03 50", {{5, 0x04}}, "66 00", "01",
     {{1, 10, 1, "01"}}, {}},
    {"Bit0", 0, 1, 0, 1, "01", 0, 0, "0A 05 00 50", {{4, 0x01}}, "60 00", "01",
     {{1, 0, 1, "01"}}, {}},
    {"Bit463", 0, 1, 463, 1, "01", 0, 0, "0A 05 00 50", {{61, 0x80}}, "DF 00", "01",
     {{1, 463, 1, "01"}}, {}},
    {"Bit464BeyondTheSlice", 0, 1, 464, 1, "01", 0, 0, "0A 05 00 50", {}, "5F 00", "01",
     {{1, 463, 2, "00 01"}}, {}},
    {"BitDataTwoClears", 0, 1, 10, 1, "02", 0, 0, "0A 05 00 50", {}, "5F 00", "02",
     {{1, 10, 1, "00"}}, {}},
    {"BitDataFFClears", 0, 1, 10, 1, "FF", 0, 0, "0A 05 00 50", {}, "5F 00", "FF",
     {{1, 10, 1, "00"}}, {}},
    {"BitEmptyDataPadsWithZero", 0, 1, 10, 1, "", 0, 0, "0A 05 00 50", {}, "5F 00", "00",
     {{1, 10, 1, "00"}}, {}},
    {"BitDataCutToOneByte", 0, 1, 10, 1, "01 01 01", 0, 0, "0A 05 00 50", {{5, 0x04}}, "63 00",
     "01", {{1, 10, 3, "01 00 00"}}, {}},
    {"BitCountZeroStillPlacesTheValue", 0, 1, 10, 0, "01", 0, 0, "0A 05 00 50", {{5, 0x04}},
     "63 00", "01", {{1, 10, 1, "00"}}, {}},
    {"BitsAllStoredBeforeTheSliceIsTaken", 0, 1, 9, 3, "01 01 01", 0, 0, "0A 05 00 50",
     {{5, 0x0E}}, "6D 00", "01", {{1, 8, 5, "00 01 01 01 00"}}, {}},
    {"BitsFirstClearRestSet", 0, 1, 9, 3, "00 01 01", 0, 0, "0A 05 00 50", {{5, 0x0C}}, "6B 00",
     "00", {{1, 9, 3, "00 01 01"}}, {}},
    {"BitNegativeAddressPlacesNothing", 0, 1, -1, 1, "01", 0, 0, "0A 05 00 50", {}, "5F 00", "01",
     {}, {1}},
    {"BitAtSeq255", 255, 1, 0, 1, "01", 0, 0, "0A 05 FF 50", {{4, 0x01}}, "5F 01", "01",
     {{1, 0, 1, "01"}}, {}},

    // Words of areas 10 to 17: word w at frame bytes 4 + 2w and 5 + 2w, in stored order.
    {"Word2Area12AtSeq7", 7, 12, 2, 1, "34 12", 0, 0, "0A 05 07 22", {{8, 0x34}, {9, 0x12}},
     "7E 00", "34 12", {{12, 2, 1, "34 12"}}, {}},
    {"Word0Area10", 0, 10, 0, 1, "AB CD", 0, 0, "0A 05 00 20", {{4, 0xAB}, {5, 0xCD}}, "A7 01",
     "AB CD", {{10, 0, 1, "AB CD"}}, {}},
    {"Word1Area17", 0, 17, 1, 1, "01 02", 0, 0, "0A 05 00 27", {{6, 0x01}, {7, 0x02}}, "39 00",
     "01 02", {{17, 1, 1, "01 02"}}, {}},
    {"Word28", 0, 12, 28, 1, "34 12", 0, 0, "0A 05 00 22", {{60, 0x34}, {61, 0x12}}, "77 00",
     "34 12", {{12, 28, 1, "34 12"}}, {}},
    {"Word29BeyondTheSlice", 0, 12, 29, 1, "34 12", 0, 0, "0A 05 00 22", {}, "31 00", "34 12",
     {{12, 28, 2, "00 00 34 12"}}, {}},
    {"WordFiveBytesCutToTwo", 0, 12, 2, 1, "11 22 33 44 55", 0, 0, "0A 05 00 22",
     {{8, 0x11}, {9, 0x22}}, "64 00", "11 22", {{12, 2, 2, "11 22 00 00"}}, {}},
    {"WordsAllStoredBeforeTheSliceIsTaken", 0, 12, 2, 2, "11 22 33 44 55", 0, 0, "0A 05 00 22",
     {{8, 0x11}, {9, 0x22}, {10, 0x33}, {11, 0x44}}, "DB 00", "11 22",
     {{12, 2, 3, "11 22 33 44 00 00"}}, {}},
    {"WordOneBytePadsWithZero", 0, 12, 2, 1, "AB", 0, 0, "0A 05 00 22", {{8, 0xAB}}, "DC 00",
     "AB 00", {}, {12}},
    {"WordEmptyDataPadsWithZero", 0, 12, 2, 1, "", 0, 0, "0A 05 00 22", {}, "31 00", "00 00",
     {}, {12}},
    {"WordNegativeAddressPlacesNothing", 0, 12, -1, 1, "34 12", 0, 0, "0A 05 00 22", {}, "31 00",
     "34 12", {}, {11, 12}},
    {"WordCountZeroStillPlacesTheValue", 0, 12, 2, 0, "34 12", 0, 0, "0A 05 00 22",
     {{8, 0x34}, {9, 0x12}}, "77 00", "34 12", {}, {12}},
    {"WordAtSeq255", 255, 12, 2, 1, "34 12", 0, 0, "0A 05 FF 22", {{8, 0x34}, {9, 0x12}}, "76 01",
     "34 12", {{12, 2, 1, "34 12"}}, {}},

    // Bad input: nothing reaches outside the frame or the area.
    {"WordAddressIntMax", 0, 12, INT_MAX, 1, "34 12", 0, 0, "0A 05 00 22", {}, "31 00", "34 12",
     {}, {12, 13}},
    {"WordAddressIntMin", 0, 12, INT_MIN, 1, "34 12", 0, 0, "0A 05 00 22", {}, "31 00", "34 12",
     {}, {11, 12}},
    {"BitAddressIntMax", 0, 1, INT_MAX, 1, "01", 0, 0, "0A 05 00 50", {}, "5F 00", "01", {}, {1, 2}},
    {"BitAddressIntMin", 0, 1, INT_MIN, 1, "01", 0, 0, "0A 05 00 50", {}, "5F 00", "01", {}, {0, 1}},
    {"WordCountIntMax", 0, 12, 0, INT_MAX, "01 02 03 04", 0, 0, "0A 05 00 22",
     {{4, 1}, {5, 2}, {6, 3}, {7, 4}}, "3B 00", "01 02", {{12, 0, 3, "01 02 03 04 00 00"}}, {}},
    {"WordCountIntMin", 0, 12, 2, INT_MIN, "34 12", 0, 0, "0A 05 00 22", {{8, 0x34}, {9, 0x12}},
     "77 00", "34 12", {}, {12}},
    {"BitCountIntMax", 0, 1, 3, INT_MAX, "01 00 01", 0, 0, "0A 05 00 50", {{4, 0x28}}, "87 00", "01",
     {{1, 3, 4, "01 00 01 00"}}, {}},
    {"BitData100000BytesAtTheEndOfTheArea", 0, 1, 790, 100000, "", 100000, 1, "0A 05 00 50", {},
     "5F 00", "01", {{1, 789, 11, "00 01 01 01 01 01 01 01 01 01 01"}}, {0, 2}},
    {"WordData100000BytesAtTheEndOfTheArea", 0, 16, 90, 100000, "", 100000, 0x11, "0A 05 00 26",
     {}, "35 00", "11 11",
     {{16, 89, 11, "00 00 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11"}}, {15, 17}},
}), rowName<BlockWriteRow>);

TEST(BlockWrite, BitAreaFilledFromData100000BytesLong) {
    Host h(builderSettings());
    queueWrite(h, writeVar(1, 0, 100000, QByteArray(100000, 1)));
    PendingFrame* p = build(h);
    ASSERT_NE(p, nullptr);
    // Every slice byte came from the store.
    EXPECT_EQ(hex(p->frameBytes),
              hex(bytes("0A 05 00 50") + QByteArray(58, char(0xFF)) + bytes("25 3A")));
    EXPECT_EQ(hex(p->sourceVar.data), "01");
    EXPECT_EQ(h.readFixed(1, 0, 800), QByteArray(800, 1));
    expectAreaClear(h, 0);
    expectAreaClear(h, 2);
}

TEST(BlockWrite, LastAreaFilledFromData100000BytesLong) {
    Host h(builderSettings());
    queueWrite(h, writeVar(17, 0, 100000, QByteArray(100000, 0x11)));
    PendingFrame* p = build(h);
    ASSERT_NE(p, nullptr);
    // Every slice byte came from the store; word 0 was then placed again.
    EXPECT_EQ(hex(p->frameBytes), hex(bytes("0A 05 00 27") + QByteArray(58, 0x11) + bytes("10 04")));
    EXPECT_EQ(hex(p->sourceVar.data), "11 11");
    EXPECT_EQ(h.readFixed(17, 0, 100), QByteArray(200, 0x11));
    expectAreaClear(h, 16);
}

// The slice travels as the image holds it: values of a preloaded image surround the
// placed value, and a value the builder places can clear a bit the image holds set.
struct OverImageRow {
    const char* name;
    int area;
    int address;
    int count;
    const char* data;
    const char* header;
    std::vector<std::pair<int, int>> changes;  // payload index, value
    std::vector<ImageCheck> image;
};

class BlockWriteOverImage : public ::testing::TestWithParam<OverImageRow> {};

TEST_P(BlockWriteOverImage, CarriesTheImageAroundThePlacedValue) {
    const OverImageRow& row = GetParam();
    Host h(builderSettings());
    const QByteArray image = row.area == 1 ? QByteArray(58, char(0xFF)) : testhost::rampPayload(0x40);
    preload(h, row.area, image);
    queueWrite(h, writeVar(row.area, row.address, row.count, bytes(row.data)));
    PendingFrame* p = build(h);
    ASSERT_NE(p, nullptr);
    QByteArray payload = image;
    for (const auto& c : row.changes) payload[c.first] = char(c.second);
    EXPECT_EQ(hex(p->frameBytes), hex(sealedBlockWrite(row.header, payload)));
    h.answer();
    EXPECT_EQ(probeSeq(h), 2);
    expectImage(h, row.image);
}

INSTANTIATE_TEST_SUITE_P(Frames, BlockWriteOverImage, ::testing::ValuesIn(std::vector<OverImageRow>{
    {"BitDataTwoClearsASetBit", 1, 10, 1, "02", "0A 05 01 50", {{1, 0xFB}}, {{1, 9, 3, "01 00 01"}}},
    // Count 0 stores nothing: the clear is the builder's alone.
    {"BitCountZeroClearsInTheFrameOnly", 1, 10, 0, "00", "0A 05 01 50", {{1, 0xFB}},
     {{1, 9, 3, "01 01 01"}}},
    // Empty data stores nothing, and the padded zero clears the bit in the frame.
    {"BitEmptyDataClearsInTheFrameOnly", 1, 10, 1, "", "0A 05 01 50", {{1, 0xFB}},
     {{1, 9, 3, "01 01 01"}}},
    {"BitNegativeAddress", 1, -5, 1, "00", "0A 05 01 50", {}, {{1, 0, 8, "01 01 01 01 01 01 01 01"}}},
    {"Bit464", 1, 464, 1, "00", "0A 05 01 50", {}, {{1, 463, 2, "01 00"}}},
    {"WordTwoValues", 12, 3, 2, "AA BB CC DD", "0A 05 01 22",
     {{6, 0xAA}, {7, 0xBB}, {8, 0xCC}, {9, 0xDD}}, {{12, 2, 4, "44 45 AA BB CC DD 4A 4B"}}},
    {"WordEmptyDataZeroesInTheFrameOnly", 12, 2, 1, "", "0A 05 01 22", {{4, 0}, {5, 0}},
     {{12, 2, 1, "44 45"}}},
    {"WordNegativeAddress", 12, -1, 1, "AA BB", "0A 05 01 22", {}, {{12, 0, 1, "40 41"}}},
    {"Word29", 12, 29, 1, "AA BB", "0A 05 01 22", {}, {{12, 28, 2, "78 79 AA BB"}}},
}), rowName<OverImageRow>);

// In the addressed model the store fills cells, and the slice still comes from the fixed
// area: a write of several values carries only its first.
TEST(BlockWriteAddressed, WordSliceIsTheFixedAreaWithTheFirstValueOnly) {
    Host h(builderSettings(blockFormat, 1));
    const QByteArray image = testhost::rampPayload(0x40);
    preload(h, 12, image);
    PlcVar v = writeVar(12, 3, 2, bytes("AA BB CC DD"));
    v.station = 4;
    queueWrite(h, v);
    PendingFrame* p = build(h);
    ASSERT_NE(p, nullptr);
    QByteArray payload = image;
    payload[6] = char(0xAA);
    payload[7] = char(0xBB);
    EXPECT_EQ(hex(p->frameBytes), hex(sealedBlockWrite("0A 05 01 22", payload)));
    PlcVar cut = v;
    cut.data = bytes("AA BB");
    expectSameRecord(p->sourceVar, cut);
    h.answer();
    EXPECT_EQ(probeSeq(h), 2);
    EXPECT_EQ(hex(h.read(12, 3, 2, 4)), "AA BB CC DD");
    EXPECT_EQ(hex(h.read(12, 3, 2, 5)), "00 00 00 00");
    EXPECT_EQ(hex(h.readFixed(12, 3, 2)), "46 47 48 49");
}

TEST(BlockWriteAddressed, BitSliceIsTheFixedAreaWithTheFirstValueOnly) {
    Host h(builderSettings(blockFormat, 1));
    PlcVar v = writeVar(1, 9, 3, bytes("01 01 01"));
    v.station = 2;
    queueWrite(h, v);
    PendingFrame* p = build(h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(hex(p->frameBytes), hex(blockWrite("0A 05 00 50", {{5, 0x02}}, "61 00")));
    h.answer();
    EXPECT_EQ(hex(h.read(1, 9, 3, 2)), "01 01 01");
    EXPECT_EQ(hex(h.readFixed(1, 9, 3)), "00 00 00");
}

TEST(BlockWrite, TwoWritesCarrySuccessiveSequenceNumbers) {
    Host h(builderSettings());
    setSeq(h, 254);
    queueWrite(h, writeVar(12, 0, 1, bytes("01 02")));
    queueWrite(h, writeVar(1, 0, 1, bytes("01")));
    PendingFrame* p = build(h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(quint8(p->frameBytes[2]), 254);
    EXPECT_EQ(quint8(p->frameBytes[3]), 0x22);
    h.answer();
    p = build(h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(quint8(p->frameBytes[2]), 255);
    EXPECT_EQ(quint8(p->frameBytes[3]), 0x50);
    h.answer();
    EXPECT_EQ(probeSeq(h), 0);
}

// The queued request keeps its cut data: a failed exchange rebuilds it with a new sequence
// number, and the result record of the exchange that succeeds carries the cut data. The
// host's own record is not touched.
TEST(BlockWrite, CutDataStaysWithTheQueuedRequest) {
    Host h(builderSettings());
    PlcVar v = writeVar(12, 2, 2, bytes("11 22 33 44 55"));
    queueWrite(h, v);
    PendingFrame* p = build(h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(hex(p->sourceVar.data), "11 22");
    EXPECT_EQ(h.answerBadly()->status, 0);

    p = build(h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(hex(p->frameBytes), hex(blockWrite("0A 05 01 22",
                                                 {{8, 0x11}, {9, 0x22}, {10, 0x33}, {11, 0x44}},
                                                 "DC 00")));
    EXPECT_EQ(hex(p->sourceVar.data), "11 22");
    const PlcVar* result = h.answer();
    EXPECT_EQ(result->status, 1);
    EXPECT_EQ(hex(result->data), "11 22");
    EXPECT_EQ(hex(v.data), "11 22 33 44 55");
    EXPECT_EQ(probeSeq(h), 2);
}

// A write to an area with no block write code stores its values, builds nothing, takes a
// sequence number and leaves its queue, so the write behind it goes out on the next turn.
struct NoCodeWriteRow {
    const char* name;
    int seq;
    int area;
    int address;
    int count;
    const char* data;
    std::vector<ImageCheck> image;
};

class BlockWriteNoCode : public ::testing::TestWithParam<NoCodeWriteRow> {};

TEST_P(BlockWriteNoCode, StoresLocallyAndStepsAside) {
    const NoCodeWriteRow& row = GetParam();
    Host h(builderSettings());
    setSeq(h, row.seq);
    queueWrite(h, writeVar(row.area, row.address, row.count, bytes(row.data)));
    queueWrite(h, writeVar(12, 0, 1, bytes("01 02")));
    EXPECT_EQ(build(h), nullptr);
    PendingFrame* p = build(h);
    ASSERT_NE(p, nullptr);
    const int next = (row.seq + 1) & 0xFF;
    EXPECT_EQ(quint8(p->frameBytes[2]), next);
    EXPECT_EQ(quint8(p->frameBytes[3]), 0x22);
    EXPECT_EQ(p->sourceVar.area, 12);
    h.answer();
    EXPECT_EQ(build(h), nullptr);  // both writes are gone
    EXPECT_EQ(probeSeq(h), (next + 1) & 0xFF);
    expectImage(h, row.image);
}

INSTANTIATE_TEST_SUITE_P(Areas, BlockWriteNoCode, ::testing::ValuesIn(std::vector<NoCodeWriteRow>{
    {"Area0", 0, 0, 5, 2, "01 01", {{0, 4, 4, "00 01 01 00"}}},
    {"Area0AtSeq255", 255, 0, 5, 1, "01", {{0, 5, 1, "01"}}},
    {"Area2", 0, 2, 3, 1, "34 12", {{2, 3, 1, "34 12"}}},
    {"Area9", 0, 9, 0, 2, "AB CD EF 01", {{9, 0, 2, "AB CD EF 01"}}},
    {"Area18", 0, 18, 0, 1, "AB CD", {{17, 0, 1, "00 00"}}},
    {"AreaMinus1", 0, -1, 0, 1, "AB CD", {{0, 0, 1, "00"}}},
    {"AreaIntMin", 0, INT_MIN, 0, 1, "AB CD", {{0, 0, 1, "00"}}},
    {"AreaIntMax", 0, INT_MAX, 0, 1, "AB CD", {{17, 0, 1, "00 00"}}},
}), rowName<NoCodeWriteRow>);

// ---------------------------------------------------------------------------------------
// The pending record holds a copy of the request: what the host does to its own record
// after queuing, or after the frame was built, does not reach it.

TEST(PendingCopy, HostRecordChangedAfterQueuingDoesNotReachTheFrame) {
    for (int format : {blockFormat, descriptorFormat}) {
        for (bool write : {true, false}) {
            SCOPED_TRACE(std::string(format == blockFormat ? "block " : "descriptor ") +
                         (write ? "write" : "read"));
            Host h(builderSettings(format));
            PlcVar v = write ? writeVar(12, 2, 1, bytes("34 12")) : readVar(12);
            const PlcVar queued = v;
            if (write)
                queueWrite(h, v);
            else
                queueRead(h, v, ReadQueue::cyclic);
            v.label = QStringLiteral("changed");
            v.addressText = QStringLiteral("999");
            v.data[0] = char(0x99);
            v.address = 7;
            v.varId = 1;
            PendingFrame* p = build(h);
            ASSERT_NE(p, nullptr);
            expectSameRecord(p->sourceVar, queued);
            const QByteArray frame = p->frameBytes;

            v.label = QStringLiteral("again");
            v.data[1] = char(0x98);
            v.area = 13;
            expectSameRecord(p->sourceVar, queued);
            EXPECT_EQ(p->frameBytes, frame);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Descriptor writes: the descriptor, big-endian, then every data byte, sealed with the low
// byte of the sum. The values are stored after the frame is queued; the sequence number of
// block frames is not touched.

struct DescriptorRow {
    const char* name;
    int varId, accessKind, devKind, station, area, address, count, extParam1, extParam2;
    const char* data;
    const char* frame;
    std::vector<ImageCheck> image;
};

PlcVar descriptorVar(const DescriptorRow& r) {
    PlcVar v;
    v.varId = r.varId;
    v.groupId = 4;
    v.accessKind = r.accessKind;
    v.hostTagA = 9;
    v.devKind = r.devKind;
    v.status = 5;
    v.label = QStringLiteral("valve");
    v.addressText = QString::number(r.address);
    v.station = r.station;
    v.area = r.area;
    v.address = r.address;
    v.count = r.count;
    v.extParam1 = r.extParam1;
    v.extParam2 = r.extParam2;
    v.data = bytes(r.data);
    return v;
}

bool goodStatus(const PlcVar* r) { return r && (r->status == 1 || r->status == 100); }

class DescriptorWrite : public ::testing::TestWithParam<DescriptorRow> {};

TEST_P(DescriptorWrite, SendsTheDescriptorAndEveryDataByte) {
    const DescriptorRow& row = GetParam();
    Host h(builderSettings(descriptorFormat));
    const PlcVar v = descriptorVar(row);
    queueWrite(h, v);
    PendingFrame* p = build(h);
    ASSERT_NE(p, nullptr);
    const QByteArray want = bytes(row.frame);
    EXPECT_EQ(hex(p->frameBytes), hex(want));
    EXPECT_EQ(quint8(p->frameBytes[0]), want.size());
    expectPendingShape(*p, want.size());
    expectSameRecord(p->sourceVar, v);  // data neither cut nor padded
    EXPECT_TRUE(goodStatus(h.answer()));
    expectImage(h, row.image);
    EXPECT_EQ(probeSeq(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Frames, DescriptorWrite, ::testing::ValuesIn(std::vector<DescriptorRow>{
    {"Example", 7, 1, 2, 3, 11, 5, 2, 0, 0, "12 34 56 78",
     "1A 07 01 02 03 00 0B 00 00 00 05 00 02 00 00 00 00 00 00 00 00 12 34 56 78 4D",
     {{11, 4, 4, "00 00 12 34 56 78 00 00"}}},
    {"EmptyData", 7, 1, 2, 3, 11, 5, 2, 0, 0, "",
     "16 07 01 02 03 00 0B 00 00 00 05 00 02 00 00 00 00 00 00 00 00 35",
     {{11, 5, 2, "00 00 00 00"}}},
    {"WideFieldsTruncated", 1, 1, 0, 0x1234, 300, -1, 1, 0, 0, "AA BB",
     "18 01 01 00 34 01 2C FF FF FF FF 00 01 00 00 00 00 00 00 00 00 AA BB DD", {}},
    {"ExtremeValues", 0x1FF, 1, 0x1234, -1, INT_MIN, INT_MIN, INT_MAX, -1, 0x01020304, "01 02",
     "18 FF 01 34 FF 00 00 80 00 00 00 FF FF FF FF FF FF 01 02 03 04 01 02 D2", {}},
    {"SixBytesForOneWord", 9, 1, 0, 2, 12, 7, 1, 0, 0, "01 02 03 04 05 06",
     "1C 09 01 00 02 00 0C 00 00 00 07 00 01 00 00 00 00 00 00 00 00 01 02 03 04 05 06 51",
     {{12, 7, 2, "01 02 00 00"}}},
}), rowName<DescriptorRow>);

TEST(DescriptorWrite, ExampleInTheAddressedModelFillsCellsOfItsStation) {
    Host h(builderSettings(descriptorFormat, 1));
    const PlcVar v = descriptorVar(
        {"", 7, 1, 2, 3, 11, 5, 2, 0, 0, "12 34 56 78", "", {}});
    queueWrite(h, v);
    PendingFrame* p = build(h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(hex(p->frameBytes),
              "1A 07 01 02 03 00 0B 00 00 00 05 00 02 00 00 00 00 00 00 00 00 12 34 56 78 4D");
    EXPECT_EQ(hex(h.read(11, 5, 2, 3)), "12 34 56 78");
    EXPECT_EQ(hex(h.read(11, 5, 2, 4)), "00 00 00 00");
    EXPECT_EQ(hex(h.readFixed(11, 5, 2)), "00 00 00 00");
}

TEST(DescriptorWrite, Data233BytesFillsTheLengthByte) {
    Host h(builderSettings(descriptorFormat));
    QByteArray data(233, '\0');
    for (int i = 0; i < data.size(); ++i) data[i] = char(i);
    PlcVar v = descriptorVar({"", 3, 1, 0, 1, 12, 0, 116, 0, 0, "", "", {}});
    v.data = data;
    h.lib.AddListWriteVar(&v, appendUnchecked);
    PendingFrame* p = build(h);
    ASSERT_NE(p, nullptr);
    expectPendingShape(*p, 255);
    EXPECT_EQ(hex(p->frameBytes),
              hex(bytes("FF 03 01 00 01 00 0C 00 00 00 00 00 74 00 00 00 00 00 00 00 00") + data +
                  bytes("18")));
    // 116 words do not fit: the store keeps to the 100 words of the area.
    EXPECT_EQ(h.readFixed(12, 0, 100), data.left(200));
    expectAreaClear(h, 13);
}

// A write that no length byte could describe is not sent and not stored; it leaves its
// queue, so the write behind it goes out on the next turn.
class DescriptorWriteTooLong : public ::testing::TestWithParam<int> {};

TEST_P(DescriptorWriteTooLong, IsDroppedUnsentAndUnstored) {
    Host h(builderSettings(descriptorFormat));
    PlcVar big = descriptorVar({"", 3, 1, 0, 1, 12, 0, 2, 0, 0, "", "", {}});
    big.data = QByteArray(GetParam(), 0x5A);
    h.lib.AddListWriteVar(&big, appendUnchecked);
    queueWrite(h, descriptorVar({"", 7, 1, 2, 3, 11, 5, 2, 0, 0, "12 34 56 78", "", {}}));
    EXPECT_EQ(build(h), nullptr);
    PendingFrame* p = build(h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->frameLength, 26);
    EXPECT_EQ(p->sourceVar.area, 11);
    h.answer();
    EXPECT_EQ(build(h), nullptr);
    expectAreaClear(h, 12);
    EXPECT_EQ(probeSeq(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DescriptorWriteTooLong, ::testing::Values(234, 100000));

// ---------------------------------------------------------------------------------------
// Descriptor reads: the same descriptor with no data, whatever the request holds; the
// request's own accessKind is sent.

class DescriptorRead : public ::testing::TestWithParam<DescriptorRow> {};

TEST_P(DescriptorRead, SendsTheDescriptorOnly) {
    const DescriptorRow& row = GetParam();
    for (ReadQueue q : {ReadQueue::cyclic, ReadQueue::oneShot}) {
        SCOPED_TRACE(q == ReadQueue::cyclic ? "cyclic" : "one-shot");
        Host h(builderSettings(descriptorFormat));
        const PlcVar v = descriptorVar(row);
        queueRead(h, v, q);
        PendingFrame* p = build(h);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(hex(p->frameBytes), hex(bytes(row.frame)));
        expectPendingShape(*p, 22);
        expectSameRecord(p->sourceVar, v);
        expectAreaClear(h, 12);  // building a read stores nothing
        // An accessKind other than 0 and 1 makes every reply bad: such a read stays queued.
        if (row.accessKind != 0 && row.accessKind != 1) continue;
        EXPECT_TRUE(goodStatus(h.answer()));
        EXPECT_EQ(probeSeq(h), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, DescriptorRead, ::testing::ValuesIn(std::vector<DescriptorRow>{
    {"Example", 5, 0, 2, 1, 12, 100, 10, -1, 0, "",
     "16 05 00 02 01 00 0C 00 00 00 64 00 0A FF FF FF FF 00 00 00 00 94", {}},
    {"DataIsNotSent", 5, 0, 2, 1, 12, 100, 10, -1, 0, "01 02 03 04",
     "16 05 00 02 01 00 0C 00 00 00 64 00 0A FF FF FF FF 00 00 00 00 94", {}},
    {"AccessKindKeptAsGiven", 5, 1, 2, 1, 12, 100, 10, -1, 0, "01 02",
     "16 05 01 02 01 00 0C 00 00 00 64 00 0A FF FF FF FF 00 00 00 00 95", {}},
    {"ExtremeValues", 0x1FF, 0x102, 0x1234, -1, INT_MIN, INT_MAX, INT_MIN, -1, 0x01020304, "",
     "16 FF 02 34 FF 00 00 7F FF FF FF 00 00 FF FF FF FF 01 02 03 04 CC", {}},
}), rowName<DescriptorRow>);

}  // namespace
