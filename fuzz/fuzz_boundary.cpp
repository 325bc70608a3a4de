// Fuzz target: sequences of calls through the thirteen exported functions of the built
// library, loaded with dlopen as a host loads it, afresh for every input. The input picks
// the calls and their arguments: null pointers, extreme counts and addresses, settings
// changed at any moment (a frame pending included), a host that scribbles over the pending
// frame and its settings record between calls, replies well formed or not.
//
// After every call the target checks what a host may rely on: no call holds more memory
// than its arguments ask for, every result is one the interface documents (DataCom's status
// is the one the reply deserves), the queues stay within their limit on the checking path,
// a good reply to a read and a local write read back through GetRegisterData, and the host's
// records change only where the interface says.
#include "fuzz_boundary.h"

#include "support/host_checks.h"
#include "support/input.h"
#include "support/loaded_library.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace fuzzhost;

// The host's callback: counts its calls and, when asked, queues a one-shot read from inside,
// as a host may.
struct CallbackState {
    // Running total for the whole input. checkCallbacks subtracts the total noted before a call,
    // so it sees only the callbacks that call made.
    int calls = 0;
    qint32 tag = 0;
    qint32 outcome = 0;
    bool queueMore = false;
    // Set by Host's constructor and cleared in its destructor body, which runs before the lib_
    // member is destroyed, so the callback cannot reach an unloaded library.
    const testhost::Api* lib = nullptr;
    qint32 queued = -1;  // the length AddListOnceReadVar returned inside the callback
};
// At namespace scope because the callback is a plain function with no context argument. Host's
// constructor resets it, so nothing carries over from one input to the next.
CallbackState callbackState;

void hostCallback(qint32 tag, qint32 varId, qint32 groupId, qint32 outcome) {
    CallbackState& c = callbackState;
    ++c.calls;
    c.tag = tag;
    c.outcome = outcome;
    if (c.queueMore && c.lib) {
        PlcVar v;
        v.varId = varId + 1;
        v.groupId = groupId;
        v.area = 12;
        v.addressText = QStringLiteral("3");
        v.count = 2;
        // This re-enters the library while it is still inside the call that made the callback. The
        // returned length is kept so that checkCallbacks can raise the known length of the
        // one-shot queue.
        c.queued = c.lib->AddListOnceReadVar(&v, kavrel::appendChecked);
    }
}

// Compares field by field, the strings and data by content, so that a copy taken before a call
// shows any change the call made to the host's record.
bool samePlcVar(const PlcVar& a, const PlcVar& b) {
    return a.varId == b.varId && a.groupId == b.groupId && a.accessKind == b.accessKind &&
           a.hostTagA == b.hostTagA && a.devKind == b.devKind && a.status == b.status && a.label == b.label &&
           a.addressText == b.addressText && a.area == b.area && a.address == b.address &&
           a.station == b.station && a.count == b.count && a.extParam1 == b.extParam1 &&
           a.extParam2 == b.extParam2 && a.data == b.data;
}

// The nineteen words of a settings record.
constexpr int comInfoWords = int(sizeof(ComInfo) / sizeof(qint32));
// Reads word i by its byte offset, so 0 <= i < comInfoWords must hold. Going through memcpy avoids
// reading a field through a pointer of another type.
qint32 infoWord(const ComInfo& c, int i) {
    qint32 w;
    std::memcpy(&w, reinterpret_cast<const char*>(&c) + sizeof(qint32) * size_t(i), sizeof w);
    return w;
}
// The counterpart of infoWord, with the same range for i. It lets setting() reach any word of the
// record without naming its field.
void setInfoWord(ComInfo& c, int i, qint32 w) {
    std::memcpy(reinterpret_cast<char*>(&c) + sizeof(qint32) * size_t(i), &w, sizeof w);
}
// Byte offset divided by the word size gives the index infoWord takes: a field at offset 8 is word
// 2.
constexpr int resetWordAIndex = int(offsetof(ComInfo, resetWordA) / sizeof(qint32));
constexpr int resetWordBIndex = int(offsetof(ComInfo, resetWordB) / sizeof(qint32));

