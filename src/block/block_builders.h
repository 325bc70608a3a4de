// Builders of block-frame requests. Each appends one pending frame or none and says
// which; nothing here knows about the queues.
#ifndef KAVREL_BLOCK_BLOCK_BUILDERS_H
#define KAVREL_BLOCK_BLOCK_BUILDERS_H

#include "core/driver.h"

namespace kavrel {

// The 6-byte read request for the request's area; none outside 0 to 17.
bool buildBlockRead(Driver& d, const PlcVar& request);

// Stores the request's values, then builds the 64-byte write request for area 1 or 10 to
// 17 (none for other areas). frameSeq advances in every case. The queued request's data
// is brought to the one or two bytes the frame carries, missing bytes being 0.
bool buildBlockWrite(Driver& d, PlcVar& request);
bool buildBlockBitWrite(Driver& d, PlcVar& request);
bool buildBlockWordWrite(Driver& d, PlcVar& request);

}  // namespace kavrel

#endif
