// KAVREL_LINK: a sans-I/O communication driver for programmable logic controllers.
//
// The host owns the link and the timing. Each turn of its exchange loop it calls
// ComCommunication() for the next request frame, transmits PendingFrame::frameBytes,
// and hands whatever came back (nothing, after its own time-out) to DataCom(), which
// returns the result record. Values are read from and written to the library's local
// register image with GetRegisterData() and SetRegisterData().
//
// The records below cross the library boundary by address; their layout is part of the
// interface (Qt 5 Core, where QString, QByteArray, QList and QMutex are one pointer each).
#ifndef KAVREL_LINK_H
#define KAVREL_LINK_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

#if defined(KAVREL_LINK_BUILD)
#define KAVREL_LINK_EXPORT Q_DECL_EXPORT
#else
#define KAVREL_LINK_EXPORT Q_DECL_IMPORT
#endif

// The numbers of the interface, named once. They cost nothing at run time and change no
// record layout.
namespace kavrel {

// Result codes that DataCom() leaves in PlcVar::status.
enum ResultCode : qint32 {
    resultRetried = 0,         // the exchange failed; the request goes out again
    resultGood = 1,            // good reply
    resultAcknowledged = 100,  // good reply taken as an acknowledgement, not decoded
    // A request given up gets the base of its band plus an offset: its varId when that
    // lies from 0 to 11, else 0. The first three bands come from the check for a request
    // whose devKind equals ComInfo::replyCheckKind ("same kind"), the last three from the
    // check for the other kind.
    resultSameFrameBad = 11,       // checksum wrong, reply too short, or neither read nor write
    resultSameNoReply = 41,        // nothing arrived
    resultSameWrongLength = 71,    // a reply of another length than expected
    resultOtherFrameBad = 111,
    resultOtherNoReply = 141,
    resultOtherWrongLength = 171,
};
constexpr qint32 resultBandWidth = 12;  // codes base .. base + 11
constexpr qint32 resultMaxOffset = 11;  // the largest varId that shifts a failure code

// True for the two codes that mean a good reply.
constexpr bool isGoodResult(qint32 code) {
    return code == resultGood || code == resultAcknowledged;
}
// The base of the failure band that holds `code` (11, 41, 71, 111, 141, 171), or 0 when the
// code is no failure code.
constexpr qint32 resultBand(qint32 code) {
    for (qint32 base : {resultSameFrameBad, resultSameNoReply, resultSameWrongLength,
                        resultOtherFrameBad, resultOtherNoReply, resultOtherWrongLength})
        if (code >= base && code < base + resultBandWidth) return base;
    return 0;
}
// The failure code of `band` for a request with `varId`.
constexpr qint32 failureCode(qint32 band, qint32 varId) {
    return band + (quint32(varId) <= quint32(resultMaxOffset) ? varId : 0);
}

// ComInfo::frameFormat: 0 block frames, any other value descriptor frames.
enum FrameFormat : qint32 { frameFormatBlock = 0, frameFormatDescriptor = 1 };
// ComInfo::addressedMode: 0 the fixed image of one controller, any other value cells keyed
// by station, area and address.
enum RegisterModel : qint32 { modelFixed = 0, modelAddressed = 1 };
// ComInfo::writeMode 2: SetRegisterData() queues writes for the controller; any other
// value writes the local image only.
constexpr qint32 writeModeQueued = 2;
constexpr qint32 writeModeLocal = 0;
// PlcVar::accessKind.
enum AccessKind : qint32 { accessRead = 0, accessWrite = 1 };
// The mode argument of AddListWriteVar() and AddListOnceReadVar(): 1 appends the record
// unchanged, with no duplicate search and no limit; any other value checks.
constexpr qint32 appendUnchecked = 1;
constexpr qint32 appendChecked = 0;
// The outcome argument of a HostCallback call.
enum GroupOutcome : qint32 { groupAnswered = 1, groupGivenUp = 2 };

// Register areas. 0 and 1 hold bits, 2 to 17 words; in the addressed model every number
// other than 0 and 1 is a word area. The host may write area 1 and areas 10 to 17 to the
// controller (writeMode 2); every area can be written locally.
constexpr qint32 areaCount = 18;
constexpr qint32 bitAreaBits = 800;     // bits of areas 0 and 1 in the fixed image
constexpr qint32 wordAreaWords = 100;   // words of areas 2 to 17 in the fixed image
constexpr bool isBitArea(qint32 area) { return quint32(area) <= 1; }
constexpr bool isWritableArea(qint32 area) { return area == 1 || (area >= 10 && area <= 17); }
constexpr bool isFixedArea(qint32 area) { return quint32(area) < quint32(areaCount); }

// Limits.
constexpr qint32 maxQueuedRequests = 1024;  // write and one-shot queues, checking path
constexpr qint32 maxCount = 65535;          // larger counts are refused
constexpr qint32 replyLength = 64;          // every reply, to every request
constexpr qint32 blockSliceBytes = 58;      // block frames carry bytes 0..57 of an area

}  // namespace kavrel