// The part of a memory allowance that grows with the count. A count outside 0..maxCount adds
// nothing, so a wild count cannot excuse a large allocation: 100 gives 100, -1 and maxCount + 1
// give 0.
long long unitsOf(qint32 count) { return count < 0 || count > kavrel::maxCount ? 0 : count; }

// Plays the host for one input and keeps its own small model of the library's state beside it: the
// registered record, the pending frame and the queue lengths. Each operation draws its arguments,
// makes the call, compares the outcome with the model and then updates the model.
class Host {
public:
    // lib_ is already constructed when this body runs, so its address can be given to the callback
    // state.
    explicit Host(Input& in) : in_(in) {
        AllocMeter::reset();
        callbackState = CallbackState();
        callbackState.lib = &lib_;
    }
    ~Host() { callbackState.lib = nullptr; }

    // Stops after maxOps operations or when the input is used up. The operations draw from the
    // same input in turn, so a change in what one draws shifts the meaning of all the bytes after
    // it.
    void run() {
        for (int op = 0; op < boundary::maxOps && !in_.done(); ++op) {
            switch (in_.below(boundary::opCount)) {
            case boundary::opSetComInfo: setComInfo(); break;
            case boundary::opSetting: setting(); break;
            case boundary::opPreset: preset(); break;
            case boundary::opCallback: callback(); break;
            case boundary::opSmallCalls: smallCalls(); break;
            case boundary::opComCommunication: comCommunication(); break;
            case boundary::opScribble: scribble(); break;
            case boundary::opDataCom: dataCom(); break;
            case boundary::opAddRead: addRead(); break;
            case boundary::opAddWrite: addWrite(); break;
            case boundary::opAddOnceRead: addOnceRead(); break;
            case boundary::opRebuild: rebuild(); break;
            case boundary::opGet: get(); break;
            case boundary::opSet: set(); break;
            case boundary::opExchanges: exchanges(); break;
            }
        }
    }

private:
    Input& in_;
    LoadedLibrary lib_;
    // Two records, so that registration can move from one to the other and setting() or preset()
    // can alter either the registered record or the idle one.
    ComInfo infos_[2];
    // The checks read the settings through this pointer at the time of each call, so edits made
    // after registration count without another SetComInfo.
    ComInfo* info_ = nullptr;          // the record registered last (null: none)
    // Points at the library's own frame, not a copy. comCommunication sets it, scribble writes
    // through it and handReply clears it once the frame is answered.
    PendingFrame* pending_ = nullptr;  // the request handed out and not yet answered
    PlcVar* result_ = nullptr;         // where DataCom's result record lives
    // May be higher than the true length, because entries removed by DataCom or ComCommunication
    // are not subtracted here. The checks therefore use it only as an upper bound.
    qint32 writeLength_ = 0;           // what the write queue held after the last call that told
    qint32 onceLength_ = 0;            // the same for the one-shot queue

    // The checking path appends only while its list holds fewer than 1024 entries, and
    // only DataCom and ComCommunication remove entries.
    void checkQueued(qint32 r, qint32& known, const char* what) {
        // Unchecked appends can take a queue past the limit, so the bound is the larger of the
        // limit and the known length. With 10 known, 1024 passes; with 1500 known, 1500 passes and
        // 1501 fails.
        if (r < 1 || r > std::max(kavrel::maxQueuedRequests, known))
            fail("%s returned %d with %d entries known before", what, r, known);
        known = r;
    }

    // With block frames a queued write must lie in the first 58 bytes of its area, which is
    // all that a block frame carries; one that does not is refused whole.
    bool blockFrameRefuses(qint32 area, qint32 address, qint32 count) const {
        if (!info_ || info_->frameFormat != kavrel::frameFormatBlock || !kavrel::isWritableArea(area)) return false;
        // The 58 bytes hold 464 bits or 29 words, so the reach is counted in the units of the
        // area.
        const qint64 reach = kavrel::isBitArea(area) ? 8 * kavrel::blockSliceBytes : kavrel::blockSliceBytes / 2;
        // A count below 1 is taken as one unit, and the sum is made in 64 bits so that an address
        // near the top of the range cannot wrap. In a word area, address 28 with count 1 ends at
        // 29 and fits; count 2 ends at 30 and is refused.
        return address < 0 || qint64(address) + std::max(count, 1) > reach;
    }

