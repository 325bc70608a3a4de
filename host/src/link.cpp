/*
 * Checks a link's configuration, runs the exchange engine on a worker thread and brings its
 * results back to the thread of the Link object. setConfig() must succeed before start(), which
 * builds the transport, hands settings and tags to the engine and launches the loop. Writes and
 * one-off reads go to the engine even when refused, so that the caller still gets an id and a
 * report. States, tag updates and reports gather in an outbox guarded by the mutex m. post()
 * announces a filled outbox once, and deliver() or takeDelivery() empties it.
 */
#include "link_private.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QMetaMethod>
#include <QtCore/QHash>
#include <QtCore/QSet>

#include "wire/block/block.h"
#include "wire/descriptor/descriptor.h"

#include <cmath>
#include <set>

namespace kavrel {

QString tagFault(const Tag& t);  // tag_file.cpp

namespace {

// Queued signals can carry these types just when Qt's meta-type system knows them. The
// function-local static runs the registration once, however many links are built and from
// whichever threads.
void registerTypes() {
    static const bool done = [] {
        qRegisterMetaType<kavrel::LinkState>("kavrel::LinkState");
        qRegisterMetaType<kavrel::Report>("kavrel::Report");
        qRegisterMetaType<kavrel::TagUpdate>("kavrel::TagUpdate");
        qRegisterMetaType<QVector<kavrel::TagUpdate>>("QVector<kavrel::TagUpdate>");
        qRegisterMetaType<kavrel::LinkStatistics>("kavrel::LinkStatistics");
        return true;
    }();
    Q_UNUSED(done);
}

// What block frames carry of an area: its first 58 bytes.
qint32 blockReach(bool bits) { return bits ? wire::block::reachBits : wire::block::reachWords; }

// Gives "word 5" for one element and "words 5 to 7" for three elements from 5. The 64-bit
// arguments keep the end from overflowing for large addresses.
QString rangeText(const QString& unit, qint64 first, qint64 count) {
    return count == 1 ? QStringLiteral("%1 %2").arg(unit).arg(first)
                      : QStringLiteral("%1s %2 to %3").arg(unit).arg(first).arg(first + count - 1);
}

// The bits a serial line spends on one character: start, data, parity and stop bits.
double bitsPerCharacter(const SerialSettings& s) {
    // With 8 data bits, a parity bit and one stop bit a character costs 1 + 8 + 1 + 1 = 11 bits on
    // the line.
    const double stop = s.stopBits == StopBits::One ? 1 : s.stopBits == StopBits::OneAndHalf ? 1.5 : 2;
    return 1 + s.dataBits + (s.parity == Parity::None ? 0 : 1) + stop;
}

// What a serial line needs for a reply to come at all: the time it carries the longest
// request of the format (a block write, a descriptor write of a full request) and the
// 64-byte reply, with 20 ms for the controller's turnaround.
int lineFloorMs(const LinkConfig& c) {
    // A descriptor write grows by two bytes for each word, so the largest request follows from
    // wordsPerRequest. A block write has one fixed length.
    const int request = c.format == frameFormatBlock ? wire::block::writeLength
                                                      : wire::descriptor::readLength + 2 * c.wordsPerRequest;
    // Request and reply of 100 bytes together, at 10 bits a character and 9600 baud, take 104.2
    // ms; rounded up and with the turnaround that makes 125. The max() avoids a division by zero
    // for a configuration that has not passed validate().
    const double lineMs = (request + replyLength) * bitsPerCharacter(c.serial) * 1000.0 / std::max(1, c.serial.baud);
    // The cap comes before the cast, since a very low baud rate with a long request must not yield
    // a double outside the range of int.
    return int(std::min(600000.0, std::ceil(lineMs))) + 20;
}

constexpr int defaultReplyTimeoutMs = 300;

}  // namespace

// A configured time-out above 0 wins. Otherwise a serial line gets twice its floor but not less
// than the default: a floor of 125 ms gives 300, a floor of 400 ms gives 800.
int replyTimeoutMs(const LinkConfig& c) {
    if (c.replyTimeoutMs > 0) return c.replyTimeoutMs;
    if (c.link == LinkKind::Serial) return std::min(600000, std::max(defaultReplyTimeoutMs, 2 * lineFloorMs(c)));
    return defaultReplyTimeoutMs;
}

// A negative setting means it is derived from the retry limit, so that the retries of one request
// alone do not reach the count: a limit of 5 gives 6, a limit of 1 gives 3. Zero is passed on as
// it stands.
int silentAfterTimeouts(const LinkConfig& c) {
    return c.silentAfterTimeouts >= 0 ? c.silentAfterTimeouts : std::max(3, c.retryLimit + 1);
}

// The lower bound for the adaptive time-out. Each case is capped by replyTimeoutMs(), so the lower
// bound cannot pass the upper one: a TCP link with a time-out of 30 ms gets 30 here, not 50.
int leastReplyTimeoutMs(const LinkConfig& c) {
    const int longest = replyTimeoutMs(c);
    switch (c.link) {
    case LinkKind::Tcp:
        return std::min(longest, c.minReplyTimeoutMs > 0 ? c.minReplyTimeoutMs : 50);
    case LinkKind::Serial:
        // A reply cannot come sooner than the line carries it.
        return std::min(longest, std::max(c.minReplyTimeoutMs, lineFloorMs(c)));
    case LinkKind::Custom:
        return std::min(longest, c.minReplyTimeoutMs);
    }
    return std::min(longest, c.minReplyTimeoutMs);
}

// Works on the arguments and local lists, and fills outTags and outLeftOut on success alone, so a
// refused configuration leaves the caller's state as it was. The error pointer is written without
// a test and must not be null.
bool LinkPrivate::validate(const LinkConfig& c, QVector<Tag>* outTags, QStringList* outLeftOut, QString* error) const {
    // Returns false so that a check can set its message and leave in one statement.
    auto fail = [&](const QString& what) {
        *error = what;
        return false;
    };
    const bool block = c.format == frameFormatBlock;
    const bool fixed = c.model == modelFixed;
    // Block frames carry no station and no address: their reply always holds the start of an
    // area, which only the fixed image keeps where the tags are. Descriptor replies hold the
    // words from the request's address, which only the addressed model stores there.
    if (block && !fixed)
        return fail(QStringLiteral("block frames go with the fixed model: they name no station or address, so the "
                                   "addressed model would file every reply under the wrong address"));
    if (!block && fixed)
        return fail(QStringLiteral("descriptor frames go with the addressed model: the fixed image files every reply "
                                   "at the start of its area, whatever address was asked for"));
    struct Range {
        const char* name;
        int value, low, high;
    };
    // Both bounds are inclusive. Two rows depend on other fields: the least reply time-out may not
    // exceed an explicit reply time-out, and the longest reconnect wait starts at the first one.
    // When several values are wrong, the earliest row gives the message.
    const Range ranges[] = {
        {"station", c.station, 0, 255},
        {"retry limit", c.retryLimit, 0, 1000},
        {"words per request", c.wordsPerRequest, 1, blockSliceBytes / 2},
        {"reply time-out (ms)", c.replyTimeoutMs, 0, 600000},
        {"least reply time-out (ms)", c.minReplyTimeoutMs, 0, c.replyTimeoutMs > 0 ? c.replyTimeoutMs : 600000},
        {"time-outs in a row before the link counts as lost", c.silentAfterTimeouts, -1, 1001},
        {"write deadline (ms)", c.writeDeadlineMs, 0, 86400000},
        {"passes before a value counts as stale", c.staleAfterPasses, 0, 1000000},
        {"pause between passes (ms)", c.passPauseMs, 0, 600000},
        {"connect time-out (ms)", c.connectTimeoutMs, 1, 600000},
        {"first reconnect wait (ms)", c.reconnectMinMs, 1, 600000},
        {"longest reconnect wait (ms)", c.reconnectMaxMs, c.reconnectMinMs, 3600000},
        {"statistics interval (ms)", c.statisticsIntervalMs, 0, 3600000},
        {"delivery interval (ms)", c.deliveryIntervalMs, 0, 60000},
    };
    for (const Range& r : ranges)
        if (r.value < r.low || r.value > r.high)
            return fail(QStringLiteral("the %1 takes %2 to %3, not %4").arg(QLatin1String(r.name)).arg(r.low).arg(r.high).arg(r.value));
    // The settings of the link kinds that are not chosen go unchecked, so they may hold anything.
    switch (c.link) {
    case LinkKind::Tcp:
        if (c.host.isEmpty() || c.port == 0) return fail(QStringLiteral("a TCP link needs a host and a port from 1 to 65535"));
        break;
    case LinkKind::Serial:
        if (c.serial.device.isEmpty()) return fail(QStringLiteral("a serial link needs a device"));
        if (c.serial.baud < 1) return fail(QStringLiteral("the baud rate must be above 0, not %1").arg(c.serial.baud));
        if (c.serial.dataBits < 5 || c.serial.dataBits > 8)
            return fail(QStringLiteral("data bits take 5 to 8, not %1").arg(c.serial.dataBits));
        break;
    case LinkKind::Custom:
        if (!c.transport) return fail(QStringLiteral("a custom link needs its transport"));
        break;
    }

    QVector<Tag> all;
    QString source;
    // A tag file takes the place of the tags in the configuration; the two are not merged.
    if (!c.tagFile.isEmpty()) {
        if (!readTagFile(c.tagFile, &all, error)) return false;
        source = c.tagFile;
    } else {
        QHash<QString, int> seen;
        // The loop works on copies, so the default type can be adjusted for bit tags without
        // touching the caller's configuration.
        for (Tag t : c.tags) {
            // The type a Tag starts with is that of a word area.
            if (t.isBit() && t.type == values::defaultType(false)) t.type = values::defaultType(true);
            const QString fault = tagFault(t);
            if (!fault.isEmpty()) return fail(QStringLiteral("tag '%1': %2").arg(t.label, fault));
            // Labels must be unique because setConfig() maps a label to one position; with a
            // duplicate the later tag would hide the earlier one.
            if (seen.contains(t.label)) return fail(QStringLiteral("tag '%1' is there twice").arg(t.label));
            seen.insert(t.label, 1);
            all.append(t);
        }
    }
    // Messages about tags from a file name the file and the line; those about tags given in the
    // configuration have just the label.
    auto where = [&](const Tag& t) {
        return source.isEmpty() ? QStringLiteral("tag '%1'").arg(t.label) : QStringLiteral("%1:%2: tag '%3'").arg(source).arg(t.line).arg(t.label);
    };
    QVector<Tag> kept;
    QStringList leftOut;
    for (Tag t : all) {
        // The fixed image holds one controller: the configured station.
        if (fixed && t.station != c.station) {
            // A tag of another station is not an error. Its label is kept so that write() can tell
            // it apart from an unknown one.
            leftOut << t.label;
            continue;
        }
        if (block) {
            const qint32 reach = blockReach(t.isBit());
            // The sum is the first element past the tag, and 64 bits keep it from overflowing.
            // With a reach of 29 words, address 27 with 2 words ends at 29 and passes; 3 words
            // would end at 30 and are refused.
            if (qint64(t.address) + t.count > reach) {
                const QString unit = t.isBit() ? QStringLiteral("bit") : QStringLiteral("word");
                return fail(QStringLiteral("%1 (area %2, %3) lies beyond what block frames carry (%4s 0 to %5 of an area); "
                                           "use descriptor frames")
                                .arg(where(t)).arg(t.area).arg(rangeText(unit, t.address, t.count), unit).arg(reach - 1));
            }
        }
        kept.append(t);
    }
    // Fails when the station filter has removed the whole list. A configuration that had no tags
    // to begin with is accepted.
    if (kept.isEmpty() && !all.isEmpty())
        return fail(QStringLiteral("%1: no tag of station %2 to poll").arg(source.isEmpty() ? QStringLiteral("the tags") : source).arg(c.station));
    *outTags = kept;
    *outLeftOut = leftOut;
    return true;
}

// An empty array stands for a failed read. The QByteArray copies the bytes, so it outlives the
// local vector.
QByteArray LinkPrivate::readImage(int station, int area, int address, int count) const {
    std::vector<std::uint8_t> out;
    if (!engine.read(station, area, address, count, &out)) return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(out.data()), int(out.size()));
}

