// GetRegisterData and SetRegisterData through the library boundary: reads and local writes
// of both register models, and writes queued for the controller, followed through the
// exchange that carries them.
#include "support/host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testhost::bytes;
using testhost::hex;
using testhost::Host;
using testhost::Library;
using testhost::Read;
using testhost::reply;

constexpr int defaultStation = 7;
constexpr int checkKind = 3;

// A write as the controller received it: the frame and the record DataCom finished.
struct Sent {
    QByteArray frame;
    PlcVar var;
};

ComInfo accessSettings(int addressed = 0, int writeMode = 0, int frameFormat = 1, int words = 29) {
    ComInfo settings;
    settings.maxRequestWords = words;
    settings.defaultStation = defaultStation;
    settings.addressedMode = addressed;
    settings.frameFormat = frameFormat;
    settings.replyCheckKind = checkKind;
    settings.writeMode = writeMode;
    return settings;
}

// Local writes regardless of the host's write mode.
void store(Host& h, int area, const char* address, const char* hexValues, qint32 count,
           int station = 0) {
    h.storeLocally(area, address, bytes(hexValues), count, station);
}

// Every queued write, in the order the controller receives them, each acknowledged.
std::vector<Sent> sendAll(Host& h) {
    std::vector<Sent> sent;
    const QByteArray ack = reply();
    for (const testhost::Turn& t : h.drain(&ack)) {
        EXPECT_EQ(t.status, 1);
        sent.push_back({t.frame, t.result});
    }
    return sent;
}

std::string zeros(int n) { return hex(QByteArray(n, '\0')); }

// 1, 2, 3, ... as value bytes.
QByteArray ramp(int n) {
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i) b[i] = char(i + 1);
    return b;
}

// ---------------------------------------------------------------------------------------
// Reading.

struct ReadCase {
    int area;
    const char* address;
    qint32 count;
    int station;
    qint32 result;
    std::string out;
};

void expectReads(Host& h, const std::vector<ReadCase>& rows) {
    for (const ReadCase& r : rows) {
        SCOPED_TRACE(testing::Message() << "area " << r.area << ", address \"" << r.address
                                        << "\", count " << r.count << ", station " << r.station);
        const Read got = h.get(r.area, r.address, r.count, r.station);
        EXPECT_EQ(got.result, r.result);
        EXPECT_EQ(got.out, r.out);
    }
}

TEST(GetRegisterData, FixedModel) {
    Host h(accessSettings());
    store(h, 0, "8", "01 00 01", 3);  // area 0 byte 1 holds 0x05
    store(h, 2, "3", "34 12", 1);
    store(h, 3, "0", "3A 3B", 1);
    store(h, 5, "99", "A1 A2", 1);  // the last word of area 5 ...
    store(h, 6, "0", "B1 B2", 1);   // ... and the first of area 6
    store(h, 0, "799", "01", 1);
    store(h, 1, "0", "01", 1);
    store(h, 17, "99", "C1 C2", 1);
    expectReads(h, {
        {0, "8", 4, 0, 1, "01 00 01 00"},
        {2, "3", 1, 0, 1, "34 12"},
        {2, "3", 1, 9, 1, "34 12"},  // the station plays no part
        {3, "abc", 1, 0, 1, "3A 3B"},
        {3, "", 1, 0, 1, "3A 3B"},
        {3, "2147483648", 1, 0, 1, "3A 3B"},
        {3, "+0", 2, 0, 1, "3A 3B 00 00"},
        // A negative start gives 2 x count zero bytes, for bits too.
        {0, "-1", 3, 0, 0, zeros(6)},
        {2, "-1", 3, 0, 0, zeros(6)},
        {2, "-1", 0, 0, 0, ""},
        {2, "-1", -2, 0, 0, ""},
        // No such area: produced, but empty.
        {18, "0", 5, 0, 1, ""},
        {40, "0", 5, 0, 1, ""},
        {-1, "0", 5, 0, 1, ""},
        {2, "3", 0, 0, 1, ""},
        {2, "3", -4, 0, 1, ""},
        // Outside an area everything reads as zero; nothing comes from the next area.
        {5, "99", 2, 0, 1, "A1 A2 00 00"},
        {0, "799", 2, 0, 1, "01 00"},
        {17, "99", 3, 0, 1, "C1 C2 00 00 00 00"},
        {1, "2147483647", 2, 0, 1, "00 00"},
        {2, "2147483647", 2, 0, 1, zeros(4)},
        // Counts no frame can carry are refused before anything else.
        {2, "0", 65536, 0, 0, ""},
        {2, "-1", 65536, 0, 0, ""},
        {0, "0", 2147483647, 0, 0, ""},
    });
}

