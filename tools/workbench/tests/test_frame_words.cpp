// Frames in words: the frames of the shared table of literal hex, tables of frames named by
// their bytes with what the frame log says of them, and every frame cut short.
#include "frame_words.h"
#include "support/frame_table.h"
#include "support/hex.h"

#include <QtTest/QtTest>

namespace {

// "0A 05 00 30", with "00*56" for 56 bytes 00.
QByteArray hex(const char* text) {
    // The length goes in explicitly because frames are full of 00 bytes, and a constructor without
    // it would stop at the first one. The bytes are copied, so the result outlives b.
    const testhex::Bytes b = testhex::bytes(text);
    return QByteArray(reinterpret_cast<const char*>(b.data()), int(b.size()));
}

// A 64-byte reply: the head, the 58 data bytes, the 16-bit sum of bytes 0-61, low byte first.
QByteArray reply(const QByteArray& head, const QByteArray& data) {
    // Zero fill lets a caller give only the bytes that matter: a short head or data leaves 00
    // behind it, and bytes past 4 and 58 are dropped.
    QByteArray r(64, '\0');
    for (int i = 0; i < 4 && i < head.size(); ++i) r[i] = head[i];
    for (int i = 0; i < 58 && i < data.size(); ++i) r[4 + i] = data[i];
    // The cast to quint8 keeps bytes from 80 up positive where char is signed. Head 0A 05 00 30
    // with words 1 and 2 sums to 3F + 1 + 2 = 42, stored as 42 00. The largest sum, 62 * 255 =
    // 15810, fits the two bytes.
    int sum = 0;
    for (int i = 0; i < 62; ++i) sum += quint8(r[i]);
    r[62] = char(sum & 0xFF);
    r[63] = char((sum >> 8) & 0xFF);
    return r;
}

// Packs 16-bit words low byte first, as the reply data holds them: 7 becomes 07 00. Bits above the
// 16th are lost.
QByteArray words(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(char(v & 0xFF)).append(char(v >> 8));
    return out;
}

}  // namespace

// The _data slots fill tables that QtTest feeds row by row to the slot of the same name. The texts
// are compared whole there, so a change in the wording of the frame log has to be made in these
// rows too.
class FrameWordsTest : public QObject {
    Q_OBJECT
private slots:
    void framesOfTheTable();
    void requests_data();
    void requests();
    void replies_data();
    void replies();
    void framesCutShort();
};

// Every request the driver makes reads back whole, as the values it was made from.
void FrameWordsTest::framesOfTheTable() {
    for (const testhost::FrameRow& row : testhost::frameRows) {
        const QByteArray frame = hex(row.frame);
        const kwb::FrameWords w =
            kwb::describeRequest(frame, row.descriptor ? kavrel::frameFormatDescriptor : kavrel::frameFormatBlock);
        QVERIFY2(w.problem.isEmpty(), qPrintable(w.text));
        QVERIFY2(w.checksumGood, row.name);
        // A descriptor frame reads or writes by its access kind.
        const bool write = row.descriptor ? quint8(row.accessKind) == kavrel::accessWrite : row.write;
        // Only the start of the text is compared, since the rest differs by row; the numbers are
        // checked below through the fields of w.
        QVERIFY2(w.text.startsWith(QStringLiteral("%1 %2").arg(row.descriptor ? "descriptor" : "block", write ? "write" : "read")),
                 qPrintable(w.text));
        QCOMPARE(w.operation, write ? int(kavrel::accessWrite) : int(kavrel::accessRead));
        // A block frame carries an area and a sequence but no address, which is reported as -1.
        // The descriptor fields further down do not apply to it.
        if (!row.descriptor) {
            QCOMPARE(w.area, row.area);
            QCOMPARE(w.sequence, row.sequence);
            QCOMPARE(w.address, qint64(-1));
            continue;
        }
        QCOMPARE(w.varId, int(quint8(row.varId)));
        QCOMPARE(w.station, int(quint8(row.station)));
        QCOMPARE(w.area, int(quint16(row.area)));
        QCOMPARE(w.address, qint64(row.address));
        QCOMPARE(w.count, int(quint16(row.count)));
    }
}