// Judges a write to elements of a tag before the engine sees it. A bit is given as one byte and a
// word as two. The reason is filled in just when something other than None is returned, and the
// first failing check decides both.
Refusal LinkPrivate::checkWrite(const Tag& t, int first, const QByteArray& values, QString* reason) const {
    const QString unit = t.isBit() ? QStringLiteral("bit") : QStringLiteral("word");
    // The limit on areas applies to the queued write mode; in other modes this check lets the area
    // pass.
    if (config.writeMode == writeModeQueued && !isWritableArea(t.area)) {
        *reason = QStringLiteral("area %1 takes no writes from the host (area 1 and areas 10 to 17 do)").arg(t.area);
        return Refusal::UnwritableArea;
    }
    // Comes ahead of the length check, which relies on a first element that is neither negative
    // nor past the tag.
    if (first < 0 || first >= t.count) {
        *reason = QStringLiteral("element %1 lies outside '%2' (0 to %3)").arg(first).arg(t.label).arg(t.count - 1);
        return Refusal::ValueDoesNotFit;
    }
    if (values.isEmpty()) {
        *reason = QStringLiteral("no value");
        return Refusal::ValueDoesNotFit;
    }
    // Without this the division below would silently drop the odd byte.
    if (!t.isBit() && values.size() % 2) {
        *reason = QStringLiteral("a word takes two bytes; %1 byte(s) given").arg(values.size());
        return Refusal::ValueDoesNotFit;
    }
    const qint64 elements = values.size() / t.elementBytes();
    // For a tag of 4 elements, 3 values from element 2 would end at 5 and are refused; 2 values
    // end at 4 and fit.
    if (first + elements > t.count) {
        *reason = QStringLiteral("%1 %2(s) from element %3 run past the end of '%4' (%5 %2s)")
                      .arg(elements).arg(unit).arg(first).arg(t.label).arg(t.count);
        return Refusal::ValueDoesNotFit;
    }
    if (t.isBit()) {
        // The cast through quint8 in the message shows a byte of 0xFF as 255 instead of a negative
        // number.
        for (char b : values) {
            if (b != 0 && b != 1) {
                *reason = QStringLiteral("a bit takes 0 or 1, not %1").arg(int(quint8(b)));
                return Refusal::ValueDoesNotFit;
            }
        }
    }
    // The tag itself may pass while this fails, because the test looks at the elements being
    // written. Like the area check it holds for queued writes.
    if (config.format == frameFormatBlock && config.writeMode == writeModeQueued &&
        qint64(t.address) + first + elements > blockReach(t.isBit())) {
        *reason = QStringLiteral("%1 of area %2 lies beyond what block frames carry (%3s 0 to %4 of an area)")
                      .arg(rangeText(unit, qint64(t.address) + first, elements)).arg(t.area).arg(unit).arg(blockReach(t.isBit()) - 1);
        return Refusal::BeyondBlockFrame;
    }
    if (elements > maxCount) {
        *reason = QStringLiteral("%1 elements; a write takes at most %2").arg(elements).arg(maxCount);
        return Refusal::CountRefused;
    }
    return Refusal::None;
}

