// Frames in words: tables of frames, named by their bytes, and what the frame log says of them.
#include "frame_words.h"

#include <QtTest/QtTest>

namespace {

QByteArray hex(const char* text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }

// A 64-byte reply: the head, the 58 data bytes, the 16-bit sum of bytes 0-61, low byte first.
QByteArray reply(const QByteArray& head, const QByteArray& data) {
    QByteArray r(64, '\0');
    for (int i = 0; i < 4 && i < head.size(); ++i) r[i] = head[i];
    for (int i = 0; i < 58 && i < data.size(); ++i) r[4 + i] = data[i];
    int sum = 0;
    for (int i = 0; i < 62; ++i) sum += quint8(r[i]);
    r[62] = char(sum & 0xFF);
    r[63] = char((sum >> 8) & 0xFF);
    return r;
}

QByteArray words(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(char(v & 0xFF)).append(char(v >> 8));
    return out;
}

QByteArray blockWrite(int seq, int code, const QByteArray& payload) {
    QByteArray f = reply(QByteArray::fromHex("0A0500") + char(code), payload);
    f[2] = char(seq);
    int sum = 0;
    for (int i = 0; i < 62; ++i) sum += quint8(f[i]);
    f[62] = char(sum & 0xFF);
    f[63] = char(sum >> 8);
    return f;
}

}  // namespace

class FrameWordsTest : public QObject {
    Q_OBJECT
private slots:
    void requests_data();
    void requests();
    void replies_data();
    void replies();
    void areaCodes();
};

void FrameWordsTest::requests_data() {
    QTest::addColumn<int>("format");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("checksumGood");

    const int block = kavrel::frameFormatBlock, descriptor = kavrel::frameFormatDescriptor;
    QTest::newRow("0A 05 00 30 3F 00") << block << hex("0A 05 00 30 3F 00") << "block read, area 0, seq 0" << true;
    QTest::newRow("0A 05 FF 17 25 01") << block << hex("0A 05 FF 17 25 01") << "block read, area 17, seq 255" << true;
    QTest::newRow("0A 05 01 40 50 00") << block << hex("0A 05 01 40 50 00") << "block read, area 1, seq 1" << true;
    QTest::newRow("checksum off by one") << block << hex("0A 05 00 30 3F 01") << "block read, area 0, seq 0, checksum wrong"
                                         << false;
    QTest::newRow("unknown area code") << block << hex("0A 05 00 99 A8 00")
                                       << "block request, seq 0, area code 0x99 names no area" << true;
    QTest::newRow("5 bytes") << block << hex("0A 05 00 30 3F")
                             << "block read, area 0, seq 0, 5 bytes: a block request has 6 (read) or 64 (write)" << false;
    QTest::newRow("3 bytes") << block << hex("0A 05 00") << "block request, 3 bytes: a block request has 6 (read) or 64 (write)"
                             << false;
    QTest::newRow("write area 12 seq 7") << block << blockWrite(7, 0x22, QByteArray(4, '\0') + words({0x1234}))
                                         << "block write, area 12, seq 7" << true;
    QTest::newRow("write code in a 6-byte frame") << block << hex("0A 05 00 22 31 00")
                                                  << "block write, area 12, seq 0, 6 bytes for a write" << true;

    QTest::newRow("descriptor write example")
        << descriptor << hex("1A 07 01 02 03 00 0B 00 00 00 05 00 02 00 00 00 00 00 00 00 00 12 34 56 78 4D")
        << "descriptor write, station 3 area 11 address 5 count 2, varId 7, 4 data bytes, values 13330 30806" << true;
    QTest::newRow("descriptor read example")
        << descriptor << hex("16 05 00 02 01 00 0C 00 00 00 64 00 0A FF FF FF FF 00 00 00 00 94")
        << "descriptor read, station 1 area 12 address 100 count 10, varId 5" << true;
    QTest::newRow("descriptor bit write")
        << descriptor << hex("19 00 01 00 01 00 01 00 00 00 03 00 03 00 00 00 00 00 00 00 00 01 00 01 24")
        << "descriptor write, station 1 area 1 address 3 count 3, varId 0, 3 data bytes, values 1 0 1" << true;
    QTest::newRow("descriptor length byte wrong")
        << descriptor << hex("17 05 00 02 01 00 0C 00 00 00 64 00 0A FF FF FF FF 00 00 00 00 95")
        << "descriptor read, station 1 area 12 address 100 count 10, varId 5, length byte 23 for 22 bytes" << true;
    QTest::newRow("descriptor checksum wrong")
        << descriptor << hex("16 05 00 02 01 00 0C 00 00 00 64 00 0A FF FF FF FF 00 00 00 00 00")
        << "descriptor read, station 1 area 12 address 100 count 10, varId 5, checksum wrong" << false;
    QTest::newRow("descriptor 21 bytes") << descriptor << hex("16 05 00 02 01 00 0C 00 00 00 64 00 0A FF FF FF FF 00 00 00 00")
                                         << "descriptor request, 21 bytes: a descriptor request has at least 22" << false;
    QTest::newRow("empty") << descriptor << QByteArray() << "descriptor request, 0 bytes: a descriptor request has at least 22"
                           << false;
}