    // Callbacks made during one call: at most one, with the registered tag.
    void checkCallbacks(int before, bool fromDataCom) {
        const int made = callbackState.calls - before;
        if (made > 1) fail("%d callbacks in one call", made);
        if (made == 0) return;
        // Compared with the tag now in the record, which may differ from the one it held at
        // registration.
        if (info_ && callbackState.tag != info_->callbackTag) fail("callback tag %d", callbackState.tag);
        if (callbackState.outcome != kavrel::groupAnswered && callbackState.outcome != kavrel::groupGivenUp)
            fail("callback outcome %d", callbackState.outcome);
        // A group can only be answered by a reply, and replies enter through DataCom alone; a call
        // for the next frame may at most report a group given up.
        if (!fromDataCom && callbackState.outcome != kavrel::groupGivenUp)
            fail("ComCommunication reported a group answered");
        if (callbackState.queued > 0) onceLength_ = std::max(onceLength_, callbackState.queued);
        // Back to -1, so that a later callback that queues nothing does not count this length
        // again.
        callbackState.queued = -1;
    }

    // Most fields come from small ranges, so that ids, groups, areas and addresses repeat between
    // calls and meet in the library; now and then a field takes any number instead. Counts up to
    // 69 fall on both sides of the 29 words of a block frame.
    PlcVar var() {
        PlcVar v;
        v.varId = in_.below(4) == 0 ? in_.number() : in_.below(12);
        v.groupId = in_.below(4);
        v.accessKind = in_.below(8) == 0 ? in_.number() : in_.below(2);
        v.hostTagA = in_.byte();
        v.devKind = in_.below(3);
        v.label = QStringLiteral("v");
        v.addressText = in_.text();
        v.area = in_.below(5) == 0 ? in_.number() : in_.below(20);
        v.address = in_.below(3) == 0 ? in_.number() : in_.below(120);
        v.station = in_.below(4);
        v.count = in_.below(3) == 0 ? in_.number() : in_.below(70);
        v.extParam1 = in_.flag() ? -1 : in_.number();
        v.extParam2 = in_.number();
        v.data = in_.bytes(300);
        return v;
    }
    qint32 area() { return in_.below(4) == 0 ? in_.number() : in_.below(20); }
    // Of eight draws, one gives the unchecked mode, one any number and six the checked mode. The
    // arbitrary number may happen to equal appendUnchecked, so callers test the value and not how
    // it was drawn.
    qint32 mode() {
        const int m = in_.below(8);
        return m == 0 ? kavrel::appendUnchecked : m == 1 ? in_.number() : kavrel::appendChecked;
    }

    // One time in three it registers null. info_ then becomes null too, and the later checks
    // expect the calls that need settings to refuse.
    void setComInfo() {
        const int which = in_.below(3);
        ComInfo* record = which < 2 ? &infos_[which] : nullptr;
        const ComInfo before = record ? *record : ComInfo();
        lib_.SetComInfo(record);
        info_ = record;
        if (!record) return;
        for (int i = 0; i < comInfoWords; ++i) {
            // Registration must clear the two reset words and leave every other word as it was,
            // whatever random values the record holds.
            const qint32 expected = i == resetWordAIndex || i == resetWordBIndex ? 0 : infoWord(before, i);
            if (infoWord(*record, i) != expected) fail("SetComInfo changed word %d of the record", i);
        }
    }

    // Changes one word behind the library's back, with no call to announce it, possibly in the
    // registered record and while a frame is pending.
    void setting() {
        ComInfo& record = infos_[in_.below(2)];
        setInfoWord(record, in_.below(comInfoWords), in_.number());
    }

