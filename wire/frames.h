// The wire: every byte rule of the two frame formats, in one table indexed by the format.
// Standard C++ only; bytes in, bytes (or values) out, no state.
//
// Both formats are answered by the same reply:
//   0..3    a head that echoes the request (see each format's echo positions)
//   4..61   58 data bytes
//   62..63  the 16-bit byte sum of bytes 0..61, low byte first
//
// A format is a folder here (block/, descriptor/) and one row of the table in frames.cpp.
#ifndef KAVREL_WIRE_FRAMES_H
#define KAVREL_WIRE_FRAMES_H

#include "bytes.h"

#include "kavrel_protocol.h"

#include <string>

namespace kavrel::wire {

enum class Format : std::uint8_t { block = 0, descriptor = 1 };
constexpr int formatCount = 2;
// The setting's value (ComInfo::frameFormat): 0 block frames, any other value descriptor frames.
constexpr Format formatOf(std::int32_t frameFormat) {
    return frameFormat == frameFormatBlock ? Format::block : Format::descriptor;
}

// The reply to every request.
constexpr int replyDataOffset = 4;
constexpr int replyDataLength = blockSliceBytes;  // 58
constexpr int replyHeadLength = replyDataOffset;
// The longest request: the descriptor frame's length byte counts the whole frame.
constexpr int maxRequestLength = 255;

// The values a request is made from, and what parsing a request gives back. Each format
// carries what it carries: block frames the sequence byte and the area (through its area
// code), descriptor frames the whole descriptor, each field cut to its width.
struct Fields {
    std::int32_t sequence = 0;  // block frames: frameSeq
    std::int32_t varId = 0;
    std::int32_t accessKind = 0;
    std::int32_t devKind = 0;
    std::int32_t station = 0;
    std::int32_t area = 0;
    std::int32_t address = 0;
    std::int32_t count = 0;
    std::int32_t extParam1 = 0;
    std::int32_t extParam2 = 0;
};

// A request frame as an encoder made it, with the reply it asks for.
struct RequestFrame {
    std::uint8_t bytes[maxRequestLength];
    std::int32_t length = 0;  // 0: the request cannot be expressed in the format
    std::int32_t expectedReplyLength = replyLength;
    std::int32_t replyDataOffset = wire::replyDataOffset;
    std::int32_t replyDataLength = wire::replyDataLength;
    // Value bytes of the request's data that the frame carries (block writes: one or two);
    // -1: all of them.
    std::int32_t valueBytes = -1;

