// kavrel_host: the host side of the KAVREL_LINK protocol, for Qt applications.
//
// A kavrel::Link runs one link to a controller: the protocol core of its own (the driver's
// state machine with the policies that keep data safe on a real line, and the fate of every
// request), the link itself (TCP, a serial device, or any Transport the application gives,
// such as the controller simulator in this process), the exchange loop on a thread of its own
// with its reply time-out and reconnects, and the tags.
//
//     kavrel::Link link;
//     kavrel::LinkConfig config;
//     config.link = kavrel::LinkKind::Tcp;
//     config.host = QStringLiteral("192.0.2.7");
//     config.port = 5020;
//     config.tagFile = QStringLiteral("plant.tags");
//     QObject::connect(&link, &kavrel::Link::tagChanged, &table, &Table::show);
//     QString error;
//     if (!link.setConfig(config, &error) || !link.start(&error)) qWarning() << error;
//     const qint64 id = link.write(QStringLiteral("setpoint"), kavrel::wordBytes(1234));
//
// Threads. The exchange loop runs on a thread of its own with blocking I/O. start() and
// stop() return at once; stop() ends the loop within one reply time-out, also in the middle
// of an exchange, and the destructor waits for that. The signals are emitted in the thread
// the Link lives in (the one that created it), from one queued event per pass over the tags:
// changes are gathered per pass, so a thousand tags that change every pass cost the receiver
// one event, and while the receiver is busy further passes are merged into the event that
// waits (the latest value of a tag wins). A receiver in another thread should connect to the
// batch signals (tagsChanged), which cost it one event per delivery. value(), write(),
// writeRegisters(), readOnce(), report() and statistics() may be called from any thread; none
// waits for the link.
//
// Values are raw bytes in the wire's layout: two bytes a word, low byte first as the
// controller sends it, and one byte a bit (1 set, 0 clear). Each tag also has a data type
// (kavrel_values.h: u16, i16, u32, i32, f32 with its word order, hex, ascii, bit), in which
// Link::valueText(), valueJson(), writeText() and writeJson() give and take its value, and
// Tag::valueText() and valueJson() turn the bytes of a signal (TagUpdate::value) into it.
// A tag may also carry a unit, a scaling and write limits (its tag file line's metadata):
// Link::valueText(), valueJson(), writeText() and writeJson() are then in engineering units
// (raw x scale + offset), as Tag::engineeringText() and the others are, and every write,
// typed or raw, is checked against the limits.
//
// Reports. Every write and every one-shot read group gets an id (1, 2, ...) and ends with
// exactly one report: done, replaced (a later write to the same target took its values
// over), given up (its retries were spent), dropped (queued work that a give-up purged, that
// met a full queue, or that was queued when the link stopped) or refused (never queued:
// unknown tag, unwritable area, a value that does not fit or breaks the tag's write limits, a
// count no frame can carry). The protocol core makes each report from what its own queues
// did. report(id) tells the state of an id while it is pending and for a long while
// after its end: the final reports of old ids are forgotten (see Link::report()).
//
// Each Link has a protocol core of its own, started afresh by each start(): any number of
// Links run side by side in one process.
#ifndef KAVREL_HOST_H
#define KAVREL_HOST_H

#include "KAVREL_LINK.h"
#include "kavrel_values.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonValue>
#include <QtCore/QMap>
#include <QtCore/QMetaType>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>

#if defined(KAVREL_HOST_BUILD)
#define KAVREL_HOST_EXPORT Q_DECL_EXPORT
#else
#define KAVREL_HOST_EXPORT Q_DECL_IMPORT
#endif

namespace kavrel {

// ---------------------------------------------------------------------------------------
// Tags

struct Tag {
    QString label;
    qint32 area = 0;     // 0 and 1 bit areas, 2 to 17 word areas
    qint32 station = 0;  // 0 to 255
    qint32 address = 0;  // bit or word number inside the area
    qint32 count = 1;    // bits or words, whatever the type
    // How its bytes read as values (kavrel_values.h): the sixth field of its line in a tag
    // file, else u16 in a word area and bit in a bit area. A tag given whole
    // (LinkConfig::tags) whose type is left at u16 in a bit area is taken as bit. The count
    // must be a whole number of the type's elements (an f32 tag of count 6 holds 3 values).
    values::ValueType type;
    int line = 0;        // where the tag stands in its file (0: not from a file)

