// The test host: loads the built library as a host application does, registers its
// settings record and a callback that records the ends of one-shot groups, and runs the
// exchange loop against the peer (the simulator's core).
#ifndef KAVREL_TESTS_HOST_H
#define KAVREL_TESTS_HOST_H

#include "support/frames.h"
#include "support/library.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace testhost {

// One call of the host callback.
struct GroupCall {
    qint32 tag, varId, groupId, outcome;
    bool operator==(const GroupCall& o) const {
        return tag == o.tag && varId == o.varId && groupId == o.groupId && outcome == o.outcome;
    }
};
inline std::ostream& operator<<(std::ostream& os, const GroupCall& c) {
    return os << "(" << c.tag << ", " << c.varId << ", " << c.groupId << ", " << c.outcome << ")";
}

// The calls the callback received since the host was made, and a hook run inside it after
// each call is recorded (it may replace itself). The callback is a plain function, so these
// live beside it.
inline std::vector<GroupCall>& groupCalls() {
    static std::vector<GroupCall> calls;
    return calls;
}
inline std::function<void()>& onGroup() {
    static std::function<void()> hook;
    return hook;
}
inline void recordGroup(qint32 tag, qint32 varId, qint32 groupId, qint32 outcome) {
    groupCalls().push_back({tag, varId, groupId, outcome});
    const std::function<void()> hook = onGroup();  // a copy, so that it may replace itself
    if (hook) hook();
}

// The one comparison of two records, field by field.
inline void expectSameRecord(const PlcVar& got, const PlcVar& want) {
    EXPECT_EQ(got.varId, want.varId);
    EXPECT_EQ(got.groupId, want.groupId);
    EXPECT_EQ(got.accessKind, want.accessKind);
    EXPECT_EQ(got.hostTagA, want.hostTagA);
    EXPECT_EQ(got.devKind, want.devKind);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.label.toStdString(), want.label.toStdString());
    EXPECT_EQ(got.addressText.toStdString(), want.addressText.toStdString());
    EXPECT_EQ(got.area, want.area);
    EXPECT_EQ(got.address, want.address);
    EXPECT_EQ(got.station, want.station);
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.extParam1, want.extParam1);
    EXPECT_EQ(got.extParam2, want.extParam2);
    EXPECT_EQ(hex(got.data), hex(want.data));
}

// One turn of the exchange loop: the next request, the answer, DataCom.
struct Turn {
    bool sent = false;  // a frame was handed out
    QByteArray frame;
    PlcVar request;     // the pending frame's copy of the request
    int status = -1;    // the result code, after DataCom
    PlcVar result;      // the result record, after DataCom
};

// What one GetRegisterData call gave.
struct Read {
    qint32 result;
    std::string out;  // hex
};

class Host {
public:
    // `settings` becomes the host's record; `registered` false leaves SetComInfo uncalled.
    explicit Host(const ComInfo& settings = ComInfo(), bool registered = true) : info(settings) {
        groupCalls().clear();
        onGroup() = nullptr;
        // With nothing pending DataCom only sets the result's status to 1.
        state = driverOf(lib.DataCom(nullptr, 0));
        if (registered) lib.SetComInfo(&info);
        lib.RegistCallBackFuncIntf(&recordGroup, 0);
    }
    ~Host() { onGroup() = nullptr; }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Declared first so that it outlives the library, which keeps its address.
    ComInfo info;
    Library lib;
    Peer peer;
    // The driver object itself: DataCom returns the address of its result record, and the
    // class layout is part of the interface. Read only for what no call reports.
    KAVREL_LINK* state = nullptr;

    // --- The exchange loop ---

    // A turn answered by the peer.
    Turn turn() {
        return turnWith([this](const QByteArray& frame) { return peer.answer(frame); });
    }
    // A turn answered by `reply` whatever the request.
    Turn turnWith(const QByteArray& reply) {
        return turnWith([&reply](const QByteArray&) { return reply; });
    }
    Turn turnWith(const std::function<QByteArray(const QByteArray&)>& answer) {
        Turn t;
        PendingFrame* p = lib.ComCommunication();
        if (!p) return t;
        t.sent = true;
        t.frame = p->frameBytes;
        t.request = p->sourceVar;
        const QByteArray r = answer(p->frameBytes);
        const PlcVar* result = lib.DataCom(&r, r.size());
        t.result = *result;
        t.status = result->status;
        return t;
    }

