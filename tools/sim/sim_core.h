// The controller simulator's core: the register areas of its stations, the answer to one
// request, the framing of a request stream and the fault switches. Nothing here does I/O,
// reads a clock or logs; the servers around it do.
#ifndef KAVREL_SIM_CORE_H
#define KAVREL_SIM_CORE_H

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVector>
#include <QtCore/QtGlobal>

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

// The answer to one request: the 64-byte reply, or no reply and the reason.
struct Answer {
    QByteArray reply;
    QString reason;  // set when there is no reply
    Request request; // meaningful when the request parsed
    bool parsed = false;
};

// Parses one complete request (checksum included). Returns false with a reason when the
// bytes are no request this controller understands.
bool parseRequest(const QByteArray& bytes, Request* out, QString* reason);

// Answers one complete request against `plant`: a read returns 58 bytes of its area, a write
// stores its values and returns the same 58 bytes as they stand afterwards.
Answer answerRequest(Plant& plant, const QByteArray& request);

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
    int lateMs = 500;
    int splitGapMs = 5;
    quint64 seed = 1;

    bool any() const { return drop > 0 || corrupt > 0 || truncate > 0 || late > 0 || split > 0; }
};

// "drop=0.1,corrupt=0.05,late=0.02,late-ms=300,seed=7". Returns false with a message.
bool parseFaultSwitches(const QString& text, FaultRates* rates, QString* error);

// A reply on its way out: its bytes, when to send them, and in how many pieces.
struct Delivery {
    enum Fault { None, Drop, Corrupt, Truncate, Late, Split };
    Fault fault = None;
    QByteArray bytes;  // empty for Drop
    int delayMs = 0;
    QVector<int> pieces;  // sizes of the pieces, in order; one piece unless split
    int gapMs = 0;        // between pieces
};
const char* faultName(Delivery::Fault fault);

class FaultPlan {
public:
    explicit FaultPlan(const FaultRates& rates = FaultRates()) : rates_(rates), random_(rates.seed) {}
    Delivery deliver(const QByteArray& reply);
    const FaultRates& rates() const { return rates_; }

private:
    FaultRates rates_;
    Random random_;
};

}  // namespace kavsim

#endif