    // Metadata, from the key=value fields of its line (docs/tag-file.md has the rules).
    QString unit;               // of the engineering value, e.g. "degC"; empty: none
    values::Scaling scaling;    // engineering value = raw x scale + offset (number types)
    QString description;
    // Write limits in engineering units, both inclusive; an infinity is no limit. A write
    // outside them is refused (Refusal::OutsideLimits) and nothing is sent.
    double minimum = -std::numeric_limits<double>::infinity();
    double maximum = std::numeric_limits<double>::infinity();

    bool isBit() const { return isBitArea(area); }
    int elementBytes() const { return isBit() ? 1 : 2; }
    int valueBytes() const { return count * elementBytes(); }
    int valueCount() const { return values::elementCount(type, count); }  // values of its type

    // Its value, the bytes as Link::value() and TagUpdate::value carry them, in its
    // type: as text ("1, 2, 3", "1.5", "Pump 3") and as JSON (kavrel_values.h has the rules).
    QString valueText(const QByteArray& bytes) const { return values::toText(type, count, bytes); }
    QJsonValue valueJson(const QByteArray& bytes) const { return values::toJson(type, count, bytes); }
    // A value given in its type, as text ("1, 2, 3"; an ascii text as it is) or as JSON,
    // turned into the bytes that Link::write() takes for its first values. False with the
    // reason, e.g. "'-1' does not fit u16 (0 to 65535)" or "4 values given; the tag holds 3
    // u16 values".
    bool valueFromText(const QString& text, QByteArray* bytes, QString* error) const {
        return values::fromText(type, count, text, bytes, error);
    }
    bool valueFromJson(const QJsonValue& value, QByteArray* bytes, QString* error) const {
        return values::fromJson(type, count, value, bytes, error);
    }
    // The same in engineering units (raw x scale + offset, kavrel_values.h), without the
    // unit; for a tag without a scaling exactly the value in its type, as above.
    bool hasLimits() const { return minimum > -std::numeric_limits<double>::infinity() || maximum < std::numeric_limits<double>::infinity(); }
    QString engineeringText(const QByteArray& bytes) const { return values::toEngineeringText(type, count, bytes, scaling); }
    QJsonValue engineeringJson(const QByteArray& bytes) const { return values::toEngineeringJson(type, count, bytes, scaling); }
    bool engineeringFromText(const QString& text, QByteArray* bytes, QString* error) const {
        return values::fromEngineeringText(type, count, scaling, text, bytes, error);
    }
    bool engineeringFromJson(const QJsonValue& value, QByteArray* bytes, QString* error) const {
        return values::fromEngineeringJson(type, count, scaling, value, bytes, error);
    }
};

// Why a write of `values` (the driver's bytes) from word or bit `firstElement` of the tag on
// breaks its write limits, e.g. "58.5 degC is above the maximum of setpoint (50 degC)";
// empty when it keeps them or the tag has none. A write that covers part of a 32-bit value
// cannot be checked and is refused when the tag has limits.
KAVREL_HOST_EXPORT QString limitFault(const Tag& tag, int firstElement, const QByteArray& values);

// One line of a tag file: "label area station address count [type] [key=value ...]",
// fields separated by blanks or commas, '#' starting a comment; the type is a name of
// kavrel_values.h ("i16", "f32:hi-lo"), checked against the area and the count; the
// key=value fields are the metadata: unit, scale, offset, min, max, desc (a value in double
// quotes may hold blanks, commas and '#'). docs/tag-file.md describes the whole format.
enum class TagLine { Blank, Tag, Error };
KAVREL_HOST_EXPORT TagLine parseTagLine(const QString& line, Tag* tag, QString* error);
// The fields of a line as written (a quoted value with its quotes), without the comment.
KAVREL_HOST_EXPORT QStringList tagLineFields(const QString& line);

// The longest label, in bytes of UTF-8: so that a broker topic of the label, the link, the
// station and a prefix stays far inside MQTT's limit of 65,535 bytes.
constexpr int maxLabelBytes = 256;

// A whole tag file. Labels are unique, hold no '=', no control character (U+0000 to U+001F,
// U+007F to U+009F), nothing that is not UTF-8, and at most maxLabelBytes bytes. On a
// fault returns false with "FILE:LINE: what is wrong" (or "FILE: ..." for the file as a whole).
KAVREL_HOST_EXPORT bool parseTags(const QByteArray& text, const QString& fileName, QVector<Tag>* tags,
                                  QString* error);
KAVREL_HOST_EXPORT bool readTagFile(const QString& path, QVector<Tag>* tags, QString* error);

// The bytes of one word as the wire lays it out, and back.
KAVREL_HOST_EXPORT QByteArray wordBytes(quint16 value);
KAVREL_HOST_EXPORT quint16 wordAt(const QByteArray& bytes, int index);

// What a result code means, e.g. "41 (given up: no reply)", and the words of
// its meaning alone, e.g. "no reply", "good reply", "failed, will be retried".
KAVREL_HOST_EXPORT QString resultText(qint32 code);
KAVREL_HOST_EXPORT QString resultMeaning(qint32 code);

// ---------------------------------------------------------------------------------------
// Configuration

// ---------------------------------------------------------------------------------------
// Links

// Steady time in nanoseconds, as the exchange loop and its Transport keep it.
inline qint64 steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What one receive() brought.
struct Reception {
    int pieces = 0;          // reads that brought bytes
    qint64 receivedNs = 0;   // steady time of the last byte, or of the time-out
    bool timedOut = false;   // fewer bytes than asked for came in time
};

// A link to a controller, driven by the exchange loop with blocking I/O on its thread: TCP and
// serial devices are built in (LinkKind::Tcp, LinkKind::Serial); an application gives any other
// through LinkConfig::transport (LinkKind::Custom), as the controller simulator's library does.
class KAVREL_HOST_EXPORT Transport {
public:
    virtual ~Transport();
    virtual QString name() const = 0;
    // Opens the link; false with a message. wake() from another thread cuts a wait short.
    virtual bool open(QString* error) = 0;
    virtual void close() = 0;
    virtual void wake() {}
    // Throws away bytes already waiting on the link; false when the link is lost.
    virtual bool drain(qint64* discarded, QString* error) = 0;
    // Sends one request; false with a message when the link is lost. `sentNs` is set to the
    // steady time just before the bytes go out.
    virtual bool send(const QByteArray& request, qint64* sentNs, QString* error) = 0;
    // Appends to `buffer` until at least `need` bytes came or the time runs out at `deadlineNs`.
    // What comes with the last read is kept too, up to `room` bytes in all, so that a surplus
    // shows. False with a message when the link is lost.
    virtual bool receive(QByteArray* buffer, int need, int room, qint64 deadlineNs, Reception* info,
                         QString* error) = 0;
};
// Makes the Transport of a start(); null with a message when it cannot.
using TransportFactory = std::function<std::unique_ptr<Transport>(QString* error)>;

enum class LinkKind { Tcp, Serial, Custom };
enum class Parity { None, Even, Odd, Space, Mark };
enum class StopBits { One, OneAndHalf, Two };
enum class FlowControl { None, Hardware, Software };

struct SerialSettings {
    QString device;
    qint32 baud = 9600;
    int dataBits = 8;  // 5 to 8
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
    FlowControl flowControl = FlowControl::None;
};

// How failed exchanges add up to a give-up. The state machine counts failures across
// requests until one is given up (a good reply does not reset its count), and a give-up drops
// every queued write and one-shot read: on a line that loses one reply in a hundred, queued writes are
// then dropped every few hundred exchanges although no request failed twice. PerRequest
// clears the count after each good reply, so that retryLimit is the number of retries of one
// request; LinkWide keeps the state machine's own count.
enum class RetryCounting { PerRequest, LinkWide };

struct LinkConfig {
    LinkKind link = LinkKind::Tcp;

