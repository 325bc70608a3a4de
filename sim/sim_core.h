// The controller simulator's core: the register areas of its stations, the answer to one
// request, the framing of a request stream, the fault switches, the register lines of
// presets and dumps, and the log's rate limit. Nothing here does I/O, reads a clock or logs;
// the servers around it do.
#ifndef KAVREL_SIM_CORE_H
#define KAVREL_SIM_CORE_H

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVector>
#include <QtCore/QtGlobal>

#include <functional>

namespace kavsim {

// Sizes of the wire and of the register areas.
enum : int {
    ReplyLength = 64,      // every reply, to every request
    ReplyDataOffset = 4,   // first data byte of a reply (and of a block write)
    ReplyDataLength = 58,  // data bytes of a reply: the "slice" of block frames
    BlockReadLength = 6,
    BlockWriteLength = 64,
    DescriptorHeaderLength = 21,  // length byte and descriptor fields, before the data
    DescriptorMinLength = 22,     // a descriptor frame without data
    BitAreaBits = 800,
    BitAreaBytes = 100,
    WordAreaWords = 100,
    AreaCount = 18,  // 0 and 1 bit areas, 2 to 17 word areas
};

inline bool isBitArea(int area) { return area == 0 || area == 1; }
inline bool isArea(int area) { return area >= 0 && area < AreaCount; }
// Bits of a bit area or words of a word area.
inline int areaSize(int area) { return isBitArea(area) ? BitAreaBits : WordAreaWords; }

// The low 16 bits of the plain byte sum of `data`.
quint16 byteSum(const char* data, int size);

// The register areas of one station, laid out as the wire carries them: bit n of a bit area
// is bit n mod 8 of byte n / 8; word w of a word area is bytes 2w (low) and 2w + 1 (high).
struct Station {
    quint8 areas[AreaCount][200] = {};  // bit areas use the first 100 bytes

    bool bit(int area, int n) const { return (areas[area][n / 8] >> (n % 8)) & 1; }
    void setBit(int area, int n, bool on);
    quint16 word(int area, int w) const {
        return quint16(areas[area][2 * w] | (areas[area][2 * w + 1] << 8));
    }
    void setWord(int area, int w, quint16 value);
    int areaBytes(int area) const { return isBitArea(area) ? int(BitAreaBytes) : 200; }
};

// The simulated controllers. Block frames name no station: they go to `blockStation`.
struct Plant {
    QMap<int, Station> stations;
    int blockStation = 1;
    quint32 ticks = 0;

