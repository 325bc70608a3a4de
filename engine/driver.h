// The driver's state machine as an object: the read list, the write and one-shot queues,
// the request awaiting its reply, the scheduler, the reply judge, both register models and
// the host's reads and writes of values. Standard C++ only; any number of them may live in
// one process.
//
// Threads, as the specified interface has them: comCommunication(), dataCom(),
// addListReadVar() and reCreatReadVarList() on one thread (the exchange's); addListWriteVar(),
// addListOnceReadVar() and the queuing path of setRegisterData() from any thread (the queues
// have locks of their own); getRegisterData() and the local path of setRegisterData() from any
// thread, also while the exchange runs (the register store has a lock of its own).
//
// Settings come with each call (an Info, read afresh each time; the exchange calls keep their
// counters in it). Each queued write and one-shot read that carries a ticket is reported as
// Events (records.h), appended to the vector the call is given (none: nothing reported).
#ifndef KAVREL_ENGINE_DRIVER_H
#define KAVREL_ENGINE_DRIVER_H

#include "engine/records.h"
#include "engine/register_store.h"
#include "engine/write_index.h"
#include "wire/frames.h"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace kavrel::engine {

// At most this many writes, and this many one-shot reads, are taken in a row before a
// cyclic read gets its turn.
constexpr std::int32_t runLimit = 5;

// Which queue the last request was taken from.
enum Source : std::int32_t {
    fromReadList = 0,
    fromWriteList = 1,
    fromOnceReadList = 2,
    fromNone = 100,
};

// A request built and not yet answered.
struct Pending {
    wire::RequestFrame frame;
    Var source;  // the request as it stood when its frame was finished
};

// What dataCom() reads of the pending request: its reply's shape and the fields that pick the
// check, the decoding and the store. A host that hands frames out by address may have changed
// them; what it left is what counts.
struct PendingReply {
    std::int32_t expectedReplyLength = replyLength;
    std::int32_t replyDataOffset = wire::replyDataOffset;
    std::int32_t replyDataLength = wire::replyDataLength;
    std::int32_t varId = 0, accessKind = 0, devKind = 0, extParam1 = 0;
    std::int32_t station = 0, area = 0, address = 0;

    static PendingReply of(const Pending& p);
};

// What comCommunication() did: the request to transmit (null: none built), and the end of a
// one-shot group that a request that cannot be sent ended.
struct Turn {
    const Pending* pending = nullptr;
    GroupReport group;
};

// What dataCom() did: the result code; whether the result record took the finished request
// (it keeps the last one's fields after a retry); and the end of a one-shot group.
struct Judged {
    std::int32_t code = resultGood;
    bool resultRefreshed = false;
    GroupReport group;
};

// Makes the note of a cyclic read request from the host's item that heads it.
using NoteOfItem = std::function<NotePtr(std::size_t item)>;

class Driver {
public:
    // `fixedImage`: where the fixed register image lives (fixedImageBytes, zeroed); null: the
    // driver keeps its own.
    explicit Driver(std::uint8_t* fixedImage = nullptr);
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // --- The exchange (one thread) ------------------------------------------------------------

    // The request to transmit: the pending one again while there is one; else one built from
    // the head of the write queue, then the one-shot queue, then the read list (within the run
    // limits). None when nothing was built: every queue empty (cycleDone is then 1), or the head
    // request cannot be expressed in the frame format (a write or one-shot read then leaves its
    // queue, a cyclic read goes to the back; a one-shot group so ended is reported).
    Turn comCommunication(Info& info, Events* events);
    // Judges `length` bytes of `reply` (0: nothing arrived) against the pending request as
    // `pending` has it; result() then holds the result code in `status`. A good read is
    // decoded; the request leaves its queue (a cyclic read goes to the back) once answered or
    // given up; after a failure it is built again on its next turn until failCount exceeds
    // retryLimit, and a give-up drops the queued writes and one-shot reads (of its station in
    // the addressed model, all otherwise). With no request pending it changes nothing but the
    // result's status, which is 1.
    Judged dataCom(Info& info, const PendingReply& pending, wire::ByteView reply, std::int32_t length, Events* events);
    const Pending* pending() const { return hasPending_ ? &pending_ : nullptr; }

    // Appends a copy of `var` to the cyclic reads, unchecked. Returns their number.
    std::int32_t addListReadVar(const Var& var);
    // Replaces the cyclic reads with requests built from `items`: grouped by area (and station
    // in the addressed model), sorted by address and merged into requests of at most
    // maxRequestWords words. Returns the number of cyclic reads in the addressed model, 0 in the
    // fixed model; 0 with none left for no items or a maxRequestWords below 1. Each request
    // takes the note `noteOf` makes of the item that heads it. Sets cycleDone 0 when there are
    // items.
    std::int32_t reCreatReadVarList(Info& info, const ReadItem* items, std::size_t count, const NoteOfItem& noteOf);
    // Gives the cyclic reads in turn the varIds first, first + 1, ... first + span - 1, first, ...
    void numberReadList(std::int32_t first, std::int32_t span);

    // --- Queuing (any thread) -----------------------------------------------------------------

