// Judging a reply against the pending request, and the result codes.
#ifndef KAVREL_CYCLE_REPLY_CHECK_H
#define KAVREL_CYCLE_REPLY_CHECK_H

#include "core/driver.h"

namespace kavrel {

// What a reply check concluded. The first three failures come from the check for a
// request of the same kind as ComInfo::replyCheckKind, the last three from the other.
enum Outcome : qint32 {
    replyGood = 0,
    sameFrameBad = 1,     // checksum wrong, reply too short, or request neither read nor write
    sameNoReply = 2,      // nothing arrived
    sameWrongLength = 3,
    otherAcknowledged = 4,  // good, taken as an acknowledgement
    otherFrameBad = 5,
    otherNoReply = 6,
    otherWrongLength = 7,
};

// Number for an outcome; failure codes are shifted by the request's varId when it lies
// from 0 to 11, giving six bands of twelve: 11, 41, 71, 111, 141 and 171 upward.
qint32 resultCode(const PendingFrame& pending, qint32 outcome);

// Frame test of a reply: 0 bad (short, or checksum of bytes 0..length-3 not in the last
// two bytes, low byte first), 1 good reply to a read, 2 good reply to a write.
enum FrameVerdict : qint32 { frameBad = 0, frameRead = 1, frameWrite = 2 };
qint32 verifyReplyFrame(const PendingFrame& pending, const QByteArray& reply, qint32 length);

// The two checks; both decode the replies they accept as reads. Require a pending frame.
qint32 checkReplySameKind(Driver& d, const QByteArray& reply, qint32 length);
qint32 checkReplyOtherKind(Driver& d, const QByteArray& reply, qint32 length);

}  // namespace kavrel

#endif
