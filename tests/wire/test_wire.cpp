// The wire on its own, bytes in and bytes out: every request frame of the shared table of
// literal hex made from its values and read back to them, the frames each format cannot make,
// the area codes, the sequence, the checksum, the reply's shape and echo, the shapes a
// controller or a capture meets that are no request and what can be read of them, the
// values in data, and the words for traces.
#include "support/frame_table.h"
#include "support/hex.h"
#include "wire/block/block.h"
#include "wire/descriptor/descriptor.h"
#include "wire/frames.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

using namespace kavrel;
using namespace kavrel::wire;
using kavrel::wire::ByteView;
using testhex::bytes;
using testhex::hex;
using testhex::Bytes;

namespace {

// Carries a row's values over unchanged, even ones wider than their place in a frame. The encoder
// does the cutting, which is why the parser test compares descriptor fields with the row's values
// cast to one or two bytes.
Fields fieldsOf(const testhost::FrameRow& row) {
    Fields f;
    f.sequence = row.sequence;
    f.varId = row.varId;
    f.accessKind = row.accessKind;
    f.devKind = row.devKind;
    f.station = row.station;
    f.area = row.area;
    f.address = row.address;
    f.count = row.count;
    f.extParam1 = row.extParam1;
    f.extParam2 = row.extParam2;
    return f;
}

// The choice made here must match the one parseRequest draws from a frame's own bytes, because the
// parser test compares the two.
Format formatOfRow(const testhost::FrameRow& row) { return row.descriptor ? Format::descriptor : Format::block; }

}  // namespace

// Goes from values to bytes. A write is given both the value bytes and the 58-byte slice of the
// area, whichever format the row has; a read needs the fields alone.
TEST(Encoders, MakeEveryFrameOfTheTable) {
    for (const testhost::FrameRow& row : testhost::frameRows) {
        SCOPED_TRACE(row.name);
        const testhex::Bytes data = bytes(row.data), slice = bytes(row.slice);
        const Fields f = fieldsOf(row);
        const RequestFrame frame = row.write ? encodeWrite(formatOfRow(row), f, testhex::view(data), slice.data())
                                             : encodeRead(formatOfRow(row), f);
        // The table's text goes through bytes() and back through hex(), so that spacing and
        // repeats such as 00*10 do not matter and the two sides differ only where a byte differs.
        EXPECT_EQ(hex(frame.view()), hex(bytes(row.frame)));
        // Every request asks for the same reply.
        EXPECT_EQ(frame.expectedReplyLength, 64);
        // A reply is 4 head bytes, 58 data bytes and a 2-byte checksum, 64 in all, so the data
        // runs from index 4 to index 61.
        EXPECT_EQ(frame.replyDataOffset, 4);
        EXPECT_EQ(frame.replyDataLength, 58);
        // A block write keeps one value byte for a bit, two for a word; nothing else is cut.
        EXPECT_EQ(frame.valueBytes, row.descriptor || !row.write ? -1 : row.area == 1 ? 1 : 2);
    }
}