    // Sets a consistent group of settings, which random words alone would seldom produce. Fields
    // not named here keep what setting() left in them.
    void preset() {
        ComInfo& c = infos_[in_.below(2)];
        c.frameFormat = in_.flag() ? kavrel::frameFormatDescriptor : kavrel::frameFormatBlock;
        c.addressedMode = in_.flag() ? kavrel::modelAddressed : kavrel::modelFixed;
        c.maxRequestWords = 1 + in_.below(64);
        c.retryLimit = in_.below(4);
        c.writeMode = in_.flag() ? kavrel::writeModeQueued : kavrel::writeModeLocal;
        c.replyCheckKind = in_.below(2);
        c.defaultStation = in_.below(4);
        c.callbackTag = in_.byte();
    }

    // 0 registers the plain callback, 1 the same function with queueing switched on, and 2
    // unregisters it with null.
    void callback() {
        const int which = in_.below(3);
        callbackState.queueMore = which == 1;
        lib_.RegistCallBackFuncIntf(which < 2 ? hostCallback : nullptr, in_.number());
    }

    void smallCalls() {
        const qint32 a = in_.number(), b = in_.number(), c = in_.number();
        lib_.FlashLocalRegister(a, b, c);
        const QString text = in_.text();
        const qint32 ignored = in_.number();
        // The first argument is arbitrary because it must not affect the result: only the text
        // decides, and the result must equal addressOf of that text.
        const qint32 converted = lib_.PLCAddressChangeIntef(ignored, text);
        if (converted != addressOf(&text))
            fail("PLCAddressChangeIntef(\"%s\") gave %d", qPrintable(text), converted);
        if (lib_.QueryFinishFlag() != 1) fail("QueryFinishFlag is not 1");
    }

    void comCommunication() {
        const int calls = callbackState.calls;
        const bool descriptor = info_ && info_->frameFormat != kavrel::frameFormatBlock;
        PendingFrame* p = AllocMeter::measure("ComCommunication", 1, [&] { return lib_.ComCommunication(); });
        checkCallbacks(calls, false);
        if (!info_) {
            if (p) fail("ComCommunication handed out a frame without a settings record");
            return;
        }
        // While a frame waits for its reply the library must return that same frame, even after
        // scribble has altered it, so the checks for a fresh frame do not apply.
        if (pending_) {
            if (p != pending_) fail("ComCommunication handed out another frame while one is pending");
            return;
        }
        if (!p) return;
        checkFreshFrame(*p, descriptor);
        // The library keeps these counters in the host's own record, so they are read there right
        // after a new frame is handed out.
        if (info_->replyCount != 0 || info_->repliesNeeded != 1)
            fail("a new request leaves replyCount %d and repliesNeeded %d", info_->replyCount, info_->repliesNeeded);
        pending_ = p;
    }

    // Overwrites one field of the pending frame. answerPending later judges the reply by the
    // altered frame, so these edits change what DataCom is expected to do.
    void scribble() {
        if (!pending_) return;
        PendingFrame& p = *pending_;
        switch (in_.below(12)) {
        case 0: p.frameBytes = in_.bytes(300); break;
        case 1: p.frameLength = in_.number(); break;
        case 2: {
            // 63, 64 and 65 lie around the 64 bytes of a sealed reply: 4 of header, 58 of data and
            // 2 of checksum.
            const qint32 lengths[] = {-1, 0, 1, 2, 63, 64, 65, 300};
            p.expectedReplyLength = in_.flag() ? lengths[in_.below(8)] : in_.number();
            break;
        }
        case 3: p.replyDataOffset = in_.flag() ? in_.below(70) : in_.number(); break;
        case 4: p.replyDataLength = in_.flag() ? in_.below(300) : in_.number(); break;
        case 5: p.sourceVar.varId = in_.number(); break;
        case 6: p.sourceVar.accessKind = in_.flag() ? in_.below(3) : in_.number(); break;
        case 7: p.sourceVar.devKind = in_.below(3); break;
        case 8: p.sourceVar.area = in_.flag() ? in_.below(20) : in_.number(); break;
        case 9: p.sourceVar.address = in_.number(); break;
        case 10: p.sourceVar.station = in_.below(4); break;
        case 11: p.sourceVar.extParam1 = in_.flag() ? -1 : in_.number(); break;
        }
    }

