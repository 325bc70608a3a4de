// The simulator's core: answers to requests (a table of request hex), the framing of a byte
// stream, the fault switches, the register lines of presets and dumps, and the log's limit.
#include "sim_support.h"

#include <gtest/gtest.h>

using namespace kavsim;
using simtest::bytes;
using simtest::hex;

namespace {

// Station 1: area 12 word w holds 0x1100 + w, area 1 bit 10 is set, area 0 byte 0 is 0x5A.
Plant samplePlant() {
    // Three stations, so that a test can write to one and see that another kept its values. The
    // reference s points into the local p, so the filling has to be done before p is returned.
    Plant p({1, 2, 3});
    Station& s = *p.station(1);
    for (int w = 0; w < 100; ++w) s.setWord(12, w, quint16(0x1100 + w));
    // A read of area 1 from address 8 shows this bit as 0x04: bit 10 lies two places above the
    // start, and 1 << 2 is 4.
    s.setBit(1, 10, true);
    s.areas[0][0] = 0x5A;
    return p;
}

// A row with a reason must be refused with an empty reply. A row without one must give a 64-byte
// reply whose head, first data bytes and checksum are right.
TEST(Answer, RequestTable) {
    struct Row {
        const char* what;
        const char* request;
        const char* head;  // reply bytes 0-3
        const char* data;  // the first reply data bytes
        const char* reason;  // no reply: part of the reason
    };
    // In block requests the last two bytes are the sum of the first four, low byte first: 0A + 05
    // + FF + 17 is 0x0125, sent as 25 01. In the longer requests the first byte is the length
    // (0x16 is 22) and the last is the low byte of the sum of all before it. Their address has its
    // high byte first, so 03 1E is 798. A new row needs its length and sum worked out the same
    // way, or it is refused for its checksum instead of the reason under test.
    const Row rows[] = {
        {"block read area 12", "0A 05 07 12 28 00", "0A 05 07 12", "00 11 01 11 02 11", nullptr},
        {"block read area 0", "0A 05 00 30 3F 00", "0A 05 00 30", "5A 00", nullptr},
        {"block read area 17, seq 255", "0A 05 FF 17 25 01", "0A 05 FF 17", "00 00", nullptr},
        {"block checksum", "0A 05 07 12 29 00", nullptr, nullptr, "block checksum 0029, expected 0028"},
        {"block code without area", "0A 05 00 08 17 00", nullptr, nullptr, "unknown block area code 0x08"},
        {"words from address 3", "16 00 00 00 01 00 0C 00 00 00 03 00 02 00 00 00 00 00 00 00 00 28", "40 00 00 01",
         "03 11 04 11", nullptr},
        {"bits from address 8", "16 00 00 00 01 00 01 00 00 00 08 00 01 00 00 00 00 00 00 00 00 21", "40 00 00 01", "04 00",
         nullptr},
        {"words past the end read 0", "16 00 00 00 01 00 0C 00 00 00 62 00 02 00 00 00 00 00 00 00 00 87", "40 00 00 01",
         "62 11 63 11 00 00", nullptr},
        {"descriptor checksum", "16 00 00 00 01 00 0C 00 00 00 03 00 02 00 00 00 00 00 00 00 00 29", nullptr, nullptr,
         "descriptor checksum 0x29, expected 0x28"},
        {"missing station", "16 00 00 00 09 00 0C 00 00 00 00 00 01 00 00 00 00 00 00 00 00 2C", nullptr, nullptr,
         "no station 9"},
        {"access kind 2", "16 00 02 00 01 00 0C 00 00 00 00 00 01 00 00 00 00 00 00 00 00 26", nullptr, nullptr,
         "access kind 2 is neither read (0) nor write (1)"},
        {"area 20", "16 00 00 00 01 00 14 00 00 00 00 00 01 00 00 00 00 00 00 00 00 2C", nullptr, nullptr,
         "area 20 does not exist"},
        {"address 100 of a word area", "16 05 00 02 01 00 0C 00 00 00 64 00 0A FF FF FF FF 00 00 00 00 94", nullptr, nullptr,
         "address 100 lies outside area 12 (0 to 99)"},
        {"odd word data", "17 00 01 00 01 00 0C 00 00 00 00 00 01 00 00 00 00 00 00 00 00 01 27", nullptr, nullptr,
         "words take two bytes"},
        {"words past the end", "1A 00 01 00 01 00 0C 00 00 00 63 00 02 00 00 00 00 00 00 00 00 01 02 03 04 97", nullptr,
         nullptr, "write of 2 words at 99 runs past the end of area 12"},
        {"bits past the end", "19 00 01 00 02 00 00 00 00 03 1E 00 03 00 00 00 00 00 00 00 00 01 01 01 43", nullptr, nullptr,
         "write of 3 bits at 798 runs past the end of area 0"},
        {"word write", "1A 07 01 02 03 00 0B 00 00 00 05 00 02 00 00 00 00 00 00 00 00 12 34 56 78 4D", "40 07 01 03",
         "12 34 56 78 00 00", nullptr},
        {"bit write, 1 sets and 2 clears", "19 00 01 00 02 00 01 00 00 00 04 00 03 00 00 00 00 00 00 00 00 01 00 02 27",
         "40 00 01 02", "01 00", nullptr},
        {"byte 0x05 starts nothing", "05 01", nullptr, nullptr, "byte 0x05 starts no request"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh plant for each row keeps the write rows from changing what later rows read, so
        // rows can be added or reordered freely.
        Plant plant = samplePlant();
        const Answer a = answerRequest(plant, bytes(row.request));
        // The expected text may stand anywhere in the reason, so wording around it can change
        // without breaking the row.
        if (row.reason) {
            EXPECT_TRUE(a.reply.isEmpty());
            EXPECT_NE(a.reason.toStdString().find(row.reason), std::string::npos) << a.reason.toStdString();
            continue;
        }
        // The lines below index bytes up to 63, so a wrong size must end the test here. This also
        // skips the remaining rows.
        ASSERT_EQ(a.reply.size(), 64) << a.reason.toStdString();
        EXPECT_EQ(hex(a.reply.left(4)), row.head);
        const QByteArray data = bytes(row.data);
        // Only as many reply bytes are compared as the row gives. Both sides are hex text, so a
        // row must be spelled the way hex() writes it, in upper case with single spaces.
        EXPECT_EQ(hex(a.reply.mid(4, data.size())), row.data);
        // The sum covers the head and the 58 data bytes and is stored low byte first in bytes 62
        // and 63. At most it is 62 * 255 = 15810, so it cannot overflow 16 bits.
        const quint16 sum = byteSum(a.reply.constData(), 62);
        EXPECT_EQ(quint8(a.reply[62]), sum & 0xFF);
        EXPECT_EQ(quint8(a.reply[63]), sum >> 8);
    }
}

// The checksum adds eight bytes at a time: every length and offset, and bytes of 0xFF (the
// most that its lanes carry), give the plain byte sum.
TEST(Answer, ByteSumOfAnyLength) {
    QByteArray data(4200, '\xFF');
    // Every seventh byte gets a changing value, so that a sum which takes a wrong byte or skips
    // one does not pass merely because all bytes are equal.
    for (int i = 0; i < data.size(); i += 7) data[i] = char(i * 31);
    for (int offset : {0, 1, 5}) {
        // Each size up to 80 is tried, then steps of 97. As 97 is 12 * 8 + 1, each large step also
        // shifts the remainder after groups of eight by one, so long inputs end in different tails
        // too.
        for (int size = 0; size <= data.size() - offset; size += size < 80 ? 1 : 97) {
            quint32 plain = 0;
            for (int i = 0; i < size; ++i) plain += quint8(data[offset + i]);
            // The plain sum is kept in 32 bits and cut to 16 for the comparison, because the
            // longer inputs pass 65535: byteSum must wrap modulo 65536.
            ASSERT_EQ(byteSum(data.constData() + offset, size), quint16(plain)) << "offset " << offset << ", size " << size;
        }
    }
}

TEST(Answer, WritesLandInTheirStationAndArea) {
    Plant plant = samplePlant();
    ASSERT_FALSE(answerRequest(plant, bytes("1A 07 01 02 03 00 0B 00 00 00 05 00 02 00 00 00 00 00 00 00 00 12 34 56 78 4D")).reply.isEmpty());
    // Word data comes low byte first: the bytes 12 34 become 0x3412.
    EXPECT_EQ(plant.station(3)->word(11, 5), 0x3412);
    EXPECT_EQ(plant.station(3)->word(11, 6), 0x7856);
    // The same area and address in station 1 must stay 0, which shows that the write went by the
    // station number in the request.
    EXPECT_EQ(plant.station(1)->word(11, 5), 0);

    // A block write takes its whole 58-byte slice into the block station's area.
    QByteArray w = bytes("0A 05 03 22");
    // The four head bytes and these 58 make the 62 that the checksum covers; the two sum bytes
    // appended below bring the request to 64.
    for (int i = 0; i < 58; ++i) w.append(char(i + 1));
    const quint16 sum = byteSum(w.constData(), 62);
    w.append(char(sum & 0xFF)).append(char(sum >> 8));
    const Answer a = answerRequest(plant, w);
    ASSERT_EQ(a.reply.size(), 64) << a.reason.toStdString();
    EXPECT_EQ(a.reply.mid(4, 58), w.mid(4, 58));
    EXPECT_EQ(plant.station(1)->word(12, 0), 0x0201);
    // The slice holds 58 / 2 = 29 words, 0 to 28. The last takes bytes 57 and 58, which are 0x39
    // and 0x3A, and so reads 0x3A39.
    EXPECT_EQ(plant.station(1)->word(12, 28), 0x3A39);
    EXPECT_EQ(plant.station(1)->word(12, 29), 0x1100 + 29);  // beyond the slice: untouched
}

// NeedMore with length 0 means that the length cannot be told yet; with another length, the
// request's full size is known but bytes are still to come.
TEST(Framer, LengthFromTheFirstBytes) {
    struct Row {
        const char* stream;
        FrameProbe::Status status;
        int length;
    };
    // A block request shows its size only at the fourth byte: code 0x30 gives 6 bytes and 0x22
    // gives 64. For the others the first byte is the length, with 22 as the least, so 0x16 is
    // accepted and 0x15 is garbage. Bytes after a complete request do not count: seven bytes in
    // the buffer still give a length of 6.
    const Row rows[] = {
        {"", FrameProbe::NeedMore, 0},
        {"0A 05 00", FrameProbe::NeedMore, 0},
        {"0A 05 00 30 3F", FrameProbe::NeedMore, 6},
        {"0A 05 00 30 3F 00 0A", FrameProbe::Complete, 6},
        {"0A 05 00 22", FrameProbe::NeedMore, 64},
        {"0A 06", FrameProbe::Garbage, 0},
        {"0A 05 00 08", FrameProbe::Garbage, 0},
        {"16", FrameProbe::NeedMore, 22},
        {"FF", FrameProbe::NeedMore, 255},
        {"15", FrameProbe::Garbage, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stream);
        const QByteArray b = bytes(row.stream);
        const FrameProbe p = probeRequest(b.constData(), b.size());
        EXPECT_EQ(p.status, row.status);
        // The length is left unchecked for garbage, so callers should not rely on it there.
        if (row.status != FrameProbe::Garbage) {
            EXPECT_EQ(p.length, row.length);
        }
    }
}

TEST(Framer, StreamInPiecesWithGarbageInFront) {
    Simulator sim({1});
    QStringList log;
    // The lambda holds a reference to the local list, which therefore has to live as long as the
    // simulator may log.
    sim.setLog([&](const QString& l) { log << l; });
    StreamSession session(sim);
    const QByteArray stream = bytes("01 02") + bytes("0A 05 07 12 28 00") +
                              bytes("16 00 00 00 01 00 0C 00 00 00 03 00 02 00 00 00 00 00 00 00 00 28");
    QVector<Delivery> replies;
    // Feeding single bytes makes the session hold a partial request between calls; each reply can
    // come only with the last byte of its request, the 6th and the 22nd.
    for (char c : stream) replies += session.feed(QByteArray(1, c));
    ASSERT_EQ(replies.size(), 2);
    EXPECT_EQ(hex(replies[0].bytes.left(4)), "0A 05 07 12");
    EXPECT_EQ(hex(replies[1].bytes.left(4)), "40 00 00 01");
    ASSERT_EQ(log.size(), 2);  // one line for each skipped byte, fed one at a time
    EXPECT_TRUE(log[0].startsWith(QStringLiteral("skipped 1 byte(s) that start no request: byte 0x01"))) << log[0].toStdString();

    // An incomplete request is given up after a silence, and the stream starts afresh.
    log.clear();
    // Three bytes of a 22-byte request: no reply is due and the bytes stay pending.
    EXPECT_TRUE(session.feed(bytes("16 00 00")).isEmpty());
    EXPECT_EQ(session.pendingBytes(), 3);
    session.dropPartial(50);
    EXPECT_EQ(session.pendingBytes(), 0);
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].contains(QStringLiteral("incomplete request"))) << log[0].toStdString();
    // Had the three old bytes stayed, these six would have been taken as more of the 22-byte
    // request and no reply would come. One reply proves the clean restart.
    EXPECT_EQ(session.feed(bytes("0A 05 00 30 3F 00")).size(), 1);
}