TEST(GetRegisterData, LargestCountFillsWithZerosPastTheArea) {
    Host h(accessSettings());
    store(h, 3, "0", "3A 3B", 1);
    store(h, 4, "0", "E1 E2", 1);
    store(h, 2, "0", "FF FF", 1);  // the bytes after area 1
    QString text = QStringLiteral("0");
    QByteArray out;
    ASSERT_EQ(h.lib.GetRegisterData(nullptr, 3, &text, 0, &out, 65535), 1);
    ASSERT_EQ(out.size(), 2 * 65535);
    EXPECT_EQ(hex(out.left(2)), "3A 3B");
    EXPECT_EQ(out.count('\0'), out.size() - 2);
    ASSERT_EQ(h.lib.GetRegisterData(nullptr, 1, &text, 0, &out, 65535), 1);
    EXPECT_EQ(out, QByteArray(65535, '\0'));
}

TEST(GetRegisterData, AddressedModel) {
    Host h(accessSettings(1));
    store(h, 1, "10", "01 01", 2, 3);
    store(h, 7, "5", "11 12 13 14", 2, 2);
    store(h, 40, "0", "E1 E2", 1, 2);
    store(h, -1, "0", "F1 F2", 1, 2);
    expectReads(h, {
        // Bits 10 and 11 live in the cell of bits 8 to 15, at positions 2 and 3.
        {1, "8", 8, 3, 1, "00 00 01 01 00 00 00 00"},
        {1, "10", 2, 4, 1, "00 00"},
        {0, "10", 2, 3, 1, "00 00"},
        {7, "5", 2, 2, 1, "11 12 13 14"},
        {7, "5", 2, 3, 1, zeros(4)},
        {7, "4", 3, 2, 1, "00 00 11 12 13 14"},  // never stored: 00 00
        {40, "0", 1, 2, 1, "E1 E2"},            // any area number is a word area
        {-1, "0", 1, 2, 1, "F1 F2"},
        {7, "-1", 2, 2, 0, zeros(4)},
        {1, "-1", 2, 3, 0, zeros(4)},
        {7, "5", 0, 2, 1, ""},
        {7, "5", 65536, 2, 0, ""},
        {7, "2147483646", 3, 2, 1, zeros(6)},  // past the 32-bit range: no cell, zeros
        {1, "2147483640", 10, 3, 1, zeros(10)},
    });
}

TEST(GetRegisterData, AddressedReadPastTheIntegerRangeDoesNotWrap) {
    // A queued write may name any word address; the cell of the lowest one must not be
    // what a read past the highest one finds.
    Host h(accessSettings(1));
    PlcVar low;
    low.accessKind = 1;
    low.devKind = checkKind;
    low.area = 7;
    low.station = 2;
    low.address = -2147483647 - 1;
    low.count = 1;
    low.data = bytes("5A 5B");
    h.lib.AddListWriteVar(&low, 0);
    ASSERT_NE(h.lib.ComCommunication(), nullptr);
    const QByteArray ack = testhost::reply();
    h.lib.DataCom(&ack, ack.size());
    store(h, 7, "2147483647", "11 22", 1, 2);
    EXPECT_EQ(h.get(7, "2147483647", 2, 2).out, "11 22 00 00");
}

TEST(GetRegisterData, AddressedReadsCreateCellsThatReadAsZero) {
    // In the addressed model a read creates the cells it looks up; they read as zero and a
    // later store still lands in them.
    Host h(accessSettings(1));
    EXPECT_EQ(h.get(9, "20", 2, 1).out, zeros(4));
    EXPECT_EQ(h.get(0, "16", 8, 1).out, zeros(8));
    store(h, 9, "21", "AB CD", 1, 1);
    store(h, 0, "17", "01", 1, 1);
    EXPECT_EQ(h.get(9, "20", 2, 1).out, "00 00 AB CD");
    EXPECT_EQ(h.get(0, "16", 3, 1).out, "00 01 00");
}

