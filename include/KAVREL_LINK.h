// KAVREL_LINK: a sans-I/O communication driver for programmable logic controllers.
//
// The host owns the link and the timing. Each turn of its exchange loop it calls
// ComCommunication() for the next request frame, transmits PendingFrame::frameBytes,
// and hands whatever came back (nothing, after its own time-out) to DataCom(), which
// returns the result record. Values are read from and written to the library's local
// register image with GetRegisterData() and SetRegisterData().
//
// Set-up, in this order:
//   1. fill a ComInfo (the fields under "Set before the first exchange" below: a
//      value-initialised record polls nothing) and register it with SetComInfo();
//   2. register a HostCallback with RegistCallBackFuncIntf() when one-shot reads are used;
//   3. hand over the cyclic reads with ReCreatReadVarList() (or AddListReadVar());
//   4. run the exchange loop.
// Until a ComInfo is registered, every entry point that needs one refuses (see each).
//
// Results. Nothing throws across the boundary, nothing aborts and nothing is logged. An
// integer result is a list length, 1, or 0 for a refused request; a refusal changes
// nothing unless its comment says otherwise. A count above kavrel::maxCount is refused.
//
// Threads. The library starts no thread; every call runs on the caller's thread.
//   - The exchange-loop thread: ComCommunication(), DataCom(), and the set-up calls
//     SetComInfo(), RegistCallBackFuncIntf(), FlashLocalRegister(), AddListReadVar() and
//     ReCreatReadVarList(), none of which may run while another of them runs.
//   - Any thread, at any time, for queuing: AddListWriteVar(), AddListOnceReadVar(), and
//     SetRegisterData() with ComInfo::writeMode 2 (the queues have locks of their own).
//   - Any thread, also while the loop runs (a user-interface thread), for the local image:
//     GetRegisterData() and SetRegisterData() with any other writeMode (the image has a
//     lock of its own).
//   - Any thread: PLCAddressChangeIntef() and QueryFinishFlag(), which touch no state.
//
// The records below cross the library boundary by address; their layout is part of the
// interface, and it depends on the Qt that host and library share. Qt 5 Core, the reference:
// QString, QByteArray, QList and QMutex are one pointer each. Qt 6 Core: QString, QByteArray
// and QList are three words and QMutex one. The library therefore comes in two variants,
// libKAVREL_LINK.so for Qt 5 hosts and libKAVREL_LINK-qt6.so for Qt 6 hosts (installed side
// by side, headers of the Qt 6 variant in include/KAVREL_LINK-qt6/); a host loads the one of
// its own Qt, by the name KAVREL_LINK_LIBRARY below, and never the other. Either way the
// addresses the library hands out (ComCommunication()'s frame, DataCom()'s result) are of
// records that it keeps in place, in no list that moves them.
#ifndef KAVREL_LINK_H
#define KAVREL_LINK_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include "kavrel_protocol.h"

#if defined(KAVREL_LINK_BUILD)
#define KAVREL_LINK_EXPORT Q_DECL_EXPORT
#else
#define KAVREL_LINK_EXPORT Q_DECL_IMPORT
#endif

// The numbers of the interface (result codes, settings values, area rules, limits) are in
// kavrel_protocol.h, beside this header: standard C++ only, shared by every part of the system.

// The variable descriptor: what to read or write, on which station, with which values.
// The queues hold copies of it, and DataCom() returns one as its result record.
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
// afresh on every call, so a change applies from the next call. It keeps its own counters
// and flags in failCount, resetWordA, repliesNeeded, replyCount, resetWordB and cycleDone;
// of the other fields it reads those below, and no hostField. The host may keep further
// fields after these nineteen.
//
// Set before the first exchange:
//   maxRequestWords  words per cyclic read request and per queued write (bit requests:
//                    eight times as many bits); 29 fills a reply's 58 data bytes. Below 1,
//                    ReCreatReadVarList() builds no cyclic reads and SetRegisterData()
//                    refuses a queued write to areas 10 to 17.
//   retryLimit       failed exchanges of a request answered with a retry (result 0) before
//                    it is given up with a failure code; 0 gives it up at the first failure.
//   frameFormat      kavrel::FrameFormat; 0 is block frames.
//   addressedMode    kavrel::RegisterModel; 0 is the fixed image of one controller.
//   defaultStation   the station of every request in the fixed model.
//   writeMode        kavrel::writeModeQueued (2) sends SetRegisterData()'s values to the
//                    controller; 0, or any other value, writes the local image only.
//   replyCheckKind   a request whose PlcVar::devKind equals it gets the same-kind reply
//                    check and its one-shot groups reported; the requests that the library
//                    makes (rebuild, SetRegisterData()) carry it. 0 matches devKind 0.
//   callbackTag      the first argument of every HostCallback call.
// failCount is not cleared by a good reply (a host that counts retries per request clears
// it); cycleDone is 0 after a failed exchange and after a rebuild.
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

// One variable of the host's cyclic read list, for ReCreatReadVarList(). An item with a
// negative address, a negative count or a count above kavrel::maxCount is left out.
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

