#include "frames.h"

#include "block/block.h"
#include "descriptor/descriptor.h"

#include <cstdio>
#include <cstring>

namespace kavrel::wire {

namespace {

// Indexed by Format.
const FormatRules* const table[formatCount] = {&block::rules, &descriptor::rules};

std::string hexByte(std::int64_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", unsigned(v & 0xFF));
    return text;
}

std::string hex4(std::int64_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", unsigned(v & 0xFFFF));
    return text;
}

}  // namespace

const FormatRules& rules(Format format) { return *table[int(format) < formatCount ? int(format) : 0]; }

bool formatOfFirstByte(std::uint8_t first, Format* format) {
    if (first == block::head0) {
        *format = Format::block;
        return true;
    }
    if (first >= descriptor::readLength) {
        *format = Format::descriptor;
        return true;
    }
    return false;
}

Probe probeRequest(ByteView bytes) {
    Probe p;
    if (bytes.empty()) return p;
    Format f;
    if (!formatOfFirstByte(bytes[0], &f)) {
        p.status = Probe::garbage;
        p.error = {Problem::streamNoStart, bytes[0]};
        return p;
    }
    return rules(f).probe(bytes);
}

bool parseRequest(ByteView bytes, Parsed* out, ParseError* error) {
    *out = Parsed();
    if (bytes.empty()) {
        *error = {Problem::empty};
        return false;
    }
    Format f;
    if (!formatOfFirstByte(bytes[0], &f)) {
        *error = {Problem::noStart, bytes[0]};
        return false;
    }
    return rules(f).parse(bytes, out, error);
}

Inspection inspectRequest(Format f, ByteView bytes) {
    if (!bytes.empty()) return rules(f).inspect(bytes);
    Inspection in;
    in.request.format = f;
    in.error = {Problem::empty};
    return in;
}

std::int64_t valueCount(ByteView data, bool bits, Layout layout) {
    const std::int64_t n = std::int64_t(data.size);
    return !bits ? n / 2 : layout == Layout::area ? 8 * n : n;
}

std::int32_t valueAt(ByteView data, bool bits, Layout layout, std::int64_t n) {
    if (n < 0 || n >= valueCount(data, bits, layout)) return -1;
    const std::size_t i = std::size_t(n);
    if (!bits) return data[2 * i] | (data[2 * i + 1] << 8);
    if (layout == Layout::values) return data[i] == 1 ? 1 : 0;
    return (data[i / 8] >> (i % 8)) & 1;
}

bool echoes(Format f, ByteView request, ByteView reply) {
    const FormatRules& r = rules(f);
    for (int i = 0; i < r.echoCount; ++i) {
        const EchoByte e = r.echo[i];
        if (e.reply >= reply.size || e.request >= request.size || reply[e.reply] != request[e.request]) return false;
    }
    return true;
}

bool sameEcho(Format f, ByteView a, ByteView b) {
    const FormatRules& r = rules(f);
    for (int i = 0; i < r.echoCount; ++i) {
        const std::size_t at = r.echo[i].request;
        if (at >= a.size || at >= b.size || a[at] != b[at]) return false;
    }
    return true;
}

void sealReply(std::uint8_t reply[replyLength], const std::uint8_t head[replyHeadLength], ByteView data) {
    std::memcpy(reply, head, replyHeadLength);
    const std::size_t n = data.size < std::size_t(replyDataLength) ? data.size : std::size_t(replyDataLength);
    if (n) std::memcpy(reply + replyDataOffset, data.data, n);
    if (n < std::size_t(replyDataLength)) std::memset(reply + replyDataOffset + n, 0, replyDataLength - n);
    sealSum16(reply, replyLength);
}

std::string describe(const ParseError& e) {
    switch (e.problem) {
    case Problem::none: return std::string();
    case Problem::empty: return "empty request";
    case Problem::noStart: return "byte " + hexByte(e.a) + " starts no request";
    case Problem::streamNoStart:
        return "byte " + hexByte(e.a) +
               " starts no request (block frames start 0A 05, descriptor frames with their length, 22 or more)";
    case Problem::blockSecondByte: return "0A not followed by 05";
    case Problem::blockNoMarker: return "block frame too short or without 0A 05";
    case Problem::blockUnknownCode: return "unknown block area code " + hexByte(e.a);
    case Problem::blockLength:
        return "block frame of " + std::to_string(e.a) + " bytes, code " + hexByte(e.b) + " needs " + std::to_string(e.c);
    case Problem::blockChecksum: return "block checksum " + hex4(e.a) + ", expected " + hex4(e.b);
    case Problem::descriptorLength:
        return "descriptor frame of " + std::to_string(e.a) + " bytes, its length byte says " + std::to_string(e.b);
    case Problem::descriptorChecksum: return "descriptor checksum " + hexByte(e.a) + ", expected " + hexByte(e.b);
    case Problem::accessKind: return "access kind " + std::to_string(e.a) + " is neither read (0) nor write (1)";
    }
    return std::string();
}

std::string hex(ByteView bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size * 3);
    for (std::size_t i = 0; i < bytes.size; ++i) {
        if (i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string describeRequest(const Parsed& r) {
    const Fields& f = r.fields;
    const std::string area = "area " + std::to_string(f.area);
    if (r.format == Format::block)
        return std::string("block ") + (r.write ? "write " : "read ") + area + " (seq " + std::to_string(f.sequence) + ")" +
               (r.write ? ", 58-byte slice" : "");
    std::string text = std::string("descriptor ") + (r.write ? "write" : "read") + " station " + std::to_string(f.station) +
                       " " + area + " address " + std::to_string(f.address) + " count " + std::to_string(f.count);
    if (r.write) text += ", data " + hex(r.data);
    return text;
}

std::string describeRequest(ByteView bytes) {
    Parsed r;
    ParseError e;
    if (!parseRequest(bytes, &r, &e)) return "not a request: " + describe(e);
    return describeRequest(r);
}

}  // namespace kavrel::wire