// Breaks a tag into the single-element targets that a one-off read has to fetch. Under the fixed
// model the configured station stands in for the tag's own.
QVector<engine::Target> LinkPrivate::onceEntries(const Tag& t) const {
    QVector<engine::Target> out;
    const bool addressed = config.model != modelFixed;
    const qint32 station = addressed ? t.station : config.station;
    // A block read carries the start of the area whatever address it names: one read an area.
    if (config.format == frameFormatBlock) return {engine::Target{station, t.area, 0, 1}};
    if (t.isBit() && addressed) {
        // Bits are read a byte at a time, at addresses that are multiples of 8.
        for (qint64 a = (t.address / 8) * 8; a < qint64(t.address) + t.count; a += 8) out.append({station, t.area, qint32(a), 1});
        return out;
    }
    // Under a configuration that passed validate() just word tags get here, since block frames and
    // addressed bits have returned above. They get one target a word.
    for (qint32 k = 0; k < t.count; ++k) out.append({station, t.area, t.address + k, 1});
    return out;
}

namespace {

ReportCounts countsOf(const engine::ReportCounts& c) {
    ReportCounts r;
    r.asked = c.asked;
    r.done = c.done;
    r.replaced = c.replaced;
    r.givenUp = c.givenUp;
    r.dropped = c.dropped;
    r.refused = c.refused;
    r.expired = c.expired;
    return r;
}

}  // namespace

