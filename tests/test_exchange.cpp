// The exchange cycle through the library's boundary: a host loop of ComCommunication and
// DataCom, with the simulator's core answering the frames the library hands out.
#include "support/host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace testhost;

// addressText repeats the address by default. Tests of one-shot reads replace the text on its own,
// because AddListOnceReadVar in mode 0 takes the start address from the text and not from the
// number.
PlcVar var(const char* label, qint32 area, qint32 address, qint32 count = 1) {
    PlcVar v;
    v.label = label;
    v.area = area;
    v.address = address;
    v.addressText = QString::number(address);
    v.count = count;
    return v;
}

// The count follows from the data: in area 1 a byte stands for one bit, elsewhere two bytes make a
// word. Six bytes for area 12 give a count of 3.
PlcVar writeVar(const char* label, qint32 area, qint32 address, const QByteArray& data) {
    PlcVar v = var(label, area, address, area == 1 ? data.size() : data.size() / 2);
    v.accessKind = 1;
    v.data = data;
    return v;
}

// Uses the label of the request and not of the result, so the text gives the order in which the
// queues were served.
std::string labels(const std::vector<Turn>& turns) {
    std::string out;
    for (const Turn& t : turns) out += (out.empty() ? "" : " ") + t.request.label.toStdString();
    return out;
}

QByteArray repeat(const char* hexByte, int n) { return bytes(hexByte).repeated(n); }

// --- Scheduler -------------------------------------------------------------------------

TEST(Scheduler, TakesFiveWritesFiveOneShotReadsThenOneCyclicRead) {
    // Each trace letter is one ComCommunication call and a dot is a call without a frame. With 12
    // writes, 12 one-shot reads and 2 cyclic reads, five writes and five one-shot reads go out,
    // then one cyclic read lets both runs start again. After the second such round two of each
    // remain, and then the cyclic reads follow one another. With no cyclic read queued, the idle
    // call does the resetting.
    const struct {
        const char* name;
        int writes, onceReads, cyclic;
        std::string trace;
    } cases[] = {
        {"nothing queued", 0, 0, 0, ". ."},
        // The sixth write waits for the idle call that resets the run counts.
        {"six writes", 6, 0, 0, "w w w w w . w ."},
        {"writes and one-shot reads", 6, 6, 0, "w w w w w o o o o o . w o ."},
        {"all three queues", 12, 12, 2,
         "w w w w w o o o o o c w w w w w o o o o o c w w o o c c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        for (int i = 0; i < c.writes; ++i) {
            PlcVar w = writeVar("w", 12, i, bytes("01 00"));
            h.lib.AddListWriteVar(&w, 0);
        }
        for (int i = 0; i < c.onceReads; ++i) {
            PlcVar o = var("o", 12, i);
            h.lib.AddListOnceReadVar(&o, 0);
        }
        for (int i = 0; i < c.cyclic; ++i) {
            PlcVar r = var("c", 12, i);
            h.lib.AddListReadVar(&r);
        }
        std::string trace;
        // The trace has one character per call with a space between them, so n calls take 2n - 1
        // characters, and (2n - 1 + 1) / 2 gives n back.
        for (size_t i = 0; i < (c.trace.size() + 1) / 2; ++i) {
            // Cleared before every call, so a 1 found in the idle branch below was set by this
            // very call.
            h.info.cycleDone = 0;
            const qint32 lastSource = h.state->lastSource;
            PendingFrame* p = h.lib.ComCommunication();
            trace += std::string(trace.empty() ? "" : " ") + (p ? p->sourceVar.label.toStdString() : ".");
            if (p) {
                EXPECT_EQ(h.info.cycleDone, 0) << "a call that hands out a frame leaves cycleDone";
                const QByteArray r = h.peer.answer(p->frameBytes);
                // The reply is delivered at once. Without it the next call would hand out the same
                // pending frame again instead of choosing from the queues.
                EXPECT_EQ(h.lib.DataCom(&r, r.size())->status, 1);
            } else {
                EXPECT_EQ(h.info.cycleDone, 1);
                EXPECT_EQ(h.state->writeRun, 0);
                EXPECT_EQ(h.state->onceReadRun, 0);
                EXPECT_EQ(h.state->lastSource, lastSource);
            }
        }
        EXPECT_EQ(trace, c.trace);
    }
}

// Cyclic reads come round in their order however often the list turns, also while it
// grows between turns.
TEST(Scheduler, CyclicReadsComeRoundInOrder) {
    Host h;
    // `next` numbers the labels, `order` models the rotation and `at` is the index in it of the
    // read that is due.
    int next = 0;
    auto add = [&] {
        PlcVar c = var(("c" + std::to_string(next++)).c_str(), 12, 0);
        h.lib.AddListReadVar(&c);
    };
    for (int i = 0; i < 3; ++i) add();
    std::vector<std::string> order = {"c0", "c1", "c2"};
    size_t at = 0;
    for (int turn = 0; turn < 300; ++turn) {
        // The new label goes in just before the entry that is due, which is the end of the
        // rotation, and `at` moves up to stay on the due entry. At turn 36 `at` is 0, so c3 goes
        // in at index 0 and `at` becomes 1: c0 is still next and c3 follows c2. The label is
        // formed before add() because add() raises `next`.
        if (turn % 37 == 36) {  // appended behind the entry that comes round last
            order.insert(order.begin() + std::ptrdiff_t(at), "c" + std::to_string(next));
            ++at;
            add();
        }
        const Turn t = h.turn();
        ASSERT_TRUE(t.sent);
        ASSERT_EQ(t.result.label.toStdString(), order[at % order.size()]) << "turn " << turn;
        at = (at + 1) % order.size();
    }
}

// The frame and the result record are handed out by address: the library keeps them in
// place, and untouched, however much is queued meanwhile (no list that moves its entries on
// append holds them).
TEST(Scheduler, KeepsTheRecordsItHandsOutInPlaceWhileTheQueuesGrow) {
    Host h;
    PlcVar w = writeVar("w", 12, 2, bytes("34 12"));
    h.lib.AddListWriteVar(&w, 0);
    // The unchecked mode is what makes the write and one-shot queues grow: checked, the repeated
    // writes to one target would replace each other and the repeated reads would be skipped.
    auto queueMore = [&h] {
        for (int i = 0; i < 300; ++i) {
            PlcVar more = writeVar("more", 12, 3, bytes("01 00"));
            h.lib.AddListWriteVar(&more, kavrel::appendUnchecked);
            PlcVar once = var("once", 12, 4);
            h.lib.AddListOnceReadVar(&once, kavrel::appendUnchecked);
            h.lib.AddListReadVar(&once);
        }
    };

    PendingFrame* frame = h.lib.ComCommunication();
    ASSERT_NE(frame, nullptr);
    // Kept by value, so the bytes can still be compared if the record behind `frame` should
    // change.
    const QByteArray sent = frame->frameBytes;
    queueMore();
    EXPECT_EQ(hex(frame->frameBytes), hex(sent));
    EXPECT_EQ(frame->sourceVar.label.toStdString(), "w");
    EXPECT_EQ(hex(frame->sourceVar.data), "34 12");
    EXPECT_EQ(h.lib.ComCommunication(), frame);

    // From here on the write has left its queue, so the result record has to hold its own label
    // and data while 900 more entries arrive.
    const PlcVar* result = h.answer();
    queueMore();
    EXPECT_EQ(result->label.toStdString(), "w");
    EXPECT_EQ(hex(result->data), "34 12");
    // This is a new request, one of the queued "more" writes, yet the address is the same: one
    // pending record serves every exchange here, and the host's pointer then shows the new frame.
    EXPECT_EQ(h.lib.ComCommunication(), frame);
    EXPECT_EQ(h.answer(), result);
}