    // LinkKind::Tcp
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 0;
    // A controller on a LAN answers a connect within milliseconds; a link over a slow WAN
    // wants more. With the reconnect waits below, a link whose controller comes back is up
    // again within about half a second.
    int connectTimeoutMs = 500;

    // LinkKind::Serial
    SerialSettings serial;

    // LinkKind::Custom: the Transport each start() runs, made by this (the in-process
    // simulator: kavsim::simulate() of the simulator's library sets it).
    TransportFactory transport;

    // The protocol's settings.
    FrameFormat format = frameFormatBlock;  // block frames go with the fixed model,
    RegisterModel model = modelFixed;       // descriptor frames with the addressed one
    int station = 1;          // the one controller of the fixed model (0 to 255)
    int retryLimit = 2;       // failed exchanges retried before a request is given up
    int wordsPerRequest = 29; // 1 to 29
    int writeMode = writeModeQueued;  // other values write the local image only

    // The reply time-out. Adaptive (TCP and serial links): the smoothed reply time plus four
    // times its variation, as TCP's retransmission timer, doubled after each time-out, between
    // minReplyTimeoutMs and replyTimeoutMs (which is also its first value), so that a lost
    // reply on a fast link costs milliseconds. Otherwise (and always on a custom link)
    // replyTimeoutMs for every request. 0: automatic, 300 ms, and on a serial line at least
    // twice what its baud rate and framing need for a longest request and its reply (a slow
    // line works out of the box; kavrel::replyTimeoutMs() gives the value).
    int replyTimeoutMs = 0;  // 0 to 600000
    bool adaptiveReplyTimeout = true;
    // 0: 50 ms on TCP; on a serial line the time its baud rate takes for a longest request and
    // its reply, plus 20 ms. A set value below that of a serial line is raised to it.
    int minReplyTimeoutMs = 0;
    int passPauseMs = 100;     // pause after each pass over the tags (writes still go out)
    // Liveness: the link is taken as lost (Down, "no reply to 3 requests in a row") when this
    // many requests in a row bring no byte back (-1: one more than retryLimit, 3 with the
    // default retries, so that a request of its own may fail as often as it is retried; 0:
    // never), and reopened; when its tags are of
    // several stations, requests to more than one of them (a station that does not answer
    // loses its requests, as retryLimit says, not the link). On TCP the kernel
    // watches too: keep-alive probes after 2 s of quiet, and a connection whose sent bytes stay
    // unacknowledged for 5 s ends.
    int silentAfterTimeouts = -1;
    // The wait before each reopening: from reconnectMinMs, doubled after each failed attempt
    // up to reconnectMaxMs, counted from the start of the attempt before.
    int reconnectMinMs = 100;
    int reconnectMaxMs = 500;
    // A write that has not gone out this long after it was asked for leaves the queue and
    // ends Expired; it is never sent afterwards (0: no deadline). Link::write() takes one per
    // write too.
    int writeDeadlineMs = 10000;
    // A good value older than this many passes over the tags is Uncertain (0: never).
    int staleAfterPasses = 3;

