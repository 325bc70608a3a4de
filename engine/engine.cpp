// The host-facing protocol core: the book of every request's fate (made from the state
// machine's events), the tags and what each reply carried of them, and the exchange with its
// echo check, stale input and retries.
#include "engine/engine.h"

#include "wire/block/block.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace kavrel::engine {

namespace {

// Final reports kept for report(id); past this many, those of ids older than the latest half
// of it go.
constexpr std::size_t keptReports = 1 << 16;
// Room beyond the expected reply for bytes that came with it.
constexpr std::size_t surplusRoom = 256;
// The varIds of the engine's own requests: no result code moves with them (failureCode).
constexpr std::int32_t firstOwnVarId = resultMaxOffset + 1;
constexpr std::int32_t ownVarIds = 256 - firstOwnVarId;
// The adaptive time-out's least step above the smoothed reply time.
constexpr std::int64_t timerGranularityNs = 1'000'000;

void count(ReportCounts& c, Outcome o) {
    switch (o) {
    case Outcome::done: ++c.done; break;
    case Outcome::replaced: ++c.replaced; break;
    case Outcome::givenUp: ++c.givenUp; break;
    case Outcome::dropped: ++c.dropped; break;
    case Outcome::refused: ++c.refused; break;
    case Outcome::expired: ++c.expired; break;
    case Outcome::pending: break;
    }
}

// The name a request carries to the exchange's record: a tag's label, a write's or a group's.
struct NameNote final : Note {
    explicit NameNote(std::string n) : name(std::move(n)) {}
    std::string name;
};

NotePtr nameNote(const std::string& name) { return name.empty() ? nullptr : std::make_shared<NameNote>(name); }

// One-shot tickets: the group's key, apart from the ids of writes.
constexpr Ticket groupTicket(std::int32_t key) { return Ticket(std::uint32_t(key)) | (Ticket(1) << 40); }
constexpr std::int32_t keyOfTicket(Ticket t) { return std::int32_t(std::uint32_t(t)); }
// What a write's frames carry as their groupId: its id, as far as 31 bits hold it.
constexpr std::int32_t groupIdOf(std::int64_t id) { return std::int32_t(id & 0x7FFFFFFF); }

std::string areaText(std::int32_t area) { return "area " + std::to_string(area); }

}  // namespace

bool Target::operator<(const Target& t) const {
    if (station != t.station) return station < t.station;
    if (area != t.area) return area < t.area;
    if (address != t.address) return address < t.address;
    return count < t.count;
}

// What a good reply carries of the tags: block replies hold the first 58 bytes of the area,
// descriptor replies the 58 bytes from the request's address.
struct Engine::Coverage {
    std::vector<int> tags;
    std::vector<std::pair<int, int>> elements;  // per tag: first and end element carried
    std::vector<std::uint8_t> lastPayload;
};

// Everything under the engine's lock.
struct Engine::Book {
    struct WriteRecord {
        Target target;
        std::vector<std::uint8_t> values;
        std::string name;
        std::int64_t deadlineNs = 0;  // steady time by which it must go out; 0: none
        std::multimap<std::int64_t, std::int64_t>::iterator deadlineAt;  // in `deadlines`, while due
        bool due = false;
        int outstanding = 0;          // entries queued and not yet answered, replaced or dropped
        std::int64_t replacedBy = 0;  // the last write that took over one of its entries
        std::int32_t lastCode = 0;
        bool droppedFull = false;
        bool sent = false;
        bool resolved = false;
    };
    struct GroupRecord {
        std::vector<Target> entries;  // sorted
        std::vector<std::int64_t> members;  // ids that share the group; the first owns it
        std::string name;
        std::map<std::int32_t, int> remaining;  // queued entries by station
        int remainingTotal = 0;
        std::int32_t varId = 0;
        bool full = false;
        bool started = false;
        bool resolved = false;
        int area = -1;  // a read before a block write: its area; -1: the host's
    };
    struct TagTrack {
        std::vector<std::uint8_t> delivered;
        std::int32_t deliveredStatus = -1;
        std::int32_t status = -1;
        std::vector<bool> covered;
        int coveredCount = 0;
        std::int64_t readUp = 0;  // the link's ups when its last good read came
        Quality quality = Quality::bad;
        QualityReason reason = QualityReason::neverRead;
    };
    struct CoverKey {
        std::int32_t station, area, address;
        bool operator<(const CoverKey& k) const {
            return std::tie(station, area, address) < std::tie(k.station, k.area, k.address);
        }
    };

    Engine& e;
    Settings s;
    bool holdBlockWrites = false;
    std::vector<bool> polledAreas = std::vector<bool>(areaCount, false);

    std::int64_t nextId = 1;
    std::int64_t nextSequence = 1;
    std::int32_t nextInternal = -2;  // keys of the reads before block writes (-1: cyclic)
    std::unordered_map<std::int64_t, Report> reports;
    std::unordered_map<std::int64_t, WriteRecord> writes;
    std::multimap<std::int64_t, std::int64_t> deadlines;  // of the writes that have not gone out: ids
    std::unordered_map<std::int32_t, GroupRecord> groups;  // by the groupId the frames carry
    std::unordered_map<std::int64_t, std::int32_t> groupOfId;
    std::vector<std::int64_t> waiting;  // asked before the run: ids in order
    std::vector<std::vector<std::int64_t>> held = std::vector<std::vector<std::int64_t>>(areaCount);
    std::vector<bool> filled = std::vector<bool>(areaCount, false);
    std::vector<std::int32_t> areaReads = std::vector<std::int32_t>(areaCount, 0);
    GiveUp lastGiveUp;
    ReportCounts writeCounts, groupCounts;
    std::vector<Report> finished;
    bool running = false;
    bool begun = false;  // a run has begun once: the image has values to read

    Statistics stats;
    ReplyHistogram replyTimes;
    std::vector<TagTrack> tracks;
    std::map<CoverKey, Coverage> coverage;
    std::vector<TagChange> changes;
    std::vector<int> changeAt;  // by tag: index into changes, -1: none
    std::int64_t cyclicDone = 0;
    std::int64_t cyclicRequests = 0;
    Events events;
    LinkPhase phase = LinkPhase::connecting;
    std::int64_t ups = 0;  // times the link came up in this run
    std::int32_t nextVarId = firstOwnVarId;

    explicit Book(Engine& engine) : e(engine) {}

    Driver& driver() { return *e.driver_; }