// Reports the end of a group of one-shot reads (the requests of one varId and groupId) whose
// devKind equals ComInfo::replyCheckKind: (ComInfo::callbackTag, varId, groupId,
// kavrel::GroupOutcome). Called on the exchange-loop thread, at most once per DataCom() or
// ComCommunication() call, last and with no lock of the library held: it may queue more
// one-shot reads and writes.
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
// exported function works on that instance, and an instance that a host constructs is used
// by none. The members are public because the layout is part of the interface; a host
// reads nothing here directly.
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

// The entry points. Each comment says what the call does, what it returns, and from which
// thread it may be called (see "Threads" at the top).
extern "C" {

// Registers the host's settings record and sets its resetWordA and resetWordB to 0; null
// unregisters it. The host keeps the record alive while the library may use it.
// Exchange-loop thread.
KAVREL_LINK_EXPORT void SetComInfo(ComInfo* info);

// Registers the HostCallback (null: groups are not reported). `word` is kept and not used:
// every call passes ComInfo::callbackTag. Exchange-loop thread, before one-shot reads are
// queued.
KAVREL_LINK_EXPORT void RegistCallBackFuncIntf(HostCallback cb, qint32 word);

// Stores the three values; nothing reads them. Exchange-loop thread.
KAVREL_LINK_EXPORT void FlashLocalRegister(qint32 a, qint32 b, qint32 c);

// The address text as every entry point reads it: base 10, C locale, a leading sign
// allowed; a text that is empty, not a number or outside the 32-bit range gives 0 (so "0"
// and "abc" both give 0). `ignored` is not read. Any thread.
KAVREL_LINK_EXPORT qint32 PLCAddressChangeIntef(qint32 ignored, const QString& text);

// Returns 1, always. Any thread.
KAVREL_LINK_EXPORT qint32 QueryFinishFlag();

// The request to transmit: the unanswered one again while there is one; else one built
// from the head of writeList, then onceReadList, then readList (at most five writes and
// five one-shot reads in a row before a cyclic read). The frame stays valid and unchanged
// until the next DataCom(); the host must not change it. Returns null with no ComInfo, when
// every queue is empty (cycleDone is then set to 1), and when the head request cannot be
// expressed in the frame format (a block read of an area outside 0 to 17, a block write to
// an area other than 1 and 10 to 17, a descriptor write of more than 233 bytes): a write or
// one-shot read is then dropped, a cyclic read moved to the back, and a one-shot group so
// ended is reported as given up. Exchange-loop thread.
KAVREL_LINK_EXPORT PendingFrame* ComCommunication();

// Judges the reply (`length` bytes of `reply`; 0 or a null reply: nothing arrived) against
// the request that ComCommunication() returned, and returns the result record: `status`
// holds a kavrel::ResultCode, the other fields the request. A good reply to a read is
// decoded into the image, and the request leaves its queue (a cyclic read goes to the
// back). After a failure the request is built again on its next turn (status 0) until
// failCount exceeds retryLimit; it is then given up with a failure code, and the queued
// writes and one-shot reads are dropped (those of its station in the addressed model, all
// of them in the fixed model). With no ComInfo, or no request awaiting its reply, it
// changes nothing but status, which is 1. Always the same address; the next call
// overwrites the record. Exchange-loop thread.
// It judges the length, the checksum and the result code, not whether the reply answers
// this request: a late reply to the request before passes as this one's, and its values go
// where this request's belong. Hand over only a reply that echoes the request, checked
// with kavrel::replyEchoes() (kavrel_protocol.h), and keep waiting after one that does not.
KAVREL_LINK_EXPORT PlcVar* DataCom(const QByteArray* reply, qint32 length);

// Appends a copy of *var to the cyclic reads, unchecked; needs no ComInfo. Returns the
// number of cyclic reads; 0 for a null var. Exchange-loop thread.
KAVREL_LINK_EXPORT qint32 AddListReadVar(PlcVar* var);

// Queues a copy of *var as a write; needs no ComInfo. kavrel::appendUnchecked appends it.
// Any other mode: the latest value wins, so a queued write to the same station, area,
// address and count behind the head takes the new record in its place; otherwise it is
// appended, or dropped when kavrel::maxQueuedRequests writes are queued. The head, which
// may be on the wire, is never changed. Returns the number of queued writes; 0 for a null
// var. Any thread.
KAVREL_LINK_EXPORT qint32 AddListWriteVar(PlcVar* var, qint32 mode);

// Queues a one-shot read. kavrel::appendUnchecked appends *var as it is and needs no
// ComInfo. Any other mode splits it into requests of one bit or word (in the addressed
// model one byte of bits) from the address of var->addressText, leaving out those already
// queued and stopping at kavrel::maxQueuedRequests, then rewrites *var: address the last
// bit or word, count 1, extParam1 and extParam2 0, and station ComInfo::defaultStation in
// the fixed model; a count of 0 or less queues nothing. Returns the number of queued
// one-shot reads; 0, changing nothing, for a null var and, in the checking path, with no
// ComInfo, a negative address or a count above kavrel::maxCount. Any thread.
KAVREL_LINK_EXPORT qint32 AddListOnceReadVar(PlcVar* var, qint32 mode);

// Replaces the cyclic reads with requests built from the host's items: grouped by area
// (and station, in the addressed model), sorted by address and merged into requests of at
// most ComInfo::maxRequestWords words. Returns the number of cyclic reads in the addressed
// model, and 0 in the fixed model, always: there 0 is no failure. Also 0, with no cyclic
// reads left, for null or empty items or a maxRequestWords below 1. With no ComInfo:
// 0, and the cyclic reads are kept. Sets cycleDone to 0 when items is not empty.
// Exchange-loop thread.
KAVREL_LINK_EXPORT qint32 ReCreatReadVarList(QList<ReadItem*>* items);

// Reads `count` bits (areas 0 and 1: one byte each, 1 or 0) or words (two bytes each, in
// stored order) of the local image, from the address of *addressText, into *out, which is
// cleared first. `station` counts in the addressed model only, where reading creates the
// cells; in the fixed image a bit or word outside its area reads as 0. Returns 1, with out
// empty for a count of 0 or less or a fixed-model area outside 0 to 17. Refuses with 0: a
// null out; no ComInfo or a count above kavrel::maxCount (out empty); a negative address
// (out holds 2 x count zero bytes). `reserved` is not read. Any thread, also while the
// exchange loop runs.
KAVREL_LINK_EXPORT qint32 GetRegisterData(void* reserved, qint32 area, QString* addressText,
                                          qint32 station, QByteArray* out, qint32 count);

// Writes `count` bits or words from *values, at the address of *addressText. With
// ComInfo::writeMode 2 they are queued for the controller through the checking path of
// AddListWriteVar() (area 1: one request per bit; areas 10 to 17: requests of
// maxRequestWords words; bytes missing from values are sent as 0), and the image takes them
// when each request is built; returns the number of queued writes, or 0 and nothing queued
// for another area, a count of 0 or less, or a maxRequestWords below 1. With any other
// writeMode they go into the local image only (bits and words outside a fixed-model area,
// or past the end of values, are skipped); returns 1. Refuses with 0, changing nothing: a
// null values (no values is not a list of zeros), no ComInfo, a negative address, a count
// above kavrel::maxCount. label, varId and groupId are copied into the requests; station
// counts in the addressed model (the fixed model uses ComInfo::defaultStation). Any thread;
// the local path also while the exchange loop runs.
KAVREL_LINK_EXPORT qint32 SetRegisterData(QString* label, qint32 area, QString* addressText,
                                          qint32 station, QByteArray* values, qint32 count,
                                          qint32 varId, qint32 groupId);
}

