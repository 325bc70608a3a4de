// kavrel_soak: a soak of the host library against the simulator, which proves that nothing
// is lost or filed wrongly over a line that misbehaves.
//
// Several pairs of a kavrel::Link and a simulator serving loopback TCP on a thread of its own,
// in both setups (block frames with the fixed model and one station, descriptor frames with
// the addressed model and three stations), every fault switch of the simulator on, producer
// threads writing values, until the links have made the exchanges asked for (10^6 by
// default). Then the writes' reports are held against the simulator's dump, the host's image
// against the simulator's registers, and the statistics against each other, and the figures
// are printed. Exit status 0 when every check passes, 1 when one fails, 2 for a bad command
// line.
//
// The registers hold values that name their place: word w of station s, area a holds
// code(s, a) << 10 | n, with n = w at the start and n = 100, 101, ... (1023, then 100 again)
// after each write to it; the bits of each bit area follow a pattern of their station and
// area. A reply filed under another station or area shows at once in the code bits, and one
// of the right area but another address shows as a value that its word never held.
#include "kavrel_host.h"
#include "sim_servers.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QMutex>
#include <QtCore/QSet>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

enum class Setup { Block, Descriptor };
const char* setupName(Setup s) { return s == Setup::Block ? "block_fixed" : "descriptor_addressed"; }

// --- The pattern of the registers --------------------------------------------------------

constexpr int seqBits = 10;
constexpr int seqCount = 1 << seqBits;
constexpr int firstWriteSeq = kavsim::WordAreaWords;  // below it: the start values, by address
constexpr int maxStation = 3;                         // codes 1 to 48 fit the six high bits

int codeOf(int station, int area) { return 1 + (station - 1) * 16 + (area - 2); }
quint16 startWord(int station, int area, int address) { return quint16(codeOf(station, area) << seqBits | address); }
quint16 writtenWord(int station, int area, int k) {
    return quint16(codeOf(station, area) << seqBits | (firstWriteSeq + k % (seqCount - firstWriteSeq)));
}
bool patternBit(int station, int area, int n) {
    const quint32 h = quint32(n + 1) * 2654435761u ^ quint32(station * 131 + area) * 40503u;
    return (h >> 15) & 1;
}
// "station 2 area 12" for a word's code bits.
QString placeOfCode(int code) {
    if (code < 1 || code > codeOf(maxStation, 17)) return QStringLiteral("no station or area");
    return QStringLiteral("station %1 area %2").arg((code - 1) / 16 + 1).arg((code - 1) % 16 + 2);
}

// The values each word has held (its start value and every value written to it), by the low
// bits that tell them apart. Producers add before they write; checkers look from any thread.
class HeldValues {
public:
    HeldValues() : bits_(new std::atomic<quint64>[size_t(cells) * perCell]) {
        for (size_t i = 0; i < size_t(cells) * perCell; ++i) bits_[i].store(0, std::memory_order_relaxed);
    }
    void add(int station, int area, int address, quint16 value) {
        slot(station, area, address, value).fetch_or(1ull << (value % 64), std::memory_order_relaxed);
    }
    bool has(int station, int area, int address, quint16 value) const {
        return slot(station, area, address, value).load(std::memory_order_relaxed) & (1ull << (value % 64));
    }

private:
    static constexpr int cells = maxStation * kavsim::AreaCount * kavsim::WordAreaWords;
    static constexpr int perCell = seqCount / 64;
    std::atomic<quint64>& slot(int station, int area, int address, quint16 value) const {
        const int cell = ((station - 1) * kavsim::AreaCount + area) * kavsim::WordAreaWords + address;
        return bits_[size_t(cell) * perCell + (value % seqCount) / 64];
    }
    std::unique_ptr<std::atomic<quint64>[]> bits_;
};

// --- A pair of host and simulator --------------------------------------------------------

struct Target {
    int station, area, address;
};
struct Written {
    qint64 id;
    int target;
    quint16 value;
};

struct Options {
    qint64 exchanges = 1000000;
    int pairs = 8;
    int producers = 2;
    int timeoutMs = 20;
    double rate = 0.01;  // of each of the nine faults
    bool echoCheck = true;
    quint64 seed = 1;
};

// Wrong values seen during the run: each wrong value of a tag once (however often it was
// seen before a read put it right), by kind, and the first few in words.
struct Misfiles {
    enum Kind { OtherPlace, NeverHeld };  // of another station or area; of its area, never held there
    std::atomic<qint64> looks{0};  // tag values looked at
    std::atomic<qint64> sightings{0};
    QMutex lock;
    QSet<QByteArray> seen;
    QSet<QByteArray> shown;  // tags with an example
    qint64 kinds[2] = {};
    QStringList examples;
    std::function<void(int pair, const QString& what)> first;  // told the first wrong value
    template <typename Describe>
    void note(Kind kind, int pair, const QString& label, const QByteArray& value, Describe describe) {
        ++sightings;
        const QByteArray key = QByteArray::number(pair) + ' ' + label.toUtf8() + ' ' + value;
        QMutexLocker l(&lock);
        if (seen.contains(key)) return;
        seen.insert(key);
        ++kinds[kind];
        if (seen.size() == 1 && first) first(pair, describe());
        const QByteArray tag = QByteArray::number(pair) + ' ' + label.toUtf8();
        if (examples.size() < 8 && !shown.contains(tag)) {
            shown.insert(tag);
            examples << describe();
        }
    }
    qint64 count() {
        QMutexLocker l(&lock);
        return seen.size();
    }
};