    // Hands `reply` to DataCom and checks the result against the pending frame as the host
    // left it and the settings as they stood.
    void handReply(const QByteArray* reply, qint32 length) {
        const int calls = callbackState.calls;
        PlcVar* r = nullptr;
        // Both are needed to judge a reply. With no settings record the frame stays in pending_,
        // so a reply given after a record is registered again is still checked against it.
        if (info_ && pending_) {
            r = answerPending(lib_, *info_, *pending_, reply, length);
            pending_ = nullptr;
        } else {
            r = AllocMeter::measure("DataCom", 1, [&] { return lib_.DataCom(reply, length); });
            if (!r) fail("DataCom returned no result record");
            if (r->status != kavrel::resultGood) fail("DataCom with nothing to answer left status %d", r->status);
        }
        checkCallbacks(calls, true);
        // The result record must stay at one address for the life of the library, as a host may
        // keep the pointer; the first call sets the address the others are held to.
        if (result_ && r != result_) fail("DataCom returned another result record");
        result_ = r;
    }

    void dataCom() {
        QByteArray reply;
        bool null = false;
        switch (in_.below(5)) {
        case 0: {
            // Drawn in a statement of its own, since the order in which function arguments are
            // evaluated is not fixed. This header is arbitrary and need not match the pending
            // frame; exchanges() sends matching ones.
            const QByteArray head = in_.bytes(4);
            reply = sealedReply(head, in_.bytes(58));
            break;
        }
        case 1: reply = in_.bytes(300); break;
        case 2: break;
        case 3: null = true; break;
        case 4: {
            const QByteArray head = in_.bytes(4);
            reply = sealedReply(head, in_.bytes(58));
            // One byte of a well-formed reply is replaced. The new value can equal the old one, so
            // the expected status has to come from the bytes themselves and not from this case.
            reply[in_.below(64)] = char(in_.byte());
            break;
        }
        }
        // One time in six the stated length is arbitrary and may disagree with the buffer. For a
        // null reply the usual length is 0, that of the empty array.
        const qint32 length = in_.below(6) == 0 ? in_.number() : reply.size();
        handReply(null ? nullptr : &reply, length);
    }

    // Up to sixteen turns of the exchange loop against a controller that answers every
    // request with a well-formed reply.
    void exchanges() {
        for (int n = 1 + in_.below(16); n > 0; --n) {
            const QByteArray payload = in_.bytes(58);
            comCommunication();
            // Goes on to the next turn instead of ending, since a callback made during this call
            // may just have queued a read.
            if (!pending_) continue;
            // The header repeats the first four bytes of the request, read after the frame was
            // handed out, so it follows any scribbling on a frame left pending from before.
            const QByteArray reply = sealedReply(pending_->frameBytes.left(4), payload);
            handReply(&reply, reply.size());
        }
    }

    void addRead() {
        if (in_.below(16) == 0) {
            if (lib_.AddListReadVar(nullptr) != 0) fail("AddListReadVar(null) queued something");
            return;
        }
        PlcVar v = var();
        const PlcVar before = v;
        const qint32 r = AllocMeter::measure("AddListReadVar", 1, [&] { return lib_.AddListReadVar(&v); });
        // Only the lower bound is checked: the length of the read list is not tracked here, unlike
        // those of the write and one-shot queues.
        if (r < 1) fail("AddListReadVar returned %d", r);
        if (!samePlcVar(v, before)) fail("AddListReadVar changed the host's record");
    }

    void addWrite() {
        const qint32 m = mode();
        if (in_.below(16) == 0) {
            if (lib_.AddListWriteVar(nullptr, m) != 0) fail("AddListWriteVar(null) queued something");
            return;
        }
        PlcVar v = var();
        const PlcVar before = v;
        const qint32 r = AllocMeter::measure("AddListWriteVar", 1, [&] { return lib_.AddListWriteVar(&v, m); });
        if (!samePlcVar(v, before)) fail("AddListWriteVar changed the host's record");
        // The unchecked mode must accept any record, even one that no block frame can carry, so
        // this test comes before blockFrameRefuses. The returned length replaces the known one.
        if (m == kavrel::appendUnchecked) {
            if (r < 1) fail("AddListWriteVar mode 1 returned %d", r);
            writeLength_ = r;
            return;
        }
        if (blockFrameRefuses(v.area, v.address, v.count)) {
            if (r != 0) fail("AddListWriteVar queued a write that a block frame cannot carry (returned %d)", r);
            return;
        }
        checkQueued(r, writeLength_, "AddListWriteVar");
    }