// The name a host loads the library by: that of the variant built for the host's own Qt,
// libKAVREL_LINK.so on Qt 5 and libKAVREL_LINK-qt6.so on Qt 6.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#define KAVREL_LINK_LIBRARY "KAVREL_LINK-qt6"
#else
#define KAVREL_LINK_LIBRARY "KAVREL_LINK"
#endif

// Types of the exported functions, for hosts that resolve them by name:
//   QLibrary lib(QStringLiteral(KAVREL_LINK_LIBRARY));  // libKAVREL_LINK.so on Qt 5
//   auto setComInfo = reinterpret_cast<SetComInfoFn>(lib.resolve("SetComInfo"));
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

// The record layouts are fixed by the interface for each Qt; check them where the layout is
// known.
#if (defined(__x86_64__) || defined(_M_X64)) && QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <cstddef>
static_assert(sizeof(PlcVar) == 120, "PlcVar layout");
static_assert(offsetof(PlcVar, status) == 20 && offsetof(PlcVar, label) == 24 &&
                  offsetof(PlcVar, addressText) == 48 && offsetof(PlcVar, area) == 72 &&
                  offsetof(PlcVar, extParam2) == 92 && offsetof(PlcVar, data) == 96,
              "PlcVar layout");
static_assert(sizeof(ComInfo) == 76 && offsetof(ComInfo, maxRequestWords) == 16 &&
                  offsetof(ComInfo, frameFormat) == 56 && offsetof(ComInfo, callbackTag) == 72,
              "ComInfo layout");
static_assert(sizeof(PendingFrame) == 176 && offsetof(PendingFrame, frameLength) == 24 &&
                  offsetof(PendingFrame, replyDataLength) == 36 &&
                  offsetof(PendingFrame, sourceVar) == 40 &&
                  offsetof(PendingFrame, reserved1) == 160,
              "PendingFrame layout");
static_assert(sizeof(ReadItem) == 64 && offsetof(ReadItem, area) == 1 &&
                  offsetof(ReadItem, station) == 2 && offsetof(ReadItem, addressText) == 8 &&
                  offsetof(ReadItem, label) == 32 && offsetof(ReadItem, count) == 56,
              "ReadItem layout");
static_assert(sizeof(RegisterCell) == 40 && offsetof(RegisterCell, bytes) == 16,
              "RegisterCell layout");
static_assert(sizeof(RegisterImage) == 3400, "RegisterImage layout");
static_assert(sizeof(KAVREL_LINK) == 3736, "KAVREL_LINK layout");
#elif defined(__x86_64__) || defined(_M_X64)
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