struct Pair {
    Setup setup = Setup::Block;
    int index = 0;
    QVector<int> stations;
    QVector<kavrel::Tag> tags;
    QString tagError;  // set when the tags do not parse
    QVector<Target> targets;  // the words the producers write
    HeldValues held;
    std::unique_ptr<kavsim::Simulator> sim;
    std::unique_ptr<kavsim::SimServerThread> server;
    std::unique_ptr<kavrel::Link> link;
    std::atomic<qint64> exchanges{0};
    std::atomic<qint64> issued{0};
    QVector<QVector<Written>> written;  // by producer
    QVector<QVector<qint64>> groups;    // by producer
    QVector<kavrel::Report> reports;    // as the Link told them, in the main thread
    QVector<qint32> sent;               // the writes whose frames went out, on the exchange thread

    // The last exchanges, told with the first wrong value seen (to find how it came).
    struct Seen {
        qint64 sentUs;
        qint32 kind, area, address, count, groupId, status, replySize, dropped, discarded;
        bool timedOut;
        std::array<quint8, 11> request;
        std::array<quint8, 8> reply;
    };
    static constexpr int kept = 64;
    mutable std::mutex recentLock;
    QVector<Seen> recent = QVector<Seen>(kept);
    qint64 seen = 0;
    void tellRecent(const QString& why) const {
        std::lock_guard<std::mutex> l(recentLock);
        std::fprintf(stderr, "kavrel_soak: pair %d (%s): %s; its last exchanges (kind area address count group | "
                     "request | reply | status):\n", index, setupName(setup), qPrintable(why));
        for (qint64 i = std::max<qint64>(0, seen - kept); i < seen; ++i) {
            const Seen& x = recent.at(int(i % kept));
            QByteArray request, reply;
            for (quint8 b : x.request) request += QByteArray::number(b, 16).rightJustified(2, '0') + ' ';
            for (quint8 b : x.reply) reply += QByteArray::number(b, 16).rightJustified(2, '0') + ' ';
            std::fprintf(stderr, "  %10lld us  %s %2d %3d %2d %6d | %s| %3d: %s| %d%s, %d dropped, %d bytes thrown away\n",
                         x.sentUs, x.kind == kavrel::accessWrite ? "write" : "read ", x.area, x.address, x.count,
                         x.groupId, request.constData(), x.replySize, reply.constData(), x.status, x.timedOut ? " timed out" : "",
                         x.dropped, x.discarded);
        }
    }

    // Block frames carry words 0 to 28 of an area: two tags each. Descriptor frames go
    // anywhere: words 0 to 28 and 40 to 68 of each area of each station, so that replies to
    // two addresses of one area can be mixed up.
    Pair(Setup s, int number, const Options& o) : setup(s), index(number) {
        stations = s == Setup::Block ? QVector<int>{1} : QVector<int>{1, 2, 3};
        QByteArray tagFile;  // label area station address count
        for (int st : stations) {
            tagFile += QStringLiteral("s%1.bits 0 %1 0 48\n").arg(st).toLatin1();
            for (int a = 2; a < kavsim::AreaCount; ++a) {
                const QVector<QPair<int, int>> ranges = s == Setup::Block ? QVector<QPair<int, int>>{{0, 14}, {14, 15}}
                                                                          : QVector<QPair<int, int>>{{0, 29}, {40, 29}};
                for (const auto& r : ranges) {
                    tagFile += QStringLiteral("s%1.a%2.w%3 %2 %1 %3 %4\n").arg(st).arg(a).arg(r.first).arg(r.second).toLatin1();
                    if (a >= 10)
                        for (int w = r.first; w < r.first + r.second; ++w) targets.append({st, a, w});
                }
            }
        }
        kavrel::parseTags(tagFile, QStringLiteral("soak tags"), &tags, &tagError);
        kavsim::FaultRates f;
        f.drop = f.corrupt = f.truncate = f.late = f.split = f.stale = f.duplicate = f.echo = f.other = o.rate;
        f.lateMs = o.timeoutMs * 3 / 2;  // after the time-out, within the wait for a late reply
        f.splitGapMs = std::max(1, o.timeoutMs / 10);
        f.seed = o.seed * 1000 + quint64(index);
        sim.reset(new kavsim::Simulator(stations, f));
        sim->withPlant([&](kavsim::Plant& plant) {
            for (int st : stations) {
                kavsim::Station& station = plant.stations[st];
                for (int a = 0; a < kavsim::AreaCount; ++a)
                    for (int n = 0; n < kavsim::areaSize(a); ++n) {
                        if (kavsim::isBitArea(a)) {
                            station.setBit(a, n, patternBit(st, a, n));
                        } else {
                            station.setWord(a, n, startWord(st, a, n));
                            held.add(st, a, n, startWord(st, a, n));
                        }
                    }
            }
            return 0;
        });
        written.resize(o.producers);
        groups.resize(o.producers);
    }