TEST(Scheduler, HandsOutThePendingRequestAgainUntilItsReplyArrives) {
    Host h;
    PlcVar w = writeVar("w", 12, 2, bytes("34 12"));
    h.lib.AddListWriteVar(&w, 0);

    // Nothing pending yet: DataCom reports 1 and touches nothing.
    const ComInfo before = h.info;
    const QByteArray good = reply();
    EXPECT_EQ(h.lib.DataCom(&good, good.size())->status, 1);
    // The settings are compared byte for byte, so a change to any field of the record would show.
    EXPECT_EQ(std::memcmp(&before, &h.info, sizeof before), 0);

    PendingFrame* first = h.lib.ComCommunication();
    ASSERT_NE(first, nullptr);
    const QByteArray frame = first->frameBytes;
    // A one-shot read is waiting during the repeated calls. It must not be taken, and no counter
    // may move, while the write has no reply.
    PlcVar o = var("o", 12, 0);
    h.lib.AddListOnceReadVar(&o, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(h.lib.ComCommunication(), first);
        EXPECT_EQ(first->frameBytes, frame);
        // The sequence advanced once, when the frame was built. Handing the same frame out again
        // uses up no number and does not count towards the write run.
        EXPECT_EQ(h.state->frameSeq, 1);
        EXPECT_EQ(h.state->writeRun, 1);
        EXPECT_EQ(h.state->onceReadRun, 0);
        EXPECT_EQ(h.state->lastSource, 1);
    }
    const Turn t = h.turn();
    EXPECT_EQ(t.frame, frame);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.result.label, "w");
    EXPECT_EQ(h.trace(2), "o .");
}

// What waits for a retry is the request in its queue and not its finished frame. A change of
// frameFormat between two tries therefore gives the second try a different layout: 64 bytes in the
// block format first, then a descriptor frame whose length byte is 0x18.
TEST(Scheduler, RetriedRequestIsBuiltInTheFormatOfTheMoment) {
    Host h;
    h.info.retryLimit = 1;
    PlcVar w = writeVar("w", 12, 2, bytes("34 12"));
    h.lib.AddListWriteVar(&w, 0);
    h.peer.faults = {Fault::silent};
    const Turn t1 = h.turn();
    EXPECT_EQ(t1.frame.size(), 64);
    EXPECT_EQ(t1.status, 0);
    h.info.frameFormat = 1;
    const Turn t2 = h.turn();
    EXPECT_EQ(hex(t2.frame.left(1)), "18");  // 22 + two data bytes
    EXPECT_EQ(t2.status, 1);
    EXPECT_EQ(t2.result.label, "w");
}

// --- Retries and giving up ---------------------------------------------------------------

TEST(Retries, GiveUpOnceFailCountExceedsRetryLimit) {
    // A limit of n allows n + 1 tries, because the request is given up when failCount becomes
    // greater than the limit. With 0 the first failure is already final.
    for (int limit : {0, 1, 2}) {
        SCOPED_TRACE(limit);
        Host h;
        h.info.retryLimit = limit;
        PlcVar w = writeVar("w", 12, 2, bytes("34 12"));
        w.varId = 3;
        h.lib.AddListWriteVar(&w, 0);
        // One fault for each try, limit + 1 in all; with fewer, a later try would get a good
        // answer.
        for (int i = 0; i <= limit; ++i) h.peer.faults.append(Fault::silent);
        for (int i = 0; i <= limit; ++i) {
            const Turn t = h.turn();
            ASSERT_TRUE(t.sent);
            EXPECT_EQ(t.request.label, "w");
            // Byte 2 of the frame is the sequence number. It starts at 0 and goes up with each
            // try, so a retry is told apart from a frame that is handed out again.
            EXPECT_EQ(quint8(t.frame[2]), i) << "built afresh for every try";
            EXPECT_EQ(h.info.cycleDone, 0);
            if (i < limit) {
                // Status 0 marks a failure that will be retried. The final failure reports 41 +
                // varId 3 = 44 instead, and failCount goes back to 0 for the next request.
                EXPECT_EQ(t.status, 0);
                EXPECT_EQ(h.info.failCount, i + 1);
            } else {
                EXPECT_EQ(t.status, 44);
                EXPECT_EQ(t.result.label, "w");
                EXPECT_EQ(t.result.varId, 3);
                EXPECT_EQ(h.info.failCount, 0);
            }
        }
        EXPECT_FALSE(h.turn().sent) << "a given-up write leaves its queue";
    }
}

// failCount belongs to the exchange as a whole and not to one request. If the good reply to o
// cleared it, the second failure of w5 would be its first again and report 0, not 41.
TEST(Retries, AGoodReplyInBetweenDoesNotResetFailCount) {
    Host h;
    h.info.retryLimit = 1;
    for (const char* label : {"w1", "w2", "w3", "w4", "w5"}) {
        // The digit of the label becomes the address, so the five writes are five targets and none
        // replaces another.
        PlcVar w = writeVar(label, 12, label[1] - '0', bytes("01 00"));
        h.lib.AddListWriteVar(&w, 0);
    }
    PlcVar o = var("o", 12, 0);
    h.lib.AddListOnceReadVar(&o, 0);
    // Seven faults serve eight turns, since the idle turn sends no frame to answer. The first
    // silence meets w5, the fifth write of the run, so o is served next; the idle call then resets
    // the run and w5 gets its second try.
    h.peer.faults = {Fault::none, Fault::none, Fault::none, Fault::none, Fault::silent, Fault::none,
                    Fault::silent};
    std::vector<int> statuses;
    std::string trace;
    for (int i = 0; i < 8; ++i) {
        const Turn t = h.turn();
        trace += std::string(trace.empty() ? "" : " ") + (t.sent ? t.request.label.toStdString() : ".");
        if (t.sent) statuses.push_back(t.status);
    }
    // w5 fails, o is answered well, and w5's second failure gives it up.
    EXPECT_EQ(trace, "w1 w2 w3 w4 w5 o . w5");
    EXPECT_EQ(statuses, (std::vector<int>{1, 1, 1, 1, 0, 1, 41}));
    EXPECT_EQ(h.info.failCount, 0);
}

// --- Reply checks and result codes -------------------------------------------------------

TEST(ResultCodes, EveryFailureBandCarriesTheVarIdOffset) {
    const struct {
        qint32 varId;
        int off;
    } ids[] = {{0, 0}, {3, 3}, {11, 11}, {12, 0}, {-1, 0}};
    // Each failure has its own band: 11 for a checksum that does not match, 41 for no reply, 71
    // for a wrong length. The other kind adds 100, and a varId from 0 to 11 is added on top.
    // Silence for varId 11 of the other kind gives 41 + 100 + 11 = 152.
    const struct {
        Fault fault;
        int base;
    } faults[] = {{Fault::badChecksum, 11}, {Fault::checksumHighFirst, 11}, {Fault::silent, 41},
                  {Fault::shortReply, 71}, {Fault::longReply, 71}};
    for (const auto& id : ids) {
        for (bool otherKind : {false, true}) {
            for (const auto& f : faults) {
                SCOPED_TRACE(testing::Message() << "varId " << id.varId << " base " << f.base
                                                << (otherKind ? " other kind" : " same kind"));
                Host h;
                PlcVar c = var("c", 12, 0);
                c.varId = id.varId;
                c.devKind = otherKind ? 7 : 0;
                h.lib.AddListReadVar(&c);
                h.peer.faults = {f.fault};
                const Turn t = h.turn();
                EXPECT_EQ(t.status, f.base + (otherKind ? 100 : 0) + id.off);
                EXPECT_EQ(t.result.varId, id.varId);
                EXPECT_EQ(t.result.label, "c");
            }
        }
    }
}

