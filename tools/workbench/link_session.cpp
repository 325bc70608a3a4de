/*
 * Holds together what one link of the window needs and reduces the figures of several links to one
 * set. A session creates its Link, hooks the recorder in as the link's observer and makes the tag
 * table and frame log its own children. The two sum functions touch no session: the caller gathers
 * the parts and passes them in.
 */
#include "link_session.h"
#include "tag_table.h"

namespace kwb {

LinkSession::LinkSession(const QString& name, QObject* parent) : QObject(parent), name_(name) {
    link_ = new kavrel::Link;
    link_->setObserver(recorder_.observer());
    tags_ = new TagTable(this);
    frames_ = new FrameLog(this);
}

LinkSession::~LinkSession() {
    // The link's observer writes into recorder_: the loop ends before the recorder goes.
    delete link_;
}

namespace {

void add(kavrel::ReportCounts* to, const kavrel::ReportCounts& c) {
    to->asked += c.asked;
    to->done += c.done;
    to->replaced += c.replaced;
    to->givenUp += c.givenUp;
    to->dropped += c.dropped;
    to->refused += c.refused;
}

}  // namespace

kavrel::LinkStatistics sumStatistics(const QVector<kavrel::LinkStatistics>& all) {
    kavrel::LinkStatistics s;
    // Means cannot be added, so each is turned back into a total: 10 replies at 2 ms and 30 at 6
    // ms make 200 ms over 40 replies, a mean of 5 ms.
    double replyMsSum = 0;
    for (const kavrel::LinkStatistics& l : all) {
        s.exchanges += l.exchanges;
        s.good += l.good;
        s.retried += l.retried;
        s.givenUp += l.givenUp;
        for (auto it = l.givenUpByCode.constBegin(); it != l.givenUpByCode.constEnd(); ++it) s.givenUpByCode[it.key()] += it.value();
        s.timeouts += l.timeouts;
        s.discardedBytes += l.discardedBytes;
        s.echoDropped += l.echoDropped;
        s.reply.count += l.reply.count;
        replyMsSum += l.reply.meanMs * double(l.reply.count);
        s.reply.worstMs = qMax(s.reply.worstMs, l.reply.worstMs);
        s.mostPieces = qMax(s.mostPieces, l.mostPieces);
        s.passes += l.passes;
        s.linkLosses += l.linkLosses;
        s.connects += l.connects;
        s.idleWaits += l.idleWaits;
        s.loopCpuNs += l.loopCpuNs;
        s.elapsedNs = qMax(s.elapsedNs, l.elapsedNs);
        add(&s.writes, l.writes);
        add(&s.groups, l.groups);
    }
    // With no reply at all the division is skipped and the mean keeps its initial value.
    if (s.reply.count) s.reply.meanMs = replyMsSum / double(s.reply.count);
    s.reply.medianMs = s.reply.p99Ms = -1;
    return s;
}

ReplyHistogram sumHistograms(const QVector<ReplyHistogram>& all) {
    ReplyHistogram h;
    for (const ReplyHistogram& one : all)
        for (size_t i = 0; i < h.counts.size(); ++i) h.counts[i] += one.counts[i];
    return h;
}

}  // namespace kwb
