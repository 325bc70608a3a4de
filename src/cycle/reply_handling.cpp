// DataCom: the second half of every exchange. The reply is judged first, by the pure judge
// of the format; then, in this one place, the verdict is applied: decoded, counted, retried
// or retired, and reported.
#include "cycle/exchange.h"

#include "core/boundary.h"
#include "core/pending.h"
#include "cycle/frame_formats.h"
#include "cycle/queues.h"

namespace kavrel {

namespace {

// Host counters are incremented with wrap-around: the host may have put any value there.
inline void bump(qint32& counter) { counter = qint32(quint32(counter) + 1u); }

}  // namespace

PlcVar* dataCom(Driver& d, const QByteArray* replyArg, qint32 length) {
    KAVREL_LINK& link = d.link;
    link.resultVar.status = resultGood;
    ComInfo* info = link.comInfo;
    PendingFrame* pending = firstPending(d);
    if (!info || !pending) return &link.resultVar;

    const ByteView reply = replyArg ? viewOf(*replyArg) : ByteView();
    const FrameCodec& codec = frameCodec(info->frameFormat);
    const bool sameKind = isSameKind(pending->sourceVar, *info);
    const Verdict verdict = codec.judge(*pending, reply, length, checkKindOf(pending->sourceVar, *info));

    qint32 code = verdict.code;
    if (verdict.decode) storeReplyPayload(d, codec.decode(*pending, reply));
    if (verdict.acknowledgedWhenRepeated && info->replyCount == 1) code = resultAcknowledged;

    if (isGoodResult(code)) {
        link.lastFailed = 0;
        removeFirstPending(d);
        bump(info->replyCount);
        if (info->replyCount < info->repliesNeeded) {
            link.resultVar.status = code;
            return &link.resultVar;
        }
        // A count of completed reads, kept for the host's benefit; it decides nothing,
        // since every completed request marks the cycle done below.
        if (sameKind && info->cycleDone == 0 && ++link.readPassCount > link.readList.size()) {
            link.readPassCount = 0;
            info->cycleDone = 1;
        }
        info->cycleDone = 1;
    } else {
        link.lastFailed = 1;
        info->cycleDone = 0;
        bump(info->failCount);
        clearPending(d);
        link.readPassCount = 0;
        if (info->failCount <= info->retryLimit) {
            link.resultVar.status = resultRetried;
            return &link.resultVar;
        }
        info->failCount = 0;  // given up
    }

    GroupReport report;
    switch (link.lastSource) {
    case fromWriteList: retireWriteHead(d, &link.resultVar); break;
    case fromOnceReadList:
        report = retireOnceReadHead(d, &link.resultVar, sameKind,
                                    link.lastFailed ? groupGivenUp : groupAnswered);
        break;
    case fromReadList: rotateReadList(d, &link.resultVar); break;
    default: break;
    }
    if (link.lastFailed) purgeQueued(d, link.resultVar.station);
    link.resultVar.status = code;
    // Last, with no lock held and the result complete: the callback may queue more work.
    reportGroup(d, report);
    return &link.resultVar;
}

}  // namespace kavrel

extern "C" PlcVar* DataCom(const QByteArray* reply, qint32 length) {
    kavrel::Driver& d = kavrel::theDriver();
    return kavrel::guarded<PlcVar*>(&d.link.resultVar,
                                    [&] { return kavrel::dataCom(d, reply, length); });
}