    // --- Reports ---------------------------------------------------------------------------

    Report& newReport(RequestKind kind, const std::string& target) {
        const std::int64_t id = nextId++;
        Report& r = reports[id];
        r.id = id;
        r.kind = kind;
        r.target = target;
        ++(kind == RequestKind::write ? writeCounts : groupCounts).asked;
        return r;
    }

    void finalize(Report& r, Outcome outcome) {
        r.outcome = outcome;
        r.sequence = nextSequence++;
        count(r.kind == RequestKind::write ? writeCounts : groupCounts, outcome);
        finished.push_back(r);
        if (reports.size() > keptReports) {
            // Ids are handed out in order: the oldest final ones go first.
            for (auto it = reports.begin(); it != reports.end() && reports.size() > keptReports / 2;) {
                if (it->second.isFinal() && it->second.id < r.id - std::int64_t(keptReports / 2))
                    it = reports.erase(it);
                else
                    ++it;
            }
        }
    }

    void finishWrite(std::int64_t id, Outcome outcome, std::int32_t code, DropCause cause = DropCause::none) {
        auto w = writes.find(id);
        if (w != writes.end()) {
            if (w->second.resolved) return;
            w->second.resolved = true;
            undue(w->second);
        }
        auto it = reports.find(id);
        if (it == reports.end() || it->second.isFinal()) return;
        Report& r = it->second;
        r.code = code;
        if (w != writes.end()) {
            if (outcome == Outcome::replaced) r.replacedBy = w->second.replacedBy;
            r.sent = w->second.sent;
        }
        r.dropCause = cause;
        if (cause == DropCause::giveUp) r.giveUp = lastGiveUp;
        finalize(r, outcome);
        if (w != writes.end() && w->second.outstanding <= 0) writes.erase(w);
    }

    void finishGroup(std::int32_t key, Outcome outcome, std::int32_t code, DropCause cause = DropCause::none) {
        auto g = groups.find(key);
        if (g == groups.end() || g->second.resolved) return;
        g->second.resolved = true;
        if (g->second.area >= 0) {
            const int area = g->second.area;
            if (areaReads[std::size_t(area)] == key) areaReads[std::size_t(area)] = 0;
            if (outcome != Outcome::done) dropHeld(area, cause == DropCause::none ? DropCause::giveUp : cause);
            return;
        }
        const std::vector<std::int64_t> members = g->second.members;
        for (std::int64_t id : members) {
            auto it = reports.find(id);
            if (it == reports.end() || it->second.isFinal()) continue;
            Report& r = it->second;
            r.code = code;
            r.dropCause = cause;
            if (cause == DropCause::giveUp) r.giveUp = lastGiveUp;
            if (id != members.front()) r.sharedWith = members.front();
            finalize(r, outcome);
        }
    }

    // What is over is forgotten.
    void forgetGroups() {
        for (auto it = groups.begin(); it != groups.end();) {
            if (it->second.resolved && it->second.remainingTotal <= 0) {
                for (std::int64_t m : it->second.members) groupOfId.erase(m);
                it = groups.erase(it);
            } else {
                ++it;
            }
        }
    }

    // --- Requests into the state machine ---------------------------------------------------------

    void submitWrite(std::int64_t id) {
        WriteRecord& w = writes[id];
        if (s.writeMode != writeModeQueued) {
            Var v;
            v.note = nameNote(w.name);
            v.area = w.target.area;
            v.station = w.target.station;
            const std::int32_t r = driver().setRegisterData(&e.info_, v, w.target.address,
                                                            {w.values.data(), w.values.size()}, w.target.count, nullptr);
            Report& rep = reports[id];
            if (!r) {
                rep.refusal = Refusal::countRefused;
                rep.reason = "the driver refused the write of " + std::to_string(w.target.count) + " element(s)";
                finishWrite(id, Outcome::refused, 0);
            } else {
                rep.reason = "written to the local image only, write mode " + std::to_string(s.writeMode);
                finishWrite(id, Outcome::done, resultGood);
            }
            return;
        }
        if (holdBlockWrites && isFixedArea(w.target.area) && !filled[std::size_t(w.target.area)]) {
            // Writes held for a read are bounded like the queue they wait for.
            if (heldCount() + driver().writeQueueLength() >= maxQueuedRequests) {
                finishWrite(id, Outcome::dropped, 0, DropCause::queueFull);
                return;
            }
            held[std::size_t(w.target.area)].push_back(id);
            readArea(w.target.area);
            return;
        }
        queueWrite(id);
    }

    void queueWrite(std::int64_t id) {
        WriteRecord& w = writes[id];
        Var v;
        v.groupId = groupIdOf(id);
        v.area = w.target.area;
        v.station = w.target.station;
        v.note = nameNote(w.name);
        v.ticket = Ticket(id);
        v.varId = takeVarId();
        events.clear();
        const std::int32_t length = driver().setRegisterData(&e.info_, v, w.target.address,
                                                             {w.values.data(), w.values.size()}, w.target.count, &events);
        if (length == 0) {
            Report& rep = reports[id];
            if (s.format == wire::Format::block && isWritableArea(w.target.area)) {
                rep.refusal = Refusal::beyondBlockFrame;
                rep.reason = "block frames carry bits 0 to 463 and words 0 to 28 of an area";
            } else {
                rep.refusal = Refusal::countRefused;
                rep.reason = "the driver refused the write of " + std::to_string(w.target.count) + " element(s)";
            }
            finishWrite(id, Outcome::refused, 0);
            return;
        }
        apply(events, resultGood);
        auto it = writes.find(id);
        if (it != writes.end() && it->second.droppedFull && !it->second.resolved)
            finishWrite(id, Outcome::dropped, 0, DropCause::queueFull);
    }

    void submitGroup(std::int32_t key) {
        GroupRecord& g = groups[key];
        g.varId = takeVarId();
        events.clear();
        for (const Target& t : g.entries) {
            Var v;
            v.groupId = key;
            v.varId = g.varId;
            v.accessKind = accessRead;
            v.devKind = e.info_.replyCheckKind;
            v.note = nameNote(g.name);
            v.station = t.station;
            v.area = t.area;
            v.address = t.address;
            v.count = 1;
            v.ticket = groupTicket(key);
            driver().addListOnceReadVar(&e.info_, v, appendChecked, &events);
        }
        apply(events, resultGood);
        GroupRecord& after = groups[key];
        if (after.full || after.remainingTotal == 0) finishGroup(key, Outcome::dropped, 0, DropCause::queueFull);
    }

