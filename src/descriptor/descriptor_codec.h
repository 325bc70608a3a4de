// Descriptor-frame requests made from plain values: the variable's descriptor itself,
// big-endian, followed by the values of a write.
//
//   0      length of the frame, 22 + D (one byte)
//   1..4   varId, accessKind, devKind, station (low byte each)
//   5..6   area (low 16 bits)      7..10  address
//   11..12 count (low 16 bits)     13..16 extParam1     17..20 extParam2
//   21..   D data bytes (writes only)
//   21+D   low byte of the additive checksum of every byte before it
#ifndef KAVREL_DESCRIPTOR_DESCRIPTOR_CODEC_H
#define KAVREL_DESCRIPTOR_DESCRIPTOR_CODEC_H

#include "core/codec.h"

namespace kavrel {

constexpr qint32 descriptorReadLength = 22;
// The length byte counts the whole frame, so a write carries at most 255 - 22 data bytes.
constexpr qint32 maxDescriptorData = maxRequestLength - descriptorReadLength;

// The 22-byte read request; the values are never sent.
RequestFrame encodeDescriptorRead(const RequestValues& request);

// The write request with every byte of `data`; none when data holds more than
// maxDescriptorData bytes, whose length byte could not be true.
RequestFrame encodeDescriptorWrite(const RequestValues& request);

}  // namespace kavrel

#endif