// The caller must hold m. The copy of stats supplies what the engine does not count, and the
// engine's figures then overwrite their fields.
LinkStatistics LinkPrivate::statisticsLocked() const {
    LinkStatistics s = stats;
    const engine::Statistics e = engine.statistics();
    s.exchanges = e.exchanges;
    s.good = e.good;
    s.retried = e.retried;
    s.givenUp = e.givenUp;
    // Cleared first, so that the map holds the engine's codes alone and none left in the copied
    // statistics.
    s.givenUpByCode.clear();
    for (const auto& [code, n] : e.givenUpByCode) s.givenUpByCode.insert(code, n);
    s.timeouts = e.timeouts;
    s.discardedBytes = e.discardedBytes;
    s.echoDropped = e.echoDropped;
    s.reply.count = e.reply.count;
    s.reply.meanMs = e.reply.meanMs;
    s.reply.medianMs = e.reply.medianMs;
    s.reply.p99Ms = e.reply.p99Ms;
    s.reply.worstMs = e.reply.worstMs;
    s.mostPieces = e.mostPieces;
    s.passes = e.passes;
    s.writes = countsOf(e.writes);
    s.groups = countsOf(e.groups);
    s.tags.resize(int(e.tags.size()));
    for (int i = 0; i < s.tags.size(); ++i) {
        const engine::TagState& t = e.tags[std::size_t(i)];
        TagStatistics& out = s.tags[i];
        // The engine stamps reads in steady time, and adding the offset taken in start() turns
        // them into wall time. If the steady clock showed 5 s when the wall clock showed 1,000,000
        // ms, the offset is 995,000, and a read at 7 s becomes 1,002,000. Zero means no good read
        // yet.
        out.lastGoodReadMs = t.lastGoodReadNs ? wallOfSteadyZeroMs + t.lastGoodReadNs / 1000000 : 0;
        out.lastStatus = t.lastStatus;
        out.fullyRead = t.fullyRead;
        out.goodReads = t.goodReads;
        out.failedReads = t.failedReads;
        out.goodReadPass = t.goodReadPass;
        out.quality = qualityOf(t.quality);
        out.reason = reasonOf(t.reason);
    }
    // Once the link has stopped, the copied value stands instead of one that keeps growing.
    if (running.load() && startNs) s.elapsedNs = steadyNs() - startNs;
    // Reads the CPU clock of the worker thread, which may be another thread than the caller's. If
    // the clock is not valid or the call fails, the field keeps the value from stats.
    if (workerClockValid) {
        timespec cpu{};
        if (clock_gettime(workerClock, &cpu) == 0) s.loopCpuNs = qint64(cpu.tv_sec) * 1000000000 + cpu.tv_nsec;
    }
    return s;
}