    // The varId of a request of the engine's own: each write and group its own in turn, so
    // that a reply to one does not echo the next (with descriptor frames).
    std::int32_t takeVarId() {
        if (!s.distinctEchoes) return 0;
        const std::int32_t id = nextVarId;
        nextVarId = id + 1 >= firstOwnVarId + ownVarIds ? firstOwnVarId : id + 1;
        return id;
    }

    void readArea(int area) {
        if (areaReads[std::size_t(area)] != 0 || polledAreas[std::size_t(area)]) return;
        const std::int32_t key = nextInternal--;
        if (nextInternal > -2) nextInternal = -2;
        areaReads[std::size_t(area)] = key;
        GroupRecord& g = groups[key];
        g.entries = {Target{s.station, area, 0, 1}};
        g.area = area;
        g.name = "area " + std::to_string(area) + " before a write";
        submitGroup(key);
    }

    void areaRead(int area) {
        if (!holdBlockWrites || !isFixedArea(area)) return;
        filled[std::size_t(area)] = true;
        if (!held[std::size_t(area)].empty()) {
            const std::vector<std::int64_t> ids = std::exchange(held[std::size_t(area)], {});
            for (std::int64_t id : ids) {
                auto w = writes.find(id);
                if (w != writes.end() && !w->second.resolved) queueWrite(id);
            }
        }
        // An area no cyclic read keeps fresh is read again before the next write.
        if (!polledAreas[std::size_t(area)]) filled[std::size_t(area)] = false;
    }

    int heldCount() const {
        int n = 0;
        for (const auto& area : held) n += int(area.size());
        return n;
    }

    void dropHeld(int area, DropCause cause) {
        const std::vector<std::int64_t> ids = std::exchange(held[std::size_t(area)], {});
        for (std::int64_t id : ids) finishWrite(id, Outcome::dropped, 0, cause);
    }

    // --- What the state machine reports of its queues ---------------------------------------------

    void apply(const Events& list, std::int32_t code) {
        for (const Event& ev : list) {
            if (ev.kind == Event::groupEnded) {
                auto g = groups.find(ev.groupId);
                if (g != groups.end() && ev.code == groupAnswered && !g->second.resolved)
                    finishGroup(ev.groupId, Outcome::done, code);
                continue;
            }
            if (ev.queue == Event::writes)
                writeEvent(ev);
            else
                onceEvent(ev);
        }
    }

    void writeEvent(const Event& ev) {
        const std::int64_t id = std::int64_t(ev.ticket);
        auto w = writes.find(id);
        switch (ev.kind) {
        case Event::queued:
            if (w != writes.end()) ++w->second.outstanding;
            return;
        case Event::replaced: {
            // The latest value wins: the queued entry takes the later write's values.
            auto later = writes.find(std::int64_t(ev.by));
            if (later != writes.end()) ++later->second.outstanding;
            if (w == writes.end()) return;
            w->second.replacedBy = std::int64_t(ev.by);
            if (--w->second.outstanding > 0) return;
            if (!w->second.resolved)
                finishWrite(id, Outcome::replaced, 0);
            else
                writes.erase(w);
            return;
        }
        case Event::full:
            if (w != writes.end()) w->second.droppedFull = true;
            return;
        case Event::duplicate: return;
        case Event::sent:
            if (w != writes.end()) {
                w->second.sent = true;
                undue(w->second);
            }
            return;
        case Event::answered:
            if (w == writes.end()) return;
            w->second.lastCode = ev.code;
            if (--w->second.outstanding > 0) return;
            if (!w->second.resolved)
                finishWrite(id, w->second.replacedBy ? Outcome::replaced : Outcome::done, ev.code);
            else
                writes.erase(w);
            return;
        case Event::givenUp:
        case Event::purged:
        case Event::unsendable:
            if (w == writes.end()) return;
            --w->second.outstanding;
            if (!w->second.resolved) {
                if (ev.kind == Event::givenUp)
                    finishWrite(id, Outcome::givenUp, ev.code);
                else
                    finishWrite(id, Outcome::dropped, 0,
                                ev.kind == Event::purged ? DropCause::giveUp : DropCause::unsendable);
            } else if (w->second.outstanding <= 0) {
                writes.erase(w);
            }
            return;
        case Event::withdrawn:
            if (w != writes.end()) --w->second.outstanding;
            return;
        case Event::groupEnded: return;
        }
    }

    // Writes past their deadline that have not gone out: taken off the queue (or out of the
    // waiting and held lists), expired.
    void setDeadline(std::int64_t id, WriteRecord& w, std::int64_t deadlineNs) {
        w.deadlineNs = deadlineNs;
        w.deadlineAt = deadlines.emplace(deadlineNs, id);
        w.due = true;
    }

    void undue(WriteRecord& w) {
        if (!w.due) return;
        deadlines.erase(w.deadlineAt);
        w.due = false;
    }

    void expire(std::int64_t nowNs) {
        if (deadlines.empty() || deadlines.begin()->first > nowNs) return;
        std::vector<std::int64_t> due;
        for (auto it = deadlines.begin(); it != deadlines.end() && it->first <= nowNs;) {
            auto w = writes.find(it->second);
            if (w != writes.end() && !w->second.sent && !w->second.resolved) {
                due.push_back(it->second);
                ++it;
                continue;
            }
            if (w != writes.end()) w->second.due = false;
            it = deadlines.erase(it);
        }
        std::sort(due.begin(), due.end());
        for (std::int64_t id : due) {
            events.clear();
            if (running) driver().withdrawWrites(Ticket(id), &events);
            apply(events, resultGood);
            // A frame of it that the state machine is sending keeps it going: it went out.
            auto w = writes.find(id);
            if (w == writes.end() || w->second.sent || w->second.resolved) continue;
            waiting.erase(std::remove(waiting.begin(), waiting.end(), id), waiting.end());
            for (auto& area : held) area.erase(std::remove(area.begin(), area.end(), id), area.end());
            finishWrite(id, Outcome::expired, 0);
        }
    }

    std::int64_t nextDeadline() const { return deadlines.empty() ? 0 : deadlines.begin()->first; }