    RetryCounting retryCounting = RetryCounting::PerRequest;
    // Block frames write the whole 58-byte slice of an area from the local image, so a write
    // queued before its area was read would set the neighbours to zero on the controller.
    // With block frames and the fixed model the Link holds a write until a good read of its
    // area has filled the image, and reads the area first when no tag of it is polled.
    bool readBeforeBlockWrite = true;
    // The reply's first bytes are checked against the request (block frames: the sequence
    // byte and area code; descriptor frames: varId, access kind and station). A reply that
    // belongs to another request is dropped and the wait goes on, so that the judge sees the
    // right reply or a time-out (and retries). Of several replies that come together the last
    // that belongs to the request is taken. Stale bytes waiting on the link are thrown away
    // before a send: before every send with descriptor frames or without the echo check,
    // after an exchange that did not end cleanly with block frames (whose echo tells every
    // request from the one before). A reply that comes after its time-out may still be on its
    // way when the next request goes out; when the echo cannot tell them apart (descriptor
    // frames, or no echo check), the link is given until twice the time-out after the last
    // send to bring it before another request than the one that timed out is sent, and what
    // comes is thrown away (a reply later than that is not told apart).
    // Turn off for a controller that does not echo.
    bool echoCheck = true;

    // The tags: read from tagFile, or taken from `tags` when tagFile is empty. In the fixed
    // model the tags of stations other than `station` are left out (leftOutTags()).
    QString tagFile;
    QVector<Tag> tags;