// Goes the other way, from bytes to values. What can be compared depends on the format: a block
// head holds only a sequence and an area code, while a descriptor frame holds the address, the
// count and the other fields too.
TEST(Parser, ReadsEveryFrameOfTheTableBackToItsValues) {
    for (const testhost::FrameRow& row : testhost::frameRows) {
        SCOPED_TRACE(row.name);
        const testhex::Bytes frame = bytes(row.frame);
        Parsed p;
        ParseError e;
        // An assertion rather than an expectation, since the checks below read the parsed request
        // and mean nothing once parsing has failed.
        ASSERT_TRUE(parseRequest(testhex::view(frame), &p, &e)) << describe(e);
        // parseRequest is not told the format; it has to find it from the frame itself.
        EXPECT_EQ(p.format, formatOfRow(row));
        EXPECT_EQ(p.length, int(frame.size()));
        const Fields& f = p.fields;
        if (!row.descriptor) {
            EXPECT_EQ(p.write, row.write);
            EXPECT_EQ(f.sequence, row.sequence);
            EXPECT_EQ(f.area, row.area);
            // A write carries the area's slice with its value placed.
            if (row.write) {
                // A block write is 64 bytes: 4 of head, the slice at indexes 4 to 61, and the
                // checksum in the last two. The parser hands back the whole slice, since the frame
                // does not mark which of its bytes hold the new value.
                EXPECT_EQ(hex(p.data), hex(testhex::Bytes(frame.begin() + 4, frame.begin() + 62)));
            }
            // The remaining fields have no place in a block frame, so there is nothing to compare
            // them with.
            continue;
        }
        // A descriptor frame is a read or a write by its access kind, each field cut to its width.
        EXPECT_EQ(p.write, std::uint8_t(row.accessKind) == 1);
        // The cast repeats the cut made on the way into the frame: a -1 comes back as 255 from a
        // one-byte field and as 65535 from a two-byte one. The address has four bytes and is
        // compared uncut.
        EXPECT_EQ(f.varId, int(std::uint8_t(row.varId)));
        EXPECT_EQ(f.accessKind, int(std::uint8_t(row.accessKind)));
        EXPECT_EQ(f.devKind, int(std::uint8_t(row.devKind)));
        EXPECT_EQ(f.station, int(std::uint8_t(row.station)));
        EXPECT_EQ(f.area, int(std::uint16_t(row.area)));
        EXPECT_EQ(f.address, row.address);
        EXPECT_EQ(f.count, int(std::uint16_t(row.count)));
        EXPECT_EQ(f.extParam1, row.extParam1);
        EXPECT_EQ(f.extParam2, row.extParam2);
        // A read has no data, so the parsed data must be empty.
        EXPECT_EQ(hex(p.data), row.write ? hex(bytes(row.data)) : "");
    }
}

// Plays a stream that arrives byte by byte. For each prefix of a frame the probe must ask for
// more, and from the last byte on it must say complete with the frame's own length.
TEST(Parser, ProbesEveryFrameOfTheTableWholeAndInPieces) {
    for (const testhost::FrameRow& row : testhost::frameRows) {
        SCOPED_TRACE(row.name);
        testhex::Bytes frame = bytes(row.frame);
        const std::size_t n = frame.size();
        frame.push_back(0x0A);  // the start of the next request
        // The last round has one byte more than the frame. The length must still be n, or a reader
        // that cuts requests out of a stream would swallow the start of the next one.
        for (std::size_t have = 1; have <= n + 1; ++have) {
            const Probe p = probeRequest({frame.data(), have});
            if (have >= n) {
                EXPECT_EQ(p.status, Probe::complete) << have;
                EXPECT_EQ(p.length, int(n));
            } else {
                EXPECT_EQ(p.status, Probe::needMore) << have;
            }
        }
    }
}