    // Queues a copy of `var` as a write. appendUnchecked appends it. Otherwise the latest value
    // wins: a queued write to the same target (station, area, address, count) behind the head
    // takes `var` in its place; else it is appended, or dropped when maxQueuedRequests are
    // queued. With block frames (`info` given) a write the frame cannot carry (an address or a
    // count that reaches past the area's first 58 bytes) is refused: 0, nothing queued.
    // Returns the number of queued writes.
    std::int32_t addListWriteVar(const Info* info, const Var& var, std::int32_t mode, Events* events);
    // Queues a one-shot read. appendUnchecked appends `var` as it is. Otherwise (needs `info`)
    // splits it into requests of one bit or word (in the addressed model one byte of bits,
    // aligned) from var.address, leaving out those already queued and stopping at
    // maxQueuedRequests, and rewrites `var` (address the last bit or word, count 1, extParams
    // 0, the default station in the fixed model). Returns the number of queued one-shot reads;
    // 0 with no info, a negative address or a count above maxCount, and `var` unchanged
    // (`rewritten` tells).
    std::int32_t addListOnceReadVar(const Info* info, Var& var, std::int32_t mode, Events* events,
                                    bool* rewritten = nullptr);

    // Takes every queued write of `ticket` off the write queue, but for one whose frame is built
    // and awaits its reply (it went out). Returns how many were taken off.
    std::int32_t withdrawWrites(Ticket ticket, Events* events);

    // --- Values (any thread) --------------------------------------------------------------------

    // `count` bits or words from `start` of the local store; `out(n)` gives room for the n
    // bytes and is called once (n 0 for no values). Returns 1 when produced, 0 when refused: no
    // info or a count above maxCount (out(0)); a negative start (2 x count zero bytes).
    template <typename Out>
    std::int32_t getRegisterData(const Info* info, std::int32_t area, std::int32_t start, std::int32_t station,
                                 std::int32_t count, Out out);
    // Writes `count` bits or words of `values` from `start`: queued for the controller with
    // writeMode 2 (one request per bit of area 1, requests of maxRequestWords words of areas
    // 10 to 17, bytes missing from values sent as 0), into the local store otherwise. Returns
    // the number of queued writes (0: refused) or 1. `var` gives the requests' varId, groupId,
    // note and ticket.
    std::int32_t setRegisterData(const Info* info, const Var& var, std::int32_t start, wire::ByteView values,
                                 std::int32_t count, Events* events);

    // --- What the specified interface keeps in its object ----------------------------------------

    std::int32_t lastSource() const { return lastSource_; }
    std::int32_t writeRun() const { return writeRun_; }
    std::int32_t onceReadRun() const { return onceReadRun_; }
    std::int32_t readPassCount() const { return readPassCount_; }
    bool lastFailed() const { return lastFailed_; }
    std::int32_t frameSeq() const { return frameSeq_; }
    const Var& result() const { return result_; }
    Var& result() { return result_; }

    // Sizes, for hosts and tests: the queues (any thread) and the cell table.
    std::int32_t writeQueueLength() const { return writeLength_.load(std::memory_order_acquire); }
    std::int32_t onceQueueLength() const { return onceReadLength_.load(std::memory_order_acquire); }
    std::int32_t readListLength() const { return std::int32_t(readList_.size()); }
    std::size_t cellCount() const { return store_.cellCount(); }
    RegisterStore& store() { return store_; }

private:
    class ReadRing {
    public:
        std::size_t size() const { return items_.size(); }
        bool empty() const { return items_.empty(); }
        Var& first() { return items_[head_]; }
        void append(const Var& v);
        void rotate() {
            if (++head_ >= items_.size()) head_ = 0;
        }
        void clear();
        Var& at(std::size_t i) { return items_[i]; }

    private:
        std::vector<Var> items_;
        std::size_t head_ = 0;
    };

    bool buildRequest(Info& info, Var& request, bool write, Events* events);
    void appendPending(Info& info, const wire::RequestFrame& frame, const Var& source);
    GroupReport retireOnceReadHead(const Info& info, Var* result, bool reportGroup, GroupOutcome outcome,
                                   Events* events, Event::Kind kind, std::int32_t code, bool* retired = nullptr);
    bool retireWriteHead(Var* result, Events* events, Event::Kind kind, std::int32_t code);
    void purgeQueued(bool byStation, std::int32_t station, Events* events);
    void appendWrite(const Var& var, Events* events);
    static bool headEndsItsGroup(const std::deque<Var>& list);

    RegisterStore store_;
    ReadRing readList_;
    std::deque<Var> writeList_;
    std::deque<Var> onceReadList_;
    std::mutex writeLock_;
    std::mutex onceReadLock_;
    WriteIndex writeIndex_;  // guarded by writeLock_
    // The lengths of the two queues, stored under their locks whenever they change: the
    // exchange sees an empty queue without taking its lock.
    std::atomic<std::int32_t> writeLength_{0};
    std::atomic<std::int32_t> onceReadLength_{0};
    Pending pending_;
    bool hasPending_ = false;
    Var result_;
    std::int32_t lastSource_ = fromNone;
    std::int32_t writeRun_ = 0;
    std::int32_t onceReadRun_ = 0;
    std::int32_t readPassCount_ = 0;
    bool lastFailed_ = false;
    std::int32_t frameSeq_ = 0;
};

template <typename Out>
std::int32_t Driver::getRegisterData(const Info* info, std::int32_t area, std::int32_t start, std::int32_t station,
                                     std::int32_t count, Out out) {
    if (!info || count > maxCount) {
        out(0);
        return 0;
    }
    if (start < 0) {
        std::uint8_t* zeros = out(count > 0 ? 2 * std::size_t(count) : 0);
        if (count > 0) std::memset(zeros, 0, 2 * std::size_t(count));
        return 0;
    }
    const bool addressed = info->addressedMode != modelFixed;
    const std::size_t n = RegisterStore::readSize(addressed, area, count);
    std::uint8_t* bytes = out(n);
    if (n) store_.read(addressed, area, start, station, count, bytes);
    return 1;
}

}  // namespace kavrel::engine

#endif