    explicit Plant(const QVector<int>& stationNumbers = {1});
    Station* station(int number);
};

// What a request asks for, as parsed from its bytes.
struct Request {
    enum Kind { BlockRead, BlockWrite, DescriptorRead, DescriptorWrite };
    Kind kind = BlockRead;
    int sequence = 0;    // block frames
    int areaCode = 0;    // block frames
    int area = 0;
    int station = 0;     // descriptor frames; block frames: the plant's block station
    qint32 address = 0;  // descriptor frames
    int count = 0;       // descriptor frames
    int varId = 0, accessKind = 0, devKind = 0;
    qint32 ext1 = 0, ext2 = 0;
    QByteArray data;     // block write: the 58-byte slice; descriptor write: its data
};

// What the first four bytes of a reply hold is the wire's (wire::FormatRules::replyHead and
// its echo positions): block frames bytes 0..3 of the request, descriptor frames 64, the
// request's varId, its access kind and its station. The fault switches `echo` and `other`
// break exactly the bytes a host checks.

// The answer to one request: the 64-byte reply, or no reply and the reason.
struct Answer {
    QByteArray reply;
    QString reason;  // set when there is no reply
    Request request; // meaningful when there is a reply
};

// Parses one complete request (checksum included). Returns false with a reason when the
// bytes are no request this controller understands.
bool parseRequest(const QByteArray& bytes, Request* out, QString* reason);
bool parseRequest(const char* bytes, int size, Request* out, QString* reason);

// Answers one complete request against `plant`: a read returns 58 bytes of its area, a write
// stores its values and returns the same 58 bytes as they stand afterwards.
Answer answerRequest(Plant& plant, const QByteArray& request);
// The same into `reply` (ReplyLength bytes), which allocates nothing for a read: true with
// the request parsed into `parsed`, or false with the reason.
bool answerRequest(Plant& plant, const char* request, int size, Request* parsed, char* reply, QString* reason);

// A 64-byte reply: `head` (4 bytes), the 58 data bytes and the byte sum of bytes 0..61, low
// byte first.
QByteArray sealReply(const QByteArray& head, const QByteArray& data);

// One line that says what a request is, e.g. "block read area 12 (seq 3)".
QString describeRequest(const QByteArray& bytes);

// How long the request at the start of a stream is, judged from its first bytes.
struct FrameProbe {
    enum Status { Complete, NeedMore, Garbage };
    Status status = NeedMore;
    int length = 0;  // Complete: the request's length
    QString reason;  // Garbage: why the first byte starts no request
};
FrameProbe probeRequest(const char* data, int size);

// The block area code that reads `area` (0 to 17).
int readCodeOfArea(int area);
// The head of the reply to `request` (what a host checks it against): block frames the
// request's own head, descriptor frames 64, varId, access kind and station.
void replyHead(const Request& request, char head[ReplyDataOffset]);

// A reply to a request close to `request` but not it, as a controller that mixed up its
// answers would send: well formed (64 bytes, right checksum), for another area (block
// frames: the header names the other area's read code) or another station (descriptor
// frames: another station of the plant, or, with only one, a station it does not have, with
// the data of another area). `pick` chooses among the candidates. Empty when the request does
// not parse.
QByteArray answerOther(Plant& plant, const Request& request, quint64 pick);

// Process: counters, a ramp and a heartbeat in each station, one step per tick.
//   area 0 bit 0      heartbeat, toggles every tick
//   area 0 bits 8-15  running light, one bit moving up every tick
//   area 2 word 0     tick counter
//   area 2 word 1     ramp 0, 10, ..., 990, then 0 again
//   area 2 word 2     the station number (set once)
void tickPlant(Plant& plant);
void markStations(Plant& plant);  // writes each station's number into area 2 word 2

// A small deterministic generator (splitmix64), the same on every platform.
class Random {
public:
    explicit Random(quint64 seed) : state_(seed) {}
    quint64 next();
    double unit() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
    int below(int n) { return n <= 0 ? 0 : int(next() % quint64(n)); }

private:
    quint64 state_;
};

// Fault switches. Each reply meets at most one fault; the rates are the shares of replies
// that meet each one (their sum at most 1). The same seed gives the same faults.
struct FaultRates {
    double drop = 0;      // no reply at all
    double corrupt = 0;   // one byte changed
    double truncate = 0;  // only the first 1..63 bytes
    double late = 0;      // the reply after `lateMs`
    double split = 0;     // the reply in 2..4 pieces, `splitGapMs` apart
    double stale = 0;     // the reply to the link's previous request, then the right one
    double duplicate = 0; // the reply twice
    double echo = 0;      // a reply whose header does not echo the request (right checksum)
    double other = 0;     // a well-formed reply to another area or station instead
    int lateMs = 500;
    int splitGapMs = 5;
    quint64 seed = 1;