void FrameWordsTest::requests() {
    QFETCH(int, format);
    QFETCH(QByteArray, frame);
    QFETCH(QString, text);
    QFETCH(bool, checksumGood);
    const kwb::FrameWords w = kwb::describeRequest(frame, kavrel::FrameFormat(format));
    QCOMPARE(w.text, text);
    QCOMPARE(w.checksumGood, checksumGood);
    QVERIFY(w.request);
}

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
    QTest::newRow("block read, many words cut") << block << read12 << reply(read12.left(4), words({1, 2, 3, 4, 5, 6, 7, 8, 9}))
                                                << 12 << 0 << 10 << "reply to read, words 0-28 of area 12, words 0-9 = 1 2 3 4 5 6 7 8 …";
    QTest::newRow("block header not echoed") << block << read12 << reply(hex("0A 05 04 12"), words({5})) << 12 << 0 << 1
                                             << "reply to read, header 0A 05 04 12 does not echo the request, words 0-28 of area 12, word 0 = 5";
    QByteArray corrupt = reply(read12.left(4), words({5}));
    corrupt[10] = char(0x55);
    QTest::newRow("checksum wrong") << block << read12 << corrupt << 12 << 0 << 1 << "reply to read, checksum wrong";
    const QByteArray read0 = hex("0A 05 00 30 3F 00");
    QTest::newRow("bits 8-15") << block << read0 << reply(read0.left(4), hex("00 05")) << 0 << 8 << 8
                               << "reply to read, bits 0-463 of area 0, bits 8-15 = 1 0 1 0 0 0 0 0";

    const QByteArray dread = hex("16 05 00 02 01 00 0C 00 00 00 64 00 0A FF FF FF FF 00 00 00 00 94");
    QTest::newRow("descriptor reply from address 100")
        << descriptor << dread << reply(hex("40 05 00 01"), words({11, 12, 13})) << 12 << 101 << 2
        << "reply to read, words 100-128 of station 1 area 12, words 101-102 = 12 13";
    QTest::newRow("descriptor reply for another station")
        << descriptor << dread << reply(hex("40 05 00 02"), words({11})) << 12 << 100 << 1
        << "reply to read, header 40 05 00 02 does not echo the request, words 100-128 of station 1 area 12, word 100 = 11";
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
    span.station = 1;
    span.address = spanAddress;
    span.count = spanCount;
    const kwb::FrameWords w = kwb::describeReply(reply, request, kavrel::FrameFormat(format), kavrel::replyLength, span);
    QCOMPARE(w.text, text);
    QVERIFY(!w.request);
}

void FrameWordsTest::areaCodes() {
    // Every area's read code and, for the writable ones, its write code.
    for (int area = 0; area < kavrel::areaCount; ++area) {
        const int read = area == 0 ? 0x30 : area == 1 ? 0x40 : area <= 9 ? area - 2 : area + 6;
        int a = -1;
        bool write = true;
        QVERIFY(kwb::blockAreaOfCode(read, &a, &write));
        QCOMPARE(a, area);
        QVERIFY(!write);
        if (kavrel::isWritableArea(area)) {
            QVERIFY(kwb::blockAreaOfCode(read + 0x10, &a, &write));
            QCOMPARE(a, area);
            QVERIFY(write);
        }
    }
    int a;
    bool w;
    for (int code : {0x08, 0x0F, 0x18, 0x28, 0x31, 0x60, 0xFF}) QVERIFY2(!kwb::blockAreaOfCode(code, &a, &w), qPrintable(QString::number(code, 16)));
}

QTEST_APPLESS_MAIN(FrameWordsTest)
#include "test_frame_words.moc"