// ---------------------------------------------------------------------------------------
// Local writes.

TEST(SetRegisterDataLocal, StoresAtOnceAndQueuesNothing) {
    for (int mode : {0, 1, 3}) {
        SCOPED_TRACE(testing::Message() << "writeMode " << mode);
        Host h(accessSettings(0, mode));
        EXPECT_EQ(h.set(5, "3", bytes("01 02 03 04"), 2), 1);
        EXPECT_EQ(h.get(5, "3", 2).out, "01 02 03 04");
        EXPECT_TRUE(h.nothingQueued());
    }
}

TEST(SetRegisterDataLocal, BitsAndWordsAsTheStoreTakesThem) {
    Host h(accessSettings());
    store(h, 0, "10", "01 01 01 01 01 01 01", 7);
    // A byte of 1 sets a bit, any other value clears it; bits without a value byte keep theirs.
    EXPECT_EQ(h.set(0, "10", bytes("01 00 02"), 3), 1);
    EXPECT_EQ(h.set(0, "13", bytes("00 FF"), 4), 1);
    EXPECT_EQ(h.get(0, "10", 7).out, "01 00 00 00 00 01 01");
    // A word is stored whole or not at all.
    store(h, 5, "3", "AA AA BB BB", 2);
    EXPECT_EQ(h.set(5, "3", bytes("01 02 03"), 2), 1);
    EXPECT_EQ(h.get(5, "3", 2).out, "01 02 BB BB");
    // A count beyond the values stores what there is.
    EXPECT_EQ(h.set(5, "10", bytes("05 06"), 50), 1);
    EXPECT_EQ(h.get(5, "10", 2).out, "05 06 00 00");
}

TEST(SetRegisterDataLocal, NeverSpillsIntoTheNeighbouringArea) {
    Host h(accessSettings());
    store(h, 6, "0", "B1 B2", 1);
    EXPECT_EQ(h.set(5, "99", bytes("A1 A2 A3 A4"), 2), 1);
    EXPECT_EQ(h.get(5, "99", 1).out, "A1 A2");
    EXPECT_EQ(h.get(6, "0", 1).out, "B1 B2");
    EXPECT_EQ(h.set(0, "799", bytes("01 01"), 2), 1);
    EXPECT_EQ(h.get(0, "799", 1).out, "01");
    EXPECT_EQ(h.get(1, "0", 1).out, "00");
    EXPECT_EQ(h.set(17, "99", bytes("C1 C2 C3 C4 C5 C6"), 3), 1);  // the image ends here
    EXPECT_EQ(h.get(17, "99", 1).out, "C1 C2");
    EXPECT_EQ(h.set(17, "2147483647", ramp(8), 4), 1);
    EXPECT_EQ(h.set(18, "0", bytes("01 02"), 1), 1);  // no such area: nothing stored
}

TEST(SetRegisterDataLocal, Refusals) {
    for (int addressed : {0, 1}) {
        SCOPED_TRACE(addressed ? "addressed model" : "fixed model");
        Host h(accessSettings(addressed));
        store(h, 5, "0", "AA BB", 1, 1);
        EXPECT_EQ(h.set(5, "-2", bytes("01 02 03 04 05 06"), 3, 1), 0);
        EXPECT_EQ(h.set(5, "0", ramp(2 * 65536), 65536, 1), 0);
        EXPECT_EQ(h.get(5, "0", 2, 1).out, "AA BB 00 00");
        // A count of 0 stores nothing and is still done.
        EXPECT_EQ(h.set(5, "0", bytes("01 02"), 0, 1), 1);
        EXPECT_EQ(h.get(5, "0", 1, 1).out, "AA BB");
    }
}