// The variable descriptor: what to read or write, on which station, with which values.
struct PlcVar {
    qint32 varId = 0;       // host's key; with groupId names a one-shot read group
    qint32 groupId = 0;     // second key
    qint32 accessKind = 0;  // 0 read, 1 write; anything else makes every reply bad
    qint32 hostTagA = 0;    // carried, never interpreted
    qint32 devKind = 0;     // compared with ComInfo::replyCheckKind to pick the reply check
    qint32 status = 0;      // in the result record: the result code of the last exchange
    QString label;          // host's name, carried
    QString addressText;    // start address as base-10 text
    qint32 area = 0;        // 0 and 1 bit areas, 2 to 17 word areas
    qint32 address = 0;     // bit number (bit area) or word number (word area)
    qint32 station = 0;     // controller station
    qint32 count = 0;       // bits or words
    qint32 extParam1 = 0;   // sent in descriptor frames; -1 asks for decoding under the other-kind check
    qint32 extParam2 = 0;   // sent in descriptor frames
    QByteArray data;        // one byte per bit (1 sets), two bytes per word in stored order
};

// The host's settings and status record. The library keeps only its address and reads it
// afresh on every call; it writes failCount, resetWordA, repliesNeeded, replyCount,
// resetWordB and cycleDone. The host may keep further fields after these nineteen.
struct ComInfo {
    qint32 hostField1 = 0;
    qint32 hostField2 = 0;
    qint32 hostField3 = 0;
    qint32 hostField4 = 0;
    qint32 maxRequestWords = 0;  // words per cyclic read request or queued write chunk
    qint32 hostField6 = 0;
    qint32 defaultStation = 0;   // station used when addressedMode is 0
    qint32 retryLimit = 0;       // failed exchanges answered with a retry
    qint32 failCount = 0;        // library: failures since a request was last given up
    qint32 addressedMode = 0;    // 0 fixed register image, else cells keyed by station
    qint32 resetWordA = 0;       // library: cleared by SetComInfo
    qint32 repliesNeeded = 0;    // library: good replies that complete the current request
    qint32 replyCount = 0;       // library: good replies received for the current request
    qint32 resetWordB = 0;       // library: cleared by SetComInfo
    qint32 frameFormat = 0;      // 0 block frames, else descriptor frames
    qint32 replyCheckKind = 0;   // compared with PlcVar::devKind
    qint32 writeMode = 0;        // 2: SetRegisterData queues writes; else writes locally
    qint32 cycleDone = 0;        // library: 1 after a completed request or an idle turn
    qint32 callbackTag = 0;      // first argument of every HostCallback call
};

// A request built and not yet answered. ComCommunication() returns the first one; the
// address stays valid, and the record unchanged, until the next DataCom() call.
struct PendingFrame {
    QByteArray frameBytes;          // bytes to transmit, checksum included
    qint32 frameLength = 0;         // size of frameBytes
    qint32 expectedReplyLength = 0; // -1 accepts any length
    qint32 replyDataOffset = 0;     // index of the first payload byte of the reply
    qint32 replyDataLength = 0;     // payload bytes in the reply
    PlcVar sourceVar;               // the request as it stood when its frame was finished
    qint32 reserved1 = 0;
    qint32 reserved2 = 0;
    qint32 reserved3 = 0;
};

// One variable of the host's cyclic read list, for ReCreatReadVarList().
struct ReadItem {
    quint8 hostByte0 = 0;   // not read
    quint8 area = 0;
    quint8 station = 0;     // read in the addressed model only
    quint8 hostByte3 = 0;   // not read
    qint32 hostWord = 0;    // not read
    QString addressText;    // start address as base-10 text
    QString label;          // copied into the requests
    qint32 count = 0;       // bits (areas 0 and 1) or words
};

// Reports the end of a group of one-shot reads:
// (ComInfo::callbackTag, varId, groupId, outcome 1 answered / 2 given up).
typedef void (*HostCallback)(qint32 tag, qint32 varId, qint32 groupId, qint32 outcome);

// A cell of the addressed register model, keyed by station, area and address.
struct RegisterCell {
    qint32 station = 0;
    qint32 area = 0;
    qint32 address = 0;  // word address, or the first bit of a group of eight
    QByteArray bytes;
};

// The fixed register image: two bit areas of 800 bits, sixteen word areas of 100 words,
// one after another in area order.
struct RegisterImage {
    enum { BitAreaBytes = 100, WordAreaBytes = 200, BitAreas = 2, WordAreas = 16 };
    quint8 bitAreas[BitAreas][BitAreaBytes];
    quint8 wordAreas[WordAreas][WordAreaBytes];
};

// The driver state. The library constructs its one instance when it is loaded; every
// exported function works on that instance. The members are public because the layout
// is part of the interface; a host reads nothing here directly.
class KAVREL_LINK {
public:
    KAVREL_LINK_EXPORT KAVREL_LINK();

