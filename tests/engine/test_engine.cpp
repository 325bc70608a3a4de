// The engine as a host with its own I/O drives it: the exchange against a controller written
// here from the wire's rules, with the host's clock in nanoseconds, replies lost or late at
// will. What it shows: each request's one fate, each tag's quality, write deadlines, the
// liveness rule, the adaptive time-out and the echoes that let a lost reply cost one time-out.
#include "engine/engine.h"
#include "wire/frames.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

namespace kavrel::engine {
namespace {

constexpr std::int64_t ms = 1'000'000;

// A controller: word registers of its stations, a reply to each request it parses.
struct Controller {
    wire::Format format = wire::Format::block;
    std::map<std::pair<int, int>, std::vector<std::uint8_t>> memory;  // (station, area): bytes
    std::vector<wire::Fields> writes;                                 // the writes it received
    int replyMs = 2;                                                  // its turnaround

    std::vector<std::uint8_t>& area(int station, int area) {
        auto& m = memory[{format == wire::Format::block ? 1 : station, area}];
        if (m.empty()) m.assign(4096, 0);
        return m;
    }
    void setWord(int station, int a, int address, std::uint16_t value) {
        auto& m = area(station, a);
        m[std::size_t(2 * address)] = std::uint8_t(value);
        m[std::size_t(2 * address + 1)] = std::uint8_t(value >> 8);
    }

    std::vector<std::uint8_t> answer(wire::ByteView request) {
        wire::Parsed p;
        wire::ParseError error;
        EXPECT_TRUE(wire::parseRequest(request, &p, &error));
        std::uint8_t head[wire::replyHeadLength];
        wire::rules(p.format).replyHead(p, head);
        std::vector<std::uint8_t> reply(replyLength);
        auto& m = area(p.fields.station, p.fields.area);
        const std::size_t from = p.format == wire::Format::block ? 0 : std::size_t(2 * p.fields.address);
        if (p.write) {
            writes.push_back(p.fields);
            std::copy(p.data.data, p.data.data + p.data.size, m.begin() + std::ptrdiff_t(from));
            wire::sealReply(reply.data(), head, {});
        } else {
            wire::sealReply(reply.data(), head, {m.data() + from, std::size_t(wire::replyDataLength)});
        }
        return reply;
    }
};

// What becomes of the reply to one request.
enum class Fate { answered, lost, late };

// An engine and its controller on a line whose clock the test moves.
struct Line {
    Engine engine;
    Controller controller;
    std::int64_t now = 1000 * ms;
    std::vector<std::uint8_t> lateReply;  // a reply still on its way

    explicit Line(Settings s, const std::vector<TagPlace>& tags) {
        controller.format = s.format;
        engine.configure(s, tags);
        engine.begin();
        engine.linkPhase(LinkPhase::up);
    }

