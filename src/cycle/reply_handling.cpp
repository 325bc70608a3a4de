// DataCom: the second half of every exchange.
#include "cycle/exchange.h"

#include "core/boundary.h"
#include "core/pending.h"
#include "cycle/queues.h"
#include "cycle/reply_check.h"

namespace kavrel {

namespace {

// Host counters are incremented with wrap-around: the host may have put any value there.
inline void bump(qint32& counter) { counter = qint32(quint32(counter) + 1u); }

}  // namespace

PlcVar* dataCom(Driver& d, const QByteArray* replyArg, qint32 length) {
    KAVREL_LINK& o = d.obj;
    o.resultVar.status = resultGood;
    ComInfo* info = o.comInfo;
    PendingFrame* pending = firstPending(d);
    if (!info || !pending) return &o.resultVar;

    static const QByteArray noReply;
    const QByteArray& reply = replyArg ? *replyArg : noReply;
    const bool sameKind = pending->sourceVar.devKind == info->replyCheckKind;
    const qint32 code = sameKind ? checkReplySameKind(d, reply, length)
                                 : checkReplyOtherKind(d, reply, length);

    if (isGoodResult(code)) {
        o.lastFailed = 0;
        removeFirstPending(d);
        bump(info->replyCount);
        if (info->replyCount < info->repliesNeeded) {
            o.resultVar.status = code;
            return &o.resultVar;
        }
        // A count of completed reads, kept for the host's benefit; it decides nothing,
        // since every completed request marks the cycle done below.
        if (sameKind && info->cycleDone == 0 && ++o.readPassCount > o.readList.size()) {
            o.readPassCount = 0;
            info->cycleDone = 1;
        }
        info->cycleDone = 1;
    } else {
        o.lastFailed = 1;
        info->cycleDone = 0;
        bump(info->failCount);
        clearPending(d);
        o.readPassCount = 0;
        if (info->failCount <= info->retryLimit) {
            o.resultVar.status = resultRetried;
            return &o.resultVar;
        }
        info->failCount = 0;  // given up
    }

    GroupReport report;
    switch (o.lastSource) {
    case fromWriteList: retireWriteHead(d, &o.resultVar); break;
    case fromOnceReadList:
        report = retireOnceReadHead(d, &o.resultVar, sameKind,
                                    o.lastFailed ? groupGivenUp : groupAnswered);
        break;
    case fromReadList: rotateReadList(d, &o.resultVar); break;
    default: break;
    }
    if (o.lastFailed) purgeQueued(d, o.resultVar.station);
    o.resultVar.status = code;
    // Last, with no lock held and the result complete: the callback may queue more work.
    reportGroup(d, report);
    return &o.resultVar;
}

}  // namespace kavrel

extern "C" PlcVar* DataCom(const QByteArray* reply, qint32 length) {
    kavrel::Driver& d = kavrel::theDriver();
    return kavrel::guarded<PlcVar*>(&d.obj.resultVar,
                                    [&] { return kavrel::dataCom(d, reply, length); });
}