QByteArray sampleReply() { return sealReply(bytes("0A 05 00 30"), bytes("01 02 03 04")); }

// What the faults that need more than the reply get: a previous reply and another reply.
ReplyContext sampleContext() {
    ReplyContext c;
    // The sequence byte 09 and data 77 differ from sampleReply(), so a stale reply can be told
    // from the current one.
    c.previous = sealReply(bytes("0A 05 09 12"), bytes("77"));
    // The argument is ignored and the same bytes always come back, which lets a test call other()
    // itself to get the expected reply.
    c.other = [](quint64) { return sealReply(bytes("0A 05 00 13"), bytes("66")); };
    return c;
}

TEST(Faults, SameSeedSameFaults) {
    FaultRates r;
    // Nine rates of 0.1 add up to 0.9 and leave a tenth of the replies without a fault.
    r.drop = r.corrupt = r.truncate = r.late = r.split = r.stale = r.duplicate = r.echo = r.other = 0.1;
    const ReplyContext context = sampleContext();
    auto run = [&](quint64 seed) {
        r.seed = seed;
        // Each run builds its own plan, so its choices start again from the seed. A shared plan
        // would carry on where the last run stopped and the two runs with seed 7 would differ.
        FaultPlan plan(r);
        QVector<QByteArray> out;
        for (int i = 0; i < 300; ++i) {
            const Delivery d = plan.deliver(sampleReply(), context);
            // Fault, bytes, delay and number of pieces are packed into one array, so that
            // comparing two runs is a single comparison of lists.
            out << QByteArray(1, char(d.fault)) + d.bytes + QByteArray::number(d.delayMs) + QByteArray::number(d.pieces.size());
        }
        return out;
    };
    EXPECT_EQ(run(7), run(7));
    EXPECT_NE(run(7), run(8));
}