    // One exchange; false when there was nothing to send.
    bool exchange(Fate fate = Fate::answered) {
        Outgoing out;
        if (!engine.next(&out, now)) return false;
        if (out.settleUntilNs) now = std::max(now, out.settleUntilNs);
        const std::vector<std::uint8_t> request(out.frame.data, out.frame.data + out.frame.size);
        Want want = engine.sent(now);
        std::vector<std::uint8_t> bytes;
        // A late reply from before comes first, then this one's (unless it is lost or late too).
        if (!lateReply.empty()) bytes = std::exchange(lateReply, {});
        const std::vector<std::uint8_t> reply = controller.answer({request.data(), request.size()});
        if (fate == Fate::answered) bytes.insert(bytes.end(), reply.begin(), reply.end());
        if (fate == Fate::late) lateReply = reply;
        if (!bytes.empty()) {
            now += controller.replyMs * ms;
            want = engine.received({bytes.data(), bytes.size()}, now);
        }
        if (!want.done) {
            now = std::max(now, want.deadlineNs);
            engine.timedOut(now);
        }
        return true;
    }
    int exchanges(int n, Fate fate = Fate::answered) {
        int done = 0;
        while (done < n && exchange(fate)) ++done;
        return done;
    }
    // Runs until nothing is queued and a pass ended.
    void settle() {
        for (int i = 0; i < 100 && (engine.workQueued() || i < 2); ++i) exchange();
    }
    TagState tag(int i) const { return engine.statistics().tags.at(std::size_t(i)); }
};

Settings blockSettings() {
    Settings s;
    s.format = wire::Format::block;
    s.addressed = false;
    s.station = 1;
    return s;
}

Settings descriptorSettings() {
    Settings s;
    s.format = wire::Format::descriptor;
    s.addressed = true;
    return s;
}

// --- The fate of each request -------------------------------------------------------------------

TEST(Fates, DoneAndReplacedThenDone) {
    Line line(descriptorSettings(), {{"sp", 1, 12, 3, 1}});
    // The head of the queue is the next to go out: a later write replaces what waits behind it.
    const std::int64_t other = line.engine.write({1, 12, 4, 1}, {3, 0}, "sp+1", Refusal::none, {}, line.now);
    const std::int64_t first = line.engine.write({1, 12, 3, 1}, {1, 0}, "sp", Refusal::none, {}, line.now);
    const std::int64_t second = line.engine.write({1, 12, 3, 1}, {2, 0}, "sp", Refusal::none, {}, line.now);
    line.settle();
    const Report r1 = line.engine.report(first), r2 = line.engine.report(second), r3 = line.engine.report(other);
    EXPECT_EQ(r1.outcome, Outcome::replaced);
    EXPECT_EQ(r1.replacedBy, second);
    EXPECT_EQ(r2.outcome, Outcome::done);
    EXPECT_EQ(r2.code, resultGood);
    EXPECT_TRUE(r2.sent);
    EXPECT_EQ(r3.outcome, Outcome::done);
    // One write of the value that won reached the controller, and the other target's.
    ASSERT_EQ(line.controller.writes.size(), 2u);
    EXPECT_EQ(line.controller.area(1, 12)[6], 2);
    // Every final report once, in order.
    const std::vector<Report> finals = line.engine.takeReports();
    ASSERT_EQ(finals.size(), 3u);
    for (std::size_t i = 0; i < finals.size(); ++i) EXPECT_EQ(finals[i].sequence, std::int64_t(i + 1));
}

// A give-up names itself in the reports of what it dropped: the write given up went out, the
// one queued behind it did not.
TEST(Fates, AGiveUpAndTheWorkBehindIt) {
    Settings s = blockSettings();
    s.retryLimit = 1;
    Line line(s, {{"sp", 1, 12, 3, 1}});
    line.exchange();
    const std::int64_t lost = line.engine.write({1, 12, 3, 1}, {1, 0}, "sp", Refusal::none, {}, line.now);
    const std::int64_t behind = line.engine.write({1, 12, 4, 1}, {2, 0}, "sp+1", Refusal::none, {}, line.now);
    const std::int64_t group = line.engine.readOnce({{1, 12, 5, 1}}, "once");
    line.exchanges(2, Fate::lost);
    const Report a = line.engine.report(lost), b = line.engine.report(behind), g = line.engine.report(group);
    EXPECT_EQ(a.outcome, Outcome::givenUp);
    EXPECT_EQ(a.code, failureCode(resultSameNoReply, 0));
    EXPECT_TRUE(a.sent);
    EXPECT_EQ(b.outcome, Outcome::dropped);
    EXPECT_EQ(b.dropCause, DropCause::giveUp);
    EXPECT_EQ(b.giveUp.id, lost);
    EXPECT_EQ(b.giveUp.number, 1);
    EXPECT_FALSE(b.sent);
    EXPECT_EQ(g.outcome, Outcome::dropped);
    EXPECT_EQ(g.giveUp.id, lost);
    EXPECT_EQ(line.engine.statistics().writes.inFlight(), 0);
}

TEST(Fates, AFullQueueRefusalsAndAMergedGroup) {
    Line line(descriptorSettings(), {{"sp", 1, 12, 3, 1}});
    line.engine.linkPhase(LinkPhase::down);
    std::vector<std::int64_t> ids;
    for (int i = 0; i <= maxQueuedRequests; ++i)
        ids.push_back(line.engine.write({1, 12, i, 1}, {1, 0}, "w", Refusal::none, {}, line.now, 0));
    const Report full = line.engine.report(ids.back());
    EXPECT_EQ(full.outcome, Outcome::dropped);
    EXPECT_EQ(full.dropCause, DropCause::queueFull);
    EXPECT_FALSE(line.engine.report(ids.front()).isFinal());

    const std::int64_t refused = line.engine.write({1, 12, 3, 1}, {}, "sp", Refusal::valueDoesNotFit, "no value");
    EXPECT_EQ(line.engine.report(refused).outcome, Outcome::refused);
    EXPECT_EQ(line.engine.report(refused).reason, "no value");

    const std::int64_t g1 = line.engine.readOnce({{1, 12, 3, 1}, {1, 12, 9, 1}}, "g");
    const std::int64_t g2 = line.engine.readOnce({{1, 12, 9, 1}, {1, 12, 3, 1}}, "g again");
    line.engine.linkPhase(LinkPhase::up);
    for (int i = 0; i < 2 * maxQueuedRequests && line.engine.workQueued(); ++i) line.exchange();
    EXPECT_EQ(line.engine.report(g1).outcome, Outcome::done);
    EXPECT_EQ(line.engine.report(g2).outcome, Outcome::done);
    EXPECT_EQ(line.engine.report(g2).sharedWith, g1);
    const Statistics st = line.engine.statistics();
    EXPECT_EQ(st.writes.done, maxQueuedRequests);
    EXPECT_EQ(st.writes.inFlight(), 0);
    EXPECT_EQ(st.groups.inFlight(), 0);

    // A block write the frame cannot carry is refused whole.
    Line block(blockSettings(), {{"sp", 1, 12, 3, 1}});
    block.exchange();
    const std::int64_t beyond = block.engine.write({1, 12, 50, 1}, {1, 0}, "far", Refusal::none, {}, block.now);
    EXPECT_EQ(block.engine.report(beyond).outcome, Outcome::refused);
    EXPECT_EQ(block.engine.report(beyond).refusal, Refusal::beyondBlockFrame);
    // So is one to an area that is none (the read before a block write has no area to read).
    for (const int area : {18, 255, -1}) {
        const std::int64_t nowhere = block.engine.write({1, area, 0, 1}, {1, 0}, "nowhere", Refusal::none, {}, block.now);
        EXPECT_EQ(block.engine.report(nowhere).outcome, Outcome::refused) << area;
    }
}

// --- Quality ---------------------------------------------------------------------------------

TEST(Quality, FollowsTheReadsAndTheLink) {
    Line line(blockSettings(), {{"speed", 1, 12, 3, 1}});
    line.controller.setWord(1, 12, 3, 77);
    EXPECT_EQ(line.tag(0).quality, Quality::bad);
    EXPECT_EQ(line.tag(0).reason, QualityReason::neverRead);
    EXPECT_FALSE(line.engine.tagRead(0));

    line.exchange();
    std::vector<TagChange> changes;
    line.engine.takeTagChanges(&changes);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].hasValue);
    EXPECT_EQ(changes[0].quality, Quality::good);
    EXPECT_EQ(changes[0].value, (std::vector<std::uint8_t>{77, 0}));
    const std::int64_t readNs = changes[0].readNs;
    EXPECT_GT(readNs, 0);