    int statisticsIntervalMs = 1000;  // statisticsChanged at most this often; 0: never
    // The least time between two deliveries of value changes (0: one as each pass ends). At
    // full speed the passes that end sooner are merged on the exchange thread (the latest
    // value of a tag wins), so that a receiver of many links is handed a few deliveries a
    // second rather than thousands.
    int deliveryIntervalMs = 0;
};

// The longest (and first) reply time-out of a link: LinkConfig::replyTimeoutMs, or the
// automatic one.
KAVREL_HOST_EXPORT int replyTimeoutMs(const LinkConfig& config);

// ---------------------------------------------------------------------------------------
// States, reports, statistics

enum class LinkState {
    Stopped,     // not started, or the loop has ended
    Connecting,  // opening the link
    Up,          // exchanges run
    Down,        // lost or not opened; reopened after a back-off
};
KAVREL_HOST_EXPORT QString stateName(LinkState state);

enum class RequestKind { Write, ReadGroup };
enum class Outcome { Pending, Done, Replaced, GivenUp, Dropped, Refused, Expired };
KAVREL_HOST_EXPORT QString outcomeName(Outcome outcome);  // "done", "given up", ...

enum class DropCause {
    None,
    GiveUp,      // another request was given up and its station's queued work with it
    QueueFull,
    Stopped,     // the link stopped with it still queued
    Unsendable,  // no frame of the format can express it
};
enum class Refusal {
    None,
    NotConfigured,     // no tags configured
    UnknownTag,
    UnwritableArea,    // area 0 or 2 to 9 (writeMode 2 writes area 1 and areas 10 to 17)
    ValueDoesNotFit,   // no bytes, an odd number for words, a bit not 0 or 1, past the tag's end,
                       // a typed value that does not fit the tag's type
    BeyondBlockFrame,  // block frames carry bits 0 to 463 and words 0 to 28 of an area
    CountRefused,      // a count no request can carry
    NoTags,            // a read group of no tags
    OutsideLimits,     // a value outside the tag's write limits (Tag::minimum, maximum)
};

// A request given up, named by the reports of what its give-up dropped.
struct GiveUp {
    qint64 number = 0;  // 1 for the link's first give-up, ...
    qint32 code = 0;    // the result code
    qint64 id = 0;      // the write or read group given up; 0 for a cyclic read and for
                        // the read of an area before a block write
    QString what;       // e.g. "cyclic read of area 2 address 0 station 1", "read of area
                        // 12 before a write"
};

struct Report {
    qint64 id = 0;
    RequestKind kind = RequestKind::Write;
    Outcome outcome = Outcome::Pending;
    qint32 code = 0;         // Done and GivenUp: the result code
    qint64 replacedBy = 0;   // Replaced: the later write that took the values over
    DropCause dropCause = DropCause::None;
    GiveUp giveUp;           // Dropped by a give-up: which
    Refusal refusal = Refusal::None;
    QString reason;          // Refused: why, in words
    qint64 sharedWith = 0;   // ReadGroup merged into a group already queued: that group's id
    QString target;          // write: "setpoint" or "station 1 area 12 address 3"; group: labels
    QByteArray value;        // write: the bytes written
    qint64 sequence = 0;     // order of the final reports of a link (1, 2, ...); 0 while pending
    // Write: a frame of it went out before it ended. A write dropped after that may have
    // reached the controller (only its reply was missing when a give-up purged it).
    bool sent = false;

