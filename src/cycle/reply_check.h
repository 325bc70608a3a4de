// Judging a reply against the pending request. The judge only reads bytes and returns a
// verdict; what the verdict leads to (decoding, counting, retrying) is reply handling's.
#ifndef KAVREL_CYCLE_REPLY_CHECK_H
#define KAVREL_CYCLE_REPLY_CHECK_H

#include "core/codec.h"

namespace kavrel {

// What a good reply leads to.
enum class GoodReply : quint8 {
    decoded,      // decoded into the store; result good
    notDecoded,   // result good, nothing decoded
    acknowledged, // an acknowledgement, nothing decoded
    // Decoded; good on the request's first good reply, an acknowledgement on a later one.
    decodedOnceThenAcknowledged,
};

// One of the two reply checks, as data. A request whose devKind equals
// ComInfo::replyCheckKind gets the same-kind check, every other request the other-kind one.
struct CheckKind {
    qint32 frameBad;     // failure bands (plus the varId offset): checksum wrong, reply too
    qint32 noReply;      // short, or a request neither read nor write; nothing arrived; a
    qint32 wrongLength;  // reply of another length than expected
    GoodReply read;      // a good reply to a read
    GoodReply write;     // a good reply to a write
    // The same when the request's extParam1 is -1, which asks the other-kind check to decode.
    GoodReply askedRead;
    GoodReply askedWrite;
};

inline constexpr CheckKind sameKindCheck{
    resultSameFrameBad,   resultSameNoReply,    resultSameWrongLength,
    GoodReply::decoded,   GoodReply::notDecoded, GoodReply::decoded, GoodReply::notDecoded};
inline constexpr CheckKind otherKindCheck{
    resultOtherFrameBad, resultOtherNoReply, resultOtherWrongLength,
    GoodReply::acknowledged, GoodReply::acknowledged,
    GoodReply::decodedOnceThenAcknowledged, GoodReply::decodedOnceThenAcknowledged};

inline bool isSameKind(const PlcVar& request, const ComInfo& info) {
    return request.devKind == info.replyCheckKind;
}
inline const CheckKind& checkKindOf(const PlcVar& request, const ComInfo& info) {
    return isSameKind(request, info) ? sameKindCheck : otherKindCheck;
}

// The judgement of one reply.
struct Verdict {
    qint32 code = resultGood;  // the result code
    bool decode = false;       // the payload goes into the store
    // A good reply that becomes an acknowledgement when the request had a good reply
    // before (ComInfo::replyCount 1).
    bool acknowledgedWhenRepeated = false;
};

// Tests, in this order, that something arrived, that `length` is the expected one (-1
// accepts any), that the reply holds `length` bytes whose last two carry the sum of the
// others (low byte first), and whether the request was a read or a write. The first test
// that fails decides; an empty or wrong-length reply is never summed.
Verdict judgeReply(const PendingFrame& pending, const ByteView& reply, qint32 length,
                   const CheckKind& kind);

}  // namespace kavrel

#endif