// Stores that a queued write makes when its frame is built: addresses before the start of
// an area (which SetRegisterData itself refuses) are skipped item by item.
TEST(StoreOfQueuedWrites, NegativeAddressesAreSkipped) {
    for (int addressed : {0, 1}) {
        SCOPED_TRACE(addressed ? "addressed model" : "fixed model");
        Host h(accessSettings(addressed));
        store(h, 9, "99", "99 99", 1, 2);
        PlcVar words;
        words.accessKind = 1;
        words.devKind = checkKind;
        words.area = 10;
        words.address = -2;
        words.count = 4;
        words.station = 2;
        words.data = bytes("01 02 03 04 05 06 07 08");
        PlcVar bits = words;
        bits.area = 1;
        bits.address = -3;
        bits.count = 5;
        bits.data = bytes("01 01 01 01 01");
        h.lib.AddListWriteVar(&words, 0);
        h.lib.AddListWriteVar(&bits, 0);
        EXPECT_EQ(sendAll(h).size(), 2u);
        EXPECT_EQ(h.get(10, "0", 2, 2).out, "05 06 07 08");
        EXPECT_EQ(h.get(9, "99", 1, 2).out, "99 99");  // the area before it is untouched
        EXPECT_EQ(h.get(1, "0", 8, 2).out, "01 01 00 00 00 00 00 00");
        EXPECT_EQ(h.get(0, "797", 3, 2).out, "00 00 00");
    }
}

// ---------------------------------------------------------------------------------------
// Writes queued for the controller (writeMode 2), seen in descriptor frames.

TEST(SetRegisterDataQueued, OneRequestPerBitWithMissingValuesAsZero) {
    Host h(accessSettings(0, 2));
    EXPECT_EQ(h.set(1, "5", bytes("01 00"), 3), 3);
    EXPECT_EQ(h.get(1, "5", 3).out, "00 00 00") << "stored before the frame was built";
    const std::vector<Sent> sent = sendAll(h);
    ASSERT_EQ(sent.size(), 3u);
    const char* data[] = {"01", "00", "00"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].var.area, 1);
        EXPECT_EQ(sent[i].var.address, 5 + i);
        EXPECT_EQ(sent[i].var.count, 1);
        EXPECT_EQ(hex(sent[i].var.data), data[i]);
        EXPECT_EQ(hex(sent[i].frame.mid(21, 1)), data[i]);
    }
    EXPECT_EQ(h.get(1, "5", 3).out, "01 00 00");
}

struct Chunking {
    int words;  // maxRequestWords
    const char* address;
    qint32 count;
    int values;  // value bytes handed over (1, 2, 3, ...)
    std::vector<std::vector<int>> want;  // (address, count, first value byte, real value bytes)
};

TEST(SetRegisterDataQueued, WordWritesAreCutIntoChunks) {
    const Chunking rows[] = {
        {29, "0", 60, 120, {{0, 29, 0, 58}, {29, 29, 58, 58}, {58, 2, 116, 4}}},
        {29, "0", 29, 58, {{0, 29, 0, 58}}},
        {29, "0", 58, 116, {{0, 29, 0, 58}, {29, 29, 58, 58}}},
        // Value bytes past the end of values are sent as 0.
        {29, "0", 60, 100, {{0, 29, 0, 58}, {29, 29, 58, 42}, {58, 2, 116, 0}}},
        {4, "10", 10, 20, {{10, 4, 0, 8}, {14, 4, 8, 8}, {18, 2, 16, 4}}},
        {1, "3", 2, 3, {{3, 1, 0, 2}, {4, 1, 2, 1}}},
        {100, "7", 1, 0, {{7, 1, 0, 0}}},
    };
    for (const Chunking& row : rows) {
        SCOPED_TRACE(testing::Message() << "W " << row.words << ", count " << row.count << ", "
                                        << row.values << " value bytes");
        Host h(accessSettings(0, 2, 1, row.words));
        const QByteArray values = ramp(row.values);
        EXPECT_EQ(h.set(12, row.address, values, row.count), qint32(row.want.size()));
        const std::vector<Sent> sent = sendAll(h);
        ASSERT_EQ(sent.size(), row.want.size());
        for (size_t k = 0; k < sent.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "chunk " << k);
            const std::vector<int>& w = row.want[k];
            QByteArray data(2 * w[1], '\0');
            for (int i = 0; i < w[3]; ++i) data[i] = values[w[2] + i];
            EXPECT_EQ(sent[k].var.area, 12);
            EXPECT_EQ(sent[k].var.address, w[0]);
            EXPECT_EQ(sent[k].var.count, w[1]);
            EXPECT_EQ(hex(sent[k].var.data), hex(data));
            EXPECT_EQ(hex(sent[k].frame.mid(21, data.size())), hex(data));
        }
    }
}