    bool any() const {
        return drop > 0 || corrupt > 0 || truncate > 0 || late > 0 || split > 0 || stale > 0 || duplicate > 0 ||
               echo > 0 || other > 0;
    }
};

// The longest delay that late-ms and gap-ms take.
constexpr int maxFaultDelayMs = 600000;

// "drop=0.1,corrupt=0.05,late=0.02,late-ms=300,stale=0.01,seed=7". Returns false with a
// message that names the switch and what is wrong with it.
bool parseFaultSwitches(const QString& text, FaultRates* rates, QString* error);

// A reply on its way out: its bytes, when to send them, and in how many pieces.
struct Delivery {
    enum Fault { None, Drop, Corrupt, Truncate, Late, Split, Stale, Duplicate, Echo, Other };
    Fault fault = None;
    QByteArray bytes;  // empty for Drop
    int delayMs = 0;
    QVector<int> pieces;  // sizes of the pieces, in order; one piece unless split
    int gapMs = 0;        // between pieces
};
enum : int { FaultKinds = Delivery::Other + 1 };
const char* faultName(Delivery::Fault fault);

// What a fault may need besides the reply itself.
struct ReplyContext {
    bool block = true;          // the header layout of the reply (see the echo above)
    QByteArray previous;        // the link's reply to its previous request; empty: none yet
    // A well-formed reply to another area or station (answerOther); null: none can be made.
    std::function<QByteArray(quint64 pick)> other;
};

// Chooses each reply's fault from the rates, in the order drop, corrupt, truncate, late,
// split, stale, duplicate, echo, other, with one draw of the generator a reply (and more for
// the fault's details), so that adding a switch at a rate leaves the others' choices alone.
// A `stale` fault with no previous reply, or an `other` fault that cannot be made, sends the
// reply as it is (fault None).
class FaultPlan {
public:
    explicit FaultPlan(const FaultRates& rates = FaultRates()) : rates_(rates), random_(rates.seed) {}
    // Without a context: block headers, no previous reply and no other reply.
    Delivery deliver(const QByteArray& reply);
    Delivery deliver(const QByteArray& reply, const ReplyContext& context);
    const FaultRates& rates() const { return rates_; }

private:
    FaultRates rates_;
    Random random_;
};

// One register value of a preset file or a dump: the same line format serves both, so that
// a dump loads back as a preset.
//   # a comment, to the end of the line
//   station area address value
// Fields are separated by spaces or tabs. Bit areas 0 and 1 take a value of 0 or 1 per bit
// address (0 to 799); word areas 2 to 17 take 0 to 65535 (decimal, or hex with 0x) per word
// address (0 to 99).
struct RegisterValue {
    int station = 0;
    int area = 0;
    int address = 0;
    quint16 value = 0;
};

// The longest line a preset file may hold.
constexpr int maxRegisterLineLength = 1024;

// Parses one line. Returns 1 with `out` set, 0 for a line without a value (blank or comment),
// or -1 with a message that says what is wrong with it. The station must be one of `plant`.
int parseRegisterLine(const QByteArray& line, const Plant& plant, RegisterValue* out, QString* error);

// Every register of every station, one line each in the format above, in the order of
// station, area and address, after a comment that names the format.
QByteArray dumpRegisters(const Plant& plant);
void applyRegister(Plant& plant, const RegisterValue& v);

// At most `burst` lines at once and `perSecond` lines a second after that; what goes beyond
// is counted, and reported with the next line that goes through. Times are in milliseconds
// of any steady clock.
class LogLimiter {
public:
    explicit LogLimiter(int burst = 40, int perSecond = 10) : burst_(burst), perSecond_(perSecond), tokens_(burst) {}
    // True when a line may go out at `nowMs`; otherwise the line is counted as suppressed.
    bool allow(qint64 nowMs);
    // Lines suppressed since the last call (the caller reports them with the line it writes).
    qint64 takeSuppressed();
    qint64 suppressedTotal() const { return suppressedTotal_; }
    int perSecond() const { return perSecond_; }

private:
    int burst_;
    int perSecond_;
    double tokens_;
    qint64 lastMs_ = -1;
    qint64 suppressed_ = 0;
    qint64 suppressedTotal_ = 0;
};

// "0A 05 00 30 ...": the first `limit` bytes in hex, and the size when there are more.
QString hexShort(const char* data, int size, int limit = 32);

}  // namespace kavsim

#endif
