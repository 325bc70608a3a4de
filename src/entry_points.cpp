// The thirteen entry points and the driver class constructor. Each converts its Qt records at
// the edge, runs the call on the library's one state machine, and keeps the driver object as
// the interface has it. Every body runs through guarded(): nothing throws across the boundary.
#include "boundary.h"
#include "shell.h"

#include <cstring>

using kavrel::guarded;
using kavrel::shell::instance;
using kavrel::shell::Shell;
namespace engine = kavrel::engine;
namespace shell = kavrel::shell;

KAVREL_LINK::KAVREL_LINK()
    : comInfo(nullptr),
      callback(nullptr),
      callbackWord(0),
      lastSource(100),
      writeRun(0),
      onceReadRun(0),
      readPassCount(0),
      lastFailed(0),
      spareFlag(0),
      frameSeq(0) {
    std::memset(&registerImage, 0, sizeof registerImage);
}

namespace {

// The exchange's counters as the object keeps them.
void mirror(Shell& s) {
    KAVREL_LINK& o = s.object;
    const engine::Driver& d = s.driver;
    o.lastSource = d.lastSource();
    o.writeRun = d.writeRun();
    o.onceReadRun = d.onceReadRun();
    o.readPassCount = d.readPassCount();
    o.lastFailed = d.lastFailed() ? 1 : 0;
    o.frameSeq = d.frameSeq();
}

// Last, with no lock held and every record complete: the callback may queue more work.
void report(const KAVREL_LINK& o, const engine::GroupReport& g) {
    if (g.due && o.callback) o.callback(g.tag, g.varId, g.groupId, g.outcome);
}

// The request as the host is to send it. Its bytes are rewritten in place; a host that kept a
// copy of the last frame's bytes keeps its own.
void putFrame(PendingFrame& f, const engine::Pending& p) {
    const int n = p.frame.length;
    f.frameBytes.resize(n);
    std::memcpy(f.frameBytes.data(), p.frame.bytes, size_t(n));
    f.frameLength = n;
    f.expectedReplyLength = p.frame.expectedReplyLength;
    f.replyDataOffset = p.frame.replyDataOffset;
    f.replyDataLength = p.frame.replyDataLength;
    shell::putVar(f.sourceVar, p.source);
    f.reserved1 = f.reserved2 = f.reserved3 = 0;
}

// What DataCom reads of the pending request: the record as the host left it.
engine::PendingReply pendingAsLeft(const PendingFrame& f) {
    engine::PendingReply r;
    r.expectedReplyLength = f.expectedReplyLength;
    r.replyDataOffset = f.replyDataOffset;
    r.replyDataLength = f.replyDataLength;
    r.varId = f.sourceVar.varId;
    r.accessKind = f.sourceVar.accessKind;
    r.devKind = f.sourceVar.devKind;
    r.extParam1 = f.sourceVar.extParam1;
    r.station = f.sourceVar.station;
    r.area = f.sourceVar.area;
    r.address = f.sourceVar.address;
    return r;
}

kavrel::wire::ByteView viewOf(const QByteArray& a) { return {a.constData(), std::size_t(a.size())}; }

PendingFrame* comCommunication(Shell& s) {
    KAVREL_LINK& o = s.object;
    ComInfo* c = o.comInfo;
    if (!c) return nullptr;
    if (s.driver.pending()) return &s.frame;
    engine::Info info = shell::exchangeInfoOf(*c);
    const engine::Turn turn = s.driver.comCommunication(info, nullptr);
    shell::putCounters(*c, info);
    mirror(s);
    if (turn.pending) putFrame(s.frame, *turn.pending);
    report(o, turn.group);
    return turn.pending ? &s.frame : nullptr;
}

PlcVar* dataCom(Shell& s, const QByteArray* reply, qint32 length) {
    KAVREL_LINK& o = s.object;
    o.resultVar.status = kavrel::resultGood;
    ComInfo* c = o.comInfo;
    if (!c || !s.driver.pending()) return &o.resultVar;
    engine::Info info = shell::exchangeInfoOf(*c);
    const engine::Judged j =
        s.driver.dataCom(info, pendingAsLeft(s.frame), reply ? viewOf(*reply) : kavrel::wire::ByteView(), length, nullptr);
    shell::putCounters(*c, info);
    mirror(s);
    if (j.resultRefreshed) shell::putVar(o.resultVar, s.driver.result());
    o.resultVar.status = j.code;
    report(o, j.group);
    return &o.resultVar;
}

qint32 reCreatReadVarList(Shell& s, const QList<ReadItem*>* items) {
    ComInfo* c = s.object.comInfo;
    if (!c) return 0;
    const int n = items ? items->size() : 0;
    std::vector<engine::ReadItem> list(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const ReadItem* item = items->at(i);
        engine::ReadItem& e = list[size_t(i)];
        e.present = item != nullptr;
        if (!item) continue;
        e.area = item->area;
        e.station = item->station;
        e.address = shell::addressFromText(item->addressText);
        e.count = item->count;
    }
    // The notes of the requests, one block for the whole list: a request takes the label and
    // address text of the item that heads it.
    auto notes = std::make_shared<std::vector<shell::QtNote>>();
    std::vector<bool> made;
    const engine::NoteOfItem noteOf = [&](std::size_t i) -> engine::NotePtr {
        if (notes->empty()) {
            notes->resize(size_t(n));
            made.assign(size_t(n), false);
        }
        shell::QtNote& note = (*notes)[i];
        if (!made[i]) {
            made[i] = true;
            note.label = items->at(int(i))->label;
            note.addressText = items->at(int(i))->addressText;
        }
        return engine::NotePtr(notes, &note);
    };
    engine::Info info = shell::exchangeInfoOf(*c);
    const qint32 r = s.driver.reCreatReadVarList(info, list.data(), list.size(), noteOf);
    shell::putCounters(*c, info);
    mirror(s);
    return r;
}

}  // namespace