    bool isFinal() const { return outcome != Outcome::Pending; }
};
// "done", "replaced by 7", "given up: 41 (no reply)", "dropped after give-up 2 (...)",
// "dropped: the write queue was full", "refused: ...", "expired: not sent by its deadline"; a
// dropped write that had gone out adds "; it had gone out: the controller may hold it".
KAVREL_HOST_EXPORT QString describe(const Report& report);

// What a tag's value is worth: Good; Uncertain when its last good value is older than
// LinkConfig::staleAfterPasses passes (Stale) or from before the link was lost and reopened
// (Reconnecting); Bad when it was never read (NeverRead: it has no value), its last read was
// given up (GivenUp), or the link is down (LinkDown).
enum class Quality { Good, Uncertain, Bad };
enum class QualityReason { None, NeverRead, GivenUp, LinkDown, Reconnecting, Stale };
KAVREL_HOST_EXPORT QString qualityName(Quality quality);      // "good", "uncertain", "bad"
KAVREL_HOST_EXPORT QString reasonName(QualityReason reason);  // "", "never read", "given up", "link down", ...
// "good", "uncertain (stale)", "bad (never read)", ...
KAVREL_HOST_EXPORT QString qualityText(Quality quality, QualityReason reason);

// A change of a tag's value, status or quality.
struct TagUpdate {
    int tag = -1;       // index into tags()
    QString label;
    QByteArray value;   // the tag's bytes from the local image; empty for a tag never read
    qint32 status = 0;  // the result code of the last request that carried it
    Quality quality = Quality::Bad;
    QualityReason reason = QualityReason::NeverRead;
    bool hasValue = false;  // a good read gave it its value
    qint64 readMs = 0;      // the time of that read, milliseconds since the epoch; 0: never
};

struct ReportCounts {
    qint64 asked = 0, done = 0, replaced = 0, givenUp = 0, dropped = 0, refused = 0, expired = 0;
    qint64 inFlight() const { return asked - done - replaced - givenUp - dropped - refused - expired; }
};

struct TagStatistics {
    qint64 lastGoodReadMs = 0;  // milliseconds since the epoch; 0: never read
    qint32 lastStatus = -1;     // of the last request that carried it; -1: none yet
    bool fullyRead = false;     // every element has come with a good reply
    qint64 goodReads = 0;       // reads that carried it with a good reply
    qint64 failedReads = 0;     // reads that carried it and were given up
    qint64 goodReadPass = 0;    // the pass (1, 2, ...) of its last good read; 0: never
    Quality quality = Quality::Bad;
    QualityReason reason = QualityReason::NeverRead;
    // Passes over the tags that have ended since the one of its last good read (all of
    // them when it was never read well), with `passes` those of LinkStatistics.
    qint64 passesWithoutGoodRead(qint64 passes) const { return std::max<qint64>(0, passes - goodReadPass); }
};

struct ReplyTimes {
    qint64 count = 0;  // complete replies
    double meanMs = 0, medianMs = 0, p99Ms = 0, worstMs = 0;  // median and p99 within 2 %
};

struct LinkStatistics {
    qint64 exchanges = 0;       // replies judged (good + retried + given up)
    qint64 good = 0;
    qint64 retried = 0;         // failed, sent again
    qint64 givenUp = 0;
    QMap<qint32, qint64> givenUpByCode;
    qint64 timeouts = 0;        // fewer bytes than expected by the time-out
    qint64 discardedBytes = 0;  // stale bytes thrown away before a send, surplus after a reply
    qint64 echoDropped = 0;     // replies dropped because they answer another request
    ReplyTimes reply;
    int mostPieces = 0;         // most reads that one reply came in
    qint64 passes = 0;          // full turns of the tags
    qint64 linkLosses = 0;      // the link went down after it was up, or could not be opened
    qint64 connects = 0;        // the link came up
    qint64 idleWaits = 0;       // the loop waited with nothing to send
    qint64 loopCpuNs = 0;       // CPU time of the exchange thread
    qint64 elapsedNs = 0;       // since start()
    ReportCounts writes, groups;
    QVector<TagStatistics> tags;  // by tag index
};

// One exchange, for an observer (traces, capture files, frame logs).
struct Exchange {
    enum Echo { EchoNotChecked, EchoMatched, EchoNone };
    // A reply that came and was not taken, and why.
    struct Dropped {
        enum Reason { Echo, Stale, Late };  // answers no request; echoes the one before; came
                                            // after its time-out, while the link was waited out
        QByteArray bytes;
        Reason reason = Echo;
        qint64 receivedNs = 0;
    };
    QByteArray request;
    QByteArray reply;           // as judged (empty after a time-out)
    PlcVar var;                 // the request as it stood when its frame was built (its label:
                                // the tag's, the write's or the read group's name)
    qint64 sentNs = 0;          // steady clock, nanoseconds
    qint64 receivedNs = 0;      // the last byte, or the time-out
    qint32 status = 0;          // the result code
    int expectedLength = 0;
    int timeoutMs = 0;
    int pieces = 0;
    bool timedOut = false;
    Echo echo = EchoNotChecked; // EchoNone: nothing came that could be checked
    int droppedReplies = 0;     // replies dropped because they answer another request
    int discardedBytes = 0;     // stale and surplus bytes thrown away
    QVector<Dropped> dropped;   // the replies dropped, and late ones waited out before the send
};
// Called on the exchange thread after each exchange; keep it short. Costs nothing when unset.
using ExchangeObserver = std::function<void(const Exchange&)>;

// ---------------------------------------------------------------------------------------
// The link

class LinkPrivate;

class KAVREL_HOST_EXPORT Link : public QObject {
    Q_OBJECT
public:
    explicit Link(QObject* parent = nullptr);
    ~Link() override;