// The switches added after the first five leave the choices of those five as they were: the
// same seed gives the same faults, at the same replies.
TEST(Faults, NewSwitchesAtZeroChangeNothing) {
    FaultRates old;
    old.drop = 0.2;
    old.split = 0.2;
    old.seed = 3;
    FaultRates withNew = old;
    withNew.stale = withNew.duplicate = withNew.echo = withNew.other = 0;
    FaultPlan a(old), b(withNew);
    for (int i = 0; i < 200; ++i) {
        // Only the second plan gets a context, so the test also shows that having replies to send
        // instead does not shift the choices.
        const Delivery x = a.deliver(sampleReply()), y = b.deliver(sampleReply(), sampleContext());
        ASSERT_EQ(x.fault, y.fault);
        ASSERT_EQ(x.pieces, y.pieces);
    }
}

TEST(Faults, EachFaultAtItsRateAndOfItsKind) {
    FaultRates r;
    r.drop = r.corrupt = r.truncate = r.late = r.split = r.stale = r.duplicate = r.echo = r.other = 0.1;
    r.lateMs = 123;
    r.splitGapMs = 4;
    FaultPlan plan(r);
    const ReplyContext context = sampleContext();
    const QByteArray good = sampleReply();
    // The index is the fault's own value and None has a slot too, which is why the loop at the end
    // expects 0.1 there as well.
    int count[FaultKinds] = {};
    const int n = 30000;
    for (int i = 0; i < n; ++i) {
        const Delivery d = plan.deliver(good, context);
        ++count[d.fault];
        int total = 0;
        for (int p : d.pieces) total += p;
        switch (d.fault) {
        case Delivery::None: ASSERT_EQ(d.bytes, good); break;
        case Delivery::Drop: ASSERT_TRUE(d.bytes.isEmpty()); break;
        // Exactly one byte may differ, and the length must stay 64.
        case Delivery::Corrupt: {
            int differ = 0;
            for (int k = 0; k < 64; ++k) differ += d.bytes[k] != good[k];
            ASSERT_EQ(differ, 1);
            break;
        }
        // From 1 to 63 bytes: an empty reply would be a drop and 64 bytes would be the whole
        // reply.
        case Delivery::Truncate:
            ASSERT_GE(d.bytes.size(), 1);
            ASSERT_LE(d.bytes.size(), 63);
            ASSERT_TRUE(good.startsWith(d.bytes));
            break;
        case Delivery::Late: ASSERT_EQ(d.delayMs, 123); break;
        case Delivery::Split:
            ASSERT_EQ(d.bytes, good);
            ASSERT_GE(d.pieces.size(), 2);
            ASSERT_LE(d.pieces.size(), 4);
            ASSERT_EQ(d.gapMs, 4);
            for (int p : d.pieces) ASSERT_GE(p, 1);
            break;
        // The old reply comes in front and the right one follows in the same delivery, so a reader
        // has to get past the first 64 bytes.
        case Delivery::Stale: ASSERT_EQ(d.bytes, context.previous + good); break;
        case Delivery::Duplicate: ASSERT_EQ(d.bytes, good + good); break;
        // The checksum is good and the data unchanged, so only the head gives this fault away.
        // Comparing the two flags with NE demands that exactly one of sequence and area code is
        // wrong, not both and not neither.
        case Delivery::Echo: {
            ASSERT_TRUE(simtest::checksumGood(d.bytes));
            ASSERT_EQ(d.bytes.mid(4, 58), good.mid(4, 58));
            const bool sequence = d.bytes[kavrel::wire::block::sequenceByte] != good[kavrel::wire::block::sequenceByte];
            const bool code = d.bytes[kavrel::wire::block::areaCodeByte] != good[kavrel::wire::block::areaCodeByte];
            ASSERT_NE(sequence, code);
            ASSERT_EQ(d.bytes.left(2), good.left(2));
            break;
        }
        case Delivery::Other: ASSERT_EQ(d.bytes, context.other(0)); break;
        }
        // The pieces must account for each byte sent, whatever the fault. A dropped reply has no
        // bytes to divide and is left out.
        if (!d.bytes.isEmpty()) {
            ASSERT_EQ(total, d.bytes.size());
        }
    }
    // With 30000 replies the standard deviation of a rate of 0.1 is about 0.0017, so a margin of
    // 0.015 catches a wrong rate without failing by chance.
    for (int f = 0; f < FaultKinds; ++f) EXPECT_NEAR(double(count[f]) / n, 0.1, 0.015) << faultName(Delivery::Fault(f));
}