TEST(SetRegisterDataQueued, RecordsCarryTheCallersKeysAndTheSettings) {
    for (int addressed : {0, 1}) {
        SCOPED_TRACE(addressed ? "addressed model" : "fixed model");
        Host h(accessSettings(addressed, 2, 6));  // any descriptor format; the requests carry it
        PlcVar queued;
        queued.accessKind = 1;
        queued.devKind = checkKind;
        queued.area = 3;
        h.lib.AddListWriteVar(&queued, 1);
        EXPECT_EQ(h.set(15, "4", bytes("01 02"), 1, 9, "pump", 21, 22), 2)
            << "the result is the length of the write queue";
        const std::vector<Sent> sent = sendAll(h);
        ASSERT_EQ(sent.size(), 2u);
        const PlcVar& r = sent[1].var;
        EXPECT_EQ(r.varId, 21);
        EXPECT_EQ(r.groupId, 22);
        EXPECT_EQ(r.accessKind, 1);
        EXPECT_EQ(r.hostTagA, 6);
        EXPECT_EQ(r.devKind, checkKind);
        EXPECT_EQ(r.label, QStringLiteral("pump"));
        EXPECT_EQ(r.addressText, QStringLiteral("4"));
        EXPECT_EQ(r.station, addressed ? 9 : defaultStation);
        EXPECT_EQ(quint8(sent[1].frame[4]), addressed ? 9 : defaultStation);
        EXPECT_EQ(r.extParam1, 0);
        EXPECT_EQ(r.extParam2, 0);
    }
}

TEST(SetRegisterDataQueued, Refusals) {
    struct Row {
        const char* why;
        int area;
        const char* address;
        qint32 count;
        int words;
    };
    const Row rows[] = {
        {"bit area 0 cannot be written", 0, "0", 1, 29},
        {"word area 2 cannot be written", 2, "0", 1, 29},
        {"word area 9 cannot be written", 9, "0", 1, 29},
        {"no area 18", 18, "0", 1, 29},
        {"no area -1", -1, "0", 1, 29},
        {"count 0", 12, "0", 0, 29},
        {"negative count", 12, "0", -1, 29},
        {"bit count 0", 1, "0", 0, 29},
        {"negative start", 12, "-2", 2, 29},
        {"negative bit start", 1, "-1", 2, 29},
        {"W 0", 12, "0", 2, 0},
        {"W below 0", 17, "0", 2, -3},
        {"more words than a frame carries", 12, "0", 65536, 29},
        {"more bits than a frame carries", 1, "0", 65536, 29},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Host h(accessSettings(0, 2, 1, row.words));
        EXPECT_EQ(h.set(row.area, row.address, ramp(8), row.count), 0);
        EXPECT_TRUE(h.nothingQueued());
    }
}

TEST(SetRegisterDataQueued, BitWritesDoNotNeedMaxRequestWords) {
    Host h(accessSettings(0, 2, 1, 0));
    EXPECT_EQ(h.set(1, "0", bytes("01 01"), 2), 2);
    EXPECT_EQ(sendAll(h).size(), 2u);
    EXPECT_EQ(h.get(1, "0", 2).out, "01 01");
}

TEST(SetRegisterDataQueued, EveryWordAreaFromTenToSeventeen) {
    for (int area = 10; area <= 17; ++area) {
        SCOPED_TRACE(area);
        Host h(accessSettings(0, 2));
        EXPECT_EQ(h.set(area, "1", bytes("01 02"), 1), 1);
        ASSERT_EQ(sendAll(h).size(), 1u);
        EXPECT_EQ(h.get(area, "1", 1).out, "01 02");
    }
}

TEST(SetRegisterDataQueued, AddressesNeverWrapPastTheIntegerRange) {
    Host h(accessSettings(0, 2));
    const qint32 bits = h.set(1, "2147483645", ramp(10), 10);
    const qint32 words = h.set(12, "2147483600", ramp(200), 100);
    EXPECT_GE(bits, 1);
    EXPECT_GT(words, bits);
    const std::vector<Sent> sent = sendAll(h);
    EXPECT_EQ(qint32(sent.size()), words);
    for (const Sent& s : sent) EXPECT_GE(s.var.address, 2147483600);
}

// ---------------------------------------------------------------------------------------
// The road of one write in block frames: queued, built (and only then stored), sent, and
// acknowledged.