    void addOnceRead() {
        const qint32 m = mode();
        if (in_.below(16) == 0) {
            if (lib_.AddListOnceReadVar(nullptr, m) != 0) fail("AddListOnceReadVar(null) queued something");
            return;
        }
        PlcVar v = var();
        const PlcVar before = v;
        const qint32 r = AllocMeter::measure("AddListOnceReadVar", unitsOf(v.count),
                                             [&] { return lib_.AddListOnceReadVar(&v, m); });
        if (m == kavrel::appendUnchecked) {
            if (r < 1) fail("AddListOnceReadVar mode 1 returned %d", r);
            if (!samePlcVar(v, before)) fail("AddListOnceReadVar mode 1 changed the host's record");
            onceLength_ = r;
            return;
        }
        // The refusals: no settings record, a count above maxCount, or an address text that does
        // not parse. Each must return 0 and leave the record untouched.
        if (!info_ || before.count > kavrel::maxCount || addressOf(&before.addressText) < 0) {
            if (r != 0) fail("AddListOnceReadVar returned %d for a request it must refuse", r);
            if (!samePlcVar(v, before)) fail("a refused AddListOnceReadVar changed the host's record");
            return;
        }
        // An accepted call does write to the host's record: both extra parameters become 0 and a
        // count of 1 or more becomes 1. A count of 70 comes back as 1, one of -5 stays -5.
        if (v.extParam1 != 0 || v.extParam2 != 0 || v.count != (before.count >= 1 ? 1 : before.count))
            fail("AddListOnceReadVar left the host's record with count %d", v.count);
        // A count below 1 queues nothing but still returns the current length, which may be 0. It
        // cannot exceed the known length, and it replaces it because it is exact.
        if (before.count < 1) {
            if (r < 0 || r > onceLength_) fail("AddListOnceReadVar of nothing returned %d", r);
            onceLength_ = r;
            return;
        }
        checkQueued(r, onceLength_, "AddListOnceReadVar");
    }

    void rebuild() {
        // Owns the items for the whole function, while list holds bare pointers to them and some
        // nulls; the items must outlive the call below.
        std::vector<std::unique_ptr<ReadItem>> items;
        QList<ReadItem*> list;
        long long units = 1;
        // At least 1, because it divides the counts below and the setting may be zero or negative.
        const qint64 w = info_ ? std::max<qint64>(info_->maxRequestWords, 1) : 1;
        for (int n = in_.below(9); n > 0; --n) {
            if (in_.below(16) == 0) {
                list.append(nullptr);
                continue;
            }
            auto item = std::make_unique<ReadItem>();
            item->area = quint8(in_.below(4) == 0 ? in_.byte() : in_.below(18));
            item->station = quint8(in_.below(4));
            item->addressText = in_.text();
            item->label = QStringLiteral("r");
            item->count = in_.below(4) == 0 ? in_.number() : in_.below(200);
            // Allows for an item being split into requests of w words. The quotient rounds down
            // and the 2 covers the remainder: 200 words at 29 a request need 7 requests, and 200 /
            // 29 + 2 allows 8.
            units += unitsOf(item->count) / w + 2;
            list.append(item.get());
            items.push_back(std::move(item));
        }
        const bool null = in_.below(16) == 0;
        const qint32 r = AllocMeter::measure("ReCreatReadVarList", units,
                                             [&] { return lib_.ReCreatReadVarList(null ? nullptr : &list); });
        // Without a settings record, or with the fixed model, the call must return 0; otherwise
        // any length from 0 up is accepted.
        if (r < 0 || ((!info_ || info_->addressedMode == kavrel::modelFixed) && r != 0))
            fail("ReCreatReadVarList returned %d", r);
    }

