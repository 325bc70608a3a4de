#include "cycle/frame_formats.h"

#include "block/block_codec.h"
#include "descriptor/descriptor_codec.h"

namespace kavrel {

namespace {

// Both formats are answered by the same 64-byte reply.
constexpr FrameCodec codecs[] = {
    // block frames
    {{encodeBlockRead, StoreValues::never, SequenceStep::whenBuilt, false},
     {encodeBlockWrite, StoreValues::beforeFrame, SequenceStep::always, true},
     judgeReply, decodeReply},
    // descriptor frames
    {{encodeDescriptorRead, StoreValues::never, SequenceStep::never, false},
     {encodeDescriptorWrite, StoreValues::afterFrame, SequenceStep::never, false},
     judgeReply, decodeReply},
};

}  // namespace

const FrameCodec& frameCodec(qint32 frameFormat) {
    return codecs[frameFormat == frameFormatBlock ? 0 : 1];
}

}  // namespace kavrel