// DataCom gets a length beside the reply, and the two may disagree. The 63 bytes passed as 64 are
// the sharpest row: a check that read one byte too far would find the array's closing zero, take
// it for the checksum's high byte and accept the reply. The expected 14 shows that the real size
// counts.
TEST(ResultCodes, LengthChecksumAndPointerOfTheReply) {
    // Word 0 reads 01 02; the checksum's high byte is 0, like the byte that follows the
    // data of a QByteArray.
    const QByteArray good = reply(bytes("01 02"));
    const QByteArray highFirst = Peer::spoil(good, Fault::checksumHighFirst);
    const QByteArray badSum = Peer::spoil(good, Fault::badChecksum);
    const struct {
        const char* name;
        QByteArray reply;
        bool null;
        qint32 length;
        int code;
        const char* word0;  // afterwards; AA BB was stored before
    } cases[] = {
        {"good", good, false, 64, 1, "01 02"},
        {"64 zero bytes", QByteArray(64, '\0'), false, 64, 1, "00 00"},
        {"63 bytes", good.left(63), false, 63, 74, "AA BB"},
        {"65 bytes", good + '\0', false, 65, 74, "AA BB"},
        {"64 bytes passed as 63", good, false, 63, 74, "AA BB"},
        {"64 bytes passed as 65", good, false, 65, 74, "AA BB"},
        {"negative length", good, false, -1, 74, "AA BB"},
        {"most negative length", good, false, INT32_MIN, 74, "AA BB"},
        {"63 bytes passed as 64", good.left(63), false, 64, 14, "AA BB"},
        {"64 bytes passed as 0", good, false, 0, 44, "AA BB"},
        {"empty", QByteArray(), false, 0, 44, "AA BB"},
        {"null, length 0", QByteArray(), true, 0, 44, "AA BB"},
        {"null, length 64", QByteArray(), true, 64, 14, "AA BB"},
        {"wrong checksum", badSum, false, 64, 14, "AA BB"},
        {"checksum high byte first", highFirst, false, 64, 14, "AA BB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        // Word 0 holds a value that no reply here carries, so a refused reply that was decoded all
        // the same would be noticed, even one made of zeros.
        h.storeLocally(12, "0", bytes("AA BB"), 1);
        PlcVar r = var("c", 12, 0);
        r.varId = 3;
        h.lib.AddListReadVar(&r);
        ASSERT_NE(h.lib.ComCommunication(), nullptr);
        // A null reply is judged by its length first, like an empty one: with length 0 it counts
        // as no reply and gives 44, with length 64 it fails the reply check and gives 14.
        EXPECT_EQ(h.lib.DataCom(c.null ? nullptr : &c.reply, c.length)->status, c.code);
        EXPECT_EQ(hex(h.read(12, "0", 1)), c.word0);
    }
}

TEST(ResultCodes, OtherKindDecodesOnlyWhenAskedAndAccessKindDecidesReadOrWrite) {
    // For the same kind the access kind settles decoding: a read is decoded and a write is not,
    // even with extParam1 at -1. For the other kind extParam1 settles it, so there even the reply
    // to a write is decoded, while any other value gives 100 and stores nothing.
    const struct {
        const char* name;
        qint32 accessKind;
        bool otherKind;
        qint32 extParam1;
        int code;
        bool decoded;
    } cases[] = {
        {"read, same kind", 0, false, 0, 1, true},
        {"write, same kind", 1, false, -1, 1, false},
        {"read, other kind, extParam1 -1", 0, true, -1, 1, true},
        {"read, other kind, extParam1 0", 0, true, 0, 100, false},
        {"write, other kind, extParam1 -1", 1, true, -1, 1, true},
        {"write, other kind, extParam1 0", 1, true, 0, 100, false},
        {"accessKind 2, same kind", 2, false, -1, 14, false},
        {"accessKind 2, other kind", 2, true, -1, 114, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        h.info.frameFormat = 1;
        // With no retries allowed, the refusals show their codes 14 and 114 on the first turn
        // instead of the 0 of a pending retry.
        h.info.retryLimit = 0;
        // The marker lies in word 5 because the write goes to word 0. Finding 5A A5 in the local
        // word 5 can then come from decoding a reply and not from the write's own data.
        h.peer.setWords(0, 12, 5, bytes("5A A5"));
        PlcVar v = c.accessKind == 1 ? writeVar("v", 12, 0, bytes("11 22")) : var("v", 12, 0);
        v.accessKind = c.accessKind;
        v.varId = 3;
        v.devKind = c.otherKind ? 7 : 0;
        v.extParam1 = c.extParam1;
        // The access kind of 2 has no queue of its own, so it travels in the read list.
        if (c.accessKind == 1)
            h.lib.AddListWriteVar(&v, 0);
        else
            h.lib.AddListReadVar(&v);
        // The controller refuses a request that is neither read nor write; a reply that
        // passes every frame test shows that the access kind alone decides.
        const Turn t = h.turnWith([&h](const QByteArray& frame) {
            // The substitute reply repeats the first four frame bytes and carries 29 words, which
            // make the usual 58 payload bytes, with a matching checksum. Access kind is then the
            // one thing left to refuse.
            const QByteArray r = h.peer.answer(frame);
            return r.isEmpty() ? kavsim::sealReply(frame.left(4), h.peer.words(0, 12, 0, 29)) : r;
        });
        ASSERT_TRUE(t.sent);
        EXPECT_EQ(t.status, c.code);
        EXPECT_EQ(hex(h.read(12, "5", 1)), c.decoded ? "5A A5" : "00 00");
    }
}

// --- Decoding ----------------------------------------------------------------------------

TEST(Decoding, FixedModelPutsThePayloadAtTheStartOfTheArea) {
    Host h;
    // The bytes count up, so each position has its own value and a shifted payload would be
    // noticed. Byte 25 holds 26, or 0x1A, whose bits from the lowest up are 0 1 0 1 1 0 0 0.
    for (int i = 0; i < 100; ++i) h.peer.station(0).areas[1][i] = quint8(i + 1);
    for (int i = 0; i < 200; ++i) h.peer.station(0).areas[12][i] = quint8(0x80 + i);
    // Word 29 begins at byte 58, the first one behind the payload. The stored EE FF must survive
    // the word read.
    h.storeLocally(12, "29", bytes("EE FF"), 1);
    // Bit 200 and word 50 are not where the block replies begin: both payloads are taken as the
    // start of their area, 464 bits or 29 words long.
    PlcVar b = var("b", 1, 200, 8);
    PlcVar w = var("w", 12, 50, 3);
    h.lib.AddListReadVar(&b);
    h.lib.AddListReadVar(&w);
    EXPECT_EQ(h.turn().status, 1);
    EXPECT_EQ(h.turn().status, 1);

    // Bit 200 is bit 0 of payload byte 25, which the controller holds as 0x1A.
    EXPECT_EQ(hex(h.read(1, "200", 8)), "00 01 00 01 01 00 00 00");
    EXPECT_EQ(h.read(1, "464", 8), QByteArray(8, '\0')) << "past the 58 bytes a reply carries";
    EXPECT_EQ(h.read(12, "0", 29), h.peer.areaBytes(0, 12).left(58));
    EXPECT_EQ(hex(h.read(12, "29", 1)), "EE FF");

    // A descriptor read names its address; the payload still lands at word 0.
    h.info.frameFormat = 1;
    QByteArray ramp;
    for (int i = 0; i < 58; ++i) ramp += char(i + 1);
    h.peer.setWords(0, 13, 60, ramp);
    PlcVar d = var("d", 13, 60, 29);
    // Mode 1 queues the record as it is, with its count of 29. Mode 0 would split it into 29 reads
    // of one word. Being a one-shot read, it also goes out before the two cyclic ones that are
    // still in the list.
    h.lib.AddListOnceReadVar(&d, 1);
    const Turn t = h.turn();
    EXPECT_EQ(t.request.label, "d");
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(h.read(13, "0", 29), ramp);
    EXPECT_EQ(hex(h.read(13, "60", 1)), "00 00");
}

TEST(Decoding, AddressedModelKeysCellsFromTheRequestAddress) {
    Host h;
    h.info.addressedMode = 1;
    h.info.frameFormat = 1;
    // Sixty bytes fill 30 words, one more than a reply carries. Word 79 is therefore set on the
    // controller and must still read as zero locally.
    QByteArray ramp;
    for (int i = 0; i < 60; ++i) ramp += char(i + 1);
    h.peer.setWords(3, 9, 50, ramp);  // words 50 to 79
    PlcVar c = var("c", 9, 50, 29);
    c.station = 3;
    h.lib.AddListReadVar(&c);
    EXPECT_EQ(h.turn().status, 1);
    EXPECT_EQ(h.read(9, "50", 29, 3), ramp.left(58));
    EXPECT_EQ(hex(h.read(9, "79", 1, 3)), "00 00") << "past the 29 words a reply carries";
    EXPECT_EQ(hex(h.read(9, "50", 1, 4)), "00 00") << "another station";
}

// The 58 payload bytes hold 464 bits, which is the full count asked for here. Each bit ends up in
// a cell of its own, and reading the cells back gives one byte of 0 or 1 per bit, as `expected` is
// built.
TEST(Decoding, AddressedBitReadFillsOneCellPerEightBits) {
    Host h;
    h.info.addressedMode = 1;
    h.info.frameFormat = 1;
    QByteArray expected;
    // The pattern repeats every 35 bits and not every 8, so a payload byte put in the wrong place
    // gives wrong cells. It also goes on beyond bit 479, the last one requested.
    for (int n = 0; n < 800; ++n) h.peer.station(3).setBit(0, n, n % 7 == 0 || n % 5 == 1);
    for (int n = 16; n < 16 + 464; ++n) expected += char(n % 7 == 0 || n % 5 == 1);
    PlcVar c = var("c", 0, 16, 464);
    c.station = 3;
    h.lib.AddListReadVar(&c);
    EXPECT_EQ(h.turn().status, 1);
    EXPECT_EQ(h.read(0, "16", 464, 3), expected);
}

// A good reply of the other kind that is decoded is a first reply (1) or, when the host's
// record says the request had one before, an acknowledgement (100); it is decoded either way.
TEST(Decoding, OtherKindAcknowledgesARepeatedReply) {
    // Exactly one earlier reply makes this an acknowledgement; with none or with two the status is
    // 1.
    for (qint32 repliesBefore : {0, 1, 2}) {
        SCOPED_TRACE(repliesBefore);
        Host h;
        h.info.frameFormat = 1;
        h.peer.setWords(0, 12, 0, bytes("5A A5"));
        PlcVar c = var("c", 12, 0);
        c.devKind = 7;
        c.extParam1 = -1;
        h.lib.AddListReadVar(&c);
        PendingFrame* p = h.lib.ComCommunication();
        ASSERT_NE(p, nullptr);
        // Set after the frame was handed out and before the reply goes in, so DataCom goes by the
        // count it finds when the reply arrives.
        h.info.replyCount = repliesBefore;
        const QByteArray r = h.peer.answer(p->frameBytes);
        EXPECT_EQ(h.lib.DataCom(&r, r.size())->status, repliesBefore == 1 ? 100 : 1);
        EXPECT_EQ(hex(h.read(12, "0", 1)), "5A A5");
    }
}

// Twenty bits from 13 on need only four requests, because each one starts at a multiple of 8: 13
// is rounded down to 8, and 32 opens the last byte. The bits asked for are then complete although
// the first and last requests cover more than them.
TEST(Decoding, AddressedOneShotBitReadIsReadBack) {
    Host h;
    h.info.addressedMode = 1;
    h.info.frameFormat = 1;
    QByteArray expected;
    for (int n = 0; n < 64; ++n) h.peer.station(3).setBit(0, n, n % 3 == 0);
    for (int n = 13; n <= 32; ++n) expected += char(n % 3 == 0);
    PlcVar o = var("o", 0, 0, 20);
    o.addressText = "13";
    o.station = 3;
    o.varId = 4;
    o.groupId = 1;
    EXPECT_EQ(h.lib.AddListOnceReadVar(&o, 0), 4);
    std::vector<qint32> addresses;
    for (const Turn& t : h.drain()) {
        addresses.push_back(t.request.address);
        EXPECT_EQ(t.status, 1);
    }
    EXPECT_EQ(addresses, (std::vector<qint32>{8, 16, 24, 32}));
    EXPECT_EQ(h.read(0, "13", 20, 3), expected);
    // One call for all four requests, made for the last of them. The fields are the host's
    // callbackTag, the varId, the groupId and the outcome, where 1 stands for answered.
    EXPECT_EQ(groupCalls(), (std::vector<GroupCall>{{0, 4, 1, 1}}));
}

// A host may write into the pending frame it is handed: decoding still takes only what the
// reply holds, whatever payload offset and length the frame says.
TEST(Decoding, StopsAtTheEndOfTheReplyWhateverThePendingFrameSays) {
    struct Case {
        const char* name;
        bool addressed;
        qint32 offset, length;
        int replyBytes;   // before the two checksum bytes
        const char* words;  // words 0..3 of area 12 (fixed) or cells 0..3 (addressed)
    };
    // With offset 4, eight of the 12 reply bytes are left, whatever the frame claims. With offset
    // 7 five are left, 08 09 0A 37 00, which make two whole words in the fixed model while the
    // fifth byte is dropped. A negative offset, or one past the end, stores nothing, yet the
    // status stays 1.
    const Case cases[] = {
        // 12 reply bytes: 01..0A and the checksum 37 00.
        {"addressed, a huge length", true, 4, INT32_MAX, 10, "05 06 07 08 09 0A 37 00"},
        {"addressed, a negative offset", true, -4, 58, 10, "00 00 00 00 00 00 00 00"},
        {"addressed, an offset past the end", true, 40, 58, 10, "00 00 00 00 00 00 00 00"},
        {"fixed, a huge length", false, 4, INT32_MAX, 10, "05 06 07 08 09 0A 37 00"},
        {"fixed, an odd byte is no word", false, 7, 58, 10, "08 09 0A 37 00 00 00 00"},
        {"fixed, a negative offset", false, -1, 58, 10, "00 00 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        h.info.addressedMode = c.addressed ? 1 : 0;
        h.info.frameFormat = 1;
        PlcVar r = var("r", 12, 0, 4);
        h.lib.AddListReadVar(&r);
        PendingFrame* p = h.lib.ComCommunication();
        ASSERT_NE(p, nullptr);
        // The reply is 12 bytes long, so the usual expectation of 64 would have it refused before
        // decoding is reached.
        p->expectedReplyLength = -1;  // any length
        p->replyDataOffset = c.offset;
        p->replyDataLength = c.length;
        QByteArray reply;
        for (int i = 0; i < c.replyBytes; ++i) reply += char(i + 1);
        // The bytes 1 to 10 add up to 55, which puts 37 00 at the end, low byte first. The sum is
        // taken over unsigned bytes before the checksum is appended.
        unsigned sum = 0;
        for (char b : reply) sum += quint8(b);
        reply += char(sum & 0xFF);
        reply += char(sum >> 8 & 0xFF);
        EXPECT_EQ(h.lib.DataCom(&reply, reply.size())->status, 1);
        EXPECT_EQ(hex(h.read(12, "0", 4)), c.words);
    }
}

// --- Purge after a give-up ---------------------------------------------------------------

TEST(GiveUp, DropsQueuedWorkOfTheStationOrAllButNeverTheReadList) {
    // In the fixed model a give-up empties both work queues; in the addressed model it removes the
    // entries of the failed station 3 and leaves w4 and o4. The cyclic list keeps both reads in
    // either case. A cyclic read that is given up still moves to the end, so c4 comes before c3.
    const struct {
        const char* name;
        qint32 addressed;
        bool givenUpIsCyclic;
        std::string after;
    } cases[] = {
        {"fixed model, cyclic read", 0, true, "c4 c3 c4 c3"},
        {"addressed model, cyclic read", 1, true, "w4 o4 c4 c3"},
        {"fixed model, write", 0, false, "c3 c4 c3 c4"},
        {"addressed model, write", 1, false, "w4 o4 c3 c4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        h.info.addressedMode = c.addressed;
        PlcVar c3 = var("c3", 12, 0), c4 = var("c4", 12, 1);
        c3.station = 3;
        c4.station = 4;
        h.lib.AddListReadVar(&c3);
        h.lib.AddListReadVar(&c4);
        auto queueWork = [&] {
            // Station 3 has a second write behind that of station 4, so a purge that ended at the
            // first entry of another station would leave w3b in the trace.
            const struct { const char* label; qint32 station, address; } work[] = {
                {"w3", 3, 0}, {"w4", 4, 1}, {"w3b", 3, 2}};
            for (const auto& x : work) {
                PlcVar w = writeVar(x.label, 12, x.address, bytes("01 00"));
                w.station = x.station;
                h.lib.AddListWriteVar(&w, 0);
            }
            for (qint32 station : {3, 4}) {
                PlcVar o = var(station == 3 ? "o3" : "o4", 12, 5);
                o.station = station;
                h.lib.AddListOnceReadVar(&o, 0);
            }
        };
        // Writes are served before cyclic reads. For a write to be given up the work has to be
        // queued before the first call, and for the cyclic read c3 it must come after that call.
        if (!c.givenUpIsCyclic) queueWork();
        ASSERT_NE(h.lib.ComCommunication(), nullptr);
        // Work queued by another thread while the cyclic read waits for its reply.
        if (c.givenUpIsCyclic) queueWork();
        const QByteArray nothing;
        const PlcVar* r = h.lib.DataCom(&nothing, 0);
        EXPECT_EQ(r->status, 41);
        EXPECT_EQ(r->label, c.givenUpIsCyclic ? "c3" : "w3");
        EXPECT_EQ(h.trace(4), c.after);
    }
}

// --- Group callback ----------------------------------------------------------------------

TEST(Callback, ReportsTheEndOfAGroup) {
    Host h;
    h.info.callbackTag = 99;
    PlcVar o = var("o", 12, 0, 3);
    // The text gives the start address, so the record becomes reads of 10, 11 and 12. They share
    // varId 5 and groupId 7, and the group ends with the read of address 12.
    o.addressText = "10";
    o.varId = 5;
    o.groupId = 7;
    EXPECT_EQ(h.lib.AddListOnceReadVar(&o, 0), 3);
    EXPECT_EQ(h.turn().status, 1);
    EXPECT_EQ(h.turn().status, 1);
    EXPECT_TRUE(groupCalls().empty());
    const Turn t = h.turn();
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.result.address, 12);
    EXPECT_EQ(groupCalls(), (std::vector<GroupCall>{{99, 5, 7, 1}}));
}

TEST(Callback, InterleavedGroupsEndWhereTheirLastEntryIs) {
    Host h;
    // A group is its varId and its groupId: B shares A's varId.
    PlcVar a1 = var("a", 12, 0), b = var("b", 12, 1), a2 = var("a", 12, 2);
    a1.varId = a2.varId = b.varId = 1;
    a1.groupId = a2.groupId = 1;
    b.groupId = 2;
    // Mode 1 queues the three records unchanged and in this order, with the entry of group 2
    // between the two of group 1.
    for (PlcVar* v : {&a1, &b, &a2}) h.lib.AddListOnceReadVar(v, 1);
    std::vector<std::vector<GroupCall>> after;
    // The call log is copied after each turn and keeps growing. The first copy is empty because a2
    // is still queued, the second shows the end of B, and the third adds the end of A.
    for (int i = 0; i < 3; ++i) {
        h.turn();
        after.push_back(groupCalls());
    }
    EXPECT_TRUE(after[0].empty());
    EXPECT_EQ(after[1], (std::vector<GroupCall>{{0, 1, 2, 1}}));
    EXPECT_EQ(after[2], (std::vector<GroupCall>{{0, 1, 2, 1}, {0, 1, 1, 1}}));
}

TEST(Callback, GivenUpGroupReportsOutcome2AndOtherKindReportsNothing) {
    Host h;
    h.info.retryLimit = 1;
    PlcVar g = var("g", 12, 0, 2);
    g.addressText = "0";
    g.varId = 6;
    EXPECT_EQ(h.lib.AddListOnceReadVar(&g, 0), 2);
    // The first element is answered and the second stays silent twice: the first silence is a
    // retry with status 0, the next one exceeds the limit of 1 and gives 41 + 6 = 47. The group
    // then ends with outcome 2, although part of it was read.
    h.peer.faults = {Fault::none, Fault::silent, Fault::silent};
    EXPECT_EQ(h.turn().status, 1);
    EXPECT_EQ(h.turn().status, 0);
    EXPECT_TRUE(groupCalls().empty()) << "a retry is not the end of the group";
    EXPECT_EQ(h.turn().status, 47);
    EXPECT_EQ(groupCalls(), (std::vector<GroupCall>{{0, 6, 0, 2}}));

    // Requests of the other kind are never reported, answered or given up.
    groupCalls().clear();
    h.info.retryLimit = 0;
    // Two varIds make two groups of one read each, so both an answered end and a given-up end pass
    // without a call. The second gives 141 + 2 = 143.
    for (qint32 id : {1, 2}) {
        PlcVar x = var("x", 12, 0);
        x.varId = id;
        x.devKind = 7;
        h.lib.AddListOnceReadVar(&x, 0);
    }
    h.peer.faults = {Fault::none};
    EXPECT_EQ(h.turn().status, 100);
    h.peer.faults = {Fault::silent};
    EXPECT_EQ(h.turn().status, 143);
    EXPECT_TRUE(groupCalls().empty());
}

TEST(Callback, MayQueueWorkThatSurvivesThePurge) {
    Host h;
    PlcVar g = var("g", 12, 0);
    g.varId = 1;
    h.lib.AddListOnceReadVar(&g, 0);
    PlcVar old = writeVar("old", 12, 9, bytes("01 00"));
    std::vector<qint32> lengths;
    // The callback adds to both queues from inside DataCom. The returned lengths of 1 show that
    // `old` was gone by then, so the purge comes before the callback; the other way round it would
    // have taken the new entries along.
    onGroup() = [&] {
        PlcVar again = var("again", 12, 3);
        again.varId = 2;
        PlcVar w = writeVar("w", 12, 4, bytes("02 00"));
        lengths.push_back(h.lib.AddListOnceReadVar(&again, 0));
        lengths.push_back(h.lib.AddListWriteVar(&w, 0));
        // Clears itself, so the end of the group "again" does not queue the same work a second
        // time.
        onGroup() = nullptr;
    };
    // Queued while g waits for its reply; the give-up drops it.
    ASSERT_NE(h.lib.ComCommunication(), nullptr);
    h.lib.AddListWriteVar(&old, 0);
    const QByteArray nothing;
    EXPECT_EQ(h.lib.DataCom(&nothing, 0)->status, 42);
    EXPECT_EQ(groupCalls(), (std::vector<GroupCall>{{0, 1, 0, 2}}));
    EXPECT_EQ(lengths, (std::vector<qint32>{1, 1}));
    EXPECT_EQ(h.trace(3), "w again .");
}

TEST(Callback, NoneRegisteredSkipsTheCallOnly) {
    Host h;
    h.lib.RegistCallBackFuncIntf(nullptr, 0);
    h.info.retryLimit = 0;
    // Area 18 has no read code, so the middle read can never become a frame. It stands between two
    // good ones to show that the queue goes on behind it.
    PlcVar a = var("a", 12, 0), bad = var("bad", 18, 0), c = var("c", 12, 1);
    a.varId = 1;
    bad.varId = 2;
    c.varId = 3;
    for (PlcVar* v : {&a, &bad, &c}) h.lib.AddListOnceReadVar(v, 1);
    // Two faults for three reads: the unbuildable one sends nothing and uses up none, so the
    // silence meets c.
    h.peer.faults = {Fault::none, Fault::silent};
    const Turn t1 = h.turn();
    EXPECT_EQ(t1.status, 1);
    EXPECT_EQ(t1.result.label, "a");
    EXPECT_FALSE(h.turn().sent);  // the unbuildable one leaves its queue
    const Turn t3 = h.turn();
    EXPECT_EQ(t3.status, 44);
    EXPECT_EQ(t3.result.label, "c");
    EXPECT_FALSE(h.turn().sent);
    EXPECT_TRUE(groupCalls().empty());
}

// --- Calls before the settings record is registered --------------------------------------

TEST(BeforeComInfo, ExchangeRefusesAndQueuesKeepWhatTheyGet) {
    // The false leaves the settings record unregistered, which the test then makes up for with
    // SetComInfo.
    Host h(ComInfo(), false);
    EXPECT_EQ(h.lib.ComCommunication(), nullptr);
    PlcVar w = writeVar("w", 12, 2, bytes("34 12"));
    EXPECT_EQ(h.lib.AddListWriteVar(&w, 0), 1);
    PlcVar c = var("c", 12, 0);
    EXPECT_EQ(h.lib.AddListReadVar(&c), 1);
    PlcVar o = var("o", 12, 0, 3);
    o.addressText = "5";
    o.extParam1 = 9;
    o.station = 6;
    // In mode 0 a one-shot read depends on the settings, such as the default station, so without
    // them it is refused and the caller's record stays as it was. Mode 1 below needs nothing from
    // the settings and is queued.
    EXPECT_EQ(h.lib.AddListOnceReadVar(&o, 0), 0);
    EXPECT_EQ(o.address, 0);
    EXPECT_EQ(o.count, 3);
    EXPECT_EQ(o.extParam1, 9);
    EXPECT_EQ(o.station, 6);
    PlcVar o1 = var("o1", 12, 7);
    EXPECT_EQ(h.lib.AddListOnceReadVar(&o1, 1), 1);
    const QByteArray good = reply();
    const PlcVar* r = h.lib.DataCom(&good, good.size());
    EXPECT_EQ(r->status, 1);
    EXPECT_TRUE(r->label.isEmpty());

    // Nothing moved: with the record in place the queues are served from sequence 0.
    h.lib.SetComInfo(&h.info);
    const Turn t = h.turn();
    EXPECT_EQ(t.request.label, "w");
    EXPECT_EQ(quint8(t.frame[2]), 0);
    // The one-shot read refused earlier does not turn up here, while the one added in mode 1 does.
    EXPECT_EQ(h.trace(3), "o1 c c");

    h.lib.SetComInfo(nullptr);
    EXPECT_EQ(h.lib.ComCommunication(), nullptr);
    EXPECT_EQ(h.lib.DataCom(&good, good.size())->status, 1);
}

// --- Requests that can never be built ----------------------------------------------------

TEST(Unbuildable, WriteLeavesItsQueueAndTheNextIsReached) {
    const struct {
        const char* name;
        qint32 frameFormat, area;
        QByteArray data;
        const char* storedWord;
    } cases[] = {
        // Stored locally first, as every block write is.
        {"block write to an area with no write code", 0, 5, bytes("34 12"), "34 12"},
        // Its values would be stored after the frame: none is built, nothing is stored.
        {"descriptor write of 234 bytes", 1, 12, repeat("34", 234), "00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        h.info.frameFormat = c.frameFormat;
        // This good write comes first so that the result record has known contents, w0 with status
        // 1, which the refused write must leave alone.
        PlcVar w0 = writeVar("w0", 12, 0, bytes("01 00"));
        h.lib.AddListWriteVar(&w0, 0);
        ASSERT_EQ(h.turn().status, 1);
        const qint32 seq = h.state->frameSeq;
        PlcVar bad = writeVar("bad", c.area, 3, c.data);
        PlcVar w1 = writeVar("w1", 12, 1, bytes("02 00"));
        h.lib.AddListWriteVar(&bad, 0);
        h.lib.AddListWriteVar(&w1, 0);

        // One call deals with one queue entry: it removes the bad write and returns null without
        // going on to w1. A null result therefore does not mean that the queues are empty.
        EXPECT_EQ(h.lib.ComCommunication(), nullptr);
        EXPECT_EQ(h.state->lastSource, 1);
        // The refused write is scheduled like any other: it counts as the second of the run after
        // w0 and is noted as the last source.
        EXPECT_EQ(h.state->writeRun, 2);
        // The block format uses up a sequence number even though no frame comes of it; the
        // descriptor format does not. The next frame on the line can therefore skip a number.
        EXPECT_EQ(h.state->frameSeq, c.frameFormat == 0 ? seq + 1 : seq);
        EXPECT_EQ(h.state->resultVar.label, "w0") << "the result record is not touched";
        EXPECT_EQ(h.state->resultVar.status, 1);
        EXPECT_EQ(hex(h.read(c.area, "3", 1)), c.storedWord);
        EXPECT_EQ(h.trace(2), "w1 .");
    }
}

TEST(Unbuildable, OneShotReadLeavesItsQueueAndEndsItsGroupAsGivenUp) {
    // `atOnce` holds the calls made while the bad read is refused and `atEnd` those after the rest
    // was served. When the bad read is the last of its group, the group ends with outcome 2 at
    // once. When "rest" still follows, nothing is reported until that read is answered, and the
    // outcome is then 1.
    const struct {
        const char* name;
        qint32 devKind;
        bool groupGoesOn;
        std::vector<GroupCall> atOnce;
        std::string after;
        std::vector<GroupCall> atEnd;
    } cases[] = {
        {"last of its group", 0, false, {{5, 7, 1, 2}}, "next .", {{5, 7, 1, 2}, {5, 8, 1, 1}}},
        {"last of its group, other kind", 9, false, {}, "next .", {{5, 8, 1, 1}}},
        {"its group goes on", 0, true, {}, "rest next .", {{5, 7, 1, 1}, {5, 8, 1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        h.info.callbackTag = 5;
        PlcVar bad = var("bad", 18, 0), rest = var("rest", 12, 1), next = var("next", 12, 0);
        bad.varId = rest.varId = 7;
        next.varId = 8;
        bad.groupId = rest.groupId = next.groupId = 1;
        bad.devKind = c.devKind;
        h.lib.AddListOnceReadVar(&bad, 1);
        if (c.groupGoesOn) h.lib.AddListOnceReadVar(&rest, 1);
        h.lib.AddListOnceReadVar(&next, 1);

        EXPECT_EQ(h.lib.ComCommunication(), nullptr);
        EXPECT_EQ(groupCalls(), c.atOnce);
        EXPECT_EQ(h.state->lastSource, 2);
        EXPECT_EQ(h.state->onceReadRun, 1);
        // Unlike a refused block write, a refused block read leaves the sequence number at 0.
        EXPECT_EQ(h.state->frameSeq, 0);
        EXPECT_EQ(h.state->resultVar.status, 1);
        EXPECT_TRUE(h.state->resultVar.label.isEmpty());
        EXPECT_EQ(h.trace(c.groupGoesOn ? 3 : 2), c.after);
        EXPECT_EQ(groupCalls(), c.atEnd);
    }
}

TEST(Unbuildable, CyclicReadRotates) {
    Host h;
    PlcVar bad = var("bad", 18, 0), c = var("c", 12, 0);
    h.lib.AddListReadVar(&bad);
    h.lib.AddListReadVar(&c);
    // The unbuildable read is not removed but goes to the end of the list. It costs one call
    // without a frame in each round, and c still gets its turn.
    EXPECT_EQ(h.trace(4), ". c . c");
    EXPECT_EQ(h.state->lastSource, 0);
}

// --- Registration ------------------------------------------------------------------------

// The latest value wins. Steps: "K3" writes value 3 to target K (J and L are other
// targets), "m:K3" the same with mode 1, "f" hands out the head's frame without an answer
// yet (the head is in flight), "s" runs one whole exchange, "F" fills the queue to 1024
// entries with other targets. Then the queue (other targets left out), every value the
// controller received in order, and the value each target ends with.
struct LatestValueCase {
    const char* name;
    const char* steps;
    const char* queue;
    const char* sent;
};

// The head may already be on its way, so it is not replaced; a newer value goes to an entry behind
// it or is appended. In the first case K3 replaces K2, K1 is sent, and K3 becomes the head. K4 is
// then appended, K3 is sent, and K5 replaces K4. A full queue can still replace behind the head,
// but it drops what would have to be appended.
const LatestValueCase latestValueCases[] = {
    // The sequence that left an older value on the controller when the first match was
    // the head and the scan stopped there.
    {"head matched twice, then replaced behind it", "K1 K2 J1 K3 s K4 s K5", "J1 K5",
     "K1 K3 J1 K5"},
    {"head in flight, one entry behind it", "K1 f K2 K3 K4", "K1 K4", "K1 K4"},
    {"head in flight, another target between", "K1 f J1 K2 J2 K3", "K1 J2 K3", "K1 J2 K3"},
    {"no match at the head: replaced in place", "J1 K1 L1 K2", "J1 K2 L1", "J1 K2 L1"},
    {"two targets behind the head", "K1 J1 K2 J2 K3 L1 J3", "K1 J3 K3 L1", "K1 J3 K3 L1"},
    {"full queue: a new target is dropped, a queued one still replaced", "K1 J1 F K2 L1 J2",
     "K1 J2", "K1 J2"},
    {"full queue with only the head of a target: dropped", "K1 F K2", "K1", "K1"},
    {"mode 1 appends whatever is queued", "K1 K2 m:K3 K4", "K1 K4 K3", "K1 K4 K3"},
};

TEST(WriteQueue, TheLatestValueWins) {
    for (const LatestValueCase& c : latestValueCases) {
        SCOPED_TRACE(c.name);
        Host h;
        // The three targets differ in their address alone. The filler uses address 20 and other
        // stations, so it matches none of them.
        const QMap<char, qint32> address{{'K', 4}, {'J', 5}, {'L', 6}};
        std::vector<QString> sent;         // labels of the writes handed out, in order
        std::map<char, int> lastSent;
        for (const QString& step : QString(c.steps).split(' ')) {
            if (step == "f") {
                ASSERT_NE(h.lib.ComCommunication(), nullptr);
            } else if (step == "s") {
                const Turn t = h.turn();
                ASSERT_TRUE(t.sent);
                sent.push_back(t.request.label);
            } else if (step == "F") {
                // Each filler has its own station and is therefore a new target that is appended.
                // The loop ends when the returned length reaches 1024, and the bound on `i` stops
                // it if that never happens.
                for (qint32 i = 0, queued = 0; queued < 1024 && i < 2048; ++i) {
                    PlcVar w = writeVar("fill", 12, 20, bytes("00 00"));
                    w.station = 100 + i;
                    queued = h.lib.AddListWriteVar(&w, 0);
                }
            } else {
                const bool unchecked = step.startsWith("m:");
                const QString label = unchecked ? step.mid(2) : step;
                const char target = label.at(0).toLatin1();
                // The digits of the label become the low byte of a one-word value: K3 writes 03
                // 00.
                PlcVar w = writeVar(label.toLatin1().constData(), 12, address.value(target),
                                    QByteArray(1, char(label.mid(1).toInt())) + '\0');
                h.lib.AddListWriteVar(&w, unchecked ? 1 : 0);
            }
        }
        // The queue, in the order it goes out.
        std::string queue;
        // If a step left the head in flight, the first of these turns gets that same frame again
        // and answers it, so it is counted once.
        for (const Turn& t : h.drain()) {
            sent.push_back(t.request.label);
            if (t.request.label != "fill") queue += (queue.empty() ? "" : " ") + t.request.label.toStdString();
        }
        EXPECT_EQ(queue, c.queue);
        std::string sentText;
        for (const QString& label : sent)
            if (label != "fill") sentText += (sentText.empty() ? "" : " ") + label.toStdString();
        EXPECT_EQ(sentText, c.sent);
        // The controller holds, for each target, the value of the last write sent to it.
        for (const QString& label : sent) {
            if (label == "fill") continue;
            // Later writes overwrite earlier ones in the map, which leaves the value that was sent
            // last for each target.
            lastSent[label.at(0).toLatin1()] = label.mid(1).toInt();
        }
        for (const auto& [target, value] : lastSent)
            EXPECT_EQ(h.peer.station(0).areas[12][2 * address.value(target)], value) << target;
    }
}

TEST(WriteQueue, FirstLaterMatchIsOverwrittenInPlace) {
    Host h;
    PlcVar a = writeVar("a", 12, 0, bytes("0A 00")), b1 = writeVar("b1", 12, 1, bytes("0B 01")),
           x = writeVar("x", 12, 2, bytes("0C 00")), b2 = writeVar("b2", 12, 1, bytes("0B 02"));
    h.lib.AddListWriteVar(&a, 0);
    h.lib.AddListWriteVar(&b1, 0);
    h.lib.AddListWriteVar(&x, 0);
    EXPECT_EQ(h.lib.AddListWriteVar(&b2, 1), 4) << "mode 1 appends a duplicate";
    PlcVar n = writeVar("n", 12, 1, bytes("0E 0E"));
    n.varId = 9;
    // Both b1 and b2 match and the first of them is replaced, so the length stays 4. The whole
    // record is exchanged and not just the data, as the new label and varId 9 show below.
    EXPECT_EQ(h.lib.AddListWriteVar(&n, 0), 4);
    PlcVar wider = writeVar("wider", 12, 0, bytes("0D 00 0D 00"));
    EXPECT_EQ(h.lib.AddListWriteVar(&wider, 0), 5) << "another count is another write";
    const std::vector<Turn> turns = h.drain();
    EXPECT_EQ(labels(turns), "a n x b2 wider");
    ASSERT_EQ(turns.size(), 5u);
    EXPECT_EQ(hex(turns[1].request.data), "0E 0E");
    EXPECT_EQ(turns[1].result.varId, 9);
}

// A write's target includes its count: a one-word write at the address of a queued
// three-word write is another target, and both reach the controller in full.
TEST(WriteQueue, AnotherCountAtTheSameAddressIsAnotherTarget) {
    Host h;
    // A block write carries the value of one word. The descriptor format is needed for all three
    // words of the long write to reach the controller.
    h.info.frameFormat = 1;
    PlcVar head = writeVar("head", 12, 0, bytes("01 00"));
    // Something has to stand in front: were the three-word write the head, the next one would be
    // appended anyway and the count would not be tested.
    h.lib.AddListWriteVar(&head, 0);
    PlcVar three = writeVar("three", 12, 4, bytes("11 11 22 22 33 33"));
    three.count = 3;
    EXPECT_EQ(h.lib.AddListWriteVar(&three, 0), 2);
    PlcVar one = writeVar("one", 12, 4, bytes("44 44"));
    EXPECT_EQ(h.lib.AddListWriteVar(&one, 0), 3) << "appended, not put in the three-word write's place";
    EXPECT_EQ(labels(h.drain()), "head three one");
    const quint8* area12 = h.peer.station(0).areas[12];
    EXPECT_EQ(area12[8], 0x44) << "word 4: the later one-word write";
    EXPECT_EQ(area12[10], 0x22) << "word 5 of the three-word write";
    EXPECT_EQ(area12[12], 0x33) << "word 6 of the three-word write";
}

TEST(WriteQueue, CheckingPathStopsAt1024ModeOneDoesNot) {
    Host h;
    for (int i = 0; i < 1024; ++i) {
        PlcVar w = writeVar("w", 12, i % 29, bytes("01 00"));
        // The station alone makes each of the 1024 writes a target of its own.
        w.station = i;
        ASSERT_EQ(h.lib.AddListWriteVar(&w, 0), i + 1);
    }
    PlcVar more = writeVar("more", 12, 0, bytes("01 00"));
    more.station = 5000;
    EXPECT_EQ(h.lib.AddListWriteVar(&more, 0), 1024);
    // Address 10 and station 10 are those of entry 10, so this write needs no new place and is
    // accepted by the full queue. The drain below finds it at index 10.
    PlcVar again = writeVar("again", 12, 10, bytes("02 00"));
    again.station = 10;
    EXPECT_EQ(h.lib.AddListWriteVar(&again, 0), 1024) << "replaced in place";
    EXPECT_EQ(h.lib.AddListWriteVar(&more, 1), 1025);
    EXPECT_EQ(h.lib.AddListWriteVar(&more, 1), 1026);
    const std::vector<Turn> turns = h.drain();
    ASSERT_EQ(turns.size(), 1026u);
    EXPECT_EQ(turns[10].request.label, "again");
}

TEST(OnceReadQueue, ExpandsIntoSingleRequestsAndSkipsQueuedOnes) {
    Host h;
    h.info.defaultStation = 5;
    // The address 99 and the station 9 are both overruled: the text "12" gives the start address
    // and defaultStation gives the station.
    PlcVar o = var("o", 12, 99, 3);
    o.addressText = "12";
    o.varId = 2;
    o.groupId = 1;
    o.station = 9;
    o.extParam1 = -1;
    o.extParam2 = 4;
    EXPECT_EQ(h.lib.AddListOnceReadVar(&o, 0), 3);
    // The caller's record ends as the last request queued.
    EXPECT_EQ(o.address, 14);
    EXPECT_EQ(o.count, 1);
    EXPECT_EQ(o.extParam1, 0);
    EXPECT_EQ(o.extParam2, 0);
    EXPECT_EQ(o.station, 5);
    EXPECT_EQ(o.varId, 2);
    // The previous call left the count at 1, so it is set again before each call; the text "12"
    // was not changed and still gives the start.
    o.count = 3;
    EXPECT_EQ(h.lib.AddListOnceReadVar(&o, 0), 3) << "every element is queued already";
    o.count = 3;
    o.varId = 3;
    EXPECT_EQ(h.lib.AddListOnceReadVar(&o, 0), 6) << "another varId is another read";

    std::vector<std::vector<qint32>> got;
    for (const Turn& t : h.drain())
        got.push_back({t.request.varId, t.request.address, t.request.count, t.request.station});
    EXPECT_EQ(got, (std::vector<std::vector<qint32>>{
                       {2, 12, 1, 5}, {2, 13, 1, 5}, {2, 14, 1, 5}, {3, 12, 1, 5}, {3, 13, 1, 5}, {3, 14, 1, 5}}));
}

TEST(OnceReadQueue, AddressTextAndCountRules) {
    // A negative address and a count above 65535 are refused before the record is touched. A count
    // of 0 or less is refused later: address, station and extParam1 are already set, but nothing
    // is queued. Text that is no number counts as address 0.
    const struct {
        const char* name;
        const char* text;
        qint32 count;
        qint32 result;
        bool recordChanged;
        qint32 address, countAfter;  // of the record afterwards
    } cases[] = {
        {"negative address", "-1", 3, 0, false, 77, 3},
        {"text that is no number", "abc", 1, 1, true, 0, 1},
        {"count 0", "7", 0, 0, true, 7, 0},
        {"negative count", "7", -5, 0, true, 7, -5},
        {"count above 65535", "7", 65536, 0, false, 77, 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        h.info.defaultStation = 5;
        PlcVar o = var("o", 12, 77, c.count);
        o.addressText = c.text;
        o.station = 9;
        o.extParam1 = -1;
        EXPECT_EQ(h.lib.AddListOnceReadVar(&o, 0), c.result);
        EXPECT_EQ(o.address, c.address);
        EXPECT_EQ(o.count, c.countAfter);
        EXPECT_EQ(o.station, c.recordChanged ? 5 : 9);
        EXPECT_EQ(o.extParam1, c.recordChanged ? 0 : -1);
        const std::vector<Turn> turns = h.drain();
        EXPECT_EQ(turns.size(), size_t(c.result));
        if (!turns.empty()) {
            EXPECT_EQ(turns[0].request.address, 0);
        }
    }
}

TEST(OnceReadQueue, CheckingPathStopsAt1024ModeOneDoesNot) {
    Host h;
    PlcVar o = var("o", 12, 0, 1100);
    o.addressText = "0";
    EXPECT_EQ(h.lib.AddListOnceReadVar(&o, 0), 1024);
    // The record runs through all 1100 elements although the queue took just 1024, so its last
    // address is 0 + 1100 - 1 = 1099 and does not tell how many were queued.
    EXPECT_EQ(o.address, 1099);
    PlcVar other = var("other", 12, 0);
    other.varId = 1;
    // On a full list another varId makes this a new read, which the checking path drops. Mode 1
    // then takes the same record beyond the limit.
    EXPECT_EQ(h.lib.AddListOnceReadVar(&other, 0), 1024);
    EXPECT_EQ(h.lib.AddListOnceReadVar(&other, 1), 1025);
    other.count = 65535;  // the largest count taken, on a full list
    EXPECT_EQ(h.lib.AddListOnceReadVar(&other, 0), 1025);
    EXPECT_EQ(h.drain().size(), 1025u);
}

TEST(OnceReadQueue, AddressedBitReadsQueueOneAlignedRequestPerByte) {
    // Only bits in the addressed model are gathered by byte. Bits 13 to 32 touch the bytes that
    // start at 8, 16, 24 and 32; bits 16 to 23 are exactly one byte. In the other rows there is
    // one request per element.
    const struct {
        const char* name;
        qint32 addressed, area;
        const char* text;
        qint32 count;
        std::vector<qint32> addresses;
    } cases[] = {
        {"addressed, bits 13 to 32", 1, 0, "13", 20, {8, 16, 24, 32}},
        {"addressed, one whole byte", 1, 1, "16", 8, {16}},
        {"fixed model bits", 0, 0, "13", 3, {13, 14, 15}},
        {"addressed words", 1, 12, "13", 3, {13, 14, 15}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        h.info.addressedMode = c.addressed;
        PlcVar o = var("o", c.area, 0, c.count);
        o.addressText = c.text;
        const qint32 n = qint32(c.addresses.size());
        EXPECT_EQ(h.lib.AddListOnceReadVar(&o, 0), n);
        // The record ends at the last element and not at the last aligned request: for bits 16 to
        // 23 it holds 23, while the queued request has address 16.
        EXPECT_EQ(o.address, QString(c.text).toInt() + c.count - 1);
        EXPECT_EQ(o.count, 1);
        o.count = c.count;
        // The repeat is recognised although the text says 13 and the queued address is 8, so the
        // comparison is made with the aligned address.
        EXPECT_EQ(h.lib.AddListOnceReadVar(&o, 0), n) << "queued already, byte by byte";
        std::vector<qint32> addresses;
        for (const Turn& t : h.drain()) {
            addresses.push_back(t.request.address);
            EXPECT_EQ(t.request.count, 1);
        }
        EXPECT_EQ(addresses, c.addresses);
    }
}

// --- Pass counting -----------------------------------------------------------------------

TEST(ReadPassCount, ChangesNothingTheHostSees) {
    // The same cyclic reads, once with the host clearing cycleDone before every turn (so the
    // library counts passes) and once without; the second reply fails and is retried.
    std::vector<std::string> seen[2];
    // Filled in the clearing run only, because the counter is internal and may differ between the
    // two runs. What must be equal is `seen`: label, status and cycleDone after each turn.
    std::vector<qint32> passCounts;
    for (int clearing = 0; clearing < 2; ++clearing) {
        Host h;
        h.info.retryLimit = 1;
        h.peer.faults = {Fault::none, Fault::silent};
        PlcVar c1 = var("c1", 12, 0), c2 = var("c2", 12, 1);
        h.lib.AddListReadVar(&c1);
        h.lib.AddListReadVar(&c2);
        for (int i = 0; i < 7; ++i) {
            if (clearing) h.info.cycleDone = 0;
            const Turn t = h.turn();
            seen[clearing].push_back(t.result.label.toStdString() + " " + std::to_string(t.status) +
                                     " " + std::to_string(h.info.cycleDone));
            if (clearing) passCounts.push_back(h.state->readPassCount);
        }
    }
    EXPECT_EQ(seen[0], seen[1]);
    // In the run that clears the flag, cycleDone is back at 1 after the very first turn. Handing
    // out a frame leaves the flag alone, so it is set when the reply is taken in.
    EXPECT_EQ(seen[1].front(), "c1 1 1");
    EXPECT_EQ(passCounts, (std::vector<qint32>{1, 0, 1, 2, 0, 1, 2}));
}

}  // namespace