    void get() {
        const qint32 a = area();
        const bool nullText = in_.below(16) == 0;
        QString text = in_.text();
        const qint32 station = in_.below(4);
        const bool nullOut = in_.below(16) == 0;
        const qint32 count = in_.number();
        // Filled beforehand, so that the size check below shows whether the call replaced the
        // contents or appended to them.
        QByteArray out = in_.bytes(8);  // whatever the host had in it
        const qint32 r = AllocMeter::measure("GetRegisterData", unitsOf(count), [&] {
            return lib_.GetRegisterData(reinterpret_cast<void*>(std::uintptr_t(1)), a, nullText ? nullptr : &text,
                                        station, nullOut ? nullptr : &out, count);
        });
        if (nullOut) {
            if (r != 0) fail("GetRegisterData without an output returned %d", r);
            return;
        }
        const qint32 start = addressOf(nullText ? nullptr : &text);
        qint64 size = 0;
        qint32 expected = 1;
        if (!info_ || count > kavrel::maxCount) {
            expected = 0;
        } else if (start < 0) {
            expected = 0;
            // An unreadable address is refused, yet the output still gets two zero bytes a unit,
            // whatever the area: count 4 gives 8 bytes.
            size = 2 * qint64(std::max(count, 0));
        } else if (info_->addressedMode == kavrel::modelFixed && !kavrel::isFixedArea(a)) {
            // An area the fixed model lacks is no refusal: the call returns 1 with an empty
            // output.
            size = 0;
        } else {
            // A bit takes one byte and a word two, so count 4 gives 4 bytes in a bit area and 8 in
            // a word area. A negative count gives none.
            size = qint64(std::max(count, 0)) * (bitArea(a) ? 1 : 2);
        }
        if (r != expected || out.size() != size)
            fail("GetRegisterData(area %d, start %d, count %d) returned %d with %d bytes", a, start, count, r,
                 out.size());
        if (start < 0 && out.count('\0') != out.size()) fail("GetRegisterData refused with values");
    }

    void set() {
        const bool nullLabel = in_.below(16) == 0;
        QString label = QStringLiteral("s");
        const qint32 a = area();
        const bool nullText = in_.below(16) == 0;
        QString text = in_.text();
        const qint32 station = in_.below(4);
        const bool nullValues = in_.below(16) == 0;
        QByteArray values = in_.bytes(300);
        const qint32 count = in_.number();
        const qint32 varId = in_.number();
        const qint32 groupId = in_.number();
        const QByteArray valuesBefore = values;
        const qint32 r = AllocMeter::measure("SetRegisterData", unitsOf(count), [&] {
            return lib_.SetRegisterData(nullLabel ? nullptr : &label, a, nullText ? nullptr : &text, station,
                                        nullValues ? nullptr : &values, count, varId, groupId);
        });
        if (values != valuesBefore) fail("SetRegisterData changed the host's values");
        const qint32 start = addressOf(nullText ? nullptr : &text);
        // These refusals hold in both write modes, so they are tested before the mode is looked
        // at. A null label is not among them.
        if (!info_ || nullValues || count > kavrel::maxCount || start < 0) {
            if (r != 0) fail("SetRegisterData returned %d for a write it must refuse", r);
            return;
        }
        if (info_->writeMode == kavrel::writeModeQueued) {
            // Queueing needs a positive count and, outside area 1, a writable area and room for at
            // least one word in a request.
            const bool queues = count > 0 && (a == 1 || (kavrel::isWritableArea(a) && info_->maxRequestWords >= 1));
            if (!queues || blockFrameRefuses(a, start, count)) {
                if (r != 0) fail("SetRegisterData queued a write it cannot queue (returned %d)", r);
                return;
            }
            checkQueued(r, writeLength_, "SetRegisterData");
            return;
        }
        // A local write returns 1 even when the count is zero or negative, as those cases were not
        // turned away above.
        if (r != 1) fail("a local SetRegisterData returned %d", r);
        // The fixed model keeps no separate stations, so the values are looked for under station 0
        // whichever station the call named.
        checkStored(lib_, a, start, info_->addressedMode != kavrel::modelFixed ? station : 0, values, count,
                    info_->addressedMode != kavrel::modelFixed);
    }
};

}  // namespace

// Host lives on the stack, so the library, the records and the model are new for each input and a
// failing input can be replayed alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    Host host(in);
    host.run();
    return 0;
}
