// The frame codecs on their own, bytes in and bytes out: the request encoders of both
// formats against the shared table of frames, the reply judge and the payload decoder,
// the additive checksum and the block area codes.
#include "block/block_frame.h"
#include "core/checksum.h"
#include "cycle/frame_formats.h"
#include "descriptor/descriptor_codec.h"
#include "support/frame_table.h"
#include "support/frames.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

using namespace kavrel;
using testhost::bytes;
using testhost::hex;

namespace {

// Only the first f.length bytes are copied, so whatever lies in the rest of the frame buffer
// cannot affect a comparison. The hex text makes a mismatch readable byte by byte.
std::string frameHex(const RequestFrame& f) {
    return hex(QByteArray(reinterpret_cast<const char*>(f.bytes), f.length));
}

// RequestValues refers to its bytes without owning them: `values.data` is a view of `data` and
// `values.slice` a raw pointer into `slice`. An Encoded must therefore outlive the encode call,
// and neither array may be changed once fill has run.
struct Encoded {
    QByteArray data;   // kept alive for the view in `values`
    QByteArray slice;
    RequestValues values;
};

// The two arrays are assigned before the view and the pointer are taken from them; the other way
// round both would refer to the old, empty arrays. constData() is not null even for an empty
// QByteArray, so a row with an empty slice still passes a pointer. The null slice has its own row
// in the refusal test below.
void fill(Encoded& e, const testhost::FrameRow& row) {
    e.data = bytes(row.data);
    e.slice = bytes(row.slice);
    RequestValues& v = e.values;
    v.sequence = row.sequence;
    v.varId = row.varId;
    v.accessKind = row.accessKind;
    v.devKind = row.devKind;
    v.station = row.station;
    v.area = row.area;
    v.address = row.address;
    v.count = row.count;
    v.extParam1 = row.extParam1;
    v.extParam2 = row.extParam2;
    v.data = viewOf(e.data);
    v.slice = reinterpret_cast<const quint8*>(e.slice.constData());
}

// The result is a reference into the codec that frameCodec hands out by reference, so it stays
// valid after this function returns. It would dangle if the codec were copied into a local here.
const RequestRule& ruleOf(const testhost::FrameRow& row) {
    const FrameCodec& codec = frameCodec(row.descriptor ? frameFormatDescriptor : frameFormatBlock);
    return row.write ? codec.write : codec.read;
}

}  // namespace

TEST(Encoders, MakeEveryFrameOfTheTable) {
    for (const testhost::FrameRow& row : testhost::frameRows) {
        SCOPED_TRACE(row.name);
        Encoded e;
        fill(e, row);
        const RequestFrame f = ruleOf(row).encode(e.values);
        EXPECT_EQ(frameHex(f), hex(bytes(row.frame)));
        // Every request asks for the same reply.
        EXPECT_EQ(f.expectedReplyLength, 64);
        // Offset 4 and length 58 end at index 62, which leaves the last two of the 64 reply bytes
        // for the checksum.
        EXPECT_EQ(f.replyDataOffset, 4);
        EXPECT_EQ(f.replyDataLength, 58);
        // A block write keeps one value byte for a bit, two for a word; nothing else is cut.
        EXPECT_EQ(f.valueBytes, row.descriptor || !row.write ? -1 : row.area == 1 ? 1 : 2);
    }
}