// Moves finished reports from the engine to the outbox. The lock ends before post(), because a
// delivery handler may call takeDelivery() at once, and that takes the same non-recursive mutex.
void LinkPrivate::moveReports() {
    const std::vector<engine::Report> reports = engine.takeReports();
    if (reports.empty()) return;
    {
        std::lock_guard<std::mutex> l(m);
        for (const engine::Report& r : reports) outbox.reports.append(reportOf(r));
    }
    post();
}

// The caller must hold m and call post() afterwards. Changes are appended, not replaced, so a
// receiver sees short-lived states too, in their order.
void LinkPrivate::setStateLocked(LinkState s, const QString& reason) {
    state = s;
    stateReason = reason;
    outbox.states.append({s, reason});
}

// The flag stays set until the outbox is taken, so a burst of changes leads to one announcement. A
// delivery handler replaces the queued call to deliver().
void LinkPrivate::post() {
    if (posted.exchange(true)) return;
    if (deliveryHandler) {
        deliveryHandler();
        return;
    }
    Link* link = q;
    // The queued call runs in the thread the Link lives in. With the link as context object, Qt
    // drops the call if the link is destroyed first.
    QMetaObject::invokeMethod(link, [link] { link->deliver(); }, Qt::QueuedConnection);
}

// The flag is set under the mutex so that a loop about to sleep cannot miss it between testing the
// flag and waiting.
void LinkPrivate::notifyWork() {
    {
        std::lock_guard<std::mutex> l(m);
        workNotified = true;
    }
    wake.notify_one();
}

Link::Link(QObject* parent) : QObject(parent), d(new LinkPrivate(this)) { registerTypes(); }

// The worker uses the private data, the engine and the transport, so it has to be finished before
// these are ended and released.
Link::~Link() {
    stop();
    if (d->worker) d->worker->wait();
    d->engine.end();
    d->transport.reset();
}

// Refused while the loop runs, since the loop reads the configuration and tags. Results go to
// locals first, so a faulty configuration leaves the previous one in force.
bool Link::setConfig(const LinkConfig& config, QString* error) {
    QString local;
    QString* e = error ? error : &local;
    if (isRunning()) {
        *e = QStringLiteral("the link runs; stop it before changing its configuration");
        return false;
    }
    QVector<Tag> tags;
    QStringList leftOut;
    if (!d->validate(config, &tags, &leftOut, e)) return false;
    d->config = config;
    d->tags = tags;
    d->leftOut = leftOut;
    d->tagIndex.clear();
    // The positions match those in the list start() gives the engine, so one index serves
    // tagRead(), the tag statistics and this list.
    for (int i = 0; i < tags.size(); ++i) d->tagIndex.insert(tags[i].label, i);
    d->configured = true;
    return true;
}

LinkConfig Link::config() const { return d->config; }
QVector<Tag> Link::tags() const { return d->tags; }
QStringList Link::leftOutTags() const { return d->leftOut; }
int Link::tagIndex(const QString& label) const { return d->tagIndex.value(label, -1); }

// Ignored without a message while the link runs.
void Link::setObserver(ExchangeObserver observer) {
    if (!isRunning()) d->observer = std::move(observer);
}