// Sets two judgements of the same bytes side by side. parseRequest takes them as one whole
// request, so a frame cut short is an error; probeRequest takes them as the start of a stream,
// where a short frame may still be completed.
TEST(Parser, NamesWhatIsWrongWithBytesThatAreNoRequest) {
    const struct {
        const char* what;
        const char* bytes;
        const char* parse;  // the reason parseRequest gives
        const char* probe;  // a stream that starts with the bytes; null: a request of its length
    } rows[] = {
        {"nothing", "", "empty request", nullptr},
        {"a byte that starts nothing", "05 01", "byte 0x05 starts no request",
         "byte 0x05 starts no request (block frames start 0A 05, descriptor frames with their length, 22 or more)"},
        {"0A without 05", "0A 06 00 30 40 00", "block frame too short or without 0A 05", "0A not followed by 05"},
        {"block head cut short", "0A 05 00", "block frame too short or without 0A 05", nullptr},
        {"block code without area", "0A 05 00 08 17 00", "unknown block area code 0x08", "unknown block area code 0x08"},
        {"block read of 7 bytes", "0A 05 00 30 3F 00 00", "block frame of 7 bytes, code 0x30 needs 6", nullptr},
        {"block write cut short", "0A 05 00 22 00*10", "block frame of 14 bytes, code 0x22 needs 64", nullptr},
        {"block checksum", "0A 05 07 12 29 00", "block checksum 0029, expected 0028", nullptr},
        {"block checksum high byte first", "0A 05 00 30 00 3F", "block checksum 3f00, expected 003f", nullptr},
        {"descriptor shorter than its length byte",
         "17 00 00 00 01 00 0C 00 00 00 03 00 02 00 00 00 00 00 00 00 00 28",
         "descriptor frame of 22 bytes, its length byte says 23", nullptr},
        {"descriptor checksum", "16 00 00 00 01 00 0C 00 00 00 03 00 02 00 00 00 00 00 00 00 00 29",
         "descriptor checksum 0x29, expected 0x28", nullptr},
        {"access kind 2", "16 00 02 00 01 00 0C 00 00 00 00 00 01 00 00 00 00 00 00 00 00 26",
         "access kind 2 is neither read (0) nor write (1)", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const testhex::Bytes b = bytes(r.bytes);
        Parsed p;
        ParseError e;
        EXPECT_FALSE(parseRequest(testhex::view(b), &p, &e));
        // Block checksum texts show the value as read low byte first. The bytes 0A 05 07 12 add up
        // to 0x28, so a trailing 29 00 reads as 0029 against 0028, and 00 3F in place of 3F 00
        // reads as 3f00.
        EXPECT_EQ(describe(e), r.parse);
        EXPECT_EQ(describeRequest(testhex::view(b)), std::string("not a request: ") + r.parse);
        // Rows without a probe text end here. The others must be refused from their first bytes,
        // because no later byte could turn them into a request.
        if (!r.probe) continue;
        const Probe probe = probeRequest(testhex::view(b));
        EXPECT_EQ(probe.status, Probe::garbage);
        EXPECT_EQ(describe(probe.error), r.probe);
    }
}

// For a good frame, inspectRequest must agree with parseRequest. Unlike the parser it is told the
// format, and it reports through flags which parts could be read.
TEST(Inspection, ReadsEveryFrameOfTheTableWhole) {
    for (const testhost::FrameRow& row : testhost::frameRows) {
        SCOPED_TRACE(row.name);
        const testhex::Bytes frame = bytes(row.frame);
        Parsed p;
        ParseError e;
        ASSERT_TRUE(parseRequest(testhex::view(frame), &p, &e));
        const Inspection in = inspectRequest(formatOfRow(row), testhex::view(frame));
        EXPECT_TRUE(in.whole()) << describe(in.error);
        EXPECT_TRUE(in.sealed && in.access);
        // The sequence and the area code belong to block frames and the descriptor flag to
        // descriptor frames, while the access and the seal are found in both.
        EXPECT_EQ(in.sequence && in.areaCode, !row.descriptor);
        EXPECT_EQ(in.descriptor, row.descriptor);
        EXPECT_EQ(in.request.write, p.write);
        EXPECT_EQ(in.request.length, p.length);
        EXPECT_EQ(in.request.fields.area, p.fields.area);
        EXPECT_EQ(in.request.fields.address, p.fields.address);
        EXPECT_EQ(hex(in.request.data), hex(p.data));
    }
}

// The parts are judged one by one, so a fault in one does not hide the rest. For example, 0A 05 02
// 99 AA 00 has an area code that names no area, yet its sequence 2 is read and its checksum holds,
// since 0A, 05, 02 and 99 add up to 0xAA.
TEST(Inspection, ReadsWhatBytesHoldOfARequestThatIsNone) {
    const struct {
        const char* what;
        Format format;
        const char* bytes;
        const char* held;  // s sequence, c area code, a access, d descriptor, $ sealed
        const char* fields;  // what is held: "seq area" (block) or "varId kind station area address count"
        const char* error;
    } rows[] = {
        {"nothing", Format::block, "", "", "", "empty request"},
        {"a block head cut short", Format::block, "0A 05 00", "s", "0 -", "block frame too short or without 0A 05"},
        {"a block frame without 0A", Format::block, "0B 05 01 30 41 00", "sca$", "1 0", "block frame too short or without 0A 05"},
        {"an unknown area code", Format::block, "0A 05 02 99 AA 00", "sc$", "2 -", "unknown block area code 0x99"},
        {"a read of 5 bytes", Format::block, "0A 05 00 30 3F", "sca", "0 0", "block frame of 5 bytes, code 0x30 needs 6"},
        {"a write code in a read's 6 bytes", Format::block, "0A 05 00 22 31 00", "sca$", "0 12",
         "block frame of 6 bytes, code 0x22 needs 64"},
        {"a block checksum off by one", Format::block, "0A 05 00 30 3F 01", "sca", "0 0", "block checksum 013f, expected 003f"},
        {"a descriptor cut in its count", Format::descriptor, "16 05 00 02 01 00 0C 00 00 00 64 00", "", "",
         "descriptor frame of 12 bytes, its length byte says 22"},
        {"a descriptor without its checksum byte", Format::descriptor,
         "16 05 00 02 01 00 0C 00 00 00 64 00 0A FF FF FF FF 00 00 00 00", "ad", "5 0 1 12 100 10",
         "descriptor frame of 21 bytes, its length byte says 22"},
        {"a descriptor with a wrong length byte", Format::descriptor,
         "17 05 00 02 01 00 0C 00 00 00 64 00 0A FF FF FF FF 00 00 00 00 95", "ad$", "5 0 1 12 100 10",
         "descriptor frame of 22 bytes, its length byte says 23"},
        {"a descriptor checksum", Format::descriptor, "16 05 00 02 01 00 0C 00 00 00 64 00 0A FF FF FF FF 00 00 00 00 00",
         "ad", "5 0 1 12 100 10", "descriptor checksum 0x00, expected 0x94"},
        {"a descriptor of access kind 2", Format::descriptor,
         "16 00 02 00 01 00 0C 00 00 00 00 00 01 00 00 00 00 00 00 00 00 26", "d$", "0 2 1 12 0 1",
         "access kind 2 is neither read (0) nor write (1)"},
        {"a block frame read as a descriptor", Format::descriptor, "0A 05 00 30 3F 00", "", "",
         "descriptor frame of 6 bytes, its length byte says 10"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const testhex::Bytes b = bytes(r.bytes);
        const Inspection in = inspectRequest(r.format, testhex::view(b));
        EXPECT_FALSE(in.whole());
        // The format is the caller's, kept even when the bytes look like the other kind: a block
        // frame inspected as a descriptor is reported with a descriptor's error.
        EXPECT_EQ(in.request.format, r.format);
        EXPECT_EQ(describe(in.error), r.error);
        // Spells the flags in a fixed order, s c a d $, so the held text of a new row has to
        // follow that order.
        std::string held;
        if (in.sequence) held += 's';
        if (in.areaCode) held += 'c';
        if (in.access) held += 'a';
        if (in.descriptor) held += 'd';
        if (in.sealed) held += '$';
        EXPECT_EQ(held, r.held);
        const Fields& f = in.request.fields;
        std::string fields;
        // The area is known only when its code is, so an unknown code leaves a dash in its place.
        if (in.sequence) fields = std::to_string(f.sequence) + " " + (in.access ? std::to_string(f.area) : "-");
        // The access kind is shown as the raw byte. A kind of 2 is therefore still printed
        // although the access flag is not set for it.
        if (in.descriptor)
            fields = std::to_string(f.varId) + " " + std::to_string(f.accessKind) + " " + std::to_string(f.station) + " " +
                     std::to_string(f.area) + " " + std::to_string(f.address) + " " + std::to_string(f.count);
        EXPECT_EQ(fields, r.fields);
        // The length stays 0 for anything that is not a whole request, so it cannot be used to
        // step over the bytes.
        EXPECT_EQ(in.request.length, 0);
    }
    // A descriptor whose length byte is wrong still shows the bytes between its descriptor and
    // its last byte as data.
    const testhex::Bytes write = bytes("19 07 01 02 03 00 0B 00 00 00 05 00 02 00 00 00 00 00 00 00 00 12 34 56 78 4D");
    const Inspection in = inspectRequest(Format::descriptor, testhex::view(write));
    // The length byte 0x19 says 25 while the frame has 26 bytes. The checksum does not fit either,
    // as the bytes add up to 0x4C modulo 256 and the last one is 4D; the length is the problem
    // that gets reported.
    EXPECT_EQ(in.error.problem, Problem::descriptorLength);
    EXPECT_TRUE(in.access && in.request.write);
    EXPECT_EQ(hex(in.request.data), "12 34 56 78");
}

// The same five bytes read four ways. In the area layout bits are packed eight to a byte, lowest
// first, so 05 gives 1 0 1 0 0 0 0 0; in the values layout each bit has its own byte, and only the
// byte 01 reads as 1 here. Words are low byte first in both, 05 01 being 261, and the odd fifth
// byte makes no word.
TEST(Values, BitsAndWordsInEitherLayout) {
    const testhex::Bytes data = bytes("05 01 34 12 FF");
    const ByteView v = testhex::view(data);
    const struct {
        bool bits;
        Layout layout;
        std::int64_t count;
        const char* values;  // every value held, then one past the end (-1)
    } rows[] = {
        {true, Layout::area, 40, "1 0 1 0 0 0 0 0 1 0 0 0 0 0 0 0 0 0 1 0 1 1 0 0 0 1 0 0 1 0 0 0 1 1 1 1 1 1 1 1 -1"},
        {true, Layout::values, 5, "0 1 0 0 0 -1"},
        {false, Layout::area, 2, "261 4660 -1"},
        {false, Layout::values, 2, "261 4660 -1"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(valueCount(v, r.bits, r.layout), r.count);
        std::string values;
        // The loop runs one step past the count on purpose: the extra value must be -1, the answer
        // for an index outside the data.
        for (std::int64_t n = 0; n <= r.count; ++n) values += (n ? " " : "") + std::to_string(valueAt(v, r.bits, r.layout, n));
        EXPECT_EQ(values, r.values) << r.bits << int(r.layout);
        EXPECT_EQ(valueAt(v, r.bits, r.layout, -1), -1);
        // Doubling this index to find a word's byte would overflow 64 bits, so it shows that the
        // bound holds for the index itself.
        EXPECT_EQ(valueAt(v, r.bits, r.layout, INT64_MAX), -1);
    }
    EXPECT_EQ(valueCount(ByteView(), true, Layout::area), 0);
    EXPECT_EQ(valueAt(ByteView(), false, Layout::values, 0), -1);
}

// A frame that cannot be made comes back with length 0 and built() false. Block reads need an area
// from 0 to 17, block writes also a writable area and a slice. A descriptor's length must fit its
// one length byte: 22 + 233 is 255 and fits, 22 + 234 is 256 and does not.
TEST(Encoders, RefuseWhatTheirFormatCannotExpress) {
    const testhex::Bytes slice(58, 0), data233(233, 0x11), data234(234, 0x11);
    const struct {
        const char* name;
        Format format;
        bool write;
        std::int32_t area;
        const testhex::Bytes* data;
        bool withSlice;
        std::int32_t length;  // 0: none
    } rows[] = {
        {"block read of area 18", Format::block, false, 18, nullptr, false, 0},
        {"block read of area -1", Format::block, false, -1, nullptr, false, 0},
        {"block read of the most negative area", Format::block, false, INT_MIN, nullptr, false, 0},
        {"block write of area 0", Format::block, true, 0, nullptr, true, 0},
        {"block write of area 2", Format::block, true, 2, nullptr, true, 0},
        {"block write of area 9", Format::block, true, 9, nullptr, true, 0},
        {"block write of area 18", Format::block, true, 18, nullptr, true, 0},
        {"block write without a slice", Format::block, true, 12, nullptr, false, 0},
        {"descriptor write of 233 bytes fills the length byte", Format::descriptor, true, 12, &data233, false, 255},
        {"descriptor write of 234 bytes", Format::descriptor, true, 12, &data234, false, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Fields f;
        f.area = r.area;
        const ByteView data = r.data ? testhex::view(*r.data) : ByteView();
        const RequestFrame frame =
            r.write ? encodeWrite(r.format, f, data, r.withSlice ? slice.data() : nullptr) : encodeRead(r.format, f);
        EXPECT_EQ(frame.length, r.length);
        EXPECT_EQ(frame.built(), r.length > 0);
        if (frame.built()) {
            // Holds for descriptor frames, which start with their own length. A block row that
            // builds would start with 0A and could not pass here.
            EXPECT_EQ(frame.bytes[0], std::uint8_t(r.length));
        }
    }
}

// Areas 0 and 1 have read codes 0x30 and 0x40, areas 2 to 9 have 0x00 to 0x07, and areas 10 to 17
// have 0x10 to 0x17. Only area 1 and areas 10 to 17 can be written, with 0x50 and 0x20 to 0x27.
TEST(BlockFrames, ReadAndWriteCodesOfEveryAreaAndBack) {
    const std::int32_t none = block::noAreaCode;
    const std::int32_t read[18] = {0x30, 0x40, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                   0x07, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    const std::int32_t write[18] = {none, 0x50, none, none, none, none, none, none, none,
                                    none, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27};
    for (std::int32_t area = 0; area < 18; ++area) {
        EXPECT_EQ(block::readCode(area), read[area]) << area;
        EXPECT_EQ(block::writeCode(area), write[area]) << area;
        std::int32_t back;
        bool isWrite;
        ASSERT_TRUE(block::areaOfCode(read[area], &back, &isWrite));
        EXPECT_EQ(back, area);
        EXPECT_FALSE(isWrite);
        // An area that is only read has no write code to turn back.
        if (write[area] == none) continue;
        ASSERT_TRUE(block::areaOfCode(write[area], &back, &isWrite));
        EXPECT_EQ(back, area);
        EXPECT_TRUE(isWrite);
    }
    for (std::int32_t area : {18, 19, 255, -1, INT_MIN, INT_MAX}) {
        EXPECT_EQ(block::readCode(area), none) << area;
        EXPECT_EQ(block::writeCode(area), none) << area;
    }
    int codes = 0;
    for (std::int32_t code = 0; code < 256; ++code) {
        std::int32_t a;
        bool w;
        // Adds 1 for each code that is known. The loop above has already decoded 18 read codes and
        // 9 write codes, so a total of 27 shows that no other byte value is taken for an area.
        codes += block::areaOfCode(code, &a, &w);
    }
    EXPECT_EQ(codes, 18 + 9) << "every code names one area";
}

// The sequence has one byte in a block head, so 255 is followed by 0.
TEST(BlockFrames, SequenceAdvancesByOneAndWrapsAfter255) {
    std::int32_t seq = 0;
    block::advanceSequence(seq);
    EXPECT_EQ(seq, 1);
    seq = 254;
    block::advanceSequence(seq);
    EXPECT_EQ(seq, 255);
    block::advanceSequence(seq);
    EXPECT_EQ(seq, 0);
}

// The sum itself is not cut; each frame format keeps as much of it as its checksum holds. The byte
// 80 must count as 128, not as -128, and 62 bytes of FF, as many as stand before a reply's
// checksum, give 15810.
TEST(Checksum, SumsBytesAsUnsignedValuesOfAnyLength) {
    const struct {
        const char* bytes;
        std::uint32_t sum;
    } rows[] = {
        {"", 0},
        {"0A 05 00 30", 0x3F},
        {"FF*62", 62 * 255},
        {"1A 07 01 02 03 00 0B 00 00 00 05 00 02 00 00 00 00 00 00 00 00 12 34 56 78", 333},
        {"80", 128},
    };
    for (const auto& r : rows) EXPECT_EQ(byteSum(testhex::view(bytes(r.bytes))), r.sum) << r.bytes;
    // Every length and offset around the vector steps gives the plain sum.
    testhex::Bytes data(300, 0xFF);
    // Every seventh byte gets a different value, so that reading a wrong position shows; the FF
    // bytes between them keep partial sums as large as they can be.
    for (std::size_t i = 0; i < data.size(); i += 7) data[i] = std::uint8_t(i * 31);
    for (std::size_t offset : {0, 1, 5}) {
        for (std::size_t size = 0; size + offset <= data.size(); ++size) {
            std::uint32_t plain = 0;
            for (std::size_t i = 0; i < size; ++i) plain += data[offset + i];
            // Asserts, so that one wrong length ends the test instead of filling the log with
            // hundreds of failures.
            ASSERT_EQ(byteSum(data.data() + offset, size), plain) << offset << " " << size;
        }
    }
    // 70000 is more than 16 bits can hold, so a sum or a length kept in 16 bits would show here.
    EXPECT_EQ(byteSum(testhex::Bytes(70000, 1).data(), 70000), 70000u);
}

// Plays both ends of an exchange: the controller's side parses the request, builds a head from it
// and seals the reply, then the host's side checks the checksum and the echo.
TEST(Replies, HeadEchoAndSeal) {
    // A controller's reply to each request of the table echoes it, and the host's check says so.
    for (const testhost::FrameRow& row : testhost::frameRows) {
        SCOPED_TRACE(row.name);
        const testhex::Bytes request = bytes(row.frame);
        Parsed p;
        ParseError e;
        ASSERT_TRUE(parseRequest(testhex::view(request), &p, &e));
        std::uint8_t head[replyHeadLength];
        rules(p.format).replyHead(p, head);
        const testhex::Bytes data(58, 0x42);
        std::uint8_t reply[replyLength];
        sealReply(reply, head, testhex::view(data));
        EXPECT_TRUE(replySealed({reply, sizeof reply}));
        EXPECT_TRUE(echoes(p.format, testhex::view(request), {reply, sizeof reply}));
        // The installed header's check, which hosts of the exported functions use, says the same.
        const std::int32_t format = p.format == Format::block ? frameFormatBlock : frameFormatDescriptor;
        EXPECT_TRUE(replyEchoes(format, request.data(), request.size(), reply, sizeof reply));
        // Block replies echo the head itself; descriptor replies 64, varId, access kind, station.
        const testhex::Bytes want = p.format == Format::block
                                        ? testhex::Bytes(request.begin(), request.begin() + 4)
                                        : testhex::Bytes{64, request[1], request[2], request[4]};
        // The head of a descriptor reply leaves out request[3], the devKind, so a reply cannot
        // tell apart two requests that differ only there.
        EXPECT_EQ(hex(ByteView(head, 4)), hex(want));
        // Each echoed byte changed is a reply to another request.
        for (int i = 0; i < rules(p.format).echoCount; ++i) {
            std::uint8_t other[replyLength];
            std::memcpy(other, reply, sizeof reply);
            // Each round starts from a fresh copy, so exactly one echoed byte differs from the
            // good reply.
            other[rules(p.format).echo[i].reply] ^= 0x01;
            EXPECT_FALSE(echoes(p.format, testhex::view(request), {other, sizeof other})) << i;
            EXPECT_FALSE(replyEchoes(format, request.data(), request.size(), other, sizeof other)) << i;
        }
        // Input too short to hold the echoed bytes must count as no match, without being read past
        // its end.
        EXPECT_FALSE(echoes(p.format, testhex::view(request), {reply, 3})) << "a head cut short";
        EXPECT_FALSE(echoes(p.format, {request.data(), 2}, {reply, sizeof reply})) << "a request cut short";
    }
    // Sealing pads short data with zeros; a reply of another length is never sealed.
    std::uint8_t reply[replyLength];
    const std::uint8_t head[4] = {0x0A, 0x05, 0x01, 0x12};
    sealReply(reply, head, testhex::view(bytes("11 22")));
    EXPECT_EQ(hex(ByteView(reply, 8)), "0A 05 01 12 11 22 00 00");
    EXPECT_TRUE(replySealed({reply, 64}));
    EXPECT_FALSE(replySealed({reply, 63}));
    // Index 63 is the high byte of the checksum, which is 55 00 here. Changing it shows that both
    // checksum bytes are compared, not just the low one.
    reply[63] ^= 1;
    EXPECT_FALSE(replySealed({reply, 64}));
}

// The 58 data bytes hold 29 words or 464 bits. A descriptor reply starts at the requested address;
// a block request has no address to send, so the 40 set here has no effect on its span.
TEST(Replies, WhatAReplyCarriesOfTheRegisters) {
    Fields f;
    f.area = 12;
    f.address = 40;
    const Span blockWords = rules(Format::block).replySpan(f);
    EXPECT_EQ(blockWords.address, 0) << "a block reply always holds the start of the area";
    EXPECT_EQ(blockWords.count, 29);
    const Span descriptorWords = rules(Format::descriptor).replySpan(f);
    EXPECT_EQ(descriptorWords.address, 40);
    EXPECT_EQ(descriptorWords.count, 29);
    f.area = 1;
    EXPECT_EQ(rules(Format::block).replySpan(f).count, 464);
    EXPECT_TRUE(rules(Format::descriptor).replySpan(f).bits);
    // end() is the address just after the last one held: 40 + 464 is 504, so 503 is the last bit.
    EXPECT_EQ(rules(Format::descriptor).replySpan(f).end(), 40 + 464);
}

// The window is cut to what the reply really holds, and one that starts outside it or has no
// positive length is empty. The checksum is not left out: 58 bytes from index 4 of a 12-byte reply
// give the 8 that remain, 37 00 among them.
TEST(Replies, PayloadIsWhatTheReplyHoldsOfTheWindow) {
    const testhex::Bytes reply = testhex::sealed(12);  // 01..0A and the checksum 37 00
    const struct {
        const char* name;
        std::int64_t offset, length;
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
    for (const auto& r : rows) EXPECT_EQ(hex(replyPayload(testhex::view(reply), r.offset, r.length)), r.payload) << r.name;
}

// The text is made from the frame alone. A block write therefore gives only the size of its slice,
// while a descriptor write can list its value bytes.
TEST(Descriptions, SayWhatARequestIs) {
    const struct {
        const char* frame;
        const char* text;
    } rows[] = {
        {"0A 05 03 12 24 00", "block read area 12 (seq 3)"},
        {"0A 05 03 22 00*58 34 00", "block write area 12 (seq 3), 58-byte slice"},
        {"16 05 00 02 01 00 0C 00 00 00 64 00 0A FF FF FF FF 00 00 00 00 94",
         "descriptor read station 1 area 12 address 100 count 10"},
        {"1A 07 01 02 03 00 0B 00 00 00 05 00 02 00 00 00 00 00 00 00 00 12 34 56 78 4D",
         "descriptor write station 3 area 11 address 5 count 2, data 12 34 56 78"},
    };
    for (const auto& r : rows) EXPECT_EQ(describeRequest(testhex::view(bytes(r.frame))), r.text);
}
