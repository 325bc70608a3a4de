// Decoding of an accepted reply: what to store, and storing it.
#ifndef KAVREL_IMAGE_DECODE_H
#define KAVREL_IMAGE_DECODE_H

#include "core/codec.h"
#include "core/driver.h"

namespace kavrel {

// The payload of a reply and where it goes: the station, area and address of the request
// it answers. The bytes are those the pending frame places in the reply, cut to what the
// reply holds, so nothing past the reply's end is ever stored.
struct ReplyPayload {
    ByteView bytes;
    qint32 station = 0;
    qint32 area = 0;
    qint32 address = 0;
};

// Pure: reads only the pending frame and the reply bytes.
ReplyPayload decodeReply(const PendingFrame& pending, const ByteView& reply);

// Writes a payload into the model that ComInfo::addressedMode selects: in the fixed model
// to the start of its area (whole words only in a word area, nothing past the area), in the
// addressed model one cell per word, or per eight bits from the request's address on.
// Takes the image lock.
void storeReplyPayload(Driver& d, const ReplyPayload& payload);

}  // namespace kavrel

#endif