    void onceEvent(const Event& ev) {
        const std::int32_t key = keyOfTicket(ev.ticket);
        auto g = groups.find(key);
        if (g == groups.end()) return;
        GroupRecord& r = g->second;
        switch (ev.kind) {
        case Event::queued:
            ++r.remaining[ev.station];
            ++r.remainingTotal;
            return;
        case Event::full: r.full = true; return;
        case Event::sent: r.started = true; return;
        case Event::answered:
        case Event::givenUp:
        case Event::purged:
        case Event::unsendable:
            if (r.remaining[ev.station] > 0) {
                --r.remaining[ev.station];
                --r.remainingTotal;
            }
            if (ev.kind == Event::givenUp && !r.resolved) finishGroup(key, Outcome::givenUp, ev.code);
            if ((ev.kind == Event::purged || ev.kind == Event::unsendable) && !r.resolved)
                finishGroup(key, Outcome::dropped, 0,
                            ev.kind == Event::purged ? DropCause::giveUp : DropCause::unsendable);
            return;
        default: return;
        }
    }

    std::string describeRequest(const Var& r) const {
        if (r.accessKind == accessRead && r.groupId < -1) return "read of area " + std::to_string(r.area) + " before a write";
        const char* kind = r.accessKind == accessWrite ? "write" : r.groupId == -1 ? "cyclic read" : "one-shot read";
        if (s.format == wire::Format::block) return std::string(kind) + " of " + areaText(r.area);
        return std::string(kind) + " of " + areaText(r.area) + " address " + std::to_string(r.address) + " station " +
               std::to_string(r.station);
    }

    // The give-up of `result`, named before anything it drops is reported.
    void noteGiveUp(const Var& r, std::int32_t code) {
        std::int64_t id = 0;  // the write given up, or the host's read group
        if (r.accessKind == accessWrite) {
            id = std::int64_t(r.ticket);
        } else if (r.groupId != -1) {
            auto g = groups.find(r.groupId);
            if (g != groups.end() && g->second.area < 0 && !g->second.members.empty()) id = g->second.members.front();
        }
        lastGiveUp.number += 1;
        lastGiveUp.code = code;
        lastGiveUp.id = id;
        lastGiveUp.what = describeRequest(r);
    }

    // --- The end of a run ------------------------------------------------------------------------

    void detach() {
        for (std::int64_t id : waiting) finishWrite(id, Outcome::dropped, 0, DropCause::stopped);
        for (std::int64_t id : waiting)
            if (groupOfId.count(id)) finishGroup(groupOfId[id], Outcome::dropped, 0, DropCause::stopped);
        waiting.clear();
        for (int a = 0; a < areaCount; ++a) dropHeld(a, DropCause::stopped);
        std::vector<std::int64_t> open;
        for (auto& [id, w] : writes)
            if (!w.resolved) open.push_back(id);
        std::sort(open.begin(), open.end());
        for (std::int64_t id : open) finishWrite(id, Outcome::dropped, 0, DropCause::stopped);
        std::vector<std::int32_t> keys;
        for (auto& [key, g] : groups)
            if (!g.resolved) keys.push_back(key);
        std::sort(keys.begin(), keys.end(), [&](std::int32_t a, std::int32_t b) {
            const auto& ma = groups[a].members;
            const auto& mb = groups[b].members;
            return (ma.empty() ? 0 : ma.front()) < (mb.empty() ? 0 : mb.front());
        });
        for (std::int32_t key : keys) finishGroup(key, Outcome::dropped, 0, DropCause::stopped);
        writes.clear();
        deadlines.clear();
        groups.clear();
        groupOfId.clear();
        std::fill(filled.begin(), filled.end(), false);
        std::fill(areaReads.begin(), areaReads.end(), 0);
        running = false;
    }

    // --- Tags --------------------------------------------------------------------------------------

    Coverage& coverageOf(std::int32_t station, std::int32_t area, std::int32_t address) {
        const bool block = s.format == wire::Format::block;
        const CoverKey key{s.addressed ? station : 0, area, block ? 0 : address};
        auto it = coverage.find(key);
        if (it != coverage.end()) return it->second;
        Coverage c;
        wire::Fields f;
        f.area = area;
        f.address = key.address;
        const wire::Span span = wire::rules(s.format).replySpan(f);
        for (std::size_t i = 0; i < e.tags_.size(); ++i) {
            const TagPlace& t = e.tags_[i];
            if (t.area != area || (s.addressed && t.station != station)) continue;
            const std::int64_t a = std::max<std::int64_t>(span.address, t.address);
            const std::int64_t b = std::min<std::int64_t>(span.end(), std::int64_t(t.address) + t.count);
            if (a >= b) continue;
            c.tags.push_back(int(i));
            c.elements.push_back({int(a - t.address), int(b - t.address)});
        }
        return coverage.emplace(key, std::move(c)).first->second;
    }

    struct Grade {
        Quality quality;
        QualityReason reason;
        bool operator!=(const Grade& g) const { return quality != g.quality || reason != g.reason; }
    };

    // What a tag's value is worth now.
    Grade gradeOf(int tag) const {
        const TagState& st = stats.tags[std::size_t(tag)];
        const TagTrack& tr = tracks[std::size_t(tag)];
        if (!st.fullyRead) return {Quality::bad, QualityReason::neverRead};
        if (phase != LinkPhase::up && ups > 0) return {Quality::bad, QualityReason::linkDown};
        if (!isGoodResult(st.lastStatus)) return {Quality::bad, QualityReason::givenUp};
        if (tr.readUp < ups) return {Quality::uncertain, QualityReason::reconnecting};
        if (s.staleAfterPasses > 0 && stats.passes + 1 - st.goodReadPass > s.staleAfterPasses)
            return {Quality::uncertain, QualityReason::stale};
        return {Quality::good, QualityReason::none};
    }

    void stage(int tag, const std::vector<std::uint8_t>& value, std::int32_t status, Grade grade) {
        TagTrack& t = tracks[std::size_t(tag)];
        TagState& st = stats.tags[std::size_t(tag)];
        t.delivered = value;
        t.deliveredStatus = status;
        t.quality = st.quality = grade.quality;
        t.reason = st.reason = grade.reason;
        int& at = changeAt[std::size_t(tag)];
        if (at < 0) {
            at = int(changes.size());
            changes.emplace_back();
        }
        TagChange& c = changes[std::size_t(at)];
        c.tag = tag;
        c.value = value;
        c.status = status;
        c.quality = grade.quality;
        c.reason = grade.reason;
        c.hasValue = st.fullyRead;
        c.readNs = st.lastGoodReadNs;
    }