    // While stopped: takes the configuration, reads the tag file and checks the tags.
    // False with a message ("FILE:LINE: ...", "block frames go with the fixed model", ...).
    bool setConfig(const LinkConfig& config, QString* error = nullptr);
    LinkConfig config() const;
    QVector<Tag> tags() const;          // the tags polled
    QStringList leftOutTags() const;    // fixed model: tags of other stations
    int tagIndex(const QString& label) const;  // -1: none

    // While an observer is set it sees every exchange. Only while stopped.
    void setObserver(ExchangeObserver observer);

    // Starts a run: a protocol core in its first state with the settings and the tags, and the
    // loop, which opens the link. False with a message when the configuration is missing, the
    // transport cannot be made, or the Link runs already. A link that cannot be opened is
    // reported through stateChanged (Down, with the reason) and reopened after a back-off.
    bool start(QString* error = nullptr);
    // Ends the loop; returns at once. Work still queued is reported dropped. The values stay
    // readable, bad (link down): no link keeps them current. The last delivery brings the
    // reads before the stop first, then each tag's turn to bad.
    void stop();
    // Ends the loop at the end of the `passes`-th pass over the tags from now on (the pass
    // under way counts as the first; before start(), from the first pass), on the exchange
    // thread, so that no exchange follows.
    void stopAfterPasses(int passes);
    // Waits until the loop has ended; false when it has not within timeoutMs.
    bool wait(int timeoutMs);
    bool isRunning() const;
    LinkState state() const;
    QString stateReason() const;

    // The tag's current value from the local image; empty when the tag is unknown, no run
    // has begun, or it was never read. Any thread.
    QByteArray value(const QString& label) const;
    QByteArray value(int tag) const;
    // The same in the tag's engineering units (Tag::engineeringText(), engineeringJson(); for a
    // tag without a scaling, in its type); empty text and an undefined JSON value when the
    // tag is unknown or no run has begun.
    QString valueText(const QString& label) const;
    QJsonValue valueJson(const QString& label) const;
    // Any registers of the local image.
    QByteArray registers(int station, int area, int address, int count) const;

