#include "cycle/reply_check.h"

#include "core/checksum.h"

namespace kavrel {

namespace {

enum class FrameTest : quint8 { bad, read, write };

FrameTest testFrame(const PlcVar& request, const ByteView& reply, qint32 length) {
    // Lengths below 2 leave no room for a checksum.
    if (length < 2 || reply.size < length) return FrameTest::bad;
    const quint8* r = reply.bytes;
    const quint32 sum = byteSum(r, qint64(length) - 2);
    if (r[length - 2] != quint8(sum) || r[length - 1] != quint8(sum >> 8)) return FrameTest::bad;
    switch (request.accessKind) {
    case accessRead: return FrameTest::read;
    case accessWrite: return FrameTest::write;
    default: return FrameTest::bad;
    }
}

Verdict failed(qint32 band, const PlcVar& request) {
    Verdict v;
    v.code = failureCode(band, request.varId);
    return v;
}

Verdict good(GoodReply rule) {
    Verdict v;
    v.code = rule == GoodReply::acknowledged ? resultAcknowledged : resultGood;
    v.decode = rule == GoodReply::decoded || rule == GoodReply::decodedOnceThenAcknowledged;
    v.acknowledgedWhenRepeated = rule == GoodReply::decodedOnceThenAcknowledged;
    return v;
}

}  // namespace

Verdict judgeReply(const PendingFrame& pending, const ByteView& reply, qint32 length,
                   const CheckKind& kind) {
    const PlcVar& request = pending.sourceVar;
    const qint32 expected = pending.expectedReplyLength;
    if (length == 0 && expected != 0) return failed(kind.noReply, request);
    if (length != expected && expected != -1) return failed(kind.wrongLength, request);
    const FrameTest test = testFrame(request, reply, length);
    if (test == FrameTest::bad) return failed(kind.frameBad, request);
    const bool asked = request.extParam1 == -1;
    if (test == FrameTest::read) return good(asked ? kind.askedRead : kind.read);
    return good(asked ? kind.askedWrite : kind.write);
}

}  // namespace kavrel
