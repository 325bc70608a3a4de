// Judging a reply against the request awaiting it. The judge only reads bytes and returns a
// verdict; what the verdict leads to (decoding, counting, retrying) is the exchange's.
#ifndef KAVREL_ENGINE_REPLY_CHECK_H
#define KAVREL_ENGINE_REPLY_CHECK_H

#include "engine/records.h"
#include "wire/bytes.h"

namespace kavrel::engine {

// What a good reply leads to.
enum class GoodReply : std::uint8_t {
    decoded,      // decoded into the store; result good
    notDecoded,   // result good, nothing decoded
    acknowledged, // an acknowledgement, nothing decoded
    // Decoded; good on the request's first good reply, an acknowledgement on a later one.
    decodedOnceThenAcknowledged,
};

// One of the two reply checks, as data. A request whose devKind equals Info::replyCheckKind
// gets the same-kind check, every other request the other-kind one.
struct CheckKind {
    std::int32_t frameBad;     // failure bands (plus the varId offset): checksum wrong, reply
    std::int32_t noReply;      // too short, or a request neither read nor write; nothing
    std::int32_t wrongLength;  // arrived; a reply of another length than expected
    GoodReply read;            // a good reply to a read
    GoodReply write;           // a good reply to a write
    // The same when the request's extParam1 is -1, which asks the other-kind check to decode.
    GoodReply askedRead;
    GoodReply askedWrite;
};

inline constexpr CheckKind sameKindCheck{
    resultSameFrameBad,   resultSameNoReply,     resultSameWrongLength,
    GoodReply::decoded,   GoodReply::notDecoded, GoodReply::decoded, GoodReply::notDecoded};
inline constexpr CheckKind otherKindCheck{
    resultOtherFrameBad,     resultOtherNoReply,      resultOtherWrongLength,
    GoodReply::acknowledged, GoodReply::acknowledged, GoodReply::decodedOnceThenAcknowledged,
    GoodReply::decodedOnceThenAcknowledged};

inline bool isSameKind(std::int32_t devKind, const Info& info) { return devKind == info.replyCheckKind; }
inline const CheckKind& checkKindOf(std::int32_t devKind, const Info& info) {
    return isSameKind(devKind, info) ? sameKindCheck : otherKindCheck;
}

// What the judge reads of the request.
struct JudgedRequest {
    std::int32_t expectedLength;  // -1 accepts any length
    std::int32_t varId;
    std::int32_t accessKind;
    std::int32_t extParam1;
};

// The judgement of one reply.
struct Verdict {
    std::int32_t code = resultGood;  // the result code
    bool decode = false;             // the payload goes into the store
    // A good reply that becomes an acknowledgement when the request had a good reply before
    // (Info::replyCount 1).
    bool acknowledgedWhenRepeated = false;
};

// Tests, in this order, that something arrived, that `length` is the expected one (-1
// accepts any), that the reply holds `length` bytes whose last two carry the sum of the
// others (low byte first), and whether the request was a read or a write. The first test
// that fails decides; an empty or wrong-length reply is never summed.
Verdict judgeReply(const JudgedRequest& request, wire::ByteView reply, std::int32_t length, const CheckKind& kind);

}  // namespace kavrel::engine

#endif