// Values must be streamed in the order and type of the columns. The format travels as int, which
// QtTest can store without a meta-type declaration, and requests() casts it back.
void FrameWordsTest::requests_data() {
    QTest::addColumn<int>("format");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("checksumGood");

    const int block = kavrel::frameFormatBlock, descriptor = kavrel::frameFormatDescriptor;
    QTest::newRow("0A 05 FF 17 25 01") << block << hex("0A 05 FF 17 25 01") << "block read, area 17, seq 255" << true;
    QTest::newRow("block write") << block << hex("0A 05 07 22 00*4 34 12 00*52 7E 00") << "block write, area 12, seq 7" << true;
    // The checksum is read low byte first, so 3F 01 is 013f, while 0A + 05 + 00 + 30 gives 003f.
    QTest::newRow("checksum off by one") << block << hex("0A 05 00 30 3F 01")
                                         << "block read, area 0, seq 0, block checksum 013f, expected 003f" << false;
    // The sum is right (0F + 99 = A8), so the flag stays true: checksumGood speaks for the
    // checksum alone, not for the frame.
    QTest::newRow("unknown area code") << block << hex("0A 05 00 99 A8 00")
                                       << "block request, seq 0, unknown block area code 0x99" << true;
    QTest::newRow("5 bytes") << block << hex("0A 05 00 30 3F")
                             << "block read, area 0, seq 0, block frame of 5 bytes, code 0x30 needs 6" << false;
    // Without the fourth byte, the code, neither the direction nor the area is known, so the text
    // says just "request".
    QTest::newRow("3 bytes") << block << hex("0A 05 00") << "block request, seq 0, block frame too short or without 0A 05"
                             << false;
    // Again a good sum (0F + 22 = 31) beside another problem: the code asks for a write, whose
    // frame is 64 bytes long.
    QTest::newRow("write code in a 6-byte frame") << block << hex("0A 05 00 22 31 00")
                                                  << "block write, area 12, seq 0, block frame of 6 bytes, code 0x22 needs 64"
                                                  << true;
    // The first byte is 16 instead of 0A, yet the sequence and code bytes are still put into words
    // ahead of the problem.
    QTest::newRow("a descriptor frame on a block link")
        << block << hex("16 05 00 02 01 00 0C 00 00 00 64 00 0A FF FF FF FF 00 00 00 00 94")
        << "block read, area 4, seq 0, block frame too short or without 0A 05" << false;

    // Two byte orders meet here. The header fields are high byte first (00 00 00 05 is address 5),
    // the data words low byte first: 12 34 is 0x3412 = 13330. The last byte is the low byte of the
    // sum of those before it, 0x14D giving 4D.
    QTest::newRow("descriptor word write")
        << descriptor << hex("1A 07 01 02 03 00 0B 00 00 00 05 00 02 00 00 00 00 00 00 00 00 12 34 56 78 4D")
        << "descriptor write, station 3 area 11 address 5 count 2, varId 7, 4 data bytes, values 13330 30806" << true;
    // Bits take one data byte each, so count 3 comes with 3 bytes, where 2 words took 4.
    QTest::newRow("descriptor bit write")
        << descriptor << hex("19 00 01 00 01 00 01 00 00 00 03 00 03 00 00 00 00 00 00 00 00 01 00 01 24")
        << "descriptor write, station 1 area 1 address 3 count 3, varId 0, 3 data bytes, values 1 0 1" << true;
    // The last byte is raised from 94 to 95 along with the length byte, so that the length is the
    // only thing wrong.
    QTest::newRow("descriptor length byte wrong")
        << descriptor << hex("17 05 00 02 01 00 0C 00 00 00 64 00 0A FF FF FF FF 00 00 00 00 95")
        << "descriptor read, station 1 area 12 address 100 count 10, varId 5, descriptor frame of 22 bytes, its length byte says 23"
        << true;
    QTest::newRow("descriptor checksum wrong")
        << descriptor << hex("16 05 00 02 01 00 0C 00 00 00 64 00 0A FF FF FF FF 00 00 00 00 00")
        << "descriptor read, station 1 area 12 address 100 count 10, varId 5, descriptor checksum 0x00, expected 0x94" << false;
    // The 21 bytes in front of the checksum hold all the fields, so they are still shown; with one
    // byte less, in the next row, none are.
    QTest::newRow("descriptor without its checksum byte")
        << descriptor << hex("16 05 00 02 01 00 0C 00 00 00 64 00 0A FF FF FF FF 00 00 00 00")
        << "descriptor read, station 1 area 12 address 100 count 10, varId 5, descriptor frame of 21 bytes, its length byte says 22"
        << false;
    QTest::newRow("descriptor of 20 bytes") << descriptor << hex("16 05 00 02 01 00 0C 00 00 00 64 00 0A FF FF FF FF 00 00 00")
                                            << "descriptor request, descriptor frame of 20 bytes, its length byte says 22" << false;
    QTest::newRow("descriptor access kind 2")
        << descriptor << hex("16 00 02 00 01 00 0C 00 00 00 00 00 01 00 00 00 00 00 00 00 00 26")
        << "descriptor access kind 2, station 1 area 12 address 0 count 1, varId 0, access kind 2 is neither read (0) nor write (1)"
        << true;
    QTest::newRow("empty") << descriptor << QByteArray() << "descriptor request, empty request" << false;
}

