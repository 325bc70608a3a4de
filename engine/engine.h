// The protocol core as a host runs it: one link's state machine (engine/driver.h) with the
// decisions that keep data safe on a real line, and the fate of every request. Standard C++
// only and free of I/O: the host opens the link, sends what next() gives, passes what
// arrives to received(), says when time ran out, and sleeps when nothing is to be sent.
//
// Policies, each a setting with the default a real line wants:
//   - the echo check: a reply must echo the request (wire::echoes); one that answers another
//     request is dropped and the wait goes on;
//   - stale input: bytes waiting on the link are thrown away before a send when they could be
//     taken for the reply (see Outgoing::discardFirst), and a late reply is waited out before a
//     request that it could be taken for (Outgoing::settleUntilNs);
//   - retries counted per request (a good reply clears the count) or link-wide (the state
//     machine's own count, which a give-up of any request resets);
//   - the read before a block write: with block frames and the fixed model a write is held
//     until a good read of its area has filled the image (a block write carries the area's
//     whole first 58 bytes from it), and the area is read first when no tag polls it.
//
//   - liveness: a link is silent after so many exchanges in a row without a reply, and the host
//     reopens it (silent());
//   - an adaptive reply time-out: the smoothed reply time plus four times its variation, as
//     TCP's retransmission timer, within set bounds, doubled after each time-out;
//   - distinct echoes: each request of the host's own carries a varId from 12 to 255 of its own
//     (no result code moves with such a varId), so that with descriptor frames a late reply
//     echoes its own request and no other, and a lost reply costs one time-out;
//   - write deadlines: a write that has not gone out by its deadline leaves its queue and ends
//     expired, never sent afterwards.
//
// Every write and one-shot read group gets an id and ends with exactly one Report, made here
// from what the state machine reports of its queues (done, replaced by a later write, given
// up with the code, dropped by a give-up, a full queue or the end of the run, refused,
// expired).
//
// Every tag has a quality: good; uncertain when its last good value is older than
// staleAfterPasses passes or the link is reconnecting; bad when it was never read, its last read
// was given up, or the link is down. A tag never read has no value.
//
// Threads: write(), readOnce(), report(), takeReports(), statistics(), read() and
// workQueued() from any thread; the exchange (next() to exchangeDone()) and begin()/end() on
// one. Nothing here blocks but for a short internal lock.
#ifndef KAVREL_ENGINE_ENGINE_H
#define KAVREL_ENGINE_ENGINE_H

#include "engine/driver.h"
#include "engine/reply_times.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavrel::engine {

enum class RetryCounting : std::uint8_t { perRequest, linkWide };

struct Settings {
    wire::Format format = wire::Format::block;
    bool addressed = false;          // block frames go with the fixed model, descriptor with the addressed
    std::int32_t station = 1;        // the one controller of the fixed model
    std::int32_t retryLimit = 2;
    std::int32_t wordsPerRequest = 29;
    std::int32_t writeMode = writeModeQueued;
    // The reply time-out: fixed, or adaptive from minReplyTimeoutNs up to replyTimeoutNs (its
    // first value).
    std::int64_t replyTimeoutNs = 300'000'000;
    bool adaptiveTimeout = false;
    std::int64_t minReplyTimeoutNs = 0;
    RetryCounting retryCounting = RetryCounting::perRequest;
    bool readBeforeBlockWrite = true;
    bool echoCheck = true;
    bool distinctEchoes = true;
    int silentAfterTimeouts = 3;       // exchanges in a row without a reply; 0: never silent
    int staleAfterPasses = 3;          // a good value older than this many passes is uncertain
    std::int64_t writeDeadlineNs = 10'000'000'000;  // the default; 0: none
};

enum class Quality : std::uint8_t { good, uncertain, bad };
enum class QualityReason : std::uint8_t { none, neverRead, givenUp, linkDown, reconnecting, stale };

// What the host tells of its link.
enum class LinkPhase : std::uint8_t { connecting, up, down };

// Registers of one station: count bits or words from address.
struct Target {
    std::int32_t station = 0, area = 0, address = 0, count = 0;
    bool operator==(const Target& t) const {
        return station == t.station && area == t.area && address == t.address && count == t.count;
    }
    bool operator<(const Target& t) const;
};

