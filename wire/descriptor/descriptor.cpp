#include "descriptor.h"

#include <cstring>

namespace kavrel::wire::descriptor {

namespace {

// None when data holds more than maxData bytes, whose length byte could not be true. Values
// wider than their fields are cut to their low-order bytes.
RequestFrame encode(const Fields& request, ByteView data) {
    RequestFrame frame;
    if (data.size > std::size_t(maxData)) return frame;
    const int total = readLength + int(data.size);
    std::uint8_t* f = frame.bytes;
    f[0] = std::uint8_t(total);
    f[varIdByte] = std::uint8_t(request.varId);
    f[accessKindByte] = std::uint8_t(request.accessKind);
    f[devKindByte] = std::uint8_t(request.devKind);
    f[stationByte] = std::uint8_t(request.station);
    std::uint8_t* p = putBigEndian16(f + 5, std::uint32_t(request.area));
    p = putBigEndian32(p, std::uint32_t(request.address));
    p = putBigEndian16(p, std::uint32_t(request.count));
    p = putBigEndian32(p, std::uint32_t(request.extParam1));
    p = putBigEndian32(p, std::uint32_t(request.extParam2));
    if (data.size > 0) std::memcpy(p, data.data, data.size);
    sealSum8(f, std::size_t(total));
    frame.length = total;
    return frame;
}

RequestFrame encodeRead(const Fields& request) { return encode(request, ByteView()); }

RequestFrame encodeWrite(const Fields& request, ByteView data, const std::uint8_t*) { return encode(request, data); }

Probe probe(ByteView b) {
    Probe p;
    p.length = b.at(0);
    p.status = b.size >= std::size_t(p.length) ? Probe::complete : Probe::needMore;
    return p;
}

// The descriptor of at least headerLength bytes, and the bytes between it and the last byte.
void readDescriptor(ByteView b, Parsed* out) {
    Fields& f = out->fields;
    f.varId = b[varIdByte];
    f.accessKind = b[accessKindByte];
    f.devKind = b[devKindByte];
    f.station = b[stationByte];
    f.area = std::int32_t(bigEndian(b, 5, 2));
    f.address = std::int32_t(bigEndian(b, 7, 4));
    f.count = std::int32_t(bigEndian(b, 11, 2));
    f.extParam1 = std::int32_t(bigEndian(b, 13, 4));
    f.extParam2 = std::int32_t(bigEndian(b, 17, 4));
    if (b.size > std::size_t(readLength)) out->data = b.from(headerLength).first(b.size - readLength);
}

bool readAccess(Parsed* out, ParseError* error) {
    const std::int32_t kind = out->fields.accessKind;
    if (kind != accessRead && kind != accessWrite) {
        *error = {Problem::accessKind, kind};
        return false;
    }
    out->write = kind == accessWrite;
    return true;
}

bool parse(ByteView b, Parsed* out, ParseError* error) {
    *out = Parsed();
    out->format = Format::descriptor;
    const int length = b.at(0);
    if (length < readLength || b.size != std::size_t(length)) {
        *error = {Problem::descriptorLength, std::int64_t(b.size), length};
        return false;
    }
    const std::uint8_t sum = std::uint8_t(byteSum(b.data, std::size_t(length - 1)));
    if (sum != b[length - 1]) {
        *error = {Problem::descriptorChecksum, b[length - 1], sum};
        return false;
    }
    readDescriptor(b, out);
    out->length = length;
    return readAccess(out, error);
}

Inspection inspect(ByteView b) {
    Inspection in;
    if (parse(b, &in.request, &in.error)) {
        in.access = in.descriptor = in.sealed = true;
        return in;
    }
    // The fault is parse's; what follows is what the bytes hold all the same.
    in.sealed = sealedBySum8(b);
    if (b.size < std::size_t(headerLength)) return in;
    in.request = Parsed();
    in.request.format = Format::descriptor;
    readDescriptor(b, &in.request);
    in.descriptor = true;
    ParseError again;
    in.access = readAccess(&in.request, &again);
    return in;
}

void replyHead(const Parsed& request, std::uint8_t head[replyHeadLength]) {
    head[0] = std::uint8_t(replyLength);
    head[replyVarIdByte] = std::uint8_t(request.fields.varId);
    head[replyAccessKindByte] = std::uint8_t(request.fields.accessKind);
    head[replyStationByte] = std::uint8_t(request.fields.station);
}

Span replySpan(const Fields& request) {
    const bool bits = isBitArea(request.area);
    return {request.area, request.address, bits ? 8 * replyDataLength : replyDataLength / 2, bits};
}

}  // namespace

const FormatRules rules = {
    "descriptor",
    encodeRead,
    encodeWrite,
    false,
    SequenceStep::never,
    SequenceStep::never,
    StoreValues::afterFrame,
    probe,
    parse,
    inspect,
    replyHead,
    descriptorEcho,  // varId, access kind and station
    int(sizeof descriptorEcho / sizeof *descriptorEcho),
    replySpan,
};

}  // namespace kavrel::wire::descriptor