    bool start(const Options& o, QString* error) {
        if (!tagError.isEmpty()) {
            *error = tagError;
            return false;
        }
        server.reset(new kavsim::SimServerThread(*sim, kavsim::SimServerThread::Link()));
        if (!server->startServing(error)) return false;
        kavrel::LinkConfig c;
        c.link = kavrel::LinkKind::Tcp;
        c.port = server->port();
        c.format = setup == Setup::Block ? kavrel::frameFormatBlock : kavrel::frameFormatDescriptor;
        c.model = setup == Setup::Block ? kavrel::modelFixed : kavrel::modelAddressed;
        c.tags = tags;
        c.replyTimeoutMs = o.timeoutMs;
        c.retryLimit = 2;
        c.passPauseMs = 0;
        c.echoCheck = o.echoCheck;
        c.statisticsIntervalMs = 0;
        link.reset(new kavrel::Link);
        if (!link->setConfig(c, error)) return false;
        link->setObserver([this](const kavrel::Exchange& x) {
            exchanges.fetch_add(1, std::memory_order_relaxed);
            if (x.var.accessKind == kavrel::accessWrite) sent.append(x.var.groupId);  // a write's groupId is its id
            Seen e{x.sentNs / 1000, x.var.accessKind, x.var.area, x.var.address, x.var.count, x.var.groupId, x.status,
                   int(x.reply.size()), x.droppedReplies, x.discardedBytes, x.timedOut, {}, {}};
            for (int i = 0; i < int(e.request.size()); ++i) e.request[i] = i < x.request.size() ? quint8(x.request.at(i)) : 0;
            for (int i = 0; i < int(e.reply.size()); ++i) e.reply[i] = i < x.reply.size() ? quint8(x.reply.at(i)) : 0;
            std::lock_guard<std::mutex> l(recentLock);
            recent[int(seen++ % kept)] = e;
        });
        QObject::connect(link.get(), &kavrel::Link::writeFinished, [this](const kavrel::Report& r) { reports << r; });
        QObject::connect(link.get(), &kavrel::Link::groupFinished, [this](const kavrel::Report& r) { reports << r; });
        return link->start(error);
    }

    // Looks at a tag's value; a value that its registers never held is noted. A word of 0
    // (no register holds one) or a bit tag all clear has not been read yet.
    void look(int tag, const QByteArray& v, Misfiles& m) const {
        if (tag < 0 || tag >= tags.size()) return;
        ++m.looks;
        const kavrel::Tag& t = tags.at(tag);
        if (v.size() != t.valueBytes()) return;
        if (t.isBit()) {
            if (v.count('\0') == v.size()) return;
            bool wrong = false;
            for (int e = 0; e < t.count; ++e) wrong |= (v.at(e) != 0) != patternBit(t.station, t.area, t.address + e);
            if (wrong)
                m.note(Misfiles::OtherPlace, index, t.label, v, [&] {
                    return QStringLiteral("%1 (%2): bits that station %3 area %4 does not hold")
                        .arg(t.label, setupName(setup)).arg(t.station).arg(t.area);
                });
            return;
        }
        for (int e = 0; e < t.count; ++e) {
            const quint16 w = kavrel::wordAt(v, e);
            if (w == 0) continue;
            const int address = t.address + e;
            if (w >> seqBits != codeOf(t.station, t.area)) {
                m.note(Misfiles::OtherPlace, index, t.label, v, [&] {
                    return QStringLiteral("%1 (%2) word %3 = 0x%4, a value of %5")
                        .arg(t.label, setupName(setup)).arg(address).arg(w, 4, 16, QLatin1Char('0'))
                        .arg(placeOfCode(w >> seqBits));
                });
                return;
            }
            if (!held.has(t.station, t.area, address, w)) {
                m.note(Misfiles::NeverHeld, index, t.label, v, [&] {
                    return QStringLiteral("%1 (%2) word %3 = 0x%4, never held by it%5")
                        .arg(t.label, setupName(setup)).arg(address).arg(w, 4, 16, QLatin1Char('0'))
                        .arg((w & (seqCount - 1)) < firstWriteSeq
                                 ? QStringLiteral(" (the start value of word %1)").arg(w & (seqCount - 1))
                                 : QString());
                });
                return;
            }
        }
    }
};