void FrameWordsTest::requests() {
    QFETCH(int, format);
    QFETCH(QByteArray, frame);
    QFETCH(QString, text);
    QFETCH(bool, checksumGood);
    const kwb::FrameWords w = kwb::describeRequest(frame, kavrel::FrameFormat(format));
    QCOMPARE(w.text, text);
    QCOMPARE(w.checksumGood, checksumGood);
    // Holds for broken and empty frames as well: the flag tells which way a frame went, not
    // whether it is good.
    QVERIFY(w.request);
}

// The span columns name the elements that were asked for; the text shows these out of all that the
// reply carries. 58 data bytes are 29 words or 464 bits, hence "words 0-28" and "bits 0-463".
void FrameWordsTest::replies_data() {
    QTest::addColumn<int>("format");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("spanArea");
    QTest::addColumn<int>("spanAddress");
    QTest::addColumn<int>("spanCount");
    QTest::addColumn<QString>("text");

    const int block = kavrel::frameFormatBlock, descriptor = kavrel::frameFormatDescriptor;
    const QByteArray read12 = hex("0A 05 03 12 24 00");
    QTest::newRow("no reply") << block << read12 << QByteArray() << 12 << 0 << 1 << "reply to read, no reply";
    QTest::newRow("63 bytes") << block << read12 << reply(read12.left(4), {}).left(63) << 12 << 0 << 1
                              << "reply to read, 63 bytes, 64 expected";
    QTest::newRow("block read, one word") << block << read12 << reply(read12.left(4), words({5, 7, 9})) << 12 << 1 << 1
                                          << "reply to read, words 0-28 of area 12, word 1 = 7";
    QTest::newRow("block read, three words") << block << read12 << reply(read12.left(4), words({5, 7, 9})) << 12 << 0 << 3
                                             << "reply to read, words 0-28 of area 12, words 0-2 = 5 7 9";
    // Ten words are asked for, but the text stops after eight values and marks the rest with an
    // ellipsis.
    QTest::newRow("block read, many words cut") << block << read12 << reply(read12.left(4), words({1, 2, 3, 4, 5, 6, 7, 8, 9}))
                                                << 12 << 0 << 10 << "reply to read, words 0-28 of area 12, words 0-9 = 1 2 3 4 5 6 7 8 …";
    // Sequence 04 answers request 03. The mismatch is reported, and the value is still shown.
    QTest::newRow("block header not echoed") << block << read12 << reply(hex("0A 05 04 12"), words({5})) << 12 << 0 << 1
                                             << "reply to read, header 0A 05 04 12 does not echo the request, words 0-28 of area 12, word 0 = 5";
    // The byte is changed after reply() has stored the sum, which therefore no longer fits. Such a
    // reply gets no values in its text.
    QByteArray corrupt = reply(read12.left(4), words({5}));
    corrupt[10] = char(0x55);
    QTest::newRow("checksum wrong") << block << read12 << corrupt << 12 << 0 << 1 << "reply to read, checksum wrong";
    const QByteArray read0 = hex("0A 05 00 30 3F 00");
    // Bits count from the lowest of each byte: bits 8-15 are the second data byte, and 05 reads 1
    // 0 1 0 0 0 0 0.
    QTest::newRow("bits 8-15") << block << read0 << reply(read0.left(4), hex("00 05")) << 0 << 8 << 8
                               << "reply to read, bits 0-463 of area 0, bits 8-15 = 1 0 1 0 0 0 0 0";

    const QByteArray dread = hex("16 05 00 02 01 00 0C 00 00 00 64 00 0A FF FF FF FF 00 00 00 00 94");
    // The data starts at the address in the request, 100, so address 101 is the second word, 12.
    QTest::newRow("descriptor reply from address 100")
        << descriptor << dread << reply(hex("40 05 00 01"), words({11, 12, 13})) << 12 << 101 << 2
        << "reply to read, words 100-128 of station 1 area 12, words 101-102 = 12 13";
    QTest::newRow("descriptor reply for another station")
        << descriptor << dread << reply(hex("40 05 00 02"), words({11})) << 12 << 100 << 1
        << "reply to read, header 40 05 00 02 does not echo the request, words 100-128 of station 1 area 12, word 100 = 11";
    // With no request there is no direction, start address or header to compare with, so only
    // "reply" is left.
    QTest::newRow("reply without its request") << descriptor << QByteArray() << reply(hex("40 05 00 01"), words({11})) << -1 << 0
                                               << 0 << "reply";
}