// A tag: its name, and the registers of a station it covers.
struct TagPlace {
    std::string label;
    std::int32_t station = 0, area = 0, address = 0, count = 1;
};

enum class RequestKind : std::uint8_t { write, readGroup };
enum class Outcome : std::uint8_t { pending, done, replaced, givenUp, dropped, refused, expired };
enum class DropCause : std::uint8_t { none, giveUp, queueFull, stopped, unsendable };
enum class Refusal : std::uint8_t {
    none,
    notConfigured,
    unknownTag,
    unwritableArea,
    valueDoesNotFit,
    beyondBlockFrame,
    countRefused,
    noTags,
    outsideLimits,
};

// A request given up, named by the reports of what its give-up dropped.
struct GiveUp {
    std::int64_t number = 0;  // 1 for the first give-up of the run, ...
    std::int32_t code = 0;    // the failure code
    std::int64_t id = 0;      // the write or read group given up; 0 for a cyclic read and for the
                              // read of an area before a block write
    std::string what;         // "cyclic read of area 2", "read of area 12 before a write", ...
};

struct Report {
    std::int64_t id = 0;
    RequestKind kind = RequestKind::write;
    Outcome outcome = Outcome::pending;
    std::int32_t code = 0;         // done and givenUp: the result code
    std::int64_t replacedBy = 0;   // replaced: the later write that took the values over
    DropCause dropCause = DropCause::none;
    GiveUp giveUp;                 // dropped by a give-up: which
    Refusal refusal = Refusal::none;
    std::string reason;            // refused: why; done in write mode other than 2: where it went
    std::int64_t sharedWith = 0;   // a read group merged into one already queued: that group's id
    std::string target;            // write: a tag's label or "station 1 area 12 address 3"; group: labels
    std::vector<std::uint8_t> value;  // write: the bytes written
    std::int64_t sequence = 0;     // order of the final reports (1, 2, ...); 0 while pending
    bool sent = false;             // write: a frame of it went out before it ended

    bool isFinal() const { return outcome != Outcome::pending; }
};

struct ReportCounts {
    std::int64_t asked = 0, done = 0, replaced = 0, givenUp = 0, dropped = 0, refused = 0, expired = 0;
    std::int64_t inFlight() const { return asked - done - replaced - givenUp - dropped - refused - expired; }
};

struct TagState {
    std::int64_t lastGoodReadNs = 0;  // steady time of its last good read; 0: never
    std::int32_t lastStatus = -1;     // of the last request that carried it; -1: none yet
    bool fullyRead = false;           // every element has come with a good reply
    std::int64_t goodReads = 0;       // finished reads that carried it with a good reply
    std::int64_t failedReads = 0;     // finished reads that carried it and were given up
    std::int64_t goodReadPass = 0;    // the pass (1, 2, ...) of its last good read; 0: never
    Quality quality = Quality::bad;
    QualityReason reason = QualityReason::neverRead;
};

struct Statistics {
    std::int64_t exchanges = 0, good = 0, retried = 0, givenUp = 0;
    std::map<std::int32_t, std::int64_t> givenUpByCode;
    std::int64_t timeouts = 0;
    std::int64_t discardedBytes = 0;  // stale bytes thrown away before a send, surplus after a reply
    std::int64_t echoDropped = 0;     // replies dropped because they answer another request
    ReplyTimeSummary reply;
    int mostPieces = 0;
    std::int64_t passes = 0;
    ReportCounts writes, groups;
    std::vector<TagState> tags;
};

// Why a reply that came was not taken.
enum class DropReason : std::uint8_t {
    echo,   // its head answers no request of this link
    stale,  // it echoes the request before
    late,   // it came for a request whose time ran out, while the link was waited out
};
struct DroppedReply {
    std::vector<std::uint8_t> bytes;
    DropReason reason = DropReason::echo;
    std::int64_t receivedNs = 0;
};

