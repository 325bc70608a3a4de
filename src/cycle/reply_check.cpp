#include "cycle/reply_check.h"

#include "block/block_frame.h"
#include "core/pending.h"
#include "image/decode.h"

namespace kavrel {

namespace {

struct CodeRow {
    qint32 base;
    bool shifted;  // by the request's varId
};

// Indexed by Outcome.
constexpr CodeRow codeTable[] = {
    {resultGood, false},         {resultSameFrameBad, true},  {resultSameNoReply, true},
    {resultSameWrongLength, true}, {resultAcknowledged, false}, {resultOtherFrameBad, true},
    {resultOtherNoReply, true},  {resultOtherWrongLength, true},
};

}  // namespace

qint32 resultCode(const PendingFrame& pending, qint32 outcome) {
    if (quint32(outcome) >= sizeof codeTable / sizeof codeTable[0]) return resultRetried;
    const CodeRow& row = codeTable[outcome];
    return row.shifted ? failureCode(row.base, pending.sourceVar.varId) : row.base;
}

qint32 verifyReplyFrame(const PendingFrame& pending, const QByteArray& reply, qint32 length) {
    // Lengths below 2 leave no room for a checksum.
    if (length < 2 || reply.size() < length) return frameBad;
    const quint8* r = reinterpret_cast<const quint8*>(reply.constData());
    // The checksum counts at most 65535 bytes a call; longer replies are summed in parts.
    quint32 sum = 0;
    for (qint64 done = 0, n = qint64(length) - 2; done < n;) {
        const quint16 part = quint16(qMin<qint64>(n - done, 0xFFFF));
        sum += quint32(additiveChecksum(r + done, part));
        done += part;
    }
    if (r[length - 2] != quint8(sum) || r[length - 1] != quint8(sum >> 8)) return frameBad;
    switch (pending.sourceVar.accessKind) {
    case accessRead: return frameRead;
    case accessWrite: return frameWrite;
    default: return frameBad;
    }
}

namespace {

// The length tests that come before the checksum, so a reply that fails them is neither
// summed nor decoded. Returns true when the reply passes them.
bool lengthOk(const PendingFrame& p, qint32 length, qint32 noReply, qint32 wrongLength,
              qint32& outcome) {
    const qint32 expected = p.expectedReplyLength;
    if (length == 0 && expected != 0) {
        outcome = noReply;
        return false;
    }
    if (length != expected && expected != -1) {
        outcome = wrongLength;
        return false;
    }
    return true;
}

}  // namespace

qint32 checkReplySameKind(Driver& d, const QByteArray& reply, qint32 length) {
    const PendingFrame& p = *firstPending(d);
    qint32 outcome = replyGood;
    if (lengthOk(p, length, sameNoReply, sameWrongLength, outcome)) {
        switch (verifyReplyFrame(p, reply, length)) {
        case frameRead: decodeReply(d, reply); break;
        case frameWrite: break;
        default: outcome = sameFrameBad; break;
        }
    }
    return resultCode(p, outcome);
}

qint32 checkReplyOtherKind(Driver& d, const QByteArray& reply, qint32 length) {
    const PendingFrame& p = *firstPending(d);
    qint32 outcome = replyGood;
    if (lengthOk(p, length, otherNoReply, otherWrongLength, outcome)) {
        if (verifyReplyFrame(p, reply, length) == frameBad) {
            outcome = otherFrameBad;
        } else if (p.sourceVar.extParam1 != -1) {
            outcome = otherAcknowledged;  // not decoded
        } else {
            // Decoded for a write as well as for a read.
            decodeReply(d, reply);
            outcome = d.obj.comInfo->replyCount == 1 ? otherAcknowledged : replyGood;
        }
    }
    return resultCode(p, outcome);
}

}  // namespace kavrel