TEST(SetRegisterDataQueued, TwoWordsOfArea12InBlockFrames) {
    Host h(accessSettings(0, 2, 0, 2));
    EXPECT_EQ(h.set(12, "3", bytes("34 12 78 56"), 2, 0, "motor", 4, 5), 1);
    EXPECT_EQ(h.get(12, "3", 2).out, zeros(4)) << "stored before the frame was built";

    const PendingFrame* f = h.lib.ComCommunication();
    ASSERT_NE(f, nullptr);
    // Header, the first 58 bytes of area 12 with words 3 and 4 in place, checksum
    // 0x0A + 0x05 + 0x22 + 0x34 + 0x12 + 0x78 + 0x56 = 0x145, low byte first.
    QByteArray want = bytes("0A 05 00 22") + QByteArray(58, '\0') + bytes("45 01");
    want.replace(4 + 6, 4, bytes("34 12 78 56"));
    EXPECT_EQ(hex(f->frameBytes), hex(want));
    EXPECT_EQ(f->frameLength, 64);
    EXPECT_EQ(f->expectedReplyLength, 64);
    EXPECT_EQ(h.get(12, "3", 2).out, "34 12 78 56");

    const QByteArray good = reply();
    const PlcVar* r = h.lib.DataCom(&good, good.size());
    EXPECT_EQ(r->status, 1);
    EXPECT_EQ(r->area, 12);
    EXPECT_EQ(r->address, 3);
    EXPECT_EQ(r->count, 2);
    EXPECT_EQ(r->varId, 4);
    EXPECT_EQ(r->groupId, 5);
    EXPECT_EQ(r->accessKind, 1);
    EXPECT_EQ(r->label, QStringLiteral("motor"));
    EXPECT_EQ(hex(r->data), "34 12") << "the builder keeps the first word only";
    EXPECT_EQ(h.lib.ComCommunication(), nullptr);
    EXPECT_EQ(h.info.cycleDone, 1);

    // The next write carries the next sequence number and the slice as it now stands.
    EXPECT_EQ(h.set(12, "0", bytes("AA BB"), 1), 1);
    f = h.lib.ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(hex(f->frameBytes.left(14)), "0A 05 01 22 AA BB 00 00 00 00 34 12 78 56");
}