// A refusal shows as a frame of length 0, and built() has to agree with that. Apart from the
// 233-byte row, each row breaks one condition of its format.
TEST(Encoders, RefuseWhatTheirFormatCannotExpress) {
    const QByteArray slice(58, '\0');
    // The descriptor write adds 22 bytes to its data: 22 + 233 = 255 still fits the one-byte
    // length at the start of the frame, while 22 + 234 = 256 does not.
    const QByteArray data233(233, '\x11'), data234(234, '\x11');
    const struct {
        const char* name;
        bool descriptor, write;
        qint32 area;
        const QByteArray* data;
        bool withSlice;
        qint32 length;  // 0: none
    } rows[] = {
        {"block read of area 18", false, false, 18, nullptr, false, 0},
        {"block read of area -1", false, false, -1, nullptr, false, 0},
        {"block read of the most negative area", false, false, INT_MIN, nullptr, false, 0},
        {"block write of area 0", false, true, 0, nullptr, true, 0},
        {"block write of area 2", false, true, 2, nullptr, true, 0},
        {"block write of area 9", false, true, 9, nullptr, true, 0},
        {"block write of area 18", false, true, 18, nullptr, true, 0},
        {"block write without a slice", false, true, 12, nullptr, false, 0},
        {"descriptor write of 233 bytes fills the length byte", true, true, 12, &data233, false, 255},
        {"descriptor write of 234 bytes", true, true, 12, &data234, false, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Values start from their defaults and take just the area, data and slice of the row, so a
        // refusal can be traced to one of these. Area 12 has a write code, so the row without a
        // slice is refused for the null slice alone.
        RequestValues v;
        v.area = r.area;
        if (r.data) v.data = viewOf(*r.data);
        if (r.withSlice) v.slice = reinterpret_cast<const quint8*>(slice.constData());
        const FrameCodec& codec = frameCodec(r.descriptor ? frameFormatDescriptor : frameFormatBlock);
        const RequestFrame f = (r.write ? codec.write : codec.read).encode(v);
        EXPECT_EQ(f.length, r.length);
        EXPECT_EQ(f.built(), r.length > 0);
        if (f.built()) {
            EXPECT_EQ(f.bytes[0], quint8(r.length));
        }
    }
}

TEST(Encoders, ReadAndWriteCodesOfEveryArea) {
    const qint32 none = noAreaCode;
    // Indexed by area. Area 2 reads with code 0x00, so zero is a code like the others here, and an
    // absent code is recognised by comparing with noAreaCode.
    const qint32 read[18] = {0x30, 0x40, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                             0x07, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    // Areas 1 and 10 to 17 can be written in the block format; area 0 and areas 2 to 9 can be read
    // but have no write code.
    const qint32 write[18] = {none, 0x50, none, none, none, none, none, none, none,
                              none, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27};
    for (qint32 area = 0; area < 18; ++area) {
        EXPECT_EQ(blockReadCode(area), read[area]) << area;
        EXPECT_EQ(blockWriteCode(area), write[area]) << area;
    }
    // 18 is the first area past the tables. The negative and extreme values make sure that both
    // ends of the range are tested before the area is used as an index.
    for (qint32 area : {18, 19, 255, -1, INT_MIN, INT_MAX}) {
        EXPECT_EQ(blockReadCode(area), none) << area;
        EXPECT_EQ(blockWriteCode(area), none) << area;
    }
}

// The counter is a qint32 changed in place, so it does not wrap by itself at 256. The step from
// 255 back to 0 keeps it within the one byte that a frame has for it.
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

TEST(AdditiveChecksum, SumsBytesAsUnsignedValues) {
    // Bytes from 0x80 up are the point of these rows: where char is signed, adding them
    // unconverted would make 80 count as -128 instead of 128. The descriptor row adds up as 26 + 7
    // + 1 + 2 + 3 + 11 + 5 + 2 = 57 for its head, and 18 + 52 + 86 + 120 = 276 for its data, 333
    // together.
    const struct {
        const char* bytes;
        qint32 sum;
    } rows[] = {
        {"", 0},
        {"0A 05 00 30", 0x3F},
        {"FF*62", 62 * 255},  // 0x3DC2: low byte C2, high byte 3D
        // The descriptor write of area 11, address 5, count 2 with data 12 34 56 78.
        {"1A 07 01 02 03 00 0B 00 00 00 05 00 02 00 00 00 00 00 00 00 00 12 34 56 78", 333},
        {"80", 128},
    };
    for (const auto& r : rows) {
        const QByteArray b = bytes(r.bytes);
        EXPECT_EQ(additiveChecksum(b.constData(), quint16(b.size())), r.sum) << r.bytes;
        // byteSum, which the replies in these tests are sealed with, has to agree with
        // additiveChecksum on every row.
        EXPECT_EQ(byteSum(reinterpret_cast<const quint8*>(b.constData()), b.size()), quint32(r.sum));
    }
}

TEST(AdditiveChecksum, CountIsSixteenBitsWide) {
    // With every byte equal to 1 the sum is the number of bytes that were added, so the result
    // shows directly where a count was cut.
    const QByteArray ones(70000, char(1));
    EXPECT_EQ(additiveChecksum(ones.constData(), 65535), 65535);
    // A caller's larger count is taken modulo 65536.
    EXPECT_EQ(additiveChecksum(ones.constData(), quint16(65536 + 10)), 10);
    // The reply check's sum has no such limit.
    EXPECT_EQ(byteSum(reinterpret_cast<const quint8*>(ones.constData()), ones.size()), 70000u);
}

// --- Replies ---------------------------------------------------------------------------

namespace {

// The varId of 3 adds 3 to a failure code, which is why the failures expected below end in 4: 11 +
// 3 for a bad reply, 41 + 3 for none and 71 + 3 for a wrong length, each 100 higher for the other
// check kind.
PendingFrame pendingFor(qint32 accessKind, qint32 extParam1, qint32 expected = 64) {
    PendingFrame p;
    p.expectedReplyLength = expected;
    p.replyDataOffset = 4;
    p.replyDataLength = 58;
    p.sourceVar.varId = 3;
    p.sourceVar.accessKind = accessKind;
    p.sourceVar.extParam1 = extParam1;
    return p;
}

// A reply of `n` bytes: 01, 02, ... and the sum of them, low byte first.
QByteArray sealed(int n) {
    QByteArray r;
    for (int i = 0; i < n - 2; ++i) r += char(i + 1);
    // The sum covers the n - 2 bytes written so far and has to be taken before the checksum bytes
    // are appended.
    const quint32 sum = byteSum(reinterpret_cast<const quint8*>(r.constData()), r.size());
    r += char(sum & 0xFF);
    r += char(sum >> 8 & 0xFF);
    return r;
}

}  // namespace

TEST(ReplyJudge, EveryVerdictOfBothCheckKinds) {
    const QByteArray good = sealed(64);
    QByteArray badSum = good;
    badSum[62] = char(badSum[62] + 1);
    // The bytes 1 to 62 add up to 1953, or 0x07A1, so the reply ends in A1 07. The two bytes
    // differ, and exchanging them really makes a wrong checksum.
    QByteArray swapped = good;
    swapped[62] = good[63];
    swapped[63] = good[62];
    // A row gives its reply, the length passed with it and the verdict, and names what differs
    // from a read of the same check kind that expects a 64-byte reply.
    struct Row {
        const char* name;
        bool sameKind = true;   // else the other check kind
        qint32 accessKind = 0;  // of the pending frame's request
        qint32 extParam1 = 0;   // -1 asks to decode whatever the access kind
        qint32 expected = 64;   // the pending frame's reply length, -1 any, 0 none
        QByteArray reply{};     // none unless given
        qint32 length = 0;      // the length passed with the reply
        qint32 code = 0;        // the verdict
        bool decode = false;
        // Set for a decoded reply of the other kind. In the exchange, DataCom turns such a verdict
        // into status 100 when the host's replyCount is 1.
        bool acknowledgedWhenRepeated = false;
    };
    // The passed length is judged before the bytes. A good reply passed as 0 gives 44 and passed
    // as 65 gives 74, while 63 bytes passed as 64 get through the length test and fail as 14.
    // Sixty-four zero bytes are accepted, because their sum is 0 and so is their checksum. One
    // byte cannot hold a checksum, so it gives 14 even where any length is accepted.
    const Row rows[] = {
        {.name = "same kind, read", .reply = good, .length = 64, .code = 1, .decode = true},
        {.name = "same kind, read asking to decode",
         .extParam1 = -1, .reply = good, .length = 64, .code = 1, .decode = true},
        {.name = "same kind, write", .accessKind = 1, .extParam1 = -1, .reply = good, .length = 64, .code = 1},
        {.name = "same kind, neither read nor write", .accessKind = 2, .reply = good, .length = 64, .code = 14},
        {.name = "same kind, nothing", .length = 0, .code = 44},
        {.name = "same kind, 64 bytes passed as 0", .reply = good, .length = 0, .code = 44},
        {.name = "same kind, 63 bytes", .reply = good.left(63), .length = 63, .code = 74},
        {.name = "same kind, 64 bytes passed as 65", .reply = good, .length = 65, .code = 74},
        {.name = "same kind, negative length", .reply = good, .length = -1, .code = 74},
        {.name = "same kind, 63 bytes passed as 64", .reply = good.left(63), .length = 64, .code = 14},
        {.name = "same kind, wrong checksum", .reply = badSum, .length = 64, .code = 14},
        {.name = "same kind, checksum high byte first", .reply = swapped, .length = 64, .code = 14},
        {.name = "same kind, 64 zero bytes", .reply = QByteArray(64, '\0'), .length = 64, .code = 1, .decode = true},
        {.name = "other kind, read", .sameKind = false, .reply = good, .length = 64, .code = 100},
        {.name = "other kind, write",
         .sameKind = false, .accessKind = 1, .extParam1 = 5, .reply = good, .length = 64, .code = 100},
        {.name = "other kind, read asking to decode",
         .sameKind = false, .extParam1 = -1, .reply = good, .length = 64,
         .code = 1, .decode = true, .acknowledgedWhenRepeated = true},
        {.name = "other kind, write asking to decode",
         .sameKind = false, .accessKind = 1, .extParam1 = -1, .reply = good, .length = 64,
         .code = 1, .decode = true, .acknowledgedWhenRepeated = true},
        {.name = "other kind, neither read nor write",
         .sameKind = false, .accessKind = 7, .extParam1 = -1, .reply = good, .length = 64, .code = 114},
        {.name = "other kind, nothing", .sameKind = false, .length = 0, .code = 144},
        {.name = "other kind, 65 bytes", .sameKind = false, .reply = good + '\0', .length = 65, .code = 174},
        {.name = "other kind, wrong checksum",
         .sameKind = false, .extParam1 = -1, .reply = badSum, .length = 64, .code = 114},
        // A pending frame that accepts any length (only a host that rewrites it has one).
        {.name = "any length, 12 bytes", .expected = -1, .reply = sealed(12), .length = 12, .code = 1, .decode = true},
        {.name = "any length, one byte", .expected = -1, .reply = QByteArray(1, '\0'), .length = 1, .code = 14},
        {.name = "any length, nothing", .expected = -1, .length = 0, .code = 44},
        {.name = "no length expected, nothing", .expected = 0, .length = 0, .code = 14},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const PendingFrame p = pendingFor(r.accessKind, r.extParam1, r.expected);
        const Verdict v = frameCodec(frameFormatBlock)
                              .judge(p, viewOf(r.reply), r.length, r.sameKind ? sameKindCheck : otherKindCheck);
        EXPECT_EQ(v.code, r.code);
        EXPECT_EQ(v.decode, r.decode);
        EXPECT_EQ(v.acknowledgedWhenRepeated, r.acknowledgedWhenRepeated);
    }
}

TEST(ReplyJudge, FailureCodesCarryTheVarIdOffset) {
    // The varId is added for 0 to 11 and counts as 0 outside that range. Varid 11 gives 41 + 11 =
    // 52, while 12 gives plain 41 again, so a code stays within its band.
    const struct {
        qint32 varId, offset;
    } ids[] = {{0, 0}, {3, 3}, {11, 11}, {12, 0}, {-1, 0}, {INT_MIN, 0}};
    for (const auto& id : ids) {
        PendingFrame p = pendingFor(0, 0);
        p.sourceVar.varId = id.varId;
        EXPECT_EQ(judgeReply(p, ByteView(), 0, sameKindCheck).code, 41 + id.offset) << id.varId;
        EXPECT_EQ(judgeReply(p, ByteView(), 0, otherKindCheck).code, 141 + id.offset) << id.varId;
    }
}

TEST(ReplyDecoder, YieldsThePayloadAsFarAsTheReplyHoldsIt) {
    const QByteArray reply = sealed(12);  // 01..0A and the checksum 37 00
    // The payload is cut to what follows the offset: with 12 bytes and offset 4, eight remain, and
    // the checksum bytes 37 00 are among them. INT_MAX as the length would overflow if it were
    // added to the offset. Offset 12 equals the reply size and already yields nothing.
    const struct {
        const char* name;
        qint32 offset, length;
        const char* payload;
    } rows[] = {
        {"from index 4", 4, 58, "05 06 07 08 09 0A 37 00"},
        {"a huge length", 4, INT_MAX, "05 06 07 08 09 0A 37 00"},
        {"two bytes", 2, 2, "03 04"},
        {"the whole reply", 0, 12, "01 02 03 04 05 06 07 08 09 0A 37 00"},
        {"the last byte", 11, 58, "00"},
        {"an offset past the end", 12, 58, ""},
        {"a negative offset", -1, 58, ""},
        {"no length", 4, 0, ""},
        {"a negative length", 4, -5, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        PendingFrame p = pendingFor(0, 0);
        p.replyDataOffset = r.offset;
        p.replyDataLength = r.length;
        // Station, area and address are carried over from the request, and the checks below expect
        // them in the rows with an empty payload too.
        p.sourceVar.station = 3;
        p.sourceVar.area = 9;
        p.sourceVar.address = 100;
        const ReplyPayload out = frameCodec(frameFormatDescriptor).decode(p, viewOf(reply));
        EXPECT_EQ(hex(QByteArray(reinterpret_cast<const char*>(out.bytes.bytes), int(out.bytes.size))),
                  hex(bytes(r.payload)));
        EXPECT_EQ(out.station, 3);
        EXPECT_EQ(out.area, 9);
        EXPECT_EQ(out.address, 100);
    }
}
