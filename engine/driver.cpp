// The exchange: the scheduler (comCommunication), reply handling (dataCom) and how the
// queues advance once a request is finished.
#include "engine/driver.h"

#include "engine/reply_check.h"
#include "wire/block/block.h"

#include <algorithm>

namespace kavrel::engine {

namespace {

// Host counters are incremented with wrap-around: the host may have put any value there.
inline void bump(std::int32_t& counter) { counter = std::int32_t(std::uint32_t(counter) + 1u); }

// The head of a locked queue, or null. The entry keeps its address while other threads
// append: only the exchange removes entries, and the write head is never overwritten. An empty
// queue is seen by its published length, without the lock; a request queued at that moment is
// taken on the next turn, as if the lock had been taken a moment earlier.
Var* lockedHead(std::deque<Var>& list, std::mutex& lock, const std::atomic<std::int32_t>& length) {
    if (length.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard<std::mutex> l(lock);
    return list.empty() ? nullptr : &list.front();
}

wire::Fields fieldsOf(const Var& v, std::int32_t sequence) {
    wire::Fields f;
    f.sequence = sequence;
    f.varId = v.varId;
    f.accessKind = v.accessKind;
    f.devKind = v.devKind;
    f.station = v.station;
    f.area = v.area;
    f.address = v.address;
    f.count = v.count;
    f.extParam1 = v.extParam1;
    f.extParam2 = v.extParam2;
    return f;
}

}  // namespace

PendingReply PendingReply::of(const Pending& p) {
    PendingReply r;
    r.expectedReplyLength = p.frame.expectedReplyLength;
    r.replyDataOffset = p.frame.replyDataOffset;
    r.replyDataLength = p.frame.replyDataLength;
    r.varId = p.source.varId;
    r.accessKind = p.source.accessKind;
    r.devKind = p.source.devKind;
    r.extParam1 = p.source.extParam1;
    r.station = p.source.station;
    r.area = p.source.area;
    r.address = p.source.address;
    return r;
}

Driver::Driver(std::uint8_t* fixedImage) : store_(fixedImage) {}

// --- The read list ---------------------------------------------------------------------------

void Driver::ReadRing::append(const Var& v) {
    // Turning the list is moving its head; an append puts the entries back in order first.
    if (head_ != 0) {
        std::rotate(items_.begin(), items_.begin() + std::ptrdiff_t(head_), items_.end());
        head_ = 0;
    }
    items_.push_back(v);
}

void Driver::ReadRing::clear() {
    items_.clear();
    head_ = 0;
}

void Driver::numberReadList(std::int32_t first, std::int32_t span) {
    if (span <= 0) return;
    for (std::size_t i = 0; i < readList_.size(); ++i) readList_.at(i).varId = first + std::int32_t(i % std::size_t(span));
}

std::int32_t Driver::addListReadVar(const Var& var) {
    readList_.append(var);
    return std::int32_t(readList_.size());
}

// --- Building a request ----------------------------------------------------------------------

void Driver::appendPending(Info& info, const wire::RequestFrame& frame, const Var& source) {
    wire::RequestFrame& f = pending_.frame;
    std::memcpy(f.bytes, frame.bytes, std::size_t(frame.length));
    f.length = frame.length;
    f.expectedReplyLength = frame.expectedReplyLength;
    f.replyDataOffset = frame.replyDataOffset;
    f.replyDataLength = frame.replyDataLength;
    f.valueBytes = frame.valueBytes;
    copyVar(pending_.source, source);
    hasPending_ = true;
    info.replyCount = 0;
    info.repliesNeeded = 1;
}

// The one place where a queued request becomes the pending one. The format's rules say when a
// write's values enter the store and when the sequence number moves; the encoder only makes
// bytes. The request is the queued entry itself: a block write keeps only the value bytes its
// frame carries, and the pending request copies it after that cut.
bool Driver::buildRequest(Info& info, Var& request, bool write, Events* events) {
    const wire::FormatRules& rules = wire::rules(wire::formatOf(info.frameFormat));
    const bool addressed = info.addressedMode != modelFixed;
    if (write && rules.storeValues == wire::StoreValues::beforeFrame) store_.storeVar(addressed, request);
    const wire::Fields fields = fieldsOf(request, frameSeq_);
    std::uint8_t slice[blockSliceBytes];
    const bool haveSlice = write && rules.carriesSlice && store_.copySlice(request.area, slice);
    const wire::RequestFrame frame = write ? rules.encodeWrite(fields, request.data.view(), haveSlice ? slice : nullptr)
                                           : rules.encodeRead(fields);
    const bool built = frame.built();
    if (built) {
        if (frame.valueBytes >= 0) request.data.resize(std::size_t(frame.valueBytes));
        appendPending(info, frame, request);
        if (write && rules.storeValues == wire::StoreValues::afterFrame) store_.storeVar(addressed, request);
        noteEvent(events, Event::sent, write ? Event::writes : Event::onceReads, request);
    }
    const wire::SequenceStep step = write ? rules.writeSequence : rules.readSequence;
    if (step == wire::SequenceStep::always || (step == wire::SequenceStep::whenBuilt && built))
        wire::block::advanceSequence(frameSeq_);
    return built;
}

Turn Driver::comCommunication(Info& info, Events* events) {
    Turn turn;
    turn.pending = pending();
    if (turn.pending) return turn;
    Var* request = nullptr;
    if (writeRun_ < runLimit && (request = lockedHead(writeList_, writeLock_, writeLength_))) {
        lastSource_ = fromWriteList;
        const bool built = buildRequest(info, *request, true, events);
        ++writeRun_;
        if (!built) retireWriteHead(nullptr, events, Event::unsendable, 0);
    } else if (onceReadRun_ < runLimit && (request = lockedHead(onceReadList_, onceReadLock_, onceReadLength_))) {
        lastSource_ = fromOnceReadList;
        const bool built = buildRequest(info, *request, false, events);
        ++onceReadRun_;
        if (!built) {
            // Its group is reported as given up when the reply check of its kind would have
            // reported it.
            const bool reported = isSameKind(request->devKind, info);
            turn.group = retireOnceReadHead(info, nullptr, reported, groupGivenUp, events, Event::unsendable, 0);
        }
    } else if (!readList_.empty()) {
        lastSource_ = fromReadList;
        const bool built = buildRequest(info, readList_.first(), false, nullptr);
        writeRun_ = 0;
        onceReadRun_ = 0;
        if (!built) readList_.rotate();
    } else {
        writeRun_ = 0;
        onceReadRun_ = 0;
        info.cycleDone = 1;
    }
    turn.pending = pending();
    return turn;
}

// --- Handling the reply ----------------------------------------------------------------------

Judged Driver::dataCom(Info& info, const PendingReply& p, wire::ByteView reply, std::int32_t length, Events* events) {
    Judged judged;
    result_.status = resultGood;
    if (!hasPending_) return judged;

    const bool sameKind = isSameKind(p.devKind, info);
    const Verdict verdict = judgeReply({p.expectedReplyLength, p.varId, p.accessKind, p.extParam1}, reply, length,
                                       sameKind ? sameKindCheck : otherKindCheck);
    std::int32_t code = verdict.code;
    // Only what the reply holds of the pending request's payload is stored.
    if (verdict.decode)
        store_.storeReply(info.addressedMode != modelFixed, p.station, p.area, p.address,
                          wire::replyPayload(reply, p.replyDataOffset, p.replyDataLength));
    if (verdict.acknowledgedWhenRepeated && info.replyCount == 1) code = resultAcknowledged;

    hasPending_ = false;
    if (isGoodResult(code)) {
        lastFailed_ = false;
        bump(info.replyCount);
        if (info.replyCount < info.repliesNeeded) {
            result_.status = judged.code = code;
            return judged;
        }
        // A count of completed reads, kept for the host's benefit; it decides nothing, since
        // every completed request marks the cycle done below.
        if (sameKind && info.cycleDone == 0 && std::size_t(++readPassCount_) > readList_.size()) {
            readPassCount_ = 0;
            info.cycleDone = 1;
        }
        info.cycleDone = 1;
    } else {
        lastFailed_ = true;
        info.cycleDone = 0;
        bump(info.failCount);
        readPassCount_ = 0;
        if (info.failCount <= info.retryLimit) {
            result_.status = judged.code = resultRetried;
            return judged;
        }
        info.failCount = 0;  // given up
    }

    const Event::Kind end = lastFailed_ ? Event::givenUp : Event::answered;
    switch (lastSource_) {
    case fromWriteList: judged.resultRefreshed = retireWriteHead(&result_, events, end, code); break;
    case fromOnceReadList:
        judged.group = retireOnceReadHead(info, &result_, sameKind, lastFailed_ ? groupGivenUp : groupAnswered, events,
                                          end, code, &judged.resultRefreshed);
        break;
    case fromReadList:
        if (!readList_.empty()) {
            copyVar(result_, readList_.first());
            readList_.rotate();  // constant time whatever the length of the list
            judged.resultRefreshed = true;
        }
        break;
    default: break;
    }
    if (lastFailed_) purgeQueued(info.addressedMode != modelFixed, result_.station, events);
    result_.status = judged.code = code;
    return judged;
}

// --- The queues ------------------------------------------------------------------------------

bool Driver::retireWriteHead(Var* result, Events* events, Event::Kind kind, std::int32_t code) {
    std::lock_guard<std::mutex> l(writeLock_);
    if (writeList_.empty()) return false;
    Var& head = writeList_.front();
    if (result) copyVar(*result, head);
    noteEvent(events, kind, Event::writes, head, code);
    writeIndex_.headRemoved(head);
    writeList_.pop_front();
    writeLength_.store(std::int32_t(writeList_.size()), std::memory_order_release);
    return true;
}

bool Driver::headEndsItsGroup(const std::deque<Var>& list) {
    if (list.empty()) return false;
    const Var& head = list.front();
    for (std::size_t i = 1; i < list.size(); ++i)
        if (list[i].varId == head.varId && list[i].groupId == head.groupId) return false;
    return true;
}

GroupReport Driver::retireOnceReadHead(const Info& info, Var* result, bool reportGroup, GroupOutcome outcome,
                                       Events* events, Event::Kind kind, std::int32_t code, bool* retired) {
    GroupReport report;
    std::lock_guard<std::mutex> l(onceReadLock_);
    if (onceReadList_.empty()) return report;
    if (retired) *retired = true;
    const Var& head = onceReadList_.front();
    noteEvent(events, kind, Event::onceReads, head, code);
    if (reportGroup && headEndsItsGroup(onceReadList_)) {
        report.due = true;
        report.tag = info.callbackTag;
        report.varId = head.varId;
        report.groupId = head.groupId;
        report.outcome = outcome;
        if (events) {
            Event e;
            e.kind = Event::groupEnded;
            e.queue = Event::onceReads;
            e.ticket = head.ticket;
            e.code = outcome;
            e.station = head.station;
            e.varId = head.varId;
            e.groupId = head.groupId;
            events->push_back(e);
        }
    }
    if (result) copyVar(*result, head);
    onceReadList_.pop_front();
    onceReadLength_.store(std::int32_t(onceReadList_.size()), std::memory_order_release);
    return report;
}

// After a give-up: the queued one-shot reads and writes of `station` in the addressed model,
// all of them otherwise. The read list is never purged.
void Driver::purgeQueued(bool byStation, std::int32_t station, Events* events) {
    auto purge = [&](std::deque<Var>& list, Event::Queue queue) {
        auto doomed = [&](const Var& v) { return !byStation || v.station == station; };
        if (events)
            for (const Var& v : list)
                if (doomed(v)) noteEvent(events, Event::purged, queue, v);
        list.erase(std::remove_if(list.begin(), list.end(), doomed), list.end());
    };
    {
        std::lock_guard<std::mutex> l(onceReadLock_);
        purge(onceReadList_, Event::onceReads);
        onceReadLength_.store(std::int32_t(onceReadList_.size()), std::memory_order_release);
    }
    std::lock_guard<std::mutex> l(writeLock_);
    purge(writeList_, Event::writes);
    writeLength_.store(std::int32_t(writeList_.size()), std::memory_order_release);
    writeIndex_.rebuild(writeList_);
}

}  // namespace kavrel::engine