    void checkValues(const std::vector<int>& tags) {
        std::vector<std::uint8_t> v;
        for (int tag : tags) {
            const TagPlace& t = e.tags_[std::size_t(tag)];
            readTag(t, &v);
            const TagTrack& tr = tracks[std::size_t(tag)];
            const Grade grade = gradeOf(tag);
            if (v != tr.delivered || tr.deliveredStatus != tr.status || grade != Grade{tr.quality, tr.reason})
                stage(tag, v, tr.status, grade);
        }
    }

    // Every tag whose quality moved (the link's phase, the passes) is staged with its value.
    void regrade() {
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            const TagTrack& tr = tracks[i];
            const Grade grade = gradeOf(int(i));
            if (grade != Grade{tr.quality, tr.reason}) stage(int(i), tr.delivered, tr.deliveredStatus, grade);
        }
    }

    void readTag(const TagPlace& t, std::vector<std::uint8_t>* out) {
        driver().getRegisterData(&e.info_, t.area, t.address, t.station, t.count, [out](std::size_t n) {
            out->resize(n);
            return out->data();
        });
    }

    // The tags a finished read carried, which it returns.
    Coverage& readCarried(const Var& r, std::int32_t status, bool good, std::int64_t nowNs) {
        Coverage& c = coverageOf(r.station, r.area, r.address);
        for (std::size_t k = 0; k < c.tags.size(); ++k) {
            const int tag = c.tags[k];
            TagState& st = stats.tags[std::size_t(tag)];
            TagTrack& tr = tracks[std::size_t(tag)];
            st.lastStatus = tr.status = status;
            if (!good) {
                ++st.failedReads;
                continue;
            }
            ++st.goodReads;
            st.goodReadPass = stats.passes + 1;
            st.lastGoodReadNs = nowNs;
            tr.readUp = ups;
            if (st.fullyRead) continue;
            for (int i = c.elements[k].first; i < c.elements[k].second; ++i) {
                if (tr.covered[std::size_t(i)]) continue;
                tr.covered[std::size_t(i)] = true;
                ++tr.coveredCount;
            }
            st.fullyRead = tr.coveredCount == e.tags_[std::size_t(tag)].count;
        }
        return c;
    }

    // True when a cyclic read ends a pass: the read list turns in order, so a pass is as many
    // reads as it holds.
    bool cyclicFinished() {
        ++cyclicDone;
        return cyclicRequests > 0 && cyclicDone % cyclicRequests == 0;
    }
};

Engine::Engine() : driver_(std::make_shared<Driver>()), book_(std::make_unique<Book>(*this)) {}
Engine::~Engine() = default;

void Engine::configure(const Settings& settings, const std::vector<TagPlace>& tags) {
    std::lock_guard<std::mutex> l(m_);
    settings_ = settings;
    tags_ = tags;
}

bool Engine::running() const {
    std::lock_guard<std::mutex> l(m_);
    return book_->running;
}

void Engine::begin() {
    std::lock_guard<std::mutex> l(m_);
    Book& b = *book_;
    const Settings& s = settings_;
    auto fresh = std::make_shared<Driver>();
    info_ = Info();
    info_.maxRequestWords = s.wordsPerRequest;
    info_.defaultStation = s.station;
    info_.retryLimit = s.retryLimit;
    info_.addressedMode = s.addressed ? modelAddressed : modelFixed;
    info_.frameFormat = s.format == wire::Format::block ? frameFormatBlock : frameFormatDescriptor;
    info_.writeMode = s.writeMode;

    std::vector<ReadItem> items(tags_.size());
    for (std::size_t i = 0; i < tags_.size(); ++i) {
        items[i].area = tags_[i].area;
        items[i].station = tags_[i].station;
        items[i].address = tags_[i].address;
        items[i].count = tags_[i].count;
    }
    if (!items.empty())
        fresh->reCreatReadVarList(info_, items.data(), items.size(), [this](std::size_t i) { return nameNote(tags_[i].label); });
    if (s.distinctEchoes) fresh->numberReadList(firstOwnVarId, ownVarIds);
    std::atomic_store(&driver_, fresh);

    b.s = s;
    b.holdBlockWrites = s.readBeforeBlockWrite && s.format == wire::Format::block && !s.addressed;
    std::fill(b.polledAreas.begin(), b.polledAreas.end(), false);
    for (const TagPlace& t : tags_)
        if (isFixedArea(t.area)) b.polledAreas[std::size_t(t.area)] = true;
    b.stats = Statistics();
    b.stats.tags.assign(tags_.size(), TagState());
    b.replyTimes = ReplyHistogram();
    b.tracks.assign(tags_.size(), Book::TagTrack());
    for (std::size_t i = 0; i < tags_.size(); ++i) b.tracks[i].covered.assign(std::size_t(std::max(tags_[i].count, 0)), false);
    b.coverage.clear();
    b.changes.clear();
    b.changeAt.assign(tags_.size(), -1);
    b.cyclicDone = 0;
    b.cyclicRequests = fresh->readListLength();
    b.lastGiveUp = GiveUp();
    b.phase = LinkPhase::connecting;
    b.ups = 0;
    b.nextVarId = firstOwnVarId + std::int32_t(std::size_t(b.cyclicRequests) % std::size_t(ownVarIds));
    b.running = true;
    b.begun = true;
    unclean_ = true;
    lateRequests_.clear();
    previousRequest_.clear();
    timeoutsInARow_ = 0;
    silent_ = false;
    severalStations_ = false;
    if (s.addressed)
        for (const TagPlace& t : tags_) severalStations_ = severalStations_ || t.station != tags_.front().station;
    srttNs_ = rttvarNs_ = 0;
    rtoNs_ = s.replyTimeoutNs;
    lastTimedOut_ = false;
    const std::vector<std::int64_t> waiting = std::exchange(b.waiting, {});
    for (std::int64_t id : waiting) {
        if (b.writes.count(id))
            b.submitWrite(id);
        else if (b.groupOfId.count(id))
            b.submitGroup(b.groupOfId[id]);
    }
}

void Engine::end() {
    std::lock_guard<std::mutex> l(m_);
    book_->detach();
}