    // Labels of the requests handed out in `turns` turns, "." for a turn that had none.
    std::string trace(int turns) {
        std::string out;
        for (int i = 0; i < turns; ++i) {
            const Turn t = turn();
            if (!out.empty()) out += ' ';
            out += t.sent ? t.request.label.toStdString() : ".";
        }
        return out;
    }

    // Every request handed out until two calls in a row hand out none, answered by the peer
    // or, when given, by `reply`.
    std::vector<Turn> drain(const QByteArray* reply = nullptr) {
        std::vector<Turn> out;
        for (int idle = 0, n = 0; idle < 2 && n < 10000; ++n) {
            Turn t = reply ? turnWith(*reply) : turn();
            idle = t.sent ? 0 : idle + 1;
            if (t.sent) out.push_back(t);
        }
        return out;
    }

    // Two idle turns in a row: no write, one-shot read or cyclic read is waiting.
    bool nothingQueued() {
        return lib.ComCommunication() == nullptr && lib.ComCommunication() == nullptr;
    }

    // DataCom with a good 64-byte reply carrying `payload`, or with a bad checksum.
    PlcVar* answer(const QByteArray& payload = QByteArray()) {
        const QByteArray r = reply(payload);
        return lib.DataCom(&r, r.size());
    }
    PlcVar* answerBadly() {
        const QByteArray r = Peer::spoil(reply(), Fault::badChecksum);
        return lib.DataCom(&r, r.size());
    }

    // --- Register access ---

    Read get(qint32 area, const char* address, qint32 count, qint32 station = 0) {
        QString text = QString::fromLatin1(address);
        QByteArray out("stale");
        const qint32 result = lib.GetRegisterData(nullptr, area, &text, station, &out, count);
        return {result, hex(out)};
    }
    QByteArray read(qint32 area, const char* address, qint32 count, qint32 station = 0) {
        QString text = QString::fromLatin1(address);
        QByteArray out;
        lib.GetRegisterData(nullptr, area, &text, station, &out, count);
        return out;
    }
    QByteArray read(qint32 area, qint32 address, qint32 count, qint32 station = 0) {
        return read(area, QString::number(address).toLatin1().constData(), count, station);
    }
    // Out of the fixed image whatever the host's model.
    QByteArray readFixed(qint32 area, qint32 address, qint32 count) {
        const qint32 mode = info.addressedMode;
        info.addressedMode = 0;
        QByteArray out = read(area, address, count);
        info.addressedMode = mode;
        return out;
    }

    qint32 set(qint32 area, const char* address, const QByteArray& values, qint32 count,
               qint32 station = 0, const char* label = "v", qint32 varId = 0, qint32 groupId = 0) {
        QString text = QString::fromLatin1(address);
        QString name = QString::fromLatin1(label);
        QByteArray v = values;
        return lib.SetRegisterData(&name, area, &text, station, &v, count, varId, groupId);
    }
    qint32 set(qint32 area, qint32 address, const QByteArray& values, qint32 count, qint32 station = 0) {
        return set(area, QByteArray::number(address).constData(), values, count, station);
    }
    // A local write whatever the host's write mode.
    void storeLocally(qint32 area, const char* address, const QByteArray& values, qint32 count,
                      qint32 station = 0) {
        const qint32 mode = info.writeMode;
        info.writeMode = 0;
        set(area, address, values, count, station, "local");
        info.writeMode = mode;
    }

private:
    static KAVREL_LINK* driverOf(PlcVar* result) {
        return reinterpret_cast<KAVREL_LINK*>(reinterpret_cast<char*>(result) -
                                              offsetof(KAVREL_LINK, resultVar));
    }
};

}  // namespace testhost

#endif
