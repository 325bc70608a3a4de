// Block-frame requests made from plain values. A read names only the area; a write carries
// the area's 58-byte slice with the request's first value placed in it.
#ifndef KAVREL_BLOCK_BLOCK_CODEC_H
#define KAVREL_BLOCK_BLOCK_CODEC_H

#include "core/codec.h"

namespace kavrel {

// The 6-byte read request for `area` with `sequence`; none outside 0 to 17.
RequestFrame encodeBlockRead(const RequestValues& request);

// The 64-byte write request for area 1 (one bit) or areas 10 to 17 (one word), over
// `slice`; none for any other area. Carries one (bit) or two (word) value bytes of `data`,
// missing bytes being 0; a value outside the slice's reach (negative, bit 464 or word 29
// on) leaves the slice as it is.
RequestFrame encodeBlockWrite(const RequestValues& request);

}  // namespace kavrel

#endif
