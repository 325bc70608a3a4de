// Fuzz target: the reply path alone. The input sets up one request of a kind (a cyclic
// read, a one-shot read, a queued write, a write through SetRegisterData), in either frame
// format and register model, checked as the same or the other kind; then a few turns in
// which ComCommunication hands out the request and DataCom gets a reply of any bytes and any
// length: sealed as a controller seals it, sealed and then spoilt, cut short, arbitrary, or
// nothing; now and then the host moves the payload window of the pending frame.
//
// Checks after each reply: the status is the one the reply deserves, a good reply to a read
// reads back through GetRegisterData, and no call holds more memory than its reply asks for.
#include "support/host_checks.h"
#include "support/input.h"
#include "support/loaded_library.h"

#include <cstdint>

namespace {

using namespace fuzzhost;

enum Request { cyclicRead, onceRead, queuedWrite, setRegister, requestKinds };

// Turns of the loop in one input.
constexpr int maxTurns = 8;

void setUp(const testhost::Api& lib, ComInfo& info, Input& in) {
    info.frameFormat = in.flag() ? kavrel::frameFormatDescriptor : kavrel::frameFormatBlock;
    info.addressedMode = in.flag() ? kavrel::modelAddressed : kavrel::modelFixed;
    info.maxRequestWords = 1 + in.below(58);
    info.retryLimit = in.below(3);
    info.replyCheckKind = in.below(2);
    info.writeMode = kavrel::writeModeQueued;
    info.defaultStation = in.below(3);
    lib.SetComInfo(&info);

    PlcVar v;
    v.varId = in.below(14) - 1;
    v.devKind = in.below(2);  // equal to replyCheckKind or not: the same or the other check
    v.extParam1 = in.flag() ? -1 : 0;
    v.area = in.below(8) == 0 ? in.number() : in.below(19);
    v.address = in.below(4) == 0 ? in.number() : 8 * in.below(16);
    v.addressText = QString::number(v.address);
    v.station = in.below(3);
    v.count = 1 + in.below(64);
    v.data = in.bytes(120);
    switch (in.below(requestKinds)) {
    case cyclicRead: lib.AddListReadVar(&v); break;
    case onceRead: lib.AddListOnceReadVar(&v, kavrel::appendChecked); break;
    case queuedWrite:
        v.accessKind = kavrel::accessWrite;
        lib.AddListWriteVar(&v, kavrel::appendChecked);
        break;
    case setRegister: {
        QString label = QStringLiteral("w");
        const qint32 area = in.flag() ? 1 : 10 + in.below(8);
        lib.SetRegisterData(&label, area, &v.addressText, v.station, &v.data, v.count, v.varId, 0);
        break;
    }
    }
}

QByteArray replyFor(const PendingFrame& p, Input& in) {
    const QByteArray head = in.flag() ? p.frameBytes.left(4) : in.bytes(4);
    QByteArray sealed = sealedReply(head, in.bytes(58));
    switch (in.below(5)) {
    case 0: return sealed;
    case 1:
        sealed[in.below(64)] = char(in.byte());
        return sealed;
    case 2: return sealed.left(in.below(64));
    case 3: return in.bytes(300);
    default: return QByteArray();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    AllocMeter::reset();
    LoadedLibrary lib;
    ComInfo info;
    setUp(lib, info, in);
    for (int turn = 0; turn < maxTurns && !in.done(); ++turn) {
        PendingFrame* p = lib.ComCommunication();
        if (!p) continue;
        checkFreshFrame(*p, info.frameFormat != kavrel::frameFormatBlock);
        if (in.below(4) == 0) {
            p->replyDataOffset = in.flag() ? in.below(70) : in.number();
            p->replyDataLength = in.flag() ? in.below(300) : in.number();
        }
        const QByteArray reply = replyFor(*p, in);
        const qint32 length = in.below(8) == 0 ? in.number() : reply.size();
        answerPending(lib, info, *p, &reply, length);
    }
    return 0;
}