std::int64_t Engine::write(const Target& target, const std::vector<std::uint8_t>& values, const std::string& name,
                           Refusal refusal, const std::string& reason, std::int64_t nowNs, std::int64_t deadlineNs) {
    std::lock_guard<std::mutex> l(m_);
    Book& b = *book_;
    Report& r = b.newReport(RequestKind::write, name);
    const std::int64_t id = r.id;
    r.value = values;
    if (refusal != Refusal::none) {
        r.refusal = refusal;
        r.reason = reason;
        b.finalize(r, Outcome::refused);
        return id;
    }
    Book::WriteRecord& w = b.writes[id];
    w.target = target;
    w.values = values;
    w.name = name;
    const std::int64_t wait = deadlineNs < 0 ? settings_.writeDeadlineNs : deadlineNs;
    if (wait > 0) b.setDeadline(id, w, nowNs + wait);
    if (b.running) {
        b.submitWrite(id);
    } else if (b.waiting.size() < std::size_t(maxQueuedRequests)) {
        b.waiting.push_back(id);
    } else {
        // What waits for the run is bounded like the state machine's own queue.
        b.finishWrite(id, Outcome::dropped, 0, DropCause::queueFull);
    }
    return id;
}

std::int64_t Engine::readOnce(const std::vector<Target>& entries, const std::string& name, Refusal refusal,
                              const std::string& reason) {
    std::lock_guard<std::mutex> l(m_);
    Book& b = *book_;
    Report& r = b.newReport(RequestKind::readGroup, name);
    const std::int64_t id = r.id;
    if (refusal != Refusal::none) {
        r.refusal = refusal;
        r.reason = reason;
        b.finalize(r, Outcome::refused);
        return id;
    }
    std::vector<Target> sorted = entries;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // The same reads queued and not begun: one group, one report to each id.
    for (auto& [key, g] : b.groups) {
        if (!g.resolved && !g.started && g.area < 0 && g.entries == sorted) {
            g.members.push_back(id);
            b.groupOfId[id] = key;
            return id;
        }
    }
    const std::int32_t key = std::int32_t(id & 0x7FFFFFFF);
    Book::GroupRecord& g = b.groups[key];
    g.entries = sorted;
    g.members = {id};
    g.name = name;
    b.groupOfId[id] = key;
    if (b.running) {
        b.submitGroup(key);
    } else if (b.waiting.size() < std::size_t(maxQueuedRequests)) {
        b.waiting.push_back(id);
    } else {
        b.finishGroup(key, Outcome::dropped, 0, DropCause::queueFull);
    }
    return id;
}

Report Engine::report(std::int64_t id) const {
    std::lock_guard<std::mutex> l(m_);
    auto it = book_->reports.find(id);
    return it == book_->reports.end() ? Report() : it->second;
}

std::vector<Report> Engine::takeReports() {
    std::lock_guard<std::mutex> l(m_);
    return std::exchange(book_->finished, {});
}

bool Engine::hasReports() const {
    std::lock_guard<std::mutex> l(m_);
    return !book_->finished.empty();
}

bool Engine::workQueued() const {
    std::lock_guard<std::mutex> l(m_);
    const std::shared_ptr<Driver> d = std::atomic_load(&driver_);
    return d->writeQueueLength() > 0 || d->onceQueueLength() > 0 || book_->heldCount() > 0;
}

bool Engine::read(std::int32_t station, std::int32_t area, std::int32_t address, std::int32_t count,
                  std::vector<std::uint8_t>* out) const {
    const std::shared_ptr<Driver> d = std::atomic_load(&driver_);
    Info info;
    {
        std::lock_guard<std::mutex> l(m_);
        if (!book_->begun) return false;
        info = info_;
    }
    d->getRegisterData(&info, area, address, station, count, [out](std::size_t n) {
        out->resize(n);
        return out->data();
    });
    return true;
}

std::shared_ptr<const Driver> Engine::driver() const { return std::atomic_load(&driver_); }

Statistics Engine::statistics() const {
    std::lock_guard<std::mutex> l(m_);
    Statistics s = book_->stats;
    s.reply = book_->replyTimes.summary();
    s.writes = book_->writeCounts;
    s.groups = book_->groupCounts;
    return s;
}

bool Engine::tagRead(int tag) const {
    std::lock_guard<std::mutex> l(m_);
    const std::vector<TagState>& tags = book_->stats.tags;
    return tag >= 0 && std::size_t(tag) < tags.size() && tags[std::size_t(tag)].fullyRead;
}

std::int64_t Engine::passes() const {
    std::lock_guard<std::mutex> l(m_);
    return book_->stats.passes;
}

void Engine::expire(std::int64_t nowNs) {
    std::lock_guard<std::mutex> l(m_);
    book_->expire(nowNs);
}

std::int64_t Engine::nextDeadlineNs() const {
    std::lock_guard<std::mutex> l(m_);
    return book_->nextDeadline();
}

void Engine::linkPhase(LinkPhase phase) {
    std::lock_guard<std::mutex> l(m_);
    Book& b = *book_;
    if (phase == b.phase) return;
    b.phase = phase;
    if (phase == LinkPhase::up) {
        ++b.ups;
        // A new connection: nothing of the old one is on it, and no time-out counts against it.
        timeoutsInARow_ = 0;
        silent_ = false;
        unclean_ = true;
        lateRequests_.clear();
        lastTimedOut_ = false;
        rtoNs_ = timerFromSamples();
    }
    b.regrade();
}

void Engine::takeTagChanges(std::vector<TagChange>* out) {
    std::lock_guard<std::mutex> l(m_);
    Book& b = *book_;
    for (const TagChange& c : b.changes) b.changeAt[std::size_t(c.tag)] = -1;
    out->swap(b.changes);
    b.changes.clear();
}

// --- The exchange ------------------------------------------------------------------------------

