/*
 * Plays the controller: it decodes request frames, reads or changes the registers of a plant's
 * stations and builds sealed replies. probeRequest finds where a frame in a stream ends,
 * parseRequest checks its length and checksum, and answerRequest acts on the plant.
 * FaultPlan::deliver then decides how a finished reply travels: whole, damaged, late or in pieces;
 * answerOther supplies a well-formed reply that does not fit the request. Registers are kept as
 * bytes in wire order, so slices are copied without conversion. Further helpers read and dump
 * registers as text, read fault rates and limit logging.
 */
#include "sim_core.h"

#include <QtCore/QStringList>

#include <algorithm>
#include <cstring>

namespace kavsim {

namespace {

constexpr quint8 blockStart0 = 0x0A;
constexpr quint8 blockStart1 = 0x05;

// Block area codes: reads 0x30 (area 0), 0x40 (area 1), 0x00-0x07 (areas 2-9), 0x10-0x17
// (areas 10-17); writes 0x50 (area 1) and 0x20-0x27 (areas 10-17). -1: no such code.
int areaOfReadCode(int code) {
    if (code == 0x30) return 0;
    if (code == 0x40) return 1;
    if (code >= 0x00 && code <= 0x07) return code + 2;
    // 0x10 is 16 and gives area 10; 0x17 is 23 and gives area 17.
    if (code >= 0x10 && code <= 0x17) return code - 6;
    return -1;
}

int areaOfWriteCode(int code) {
    if (code == 0x50) return 1;
    if (code >= 0x20 && code <= 0x27) return code - 0x20 + 10;
    return -1;
}

// Goes through quint8 because char may be signed: byte 0xFF must come out as 255, not -1.
quint8 at(const char* b, int i) { return quint8(b[i]); }

// The first byte is the highest: 01 2C gives 1 * 256 + 44 = 300. The result holds at most four
// bytes.
quint32 bigEndian(const char* b, int offset, int width) {
    quint32 v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | at(b, offset + i);
    return v;
}

QString hexByte(int v) {
    return QStringLiteral("0x") + QString::number(v & 0xFF, 16).rightJustified(2, QLatin1Char('0')).toUpper();
}

// The 58 bytes of `area` from `address` on (words, or bits eight to a byte) into `out`; what
// lies past the end of the area reads as 0.
void readSlice(const Station& s, int area, qint32 address, char* out) {
    // Cleared first, so the branches below need to fill in only what lies inside the area.
    std::memset(out, 0, ReplyDataLength);
    if (isBitArea(area)) {
        for (int i = 0; i < ReplyDataLength; ++i) {
            quint8 byte = 0;
            for (int k = 0; k < 8; ++k) {
                // 64-bit, since an address near the top of the int range plus the offset would
                // overflow. The lowest bit number goes into the lowest bit of its byte.
                const qint64 n = qint64(address) + 8 * i + k;
                if (n < BitAreaBits && s.bit(area, int(n))) byte |= quint8(1u << k);
            }
            out[i] = char(byte);
        }
    } else if (address >= 0 && address < WordAreaWords) {
        // Five words before the end of the area, 10 bytes are copied and the other 48 stay 0.
        const int words = std::min<int>(ReplyDataLength / 2, WordAreaWords - address);
        std::memcpy(out, s.areas[area] + 2 * address, size_t(2 * words));
    }
}

QByteArray readSlice(const Station& s, int area, qint32 address) {
    QByteArray out(ReplyDataLength, Qt::Uninitialized);
    readSlice(s, area, address, out.data());
    return out;
}

// Seals a reply in `p` (ReplyLength bytes) from a four-byte head and up to 58 data bytes
// (the rest 0).
void sealInto(char* p, const char* head, const char* data, int dataSize) {
    // The head and the data must be in place before the sum is taken, since it covers both. Data
    // beyond 58 bytes is cut off.
    std::memcpy(p, head, ReplyDataOffset);
    const int n = std::max(0, std::min<int>(dataSize, ReplyDataLength));
    if (n == ReplyDataLength) {
        std::memcpy(p + ReplyDataOffset, data, ReplyDataLength);  // a whole slice: a copy of known size
    } else {
        std::memcpy(p + ReplyDataOffset, data, size_t(n));
        std::memset(p + ReplyDataOffset + n, 0, size_t(ReplyDataLength - n));
    }
    // The sum covers all but its own two bytes and is stored low byte first: 0x1234 is sent as 34
    // 12.
    const quint16 sum = byteSum(p, ReplyLength - 2);
    p[ReplyLength - 2] = char(sum & 0xFF);
    p[ReplyLength - 1] = char(sum >> 8);
}

QByteArray sealRaw(const char* head, const char* data, int dataSize) {
    QByteArray reply(ReplyLength, Qt::Uninitialized);
    sealInto(reply.data(), head, data, dataSize);
    return reply;
}

// The area code decides how long the frame must be, so it is looked up first; the checksum is read
// only once the length is known to fit. The caller has already matched the first byte.
bool parseBlock(const char* b, int size, Request* r, QString* reason) {
    if (size < 4 || at(b, 1) != blockStart1) {
        *reason = QStringLiteral("block frame too short or without 0A 05");
        return false;
    }
    r->sequence = at(b, 2);
    r->areaCode = at(b, 3);
    const int readArea = areaOfReadCode(r->areaCode);
    const int writeArea = areaOfWriteCode(r->areaCode);
    // 0 stands for a code that is in neither table.
    const int expected = readArea >= 0 ? int(BlockReadLength) : writeArea >= 0 ? int(BlockWriteLength) : 0;
    if (!expected) {
        *reason = QStringLiteral("unknown block area code %1").arg(hexByte(r->areaCode));
        return false;
    }
    if (size != expected) {
        *reason = QStringLiteral("block frame of %1 bytes, code %2 needs %3")
                      .arg(size).arg(hexByte(r->areaCode)).arg(expected);
        return false;
    }
    const quint16 sum = byteSum(b, expected - 2);
    // Low byte first, the opposite of the number fields in a descriptor frame.
    const quint16 carried = quint16(at(b, expected - 2) | (at(b, expected - 1) << 8));
    if (sum != carried) {
        *reason = QStringLiteral("block checksum %1, expected %2")
                      .arg(carried, 4, 16, QLatin1Char('0')).arg(sum, 4, 16, QLatin1Char('0'));
        return false;
    }
    if (readArea >= 0) {
        r->kind = Request::BlockRead;
        r->area = readArea;
    } else {
        r->kind = Request::BlockWrite;
        r->area = writeArea;
        // A write carries its data at the same offset as a reply does.
        r->data = QByteArray(b + ReplyDataOffset, ReplyDataLength);
    }
    return true;
}

// Checks only the form of the frame: length byte, checksum and access kind. Whether station, area
// and address exist is left to answerRequest, which knows the plant.
bool parseDescriptor(const char* b, int size, Request* r, QString* reason) {
    const int length = size <= 0 ? 0 : at(b, 0);
    if (length < DescriptorMinLength || size != length) {
        *reason = QStringLiteral("descriptor frame of %1 bytes, its length byte says %2").arg(size).arg(length);
        return false;
    }
    // One byte here, so only the low eight bits of the sum count: a sum of 0x1F3 is sent as F3.
    const quint8 sum = quint8(byteSum(b, length - 1));
    if (sum != at(b, length - 1)) {
        *reason = QStringLiteral("descriptor checksum %1, expected %2").arg(hexByte(at(b, length - 1)), hexByte(sum));
        return false;
    }
    r->varId = at(b, 1);
    r->accessKind = at(b, 2);
    r->devKind = at(b, 3);
    r->station = at(b, 4);
    r->area = int(bigEndian(b, 5, 2));
    // An address with its top bit set becomes negative, which answerRequest refuses.
    r->address = qint32(bigEndian(b, 7, 4));
    r->count = int(bigEndian(b, 11, 2));
    r->ext1 = qint32(bigEndian(b, 13, 4));
    r->ext2 = qint32(bigEndian(b, 17, 4));
    // The data lies between the header and the checksum byte: a frame of 24 bytes carries 24 - 22
    // = 2. A read without data leaves it empty.
    if (length > DescriptorMinLength) r->data = QByteArray(b + DescriptorHeaderLength, length - DescriptorMinLength);
    if (r->accessKind == 0) {
        r->kind = Request::DescriptorRead;
    } else if (r->accessKind == 1) {
        r->kind = Request::DescriptorWrite;
    } else {
        *reason = QStringLiteral("access kind %1 is neither read (0) nor write (1)").arg(r->accessKind);
        return false;
    }
    return true;
}

}  // namespace

// Sum of the bytes modulo 65536. Which byte lands in which lane does not matter to a sum, so the
// result is the same on machines of either byte order. For 62 bytes it adds seven words of eight,
// one of four and two single bytes.
quint16 byteSum(const char* data, int size) {
    // Eight bytes at a time: the even and the odd bytes of a word go into four 16-bit lanes,
    // which take 128 words before one could carry over.
    constexpr quint64 everyOtherByte = 0x00FF00FF00FF00FFull;
    quint32 sum = 0;
    int i = 0;
    while (size - i >= 8) {
        // A lane gains at most 2 * 255 = 510 a word, so 128 words reach 65280 and still fit 16
        // bits; a 129th could reach 65790 and spill into the next lane.
        const int end = i + 8 * std::min((size - i) / 8, 128);
        quint64 lanes = 0;
        for (; i < end; i += 8) {
            quint64 word;
            std::memcpy(&word, data + i, sizeof word);
            lanes += (word & everyOtherByte) + ((word >> 8) & everyOtherByte);
        }
        // Neighbouring lanes are added into two 32-bit halves before these are joined, since the
        // sum of two full lanes no longer fits 16 bits.
        lanes = (lanes & 0x0000FFFF0000FFFFull) + ((lanes >> 16) & 0x0000FFFF0000FFFFull);
        sum += quint32(lanes) + quint32(lanes >> 32);
    }
    // Fewer than eight bytes are left, so one step of four is enough.
    if (size - i >= 4) {
        quint32 word;
        std::memcpy(&word, data + i, sizeof word);
        const quint32 lanes = (word & 0x00FF00FFu) + ((word >> 8) & 0x00FF00FFu);
        sum += (lanes & 0xFFFFu) + (lanes >> 16);
        i += 4;
    }
    for (; i < size; ++i) sum += quint8(data[i]);
    return quint16(sum);
}

// Does not check the range; the caller must. Bit 11 is bit 3 of byte 1, mask 0x08.
void Station::setBit(int area, int n, bool on) {
    const quint8 mask = quint8(1u << (n % 8));
    if (on)
        areas[area][n / 8] |= mask;
    else
        areas[area][n / 8] &= quint8(~mask);
}

// Low byte first, the order in which slices go out. As in setBit, the caller checks the range.
void Station::setWord(int area, int w, quint16 value) {
    areas[area][2 * w] = quint8(value & 0xFF);
    areas[area][2 * w + 1] = quint8(value >> 8);
}

// The first number given becomes the station for block frames. The marks come last, as they need
// the stations to be there.
Plant::Plant(const QVector<int>& stationNumbers) {
    for (int n : stationNumbers) stations.insert(n, Station());
    if (!stationNumbers.isEmpty()) blockStation = stationNumbers.first();
    markStations(*this);
}

// Null for a number the plant does not have, so callers must test before use.
Station* Plant::station(int number) {
    auto it = stations.find(number);
    return it == stations.end() ? nullptr : &it.value();
}

// *out is reset first, so a Request can be used again without data or fields of the last frame
// showing through.
bool parseRequest(const char* bytes, int size, Request* out, QString* reason) {
    *out = Request();
    if (size <= 0) {
        *reason = QStringLiteral("empty request");
        return false;
    }
    // 0x0A is 10, less than the 22 bytes of the shortest descriptor frame, so the first byte alone
    // tells the two formats apart.
    if (at(bytes, 0) == blockStart0) return parseBlock(bytes, size, out, reason);
    if (at(bytes, 0) >= DescriptorMinLength) return parseDescriptor(bytes, size, out, reason);
    *reason = QStringLiteral("byte %1 starts no request").arg(hexByte(at(bytes, 0)));
    return false;
}

bool parseRequest(const QByteArray& bytes, Request* out, QString* reason) {
    return parseRequest(bytes.constData(), bytes.size(), out, reason);
}

// A head shorter than four bytes is filled up with zeros, a longer one is cut.
QByteArray sealReply(const QByteArray& head, const QByteArray& data) {
    char h[ReplyDataOffset] = {};
    std::memcpy(h, head.constData(), size_t(std::min<int>(head.size(), ReplyDataOffset)));
    return sealRaw(h, data.constData(), data.size());
}

// `reply` must have room for ReplyLength bytes and is written only on success. The checks all come
// before the first write to a register, so a refused request leaves the plant as it was.
bool answerRequest(Plant& plant, const char* bytes, int size, Request* request, char* reply, QString* reason) {
    Request& r = *request;
    if (!parseRequest(bytes, size, &r, reason)) return false;

    const bool block = r.kind == Request::BlockRead || r.kind == Request::BlockWrite;
    // Block frames carry no station number; the plant says which station they are meant for.
    if (block) r.station = plant.blockStation;
    Station* s = plant.station(r.station);
    if (!s) {
        *reason = QStringLiteral("no station %1").arg(r.station);
        return false;
    }

    switch (r.kind) {
    case Request::BlockRead:
        // A block read starts at the beginning of the area. The head is taken from the request
        // itself, so 0A 05, sequence and area code come back unchanged.
        sealInto(reply, bytes, reinterpret_cast<const char*>(s->areas[r.area]), ReplyDataLength);
        return true;
    case Request::BlockWrite:
        // Overwrites the first 58 bytes of the area; the reply returns the same data.
        std::copy(r.data.constBegin(), r.data.constEnd(), reinterpret_cast<char*>(s->areas[r.area]));
        sealInto(reply, bytes, r.data.constData(), r.data.size());
        return true;
    case Request::DescriptorRead:
    case Request::DescriptorWrite:
        break;
    }

    // Needed for descriptors only: the area of a block request comes from the code tables and is
    // valid already.
    if (!isArea(r.area)) {
        *reason = QStringLiteral("area %1 does not exist (0 to 17)").arg(r.area);
        return false;
    }
    const int areaEnd = areaSize(r.area);
    if (r.address < 0 || r.address >= areaEnd) {
        *reason = QStringLiteral("address %1 lies outside area %2 (0 to %3)").arg(r.address).arg(r.area).arg(areaEnd - 1);
        return false;
    }
    if (r.kind == Request::DescriptorWrite) {
        // How much is written follows from the data in the frame, not from its count field.
        const int d = r.data.size();
        if (isBitArea(r.area)) {
            if (qint64(r.address) + d > areaEnd) {
                *reason = QStringLiteral("write of %1 bits at %2 runs past the end of area %3").arg(d).arg(r.address).arg(r.area);
                return false;
            }
            // One data byte a bit: 1 sets it, any other value clears it.
            for (int i = 0; i < d; ++i) s->setBit(r.area, r.address + i, r.data.at(i) == 1);
        } else {
            if (d % 2) {
                *reason = QStringLiteral("write of %1 data bytes to word area %2: words take two bytes").arg(d).arg(r.area);
                return false;
            }
            // Two bytes a word: six bytes are three words, so they may start at the third word
            // from the end at the latest.
            if (qint64(r.address) + d / 2 > areaEnd) {
                *reason = QStringLiteral("write of %1 words at %2 runs past the end of area %3").arg(d / 2).arg(r.address).arg(r.area);
                return false;
            }
            std::copy(r.data.constBegin(), r.data.constEnd(), reinterpret_cast<char*>(s->areas[r.area] + 2 * r.address));
        }
    }
    // The library does not read a reply's first four bytes. Block replies echo the request's
    // header; descriptor replies carry the reply length, varId, access kind and station.
    const char head[ReplyDataOffset] = {char(ReplyLength), char(r.varId), char(r.accessKind), char(r.station)};
    char data[ReplyDataLength];
    // Read after the write has been done, so the reply to a write shows the new values from the
    // written address on.
    readSlice(*s, r.area, r.address, data);
    sealInto(reply, head, data, ReplyDataLength);
    return true;
}

// For callers that want the result in one object: an empty reply means refused, with the cause in
// `reason`.
Answer answerRequest(Plant& plant, const QByteArray& bytes) {
    Answer a;
    char reply[ReplyLength];
    if (answerRequest(plant, bytes.constData(), bytes.size(), &a.request, reply, &a.reason)) a.reply = QByteArray(reply, ReplyLength);
    return a;
}

// The reverse of areaOfReadCode: area 9 gives 0x07, area 12 gives 0x12. The area must be from 0 to
// 17, as it is not checked.
int readCodeOfArea(int area) {
    if (area == 0) return 0x30;
    if (area == 1) return 0x40;
    if (area >= 2 && area <= 9) return area - 2;
    return 0x10 + (area - 10);
}

// Builds a reply with a correct checksum whose head and data belong to another area or station, so
// that only a host that compares the echoed fields can notice. `pick` chooses among the possible
// ones. Empty when the request's own station or area is missing.
QByteArray answerOther(Plant& plant, const Request& r, quint64 pick) {
    // The step is 1 to 17 out of 18 areas, so it cannot land on the request's own: area 3 with
    // pick 20 gives 3 + 1 + 20 % 17 = 7, and area 17 with pick 0 wraps round to 0.
    const int otherArea = int((r.area + 1 + pick % (AreaCount - 1)) % AreaCount);
    if (r.kind == Request::BlockRead || r.kind == Request::BlockWrite) {
        const Station* s = plant.station(plant.blockStation);
        if (!s) return QByteArray();
        QByteArray head(4, '\0');
        head[0] = char(blockStart0);
        head[1] = char(blockStart1);
        head[EchoBlockSequence] = char(r.sequence);
        // The read code is used for writes as well, because areas 0 and 2 to 9 have no write code.
        head[EchoBlockAreaCode] = char(readCodeOfArea(otherArea));
        return sealReply(head, QByteArray(reinterpret_cast<const char*>(s->areas[otherArea]), ReplyDataLength));
    }
    const Station* own = plant.station(r.station);
    if (!own || !isArea(r.area)) return QByteArray();
    QVector<int> others;
    for (auto it = plant.stations.cbegin(); it != plant.stations.cend(); ++it)
        if (it.key() != r.station) others.append(it.key());
    int station;
    QByteArray data;
    // With other stations at hand, the reply is what one of them would send for the same area and
    // address.
    if (!others.isEmpty()) {
        station = others[int(pick % quint64(others.size()))];
        data = readSlice(*plant.station(station), r.area, r.address);
    } else {
        // Only one station: a station number the plant does not have, with another area's data.
        station = int((r.station + 1 + pick % 255) % 256);
        // The other area may be smaller than the request's own; an address beyond its end falls
        // back to 0.
        data = readSlice(*own, otherArea, r.address < areaSize(otherArea) ? r.address : 0);
    }
    QByteArray head(4, '\0');
    head[0] = char(ReplyLength);
    head[EchoDescriptorVarId] = char(r.varId);
    head[EchoDescriptorAccessKind] = char(r.accessKind);
    head[EchoDescriptorStation] = char(station);
    return sealReply(head, data);
}

QString describeRequest(const QByteArray& bytes) {
    Request r;
    QString reason;
    if (!parseRequest(bytes, &r, &reason)) return QStringLiteral("not a request: ") + reason;
    switch (r.kind) {
    case Request::BlockRead:
        return QStringLiteral("block read area %1 (seq %2)").arg(r.area).arg(r.sequence);
    case Request::BlockWrite:
        return QStringLiteral("block write area %1 (seq %2), 58-byte slice").arg(r.area).arg(r.sequence);
    case Request::DescriptorRead:
        return QStringLiteral("descriptor read station %1 area %2 address %3 count %4")
            .arg(r.station).arg(r.area).arg(r.address).arg(r.count);
    case Request::DescriptorWrite:
        return QStringLiteral("descriptor write station %1 area %2 address %3 count %4, data %5")
            .arg(r.station).arg(r.area).arg(r.address).arg(r.count)
            .arg(QString::fromLatin1(r.data.toHex(' ').toUpper()));
    }
    return QString();
}

// Looks only at as many bytes as it needs to find the length, so it can be asked again as a stream
// grows. Complete says nothing about the checksum; parseRequest tests that.
FrameProbe probeRequest(const char* data, int size) {
    FrameProbe p;
    if (size <= 0) return p;
    const quint8 first = quint8(data[0]);
    if (first == blockStart0) {
        // A lone 0A is not judged yet, as its second byte may still be on the way.
        if (size >= 2 && quint8(data[1]) != blockStart1) {
            p.status = FrameProbe::Garbage;
            p.reason = QStringLiteral("0A not followed by 05");
            return p;
        }
        // The area code in the fourth byte decides the length, so with fewer bytes the length
        // stays open.
        if (size < 4) return p;
        const int code = quint8(data[3]);
        if (areaOfReadCode(code) >= 0) {
            p.length = BlockReadLength;
        } else if (areaOfWriteCode(code) >= 0) {
            p.length = BlockWriteLength;
        } else {
            p.status = FrameProbe::Garbage;
            p.reason = QStringLiteral("unknown block area code %1").arg(hexByte(code));
            return p;
        }
    } else if (first >= DescriptorMinLength) {
        p.length = first;
    } else {
        p.status = FrameProbe::Garbage;
        p.reason = QStringLiteral("byte %1 starts no request (block frames start 0A 05, descriptor "
                                  "frames with their length, 22 or more)").arg(hexByte(first));
        return p;
    }
    // More bytes than the length are fine: what follows belongs to the next frame.
    p.status = size >= p.length ? FrameProbe::Complete : FrameProbe::NeedMore;
    return p;
}

// Puts each station's own number into word 2 of area 2, so that data read from the wrong station
// can be told apart.
void markStations(Plant& plant) {
    for (auto it = plant.stations.begin(); it != plant.stations.end(); ++it)
        it.value().setWord(2, 2, quint16(it.key()));
}

// Moves the simulated process on by one step, the same in each station. It leaves word 2 of area 2
// alone, which holds the station's mark.
void tickPlant(Plant& plant) {
    ++plant.ticks;
    const quint32 t = plant.ticks;
    for (Station& s : plant.stations) {
        s.setBit(0, 0, t & 1);
        // A single set bit walks through bits 8 to 15 of area 0: at tick 10, 10 % 8 = 2, so bit 10
        // is on. The assignment clears the other seven.
        s.areas[0][1] = quint8(1u << (t % 8));
        s.setWord(2, 0, quint16(t));
        // A ramp from 0 to 990 in steps of 10 that starts again after 100 ticks: tick 257 gives
        // 570.
        s.setWord(2, 1, quint16((t % 100) * 10));
    }
}

// The output depends on the state alone, so the same seed repeats the same run of faults. The step
// added is odd, so the state passes through all 64-bit values before it repeats.
quint64 Random::next() {
    quint64 z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

const char* faultName(Delivery::Fault fault) {
    switch (fault) {
    case Delivery::None: return "none";
    case Delivery::Drop: return "drop";
    case Delivery::Corrupt: return "corrupt";
    case Delivery::Truncate: return "truncate";
    case Delivery::Late: return "late";
    case Delivery::Split: return "split";
    case Delivery::Stale: return "stale";
    case Delivery::Duplicate: return "duplicate";
    case Delivery::Echo: return "echo";
    case Delivery::Other: return "other";
    }
    return "?";
}

namespace {

// Needed after a change that is meant to pass the checksum. Expects a reply of exactly ReplyLength
// bytes.
void reseal(QByteArray& reply) {
    const quint16 sum = byteSum(reply.constData(), ReplyLength - 2);
    reply[ReplyLength - 2] = char(sum & 0xFF);
    reply[ReplyLength - 1] = char(sum >> 8);
}

}  // namespace

Delivery FaultPlan::deliver(const QByteArray& reply) { return deliver(reply, ReplyContext()); }

// At most one fault strikes a reply. A fault that cannot be carried out, such as Stale without an
// earlier reply, is set back to None, so `fault` tells what really happened.
Delivery FaultPlan::deliver(const QByteArray& reply, const ReplyContext& context) {
    Delivery d;
    d.bytes = reply;
    // With all rates at 0 no random number is drawn.
    if (rates_.any() && !reply.isEmpty()) {
        double u = random_.unit();
        const double shares[] = {rates_.drop, rates_.corrupt, rates_.truncate, rates_.late, rates_.split,
                                 rates_.stale, rates_.duplicate, rates_.echo, rates_.other};
        const Delivery::Fault faults[] = {Delivery::Drop, Delivery::Corrupt, Delivery::Truncate,
                                          Delivery::Late, Delivery::Split, Delivery::Stale,
                                          Delivery::Duplicate, Delivery::Echo, Delivery::Other};
        // One draw picks the fault, each rate being a stretch of the range from 0 to 1. With drop
        // 0.1 and corrupt 0.2, a draw of 0.25 passes drop, leaves 0.15 and hits corrupt; a draw
        // beyond all stretches means no fault.
        for (int i = 0; i < 9; ++i) {
            if (u < shares[i]) {
                d.fault = faults[i];
                break;
            }
            u -= shares[i];
        }
        switch (d.fault) {
        case Delivery::None:
            break;
        case Delivery::Drop:
            d.bytes.clear();
            break;
        case Delivery::Corrupt: {
            const int pos = random_.below(d.bytes.size());
            // The XOR value is at least 1, so the byte really changes. The checksum is left as it
            // was and no longer fits.
            d.bytes[pos] = char(quint8(d.bytes[pos]) ^ quint8(1 + random_.below(255)));
            break;
        }
        case Delivery::Truncate:
            // Keeps at least one byte and loses at least one: 1 to 63 of 64 remain.
            d.bytes.truncate(1 + random_.below(d.bytes.size() - 1));
            break;
        case Delivery::Late:
            d.delayMs = rates_.lateMs;
            break;
        case Delivery::Split: {
            // Two to four pieces, but no more than there are bytes.
            int pieces = std::min(2 + random_.below(3), int(d.bytes.size()));
            int left = d.bytes.size();
            for (; pieces > 1; --pieces) {
                // Leaves at least one byte for each piece still to come: with 64 bytes left and
                // three pieces to make, the first takes 1 to 62.
                const int size = 1 + random_.below(left - pieces + 1);
                d.pieces.append(size);
                left -= size;
            }
            d.pieces.append(left);
            d.gapMs = rates_.splitGapMs;
            break;
        }
        case Delivery::Stale:
            // The earlier reply goes in front of the right one, so a host that reads only the
            // expected length gets the old answer.
            if (context.previous.isEmpty())
                d.fault = Delivery::None;
            else
                d.bytes = context.previous + reply;
            break;
        case Delivery::Duplicate:
            d.bytes = reply + reply;
            break;
        case Delivery::Echo: {
            // The echo positions are those of a full reply, and reseal needs the full length too.
            if (d.bytes.size() != ReplyLength) {
                d.fault = Delivery::None;
                break;
            }
            static const int blockEcho[] = {EchoBlockSequence, EchoBlockAreaCode};
            static const int descriptorEcho[] = {EchoDescriptorVarId, EchoDescriptorAccessKind, EchoDescriptorStation};
            const int pos = context.block ? blockEcho[random_.below(2)] : descriptorEcho[random_.below(3)];
            d.bytes[pos] = char(quint8(d.bytes[pos]) ^ quint8(1 + random_.below(255)));
            // With the checksum made good again, the wrong echo byte is the only sign of the
            // fault.
            reseal(d.bytes);
            break;
        }
        case Delivery::Other: {
            const QByteArray other = context.other ? context.other(random_.next()) : QByteArray();
            if (other.isEmpty())
                d.fault = Delivery::None;
            else
                d.bytes = other;
            break;
        }
        }
    }
    // A reply that was not split counts as one piece, so receivers can walk `pieces` in every
    // case. A dropped one has none.
    if (d.pieces.isEmpty() && !d.bytes.isEmpty()) d.pieces.append(d.bytes.size());
    return d;
}

// Fills a local set that starts from the defaults and reaches *rates only when the whole text has
// passed. Switches not named therefore get their defaults, and of two with the same name the later
// one counts.
bool parseFaultSwitches(const QString& text, FaultRates* rates, QString* error) {
    struct RateSwitch {
        const char* name;
        double FaultRates::*rate;
    };
    static const RateSwitch rateSwitches[] = {
        {"drop", &FaultRates::drop},   {"corrupt", &FaultRates::corrupt},     {"truncate", &FaultRates::truncate},
        {"late", &FaultRates::late},   {"split", &FaultRates::split},         {"stale", &FaultRates::stale},
        {"duplicate", &FaultRates::duplicate}, {"echo", &FaultRates::echo}, {"other", &FaultRates::other},
    };
    FaultRates r;
    const QStringList items = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& rawItem : items) {
        const QString item = rawItem.trimmed();
        if (item.isEmpty()) continue;
        const int eq = item.indexOf(QLatin1Char('='));
        // Without '=' the index is -1 and left(-1) gives the whole item as the key. The value is
        // then empty, and the number checks below refuse it.
        const QString key = item.left(eq).trimmed();
        const QString value = eq < 0 ? QString() : item.mid(eq + 1).trimmed();
        bool ok = false;
        if (key == QLatin1String("late-ms") || key == QLatin1String("gap-ms")) {
            const int ms = value.toInt(&ok);
            if (!ok || ms < 0 || ms > maxFaultDelayMs) {
                *error = QStringLiteral("%1 takes a number of milliseconds from 0 to %2, not '%3'")
                             .arg(key).arg(maxFaultDelayMs).arg(value);
                return false;
            }
            (key == QLatin1String("late-ms") ? r.lateMs : r.splitGapMs) = ms;
            continue;
        }
        if (key == QLatin1String("seed")) {
            // Base 0 takes the C prefixes, so 0x10 is 16 and 010 is 8.
            r.seed = value.toULongLong(&ok, 0);
            if (!ok) {
                *error = QStringLiteral("seed takes a number from 0 to 18446744073709551615, not '%1'").arg(value);
                return false;
            }
            continue;
        }
        const RateSwitch* found = nullptr;
        for (const RateSwitch& s : rateSwitches)
            if (key == QLatin1String(s.name)) found = &s;
        if (!found) {
            *error = QStringLiteral("unknown fault switch '%1' (drop, corrupt, truncate, late, split, stale, "
                                    "duplicate, echo, other, late-ms, gap-ms, seed)").arg(key);
            return false;
        }
        const double v = value.toDouble(&ok);
        if (!ok || !(v >= 0 && v <= 1)) {  // also refuses nan
            *error = QStringLiteral("the rate of %1 must lie from 0 to 1, not '%2'").arg(key, value);
            return false;
        }
        r.*(found->rate) = v;
    }
    double total = 0;
    for (const RateSwitch& s : rateSwitches) total += r.*(s.rate);
    // The rates share one random draw, so together they must fit into 1. The small margin lets
    // through decimal fractions whose binary sum lands just above 1.
    if (total > 1.0 + 1e-9) {
        *error = QStringLiteral("the fault rates add up to %1, more than 1").arg(total);
        return false;
    }
    *rates = r;
    return true;
}

namespace {

// Sets *out only when the whole field is a decimal number inside the range, both ends included.
bool numberField(const QByteArray& field, int low, int high, int* out) {
    bool ok = false;
    const int v = field.toInt(&ok, 10);
    if (!ok || v < low || v > high) return false;
    *out = v;
    return true;
}

QString shownField(const QByteArray& field) {
    // A field is shown as it is, cut short when long.
    QString t = QString::fromUtf8(field.left(40));
    if (field.size() > 40) t += QStringLiteral("...");
    return t;
}

}  // namespace

// Returns 1 for a register value in *out, 0 for a blank or comment line and -1 for a fault with a
// message. It changes nothing in the plant; applyRegister does that.
int parseRegisterLine(const QByteArray& line, const Plant& plant, RegisterValue* out, QString* error) {
    if (line.contains('\0')) {
        *error = QStringLiteral("a NUL byte: this is no text file");
        return -1;
    }
    const int hash = line.indexOf('#');
    // simplified turns tabs and runs of blanks into single spaces and drops a trailing carriage
    // return, so the split gives no empty fields in between.
    const QList<QByteArray> fields = (hash < 0 ? line : line.left(hash)).simplified().split(' ');
    // Splitting an empty text gives one empty field, not none.
    if (fields.size() == 1 && fields[0].isEmpty()) return 0;
    if (fields.size() != 4) {
        *error = QStringLiteral("%1 field(s); a line is: station area address value").arg(fields.size());
        return -1;
    }
    RegisterValue v;
    if (!numberField(fields[0], 0, 255, &v.station)) {
        *error = QStringLiteral("station '%1' is no station number (0 to 255)").arg(shownField(fields[0]));
        return -1;
    }
    if (!plant.stations.contains(v.station)) {
        QStringList names;
        for (auto it = plant.stations.cbegin(); it != plant.stations.cend(); ++it) names << QString::number(it.key());
        *error = QStringLiteral("station %1 is not simulated (the stations are %2)").arg(v.station).arg(names.join(QStringLiteral(", ")));
        return -1;
    }
    if (!numberField(fields[1], 0, AreaCount - 1, &v.area)) {
        *error = QStringLiteral("area '%1' is no register area (0 to 17)").arg(shownField(fields[1]));
        return -1;
    }
    const bool bits = isBitArea(v.area);
    // The upper limit depends on the area, which must have been read before.
    if (!numberField(fields[2], 0, areaSize(v.area) - 1, &v.address)) {
        *error = QStringLiteral("address '%1' lies outside area %2 (%3 0 to %4)")
                     .arg(shownField(fields[2])).arg(v.area).arg(bits ? QStringLiteral("bits") : QStringLiteral("words"))
                     .arg(areaSize(v.area) - 1);
        return -1;
    }
    const QByteArray& value = fields[3];
    bool ok = false;
    const bool isHex = value.startsWith("0x") || value.startsWith("0X");
    const qlonglong n = isHex ? value.mid(2).toLongLong(&ok, 16) : value.toLongLong(&ok, 10);
    // Tested ahead of the word range, so that a 2 for a bit is refused with a message about bits.
    if (bits && (!ok || n < 0 || n > 1)) {
        *error = QStringLiteral("a bit of area %1 takes 0 or 1, not '%2'").arg(v.area).arg(shownField(value));
        return -1;
    }
    if (!ok || n < 0 || n > 0xFFFF) {
        *error = QStringLiteral("value '%1' is no word (0 to 65535, or 0x0 to 0xFFFF)").arg(shownField(value));
        return -1;
    }
    v.value = quint16(n);
    *out = v;
    return 1;
}

// A value that does not fit the plant is skipped without a message. For a bit, anything but 0 sets
// it.
void applyRegister(Plant& plant, const RegisterValue& v) {
    Station* s = plant.station(v.station);
    if (!s || !isArea(v.area) || v.address < 0 || v.address >= areaSize(v.area)) return;
    if (isBitArea(v.area))
        s->setBit(v.area, v.address, v.value != 0);
    else
        s->setWord(v.area, v.address, v.value);
}

// Writes the format that parseRegisterLine reads, so a dump can serve as input again; the two '#'
// lines count as comments there.
QByteArray dumpRegisters(const Plant& plant) {
    QByteArray out;
    // An estimate of 12 bytes a line, to avoid repeated growth. Longer lines do no harm, as
    // appending enlarges the array when needed.
    out.reserve(plant.stations.size() * (2 * BitAreaBits + 16 * WordAreaWords) * 12 + 200);
    out += "# kavrel-sim registers: station area address value\n"
           "# bit areas 0 and 1: one line a bit (0 or 1); word areas 2 to 17: one line a word (0 to 65535)\n";
    for (auto it = plant.stations.cbegin(); it != plant.stations.cend(); ++it) {
        const QByteArray station = QByteArray::number(it.key()) + ' ';
        for (int area = 0; area < AreaCount; ++area) {
            const QByteArray prefix = station + QByteArray::number(area) + ' ';
            for (int a = 0; a < areaSize(area); ++a) {
                const int value = isBitArea(area) ? int(it.value().bit(area, a)) : int(it.value().word(area, a));
                out += prefix;
                out += QByteArray::number(a);
                out += ' ';
                out += QByteArray::number(value);
                out += '\n';
            }
        }
    }
    return out;
}

// A token bucket: time earns tokens and a line costs one. With 10 a second, 250 ms earn 2.5, so
// two lines pass at once and half a token is kept; the burst size caps what a quiet spell can save
// up.
bool LogLimiter::allow(qint64 nowMs) {
    // On the first call, or when the clock has gone back, counting starts anew from now, so no
    // tokens are earned or lost for the gap.
    if (lastMs_ < 0 || nowMs < lastMs_) lastMs_ = nowMs;
    tokens_ = std::min(double(burst_), tokens_ + double(nowMs - lastMs_) * perSecond_ / 1000.0);
    lastMs_ = nowMs;
    if (tokens_ >= 1) {
        tokens_ -= 1;
        return true;
    }
    ++suppressed_;
    ++suppressedTotal_;
    return false;
}

// Reading resets the count, so each dropped line is reported once; the running total is kept
// apart.
qint64 LogLimiter::takeSuppressed() {
    const qint64 n = suppressed_;
    suppressed_ = 0;
    return n;
}

QString hexShort(const char* data, int size, int limit) {
    // fromRawData does not copy, which is fine here because toHex makes its own array before
    // `data` can go away.
    const QByteArray shown = QByteArray::fromRawData(data, std::min(size, limit)).toHex(' ').toUpper();
    QString out = QString::fromLatin1(shown);
    if (size > limit) out += QStringLiteral(" ... (%1 bytes)").arg(size);
    return out;
}

}  // namespace kavsim