    // The link goes down: the value stays, bad, with the time of its read.
    line.engine.linkPhase(LinkPhase::down);
    line.engine.takeTagChanges(&changes);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].quality, Quality::bad);
    EXPECT_EQ(changes[0].reason, QualityReason::linkDown);
    EXPECT_EQ(changes[0].value, (std::vector<std::uint8_t>{77, 0}));
    EXPECT_EQ(changes[0].readNs, readNs);
    // Reopening takes it no further until the link is up: then uncertain until read again.
    line.engine.linkPhase(LinkPhase::connecting);
    line.engine.takeTagChanges(&changes);
    EXPECT_TRUE(changes.empty());
    line.engine.linkPhase(LinkPhase::up);
    line.engine.takeTagChanges(&changes);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].quality, Quality::uncertain);
    EXPECT_EQ(changes[0].reason, QualityReason::reconnecting);
    line.exchange();
    line.engine.takeTagChanges(&changes);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].quality, Quality::good);
    EXPECT_GT(changes[0].readNs, readNs);
}

TEST(Quality, ATagWhoseFirstReadIsGivenUpHasNoValue) {
    Settings s = blockSettings();
    s.retryLimit = 0;
    Line line(s, {{"speed", 1, 12, 3, 1}});
    line.exchange(Fate::lost);
    std::vector<TagChange> changes;
    line.engine.takeTagChanges(&changes);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_FALSE(changes[0].hasValue);
    EXPECT_EQ(changes[0].quality, Quality::bad);
    EXPECT_EQ(changes[0].reason, QualityReason::neverRead);
    EXPECT_FALSE(line.engine.tagRead(0));
    // A value read, then a read given up: bad, with its value.
    line.exchange();
    line.exchange(Fate::lost);
    EXPECT_EQ(line.tag(0).quality, Quality::bad);
    EXPECT_EQ(line.tag(0).reason, QualityReason::givenUp);
    EXPECT_TRUE(line.engine.tagRead(0));
}