// Makes the transport, configures the engine, resets the counters of the last run and then starts
// the thread. A false return leaves no loop running, with the cause in the error text.
bool Link::start(QString* error) {
    QString local;
    QString* e = error ? error : &local;
    if (isRunning()) {
        *e = QStringLiteral("the link runs already");
        return false;
    }
    if (!d->configured) {
        *e = QStringLiteral("no configuration: setConfig() comes before start()");
        return false;
    }
    // The link may count as stopped while its thread is still on its last steps, and a QThread
    // must not be destroyed before it has finished.
    if (d->worker) d->worker->wait();
    d->worker.reset();
    const LinkConfig& c = d->config;

    // The old transport goes before the new one is made, so that the two do not hold the same
    // device or connection together.
    d->transport.reset();
    switch (c.link) {
    case LinkKind::Tcp:
        d->transport = makeTcpTransport(c.host, c.port, c.connectTimeoutMs);
        break;
    case LinkKind::Serial:
        d->transport = makeSerialTransport(c.serial);
        break;
    case LinkKind::Custom:
        // The factory reports its own error through e; a null transport ends the start.
        d->transport = c.transport(e);
        if (!d->transport) return false;
        break;
    }

    engine::Settings s;
    s.format = c.format == frameFormatBlock ? wire::Format::block : wire::Format::descriptor;
    s.addressed = c.model != modelFixed;
    s.station = c.station;
    s.retryLimit = c.retryLimit;
    s.wordsPerRequest = c.wordsPerRequest;
    s.writeMode = c.writeMode;
    // Widened before the multiplication: as an int, anything above 2147 ms would overflow in
    // nanoseconds.
    s.replyTimeoutNs = qint64(replyTimeoutMs(c)) * 1000000;
    // A custom transport keeps the fixed time-out even when the adaptive one is switched on.
    s.adaptiveTimeout = c.adaptiveReplyTimeout && c.link != LinkKind::Custom;
    s.minReplyTimeoutNs = qint64(leastReplyTimeoutMs(c)) * 1000000;
    s.silentAfterTimeouts = silentAfterTimeouts(c);
    s.staleAfterPasses = c.staleAfterPasses;
    s.writeDeadlineNs = qint64(c.writeDeadlineMs) * 1000000;
    s.retryCounting = c.retryCounting == RetryCounting::PerRequest ? engine::RetryCounting::perRequest
                                                                    : engine::RetryCounting::linkWide;
    s.readBeforeBlockWrite = c.readBeforeBlockWrite;
    s.echoCheck = c.echoCheck;
    std::vector<engine::TagPlace> tags;
    for (const Tag& t : d->tags) tags.push_back({t.label.toStdString(), t.station, t.area, t.address, t.count});
    d->engine.configure(s, tags);
    d->engine.begin();
    {
        std::lock_guard<std::mutex> l(d->m);
        d->stats = LinkStatistics();
        // Reports made before the start (refusals) are still to be delivered.
        d->outbox.updates.clear();
        // Makes one entry for each tag, set to -1 to match the update list that was just cleared.
        d->outbox.updateAt.fill(-1, d->tags.size());
        d->flushedPasses.store(0);
        d->lastPassesEmitted = 0;
        d->startNs = steadyNs();
        // Wall time at the zero of the steady clock, fixed for the whole run. statisticsLocked()
        // adds steady stamps to it, so later changes of the system clock do not shift them.
        d->wallOfSteadyZeroMs = QDateTime::currentMSecsSinceEpoch() - d->startNs / 1000000;
        d->workNotified = false;
    }
    // Has to follow the block above, as it takes m itself.
    d->moveReports();
    // Both flags are set before the thread starts, so the loop finds them ready and isRunning()
    // and stop() work as soon as start() returns.
    d->stopRequested.store(false);
    d->running.store(true);
    d->worker.reset(QThread::create([this] { runExchangeLoop(*d); }));
    d->worker->setObjectName(QStringLiteral("kavrel exchange loop"));
    d->worker->start();
    return true;
}

// Asks the loop to end and returns without waiting; wait() or the destructor joins the thread. The
// condition and the transport are both woken, since the loop may be waiting on either.
void Link::stop() {
    if (!d->running.load()) return;
    d->stopRequested.store(true);
    {
        std::lock_guard<std::mutex> l(d->m);
        d->workNotified = true;
    }
    d->wake.notify_all();
    if (d->transport) d->transport->wake();
}

void Link::stopAfterPasses(int passes) {
    std::lock_guard<std::mutex> l(d->m);
    // While running, the count starts at the passes already made: 5 more after 40 gives 45. Before
    // a start it begins at 0, as start() resets the statistics. Values below 1 count as 1.
    d->stopAtPasses.store((d->running.load() ? d->stats.passes : 0) + qMax(1, passes));
}

// The time limit covers the wait for the loop to clear its running flag; joining the thread after
// that has no limit. A link that was not started returns true at once.
bool Link::wait(int timeoutMs) {
    if (!d->worker) return true;
    {
        std::unique_lock<std::mutex> l(d->m);
        if (!d->wake.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return !d->running.load(); })) return false;
    }
    d->worker->wait();
    return true;
}

bool Link::isRunning() const { return d->running.load(); }

LinkState Link::state() const {
    std::lock_guard<std::mutex> l(d->m);
    return d->state;
}

QString Link::stateReason() const {
    std::lock_guard<std::mutex> l(d->m);
    return d->stateReason;
}

QByteArray Link::value(const QString& label) const { return value(tagIndex(label)); }

// An empty result covers an index out of range, a tag the engine has not read yet and a failed
// image read. Without the tagRead() test, untouched image contents could pass for a value.
QByteArray Link::value(int tag) const {
    if (tag < 0 || tag >= d->tags.size() || !d->engine.tagRead(tag)) return QByteArray();
    const Tag& t = d->tags.at(tag);
    return d->readImage(t.station, t.area, t.address, t.count);
}

QString Link::valueText(const QString& label) const {
    const int i = tagIndex(label);
    const QByteArray bytes = value(i);  // empty: unknown, or no driver
    return bytes.isEmpty() ? QString() : d->tags.at(i).engineeringText(bytes);
}

// An unknown label gives -1, for which value() is empty, so the tag list is not indexed with it.
// Undefined, unlike null, is left out when inserted into a QJsonObject.
QJsonValue Link::valueJson(const QString& label) const {
    const int i = tagIndex(label);
    const QByteArray bytes = value(i);
    return bytes.isEmpty() ? QJsonValue(QJsonValue::Undefined) : d->tags.at(i).engineeringJson(bytes);
}

QByteArray Link::registers(int station, int area, int address, int count) const {
    // Bounds the size of the copy; station, area and address are left for the engine to judge.
    if (count < 0 || count > maxCount) return QByteArray();
    return d->readImage(station, area, address, count);
}

