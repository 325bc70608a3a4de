#include "sim_core.h"

#include "wire/block/block.h"
#include "wire/frames.h"

#include <QtCore/QStringList>

#include <algorithm>
#include <cstring>

namespace kavsim {

namespace wire = kavrel::wire;

namespace {

wire::ByteView viewOf(const char* bytes, int size) { return {bytes, std::size_t(std::max(size, 0))}; }

// The 58 bytes of `area` from `address` on (words, or bits eight to a byte) into `out`; what
// lies past the end of the area reads as 0.
void readSlice(const Station& s, int area, qint32 address, char* out) {
    std::memset(out, 0, ReplyDataLength);
    if (isBitArea(area)) {
        for (int i = 0; i < ReplyDataLength; ++i) {
            quint8 byte = 0;
            for (int k = 0; k < 8; ++k) {
                const qint64 n = qint64(address) + 8 * i + k;
                if (n < BitAreaBits && s.bit(area, int(n))) byte |= quint8(1u << k);
            }
            out[i] = char(byte);
        }
    } else if (address >= 0 && address < WordAreaWords) {
        const int words = std::min<int>(ReplyDataLength / 2, WordAreaWords - address);
        std::memcpy(out, s.areas[area] + 2 * address, size_t(2 * words));
    }
}

QByteArray readSlice(const Station& s, int area, qint32 address) {
    QByteArray out(ReplyDataLength, Qt::Uninitialized);
    readSlice(s, area, address, out.data());
    return out;
}

// Seals a reply in `p` (ReplyLength bytes) from a four-byte head and up to 58 data bytes
// (the rest 0).
void sealInto(char* p, const char* head, const char* data, int dataSize) {
    wire::sealReply(reinterpret_cast<std::uint8_t*>(p), reinterpret_cast<const std::uint8_t*>(head),
                    viewOf(data, dataSize));
}

QByteArray sealRaw(const char* head, const char* data, int dataSize) {
    QByteArray reply(ReplyLength, Qt::Uninitialized);
    sealInto(reply.data(), head, data, dataSize);
    return reply;
}

// The request as the simulator keeps it, from what the wire read of its bytes.
void takeParsed(const wire::Parsed& p, Request* r) {
    const wire::Fields& f = p.fields;
    const bool block = p.format == wire::Format::block;
    r->kind = block ? (p.write ? Request::BlockWrite : Request::BlockRead)
                    : (p.write ? Request::DescriptorWrite : Request::DescriptorRead);
    r->sequence = f.sequence;
    r->areaCode = p.areaCode;
    r->area = f.area;
    r->station = f.station;
    r->address = f.address;
    r->count = f.count;
    r->varId = f.varId;
    r->accessKind = f.accessKind;
    r->devKind = f.devKind;
    r->ext1 = f.extParam1;
    r->ext2 = f.extParam2;
    r->data = QByteArray(reinterpret_cast<const char*>(p.data.data), int(p.data.size));
    if (block) r->accessKind = r->varId = 0;
}

}  // namespace

quint16 byteSum(const char* data, int size) { return quint16(wire::byteSum(viewOf(data, size))); }

void Station::setBit(int area, int n, bool on) {
    const quint8 mask = quint8(1u << (n % 8));
    if (on)
        areas[area][n / 8] |= mask;
    else
        areas[area][n / 8] &= quint8(~mask);
}

void Station::setWord(int area, int w, quint16 value) {
    areas[area][2 * w] = quint8(value & 0xFF);
    areas[area][2 * w + 1] = quint8(value >> 8);
}

Plant::Plant(const QVector<int>& stationNumbers) {
    for (int n : stationNumbers) stations.insert(n, Station());
    if (!stationNumbers.isEmpty()) blockStation = stationNumbers.first();
    markStations(*this);
}

Station* Plant::station(int number) {
    auto it = stations.find(number);
    return it == stations.end() ? nullptr : &it.value();
}

bool parseRequest(const char* bytes, int size, Request* out, QString* reason) {
    *out = Request();
    wire::Parsed p;
    wire::ParseError e;
    if (!wire::parseRequest(viewOf(bytes, size), &p, &e)) {
        *reason = QString::fromStdString(wire::describe(e));
        return false;
    }
    takeParsed(p, out);
    return true;
}

bool parseRequest(const QByteArray& bytes, Request* out, QString* reason) {
    return parseRequest(bytes.constData(), bytes.size(), out, reason);
}

QByteArray sealReply(const QByteArray& head, const QByteArray& data) {
    char h[ReplyDataOffset] = {};
    std::memcpy(h, head.constData(), size_t(std::min<int>(head.size(), ReplyDataOffset)));
    return sealRaw(h, data.constData(), data.size());
}

bool answerRequest(Plant& plant, const char* bytes, int size, Request* request, char* reply, QString* reason) {
    Request& r = *request;
    if (!parseRequest(bytes, size, &r, reason)) return false;

    const bool block = r.kind == Request::BlockRead || r.kind == Request::BlockWrite;
    if (block) r.station = plant.blockStation;
    Station* s = plant.station(r.station);
    if (!s) {
        *reason = QStringLiteral("no station %1").arg(r.station);
        return false;
    }

    switch (r.kind) {
    case Request::BlockRead:
        sealInto(reply, bytes, reinterpret_cast<const char*>(s->areas[r.area]), ReplyDataLength);
        return true;
    case Request::BlockWrite:
        std::copy(r.data.constBegin(), r.data.constEnd(), reinterpret_cast<char*>(s->areas[r.area]));
        sealInto(reply, bytes, r.data.constData(), r.data.size());
        return true;
    case Request::DescriptorRead:
    case Request::DescriptorWrite:
        break;
    }

    if (!isArea(r.area)) {
        *reason = QStringLiteral("area %1 does not exist (0 to 17)").arg(r.area);
        return false;
    }
    const int areaEnd = areaSize(r.area);
    if (r.address < 0 || r.address >= areaEnd) {
        *reason = QStringLiteral("address %1 lies outside area %2 (0 to %3)").arg(r.address).arg(r.area).arg(areaEnd - 1);
        return false;
    }
    if (r.kind == Request::DescriptorWrite) {
        const int d = r.data.size();
        if (isBitArea(r.area)) {
            if (qint64(r.address) + d > areaEnd) {
                *reason = QStringLiteral("write of %1 bits at %2 runs past the end of area %3").arg(d).arg(r.address).arg(r.area);
                return false;
            }
            for (int i = 0; i < d; ++i) s->setBit(r.area, r.address + i, r.data.at(i) == 1);
        } else {
            if (d % 2) {
                *reason = QStringLiteral("write of %1 data bytes to word area %2: words take two bytes").arg(d).arg(r.area);
                return false;
            }
            if (qint64(r.address) + d / 2 > areaEnd) {
                *reason = QStringLiteral("write of %1 words at %2 runs past the end of area %3").arg(d / 2).arg(r.address).arg(r.area);
                return false;
            }
            std::copy(r.data.constBegin(), r.data.constEnd(), reinterpret_cast<char*>(s->areas[r.area] + 2 * r.address));
        }
    }
    // The head that a host checks the reply against (wire::echoes): the reply length, varId,
    // access kind and station.
    char head[ReplyDataOffset];
    replyHead(r, head);
    char data[ReplyDataLength];
    readSlice(*s, r.area, r.address, data);
    sealInto(reply, head, data, ReplyDataLength);
    return true;
}

Answer answerRequest(Plant& plant, const QByteArray& bytes) {
    Answer a;
    char reply[ReplyLength];
    if (answerRequest(plant, bytes.constData(), bytes.size(), &a.request, reply, &a.reason)) a.reply = QByteArray(reply, ReplyLength);
    return a;
}

int readCodeOfArea(int area) { return wire::block::readCode(area); }

void replyHead(const Request& r, char head[ReplyDataOffset]) {
    wire::Parsed p;
    const bool block = r.kind == Request::BlockRead || r.kind == Request::BlockWrite;
    p.format = block ? wire::Format::block : wire::Format::descriptor;
    p.areaCode = r.areaCode;
    p.fields.sequence = r.sequence;
    p.fields.varId = r.varId;
    p.fields.accessKind = r.accessKind;
    p.fields.station = r.station;
    wire::rules(p.format).replyHead(p, reinterpret_cast<std::uint8_t*>(head));
}

QByteArray answerOther(Plant& plant, const Request& r, quint64 pick) {
    const int otherArea = int((r.area + 1 + pick % (AreaCount - 1)) % AreaCount);
    if (r.kind == Request::BlockRead || r.kind == Request::BlockWrite) {
        const Station* s = plant.station(plant.blockStation);
        if (!s) return QByteArray();
        Request other = r;
        other.areaCode = readCodeOfArea(otherArea);
        char head[ReplyDataOffset];
        replyHead(other, head);
        return sealRaw(head, reinterpret_cast<const char*>(s->areas[otherArea]), ReplyDataLength);
    }
    const Station* own = plant.station(r.station);
    if (!own || !isArea(r.area)) return QByteArray();
    QVector<int> others;
    for (auto it = plant.stations.cbegin(); it != plant.stations.cend(); ++it)
        if (it.key() != r.station) others.append(it.key());
    int station;
    QByteArray data;
    if (!others.isEmpty()) {
        station = others[int(pick % quint64(others.size()))];
        data = readSlice(*plant.station(station), r.area, r.address);
    } else {
        // Only one station: a station number the plant does not have, with another area's data.
        station = int((r.station + 1 + pick % 255) % 256);
        data = readSlice(*own, otherArea, r.address < areaSize(otherArea) ? r.address : 0);
    }
    Request other = r;
    other.station = station;
    char head[ReplyDataOffset];
    replyHead(other, head);
    return sealRaw(head, data.constData(), data.size());
}

QString describeRequest(const QByteArray& bytes) {
    return QString::fromStdString(wire::describeRequest(viewOf(bytes.constData(), bytes.size())));
}

FrameProbe probeRequest(const char* data, int size) {
    FrameProbe p;
    const wire::Probe w = wire::probeRequest(viewOf(data, size));
    p.status = w.status == wire::Probe::complete ? FrameProbe::Complete
               : w.status == wire::Probe::garbage ? FrameProbe::Garbage
                                                  : FrameProbe::NeedMore;
    p.length = w.length;
    if (p.status == FrameProbe::Garbage) p.reason = QString::fromStdString(wire::describe(w.error));
    return p;
}

void markStations(Plant& plant) {
    for (auto it = plant.stations.begin(); it != plant.stations.end(); ++it)
        it.value().setWord(2, 2, quint16(it.key()));
}

void tickPlant(Plant& plant) {
    ++plant.ticks;
    const quint32 t = plant.ticks;
    for (Station& s : plant.stations) {
        s.setBit(0, 0, t & 1);
        s.areas[0][1] = quint8(1u << (t % 8));
        s.setWord(2, 0, quint16(t));
        s.setWord(2, 1, quint16((t % 100) * 10));
    }
}

quint64 Random::next() {
    quint64 z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

const char* faultName(Delivery::Fault fault) {
    switch (fault) {
    case Delivery::None: return "none";
    case Delivery::Drop: return "drop";
    case Delivery::Corrupt: return "corrupt";
    case Delivery::Truncate: return "truncate";
    case Delivery::Late: return "late";
    case Delivery::Split: return "split";
    case Delivery::Stale: return "stale";
    case Delivery::Duplicate: return "duplicate";
    case Delivery::Echo: return "echo";
    case Delivery::Other: return "other";
    }
    return "?";
}

namespace {

void reseal(QByteArray& reply) {
    const quint16 sum = byteSum(reply.constData(), ReplyLength - 2);
    reply[ReplyLength - 2] = char(sum & 0xFF);
    reply[ReplyLength - 1] = char(sum >> 8);
}

}  // namespace

Delivery FaultPlan::deliver(const QByteArray& reply) { return deliver(reply, ReplyContext()); }

Delivery FaultPlan::deliver(const QByteArray& reply, const ReplyContext& context) {
    Delivery d;
    d.bytes = reply;
    if (rates_.any() && !reply.isEmpty()) {
        double u = random_.unit();
        const double shares[] = {rates_.drop, rates_.corrupt, rates_.truncate, rates_.late, rates_.split,
                                 rates_.stale, rates_.duplicate, rates_.echo, rates_.other};
        const Delivery::Fault faults[] = {Delivery::Drop, Delivery::Corrupt, Delivery::Truncate,
                                          Delivery::Late, Delivery::Split, Delivery::Stale,
                                          Delivery::Duplicate, Delivery::Echo, Delivery::Other};
        for (int i = 0; i < 9; ++i) {
            if (u < shares[i]) {
                d.fault = faults[i];
                break;
            }
            u -= shares[i];
        }
        switch (d.fault) {
        case Delivery::None:
            break;
        case Delivery::Drop:
            d.bytes.clear();
            break;
        case Delivery::Corrupt: {
            const int pos = random_.below(d.bytes.size());
            d.bytes[pos] = char(quint8(d.bytes[pos]) ^ quint8(1 + random_.below(255)));
            break;
        }
        case Delivery::Truncate:
            d.bytes.truncate(1 + random_.below(d.bytes.size() - 1));
            break;
        case Delivery::Late:
            d.delayMs = rates_.lateMs;
            break;
        case Delivery::Split: {
            int pieces = std::min(2 + random_.below(3), int(d.bytes.size()));
            int left = d.bytes.size();
            for (; pieces > 1; --pieces) {
                const int size = 1 + random_.below(left - pieces + 1);
                d.pieces.append(size);
                left -= size;
            }
            d.pieces.append(left);
            d.gapMs = rates_.splitGapMs;
            break;
        }
        case Delivery::Stale:
            if (context.previous.isEmpty())
                d.fault = Delivery::None;
            else
                d.bytes = context.previous + reply;
            break;
        case Delivery::Duplicate:
            d.bytes = reply + reply;
            break;
        case Delivery::Echo: {
            if (d.bytes.size() != ReplyLength) {
                d.fault = Delivery::None;
                break;
            }
            // One of the bytes by which the host tells the reply's request (wire::echoes).
            const wire::FormatRules& rules = wire::rules(context.block ? wire::Format::block : wire::Format::descriptor);
            const int pos = rules.echo[random_.below(rules.echoCount)].reply;
            d.bytes[pos] = char(quint8(d.bytes[pos]) ^ quint8(1 + random_.below(255)));
            reseal(d.bytes);
            break;
        }
        case Delivery::Other: {
            const QByteArray other = context.other ? context.other(random_.next()) : QByteArray();
            if (other.isEmpty())
                d.fault = Delivery::None;
            else
                d.bytes = other;
            break;
        }
        }
    }
    if (d.pieces.isEmpty() && !d.bytes.isEmpty()) d.pieces.append(d.bytes.size());
    return d;
}

bool parseFaultSwitches(const QString& text, FaultRates* rates, QString* error) {
    struct RateSwitch {
        const char* name;
        double FaultRates::*rate;
    };
    static const RateSwitch rateSwitches[] = {
        {"drop", &FaultRates::drop},   {"corrupt", &FaultRates::corrupt},     {"truncate", &FaultRates::truncate},
        {"late", &FaultRates::late},   {"split", &FaultRates::split},         {"stale", &FaultRates::stale},
        {"duplicate", &FaultRates::duplicate}, {"echo", &FaultRates::echo}, {"other", &FaultRates::other},
    };
    FaultRates r;
    const QStringList items = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& rawItem : items) {
        const QString item = rawItem.trimmed();
        if (item.isEmpty()) continue;
        const int eq = item.indexOf(QLatin1Char('='));
        const QString key = item.left(eq).trimmed();
        const QString value = eq < 0 ? QString() : item.mid(eq + 1).trimmed();
        bool ok = false;
        if (key == QLatin1String("late-ms") || key == QLatin1String("gap-ms")) {
            const int ms = value.toInt(&ok);
            if (!ok || ms < 0 || ms > maxFaultDelayMs) {
                *error = QStringLiteral("%1 takes a number of milliseconds from 0 to %2, not '%3'")
                             .arg(key).arg(maxFaultDelayMs).arg(value);
                return false;
            }
            (key == QLatin1String("late-ms") ? r.lateMs : r.splitGapMs) = ms;
            continue;
        }
        if (key == QLatin1String("seed")) {
            r.seed = value.toULongLong(&ok, 0);
            if (!ok) {
                *error = QStringLiteral("seed takes a number from 0 to 18446744073709551615, not '%1'").arg(value);
                return false;
            }
            continue;
        }
        const RateSwitch* found = nullptr;
        for (const RateSwitch& s : rateSwitches)
            if (key == QLatin1String(s.name)) found = &s;
        if (!found) {
            *error = QStringLiteral("unknown fault switch '%1' (drop, corrupt, truncate, late, split, stale, "
                                    "duplicate, echo, other, late-ms, gap-ms, seed)").arg(key);
            return false;
        }
        const double v = value.toDouble(&ok);
        if (!ok || !(v >= 0 && v <= 1)) {  // also refuses nan
            *error = QStringLiteral("the rate of %1 must lie from 0 to 1, not '%2'").arg(key, value);
            return false;
        }
        r.*(found->rate) = v;
    }
    double total = 0;
    for (const RateSwitch& s : rateSwitches) total += r.*(s.rate);
    if (total > 1.0 + 1e-9) {
        *error = QStringLiteral("the fault rates add up to %1, more than 1").arg(total);
        return false;
    }
    *rates = r;
    return true;
}

namespace {

bool numberField(const QByteArray& field, int low, int high, int* out) {
    bool ok = false;
    const int v = field.toInt(&ok, 10);
    if (!ok || v < low || v > high) return false;
    *out = v;
    return true;
}

QString shownField(const QByteArray& field) {
    // A field is shown as it is, cut short when long.
    QString t = QString::fromUtf8(field.left(40));
    if (field.size() > 40) t += QStringLiteral("...");
    return t;
}

}  // namespace

int parseRegisterLine(const QByteArray& line, const Plant& plant, RegisterValue* out, QString* error) {
    if (line.contains('\0')) {
        *error = QStringLiteral("a NUL byte: this is no text file");
        return -1;
    }
    const int hash = line.indexOf('#');
    const QList<QByteArray> fields = (hash < 0 ? line : line.left(hash)).simplified().split(' ');
    if (fields.size() == 1 && fields[0].isEmpty()) return 0;
    if (fields.size() != 4) {
        *error = QStringLiteral("%1 field(s); a line is: station area address value").arg(fields.size());
        return -1;
    }
    RegisterValue v;
    if (!numberField(fields[0], 0, 255, &v.station)) {
        *error = QStringLiteral("station '%1' is no station number (0 to 255)").arg(shownField(fields[0]));
        return -1;
    }
    if (!plant.stations.contains(v.station)) {
        QStringList names;
        for (auto it = plant.stations.cbegin(); it != plant.stations.cend(); ++it) names << QString::number(it.key());
        *error = QStringLiteral("station %1 is not simulated (the stations are %2)").arg(v.station).arg(names.join(QStringLiteral(", ")));
        return -1;
    }
    if (!numberField(fields[1], 0, AreaCount - 1, &v.area)) {
        *error = QStringLiteral("area '%1' is no register area (0 to 17)").arg(shownField(fields[1]));
        return -1;
    }
    const bool bits = isBitArea(v.area);
    if (!numberField(fields[2], 0, areaSize(v.area) - 1, &v.address)) {
        *error = QStringLiteral("address '%1' lies outside area %2 (%3 0 to %4)")
                     .arg(shownField(fields[2])).arg(v.area).arg(bits ? QStringLiteral("bits") : QStringLiteral("words"))
                     .arg(areaSize(v.area) - 1);
        return -1;
    }
    const QByteArray& value = fields[3];
    bool ok = false;
    const bool isHex = value.startsWith("0x") || value.startsWith("0X");
    const qlonglong n = isHex ? value.mid(2).toLongLong(&ok, 16) : value.toLongLong(&ok, 10);
    if (bits && (!ok || n < 0 || n > 1)) {
        *error = QStringLiteral("a bit of area %1 takes 0 or 1, not '%2'").arg(v.area).arg(shownField(value));
        return -1;
    }
    if (!ok || n < 0 || n > 0xFFFF) {
        *error = QStringLiteral("value '%1' is no word (0 to 65535, or 0x0 to 0xFFFF)").arg(shownField(value));
        return -1;
    }
    v.value = quint16(n);
    *out = v;
    return 1;
}

void applyRegister(Plant& plant, const RegisterValue& v) {
    Station* s = plant.station(v.station);
    if (!s || !isArea(v.area) || v.address < 0 || v.address >= areaSize(v.area)) return;
    if (isBitArea(v.area))
        s->setBit(v.area, v.address, v.value != 0);
    else
        s->setWord(v.area, v.address, v.value);
}

QByteArray dumpRegisters(const Plant& plant) {
    QByteArray out;
    out.reserve(plant.stations.size() * (2 * BitAreaBits + 16 * WordAreaWords) * 12 + 200);
    out += "# kavrel-sim registers: station area address value\n"
           "# bit areas 0 and 1: one line a bit (0 or 1); word areas 2 to 17: one line a word (0 to 65535)\n";
    for (auto it = plant.stations.cbegin(); it != plant.stations.cend(); ++it) {
        const QByteArray station = QByteArray::number(it.key()) + ' ';
        for (int area = 0; area < AreaCount; ++area) {
            const QByteArray prefix = station + QByteArray::number(area) + ' ';
            for (int a = 0; a < areaSize(area); ++a) {
                const int value = isBitArea(area) ? int(it.value().bit(area, a)) : int(it.value().word(area, a));
                out += prefix;
                out += QByteArray::number(a);
                out += ' ';
                out += QByteArray::number(value);
                out += '\n';
            }
        }
    }
    return out;
}

bool LogLimiter::allow(qint64 nowMs) {
    if (lastMs_ < 0 || nowMs < lastMs_) lastMs_ = nowMs;
    tokens_ = std::min(double(burst_), tokens_ + double(nowMs - lastMs_) * perSecond_ / 1000.0);
    lastMs_ = nowMs;
    if (tokens_ >= 1) {
        tokens_ -= 1;
        return true;
    }
    ++suppressed_;
    ++suppressedTotal_;
    return false;
}

qint64 LogLimiter::takeSuppressed() {
    const qint64 n = suppressed_;
    suppressed_ = 0;
    return n;
}

QString hexShort(const char* data, int size, int limit) {
    const QByteArray shown = QByteArray::fromRawData(data, std::min(size, limit)).toHex(' ').toUpper();
    QString out = QString::fromLatin1(shown);
    if (size > limit) out += QStringLiteral(" ... (%1 bytes)").arg(size);
    return out;
}

}  // namespace kavsim