// One exchange as it went, for observers (traces, capture files, frame logs).
struct Exchange {
    enum Echo : std::uint8_t { notChecked, matched, none };
    std::vector<std::uint8_t> request;
    std::vector<std::uint8_t> reply;  // as handed to the state machine (empty after a time-out)
    Var var;                          // the request as its frame was built
    std::string label;                // the name the request carries: a tag's, a write's, a group's
    std::int64_t sentNs = 0;
    std::int64_t receivedNs = 0;      // the last byte, or the time-out
    std::int32_t status = 0;
    std::int32_t expectedLength = 0;
    std::int64_t timeoutNs = 0;
    int pieces = 0;
    bool timedOut = false;
    Echo echo = notChecked;
    int droppedReplies = 0;           // replies dropped because they answer another request
    std::int64_t discardedBytes = 0;  // stale and surplus bytes thrown away
    std::vector<DroppedReply> dropped;  // the replies dropped and the late ones waited out
};

// What to send, and how.
struct Outgoing {
    wire::ByteView frame;
    std::int32_t expectedLength = replyLength;
    // Throw away the bytes already waiting on the link before the send (and tell discarded()).
    bool discardFirst = false;
    // Before the send, read and throw away what comes until then (a late reply to the request
    // that timed out, which could be taken for this one's), telling settled(); 0: no wait.
    std::int64_t settleUntilNs = 0;
};

// What the host waits for after a send or a part of the reply: at least `need` more bytes,
// keeping at most `room` more, until `deadlineNs`.
struct Want {
    bool done = false;  // the exchange is over: exchangeDone() tells the rest
    std::size_t need = 0;
    std::size_t room = 0;
    std::int64_t deadlineNs = 0;
};

// A tag whose value, status or quality changed since it was last told.
struct TagChange {
    int tag = -1;
    std::vector<std::uint8_t> value;  // empty for a tag never read
    std::int32_t status = 0;
    Quality quality = Quality::bad;
    QualityReason reason = QualityReason::neverRead;
    bool hasValue = false;            // a good read gave it a value
    std::int64_t readNs = 0;          // steady time of the read that gave the value; 0: none
};

class Engine {
public:
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // --- Set-up, while no run is going ------------------------------------------------------

    // The settings and the tags (of the fixed model: of Settings::station only). A run takes
    // them at begin().
    void configure(const Settings& settings, const std::vector<TagPlace>& tags);
    // A run: a state machine in its first state, the read list built from the tags, and what
    // was asked before the run handed to it.
    void begin();
    // The end of the run: everything still in flight is dropped (DropCause::stopped). Values
    // stay readable until the next begin().
    void end();
    bool running() const;

    // --- Requests (any thread) --------------------------------------------------------------------

    // A write of `values` (two bytes a word, one a bit) to `target` (its count the values'
    // elements), or its refusal when the caller found it cannot go out. Returns its id.
    // `nowNs` is the steady time of the request, `deadlineNs` how long it may wait to go out (-1:
    // Settings::writeDeadlineNs; 0: for ever).
    std::int64_t write(const Target& target, const std::vector<std::uint8_t>& values, const std::string& name,
                       Refusal refusal = Refusal::none, const std::string& reason = std::string(),
                       std::int64_t nowNs = 0, std::int64_t deadlineNs = -1);
    // A one-shot read of these one-element targets; a group of the same targets queued and not
    // begun takes this id too (Report::sharedWith).
    std::int64_t readOnce(const std::vector<Target>& entries, const std::string& name,
                          Refusal refusal = Refusal::none, const std::string& reason = std::string());
    // The state of an id: pending while in flight, else its final report. The final reports of
    // the latest 32,768 ids are kept; once 65,536 are held, those older are forgotten (a pending
    // one never is). A forgotten or unknown id gives a default Report (id 0, pending).
    Report report(std::int64_t id) const;
    // The final reports made since the last call, in order.
    std::vector<Report> takeReports();
    bool hasReports() const;
    // True when writes or one-shot reads wait (in the state machine's queues, or held).
    bool workQueued() const;

    // Registers of the local image (the state machine's getRegisterData): false when no run has
    // begun yet.
    bool read(std::int32_t station, std::int32_t area, std::int32_t address, std::int32_t count,
              std::vector<std::uint8_t>* out) const;