// Without a previous reply or another reply to send, stale and other send the reply itself.
TEST(Faults, StaleAndOtherWithNothingToSendInstead) {
    FaultRates r;
    // The two rates add up to 1, so each reply draws one of these faults. The delivery must then
    // report None, since nothing wrong was sent.
    r.stale = 0.5;
    r.other = 0.5;
    FaultPlan plan(r);
    for (int i = 0; i < 20; ++i) {
        const Delivery d = plan.deliver(sampleReply());
        EXPECT_EQ(d.fault, Delivery::None);
        EXPECT_EQ(d.bytes, sampleReply());
    }
}

TEST(Faults, SwitchText) {
    FaultRates r;
    QString error;
    // The text also covers the loose forms that are accepted: a space after a comma, a comma at
    // the end and a seed in hex, where 0x10 is 16.
    ASSERT_TRUE(parseFaultSwitches(QStringLiteral("drop=0.1, late=0.2,late-ms=300,gap-ms=2,seed=0x10,stale=0.05,"
                                                  "duplicate=0.04,echo=0.03,other=0.02,"),
                                   &r, &error))
        << error.toStdString();
    EXPECT_DOUBLE_EQ(r.drop, 0.1);
    EXPECT_DOUBLE_EQ(r.late, 0.2);
    EXPECT_EQ(r.lateMs, 300);
    EXPECT_EQ(r.splitGapMs, 2);
    EXPECT_EQ(r.seed, 16u);
    EXPECT_DOUBLE_EQ(r.stale, 0.05);
    EXPECT_DOUBLE_EQ(r.duplicate, 0.04);
    EXPECT_DOUBLE_EQ(r.echo, 0.03);
    EXPECT_DOUBLE_EQ(r.other, 0.02);
    // The texts are parsed into the r that already holds rates from above, yet 0.6 and 0.6 must
    // add up to 1.2: rates from an earlier text do not count. The nan row matters because a NaN is
    // neither below 0 nor above 1, so a check for those two alone would let it pass.
    const std::pair<const char*, const char*> bad[] = {
        {"drop", "the rate of drop must lie from 0 to 1, not ''"},
        {"echo=", "the rate of echo must lie from 0 to 1, not ''"},
        {"stale=nan", "the rate of stale must lie from 0 to 1, not 'nan'"},
        {"other=inf", "the rate of other must lie from 0 to 1, not 'inf'"},
        {"duplicate=-0.1", "the rate of duplicate must lie from 0 to 1, not '-0.1'"},
        {"bogus=1", "unknown fault switch 'bogus' (drop, corrupt, truncate, late, split, stale, duplicate, echo, other, "},
        {"=1", "unknown fault switch ''"},
        {"drop=0.6,corrupt=0.6", "the fault rates add up to 1.2, more than 1"},
        {"late-ms=-1", "late-ms takes a number of milliseconds from 0 to 600000, not '-1'"},
        {"gap-ms=600001", "gap-ms takes a number of milliseconds from 0 to 600000, not '600001'"},
        {"seed=-3", "seed takes a number from 0 to 18446744073709551615, not '-3'"},
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(parseFaultSwitches(QLatin1String(b.first), &r, &error)) << b.first;
        // rfind from position 0 tests for a prefix, so a message may go on after the expected
        // text, as the list of switches does for bogus.
        EXPECT_EQ(error.toStdString().rfind(b.second, 0), 0u) << error.toStdString();
    }
}