// A block frame carries the first 58 bytes of one area: words 0 to 28, bits 0 to 463. A
// queued write that reaches past them is refused whole, by SetRegisterData and by the
// checking path of AddListWriteVar: nothing is queued and the image keeps what it held.
// The raw append and descriptor frames, which name address and count, take it.
TEST(SetRegisterDataQueued, ABlockFrameNeverCarriesAWriteItCannotHold) {
    struct Row {
        const char* name;
        int frameFormat;   // 0 block frames
        bool viaAppend;    // AddListWriteVar (mode below) in place of SetRegisterData
        int mode;
        int area;
        const char* address;
        qint32 count;
        bool queued;
    };
    const Row rows[] = {
        {"word 28, the last in reach", 0, false, 0, 12, "28", 1, true},
        {"word 29", 0, false, 0, 12, "29", 1, false},
        {"word 50", 0, false, 0, 17, "50", 1, false},
        {"words 20 to 28", 0, false, 0, 12, "20", 9, true},
        {"words 20 to 29, whole or not at all", 0, false, 0, 12, "20", 10, false},
        {"bit 463", 0, false, 0, 1, "463", 1, true},
        {"bit 464", 0, false, 0, 1, "464", 1, false},
        {"bits 460 to 464, whole or not at all", 0, false, 0, 1, "460", 5, false},
        {"descriptor frames take word 50", 1, false, 0, 12, "50", 1, true},
        {"checked append of word 29", 0, true, 0, 12, "29", 1, false},
        {"checked append of a negative word", 0, true, 0, 12, "-1", 1, false},
        {"checked append of words 27 to 29", 0, true, 0, 12, "27", 3, false},
        {"checked append of word 28", 0, true, 0, 12, "28", 1, true},
        {"raw append of word 29", 0, true, 1, 12, "29", 1, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Host h(accessSettings(0, 2, r.frameFormat));
        QByteArray values;
        for (qint32 i = 0; i < r.count; ++i) values += r.area == 1 ? QByteArray(1, '\1') : bytes("34 12");
        const std::string before = h.get(r.area, r.address, r.count).out;
        qint32 result;
        if (r.viaAppend) {
            PlcVar w;
            w.accessKind = 1;
            w.area = r.area;
            w.address = QString::fromLatin1(r.address).toInt();
            w.count = r.count;
            w.data = values;
            result = h.lib.AddListWriteVar(&w, r.mode);
        } else {
            result = h.set(r.area, r.address, values, r.count);
        }
        EXPECT_EQ(result > 0, r.queued) << result;
        if (r.queued) continue;
        EXPECT_EQ(result, 0);
        EXPECT_EQ(h.lib.ComCommunication(), nullptr) << "nothing was queued";
        EXPECT_EQ(h.get(r.area, r.address, r.count).out, before) << "the image is untouched";
    }
}

// ---------------------------------------------------------------------------------------
// Null pointers and calls before the settings are known.

TEST(RegisterAccess, NullArgumentsAreRefusedOrEmpty) {
    Host h(accessSettings(0, 0));
    store(h, 2, "0", "01 02", 1);
    QString text = QStringLiteral("0");
    EXPECT_EQ(h.lib.GetRegisterData(nullptr, 2, &text, 0, nullptr, 1), 0);
    QByteArray out;
    EXPECT_EQ(h.lib.GetRegisterData(nullptr, 2, nullptr, 0, &out, 1), 1);
    EXPECT_EQ(hex(out), "01 02") << "no address text reads from address 0";

    QByteArray values = bytes("05 06");
    EXPECT_EQ(h.lib.SetRegisterData(nullptr, 2, nullptr, 0, &values, 1, 0, 0), 1);
    EXPECT_EQ(h.get(2, "0", 1).out, "05 06");
    // No values is refused: it is not an empty list of values, and queuing it would write
    // zeros that the host never gave.
    EXPECT_EQ(h.lib.SetRegisterData(nullptr, 2, &text, 0, nullptr, 1, 0, 0), 0);
    EXPECT_EQ(h.get(2, "0", 1).out, "05 06") << "no values store nothing";
    h.info.writeMode = 2;
    EXPECT_EQ(h.lib.SetRegisterData(nullptr, 12, nullptr, 0, nullptr, 2, 0, 0), 0);
    EXPECT_EQ(h.lib.SetRegisterData(nullptr, 1, nullptr, 0, nullptr, 1, 0, 0), 0);
    EXPECT_TRUE(sendAll(h).empty());

    // An empty list of values is still queued, its missing bytes sent as 0.
    QByteArray none;
    EXPECT_EQ(h.lib.SetRegisterData(nullptr, 12, nullptr, 0, &none, 2, 0, 0), 1);
    EXPECT_EQ(h.lib.SetRegisterData(nullptr, 1, nullptr, 0, &none, 1, 0, 0), 2);
    const std::vector<Sent> sent = sendAll(h);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].var.label.isEmpty());
    EXPECT_EQ(sent[0].var.address, 0);
    EXPECT_EQ(hex(sent[0].var.data), zeros(4));
    EXPECT_EQ(hex(sent[1].var.data), "00");
}

TEST(RegisterAccess, WithoutSettingsNothingIsReadOrWritten) {
    for (bool cleared : {false, true}) {
        SCOPED_TRACE(cleared ? "after SetComInfo(nullptr)" : "before SetComInfo");
        Library lib;
        ComInfo info;
        info.maxRequestWords = 29;
        info.writeMode = 2;
        info.frameFormat = 1;
        if (cleared) {
            lib.SetComInfo(&info);
            lib.SetComInfo(nullptr);
        }
        QString text = QStringLiteral("0"), label = QStringLiteral("x");
        QByteArray out("stale"), values = bytes("01 02");
        EXPECT_EQ(lib.GetRegisterData(nullptr, 2, &text, 0, &out, 1), 0);
        EXPECT_TRUE(out.isEmpty());
        EXPECT_EQ(lib.SetRegisterData(&label, 12, &text, 0, &values, 1, 0, 0), 0);
        info.writeMode = 0;
        EXPECT_EQ(lib.SetRegisterData(&label, 12, &text, 0, &values, 1, 0, 0), 0);

        lib.SetComInfo(&info);
        EXPECT_EQ(lib.ComCommunication(), nullptr) << "a write was queued";
        EXPECT_EQ(lib.GetRegisterData(nullptr, 12, &text, 0, &out, 1), 1);
        EXPECT_EQ(hex(out), "00 00") << "a value was stored";
    }
}

}  // namespace