// Shared end of the write calls. A refused write is registered too, with its reason, and its
// report is moved to the outbox before the loop is woken. Negative deadlines are passed on as -1,
// others in nanoseconds.
qint64 LinkPrivate::newWrite(const engine::Target& target, const QByteArray& values, const QString& label,
                             Refusal refusal, const QString& reason, int deadlineMs) {
    const qint64 id = engine.write(target, std::vector<std::uint8_t>(values.begin(), values.end()), label.toStdString(),
                                   refusalOf(refusal), reason.toStdString(), steadyNs(),
                                   deadlineMs < 0 ? -1 : qint64(deadlineMs) * 1000000);
    moveReports();
    notifyWork();
    return id;
}

// Returns an id whether or not the write is accepted; a refusal is told in the report. The checks
// run from the configuration to the label, the shape of the value and last its limits.
qint64 Link::write(const QString& label, const QByteArray& values, int firstElement, int deadlineMs) {
    Refusal refusal = Refusal::None;
    QString reason;
    engine::Target target;
    const int i = tagIndex(label);
    if (!d->configured) {
        refusal = Refusal::NotConfigured;
        reason = QStringLiteral("no configuration");
    } else if (i < 0) {
        refusal = Refusal::UnknownTag;
        reason = d->leftOut.contains(label)
                     ? QStringLiteral("the tag '%1' is of another station than %2, which the fixed model reads").arg(label).arg(d->config.station)
                     : QStringLiteral("no tag '%1'").arg(label);
    } else {
        const Tag& t = d->tags.at(i);
        refusal = d->checkWrite(t, firstElement, values, &reason);
        // limitFault() runs just after the other checks have passed, since it has to interpret
        // bytes that fit the tag. Its text, if not empty, becomes the reason.
        if (refusal == Refusal::None && !(reason = limitFault(t, firstElement, values)).isEmpty()) refusal = Refusal::OutsideLimits;
        // The address moves on by the first element and the count is in elements: 6 bytes from
        // element 2 of a word tag at 100 give address 102 and count 3.
        target = {t.station, t.area, t.address + firstElement, qint32(values.size() / t.elementBytes())};
    }
    return d->newWrite(target, values, label, refusal, reason, deadlineMs);
}

namespace {

// A write of a value in the tag's type, turned into bytes by `toBytes`.
template <typename Convert>
qint64 typedWrite(Link& link, LinkPrivate& d, const QString& label, int deadlineMs, Convert toBytes) {
    // Without a configuration the index is -1, which skips the conversion and leaves the refusal
    // to write().
    const int i = d.configured ? link.tagIndex(label) : -1;
    QByteArray bytes;
    QString reason;
    // An unknown tag is refused by write() with its reason.
    if (i >= 0 && !toBytes(d.tags.at(i), &bytes, &reason))
        return d.newWrite(engine::Target(), QByteArray(), label, Refusal::ValueDoesNotFit, reason, deadlineMs);
    return link.write(label, bytes, 0, deadlineMs);
}

}  // namespace

// The converted bytes still pass through write(), so the tag's checks and limits hold for text as
// well.
qint64 Link::writeText(const QString& label, const QString& text, int deadlineMs) {
    return typedWrite(*this, *d, label, deadlineMs, [&](const Tag& t, QByteArray* b, QString* e) { return t.engineeringFromText(text, b, e); });
}

qint64 Link::writeJson(const QString& label, const QJsonValue& value, int deadlineMs) {
    return typedWrite(*this, *d, label, deadlineMs, [&](const Tag& t, QByteArray* b, QString* e) { return t.engineeringFromJson(value, b, e); });
}

// Describes the registers as a temporary tag so that checkWrite() can judge them like a tag's.
// Limits belong to configured tags, and limitFault() is not run here. Under the fixed model the
// configured station replaces the one given, though the given one must still be 0 to 255.
qint64 Link::writeRegisters(int station, int area, int address, const QByteArray& values, int deadlineMs) {
    Tag t;
    t.label = QStringLiteral("station %1 area %2 address %3").arg(station).arg(area).arg(address);
    t.area = area;
    t.station = d->config.model == modelFixed ? d->config.station : station;
    t.address = address;
    t.count = isBitArea(area) ? values.size() : values.size() / 2;
    Refusal refusal = Refusal::None;
    QString reason;
    const qint32 size = isBitArea(area) ? bitAreaBits : wordAreaWords;
    if (!d->configured) {
        refusal = Refusal::NotConfigured;
        reason = QStringLiteral("no configuration");
    } else if (!isFixedArea(area)) {
        refusal = Refusal::UnwritableArea;
        reason = QStringLiteral("area %1 is no register area (0 to 17)").arg(area);
    } else if (station < 0 || station > 255) {
        refusal = Refusal::ValueDoesNotFit;
        reason = QStringLiteral("station %1 is no station number (0 to 255)").arg(station);
    } else if (address < 0 || qint64(address) + qMax(1, t.count) > size) {
        refusal = Refusal::ValueDoesNotFit;
        reason = QStringLiteral("the value does not fit area %1 from address %2 (%3 elements)").arg(area).arg(address).arg(size);
    } else {
        if (t.count == 0) t.count = 1;  // so that checkWrite names the missing value
        refusal = d->checkWrite(t, 0, values, &reason);
    }
    const engine::Target target{t.station, area, address, qint32(isBitArea(area) ? values.size() : values.size() / 2)};
    return d->newWrite(target, values, t.label, refusal, reason, deadlineMs);
}