    ComInfo* comInfo;
    QList<PlcVar> readList;
    QList<PlcVar> writeList;
    QList<PlcVar> onceReadList;
    QList<PlcVar> spareList;
    QList<PendingFrame> pendingList;
    QList<RegisterCell> cellTable;
    HostCallback callback;
    qint32 callbackWord;
    QMutex writeLock;
    QMutex onceReadLock;
    QMutex spareLock;
    PlcVar resultVar;
    qint32 lastSource;
    qint32 writeRun;
    qint32 onceReadRun;
    qint32 readPassCount;
    quint8 lastFailed;
    quint8 spareFlag;
    qint32 frameSeq;
    RegisterImage registerImage;

private:
    Q_DISABLE_COPY(KAVREL_LINK)
};

extern "C" {
KAVREL_LINK_EXPORT void SetComInfo(ComInfo* info);
KAVREL_LINK_EXPORT void RegistCallBackFuncIntf(HostCallback cb, qint32 word);
KAVREL_LINK_EXPORT void FlashLocalRegister(qint32 a, qint32 b, qint32 c);
KAVREL_LINK_EXPORT qint32 PLCAddressChangeIntef(qint32 ignored, const QString& text);
KAVREL_LINK_EXPORT qint32 QueryFinishFlag();
KAVREL_LINK_EXPORT PendingFrame* ComCommunication();
KAVREL_LINK_EXPORT PlcVar* DataCom(const QByteArray* reply, qint32 length);
KAVREL_LINK_EXPORT qint32 AddListReadVar(PlcVar* var);
KAVREL_LINK_EXPORT qint32 AddListWriteVar(PlcVar* var, qint32 mode);
KAVREL_LINK_EXPORT qint32 AddListOnceReadVar(PlcVar* var, qint32 mode);
KAVREL_LINK_EXPORT qint32 ReCreatReadVarList(QList<ReadItem*>* items);
KAVREL_LINK_EXPORT qint32 GetRegisterData(void* reserved, qint32 area, QString* addressText,
                                          qint32 station, QByteArray* out, qint32 count);
KAVREL_LINK_EXPORT qint32 SetRegisterData(QString* label, qint32 area, QString* addressText,
                                          qint32 station, QByteArray* values, qint32 count,
                                          qint32 varId, qint32 groupId);
}

// Types of the exported functions, for hosts that resolve them by name (QLibrary, dlsym).
typedef void (*SetComInfoFn)(ComInfo*);
typedef void (*RegistCallBackFuncIntfFn)(HostCallback, qint32);
typedef void (*FlashLocalRegisterFn)(qint32, qint32, qint32);
typedef qint32 (*PLCAddressChangeIntefFn)(qint32, const QString&);
typedef qint32 (*QueryFinishFlagFn)();
typedef PendingFrame* (*ComCommunicationFn)();
typedef PlcVar* (*DataComFn)(const QByteArray*, qint32);
typedef qint32 (*AddListReadVarFn)(PlcVar*);
typedef qint32 (*AddListWriteVarFn)(PlcVar*, qint32);
typedef qint32 (*AddListOnceReadVarFn)(PlcVar*, qint32);
typedef qint32 (*ReCreatReadVarListFn)(QList<ReadItem*>*);
typedef qint32 (*GetRegisterDataFn)(void*, qint32, QString*, qint32, QByteArray*, qint32);
typedef qint32 (*SetRegisterDataFn)(QString*, qint32, QString*, qint32, QByteArray*, qint32,
                                    qint32, qint32);

// The record layouts are fixed by the interface; check them where the layout is known.
#if defined(__x86_64__) || defined(_M_X64)
#include <cstddef>
static_assert(sizeof(PlcVar) == 72, "PlcVar layout");
static_assert(offsetof(PlcVar, status) == 20 && offsetof(PlcVar, label) == 24 &&
                  offsetof(PlcVar, addressText) == 32 && offsetof(PlcVar, area) == 40 &&
                  offsetof(PlcVar, extParam2) == 60 && offsetof(PlcVar, data) == 64,
              "PlcVar layout");
static_assert(sizeof(ComInfo) == 76 && offsetof(ComInfo, maxRequestWords) == 16 &&
                  offsetof(ComInfo, frameFormat) == 56 && offsetof(ComInfo, callbackTag) == 72,
              "ComInfo layout");
static_assert(sizeof(PendingFrame) == 112 && offsetof(PendingFrame, frameLength) == 8 &&
                  offsetof(PendingFrame, replyDataLength) == 20 &&
                  offsetof(PendingFrame, sourceVar) == 24 &&
                  offsetof(PendingFrame, reserved1) == 96,
              "PendingFrame layout");
static_assert(sizeof(ReadItem) == 32 && offsetof(ReadItem, area) == 1 &&
                  offsetof(ReadItem, station) == 2 && offsetof(ReadItem, addressText) == 8 &&
                  offsetof(ReadItem, label) == 16 && offsetof(ReadItem, count) == 24,
              "ReadItem layout");
static_assert(sizeof(RegisterCell) == 24 && offsetof(RegisterCell, bytes) == 16,
              "RegisterCell layout");
static_assert(sizeof(RegisterImage) == 3400, "RegisterImage layout");
static_assert(sizeof(KAVREL_LINK) == 3592, "KAVREL_LINK layout");
#endif

#endif  // KAVREL_LINK_H