// --- Write deadlines -------------------------------------------------------------------------

TEST(WriteDeadline, AWriteThatCannotGoOutInTimeExpiresAndIsNeverSent) {
    for (const bool block : {true, false}) {
        SCOPED_TRACE(block ? "block" : "descriptor");
        Settings s = block ? blockSettings() : descriptorSettings();
        Line line(s, {{"sp", 1, 12, 3, 1}});
        line.exchange();  // the area is read: a block write may go
        line.engine.linkPhase(LinkPhase::down);
        const std::int64_t late = line.engine.write({1, 12, 3, 1}, {5, 0}, "sp", Refusal::none, {}, line.now, 1000 * ms);
        const std::int64_t none = line.engine.write({1, 12, 4, 1}, {6, 0}, "sp+1", Refusal::none, {}, line.now, 0);
        EXPECT_EQ(line.engine.nextDeadlineNs(), line.now + 1000 * ms);
        line.now += 999 * ms;
        line.engine.expire(line.now);
        EXPECT_FALSE(line.engine.report(late).isFinal());
        line.now += 1 * ms;
        line.engine.expire(line.now);
        const Report r = line.engine.report(late);
        EXPECT_EQ(r.outcome, Outcome::expired);
        EXPECT_FALSE(r.sent);
        EXPECT_EQ(line.engine.nextDeadlineNs(), 0);
        // Back up: the write without a deadline goes, the expired one never.
        line.engine.linkPhase(LinkPhase::up);
        line.settle();
        EXPECT_EQ(line.engine.report(none).outcome, Outcome::done);
        ASSERT_EQ(line.controller.writes.size(), 1u);
        EXPECT_EQ(line.controller.writes[0].address, block ? 0 : 4);
        EXPECT_EQ(line.engine.statistics().writes.expired, 1);
    }
}

TEST(WriteDeadline, AWriteOnTheWireFinishesAndOneWaitingForARunExpires) {
    Settings s = blockSettings();
    s.writeDeadlineNs = 50 * ms;
    Engine before;
    before.configure(s, {{"sp", 1, 12, 3, 1}});
    const std::int64_t waiting = before.write({1, 12, 3, 1}, {1, 0}, "sp", Refusal::none, {}, 0);
    before.expire(60 * ms);
    EXPECT_EQ(before.report(waiting).outcome, Outcome::expired);

    Line line(s, {{"sp", 1, 12, 3, 1}});
    line.exchange();
    const std::int64_t id = line.engine.write({1, 12, 3, 1}, {1, 0}, "sp", Refusal::none, {}, line.now);
    // Its frame goes out; its reply comes after the deadline.
    line.controller.replyMs = 100;
    line.exchange();
    EXPECT_EQ(line.engine.report(id).outcome, Outcome::done);
}

// --- Liveness --------------------------------------------------------------------------------

TEST(Liveness, SilentAfterRequestsInARowWithoutAReply) {
    Settings s = blockSettings();
    s.retryLimit = 5;
    Line line(s, {{"a", 1, 12, 0, 1}, {"b", 1, 13, 0, 1}});
    line.exchanges(2, Fate::lost);
    line.exchange();  // any reply breaks the row
    line.exchanges(2, Fate::lost);
    EXPECT_FALSE(line.engine.silent());
    line.exchange(Fate::lost);
    EXPECT_TRUE(line.engine.silent());
    // A new connection starts a new count.
    line.engine.linkPhase(LinkPhase::down);
    line.engine.linkPhase(LinkPhase::up);
    EXPECT_FALSE(line.engine.silent());
}

TEST(Liveness, OneStationThatDoesNotAnswerIsNoSilentLink) {
    Settings s = descriptorSettings();
    s.retryLimit = 4;
    Line line(s, {{"a", 1, 12, 0, 1}, {"b", 2, 12, 0, 1}});
    // Station 1's read goes first: five time-outs of it alone, then given up.
    line.exchanges(5, Fate::lost);
    EXPECT_FALSE(line.engine.silent());
    // Station 2 unanswered too: the link is.
    line.exchange(Fate::lost);
    EXPECT_TRUE(line.engine.silent());
}