// A producer writes words of its own targets (each target belongs to one producer, so its
// writes are ordered), now and then twice or three times in a row so that later writes take
// queued ones over, and now and then asks for a one-shot read of two tags. It keeps to about
// one write for every three exchanges, the rest being the cyclic reads.
void produce(Pair& p, int producer, int producers, quint64 seed, const std::atomic<bool>& running) {
    kavsim::Random random(seed);
    QVector<int> mine;
    for (int i = producer; i < p.targets.size(); i += producers) mine << i;
    QVector<int> writes(p.targets.size(), 0);
    QVector<Written>& out = p.written[producer];
    while (running.load()) {
        if (p.issued.load() * 3 > p.exchanges.load(std::memory_order_relaxed) + 32) {
            QThread::usleep(200);
            continue;
        }
        const int t = mine[random.below(mine.size())];
        const Target& target = p.targets.at(t);
        const int burst = 1 + (random.below(4) == 0 ? 1 + random.below(2) : 0);
        for (int b = 0; b < burst; ++b) {
            const quint16 value = writtenWord(target.station, target.area, writes[t]++);
            p.held.add(target.station, target.area, target.address, value);
            const qint64 id = p.link->writeRegisters(target.station, target.area, target.address, kavrel::wordBytes(value));
            out.append({id, t, value});
            ++p.issued;
        }
        if (random.below(64) == 0) {
            const QStringList labels{p.tags.at(random.below(p.tags.size())).label,
                                     p.tags.at(random.below(p.tags.size())).label};
            p.groups[producer] << p.link->readOnce(labels);
        }
    }
}

// Runs this thread's events until `done` holds or `ms` have passed; false on the time-out.
template <typename F>
bool runUntil(F done, qint64 ms) {
    QElapsedTimer t;
    t.start();
    QEventLoop loop;
    QTimer check;
    bool held = false;
    QObject::connect(&check, &QTimer::timeout, [&] {
        held = done();
        if (held || t.elapsed() > ms) loop.quit();
    });
    check.start(5);
    loop.exec();
    return held;
}

// --- Checks ------------------------------------------------------------------------------

struct Checks {
    int failed = 0;
    void check(bool ok, const QString& what) {
        std::printf("  [%s] %s\n", ok ? "pass" : "FAIL", qPrintable(what));
        if (!ok) ++failed;
    }
};

struct Totals {
    kavrel::LinkStatistics host;  // counts only
    kavsim::SimStats sim;
    qint64 tags = 0, tagMismatches = 0;
    qint64 ids = 0, badReports = 0, badWrites = 0, targets = 0, targetsWrong = 0;
    qint64 doneReadBack = 0, doneOverwritten = 0, droppedByGiveUp = 0, droppedSent = 0, droppedQueueFull = 0;
    qint64 sumsWrong = 0, requestsUnmatched = 0;
    QStringList examples;
    void example(const QString& s) {
        if (examples.size() < 10) examples << s;
    }
};

void add(kavrel::ReportCounts& into, const kavrel::ReportCounts& c) {
    into.asked += c.asked;
    into.done += c.done;
    into.replaced += c.replaced;
    into.givenUp += c.givenUp;
    into.dropped += c.dropped;
    into.refused += c.refused;
}

bool addsUp(const kavrel::ReportCounts& c) { return c.inFlight() == 0; }

