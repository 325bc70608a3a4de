/*
 * Carries a write or one-shot read group from its id to its final report while keeping a copy of
 * the driver's queues. newWrite and newGroup hand the request to the driver, or park its id in
 * waiting_ until attach. resultHandled then matches each driver result against the copy: writes by
 * the head of writeQueue_, groups by their key. Requests end in finishWrite or finishGroup, and
 * finalize numbers the report and puts it in finished_ for takeReports. Calls must arrive in the
 * order in which the driver's queues changed, or the copy and the driver part ways.
 */
#include "ledger.h"

#include <algorithm>
#include <utility>

namespace kavrel {

namespace {

// Final reports kept for report(id); older ones are forgotten so that a link that runs for
// months does not grow without bound. Past this many, those of ids older than the latest
// half of it go (kavrel_host.h, Link::report()).
constexpr int keptReports = 1 << 16;

// Pending adds to no counter, so asked minus the five other counters is the number of requests
// still open.
void count(ReportCounts& c, Outcome o) {
    switch (o) {
    case Outcome::Done: ++c.done; break;
    case Outcome::Replaced: ++c.replaced; break;
    case Outcome::GivenUp: ++c.givenUp; break;
    case Outcome::Dropped: ++c.dropped; break;
    case Outcome::Refused: ++c.refused; break;
    case Outcome::Pending: break;
    }
}

}  // namespace

// The report is created before anything can fail, so a refused id can be looked up too. A refused
// write gets no WriteRecord. The write may already be final when the id is returned, for example
// with a full queue or a direct write mode.
qint64 Ledger::newWrite(const Target& target, const QByteArray& values, const QString& name, Refusal refusal,
                        const QString& reason) {
    const qint64 id = nextId_++;
    ++writeCounts_.asked;
    Report& r = reports_[id];
    r.id = id;
    r.kind = RequestKind::Write;
    r.target = name;
    r.value = values;
    if (refusal != Refusal::None) {
        // Refusal and reason go in before finalize, because finalize copies the report into
        // finished_ and later changes would miss that copy.
        r.refusal = refusal;
        r.reason = reason;
        finalize(r, Outcome::Refused);
        return id;
    }
    WriteRecord& w = writes_[id];
    w.target = target;
    w.values = values;
    w.name = name;
    if (api_) {
        submitWrite(id);
    } else if (waiting_.size() < maxQueuedRequests) {
        waiting_.append(id);
    } else {
        // What waits for the driver is bounded like the driver's own queue.
        finishWrite(id, Outcome::Dropped, 0, DropCause::QueueFull);
    }
    return id;
}

qint64 Ledger::newGroup(const QVector<Target>& entries, const QString& name, Refusal refusal, const QString& reason) {
    const qint64 id = nextId_++;
    ++groupCounts_.asked;
    Report& r = reports_[id];
    r.id = id;
    r.kind = RequestKind::ReadGroup;
    r.target = name;
    if (refusal != Refusal::None) {
        r.refusal = refusal;
        r.reason = reason;
        finalize(r, Outcome::Refused);
        return id;
    }
    // Sorting lets two groups that name the same entries in a different order compare equal below.
    // Dropping duplicates matters to submitGroup, which expects the driver's queue to grow by one
    // for each entry: addresses 5, 3, 5 become 3, 5.
    QVector<Target> sorted = entries;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // The same reads queued and not begun: one group, one report to each id.
    for (auto it = groups_.begin(); it != groups_.end(); ++it) {
        GroupRecord& g = it.value();
        // A started group takes no new member, since some of its values may have been read before
        // the new id was asked for. Groups with an area are the ledger's own reads and have no
        // members to report to.
        if (!g.resolved && !g.started && g.area < 0 && g.entries == sorted) {
            g.members.append(id);
            groupOfId_.insert(id, it.key());
            return id;
        }
    }
    // The driver carries a 32-bit groupId. Masking to the low 31 bits keeps the key at zero or
    // above, apart from -1 for cyclic reads and the keys from -2 down that readArea hands out.
    const qint32 key = qint32(id & 0x7FFFFFFF);
    GroupRecord& g = groups_[key];
    g.entries = sorted;
    g.members = {id};
    g.name = name;
    groupOfId_.insert(id, key);
    if (api_) {
        submitGroup(key);
    } else if (waiting_.size() < maxQueuedRequests) {
        // Only the id that opened the group waits. An id that joined it returned earlier, so
        // attach submits the group once.
        waiting_.append(id);
    } else {
        finishGroup(key, Outcome::Dropped, 0, DropCause::QueueFull);
    }
    return id;
}

void Ledger::attach(const DriverApi* api, const LedgerSettings& settings, const ComInfo* info) {
    api_ = api;
    info_ = info;
    s_ = settings;
    // Writes and groups share this one list, so the driver receives them in the order they were
    // asked for. The settings are stored first because submitWrite chooses its route by them.
    const QVector<qint64> waiting = waiting_;
    waiting_.clear();
    for (qint64 id : waiting) {
        if (writes_.contains(id))
            submitWrite(id);
        else if (groupOfId_.contains(id))
            submitGroup(groupOfId_.value(id));
    }
}

// Everything open is reported while its record still exists, and only then are the containers
// cleared. Reports, counters and the next id are kept, so report(id) still answers after a stop
// and a later attach continues the numbering.
void Ledger::detach() {
    for (qint64 id : waiting_) {
        if (writes_.contains(id)) finishWrite(id, Outcome::Dropped, 0, DropCause::Stopped);
    }
    for (auto& area : held_)
        for (qint64 id : area) finishWrite(id, Outcome::Dropped, 0, DropCause::Stopped);
    for (const QueuedWrite& q : writeQueue_) finishWrite(q.id, Outcome::Dropped, 0, DropCause::Stopped);
    // This also ends the groups that were still in waiting_, which is why the first loop looks at
    // writes only.
    for (auto it = groups_.begin(); it != groups_.end(); ++it)
        if (!it.value().resolved) finishGroup(it.key(), Outcome::Dropped, 0, DropCause::Stopped);
    waiting_.clear();
    held_ = QVector<QVector<qint64>>(areaCount);
    filled_.fill(false);
    areaReads_.fill(0);
    writeQueue_.clear();
    behindHead_.clear();
    onceEntries_ = 0;
    writes_.clear();
    groups_.clear();
    groupOfId_.clear();
    api_ = nullptr;
    info_ = nullptr;
}

void Ledger::submitWrite(qint64 id) {
    WriteRecord& w = writes_[id];
    // Outside the queued mode nothing enters the driver's write queue, so no result will follow
    // and the write is finished here, by the return value alone.
    if (s_.writeMode != writeModeQueued) {
        QString label = w.name;
        QString address = QString::number(w.target.address);
        QByteArray values = w.values;
        const qint32 r = api_->setRegisterData(&label, w.target.area, &address, w.target.station, &values,
                                               w.target.count, 0, 0);
        Report& rep = reports_[id];
        if (!r) {
            rep.refusal = Refusal::CountRefused;
            rep.reason = QStringLiteral("the driver refused the write of %1 element(s)").arg(w.target.count);
            finishWrite(id, Outcome::Refused, 0);
        } else {
            rep.reason = QStringLiteral("written to the local image only, write mode %1").arg(s_.writeMode);
            finishWrite(id, Outcome::Done, resultGood);
        }
        return;
    }
    // The write has to wait until its area has been read; areaRead releases it.
    if (s_.holdBlockWrites && !filled_[w.target.area]) {
        // Writes held for a read are bounded like the queue they wait for.
        if (heldCount() + int(writeQueue_.size()) >= maxQueuedRequests) {
            finishWrite(id, Outcome::Dropped, 0, DropCause::QueueFull);
            return;
        }
        // The id must be in held_ before readArea runs. If the driver's read queue is full, the
        // read fails inside that call, and dropHeld must find this write to report it.
        held_[w.target.area].append(id);
        readArea(w.target.area);
        return;
    }
    queueWrite(id);
}

// Works out the requests the driver will make of the write, passes the write on, then applies the
// driver's queue rules to writeQueue_ chunk by chunk.
void Ledger::queueWrite(qint64 id) {
    WriteRecord& w = writes_[id];
    const Target& t = w.target;
    // Without station addressing the default station stands in each target, so writes that differ
    // only in station count as the same target.
    const qint32 station = s_.addressed ? t.station : s_.defaultStation;
    // The requests SetRegisterData makes of it: one per bit, or chunks of wordsPerRequest.
    QVector<Target> chunks;
    if (isBitArea(t.area)) {
        for (qint32 i = 0; i < t.count; ++i) chunks.append({station, t.area, t.address + i, 1});
    } else {
        const qint32 per = s_.wordsPerRequest;
        // With 29 words per request, 70 words give chunks of 29, 29 and 12 at offsets 0, 29 and
        // 58. The 64-bit product keeps the loop test from overflowing.
        for (qint32 k = 0; qint64(k) * per < t.count; ++k)
            chunks.append({station, t.area, t.address + k * per, qMin(per, t.count - k * per)});
    }
    QString label = w.name;
    QString address = QString::number(t.address);
    QByteArray values = w.values;
    const qint32 length = api_->setRegisterData(&label, t.area, &address, t.station, &values, t.count, 0, qint32(id & 0x7FFFFFFF));
    if (length == 0) {
        reports_[id].refusal = Refusal::CountRefused;
        reports_[id].reason = QStringLiteral("the driver refused the write of %1 element(s)").arg(t.count);
        finishWrite(id, Outcome::Refused, 0);
        return;
    }
    for (const Target& c : chunks) {
        // The head is left out of behindHead_, so its values are never replaced. With a head for
        // some target, a second write to it queues behind, and a third takes over the second's
        // entry.
        if (writeQueue_.empty()) {
            writeQueue_.push_back({c, id});
            ++w.outstanding;
            continue;
        }
        auto behind = behindHead_.find(c);
        if (behind != behindHead_.end()) {
            // The latest value wins: the queued entry takes this write's values.
            const qint64 old = behind->second->id;
            behind->second->id = id;
            ++w.outstanding;
            auto o = writes_.find(old);
            if (o != writes_.end()) {
                o->replacedBy = id;
                // A write is Replaced only when its last open chunk goes. If write 9 takes over
                // one of write 7's two chunks, 7 stays open with replacedBy 9, and resultHandled
                // reports it as Replaced when the other chunk is answered.
                if (--o->outstanding > 0) continue;
                if (!o->resolved)
                    finishWrite(old, Outcome::Replaced, 0);
                else
                    writes_.erase(o);
            }
            continue;
        }
        // A takeover above needs no room, so only a new entry can meet a full queue.
        if (int(writeQueue_.size()) < maxQueuedRequests) {
            writeQueue_.push_back({c, id});
            behindHead_[c] = std::prev(writeQueue_.end());
            ++w.outstanding;
        } else {
            w.droppedFull = true;
        }
    }
    // The driver returns its queue length after the call, which must equal the length of the copy.
    if (int(writeQueue_.size()) != length) ++disagreements_;
    // Chunks queued before the queue filled up still go out. The write is reported as Dropped all
    // the same, and its record stays to match their results.
    if (w.droppedFull && !w.resolved) finishWrite(id, Outcome::Dropped, 0, DropCause::QueueFull);
}

void Ledger::submitGroup(qint32 key) {
    GroupRecord& g = groups_[key];
    bool full = false;
    for (const Target& e : g.entries) {
        PlcVar v;
        v.groupId = key;
        v.accessKind = accessRead;
        v.devKind = info_ ? info_->replyCheckKind : 0;
        v.label = g.name;
        v.station = e.station;
        v.area = e.area;
        v.addressText = QString::number(e.address);
        v.count = 1;
        const qint32 length = api_->addListOnceReadVar(&v, appendChecked);
        // The returned length tells what became of the entry. With 4 entries known, 5 means it was
        // added, and 4 at the maximum length means the queue was full. Anything else counts as a
        // disagreement, and the driver's figure is taken over.
        if (length == onceEntries_ + 1) {
            ++onceEntries_;
            ++g.remaining[e.station];
            ++g.remainingTotal;
        } else if (length == onceEntries_ && length >= maxQueuedRequests) {
            full = true;
        } else {
            ++disagreements_;
            onceEntries_ = length;
        }
    }
    // Entries that did get in remain counted in remaining, so their later results still find the
    // group although it is already reported.
    if (full || g.remainingTotal == 0) finishGroup(key, Outcome::Dropped, 0, DropCause::QueueFull);
}

void Ledger::readArea(int area) {
    // One read in flight serves all writes held for the area, and a polled area gets its read from
    // the cyclic reads.
    if (areaReads_[area] != 0 || s_.polledAreas[area]) return;
    const qint32 key = nextInternal_--;
    if (nextInternal_ > -2) nextInternal_ = -2;
    // Set before submitGroup, which may finish the group at once; finishGroup then clears this
    // mark. The group's area must be set by then too, as it makes finishGroup treat the group as
    // internal.
    areaReads_[area] = key;
    GroupRecord& g = groups_[key];
    g.entries = {Target{s_.defaultStation, area, 0, 1}};
    g.area = area;
    g.name = QStringLiteral("area %1 before a write").arg(area);
    submitGroup(key);
}

void Ledger::areaRead(int area) {
    if (!s_.holdBlockWrites || !isFixedArea(area)) return;
    filled_[area] = true;
    if (!held_.at(area).isEmpty()) {
        // The writes leave held_ before they are queued, in the order they were held.
        const QVector<qint64> ids = std::exchange(held_[area], {});
        for (qint64 id : ids)
            if (writes_.contains(id) && !writes_[id].resolved) queueWrite(id);
    }
    // An area no cyclic read keeps fresh is read again before the next write.
    if (!s_.polledAreas[area]) filled_[area] = false;
}

int Ledger::heldCount() const {
    int n = 0;
    for (const QVector<qint64>& area : held_) n += area.size();
    return n;
}

void Ledger::dropHeld(int area, DropCause cause) {
    const QVector<qint64> ids = held_[area];
    held_[area].clear();
    for (qint64 id : ids) finishWrite(id, Outcome::Dropped, 0, cause);
}

// From here on newGroup opens a new group for the same entries instead of joining this one.
void Ledger::groupStarted(qint32 groupId) {
    auto it = groups_.find(groupId);
    if (it != groups_.end()) it->started = true;
}

// A write's frames carry its id as their groupId.
void Ledger::writeSent(qint32 groupId) {
    auto it = writes_.find(qint64(groupId));
    if (it != writes_.end()) it->sent = true;
}

QString Ledger::describeRequest(const PlcVar& r) const {
    if (r.accessKind == accessRead && r.groupId < -1) return QStringLiteral("read of area %1 before a write").arg(r.area);
    const char* kind = r.accessKind == accessWrite ? "write" : r.groupId == -1 ? "cyclic read" : "one-shot read";
    if (s_.block) return QStringLiteral("%1 of area %2").arg(QLatin1String(kind)).arg(r.area);
    return QStringLiteral("%1 of area %2 address %3 station %4").arg(QLatin1String(kind)).arg(r.area).arg(r.address).arg(r.station);
}

void Ledger::resultHandled(const PlcVar& r, const QVector<GroupEnd>& callbacks) {
    const qint32 status = r.status;
    // A retried request keeps its place, so nothing is popped or counted down.
    if (status == resultRetried) return;
    const bool good = isGoodResult(status);
    // The give-up is known before anything it ends is reported: what it drops names it,
    // also the writes held for a read before a block write that is itself given up.
    if (!good) noteGiveUp(r);

    if (r.accessKind == accessWrite) {
        if (writeQueue_.empty()) {
            ++disagreements_;
        } else {
            const QueuedWrite head = writeQueue_.front();
            writeQueue_.pop_front();
            // The entry that moves up to the head leaves behindHead_, so that a later write to its
            // target queues behind it and does not take it over.
            if (!writeQueue_.empty()) {
                auto nh = behindHead_.find(writeQueue_.front().target);
                if (nh != behindHead_.end() && nh->second == writeQueue_.begin()) behindHead_.erase(nh);
            }
            if (qint32(head.id & 0x7FFFFFFF) != r.groupId || head.target.area != r.area || head.target.address != r.address)
                ++disagreements_;
            auto w = writes_.find(head.id);
            if (w != writes_.end() && !w->resolved) {
                if (!good) {
                    finishWrite(head.id, Outcome::GivenUp, status);
                } else {
                    w->lastCode = status;
                    // The last chunk decides the report. Three good chunks bring outstanding from
                    // 3 to 0, and only the third ends the write, with its own status as the code.
                    if (--w->outstanding == 0)
                        finishWrite(head.id, w->replacedBy ? Outcome::Replaced : Outcome::Done, status);
                }
            } else if (w != writes_.end() && --w->outstanding <= 0) {
                writes_.erase(w);
            }
        }
    } else if (r.groupId != -1) {
        auto g = groups_.find(r.groupId);
        if (g == groups_.end() || g->remaining.value(r.station) <= 0) {
            ++disagreements_;
        } else {
            --g->remaining[r.station];
            --g->remainingTotal;
            --onceEntries_;
            // A group may have been reported long before its last entry is answered, so the
            // clean-up is asked for again here.
            if (g->remainingTotal <= 0) forget_ = true;
            if (!good && !g->resolved) finishGroup(r.groupId, Outcome::GivenUp, status);
        }
    }
    // A good read of the area serves whoever asked for it: a cyclic read, the application's group
    // or readArea.
    if (good && r.accessKind == accessRead) areaRead(r.area);

    for (const GroupEnd& end : callbacks) {
        auto g = groups_.find(end.groupId);
        if (g == groups_.end()) {
            ++disagreements_;
            continue;
        }
        if (end.outcome == groupAnswered && !g->resolved) {
            // The entry of this result was taken off above, so an answered group must have none
            // left.
            if (g->remainingTotal != 0) ++disagreements_;
            finishGroup(end.groupId, Outcome::Done, status);
        }
    }
    if (r.accessKind == accessRead && r.groupId != -1) {
        auto g = groups_.find(r.groupId);
        if (g != groups_.end() && g->remainingTotal == 0 && !g->resolved && good) {
            ++disagreements_;  // the driver said nothing of the group's end
            finishGroup(r.groupId, Outcome::Done, status);
        }
    }

    // Comes after the failed request has been reported as GivenUp, so that purge marks only the
    // others as Dropped.
    if (!good) {
        // The driver drops the queued writes and one-shot reads: of the request's station in
        // the addressed model, all of them otherwise.
        purge(r.station, !s_.addressed);
    }

    // Forget what is over.
    if (!forget_) return;
    // Groups are erased here and not in finishGroup, because purge and detach call that while
    // iterating over groups_. A resolved group with entries left stays, since the driver still
    // answers under its key.
    forget_ = false;
    for (auto it = groups_.begin(); it != groups_.end();) {
        if (it->resolved && it->remainingTotal <= 0) {
            for (qint64 m : it->members) groupOfId_.remove(m);
            it = groups_.erase(it);
        } else {
            ++it;
        }
    }
}

// Must run before resultHandled pops the queue, as it reads the failed write's id from the head.
// For cyclic reads and reads before a block write the id stays 0.
void Ledger::noteGiveUp(const PlcVar& r) {
    qint64 id = 0;  // the write at the head of the queue, or the application's read group
    if (r.accessKind == accessWrite) {
        if (!writeQueue_.empty()) id = writeQueue_.front().id;
    } else if (r.groupId != -1) {
        auto g = groups_.constFind(r.groupId);
        if (g != groups_.constEnd() && g->remaining.value(r.station) > 0 && g->area < 0) id = g->members.value(0);
    }
    lastGiveUp_.number += 1;
    lastGiveUp_.code = r.status;
    lastGiveUp_.id = id;
    lastGiveUp_.what = describeRequest(r);
}

void Ledger::purge(qint32 station, bool all) {
    for (auto it = writeQueue_.begin(); it != writeQueue_.end();) {
        if (!all && it->target.station != station) {
            ++it;
            continue;
        }
        auto w = writes_.find(it->id);
        if (w != writes_.end()) {
            // Counted down before finishWrite, which erases the record once nothing is
            // outstanding. Of three queued chunks, the first reports the drop and the third erases
            // the record.
            --w->outstanding;
            if (!w->resolved)
                finishWrite(it->id, Outcome::Dropped, 0, DropCause::GiveUp);
            else if (w->outstanding <= 0)
                writes_.erase(w);
        }
        it = writeQueue_.erase(it);
    }
    // Rebuilt as a whole, because the removal can bring another entry to the head, and the head
    // must not be in the map.
    behindHead_.clear();
    for (auto it = writeQueue_.begin(); it != writeQueue_.end(); ++it)
        if (it != writeQueue_.begin()) behindHead_[it->target] = it;
    for (auto it = groups_.begin(); it != groups_.end(); ++it) {
        GroupRecord& g = it.value();
        int n = 0;
        if (all) {
            n = g.remainingTotal;
            g.remaining.clear();
        } else {
            // Losing one station ends the whole group. With 2 entries at station 1 and 3 at
            // station 2, a purge of station 1 reports it as Dropped, while the record stays for
            // the 3 results to come.
            n = g.remaining.value(station);
            g.remaining.remove(station);
        }
        if (n <= 0) continue;
        g.remainingTotal -= n;
        onceEntries_ -= n;
        forget_ = true;
        if (!g.resolved) finishGroup(it.key(), Outcome::Dropped, 0, DropCause::GiveUp);
    }
    // Writes held for a polled area have no read group of their own whose end would drop them, so
    // they are dropped here.
    if (all)
        for (int a = 0; a < areaCount; ++a) dropHeld(a, DropCause::GiveUp);
}

// The first outcome stands and later calls for the same write do nothing, which lets detach call
// this once per queued chunk.
void Ledger::finishWrite(qint64 id, Outcome outcome, qint32 code, DropCause cause) {
    auto w = writes_.find(id);
    if (w != writes_.end()) {
        if (w->resolved) return;
        w->resolved = true;
    }
    auto it = reports_.find(id);
    if (it == reports_.end() || it->isFinal()) return;
    Report& r = *it;
    r.code = code;
    if (w != writes_.end()) {
        if (outcome == Outcome::Replaced) r.replacedBy = w->replacedBy;
        r.sent = w->sent;
    }
    r.dropCause = cause;
    if (cause == DropCause::GiveUp) r.giveUp = lastGiveUp_;
    finalize(r, outcome);
    if (w != writes_.end() && w->outstanding <= 0) writes_.erase(w);
}

void Ledger::finishGroup(qint32 key, Outcome outcome, qint32 code, DropCause cause) {
    auto g = groups_.find(key);
    if (g == groups_.end() || g->resolved) return;
    g->resolved = true;
    forget_ = true;
    if (g->area >= 0) {
        const int area = g->area;
        if (areaReads_[area] == key) areaReads_[area] = 0;
        // A read that was itself given up arrives without a cause; for the writes it held back,
        // the cause is that give-up.
        if (outcome != Outcome::Done) dropHeld(area, cause == DropCause::None ? DropCause::GiveUp : cause);
        return;
    }
    const QVector<qint64> members = g->members;
    for (qint64 id : members) {
        auto it = reports_.find(id);
        if (it == reports_.end() || it->isFinal()) continue;
        it->code = code;
        it->dropCause = cause;
        if (cause == DropCause::GiveUp) it->giveUp = lastGiveUp_;
        // If ids 12 and 15 share a group, both get a report, and that of 15 names 12 in
        // sharedWith.
        if (id != members.first()) it->sharedWith = members.first();
        finalize(*it, outcome);
    }
}

// The sequence follows the order in which requests end, not the order of their ids.
void Ledger::finalize(Report& r, Outcome outcome) {
    r.outcome = outcome;
    r.sequence = nextSequence_++;
    count(r.kind == RequestKind::Write ? writeCounts_ : groupCounts_, outcome);
    finished_.append(r);
    if (reports_.size() > keptReports) {
        // Ids are handed out in order: the oldest final ones go first.
        for (auto it = reports_.begin(); it != reports_.end() && reports_.size() > keptReports / 2;) {
            // The id bound protects recent reports, as the hash is not walked in id order. When id
            // 65537 brings the size to 65537, final reports with ids below 32769 go; pending ones
            // stay whatever their age.
            if (it->isFinal() && it->id < r.id - keptReports / 2)
                it = reports_.erase(it);
            else
                ++it;
        }
    }
}

// An unknown or forgotten id gives a default-constructed report.
Report Ledger::report(qint64 id) const { return reports_.value(id); }

QVector<Report> Ledger::takeReports() {
    QVector<Report> out;
    // The swap empties finished_, so a report is handed out once here, while report(id) can still
    // find it.
    out.swap(finished_);
    return out;
}

}  // namespace kavrel