bool Engine::next(Outgoing* out, std::int64_t nowNs) {
    passEnded_ = false;
    const Pending* pending = nullptr;
    {
        std::lock_guard<std::mutex> l(m_);
        Book& b = *book_;
        if (!b.running) return false;
        b.expire(nowNs);
        // The scheduler answers null once after five writes in a row, and after taking off a
        // request that no frame can express; a null that took nothing off means nothing waits.
        for (int tries = 0; !pending; ++tries) {
            const std::int32_t before = driver_->writeQueueLength() + driver_->onceQueueLength();
            b.events.clear();
            const Turn turn = driver_->comCommunication(info_, &b.events);
            b.apply(b.events, resultGood);
            pending = turn.pending;
            const bool tookOff = driver_->writeQueueLength() + driver_->onceQueueLength() < before;
            if (!pending && tries >= 1 && !tookOff) break;
        }
        if (!pending) return false;
    }
    const wire::RequestFrame& f = pending->frame;
    request_.assign(f.bytes, f.bytes + f.length);
    const std::int32_t expected =
        f.expectedReplyLength > 0 && f.expectedReplyLength <= replyLength + std::int32_t(surplusRoom) ? f.expectedReplyLength
                                                                                                    : replyLength;
    exchange_ = Exchange();
    exchange_.request = request_;
    exchange_.var = pending->source;
    const NameNote* note = dynamic_cast<const NameNote*>(pending->source.note.get());
    if (note) exchange_.label = note->name;
    exchange_.expectedLength = expected;
    exchange_.timeoutNs = rtoNs_;

    const wire::Format format = settings_.format;
    const bool echo = settings_.echoCheck;
    const wire::ByteView frame{request_.data(), request_.size()};
    out->frame = frame;
    out->expectedLength = expected;
    // Stale bytes already waiting are thrown away before the send when they could pass for
    // its reply: after an exchange that did not end cleanly, without the echo check, and
    // when the request carries the echo of the one before (block replies name the sequence
    // byte of their request, descriptor replies its station, varId and access kind, which
    // distinct echoes make differ from request to request).
    out->discardFirst = unclean_ || !echo ||
                        (format != wire::Format::block &&
                         (!settings_.distinctEchoes || wire::sameEcho(format, frame, {previousRequest_.data(), previousRequest_.size()})));
    // Replies that came too late may still be on their way, one for each request that timed
    // out. The first request after one whose reply the echo would not tell from the late one
    // (another request than the one that timed out) gives the link until twice the longest
    // time-out after the last send to bring it. The others go out at once and the late reply
    // stays due: a request with another echo sees it fail its echo check, and the retry of
    // the same request takes what it asks for from either reply (and its own reply may then
    // be the one still due). How late a late reply comes has no bound that a host could
    // know (a busy controller or line delays it further), so the wait counts from the last
    // send rather than from the one that timed out.
    out->settleUntilNs = 0;
    bool wait = false;
    for (auto late = lateRequests_.begin(); late != lateRequests_.end();) {
        if ((!echo || wire::sameEcho(format, frame, {late->data(), late->size()})) && *late != request_) {
            wait = true;
            late = lateRequests_.erase(late);
        } else {
            ++late;
        }
    }
    if (wait) out->settleUntilNs = lastSentNs_ + 2 * settings_.replyTimeoutNs;
    return true;
}

std::int64_t Engine::timerFromSamples() const {
    if (!settings_.adaptiveTimeout || srttNs_ == 0) return settings_.replyTimeoutNs;
    const std::int64_t rto = srttNs_ + std::max(timerGranularityNs, 4 * rttvarNs_);
    return std::clamp(rto, std::min(settings_.minReplyTimeoutNs, settings_.replyTimeoutNs), settings_.replyTimeoutNs);
}

// RFC 6298's estimator: the first sample sets the smoothed time and half of it as the
// variation; each later one moves them by 1/8 and 1/4.
void Engine::noteReplyTime(std::int64_t ns) {
    if (!settings_.adaptiveTimeout) return;
    ns = std::max<std::int64_t>(ns, 1);
    if (srttNs_ == 0) {
        srttNs_ = ns;
        rttvarNs_ = ns / 2;
    } else {
        const std::int64_t delta = srttNs_ > ns ? srttNs_ - ns : ns - srttNs_;
        rttvarNs_ = (3 * rttvarNs_ + delta) / 4;
        srttNs_ = (7 * srttNs_ + ns) / 8;
    }
    rtoNs_ = timerFromSamples();
}

void Engine::discarded(std::int64_t bytes) { exchange_.discardedBytes += bytes; }

void Engine::settled(wire::ByteView bytes, std::int64_t nowNs) {
    if (bytes.empty()) return;
    exchange_.discardedBytes += std::int64_t(bytes.size);
    exchange_.dropped.push_back({std::vector<std::uint8_t>(bytes.data, bytes.data + bytes.size), DropReason::late, nowNs});
}

bool Engine::echoesRequest(const std::uint8_t* reply) const {
    return wire::echoes(settings_.format, {request_.data(), request_.size()},
                        {reply, std::size_t(exchange_.expectedLength)});
}

Want Engine::sent(std::int64_t nowNs) {
    sentNs_ = lastSentNs_ = exchange_.sentNs = nowNs;
    deadlineNs_ = nowNs + rtoNs_;
    buffer_.clear();
    const std::size_t expected = std::size_t(exchange_.expectedLength);
    return {false, expected, expected + surplusRoom, deadlineNs_};
}

Want Engine::received(wire::ByteView bytes, std::int64_t nowNs, int pieces) {
    const std::size_t expected = std::size_t(exchange_.expectedLength);
    const std::size_t room = expected + surplusRoom;
    const std::size_t take = std::min(bytes.size, room > buffer_.size() ? room - buffer_.size() : 0);
    buffer_.insert(buffer_.end(), bytes.data, bytes.data + take);
    exchange_.pieces += pieces;
    const std::size_t frames = buffer_.size() / expected;
    // Of several replies that came together (a stale one before the right one, a reply twice),
    // the last that belongs to the request is the answer.
    int chosen = -1, belonging = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        if (!settings_.echoCheck || echoesRequest(buffer_.data() + i * expected)) {
            chosen = int(i);
            ++belonging;
        }
    }
    auto noteDropped = [&](std::size_t i) {
        const std::uint8_t* f = buffer_.data() + i * expected;
        const bool stale = !previousRequest_.empty() &&
                           wire::echoes(settings_.format, {previousRequest_.data(), previousRequest_.size()}, {f, expected});
        exchange_.dropped.push_back({std::vector<std::uint8_t>(f, f + expected), stale ? DropReason::stale : DropReason::echo, nowNs});
    };
    if (chosen >= 0) {
        for (std::size_t i = 0; i < frames; ++i)
            if (settings_.echoCheck && !echoesRequest(buffer_.data() + i * expected)) noteDropped(i);
        const int droppedNow = int(frames) - belonging;
        exchange_.droppedReplies += droppedNow;
        // A second copy of the reply and a piece after it are thrown away.
        exchange_.discardedBytes += std::int64_t(buffer_.size()) - std::int64_t(1 + droppedNow) * std::int64_t(expected);
        exchange_.echo = settings_.echoCheck ? Exchange::matched : Exchange::notChecked;
        const bool whole = chosen == 0 && buffer_.size() == expected;
        unclean_ = exchange_.droppedReplies > 0 || buffer_.size() != expected;
        const std::vector<std::uint8_t> reply =
            whole ? buffer_
                  : std::vector<std::uint8_t>(buffer_.begin() + std::ptrdiff_t(std::size_t(chosen) * expected),
                                              buffer_.begin() + std::ptrdiff_t(std::size_t(chosen + 1) * expected));
        finish({reply.data(), reply.size()}, false, nowNs);
        return {true, 0, 0, 0};
    }
    // Replies to other requests: dropped; what came after them may start the right one.
    for (std::size_t i = 0; i < frames; ++i) noteDropped(i);
    exchange_.droppedReplies += int(frames);
    buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(frames * expected));
    if (nowNs >= deadlineNs_) {
        timedOut(nowNs);
        return {true, 0, 0, 0};
    }
    return {false, expected - buffer_.size(), room - buffer_.size(), deadlineNs_};
}