// Holds one pair's reports, dump, image and statistics against each other.
void verify(Pair& p, Totals& t) {
    const QString where = QLatin1String(setupName(p.setup));
    const kavrel::LinkStatistics s = p.link->statistics();
    const kavsim::SimStats sim = p.sim->stats();

    // The dump, read back into registers of the same stations.
    kavsim::Plant dumped(p.stations);
    for (const QByteArray& line : p.sim->dump().split('\n')) {
        kavsim::RegisterValue v;
        QString error;
        const int got = kavsim::parseRegisterLine(line, dumped, &v, &error);
        if (got < 0) t.example(where + QStringLiteral(": dump: ") + error);
        if (got > 0) kavsim::applyRegister(dumped, v);
    }

    // Every id exactly one report.
    QHash<qint64, int> reportsOf;
    QHash<qint64, kavrel::Report> reports;
    for (const kavrel::Report& r : p.reports) {
        ++reportsOf[r.id];
        reports.insert(r.id, r);
    }
    const QHash<qint64, kavrel::Report>& reportById = reports;  // read only from here on
    QHash<qint64, const Written*> writtenById;
    QSet<qint64> groupIds;
    for (const QVector<Written>& ws : p.written)
        for (const Written& w : ws) writtenById.insert(w.id, &w);
    for (const QVector<qint64>& gs : p.groups)
        for (qint64 id : gs) groupIds.insert(id);
    auto oneReport = [&](qint64 id) {
        ++t.ids;
        const kavrel::Report asked = p.link->report(id);
        if (reportsOf.value(id) == 1 && asked.id == id && asked.outcome == reportById.value(id).outcome) return true;
        ++t.badReports;
        t.example(QStringLiteral("%1: id %2 has %3 reports (state: %4)")
                      .arg(where).arg(id).arg(reportsOf.value(id)).arg(kavrel::describe(asked)));
        return false;
    };
    for (auto it = reportsOf.cbegin(); it != reportsOf.cend(); ++it)
        if (!writtenById.contains(it.key()) && !groupIds.contains(it.key())) {
            ++t.badReports;
            t.example(QStringLiteral("%1: a report for id %2, which was never asked for").arg(where).arg(it.key()));
        }

    // Every write: a sound report; the last write of each target that went out to the
    // controller is what the dump holds. Besides the writes done and given up, that can be
    // one dropped by a give-up: a write whose reply was lost waits at the head of the queue
    // while the driver sends other requests, and when one of those is given up the purge
    // drops the write, which the controller may have stored.
    const QSet<qint32> sent(p.sent.cbegin(), p.sent.cend());
    kavrel::ReportCounts tally;
    QVector<const kavrel::Report*> last(p.targets.size(), nullptr);
    for (auto it = writtenById.cbegin(); it != writtenById.cend(); ++it) {
        const Written& w = **it;
        ++tally.asked;
        if (!oneReport(w.id)) continue;
        const kavrel::Report& r = *reportById.constFind(w.id);
        bool sound = r.kind == kavrel::RequestKind::Write && r.value == kavrel::wordBytes(w.value);
        switch (r.outcome) {
        case kavrel::Outcome::Done:
            ++tally.done;
            sound &= kavrel::isGoodResult(r.code);
            break;
        case kavrel::Outcome::GivenUp:
            ++tally.givenUp;
            sound &= kavrel::resultBand(r.code) != 0;
            break;
        case kavrel::Outcome::Replaced: {
            ++tally.replaced;
            const Written* later = writtenById.value(r.replacedBy);
            sound &= later && later->target == w.target && r.replacedBy > w.id;
            break;
        }
        case kavrel::Outcome::Dropped:
            ++tally.dropped;
            if (r.dropCause == kavrel::DropCause::GiveUp) {
                ++t.droppedByGiveUp;
                t.droppedSent += sent.contains(qint32(w.id));
                sound &= r.giveUp.number >= 1 && r.giveUp.number <= s.givenUp && kavrel::resultBand(r.giveUp.code) != 0;
            } else if (r.dropCause == kavrel::DropCause::QueueFull) {
                ++t.droppedQueueFull;
            } else {
                sound = false;  // dropped when the link stopped: the soak waits for every report
            }
            break;
        default:  // refused or pending: neither may happen here
            ++tally.refused;
            sound = false;
        }
        if (!sound) {
            ++t.badWrites;
            t.example(QStringLiteral("%1: write %2: %3").arg(where).arg(w.id).arg(kavrel::describe(r)));
        }
        const bool wentOut = r.outcome == kavrel::Outcome::Done || r.outcome == kavrel::Outcome::GivenUp ||
                             (r.outcome == kavrel::Outcome::Dropped && sent.contains(qint32(w.id)));
        if (wentOut && (!last[w.target] || last[w.target]->sequence < r.sequence)) last[w.target] = &r;
    }
    for (int i = 0; i < p.targets.size(); ++i) {
        const Target& target = p.targets.at(i);
        ++t.targets;
        const quint16 expected = last[i] ? kavrel::wordAt(last[i]->value, 0) : startWord(target.station, target.area, target.address);
        const quint16 held = dumped.station(target.station)->word(target.area, target.address);
        if (held != expected) {
            ++t.targetsWrong;
            t.example(QStringLiteral("%1: station %2 area %3 word %4 holds 0x%5, its last write %6 0x%7")
                          .arg(where).arg(target.station).arg(target.area).arg(target.address)
                          .arg(held, 4, 16, QLatin1Char('0'))
                          .arg(last[i] ? QStringLiteral("(%1) wrote").arg(kavrel::describe(*last[i])) : QStringLiteral("none: start value"))
                          .arg(expected, 4, 16, QLatin1Char('0')));
        }
    }
    for (auto it = writtenById.cbegin(); it != writtenById.cend(); ++it) {
        const auto r = reportById.constFind(it.key());
        if (r == reportById.cend() || r->outcome != kavrel::Outcome::Done) continue;
        if (last[(*it)->target] == &*r) ++t.doneReadBack;
        else ++t.doneOverwritten;
    }

    // Every group: one report, and an outcome the driver's rules allow.
    kavrel::ReportCounts groupTally;
    for (qint64 id : groupIds) {
        ++groupTally.asked;
        if (!oneReport(id)) continue;
        const kavrel::Report& r = *reportById.constFind(id);
        switch (r.outcome) {
        case kavrel::Outcome::Done: ++groupTally.done; break;
        case kavrel::Outcome::GivenUp: ++groupTally.givenUp; break;
        case kavrel::Outcome::Dropped: ++groupTally.dropped; break;
        default:
            ++groupTally.refused;
            ++t.badReports;
            t.example(QStringLiteral("%1: group %2: %3").arg(where).arg(id).arg(kavrel::describe(r)));
        }
    }

    // The host's image of every polled tag against the simulator's registers.
    for (int i = 0; i < p.tags.size(); ++i) {
        const kavrel::Tag& tag = p.tags.at(i);
        const QByteArray image = p.link->value(i);
        ++t.tags;
        const kavsim::Station* st = dumped.station(tag.station);
        bool same = image.size() == tag.valueBytes();
        for (int e = 0; same && e < tag.count; ++e)
            same = tag.isBit() ? (image.at(e) != 0) == st->bit(tag.area, tag.address + e)
                               : kavrel::wordAt(image, e) == st->word(tag.area, tag.address + e);
        if (!same) {
            ++t.tagMismatches;
            t.example(QStringLiteral("%1: tag %2: the image is not what the simulator holds").arg(where, tag.label));
        }
    }

    // The summaries.
    qint64 byCode = 0;
    for (qint64 n : s.givenUpByCode) byCode += n;
    const bool sums = s.exchanges == s.good + s.retried + s.givenUp && byCode == s.givenUp && addsUp(s.writes) &&
                      addsUp(s.groups) && s.writes.asked == tally.asked && s.writes.done == tally.done &&
                      s.writes.replaced == tally.replaced && s.writes.givenUp == tally.givenUp &&
                      s.writes.dropped == tally.dropped && s.writes.refused == tally.refused &&
                      s.groups.asked == groupTally.asked && s.groups.done == groupTally.done &&
                      s.groups.givenUp == groupTally.givenUp && s.groups.dropped == groupTally.dropped &&
                      s.groups.refused == groupTally.refused &&
                      s.exchanges == p.exchanges.load();
    if (!sums) {
        ++t.sumsWrong;
        t.example(QStringLiteral("%1: the statistics do not add up (exchanges %2 = %3 + %4 + %5; writes asked %6, %7 "
                                 "reported)")
                      .arg(where).arg(s.exchanges).arg(s.good).arg(s.retried).arg(s.givenUp).arg(s.writes.asked)
                      .arg(tally.asked));
    }
    // Every request the host sent reached the simulator, and nothing else did.
    if (sim.requests != s.exchanges || sim.connections != 1) ++t.requestsUnmatched;

    kavrel::LinkStatistics& h = t.host;
    h.exchanges += s.exchanges;
    h.good += s.good;
    h.retried += s.retried;
    h.givenUp += s.givenUp;
    h.timeouts += s.timeouts;
    h.discardedBytes += s.discardedBytes;
    h.echoDropped += s.echoDropped;
    h.passes += s.passes;
    h.linkLosses += s.linkLosses;
    add(h.writes, s.writes);
    add(h.groups, s.groups);
    t.sim.requests += sim.requests;
    for (int k = 0; k < kavsim::FaultKinds; ++k) t.sim.faults[k] += sim.faults[k];
    t.sim.writes += sim.writes;
    t.sim.connections += sim.connections;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser cli;
    cli.setApplicationDescription(QStringLiteral(
        "A soak of the host library: pairs of a Link and a simulator over loopback TCP, in both setups, every "
        "fault switch on, producers writing; checks that nothing is lost or misfiled and prints the figures. "
        "Exit status 0 when every check passes, 1 otherwise."));
    cli.addHelpOption();
    const QCommandLineOption exchangesOpt(QStringLiteral("exchanges"), QStringLiteral("Exchanges in all (1000000)."), QStringLiteral("N"));
    const QCommandLineOption pairsOpt(QStringLiteral("pairs"), QStringLiteral("Pairs of host and simulator, half of each setup (8)."), QStringLiteral("N"));
    const QCommandLineOption producersOpt(QStringLiteral("producers"), QStringLiteral("Producer threads a pair (2)."), QStringLiteral("N"));
    const QCommandLineOption timeoutOpt(QStringLiteral("timeout-ms"), QStringLiteral("The host's reply time-out (20)."), QStringLiteral("MS"));
    const QCommandLineOption rateOpt(QStringLiteral("rate"), QStringLiteral("Share of replies that meet each of the nine faults (0.01)."), QStringLiteral("R"));
    const QCommandLineOption seedOpt(QStringLiteral("seed"), QStringLiteral("Seed of the faults and the producers (1)."), QStringLiteral("N"));
    const QCommandLineOption noEchoOpt(QStringLiteral("no-echo-check"), QStringLiteral("Turn the host's echo check off."));
    cli.addOptions({exchangesOpt, pairsOpt, producersOpt, timeoutOpt, rateOpt, seedOpt, noEchoOpt});
    cli.process(app);
    Options o;
    bool ok = true;
    auto number = [&](const QCommandLineOption& opt, qint64 lo, qint64 hi, auto* into) {
        if (!cli.isSet(opt)) return;
        bool good = false;
        const qint64 v = cli.value(opt).toLongLong(&good);
        if (!good || v < lo || v > hi) {
            std::fprintf(stderr, "kavrel_soak: --%s: not a number from %lld to %lld: %s\n", qPrintable(opt.names().first()),
                         lo, hi, qPrintable(cli.value(opt)));
            ok = false;
            return;
        }
        *into = std::remove_pointer_t<decltype(into)>(v);
    };
    number(exchangesOpt, 1, qint64(1) << 40, &o.exchanges);
    number(pairsOpt, 2, 64, &o.pairs);
    number(producersOpt, 1, 16, &o.producers);
    number(timeoutOpt, 2, 10000, &o.timeoutMs);
    number(seedOpt, 0, qint64(1) << 40, &o.seed);
    if (cli.isSet(rateOpt)) {
        o.rate = cli.value(rateOpt).toDouble(&ok);
        if (!ok || o.rate < 0 || o.rate * 9 > 1) {
            std::fprintf(stderr, "kavrel_soak: --rate: not a share from 0 to 1/9: %s\n", qPrintable(cli.value(rateOpt)));
            ok = false;
        }
    }
    if (!ok) return 2;
    o.echoCheck = !cli.isSet(noEchoOpt);

    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < o.pairs; ++i) {
        pairs.emplace_back(new Pair(i % 2 == 0 ? Setup::Block : Setup::Descriptor, i, o));
        QString error;
        if (!pairs.back()->start(o, &error)) {
            std::fprintf(stderr, "kavrel_soak: pair %d: %s\n", i, qPrintable(error));
            return 1;
        }
    }
    std::printf("kavrel_soak: %d pairs (%d block frames + fixed model, one station; %d descriptor frames + addressed "
                "model, stations 1 to 3), %d producers a pair, each fault at %.3g (%.3g in all), reply time-out %d ms, "
                "late replies after %d ms, echo check %s\n",
                o.pairs, (o.pairs + 1) / 2, o.pairs / 2, o.producers, o.rate, 9 * o.rate, o.timeoutMs,
                o.timeoutMs * 3 / 2, o.echoCheck ? "on" : "off");
    std::fflush(stdout);

    // The run: producers write, every delivered change and a sampler of the image are
    // looked at, until the exchanges are made.
    Misfiles misfiles;
    misfiles.first = [&](int pair, const QString& what) { pairs[size_t(pair)]->tellRecent(what); };
    for (auto& p : pairs)
        QObject::connect(p->link.get(), &kavrel::Link::tagsChanged, [&misfiles, pp = p.get()](const QVector<kavrel::TagUpdate>& us) {
            for (const kavrel::TagUpdate& u : us) pp->look(u.tag, u.value, misfiles);
        });
    QElapsedTimer clock;
    clock.start();
    std::atomic<bool> producing{true}, sampling{true};
    std::vector<std::thread> producers;
    for (size_t i = 0; i < pairs.size(); ++i)
        for (int k = 0; k < o.producers; ++k)
            producers.emplace_back(produce, std::ref(*pairs[i]), k, o.producers, o.seed * 7919 + i * 31 + quint64(k), std::cref(producing));
    std::thread sampler([&] {
        while (sampling.load()) {
            for (auto& p : pairs)
                for (int i = 0; i < p->tags.size(); ++i) p->look(i, p->link->value(i), misfiles);
            QThread::msleep(1);
        }
    });
    auto exchanged = [&] {
        qint64 n = 0;
        for (auto& p : pairs) n += p->exchanges.load();
        return n;
    };
    qint64 shownAt = 0;
    runUntil([&] {
        if (clock.elapsed() - shownAt >= 10000) {
            shownAt = clock.elapsed();
            std::fprintf(stderr, "kavrel_soak: %lld exchanges after %lld s\n", exchanged(), shownAt / 1000);
        }
        return exchanged() >= o.exchanges;
    }, qint64(1) << 40);
    producing = false;
    for (std::thread& t : producers) t.join();

    // Settling: every write and group reported, then a good read of every tag after that,
    // then one more pass, and the links stop.
    Checks checks;
    auto issued = [](Pair& p) {
        qint64 n = 0;
        for (const auto& g : p.groups) n += g.size();
        return p.issued.load() + n;
    };
    const bool reported = runUntil([&] {
        for (auto& p : pairs) {
            const kavrel::LinkStatistics s = p->link->statistics();
            if (s.writes.inFlight() || s.groups.inFlight() || p->reports.size() < issued(*p)) return false;
        }
        return true;
    }, 120000);
    const qint64 quietMs = QDateTime::currentMSecsSinceEpoch();
    const bool settled = reported && runUntil([&] {
        for (auto& p : pairs)
            for (const kavrel::TagStatistics& t : p->link->statistics().tags)
                if (t.lastGoodReadMs <= quietMs) return false;
        return true;
    }, 60000);
    for (auto& p : pairs) p->link->stopAfterPasses(1);
    for (auto& p : pairs)
        if (!p->link->wait(30000)) p->link->stop();
    for (auto& p : pairs) p->link->wait(10000);
    QCoreApplication::processEvents();
    sampling = false;
    sampler.join();
    const qint64 elapsedMs = clock.elapsed();

    Totals t;
    for (auto& p : pairs) verify(*p, t);

    // The figures.
    const kavrel::LinkStatistics& h = t.host;
    std::printf("\nexchanges        %lld in %.1f s (%.0f a second): good %lld, retried %lld, given up %lld; "
                "time-outs %lld, passes %lld, link losses %lld\n",
                h.exchanges, elapsedMs / 1000.0, h.exchanges * 1000.0 / std::max<qint64>(1, elapsedMs), h.good,
                h.retried, h.givenUp, h.timeouts, h.passes, h.linkLosses);
    qint64 faults = 0;
    QStringList kinds;
    for (int k = kavsim::Delivery::Drop; k < kavsim::FaultKinds; ++k) {
        faults += t.sim.faults[k];
        kinds << QStringLiteral("%1 %2").arg(QLatin1String(kavsim::faultName(kavsim::Delivery::Fault(k)))).arg(t.sim.faults[k]);
    }
    std::printf("faults           %lld of %lld replies (%.2f %%): %s\n", faults, t.sim.requests,
                100.0 * faults / std::max<qint64>(1, t.sim.requests), qPrintable(kinds.join(QStringLiteral(", "))));
    std::printf("stale replies    %lld dropped by the echo check, %lld bytes thrown away\n", h.echoDropped, h.discardedBytes);
    std::printf("writes           %lld: done %lld (%lld read back as their target's last, %lld overwritten later), "
                "replaced %lld, given up %lld, dropped %lld (%lld after a give-up, %lld of them after they had been sent; "
                "%lld on a full queue), refused %lld\n",
                h.writes.asked, h.writes.done, t.doneReadBack, t.doneOverwritten, h.writes.replaced, h.writes.givenUp,
                h.writes.dropped, t.droppedByGiveUp, t.droppedSent, t.droppedQueueFull, h.writes.refused);
    std::printf("one-shot reads   %lld groups: done %lld, given up %lld, dropped %lld, refused %lld\n", h.groups.asked,
                h.groups.done, h.groups.givenUp, h.groups.dropped, h.groups.refused);
    const qint64 misfiled = misfiles.count();
    std::printf("misfiled values  %lld: %lld of another station or area, %lld of the tag's area that its words never "
                "held (seen %lld times in %lld tag values looked at during the run)\n",
                misfiled, misfiles.kinds[Misfiles::OtherPlace], misfiles.kinds[Misfiles::NeverHeld],
                misfiles.sightings.load(), misfiles.looks.load());
    for (const QString& e : misfiles.examples) std::printf("                 %s\n", qPrintable(e));

    std::printf("\nchecks\n");
    checks.check(reported, QStringLiteral("every write and group reported before the time-out"));
    checks.check(settled, QStringLiteral("every tag read good after the last report"));
    checks.check(t.badReports == 0, QStringLiteral("%1 ids, each with exactly one report (%2 not)").arg(t.ids).arg(t.badReports));
    checks.check(t.badWrites == 0, QStringLiteral("every write done, replaced by a later one, given up or dropped by the "
                                                  "driver's rules, with its own value (%1 not)").arg(t.badWrites));
    checks.check(t.targetsWrong == 0, QStringLiteral("%1 targets hold the value of their last write that went out "
                                                     "(done, given up, or sent and then dropped) in the dump (%2 not)")
                                          .arg(t.targets).arg(t.targetsWrong));
    checks.check(t.tagMismatches == 0, QStringLiteral("%1 tags: the host's image agrees with the simulator's registers (%2 not)")
                                           .arg(t.tags).arg(t.tagMismatches));
    checks.check(misfiled == 0, QStringLiteral("no tag showed a value that its station and area never held"));
    checks.check(t.sumsWrong == 0, QStringLiteral("good + retried + given up = exchanges; report counts sum to what was "
                                                  "asked for, and agree with the reports (%1 links not)").arg(t.sumsWrong));
    checks.check(t.requestsUnmatched == 0, QStringLiteral("the simulators handled exactly the requests the hosts sent, on "
                                                          "one connection each (%1 links not)").arg(t.requestsUnmatched));
    for (const QString& e : t.examples) std::printf("         %s\n", qPrintable(e));
    std::printf("%s\n", checks.failed ? "kavrel_soak: FAILED" : "kavrel_soak: every check passed");
    return checks.failed ? 1 : 0;
}
