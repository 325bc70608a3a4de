/*
 * Polls the tags of a controller link from a Qt event loop and reports values, writes, frames and
 * a closing summary. runPoll parses the arguments and calls run, which either scans stations or
 * connects the link's signals, checks and starts everything in prepare, and loops until the link
 * reports that it stopped. Updates arrive on the tool's thread and feed quality_, the log and the
 * display, while observe works on the exchange thread, so both sides print under printLock_. A
 * stop is a request to the link, whose Stopped state quits the loop. The log is closed before the
 * summary and conclude, so that its failure can still set the exit status.
 */
#include "poll_tool.h"
#include "option_table.h"

#include "sim_core.h"
#include "station_scan.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <sys/ioctl.h>
#include <unistd.h>

namespace kpoll {

namespace {

// Shared by the whole process because requestStop is static and may run in a signal handler. It is
// stored there and acted on by the 20 ms timers of run and runScan.
std::atomic<bool> stopRequested{false};

// As a log or capture path this means standard output. The constructor then sends the tool's own
// lines to err, so that they do not mix with the data.
const QString standardOutput = QStringLiteral("-");

QString hex(const QByteArray& b) { return QString::fromLatin1(b.toHex(' ').toUpper()); }

// The write test comes first, so the group number is looked at for reads alone; there -1 marks a
// cyclic read.
const char* kindOf(const PlcVar& v) {
    if (v.accessKind == kavrel::accessWrite) return "write";
    return v.groupId == -1 ? "cyclic read" : "read";
}

// The state of a tag's last read in the words of the table and the log.
QString statusWords(qint32 code) {
    // A negative code has to be caught first, or it would fall through to "given up". A retried
    // request is not a give-up, as another attempt follows it.
    if (code < 0) return QStringLiteral("not read yet");
    if (kavrel::isGoodResult(code)) return QStringLiteral("ok");
    if (code == kavrel::resultRetried) return QStringLiteral("retried");
    return QStringLiteral("given up: %1 (%2)").arg(code).arg(kavrel::resultMeaning(code));
}

qint64 nowNs(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
// The steady clock counts from an arbitrary start, so this number means something as a difference
// or once steadyToWallNs_ is added.
qint64 nowNs(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The clock offset is taken once, here. Trace and capture times therefore keep the steady clock's
// order and spacing even if the system time is set during the run.
PollTool::PollTool(const Options& options, const QString& executableDir, std::FILE* out, std::FILE* err)
    : o_(options),
      executableDir_(executableDir),
      out_(options.logPath == standardOutput || options.capturePath == standardOutput ? err : out),
      err_(err),
      // The exchanges are timed by the steady clock; the trace and the capture show wall time.
      steadyToWallNs_(nowNs(std::chrono::system_clock::now()) - nowNs(std::chrono::steady_clock::now())) {}

PollTool::~PollTool() = default;

void PollTool::requestStop() { stopRequested.store(true); }

// With an offset of 1000000000 ns, a steady time of 5000000 ns gives 1005000000 ns, which is 1005
// ms.
qint64 PollTool::wallMs(qint64 steadyNs) const { return (steadyNs + steadyToWallNs_) / 1000000; }

QString PollTool::timestamp(qint64 msSinceEpoch) const {
    return kavrel::values::timestampText(QDateTime::fromMSecsSinceEpoch(msSinceEpoch, Qt::UTC), !o_.localTime);
}

// Takes printLock_ itself and the mutex is not recursive, so a caller must not hold it.
void PollTool::logEvent(const QString& line) {
    if (terminal_) return;  // the table shows it
    std::lock_guard<std::mutex> l(printLock_);
    std::fprintf(out_, "[%s] %s\n", qPrintable(timestamp(QDateTime::currentMSecsSinceEpoch())), qPrintable(line));
    std::fflush(out_);
}

// Hands the status back so that a caller can end with "return fail(...)". The reason is both kept
// for failure() and printed, so each failure path should come through here once.
int PollTool::fail(int status, const QString& error) {
    failure_ = error;
    std::fprintf(err_, "kavrel-poll: %s\n", qPrintable(error));
    std::fflush(err_);
    return status;
}

// The tag of an option (--write, --type), or why there is none.
static int optionTag(const kavrel::Link& link, const Options& o, const char* option, const QString& label, QString* error) {
    const int i = link.tagIndex(label);
    if (i < 0)
        *error = link.leftOutTags().contains(label)
                     ? QStringLiteral("--%1 %2: the tag is of another station than %3, which the fixed model reads")
                           .arg(QLatin1String(option), label).arg(o.station)
                     : QStringLiteral("--%1 %2: no such tag in %3").arg(QLatin1String(option), label, o.tagFile);
    return i;
}

// Changes the tool's own copy of the tags; those inside the link keep the types and scalings they
// were configured with. The link must have its configuration by now, since the tags come from it.
bool PollTool::applyTypes(QString* error) {
    tags_ = link_.tags();
    // One entry for each tag, in the same order as tags_, so that onUpdates can store by tag
    // index.
    quality_.fill({kavrel::Quality::Bad, kavrel::QualityReason::NeverRead}, tags_.size());
    for (const TypeOrder& order : o_.types) {
        const int i = optionTag(link_, o_, "type", order.label, error);
        if (i < 0) return false;
        QString why;
        if (!kavrel::values::checkTag(order.type, tags_[i].isBit(), tags_[i].count, &why)) {
            *error = QStringLiteral("--type %1: %2").arg(order.label, why);
            return false;
        }
        tags_[i].type = order.type;
    }
    // Without scaling and unit the copy shows plain values, and checkWrites, which parses with
    // this copy, takes the --write texts as raw numbers too.
    if (o_.raw) {
        for (kavrel::Tag& t : tags_) {
            t.scaling = kavrel::values::Scaling();
            t.unit.clear();
        }
    }
    return true;
}

// Converts and checks every write before prepare queues any, so a mistake in the second one also
// keeps the first from going out.
bool PollTool::checkWrites(QString* error) {
    for (const WriteOrder& order : o_.writes) {
        WriteState w;
        w.order = order;
        w.tag = optionTag(link_, o_, "write", order.label, error);
        if (w.tag < 0) return false;
        const kavrel::Tag& t = tags_.at(w.tag);
        if (o_.writeMode == kavrel::writeModeQueued && !kavrel::isWritableArea(t.area)) {
            *error = QStringLiteral("--write %1: area %2 takes no writes from the host (area 1 and areas 10 to 17 do)")
                         .arg(order.label).arg(t.area);
            return false;
        }
        QString why;
        // The text is parsed with the tool's tag, which has the --type and --raw changes, but the
        // limits are tested on the link's own tag, whose scaling --raw has not cleared. The second
        // test runs only after a successful parse, so it cannot overwrite the parser's message; an
        // empty text from limitFault means within limits.
        if (!t.engineeringFromText(order.valueText, &w.bytes, &why) ||
            !(why = kavrel::limitFault(link_.tags().at(w.tag), 0, w.bytes)).isEmpty()) {
            *error = QStringLiteral("--write %1: %2").arg(order.label, why);
            // A word was once taken from -32768 to 65535 whatever its sign: a negative value
            // now needs a signed type.
            if (t.type.kind == kavrel::values::Kind::U16 && order.valueText.trimmed().startsWith(QLatin1Char('-')))
                *error += QStringLiteral("; a negative value needs the type i16 (the tag file's sixth field, or --type %1=i16)").arg(order.label);
            return false;
        }
        writes_.append(w);
    }
    return true;
}

// An empty path means that output was not asked for. Call this before the link starts: observe
// reads capturing_ on the exchange thread without a lock.
bool PollTool::openOutputs(QString* error) {
    if (!o_.logPath.isEmpty()) {
        kavrel::values::LogOptions options;
        options.format = o_.logFormat;
        options.utc = !o_.localTime;
        options.flushEachRecord = !o_.logEveryPass;  // else once a pass
        if (!log_.open(o_.logPath, options, error)) return false;
    }
    if (!o_.capturePath.isEmpty()) {
        if (!capture_.open(o_.capturePath)) {
            *error = capture_.errorString();
            return false;
        }
        capturing_ = true;
    }
    return true;
}

// Translates the options and opens nothing. For the simulator and for no link, the link fields
// stay at their defaults until prepare passes the result to simulate.
kavrel::LinkConfig PollTool::linkConfig() const {
    kavrel::LinkConfig c;
    switch (o_.link) {
    case Options::Tcp:
        c.link = kavrel::LinkKind::Tcp;
        c.host = o_.tcpHost;
        c.port = o_.tcpPort;
        break;
    case Options::Serial:
        c.link = kavrel::LinkKind::Serial;
        c.serial.device = o_.serialDevice;
        c.serial.baud = o_.baud;
        c.serial.dataBits = o_.dataBits;
        c.serial.parity = o_.parity;
        c.serial.stopBits = o_.stopBits;
        c.serial.flowControl = o_.flow;
        break;
    case Options::Sim:
    case Options::NoLink:
        break;  // the simulator below, once the tags are named
    }
    c.format = o_.format == Options::Block ? kavrel::frameFormatBlock : kavrel::frameFormatDescriptor;
    c.model = o_.model == Options::Fixed ? kavrel::modelFixed : kavrel::modelAddressed;
    c.station = o_.station;
    c.retryLimit = o_.retries;
    c.wordsPerRequest = o_.words;
    c.writeMode = o_.writeMode;
    c.replyTimeoutMs = o_.timeoutMs;
    c.minReplyTimeoutMs = o_.minTimeoutMs;
    c.adaptiveReplyTimeout = !o_.fixedTimeout;
    c.silentAfterTimeouts = o_.silentAfter;
    c.writeDeadlineMs = o_.writeDeadlineMs;
    c.staleAfterPasses = o_.staleAfterPasses;
    // With --once the run ends after a counted pass, so a pause between passes would only delay
    // the end.
    c.passPauseMs = o_.once ? 0 : o_.intervalMs;
    c.tagFile = o_.tagFile;
    c.echoCheck = o_.echoCheck;
    c.retryCounting = o_.linkWideRetries ? kavrel::RetryCounting::LinkWide : kavrel::RetryCounting::PerRequest;
    c.readBeforeBlockWrite = o_.readBeforeWrite;
    // The tool fetches statistics itself, through link_.statistics(), whenever it shows, logs or
    // sums up.
    c.statisticsIntervalMs = 0;
    return c;
}

// The order matters: the simulator completes the configuration, setConfig makes the tags known,
// the types are needed to parse the writes, and the start comes last. Each refusal on the way ends
// with ExitUsage.
int PollTool::prepare() {
    kavrel::LinkConfig c = linkConfig();
    QString error;
    if (o_.link == Options::Sim || o_.link == Options::NoLink) {
        // Takes the configuration by pointer to complete it, so it has to come before setConfig.
        sim_ = kavsim::simulate(&c, o_.simFaults, o_.simTickMs, &error);
        if (!sim_) return fail(ExitUsage, error);
    }
    if (!link_.setConfig(c, &error)) return fail(ExitUsage, error);
    const QStringList leftOut = link_.leftOutTags();
    if (!leftOut.isEmpty())
        std::fprintf(err_, "kavrel-poll: the fixed model reads one controller (station %d); left out %d tag(s) of "
                           "other stations: %s\n",
                     o_.station, int(leftOut.size()), qPrintable(leftOut.join(QStringLiteral(", "))));
    // Block frames carry no station: over a real link the values come from whichever
    // controller answers, whatever --station says.
    if (o_.stationGiven && o_.format == Options::Block && o_.link != Options::Sim)
        std::fprintf(err_, "kavrel-poll: block frames carry no station number: --station %d picks the tags of station %d "
                           "from the tag file, but their values come from whichever controller answers on the link\n",
                     o_.station, o_.station);
    // The types and writes are checked before the library is loaded or anything goes out,
    // and the writes queued before the link starts, so that they go first.
    if (!applyTypes(&error) || !checkWrites(&error)) return fail(ExitUsage, error);
    if (!openOutputs(&error)) return fail(ExitUsage, error);
    // The ids are kept before the link starts, so that onWrite can match the first report already.
    for (WriteState& w : writes_) w.id = link_.write(w.order.label, w.bytes);
    // The observer is called on the exchange thread. It is set before the start so that the first
    // exchange is counted, traced and captured as well.
    link_.setObserver([this](const kavrel::Exchange& e) { observe(e); });
    // Without writes the single pass can be ordered now. With writes, the order waits until
    // onWrite has seen the last final report.
    if (o_.once && writes_.isEmpty()) checkDone();
    if (!link_.start(&error)) return fail(ExitUsage, error);
    return ExitOk;
}

void PollTool::observe(const kavrel::Exchange& e) {
    // Touched in this method alone, on the exchange thread, so it needs no lock.
    const qint64 n = ++observed_;
    // This must stay outside the lock below, because capture takes printLock_ itself when a write
    // fails. Relaxed order is enough, as no other data depends on the flag.
    if (capturing_ && !captureFailed_.load(std::memory_order_relaxed)) capture(e);
    // A retried request gets another attempt, so it counts neither as good nor as given up and
    // leaves lastGiveUp_ alone.
    const bool givenUp = e.status != kavrel::resultRetried && !kavrel::isGoodResult(e.status);
    if (givenUp || o_.trace) {
        std::lock_guard<std::mutex> l(printLock_);
        const PlcVar& v = e.var;
        if (givenUp)
            lastGiveUp_ = QStringLiteral("%1 of area %2 address %3 station %4: %5")
                              .arg(QLatin1String(kindOf(v))).arg(v.area).arg(v.address).arg(v.station)
                              .arg(QStringLiteral("%1 (%2)").arg(e.status).arg(kavrel::resultMeaning(e.status)));
        if (o_.trace) trace(e);
    }
    // A limit of 0 means none. An exchange that still arrives after the limit asks for the stop
    // again.
    if (o_.exchanges && n >= o_.exchanges) link_.stop();
}

// With printLock_ held.
void PollTool::trace(const kavrel::Exchange& e) {
    const PlcVar& v = e.var;
    std::fprintf(out_, "[%s] -> %s\n   %s\n", qPrintable(timestamp(wallMs(e.sentNs))), qPrintable(hex(e.request)),
                 qPrintable(kavsim::describeRequest(e.request)));
    if (e.droppedReplies)
        std::fprintf(out_, "   %d reply(ies) dropped: the first bytes do not echo the request\n", e.droppedReplies);
    // When no reply came, this is the time at which the waiting ended.
    const QString received = timestamp(wallMs(e.receivedNs));
    // The cases run from nothing, through a short reply, to a whole one. The checksum is looked at
    // in the last case alone, since the final two bytes are the checksum only when the frame is
    // complete.
    if (e.reply.isEmpty()) {
        std::fprintf(out_, "[%s] <- nothing within %d ms\n", qPrintable(received), e.timeoutMs);
    } else if (e.reply.size() < e.expectedLength) {
        // Cut short: the driver judges it by its length; there is no checksum to look at.
        std::fprintf(out_, "[%s] <- %s\n   %d of %d bytes in %d piece(s), then nothing within %d ms: the reply came incomplete\n",
                     qPrintable(received), qPrintable(hex(e.reply)), int(e.reply.size()), e.expectedLength, e.pieces,
                     e.timeoutMs);
    } else {
        // The sum covers all bytes but the last two, which carry it low byte first: a sum of
        // 0x1234 must end the reply as 34 12. The result is only printed; the status line below
        // gives the driver's own verdict.
        const quint16 sum = kavsim::byteSum(e.reply.constData(), e.reply.size() - 2);
        const bool ok = quint8(e.reply[e.reply.size() - 2]) == (sum & 0xFF) && quint8(e.reply[e.reply.size() - 1]) == (sum >> 8);
        std::fprintf(out_, "[%s] <- %s\n   %d of %d bytes in %d piece(s), %.3f ms, checksum %s\n", qPrintable(received),
                     qPrintable(hex(e.reply)), int(e.reply.size()), e.expectedLength, e.pieces,
                     (e.receivedNs - e.sentNs) / 1e6, ok ? "right" : "wrong");
    }
    std::fprintf(out_, "   status %s for the %s of area %d address %d station %d count %d (%s)\n",
                 qPrintable(kavrel::resultText(e.status)), kindOf(v), v.area, v.address, v.station, v.count,
                 qPrintable(v.label));
    std::fflush(out_);
}

// On the exchange thread: the request and its reply (or the time-out) as two records.
void PollTool::capture(const kavrel::Exchange& e) {
    kavcap::CaptureRecord request;
    // The offset is added in nanoseconds and the result cast to the capture clock's own duration,
    // which may be coarser.
    request.time = kavcap::Clock::time_point(std::chrono::duration_cast<kavcap::Clock::duration>(
        std::chrono::nanoseconds(e.sentNs + steadyToWallNs_)));
    request.direction = kavcap::Direction::Request;
    request.format = kavcap::formatOf(o_.format == Options::Block ? kavrel::frameFormatBlock : kavrel::frameFormatDescriptor);
    request.frame = e.request;
    // Copied from the request so that both carry the same format; what differs is set below.
    kavcap::CaptureRecord reply = request;
    reply.time = kavcap::Clock::time_point(std::chrono::duration_cast<kavcap::Clock::duration>(
        std::chrono::nanoseconds(e.receivedNs + steadyToWallNs_)));
    reply.direction = kavcap::Direction::Reply;
    reply.flags = kavcap::replyFlags(e.reply);
    reply.frame = e.reply;
    // The replies thrown away go in too, flagged with why, in the order they came: a late one
    // waited out before the request, the others before the reply that was taken.
    std::vector<kavcap::CaptureRecord> before, records{request};
    // With one late reply L and one mismatched reply M, the file gets L, the request, M and then
    // the reply that was taken.
    for (const kavrel::Exchange::Dropped& d : e.dropped) {
        kavcap::CaptureRecord r = reply;
        r.time = kavcap::Clock::time_point(std::chrono::duration_cast<kavcap::Clock::duration>(
            std::chrono::nanoseconds(d.receivedNs + steadyToWallNs_)));
        // The copied flags describe the reply that was taken, not these bytes, so they are
        // cleared.
        r.flags = 0;
        r.frame = d.bytes;
        r.dropReason = d.reason == kavrel::Exchange::Dropped::Stale  ? kavcap::DropReason::Stale
                       : d.reason == kavrel::Exchange::Dropped::Late ? kavcap::DropReason::Late
                                                                     : kavcap::DropReason::EchoMismatch;
        (d.reason == kavrel::Exchange::Dropped::Late ? before : records).push_back(r);
    }
    records.push_back(reply);
    // The late replies go in front of the request, keeping their own order.
    records.insert(records.begin(), before.begin(), before.end());
    bool written = true;
    // After the first failure the remaining records of this exchange are skipped, because the &&
    // no longer reaches write.
    for (const kavcap::CaptureRecord& r : records) written = written && capture_.write(r);
    // exchange returns the earlier value, so the message is given once even if this were reached
    // again. The flag also makes observe skip later captures.
    if (written || captureFailed_.exchange(true)) return;
    std::lock_guard<std::mutex> l(printLock_);
    outputFailed(capture_.errorString() + QStringLiteral("; capture stopped"));
}

// With printLock_ held: the log or the capture failed; told once each, the poll goes on.
void PollTool::outputFailed(const QString& message) {
    std::fprintf(err_, "kavrel-poll: %s; the poll goes on\n", qPrintable(message));
    std::fflush(err_);
    // The first message is kept for conclude, which uses it only when nothing else went wrong;
    // later ones are just printed.
    if (outputFailure_.isEmpty()) outputFailure_ = message;
}

// Shared by both logging modes, so the rules on what is logged and with which time hold for
// updates and for whole passes alike.
void PollTool::logValue(const kavrel::TagUpdate& u) {
    const kavrel::Tag& t = tags_.at(u.tag);
    // The log holds what was read: a tag's image before its first request (a value the host
    // wrote, or zeros) is not. Its first read changes its status, which logs it then, with no
    // value when that read was given up.
    if (u.status < 0) return;
    kavrel::values::LogRecord r;
    // When it was read; a value not read well is logged when it is seen. Records of other
    // tags read a moment before come after one stamped "now": the log's times never go back.
    const qint64 readMs = u.quality == kavrel::Quality::Good ? u.readMs : 0;
    // If the last record was stamped 5000 and this tag was read at 4980, the record gets 5000.
    // Without the maximum the log could step backwards.
    const qint64 ms = std::max(readMs > 0 ? readMs : QDateTime::currentMSecsSinceEpoch(), lastLogMs_);
    lastLogMs_ = ms;
    r.time = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    r.label = t.label;
    r.station = t.station;
    r.area = t.area;
    r.address = t.address;
    r.type = t.type;
    r.count = t.count;
    r.bytes = u.value;
    r.hasValue = u.hasValue;
    r.status = statusWords(u.status);
    r.scaling = t.scaling;
    r.unit = t.unit;
    r.quality = kavrel::qualityText(u.quality, u.reason);
    QString error;
    // On failure the error is passed on and polling continues; the callers look at log_.isOpen()
    // before each record.
    if (log_.write(r, &error)) return;
    std::lock_guard<std::mutex> l(printLock_);
    outputFailed(error);
}

void PollTool::onUpdates(const QVector<kavrel::TagUpdate>& updates) {
    // The tool's own stop turns the values bad (link down) as the poll ends. The table and
    // the log show what the link to the controller did, so those changes are left out. A link
    // that goes down by itself says so first, with its state.
    const bool stopOnly = linkState_ == kavrel::LinkState::Up || linkState_ == kavrel::LinkState::Stopped;
    // Only the link-down reason is dropped, and only while the last state told was Up or Stopped.
    // After Down or Connecting the same reason is a real loss and is kept.
    auto byTheStop = [stopOnly](const kavrel::TagUpdate& u) { return stopOnly && u.reason == kavrel::QualityReason::LinkDown; };
    // Done before the log is looked at, because stateText needs the qualities with no log open or
    // with one written once a pass.
    for (const kavrel::TagUpdate& u : updates)
        if (!byTheStop(u) && u.tag >= 0 && u.tag < quality_.size()) quality_[u.tag] = {u.quality, u.reason};
    if (!log_.isOpen() || o_.logEveryPass) return;
    for (const kavrel::TagUpdate& u : updates) {
        // Tested again for each update, since logging an earlier one may have failed.
        if (!log_.isOpen()) return;
        if (byTheStop(u)) continue;
        logValue(u);
    }
}

// --log-every pass: every tag once after each pass (passes that end together are one).
void PollTool::onPasses() {
    if (!log_.isOpen() || !o_.logEveryPass) return;
    const kavrel::LinkStatistics s = link_.statistics();
    // Several passes may be over before the first signal is handled. If the count is 8 when the
    // signal of pass 7 arrives, the tags are logged once for 8, and the signal of pass 8 finds
    // nothing new.
    if (s.passes == loggedPasses_) return;
    loggedPasses_ = s.passes;
    for (int i = 0; i < tags_.size() && log_.isOpen(); ++i) {
        const kavrel::TagStatistics& t = s.tags.value(i);
        // An update is put together from the statistics so that logValue can treat it like one
        // from the link; a tag with no finished request yet is left out there.
        kavrel::TagUpdate u;
        u.tag = i;
        u.value = link_.value(i);
        u.hasValue = t.fullyRead;
        u.status = t.lastStatus;
        u.quality = t.quality;
        u.reason = t.reason;
        u.readMs = t.lastGoodReadMs;
        logValue(u);
    }
    QString error;
    // In this mode the records are not flushed one by one, so the whole pass is flushed here.
    if (log_.isOpen() && !log_.flush(&error)) {
        std::lock_guard<std::mutex> l(printLock_);
        outputFailed(error);
    }
}

void PollTool::onState(kavrel::LinkState state, const QString& reason) {
    linkState_ = state;
    switch (state) {
    case kavrel::LinkState::Up:
        // Separates a link that was lost, which may come back, from one that never worked, which
        // ends the run below.
        everUp_ = true;
        linkName_ = reason;
        logEvent(QStringLiteral("link up: %1").arg(reason));
        break;
    case kavrel::LinkState::Down:
        // A later Up does not clear this, so conclude reports the loss and fails the run even if
        // the link recovered.
        linkError_ = reason;
        logEvent(QStringLiteral("link down: %1").arg(reason));
        // A link that never came up: the run ends with the reason.
        if (!everUp_) finishRun();
        break;
    case kavrel::LinkState::Stopped:
        // Keeps checkDone from ordering more passes once the link has ended.
        finishing_ = true;
        break;
    case kavrel::LinkState::Connecting:
        break;
    }
}

void PollTool::onWrite(const kavrel::Report& r) {
    for (WriteState& w : writes_) {
        if (w.id != r.id) continue;
        w.report = r;
        // Remembered so that printSummary can tell whether a pass ended after the write was
        // reported, and so whether the value shown can count as read back.
        w.passesAtReport = link_.statistics().passes;
        logEvent(QStringLiteral("write %1=%2: %3").arg(w.order.label, w.order.valueText, kavrel::describe(r)));
    }
    checkDone();
}

// Called from prepare, after write reports and after passes, so it must bear repeated calls:
// oncePasses_ stays negative until the stop has been ordered, which happens once.
void PollTool::checkDone() {
    if (!o_.once || finishing_) return;
    for (const WriteState& w : writes_)
        if (!w.report.isFinal()) return;
    // A whole pass after the writes: the one under way may have begun before them.
    if (oncePasses_ < 0) {
        oncePasses_ = writes_.isEmpty() ? 1 : 2;
        link_.stopAfterPasses(int(oncePasses_));
    }
}

// Only asks the link to stop. The loop goes on handling reports and updates until onState is told
// Stopped.
void PollTool::finishRun() {
    link_.stop();
}

QString PollTool::valueText(int tag) const {
    const QByteArray bytes = link_.value(tag);
    return bytes.isEmpty() ? QStringLiteral("not read") : valueText(tag, bytes);
}

// The value for a person: in engineering units with its unit (raw in its type with --raw),
// at most 16 values, a text in quotes, and a single u16 without a scaling in hexadecimal too.
QString PollTool::valueText(int tag, const QByteArray& bytes) const {
    // A copy, because the count may be shortened below for display only.
    kavrel::Tag t = tags_.at(tag);
    using kavrel::values::Kind;
    // Texts return here, before the limit of 16 values, and so are shown whole.
    if (t.type.kind == Kind::Ascii) return QLatin1Char('"') + t.valueText(bytes) + QLatin1Char('"');
    constexpr int most = 16;
    const bool cut = t.valueCount() > most;
    // The count is in words: for a type of two words per element, 16 values need a count of 32.
    if (cut) t.count = most * kavrel::values::wordsPerElement(t.type);
    QString text = t.engineeringText(bytes);
    if (cut) text += QStringLiteral(", ...");
    if (!t.unit.isEmpty()) text += QLatin1Char(' ') + t.unit;
    // A lone u16 of 255 ends in "(0x00FF)". With a scaling the number shown is no longer the word
    // itself, so the hexadecimal form is left out.
    if (t.type.kind == Kind::U16 && t.count == 1 && t.scaling.isIdentity())
        text += QStringLiteral(" (0x%1)").arg(QString::number(kavrel::wordAt(bytes, 0), 16).toUpper().rightJustified(4, QLatin1Char('0')));
    return text;
}

QString PollTool::stateText(int tag, const kavrel::LinkStatistics& s) const {
    const kavrel::TagStatistics& ts = s.tags.value(tag);
    // The last request can be good while other parts of the tag have yet to be read; plain "ok"
    // would then promise too much.
    QString text = kavrel::isGoodResult(ts.lastStatus) && !ts.fullyRead ? QStringLiteral("partly read") : statusWords(ts.lastStatus);
    // The quality when it is not good, and why: "bad (link down); ok".
    const QPair<kavrel::Quality, kavrel::QualityReason> q = quality_.value(tag, {ts.quality, ts.reason});
    // A tag without any read already says "not read yet", so its quality is not put in front.
    if (q.first != kavrel::Quality::Good && ts.lastStatus >= 0) text = kavrel::qualityText(q.first, q.second) + QStringLiteral("; ") + text;
    // A tag may be named by several --write options; each adds its own words, in the order given.
    for (const WriteState& w : writes_) {
        if (w.tag != tag) continue;
        const QString& v = w.order.valueText;
        if (!w.report.isFinal())
            text += QStringLiteral("; write %1 queued").arg(v);
        else if (w.report.outcome == kavrel::Outcome::Done)
            text += QStringLiteral("; wrote %1").arg(v);
        else
            text += QStringLiteral("; write %1 %2").arg(v, kavrel::describe(w.report));
    }
    return text;
}

// Failures count retries and give-ups together: 3 retried and 1 given up show as 4 failures, 1
// given up.
QString PollTool::headline(const kavrel::LinkStatistics& s) const {
    return QStringLiteral("%1 frames, %2 model, %3: %4 exchanges, %5 failures, %6 given up, %7")
        .arg(o_.format == Options::Block ? QStringLiteral("block") : QStringLiteral("descriptor"))
        .arg(o_.model == Options::Fixed ? QStringLiteral("fixed") : QStringLiteral("addressed"))
        .arg(linkName_)
        .arg(s.exchanges).arg(s.retried + s.givenUp).arg(s.givenUp)
        .arg(s.reply.count ? QStringLiteral("reply %1 ms mean").arg(s.reply.meanMs, 0, 'f', 3) : QStringLiteral("no reply yet"));
}

QStringList PollTool::tableLines(const kavrel::LinkStatistics& s) const {
    // The starting widths are the lengths of the headings "label" and "type", so the columns never
    // get narrower than their titles. Passing a width as negative makes arg pad on the right.
    int width = 5, typeWidth = 4;
    for (const kavrel::Tag& t : tags_) {
        width = std::max(width, int(t.label.size()));
        typeWidth = std::max(typeWidth, int(kavrel::values::typeName(t.type).size()));
    }
    QStringList lines;
    lines << QStringLiteral("%1  area  st  address  count  %2  value / state").arg(QStringLiteral("label"), -width).arg(QStringLiteral("type"), -typeWidth);
    for (int i = 0; i < tags_.size(); ++i) {
        const kavrel::Tag& t = tags_[i];
        lines << QStringLiteral("%1  %2  %3  %4  %5  %6  %7   %8")
                     .arg(t.label, -width).arg(t.area, 4).arg(t.station, 2).arg(t.address, 7).arg(t.count, 5)
                     .arg(kavrel::values::typeName(t.type), -typeWidth).arg(valueText(i), -14).arg(stateText(i, s));
    }
    return lines;
}

// Three ways of output: a table redrawn in place on a terminal, the whole table once at the end
// elsewhere, and otherwise only the rows that changed.
void PollTool::show(bool final) {
    const kavrel::LinkStatistics s = link_.statistics();
    std::lock_guard<std::mutex> l(printLock_);
    if (terminal_) {
        QStringList lines = tableLines(s);
        lines.prepend(headline(s));
        // Lines wider than the terminal would wrap and spoil the redraw in place.
        winsize ws{};
        // One column is left free: at 80 columns a line keeps 79 characters. If the size cannot be
        // had, the lines stay whole.
        if (ioctl(fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1)
            for (QString& line : lines) line.truncate(ws.ws_col - 1);
        QString text;
        // The cursor rests below the last line printed, so moving up by the previous line count
        // returns to the headline. The first time there is nothing to go back over.
        if (shownLines_) text += QStringLiteral("\x1b[%1A").arg(shownLines_);
        for (const QString& line : lines) text += QLatin1Char('\r') + line + QStringLiteral("\x1b[K\n");
        // Clears whatever is left below, in case this table is shorter than the last.
        text += QStringLiteral("\x1b[J");
        std::fputs(qPrintable(text), out_);
        std::fflush(out_);
        shownLines_ = lines.size();
        return;
    }
    if (final) {
        for (const QString& line : tableLines(s)) std::fprintf(out_, "%s\n", qPrintable(line));
        return;
    }
    // Plain lines: the tags whose value or state changed since they were last printed.
    const QString now = timestamp(QDateTime::currentMSecsSinceEpoch());
    for (int i = 0; i < tags_.size(); ++i) {
        // The state is part of the row, so a new status or write result prints a line even when
        // the value is the same.
        const QString row = QStringLiteral("%1 = %2   %3").arg(tags_.at(i).label, valueText(i), stateText(i, s));
        if (i < shownRows_.size() && shownRows_[i] == row) continue;
        std::fprintf(out_, "[%s] %s\n", qPrintable(now), qPrintable(row));
        // Rows are visited in index order, so an appended row lands at the index of its tag.
        if (i < shownRows_.size())
            shownRows_[i] = row;
        else
            shownRows_.append(row);
    }
    std::fflush(out_);
}

void PollTool::printSummary() {
    const kavrel::LinkStatistics s = link_.statistics();
    const QString replyTimes =
        s.reply.count ? QString::asprintf("reply time mean %.3f ms, median %.3f ms, 99th percentile %.3f ms, worst %.3f ms",
                                          s.reply.meanMs, s.reply.medianMs, s.reply.p99Ms, s.reply.worstMs)
                      : QStringLiteral("no complete reply came, so no reply time");
    std::fprintf(out_, "summary: %lld exchanges, %lld failures (%lld retried, %lld given up), %lld time-outs; %s\n",
                 (long long)s.exchanges, (long long)(s.retried + s.givenUp), (long long)s.retried, (long long)s.givenUp,
                 (long long)s.timeouts, qPrintable(replyTimes));
    // Both rates avoid dividing by zero. For the CPU figure, 2000000 ns over 100 exchanges gives
    // 20.00 us each.
    const double seconds = s.elapsedNs / 1e9;
    std::fprintf(out_, "elapsed %.3f s, %.0f exchanges a second, CPU %.2f us an exchange\n", seconds,
                 seconds > 0 ? s.exchanges / seconds : 0.0, s.exchanges ? s.loopCpuNs / 1e3 / s.exchanges : 0.0);
    if (s.echoDropped)
        std::fprintf(out_, "%lld reply(ies) dropped: their first bytes did not echo the request\n", (long long)s.echoDropped);
    if (s.discardedBytes)
        std::fprintf(out_, "%lld late or surplus reply byte(s) thrown away\n", (long long)s.discardedBytes);
    for (WriteState& w : writes_) {
        QString what = kavrel::describe(w.report);
        // The comparison is made for queued writes that were done; for others the description
        // stands alone.
        if (w.report.outcome == kavrel::Outcome::Done && o_.writeMode == kavrel::writeModeQueued) {
            // Needs a pass that ended after the report: with the report at pass 4, the count must
            // be at least 5, and the tag must have been read whole.
            w.readBack = s.passes > w.passesAtReport && s.tags.value(w.tag).fullyRead;
            // Cut to the written length so that the comparison covers just the bytes of the write.
            w.readValue = link_.value(w.tag).left(w.bytes.size());
            if (w.readBack)
                what += w.readValue == w.bytes ? QStringLiteral(", read back %1").arg(valueText(w.tag))
                                               : QStringLiteral(", reads otherwise: %1").arg(valueText(w.tag));
            else
                what += QStringLiteral(", not read back yet");
        }
        std::fprintf(out_, "write %s=%s: %s\n", qPrintable(w.order.label), qPrintable(w.order.valueText), qPrintable(what));
    }
    std::fflush(out_);
}

// Picks one reason, in this order: link error with any give-ups, give-ups, tags never read whole,
// writes not done, and last a failed log or capture. A single request given up fails the run even
// if the tag was read well later.
int PollTool::conclude() {
    const kavrel::LinkStatistics s = link_.statistics();
    QStringList unread, notDone;
    for (int i = 0; i < tags_.size(); ++i)
        if (!s.tags.value(i).fullyRead) unread << tags_[i].label;
    for (const WriteState& w : writes_)
        if (w.report.outcome != kavrel::Outcome::Done)
            notDone << QStringLiteral("%1=%2 (%3)").arg(w.order.label, w.order.valueText, kavrel::describe(w.report));
    // A link lost for silence comes with the give-ups that went before.
    const QString givenUp =
        s.givenUp ? QStringLiteral("%1 request(s) given up; the last: %2").arg(s.givenUp).arg(lastGiveUp_) : QString();
    if (!linkError_.isEmpty())
        failure_ = givenUp.isEmpty() ? linkError_ : linkError_ + QStringLiteral("; ") + givenUp;
    else if (!givenUp.isEmpty())
        failure_ = givenUp;
    else if (!unread.isEmpty())
        failure_ = QStringLiteral("tag(s) never read: %1").arg(unread.join(QStringLiteral(", ")));
    else if (!notDone.isEmpty())
        failure_ = QStringLiteral("write(s) not done: %1").arg(notDone.join(QStringLiteral(", ")));
    else {
        std::lock_guard<std::mutex> l(printLock_);
        failure_ = outputFailure_;
    }
    if (failure_.isEmpty()) return ExitOk;
    return fail(ExitFailed, failure_);
}

// --scan: the link of the command line, one read of each station, the answers as they come.
int PollTool::runScan() {
    // The scan uses its own StationScan with this configuration; prepare is not called, so no
    // tags, writes, log or capture take part.
    kavrel::LinkConfig c = linkConfig();
    kavtools::StationScan scan;
    QEventLoop loop;
    QString linkError;
    int answered = 0;
    std::fprintf(out_, "scanning stations %d to %d (%d ms a reply)\n", o_.scanFirst, o_.scanLast, kavrel::replyTimeoutMs(c));
    std::fflush(out_);
    connect(&scan, &kavtools::StationScan::stationAnswered, this, [&](int station, double ms) {
        ++answered;
        std::fprintf(out_, "station %d answers: reply in %.3f ms\n", station, ms);
        std::fflush(out_);
    });
    connect(&scan, &kavtools::StationScan::finished, this, [&](const QString& error) {
        linkError = error;
        loop.quit();
    });
    QTimer watch;  // an interrupt
    connect(&watch, &QTimer::timeout, this, [&] {
        // Asks again every 20 ms until the finished signal quits the loop.
        if (stopRequested.load()) scan.stop();
    });
    watch.start(20);
    QString error;
    if (!scan.start(c, o_.scanFirst, o_.scanLast, &error)) return fail(ExitUsage, error);
    loop.exec();
    QStringList stations;
    for (const kavtools::StationReply& r : scan.answered()) stations << QString::number(r.station);
    // Both ends belong to the range, hence the 1: stations 1 to 32 are 32.
    std::fprintf(out_, "%d of %d station(s) answer%s%s\n", answered, o_.scanLast - o_.scanFirst + 1,
                 stations.isEmpty() ? "" : ": ", qPrintable(stations.join(QStringLiteral(", "))));
    std::fflush(out_);
    // A link error outranks an interrupt, and an interrupt fails the scan even when stations have
    // answered.
    if (!linkError.isEmpty()) return fail(ExitFailed, linkError);
    if (stopRequested.load()) return fail(ExitFailed, QStringLiteral("the scan was interrupted"));
    if (!answered) return fail(ExitFailed, QStringLiteral("no station answered"));
    return ExitOk;
}

int PollTool::run() {
    // A negative first station means that no scan was asked for.
    if (o_.scanFirst >= 0) return runScan();
    startMs_ = QDateTime::currentMSecsSinceEpoch();
    QEventLoop loop;
    // Connected before prepare, which starts the link, so that its first states and reports are
    // not missed.
    connect(&link_, &kavrel::Link::stateChanged, this, [this, &loop](kavrel::LinkState st, const QString& reason) {
        onState(st, reason);
        if (st == kavrel::LinkState::Stopped) loop.quit();
    });
    connect(&link_, &kavrel::Link::writeFinished, this, [this](const kavrel::Report& r) { onWrite(r); });
    connect(&link_, &kavrel::Link::tagsChanged, this, [this](const QVector<kavrel::TagUpdate>& u) { onUpdates(u); });
    connect(&link_, &kavrel::Link::passFinished, this, [this](qint64) {
        onPasses();
        checkDone();
    });
    const int status = prepare();
    if (status != ExitOk) return status;
    // Redrawing in place works only if nothing else prints between the tables, hence not with a
    // trace, and only on a real terminal.
    terminal_ = !o_.plain && !o_.trace && !o_.once && isatty(fileno(out_));

    QTimer refresh;
    if (!o_.once) {
        connect(&refresh, &QTimer::timeout, this, [this] { show(false); });
        // A given interval wins; otherwise a terminal is redrawn every 250 ms and plain lines are
        // looked at once a second.
        refresh.start(o_.refreshMs ? o_.refreshMs : terminal_ ? 250 : 1000);
    }
    QTimer watch;  // an interrupt, or the end of --duration
    // Zero means no end time. The count starts before prepare, so setting up uses part of the
    // duration: 2 seconds end 2000 ms after startMs_.
    const qint64 endMs = o_.durationS > 0 ? startMs_ + qint64(o_.durationS * 1000) : 0;
    connect(&watch, &QTimer::timeout, this, [this, endMs] {
        if (stopRequested.load() || (endMs && QDateTime::currentMSecsSinceEpoch() >= endMs)) finishRun();
    });
    watch.start(20);
    loop.exec();
    // Gives an exchange under way time to run into its reply time-out, plus 5 seconds: a time-out
    // of 500 ms allows 5500 ms.
    link_.wait(kavrel::replyTimeoutMs(link_.config()) + 5000);
    QString error;
    // Closing may still fail on the last records, so it comes before conclude, which turns the
    // kept message into the exit status.
    if (log_.isOpen() && !log_.close(&error)) {
        std::lock_guard<std::mutex> l(printLock_);
        outputFailed(error);
    }
    capture_.close();
    show(true);
    printSummary();
    return conclude();
}

int runPoll(const QStringList& args, const QString& executableDir, std::FILE* out, std::FILE* err) {
    Options options;
    QString error, help;
    if (!parseOptions(args, &options, &error, &help)) {
        // parseOptions returns false for a help request as well as for an error; a non-empty help
        // text tells them apart, and asking for help counts as success.
        if (!help.isEmpty()) {
            std::fputs(qPrintable(help), out);
            return ExitOk;
        }
        std::fputs(qPrintable(kavtools::usageErrorText("kavrel-poll", error)), err);
        return ExitUsage;
    }
    PollTool tool(options, executableDir, out, err);
    return tool.run();
}

}  // namespace kpoll