extern "C" {

void SetComInfo(ComInfo* info) {
    KAVREL_LINK& o = instance().object;
    o.comInfo = info;
    if (info) {
        info->resetWordB = 0;
        info->resetWordA = 0;
    }
}

void RegistCallBackFuncIntf(HostCallback cb, qint32 word) {
    KAVREL_LINK& o = instance().object;
    o.callback = cb;
    o.callbackWord = word;
}

void FlashLocalRegister(qint32 a, qint32 b, qint32 c) {
    qint32* values = instance().flashValues;
    values[0] = a;
    values[1] = b;
    values[2] = c;
}

qint32 PLCAddressChangeIntef(qint32, const QString& text) {
    return guarded<qint32>(0, [&] { return shell::addressFromText(text); });
}

qint32 QueryFinishFlag() { return 1; }

PendingFrame* ComCommunication() {
    return guarded<PendingFrame*>(nullptr, [] { return comCommunication(instance()); });
}

PlcVar* DataCom(const QByteArray* reply, qint32 length) {
    Shell& s = instance();
    return guarded<PlcVar*>(&s.object.resultVar, [&] { return dataCom(s, reply, length); });
}

qint32 AddListReadVar(PlcVar* var) {
    if (!var) return 0;
    return guarded<qint32>(0, [&] { return instance().driver.addListReadVar(shell::varOf(*var)); });
}

qint32 AddListWriteVar(PlcVar* var, qint32 mode) {
    if (!var) return 0;
    return guarded<qint32>(0, [&] {
        Shell& s = instance();
        const ComInfo* c = s.object.comInfo;
        // The checking path reads the frame format alone (a block frame carries a write whole or
        // not at all).
        engine::Info info;
        if (c) info.frameFormat = c->frameFormat;
        return s.driver.addListWriteVar(c ? &info : nullptr, shell::varOf(*var), mode, nullptr);
    });
}

qint32 AddListOnceReadVar(PlcVar* var, qint32 mode) {
    if (!var) return 0;
    return guarded<qint32>(0, [&] {
        Shell& s = instance();
        const ComInfo* c = s.object.comInfo;
        engine::Info info;
        if (c) {
            info.addressedMode = c->addressedMode;
            info.defaultStation = c->defaultStation;
        }
        engine::Var v = shell::varOf(*var);
        if (mode != kavrel::appendUnchecked) v.address = shell::addressFromText(var->addressText);
        bool rewritten = false;
        const qint32 r = s.driver.addListOnceReadVar(c ? &info : nullptr, v, mode, nullptr, &rewritten);
        if (rewritten) {
            var->address = v.address;
            var->count = v.count;
            var->station = v.station;
            var->extParam1 = v.extParam1;
            var->extParam2 = v.extParam2;
        }
        return r;
    });
}

qint32 ReCreatReadVarList(QList<ReadItem*>* items) {
    return guarded<qint32>(0, [&] { return reCreatReadVarList(instance(), items); });
}

qint32 GetRegisterData(void*, qint32 area, QString* addressText, qint32 station, QByteArray* out, qint32 count) {
    if (!out) return 0;
    return guarded<qint32>(0, [&] {
        Shell& s = instance();
        const ComInfo* c = s.object.comInfo;
        engine::Info info;
        if (c) info.addressedMode = c->addressedMode;
        const qint32 start = addressText ? shell::addressFromText(*addressText) : 0;
        // The caller's buffer is reused: it is resized and then every byte of it written.
        return s.driver.getRegisterData(c ? &info : nullptr, area, start, station, count, [out](std::size_t n) {
            if (n == 0) {
                out->clear();
                return static_cast<std::uint8_t*>(nullptr);
            }
            out->resize(int(n));
            return reinterpret_cast<std::uint8_t*>(out->data());
        });
    });
}

qint32 SetRegisterData(QString* label, qint32 area, QString* addressText, qint32 station, QByteArray* values,
                       qint32 count, qint32 varId, qint32 groupId) {
    // No values is not an empty list of values: it would write zeros the host never gave.
    if (!values) return 0;
    return guarded<qint32>(0, [&] {
        Shell& s = instance();
        const ComInfo* c = s.object.comInfo;
        if (!c) return 0;
        const engine::Info info = shell::settingsOf(*c);
        const QString text = addressText ? *addressText : QString();
        engine::Var v;
        v.varId = varId;
        v.groupId = groupId;
        v.area = area;
        v.station = station;
        v.note = shell::noteOf(label ? *label : QString(), text);
        return s.driver.setRegisterData(&info, v, shell::addressFromText(text), viewOf(*values), count, nullptr);
    });
}

}  // extern "C"
