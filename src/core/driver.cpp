/*
 * Holds the one static driver and the exported functions that set it up. The setters write
 * straight into it without taking a lock, and later calls read what they left there.
 */
#include "core/driver.h"

#include "core/boundary.h"

#include <cstring>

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
    // Every area of the fixed image starts out as zeros.
    std::memset(&registerImage, 0, sizeof registerImage);
}

namespace kavrel {

namespace {
// Constructed by the static initialisation of the library when it is loaded and
// destroyed when it is unloaded.
Driver instance;
}  // namespace

Driver& theDriver() { return instance; }

qint32 addressFromText(const QString& text) {
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    // "12" gives 12 and "D12" gives 0, which a caller cannot tell from a real "0". "-3" stays -3,
    // so callers test for a negative start themselves.
    return ok ? value : 0;
}

}  // namespace kavrel

using kavrel::theDriver;

extern "C" {

// Keeps the pointer, not a copy: the host's object must outlive its use by later reads and writes.
// Null detaches it, after which getRegisterData() and setRegisterData() return 0.
void SetComInfo(ComInfo* info) {
    KAVREL_LINK& link = theDriver().link;
    link.comInfo = info;
    if (info) {
        info->resetWordB = 0;
        info->resetWordA = 0;
    }
}

void RegistCallBackFuncIntf(HostCallback cb, qint32 word) {
    KAVREL_LINK& link = theDriver().link;
    link.callback = cb;
    link.callbackWord = word;
}

void FlashLocalRegister(qint32 a, qint32 b, qint32 c) {
    qint32* values = theDriver().extra.flashValues;
    values[0] = a;
    values[1] = b;
    values[2] = c;
}

qint32 PLCAddressChangeIntef(qint32, const QString& text) {
    return kavrel::guarded<qint32>(0, [&] { return kavrel::addressFromText(text); });
}

qint32 QueryFinishFlag() { return 1; }

}  // extern "C"