void FrameWordsTest::replies() {
    QFETCH(int, format);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    QFETCH(int, spanArea);
    QFETCH(int, spanAddress);
    QFETCH(int, spanCount);
    QFETCH(QString, text);
    kwb::Span span;
    span.area = spanArea;
    // The descriptor requests in the table are for station 1 too; the texts of block replies name
    // no station.
    span.station = 1;
    span.address = spanAddress;
    span.count = spanCount;
    const kwb::FrameWords w = kwb::describeReply(reply, request, kavrel::FrameFormat(format), kavrel::replyLength, span);
    QCOMPARE(w.text, text);
    QVERIFY(!w.request);
}

// A frame cut anywhere, read in either format, as a request and as the request of a reply,
// says what is wrong with it and reads nothing past its end.
void FrameWordsTest::framesCutShort() {
    // An intact reply, so that only the request is damaged in the calls below.
    const QByteArray answer = reply(hex("0A 05 00 30"), words({1, 2}));
    for (const testhost::FrameRow& row : testhost::frameRows) {
        const QByteArray frame = hex(row.frame);
        // Stops one short of the full length, because a whole frame has no problem to report in
        // its own format.
        for (int n = 0; n < frame.size(); ++n) {
            // A copy of exactly n bytes, so that a read past its end is one past the allocation.
            const QByteArray cut(frame.constData(), n);
            for (kavrel::FrameFormat format : {kavrel::frameFormatBlock, kavrel::frameFormatDescriptor}) {
                const kwb::FrameWords w = kwb::describeRequest(cut, format);
                // The problem has to close the text, after whatever fields could still be read.
                QVERIFY2(!w.problem.isEmpty() && w.text.endsWith(w.problem), qPrintable(w.text));
                kwb::Span span;
                span.area = row.area;
                span.address = row.address;
                // As words this is far more than the 29 a reply holds, so the end of the reply is
                // put to the test as well.
                span.count = 100;
                QVERIFY(!kwb::describeReply(answer, cut, format, kavrel::replyLength, span).text.isEmpty());
            }
        }
    }
}

// No application object is created; the slots here call plain functions and need no event loop.
QTEST_APPLESS_MAIN(FrameWordsTest)
#include "test_frame_words.moc"
