// The records of the driver's state machine: a request (Var), the settings and status record
// it works with (Info), an item of the host's cyclic read list, and the events it reports.
// Standard C++ only; the specified interface converts its Qt records to these at its edge.
#ifndef KAVREL_ENGINE_RECORDS_H
#define KAVREL_ENGINE_RECORDS_H

#include "engine/bytes.h"

#include "kavrel_protocol.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kavrel::engine {

// What a host attaches to a request and gets back with it (the specified interface: its
// label and address text), carried and never read.
struct Note {
    virtual ~Note() = default;
};
using NotePtr = std::shared_ptr<const Note>;

// A host's name for a queued request; its fate is reported under it. 0: none.
using Ticket = std::uint64_t;

// The variable descriptor: what to read or write, on which station, with which values.
struct Var {
    std::int32_t varId = 0;
    std::int32_t groupId = 0;
    std::int32_t accessKind = 0;  // 0 read, 1 write; anything else makes every reply bad
    std::int32_t hostTagA = 0;
    std::int32_t devKind = 0;     // compared with Info::replyCheckKind
    std::int32_t status = 0;      // in the result: the result code
    std::int32_t area = 0;
    std::int32_t address = 0;
    std::int32_t station = 0;
    std::int32_t count = 0;
    std::int32_t extParam1 = 0;
    std::int32_t extParam2 = 0;
    Bytes data;
    NotePtr note;
    Ticket ticket = 0;
};

// Copies every field of a record; shared bytes and notes are left as they are.
inline void copyVar(Var& to, const Var& from) {
    to.varId = from.varId;
    to.groupId = from.groupId;
    to.accessKind = from.accessKind;
    to.hostTagA = from.hostTagA;
    to.devKind = from.devKind;
    to.status = from.status;
    to.area = from.area;
    to.address = from.address;
    to.station = from.station;
    to.count = from.count;
    to.extParam1 = from.extParam1;
    to.extParam2 = from.extParam2;
    if (!to.data.sharesWith(from.data)) to.data = from.data;
    if (to.note != from.note) to.note = from.note;
    to.ticket = from.ticket;
}

// The settings and status record, as the host keeps it (the specified interface's ComInfo,
// field for field). The state machine reads the settings afresh on every call and keeps its
// counters in failCount, repliesNeeded, replyCount and cycleDone; the host's own fields
// (hostField..., resetWord...) it never reads.
struct Info {
    std::int32_t hostField1 = 0;
    std::int32_t hostField2 = 0;
    std::int32_t hostField3 = 0;
    std::int32_t hostField4 = 0;
    std::int32_t maxRequestWords = 0;
    std::int32_t hostField6 = 0;
    std::int32_t defaultStation = 0;
    std::int32_t retryLimit = 0;
    std::int32_t failCount = 0;
    std::int32_t addressedMode = 0;
    std::int32_t resetWordA = 0;
    std::int32_t repliesNeeded = 0;
    std::int32_t replyCount = 0;
    std::int32_t resetWordB = 0;
    std::int32_t frameFormat = 0;
    std::int32_t replyCheckKind = 0;
    std::int32_t writeMode = 0;
    std::int32_t cycleDone = 0;
    std::int32_t callbackTag = 0;
};

// One variable of the host's cyclic read list.
struct ReadItem {
    bool present = true;   // false: an empty slot, left out
    std::int32_t area = 0;     // 0 to 255
    std::int32_t station = 0;  // 0 to 255; read in the addressed model only
    std::int32_t address = 0;  // the start address (from its text)
    std::int32_t count = 0;
};

// The end of a group of one-shot reads, for the host's callback: (callbackTag, varId,
// groupId, outcome). Reported last, with no lock held.
struct GroupReport {
    bool due = false;
    std::int32_t tag = 0;
    std::int32_t varId = 0;
    std::int32_t groupId = 0;
    GroupOutcome outcome = groupAnswered;
};

// What became of a queued write or one-shot read: every entry that a ticket names is
// reported as it enters its queue and as it leaves it, so that a host knows each request's
// fate from the state machine itself. Cyclic reads and ticket 0 are not reported.
struct Event {
    enum Kind : std::uint8_t {
        queued,      // appended to its queue
        replaced,    // a queued write took a later write's values: `by` names the later one
        full,        // not queued: the queue held its limit
        duplicate,   // a one-shot read already queued in its group: not queued again
        sent,        // its frame was built
        unsendable,  // taken off its queue: no frame of the format can express it
        answered,    // a good reply; `code` the result code
        givenUp,     // given up after its retries; `code` the failure code
        purged,      // dropped from its queue because another request was given up
        withdrawn,   // taken off its queue by the host before it went out
        groupEnded,  // the driver's group report (varId, groupId, outcome in `code`)
    };
    enum Queue : std::uint8_t { writes, onceReads };
    Kind kind = queued;
    Queue queue = writes;
    Ticket ticket = 0;
    Ticket by = 0;
    std::int32_t code = 0;
    std::int32_t station = 0;
    std::int32_t varId = 0;
    std::int32_t groupId = 0;
};
using Events = std::vector<Event>;

// Tells `events` (when there are any to tell) what became of the entry `v`, when a ticket
// names it or a later entry (`by`) took it over.
inline void noteEvent(Events* events, Event::Kind kind, Event::Queue queue, const Var& v, std::int32_t code = 0,
                      Ticket by = 0) {
    if (!events || (!v.ticket && !by)) return;
    Event e;
    e.kind = kind;
    e.queue = queue;
    e.ticket = v.ticket;
    e.by = by;
    e.code = code;
    e.station = v.station;
    e.varId = v.varId;
    e.groupId = v.groupId;
    events->push_back(e);
}

}  // namespace kavrel::engine

#endif
