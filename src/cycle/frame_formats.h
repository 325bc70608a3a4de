// The two wire formats behind one table, looked up by ComInfo::frameFormat. Each entry
// names its pure codecs and, as data, what the scheduler does around them.
#ifndef KAVREL_CYCLE_FRAME_FORMATS_H
#define KAVREL_CYCLE_FRAME_FORMATS_H

#include "core/codec.h"
#include "cycle/reply_check.h"
#include "image/decode.h"

namespace kavrel {

// When a write's values enter the local store.
enum class StoreValues : quint8 {
    never,       // reads
    beforeFrame, // block writes: always, also when no frame can be built
    afterFrame,  // descriptor writes: once the frame is queued, so not for an unsendable one
};

// When frameSeq moves on.
enum class SequenceStep : quint8 { never, whenBuilt, always };

struct RequestRule {
    RequestFrame (*encode)(const RequestValues&);
    StoreValues store;
    SequenceStep sequence;
    bool carriesSlice;  // the encoder takes bytes 0..57 of the area in the fixed image
};

struct FrameCodec {
    RequestRule read;
    RequestRule write;
    Verdict (*judge)(const PendingFrame&, const ByteView& reply, qint32 length, const CheckKind&);
    ReplyPayload (*decode)(const PendingFrame&, const ByteView& reply);
};

// 0 block frames, any other value descriptor frames.
const FrameCodec& frameCodec(qint32 frameFormat);

}  // namespace kavrel

#endif
