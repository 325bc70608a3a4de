// The descriptor frame: the variable's descriptor itself, big-endian, followed by the
// values of a write.
//
//   0      length of the frame, 22 + D (one byte)
//   1..4   varId, accessKind, devKind, station (low byte each)
//   5..6   area (low 16 bits)      7..10  address
//   11..12 count (low 16 bits)     13..16 extParam1     17..20 extParam2
//   21..   D data bytes (writes only)
//   21+D   low byte of the additive checksum of every byte before it
#ifndef KAVREL_DESCRIPTOR_DESCRIPTOR_FRAME_H
#define KAVREL_DESCRIPTOR_DESCRIPTOR_FRAME_H

#include "core/driver.h"

namespace kavrel {

constexpr qint32 descriptorHeaderLength = 21;  // length byte and descriptor fields
constexpr qint32 descriptorReadLength = 22;
// The length byte counts the whole frame, so a write carries at most 255 - 22 data bytes.
constexpr qint32 maxDescriptorData = 255 - descriptorReadLength;

// Queues the write request (none when data holds more than maxDescriptorData bytes, whose
// length byte could not be true), then stores its values.
bool buildDescriptorWrite(Driver& d, const PlcVar& request);

// Queues the 22-byte read request.
bool buildDescriptorRead(Driver& d, const PlcVar& request);

}  // namespace kavrel

#endif