    Statistics statistics() const;
    // True when good reads have given every element of the tag a value.
    bool tagRead(int tag) const;

    // --- The exchange (one thread) --------------------------------------------------------------

    // The next request, or false when there is nothing to send (idle until work is queued, or
    // until nextDeadlineNs()). Writes past their deadline expire first.
    bool next(Outgoing* out, std::int64_t nowNs);
    // Writes past their deadline leave their queue, expired (any thread; the exchange does it in
    // next(), the host while its link is not up).
    void expire(std::int64_t nowNs);
    // The steady time of the earliest deadline of a write still waiting to go out; 0: none.
    std::int64_t nextDeadlineNs() const;
    // The state of the host's link, which the tags' quality follows.
    void linkPhase(LinkPhase phase);
    // True when the link answered none of the last Settings::silentAfterTimeouts requests (when
    // the tags are of several stations, requests to more than one: a station that does not
    // answer is given up, not its link): the host takes it as lost and reopens it.
    bool silent() const { return silent_; }
    // The reply time-out the next request gets.
    std::int64_t replyTimeoutNs() const { return rtoNs_; }
    // Bytes thrown away before the send, for the statistics.
    void discarded(std::int64_t bytes);
    // Bytes that came while the link was waited out before the send (settleUntilNs): thrown away.
    void settled(wire::ByteView bytes, std::int64_t nowNs);
    // The request went out at `nowNs`; returns what to wait for.
    Want sent(std::int64_t nowNs);
    // Bytes of the reply (in one read or several); returns what to wait for next.
    Want received(wire::ByteView bytes, std::int64_t nowNs, int pieces = 1);
    // The time ran out before a reply that belongs to the request came.
    void timedOut(std::int64_t nowNs);
    // After the exchange is over: the record of it (valid until the next next()), whether a
    // pass over the tags ended with it.
    const Exchange& lastExchange() const { return exchange_; }
    bool passEnded() const { return passEnded_; }
    std::int64_t passes() const;
    // The tags whose value or status changed with the exchanges since the last call.
    void takeTagChanges(std::vector<TagChange>* out);

    // The state machine itself, for tests and hosts that look inside.
    std::shared_ptr<const Driver> driver() const;

private:
    struct Book;
    struct Coverage;

    void finish(wire::ByteView reply, bool timedOut, std::int64_t nowNs);
    bool echoesRequest(const std::uint8_t* reply) const;
    void noteReplyTime(std::int64_t ns);
    std::int64_t timerFromSamples() const;

    Settings settings_;
    std::vector<TagPlace> tags_;
    std::shared_ptr<Driver> driver_;  // replaced by begin(); readers take their own reference
    Info info_;
    mutable std::mutex m_;  // the book, the statistics and every call into the state machine
    std::unique_ptr<Book> book_;

    // The exchange under way (exchange thread only).
    std::vector<std::uint8_t> request_;
    std::vector<std::uint8_t> buffer_;
    Exchange exchange_;
    std::int64_t sentNs_ = 0;
    std::int64_t deadlineNs_ = 0;
    bool unclean_ = true;         // the last exchange may have left bytes behind
    // Requests that timed out, whose replies may still come (at most maxLateRequests).
    static constexpr std::size_t maxLateRequests = 16;
    std::deque<std::vector<std::uint8_t>> lateRequests_;
    std::vector<std::uint8_t> previousRequest_;
    std::int64_t lastSentNs_ = 0;
    bool passEnded_ = false;
    int timeoutsInARow_ = 0;
    std::int32_t silentStation_ = 0;     // the station of the first of them
    bool silenceSpansStations_ = false;  // they went to more than one station
    bool severalStations_ = false;       // the tags are of more than one station
    bool silent_ = false;
    // The adaptive time-out (in the host's steady nanoseconds).
    std::int64_t rtoNs_ = 0;
    std::int64_t srttNs_ = 0;
    std::int64_t rttvarNs_ = 0;
    bool lastTimedOut_ = false;
};

}  // namespace kavrel::engine

#endif