void Engine::timedOut(std::int64_t nowNs) {
    // Silence: nothing at all came, not even a reply to another request. Of a link that polls
    // several stations, the silence of one is that station's (its requests are given up); the
    // link is silent when requests to more than one go unanswered in a row.
    if (buffer_.empty() && exchange_.droppedReplies == 0) {
        const std::int32_t station = exchange_.var.station;
        if (timeoutsInARow_ == 0) {
            silentStation_ = station;
            silenceSpansStations_ = false;
        } else if (station != silentStation_) {
            silenceSpansStations_ = true;
        }
        ++timeoutsInARow_;
        silent_ = settings_.silentAfterTimeouts > 0 && timeoutsInARow_ >= settings_.silentAfterTimeouts &&
                  (silenceSpansStations_ || !severalStations_);
    } else {
        timeoutsInARow_ = 0;
    }
    // Each time-out doubles the timer, up to the longest (the next good sample sets it again).
    if (settings_.adaptiveTimeout) rtoNs_ = std::min(2 * rtoNs_, settings_.replyTimeoutNs);
    lastTimedOut_ = true;
    exchange_.timedOut = true;
    exchange_.echo = settings_.echoCheck ? Exchange::none : Exchange::notChecked;
    unclean_ = true;
    // Each request once, the oldest forgotten past the bound (the least likely still to come).
    if (std::find(lateRequests_.begin(), lateRequests_.end(), request_) == lateRequests_.end()) {
        if (lateRequests_.size() >= maxLateRequests) lateRequests_.pop_front();
        lateRequests_.push_back(request_);
    }
    const std::vector<std::uint8_t> reply = buffer_;
    finish({reply.data(), reply.size()}, true, nowNs);
}

void Engine::finish(wire::ByteView reply, bool timedOut, std::int64_t nowNs) {
    exchange_.reply.assign(reply.data, reply.data + reply.size);
    exchange_.receivedNs = nowNs;
    previousRequest_ = request_;
    std::lock_guard<std::mutex> l(m_);
    Book& b = *book_;
    Driver& d = *driver_;
    const Pending* pending = d.pending();
    if (!pending) return;
    b.events.clear();
    const Judged j = d.dataCom(info_, PendingReply::of(*pending), reply, std::int32_t(reply.size), &b.events);
    const std::int32_t status = j.code;
    const bool good = isGoodResult(status);
    exchange_.status = status;
    if (good && settings_.retryCounting == RetryCounting::perRequest) info_.failCount = 0;

    Statistics& s = b.stats;
    ++s.exchanges;
    if (good) {
        ++s.good;
    } else if (status == resultRetried) {
        ++s.retried;
    } else {
        ++s.givenUp;
        ++s.givenUpByCode[status];
    }
    if (timedOut) {
        ++s.timeouts;
    } else {
        b.replyTimes.add(nowNs - sentNs_);
        timeoutsInARow_ = 0;
        // Karn's rule: a reply after a time-out may answer the request before, so it times nothing.
        if (!lastTimedOut_) noteReplyTime(nowNs - sentNs_);
        lastTimedOut_ = false;
    }
    s.discardedBytes += exchange_.discardedBytes;
    s.echoDropped += exchange_.droppedReplies;
    s.mostPieces = std::max(s.mostPieces, exchange_.pieces);

    if (status == resultRetried) return;
    const Var& r = d.result();
    // The give-up is known before anything it ends is reported: what it drops names it.
    if (!good) b.noteGiveUp(r, status);
    b.apply(b.events, status);
    if (r.accessKind == accessRead && r.groupId != -1) {
        auto g = b.groups.find(r.groupId);
        if (g != b.groups.end() && g->second.remainingTotal == 0 && !g->second.resolved && good)
            b.finishGroup(r.groupId, Outcome::done, status);
    }
    if (good && r.accessKind == accessRead) b.areaRead(r.area);
    // With the fixed model a give-up drops every queued write, held ones too.
    if (!good && !settings_.addressed)
        for (int a = 0; a < areaCount; ++a) b.dropHeld(a, DropCause::giveUp);
    b.forgetGroups();

    if (r.accessKind == accessRead) {
        Coverage& carried = b.readCarried(r, status, good, nowNs);
        if (r.groupId == -1 && b.cyclicFinished()) {
            ++s.passes;
            passEnded_ = true;
            if (settings_.staleAfterPasses > 0) b.regrade();
        }
        // A read whose payload is what it was last time changed no tag it carries.
        const wire::ByteView payload = wire::replyPayload(reply, wire::replyDataOffset, wire::replyDataLength);
        const bool fresh = payload.size == std::size_t(wire::replyDataLength) &&
                           (carried.lastPayload.size() != payload.size ||
                            std::memcmp(carried.lastPayload.data(), payload.data, payload.size) != 0);
        if (fresh && good) carried.lastPayload.assign(payload.data, payload.data + payload.size);
        bool statusMoved = false;
        for (int tag : carried.tags) statusMoved |= b.tracks[std::size_t(tag)].deliveredStatus != status;
        if (fresh || statusMoved) b.checkValues(carried.tags);
    } else {
        // A write's values entered the image when its frame was built.
        std::vector<int> overlapping;
        for (std::size_t i = 0; i < tags_.size(); ++i) {
            const TagPlace& t = tags_[i];
            if (t.area == r.area && (!settings_.addressed || t.station == r.station) &&
                std::int64_t(t.address) < std::int64_t(r.address) + r.count &&
                std::int64_t(t.address) + t.count > r.address)
                overlapping.push_back(int(i));
        }
        b.checkValues(overlapping);
    }
}

}  // namespace kavrel::engine