TEST(Registers, LinesOfPresetsAndDumps) {
    const Plant plant({1, 2});
    struct Row {
        const char* line;
        int result;
        RegisterValue value;
    };
    // Result 1 means that the line gave a value, and 0 that it had none, being blank or only a
    // comment. Decimal and hex values, tabs, a comment after the value and a CR LF ending are all
    // accepted.
    const Row rows[] = {
        {"1 12 0 4660", 1, {1, 12, 0, 4660}},
        {"  2\t17 99 0xFFFF # the last word\r\n", 1, {2, 17, 99, 0xFFFF}},
        {"1 0 799 1", 1, {1, 0, 799, 1}},
        {"1 1 0 0", 1, {1, 1, 0, 0}},
        {"# only a comment", 0, {}},
        {"   \n", 0, {}},
        {"", 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        RegisterValue v;
        QString error;
        ASSERT_EQ(parseRegisterLine(QByteArray(row.line), plant, &v, &error), row.result) << error.toStdString();
        // With result 0 there is no value to compare.
        if (row.result == 1) {
            EXPECT_EQ(v.station, row.value.station);
            EXPECT_EQ(v.area, row.value.area);
            EXPECT_EQ(v.address, row.value.address);
            EXPECT_EQ(v.value, row.value.value);
        }
    }
}

// Every register in the dump, and a dump read back line by line gives the same plant.
TEST(Registers, DumpReadsBackIntoTheSamePlant) {
    Plant plant({1, 4});
    // 0xBEEF is 48879, the decimal form expected in the dump.
    plant.station(4)->setWord(12, 7, 0xBEEF);
    plant.station(1)->setBit(1, 799, true);
    const QByteArray text = dumpRegisters(plant);
    EXPECT_TRUE(text.startsWith("# kavrel-sim registers: station area address value\n"));
    EXPECT_TRUE(text.contains("\n4 12 7 48879\n"));
    EXPECT_TRUE(text.contains("\n1 1 799 1\n"));
    EXPECT_TRUE(text.contains("\n4 2 2 4\n"));  // the station's number

    // The plant must have the same station numbers as the dumped one, as lines are parsed against
    // it.
    Plant back({1, 4});
    int values = 0;
    for (const QByteArray& line : text.split('\n')) {
        RegisterValue v;
        QString error;
        const int got = parseRegisterLine(line, back, &v, &error);
        ASSERT_GE(got, 0) << error.toStdString();
        // Comment and blank lines, such as the header, give 0 and are neither applied nor counted.
        if (got) applyRegister(back, v), ++values;
    }
    // Two stations, each with 2 bit areas and 16 word areas. The count catches registers missing
    // from the dump, which comparing the two dumps alone would not show.
    EXPECT_EQ(values, 2 * (2 * BitAreaBits + 16 * WordAreaWords));
    EXPECT_EQ(dumpRegisters(back), text);
}

TEST(LogLimit, BurstThenRateWithACount) {
    LogLimiter limiter(3, 10);  // three at once, then one every 100 ms
    int allowed = 0;
    // All ten calls carry the same time, so nothing refills between them: three pass and seven are
    // suppressed.
    for (int i = 0; i < 10; ++i) allowed += limiter.allow(1000);
    EXPECT_EQ(allowed, 3);
    EXPECT_FALSE(limiter.allow(1050));
    EXPECT_TRUE(limiter.allow(1100));
    // Seven from the burst and one at 1050, when only half of the 100 ms had passed. Taking the
    // count also clears it, so the next call gives 0.
    EXPECT_EQ(limiter.takeSuppressed(), 8);
    EXPECT_EQ(limiter.takeSuppressed(), 0);
    // A long quiet time refills no more than the burst.
    allowed = 0;
    for (int i = 0; i < 10; ++i) allowed += limiter.allow(60000);
    EXPECT_EQ(allowed, 3);
    // The total is not cleared by takeSuppressed(): 8 from before and 7 of the last ten calls make
    // 15.
    EXPECT_EQ(limiter.suppressedTotal(), 15);
    // A clock that goes back does not hand out lines.
    EXPECT_FALSE(limiter.allow(10));
}

}  // namespace
