// Decoding of an accepted reply into the register store.
#ifndef KAVREL_IMAGE_DECODE_H
#define KAVREL_IMAGE_DECODE_H

#include "image/register_store.h"

namespace kavrel {

// Fixed model copies of the payload of the reply to `pending` to the start of an area.
// Payload bytes missing from the reply are skipped; nothing is written past the area.

void copyReplyBytes(const PendingFrame& pending, const QByteArray& reply, const AreaRef& area);
void copyReplyWords(const PendingFrame& pending, const QByteArray& reply, const AreaRef& area);

// Writes the payload of `reply` into the image or the cell table, steered by the first
// pending frame (payload offset and length, area, address and station of its request).
// Takes the image lock.
void decodeReply(Driver& d, const QByteArray& reply);

}  // namespace kavrel

#endif