    // Queues a write of `values` (whole elements) to the tag from element `firstElement` on,
    // or to any writable registers. Returns its id; the report tells how it ended. Before
    // start() the write waits for it. `deadlineMs`: how long it may wait to go out (-1:
    // LinkConfig::writeDeadlineMs; 0: for ever). Any thread.
    qint64 write(const QString& label, const QByteArray& values, int firstElement = 0, int deadlineMs = -1);
    qint64 writeRegisters(int station, int area, int address, const QByteArray& values, int deadlineMs = -1);
    // Queues a write of a value given in the tag's engineering units (Tag::engineeringFromText(),
    // engineeringFromJson(); for a tag without a scaling, in its type), to the tag's first
    // values: "1, 2, 3" for a tag of three, "-1.5" for an f32 tag, "58.5" for a tag of scale
    // 0.1. A value that does not fit is refused (Refusal::ValueDoesNotFit) with the reason in
    // the report; otherwise as write(). Any thread.
    qint64 writeText(const QString& label, const QString& text, int deadlineMs = -1);
    qint64 writeJson(const QString& label, const QJsonValue& value, int deadlineMs = -1);
    // Queues a one-shot read of the tags; the report comes when all have been read. A group
    // of the same tags already queued and not yet begun takes this id too. Any thread.
    qint64 readOnce(const QStringList& labels);
    // The state of an id: Pending while in flight, else its final report. So that a Link that
    // runs for months does not grow without bound, final reports are not kept for ever: those
    // of the latest 32,768 ids are always kept, and once 65,536 reports are held, the final
    // reports of ids older than that are forgotten (a pending one never is). A forgotten id,
    // like an unknown one, gives a default Report: id 0 and outcome Pending, so a caller that
    // waits for isFinal() checks the id too. The signals (writeFinished, groupFinished) carry
    // every final report whatever its age.
    Report report(qint64 id) const;

    LinkStatistics statistics() const;

    // What waits for delivery, for a host without a Qt event loop in the Link's thread (the C
    // interface).
    struct Delivery {
        QVector<QPair<LinkState, QString>> states;
        QVector<TagUpdate> updates;  // the latest of each tag (at a stop: then its turn to bad)
        QVector<Report> reports;
    };
    // Only while stopped. With a handler set the Link emits no signals: `ready` is called
    // instead of the queued delivery, on whichever thread has something to deliver (the
    // exchange thread, or one that called write()), with no lock of the Link's held, and
    // takeDelivery() hands over what waits. An empty handler restores the signals.
    void setDeliveryHandler(std::function<void()> ready);
    // Any thread.
    Delivery takeDelivery();

signals:
    // Each change with its reason: Connecting (the link's name), Up (the link's name), Down
    // ("cannot connect to ...", "link to ... lost: ...", "cannot open serial device ..."),
    // Stopped.
    void stateChanged(kavrel::LinkState state, const QString& reason);
    // Per delivery, every tag whose value or status changed, and then each of them alone.
    void tagsChanged(const QVector<kavrel::TagUpdate>& updates);
    void tagChanged(const QString& label, const QByteArray& value, qint32 status);
    // The one final report of a write or of a read group.
    void writeFinished(const kavrel::Report& report);
    void groupFinished(const kavrel::Report& report);
    // The passes over the tags so far, with a delivery that follows the end of one or more
    // (a pass that changed nothing is delivered at most every 20 ms).
    void passFinished(qint64 passes);
    // With a delivery, at most every LinkConfig::statisticsIntervalMs, and when the loop ends.
    void statisticsChanged(const kavrel::LinkStatistics& statistics);

private:
    void deliver();
    friend class LinkPrivate;
    std::unique_ptr<LinkPrivate> d;
};

}  // namespace kavrel

Q_DECLARE_METATYPE(kavrel::LinkState)
Q_DECLARE_METATYPE(kavrel::Report)
Q_DECLARE_METATYPE(kavrel::TagUpdate)
Q_DECLARE_METATYPE(kavrel::LinkStatistics)

#endif  // KAVREL_HOST_H
