#include "core/pending.h"

namespace kavrel {

void appendPending(Driver& d, const PendingFrame& frame) {
    d.obj.pendingList.append(frame);
    d.obj.comInfo->replyCount = 0;
    d.obj.comInfo->repliesNeeded = 1;
}

}  // namespace kavrel