// Reads a group of tags as one request with one id. A single unknown label refuses the whole
// group, and the targets gathered so far are dropped so that no part of it is read.
qint64 Link::readOnce(const QStringList& labels) {
    Refusal refusal = Refusal::None;
    QString reason;
    QVector<engine::Target> entries;
    if (!d->configured) {
        refusal = Refusal::NotConfigured;
        reason = QStringLiteral("no configuration");
    } else if (labels.isEmpty()) {
        refusal = Refusal::NoTags;
        reason = QStringLiteral("a read group of no tags");
    } else {
        for (const QString& label : labels) {
            const int i = tagIndex(label);
            if (i < 0) {
                refusal = Refusal::UnknownTag;
                reason = QStringLiteral("no tag '%1'").arg(label);
                entries.clear();
                break;
            }
            entries += d->onceEntries(d->tags.at(i));
        }
    }
    const qint64 id = d->engine.readOnce(std::vector<engine::Target>(entries.begin(), entries.end()),
                                         labels.join(QStringLiteral(", ")).toStdString(), refusalOf(refusal),
                                         reason.toStdString());
    d->moveReports();
    d->notifyWork();
    return id;
}

Report Link::report(qint64 id) const { return reportOf(d->engine.report(id)); }

LinkStatistics Link::statistics() const {
    std::lock_guard<std::mutex> l(d->m);
    return d->statisticsLocked();
}

// The caller must hold m. Clearing the flag and taking the contents under one lock loses nothing:
// what was added before is in the result, and what is added later is announced anew.
LinkPrivate::Outbox LinkPrivate::takeOutboxLocked() {
    posted.store(false);
    Outbox o = std::move(outbox);
    outbox = Outbox();
    // The new outbox starts without entries, so the table needs one for each tag again.
    outbox.updateAt.fill(-1, tags.size());
    return o;
}

// post() reads the handler without a lock, so a change is ignored while the link runs.
void Link::setDeliveryHandler(std::function<void()> ready) {
    if (!isRunning()) d->deliveryHandler = std::move(ready);
}

// For users of a delivery handler, who fetch the contents themselves. It emits no signals and
// leaves out passes and statistics.
Link::Delivery Link::takeDelivery() {
    std::lock_guard<std::mutex> l(d->m);
    LinkPrivate::Outbox o = d->takeOutboxLocked();
    return {std::move(o.states), std::move(o.updates), std::move(o.reports)};
}

// Takes what it needs under the lock and emits after releasing it, because a slot may call state()
// or statistics(), which lock m again. States go first, then values, reports, passes and
// statistics.
void Link::deliver() {
    LinkPrivate::Outbox o;
    qint64 passes = 0;
    LinkStatistics s;
    bool emitStatistics = false;
    const qint64 now = steadyNs();
    {
        std::lock_guard<std::mutex> l(d->m);
        o = d->takeOutboxLocked();
        passes = d->flushedPasses.load(std::memory_order_acquire);
        const int every = d->config.statisticsIntervalMs;
        const bool stopped = !o.states.isEmpty() && o.states.last().first == LinkState::Stopped;
        // An interval of 0 switches the signal off. A stop sends the figures before the interval
        // is over, so the receiver gets those of the end of the run.
        if (every > 0 && (stopped || now - d->lastStatisticsNs >= qint64(every) * 1000000)) {
            emitStatistics = true;
            d->lastStatisticsNs = now;
            s = d->statisticsLocked();
        }
    }
    for (const auto& st : o.states) emit stateChanged(st.first, st.second);
    if (!o.updates.isEmpty()) {
        emit tagsChanged(o.updates);
        // A receiver of the batches alone (a window of a thousand tags) pays nothing for the
        // signal of each tag.
        static const QMetaMethod eachTag = QMetaMethod::fromSignal(&Link::tagChanged);
        if (isSignalConnected(eachTag))
            for (const TagUpdate& u : o.updates) emit tagChanged(u.label, u.value, u.status);
    }
    for (const Report& r : o.reports) {
        if (r.kind == RequestKind::Write)
            emit writeFinished(r);
        else
            emit groupFinished(r);
    }
    // Passes made since the last delivery are merged into one signal with the newest count: going
    // from 3 to 6 emits 6 alone.
    if (passes != d->lastPassesEmitted) {
        d->lastPassesEmitted = passes;
        emit passFinished(passes);
    }
    if (emitStatistics) emit statisticsChanged(s);
}

}  // namespace kavrel
