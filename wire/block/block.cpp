#include "block.h"

#include <cstring>

namespace kavrel::wire::block {

bool areaOfCode(std::int32_t code, std::int32_t* area, bool* write) {
    std::int32_t a = -1;
    bool w = false;
    if (code == 0x30) a = 0;
    else if (code == 0x40) a = 1;
    else if (code >= 0x00 && code <= 0x07) a = code + 2;
    else if (code >= 0x10 && code <= 0x17) a = code - 6;
    else if (code == 0x50) a = 1, w = true;
    else if (code >= 0x20 && code <= 0x27) a = code - 0x20 + 10, w = true;
    if (a < 0) return false;
    *area = a;
    *write = w;
    return true;
}

namespace {

void putHead(RequestFrame& frame, std::int32_t sequence, std::int32_t code) {
    frame.bytes[0] = head0;
    frame.bytes[1] = head1;
    frame.bytes[sequenceByte] = std::uint8_t(sequence);
    frame.bytes[areaCodeByte] = std::uint8_t(code);
}

void seal(RequestFrame& frame, int length) {
    sealSum16(frame.bytes, std::size_t(length));
    frame.length = length;
}

RequestFrame encodeRead(const Fields& request) {
    RequestFrame frame;
    const std::int32_t code = readCode(request.area);
    if (code == noAreaCode) return frame;
    putHead(frame, request.sequence, code);
    seal(frame, readLength);
    return frame;
}

// The request's first value placed in the slice: one bit (a byte of exactly 1 sets it) or one
// word; a value beyond the slice's reach (negative, bit 464 or word 29 on) leaves it as it is.
// Bytes missing from `data` are 0.
RequestFrame encodeWrite(const Fields& request, ByteView data, const std::uint8_t* slice) {
    RequestFrame frame;
    const std::int32_t code = writeCode(request.area);
    if (code == noAreaCode || !slice) return frame;
    putHead(frame, request.sequence, code);
    std::uint8_t* payload = frame.bytes + headLength;
    std::memcpy(payload, slice, blockSliceBytes);
    const std::int32_t at = request.address;
    if (isBitArea(request.area)) {
        frame.valueBytes = 1;
        if (at >= 0 && at < reachBits) {
            const std::uint8_t mask = std::uint8_t(1u << (at % 8));
            if (data.at(0) == 1)
                payload[at / 8] |= mask;
            else
                payload[at / 8] &= std::uint8_t(~mask);
        }
    } else {
        frame.valueBytes = 2;
        if (at >= 0 && at < reachWords) {
            payload[2 * at] = data.at(0);
            payload[2 * at + 1] = data.at(1);
        }
    }
    seal(frame, writeLength);
    return frame;
}

Probe probe(ByteView b) {
    Probe p;
    if (b.size >= 2 && b[1] != head1) {
        p.status = Probe::garbage;
        p.error = {Problem::blockSecondByte};
        return p;
    }
    if (b.size < std::size_t(headLength)) return p;
    std::int32_t area;
    bool write;
    if (!areaOfCode(b[areaCodeByte], &area, &write)) {
        p.status = Probe::garbage;
        p.error = {Problem::blockUnknownCode, b[areaCodeByte]};
        return p;
    }
    p.length = write ? writeLength : readLength;
    p.status = b.size >= std::size_t(p.length) ? Probe::complete : Probe::needMore;
    return p;
}

bool parse(ByteView b, Parsed* out, ParseError* error) {
    *out = Parsed();
    out->format = Format::block;
    if (b.size < std::size_t(headLength) || b[0] != head0 || b[1] != head1) {
        *error = {Problem::blockNoMarker};
        return false;
    }
    const std::int32_t code = b[areaCodeByte];
    std::int32_t area;
    bool write;
    if (!areaOfCode(code, &area, &write)) {
        *error = {Problem::blockUnknownCode, code};
        return false;
    }
    const int expected = write ? writeLength : readLength;
    if (b.size != std::size_t(expected)) {
        *error = {Problem::blockLength, std::int64_t(b.size), code, expected};
        return false;
    }
    const std::uint32_t sum = byteSum(b.data, std::size_t(expected - 2)) & 0xFFFF;
    const std::uint32_t carried = b[expected - 2] | (std::uint32_t(b[expected - 1]) << 8);
    if (sum != carried) {
        *error = {Problem::blockChecksum, carried, sum};
        return false;
    }
    out->write = write;
    out->areaCode = code;
    out->fields.sequence = b[sequenceByte];
    out->fields.area = area;
    out->fields.accessKind = write ? accessWrite : accessRead;
    out->length = expected;
    if (write) out->data = b.from(headLength).first(blockSliceBytes);
    return true;
}

Inspection inspect(ByteView b) {
    Inspection in;
    if (parse(b, &in.request, &in.error)) {
        in.sequence = in.areaCode = in.access = in.sealed = true;
        return in;
    }
    Parsed& p = in.request;
    in.sealed = sealedBySum16(b);
    if (b.size > std::size_t(sequenceByte)) {
        p.fields.sequence = b[sequenceByte];
        in.sequence = true;
    }
    if (b.size <= std::size_t(areaCodeByte)) return in;
    p.areaCode = b[areaCodeByte];
    in.areaCode = true;
    std::int32_t area;
    bool write;
    if (areaOfCode(p.areaCode, &area, &write)) {
        p.write = write;
        p.fields.area = area;
        p.fields.accessKind = write ? accessWrite : accessRead;
        in.access = true;
    }
    return in;
}

void replyHead(const Parsed& request, std::uint8_t head[replyHeadLength]) {
    head[0] = head0;
    head[1] = head1;
    head[sequenceByte] = std::uint8_t(request.fields.sequence);
    head[areaCodeByte] = std::uint8_t(request.areaCode);
}

Span replySpan(const Fields& request) {
    const bool bits = isBitArea(request.area);
    return {request.area, 0, bits ? reachBits : reachWords, bits};
}

}  // namespace

const FormatRules rules = {
    "block",
    encodeRead,
    encodeWrite,
    true,
    SequenceStep::whenBuilt,
    SequenceStep::always,
    StoreValues::beforeFrame,
    probe,
    parse,
    inspect,
    replyHead,
    blockEcho,  // a block reply echoes the request's sequence byte and area code
    int(sizeof blockEcho / sizeof *blockEcho),
    replySpan,
};

}  // namespace kavrel::wire::block