    bool built() const { return length > 0; }
    ByteView view() const { return {bytes, std::size_t(length)}; }
};

// What is wrong with bytes that were to be a request, with the numbers that say it.
enum class Problem : std::uint8_t {
    none,
    empty,              // no byte
    noStart,            // a = the first byte: it starts no request
    streamNoStart,      // a = the first byte of a stream: it starts no request of either format
    blockSecondByte,    // a stream's 0A not followed by 05
    blockNoMarker,      // a block frame too short or without 0A 05
    blockUnknownCode,   // a = the area code
    blockLength,        // a = bytes, b = the area code, c = the length it needs
    blockChecksum,      // a = the sum carried, b = the sum of the bytes
    descriptorLength,   // a = bytes, b = the length byte
    descriptorChecksum, // a = the sum carried, b = the sum of the bytes
    accessKind,         // a = the access kind, neither read (0) nor write (1)
};
struct ParseError {
    Problem problem = Problem::none;
    std::int64_t a = 0, b = 0, c = 0;
};
// "unknown block area code 0x99", "descriptor checksum 0x12, expected 0x34", ...
std::string describe(const ParseError& error);

// A request read from its bytes.
struct Parsed {
    Format format = Format::block;
    bool write = false;
    Fields fields;          // block frames: sequence and area (station, address, count 0)
    std::int32_t areaCode = 0;  // block frames
    ByteView data;          // block write: the 58-byte slice; descriptor write: its values
    std::int32_t length = 0;    // of the whole frame
};

// What bytes that were to be one request of a format hold, read as far as they reach, for
// the frame logs and dissectors that show a bad frame as well as a good one. Each flag says
// that the bytes reach a part of the request and that it is in `request`.
struct Inspection {
    Parsed request;           // format always; length 0 unless whole
    bool sequence = false;    // block frames: fields.sequence
    bool areaCode = false;    // block frames: areaCode
    bool access = false;      // write and fields.accessKind (block frames: fields.area too)
    bool descriptor = false;  // descriptor frames: every field of the descriptor, and the
                              // bytes between it and the last byte as data
    bool sealed = false;      // the last bytes carry the format's checksum of those before them
    ParseError error;         // what parsing finds: Problem::none for a whole request
    bool whole() const { return error.problem == Problem::none; }
};

// How long the request at the start of a stream is, judged from its first bytes.
struct Probe {
    enum Status : std::uint8_t { complete, needMore, garbage };
    Status status = needMore;
    std::int32_t length = 0;  // complete: the request's length
    ParseError error;         // garbage: why the first byte starts no request
};

// What a good reply to a request holds of the registers: `count` bits or words of `area`
// from `address` (a block reply always the first 58 bytes of the area; a descriptor reply
// 58 bytes from the request's address: 29 words, or 464 bits).
struct Span {
    std::int32_t area = 0;
    std::int64_t address = 0;
    std::int32_t count = 0;
    bool bits = false;
    std::int64_t end() const { return address + count; }
};

// A byte of the reply's head that must equal a byte of its request.
using EchoByte = EchoPosition;

// When frameSeq moves on after a request is built or found unbuildable.
enum class SequenceStep : std::uint8_t { never, whenBuilt, always };
// When a write's values enter the local store, around building its frame.
enum class StoreValues : std::uint8_t {
    beforeFrame,  // always, also when no frame can be built
    afterFrame,   // once the frame is built, so never for an unsendable one
};

// One frame format: its byte rules and, as data, what happens around them.
struct FormatRules {
    const char* name;  // "block", "descriptor"
    RequestFrame (*encodeRead)(const Fields& request);
    // A write of `data`; block frames also carry `slice`, the area's 58 bytes as the host's
    // image holds them (null: none can be had, so no frame).
    RequestFrame (*encodeWrite)(const Fields& request, ByteView data, const std::uint8_t* slice);
    bool carriesSlice;
    SequenceStep readSequence;
    SequenceStep writeSequence;
    StoreValues storeValues;
    // The request at the start of `bytes` (first byte included).
    Probe (*probe)(ByteView bytes);
    // One whole request, checksum included.
    bool (*parse)(ByteView bytes, Parsed* out, ParseError* error);
    // What any bytes hold of a request of this format (see Inspection).
    Inspection (*inspect)(ByteView bytes);
    // The head a controller puts before the data of its reply to `request`.
    void (*replyHead)(const Parsed& request, std::uint8_t head[replyHeadLength]);
    // The reply head's bytes that echo the request.
    const EchoByte* echo;
    int echoCount;
    // The registers a good reply to a request of these fields carries.
    Span (*replySpan)(const Fields& request);
};

const FormatRules& rules(Format format);

// --- Through the table ---------------------------------------------------------------------

inline RequestFrame encodeRead(Format f, const Fields& request) { return rules(f).encodeRead(request); }
inline RequestFrame encodeWrite(Format f, const Fields& request, ByteView data, const std::uint8_t* slice) {
    return rules(f).encodeWrite(request, data, slice);
}

// The format of the request that starts with `first`: block frames start 0A, descriptor
// frames with their length (22 or more). False for a byte that starts neither.
bool formatOfFirstByte(std::uint8_t first, Format* format);
Probe probeRequest(ByteView bytes);
bool parseRequest(ByteView bytes, Parsed* out, ParseError* error);
// The bytes as a request of format `f`, whatever their first byte: no bytes are an empty
// request, other bytes as the format's inspect reads them.
Inspection inspectRequest(Format f, ByteView bytes);

// True when the reply's head echoes `request` (a reply shorter than its head, or a request
// shorter than the bytes it is compared by, does not).
bool echoes(Format f, ByteView request, ByteView reply);
// True when a reply to one request would echo the other too: the echo cannot tell them apart.
bool sameEcho(Format f, ByteView a, ByteView b);

// The bytes of `reply` that a request's payload window (from `offset`, `length` bytes) covers,
// cut to what the reply holds: nothing for a negative offset or length, or an offset past
// the end.
constexpr ByteView replyPayload(ByteView reply, std::int64_t offset, std::int64_t length) {
    if (offset < 0 || offset >= std::int64_t(reply.size) || length <= 0) return {};
    return reply.from(std::size_t(offset)).first(std::size_t(length));
}

// Register values in data, in one of two layouts:
//   area    an area's bytes, as a reply's data and a block write's slice hold them: bit n is
//           bit n mod 8 of byte n / 8, word n is bytes 2n (low) and 2n + 1 (high)
//   values  the values of a write, as the host gives them and a descriptor frame carries
//           them: a byte a bit (exactly 1 sets it), two bytes a word, low byte first
enum class Layout : std::uint8_t { area, values };
// The bits or words that data holds in the layout.
std::int64_t valueCount(ByteView data, bool bits, Layout layout);
// Bit or word n of data (0 or 1, or 0 to 65535); -1 for one that data does not hold.
std::int32_t valueAt(ByteView data, bool bits, Layout layout, std::int64_t n);

// A 64-byte reply: `head`, up to 58 data bytes (the rest 0) and the checksum.
void sealReply(std::uint8_t reply[replyLength], const std::uint8_t head[replyHeadLength], ByteView data);
// True for a reply of `replyLength` bytes whose checksum is right.
inline bool replySealed(ByteView reply);

// One line that says what a request is: "block read area 12 (seq 3)", "descriptor write
// station 1 area 12 address 3 count 2, data 12 34 56 78".
std::string describeRequest(const Parsed& request);
// The same from bytes: "not a request: ..." when they do not parse.
std::string describeRequest(ByteView bytes);

// "0A 05 03 22 ...": hex bytes, upper case, separated by blanks.
std::string hex(ByteView bytes);

}  // namespace kavrel::wire

#include "checksum.h"

namespace kavrel::wire {
inline bool replySealed(ByteView reply) { return reply.size == std::size_t(replyLength) && sealedBySum16(reply); }
}  // namespace kavrel::wire

#endif
