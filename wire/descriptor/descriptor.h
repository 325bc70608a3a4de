// The descriptor frame: the variable's descriptor itself, big-endian, followed by the values
// of a write.
//
//   0      length of the frame, 22 + D (one byte)
//   1..4   varId, accessKind, devKind, station (low byte each)
//   5..6   area (low 16 bits)      7..10  address
//   11..12 count (low 16 bits)     13..16 extParam1     17..20 extParam2
//   21..   D data bytes (writes only)
//   21+D   low byte of the additive checksum of every byte before it
//
// Its reply: 64 (the reply length), the request's varId, access kind and station, 58 data
// bytes from the request's address, and the 16-bit checksum.
#ifndef KAVREL_WIRE_DESCRIPTOR_H
#define KAVREL_WIRE_DESCRIPTOR_H

#include "../frames.h"

namespace kavrel::wire::descriptor {

constexpr int headerLength = 21;  // the length byte and the descriptor, before the data
constexpr int readLength = 22;    // a frame without data, with its checksum byte
// The length byte counts the whole frame, so a write carries at most 255 - 22 data bytes.
constexpr int maxData = maxRequestLength - readLength;

constexpr int varIdByte = descriptorEcho[0].request;
constexpr int accessKindByte = descriptorEcho[1].request;
constexpr int devKindByte = 3;
constexpr int stationByte = descriptorEcho[2].request;
// The reply's head: 64, then the request's varId, access kind and station.
constexpr int replyVarIdByte = descriptorEcho[0].reply;
constexpr int replyAccessKindByte = descriptorEcho[1].reply;
constexpr int replyStationByte = descriptorEcho[2].reply;

extern const FormatRules rules;

}  // namespace kavrel::wire::descriptor

#endif