// --- The reply time-out -----------------------------------------------------------------------

TEST(ReplyTimeout, AdaptsToTheReplyTimesWithinItsBoundsAndBacksOff) {
    Settings s = blockSettings();
    s.adaptiveTimeout = true;
    s.minReplyTimeoutNs = 5 * ms;
    s.replyTimeoutNs = 300 * ms;
    s.retryLimit = 10;
    Line line(s, {{"a", 1, 12, 0, 1}});
    EXPECT_EQ(line.engine.replyTimeoutNs(), 300 * ms);
    line.controller.replyMs = 2;
    line.exchanges(50);
    // 2 ms replies with no variation: the floor.
    EXPECT_EQ(line.engine.replyTimeoutNs(), 5 * ms);
    line.controller.replyMs = 20;
    line.exchanges(50);
    EXPECT_GE(line.engine.replyTimeoutNs(), 20 * ms);
    EXPECT_LT(line.engine.replyTimeoutNs(), 40 * ms);
    // Each time-out doubles it, up to the longest.
    const std::int64_t before = line.engine.replyTimeoutNs();
    line.exchange(Fate::lost);
    EXPECT_EQ(line.engine.replyTimeoutNs(), 2 * before);
    line.exchanges(6, Fate::lost);
    EXPECT_EQ(line.engine.replyTimeoutNs(), 300 * ms);

    s.adaptiveTimeout = false;
    Line fixed(s, {{"a", 1, 12, 0, 1}});
    fixed.exchanges(20);
    fixed.exchange(Fate::lost);
    EXPECT_EQ(fixed.engine.replyTimeoutNs(), 300 * ms);
}

// --- A lost reply costs one time-out -----------------------------------------------------------

// Descriptor replies echo station, varId and access kind. With distinct echoes the request
// after a time-out goes out at once and the late reply, coming with its reply, is dropped by
// its echo; without them the link is waited out first, and the late reply goes with the wait.
TEST(LateReplies, OnlyARequestWithTheSameEchoWaitsForTheLateReply) {
    for (const bool distinct : {true, false}) {
        SCOPED_TRACE(distinct ? "distinct echoes" : "shared echoes");
        Settings s = descriptorSettings();
        s.distinctEchoes = distinct;
        s.retryLimit = 0;  // the next request is b's, not a's again
        s.replyTimeoutNs = 100 * ms;
        Line line(s, {{"a", 1, 12, 0, 1}, {"b", 1, 12, 40, 1}});
        line.controller.setWord(1, 12, 0, 11);
        line.controller.setWord(1, 12, 40, 22);
        line.exchange(Fate::late);  // a's reply misses its time-out
        Outgoing out;
        ASSERT_TRUE(line.engine.next(&out, line.now));
        EXPECT_EQ(out.settleUntilNs != 0, !distinct);
        if (out.settleUntilNs) {
            line.engine.settled({line.lateReply.data(), line.lateReply.size()}, line.now);
            line.lateReply.clear();
            line.now = out.settleUntilNs;
        }
        const std::vector<std::uint8_t> request(out.frame.data, out.frame.data + out.frame.size);
        line.engine.sent(line.now);
        std::vector<std::uint8_t> bytes = std::exchange(line.lateReply, {});
        const std::vector<std::uint8_t> reply = line.controller.answer({request.data(), request.size()});
        bytes.insert(bytes.end(), reply.begin(), reply.end());
        EXPECT_TRUE(line.engine.received({bytes.data(), bytes.size()}, line.now + 2 * ms).done);
        EXPECT_EQ(line.engine.lastExchange().droppedReplies, distinct ? 1 : 0);
        EXPECT_EQ(line.engine.lastExchange().status, resultGood);
        std::vector<std::uint8_t> b;
        line.engine.read(1, 12, 40, 1, &b);
        EXPECT_EQ(b, (std::vector<std::uint8_t>{22, 0}));
    }
}

// A request with another echo in between (a write) does not end the wait, whether it is
// answered or times out in turn: a's late reply may still come after it, and the next request
// it could pass for waits it out all the same.
TEST(LateReplies, TheLateReplyStaysDueAcrossARequestWithAnotherEcho) {
    for (const bool writeTimesOut : {false, true}) {
        SCOPED_TRACE(writeTimesOut ? "the write times out too" : "the write is answered");
        Settings s = descriptorSettings();
        s.distinctEchoes = false;  // a's and b's reads echo alike
        s.retryLimit = 0;
        s.replyTimeoutNs = 100 * ms;
        Line line(s, {{"a", 1, 12, 0, 1}, {"b", 1, 12, 40, 1}});
        line.controller.setWord(1, 12, 0, 11);
        line.controller.setWord(1, 12, 40, 22);
        line.exchange(Fate::late);  // a's reply misses its time-out
        line.engine.write({1, 12, 5, 1}, {1, 0}, "w", Refusal::none, {}, line.now);

        Outgoing out;
        ASSERT_TRUE(line.engine.next(&out, line.now));
        ASSERT_EQ(out.frame.data[2], accessWrite);
        EXPECT_EQ(out.settleUntilNs, 0);  // its echo tells the late reply apart
        std::vector<std::uint8_t> request(out.frame.data, out.frame.data + out.frame.size);
        const std::int64_t writeSentNs = line.now;
        line.engine.sent(line.now);
        std::vector<std::uint8_t> reply = line.controller.answer({request.data(), request.size()});
        if (writeTimesOut) {
            line.now += s.replyTimeoutNs;
            line.engine.timedOut(line.now);
        } else {
            ASSERT_TRUE(line.engine.received({reply.data(), reply.size()}, line.now + ms).done);
            line.now += ms;
        }

        // Counted from the last send: how late a late reply comes has no bound.
        ASSERT_TRUE(line.engine.next(&out, line.now));
        EXPECT_EQ(out.settleUntilNs, writeSentNs + 2 * s.replyTimeoutNs);
        line.engine.settled({line.lateReply.data(), line.lateReply.size()}, line.now);
        line.now = std::max(line.now, out.settleUntilNs);
        request.assign(out.frame.data, out.frame.data + out.frame.size);
        line.engine.sent(line.now);
        reply = line.controller.answer({request.data(), request.size()});
        ASSERT_TRUE(line.engine.received({reply.data(), reply.size()}, line.now + ms).done);
        std::vector<std::uint8_t> b;
        line.engine.read(1, 12, 40, 1, &b);
        EXPECT_EQ(b, (std::vector<std::uint8_t>{22, 0}));
    }
}

// Each of the engine's requests of one station carries its own varId: the reads of the list,
// the writes and the one-shot groups.
TEST(LateReplies, TheEnginesRequestsCarryVarIdsOfTheirOwn) {
    Line line(descriptorSettings(), {{"a", 1, 12, 0, 1}, {"b", 1, 12, 40, 1}});
    line.engine.write({1, 12, 5, 1}, {1, 0}, "w", Refusal::none, {}, line.now);
    line.engine.readOnce({{1, 12, 7, 1}}, "once");
    std::set<int> varIds;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(line.exchange());
        const int varId = line.engine.lastExchange().request[1];
        EXPECT_GT(varId, resultMaxOffset);
        varIds.insert(varId);
    }
    EXPECT_EQ(varIds.size(), 4u);
}

// --- Two engines, two threads -----------------------------------------------------------------

TEST(Isolation, TwoEnginesOnTwoThreadsKeepToTheirOwn) {
    auto run = [](int value, std::vector<std::uint8_t>* seen, std::int64_t* writesDone) {
        Line line(blockSettings(), {{"a", 1, 12, 0, 1}});
        line.controller.setWord(1, 12, 0, std::uint16_t(value));
        for (int i = 0; i < 200; ++i) {
            line.engine.write({1, 12, 1, 1}, {std::uint8_t(value), 0}, "w", Refusal::none, {}, line.now);
            line.exchanges(3);
        }
        line.settle();
        line.engine.read(1, 12, 0, 2, seen);
        *writesDone = line.engine.statistics().writes.done + line.engine.statistics().writes.replaced;
    };
    std::vector<std::uint8_t> one, two;
    std::int64_t doneOne = 0, doneTwo = 0;
    std::thread a(run, 7, &one, &doneOne), b(run, 9, &two, &doneTwo);
    a.join();
    b.join();
    EXPECT_EQ(one, (std::vector<std::uint8_t>{7, 0, 7, 0}));
    EXPECT_EQ(two, (std::vector<std::uint8_t>{9, 0, 9, 0}));
    EXPECT_EQ(doneOne, 200);
    EXPECT_EQ(doneTwo, 200);
}

}  // namespace
}  // namespace kavrel::engine
