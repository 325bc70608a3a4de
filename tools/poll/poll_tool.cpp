#include "poll_tool.h"

#include "sim_core.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>

#include <algorithm>
#include <atomic>

#include <sys/ioctl.h>
#include <unistd.h>

namespace kpoll {

namespace {

std::atomic<bool> stopRequested{false};

QString hex(const QByteArray& b) { return QString::fromLatin1(b.toHex(' ').toUpper()); }

const char* kindOf(const PlcVar& v) {
    if (v.accessKind == kavrel::accessWrite) return "write";
    return v.groupId == -1 ? "cyclic read" : "read";
}

}  // namespace

PollTool::PollTool(const Options& options, const QString& executableDir, std::FILE* out, std::FILE* err)
    : o_(options), executableDir_(executableDir), out_(out), err_(err) {}

PollTool::~PollTool() = default;

void PollTool::requestStop() { stopRequested.store(true); }

double PollTool::elapsedS() const { return (QDateTime::currentMSecsSinceEpoch() - startMs_) / 1000.0; }

void PollTool::event(const QString& line) {
    if (terminal_) return;  // the table shows it
    std::lock_guard<std::mutex> l(printLock_);
    std::fprintf(out_, "[%8.3fs] %s\n", elapsedS(), qPrintable(line));
    std::fflush(out_);
}

int PollTool::fail(int status, const QString& error) {
    failure_ = error;
    std::fprintf(err_, "kavrel-poll: %s\n", qPrintable(error));
    std::fflush(err_);
    return status;
}

bool PollTool::checkWrites(QString* error) {
    for (const WriteOrder& order : o_.writes) {
        WriteState w;
        w.order = order;
        w.tag = link_.tagIndex(order.label);
        if (w.tag < 0) {
            *error = link_.leftOutTags().contains(order.label)
                         ? QStringLiteral("--write %1: the tag is of another station than %2, which the fixed model reads").arg(order.label).arg(o_.station)
                         : QStringLiteral("--write %1: no such tag in %2").arg(order.label, o_.tagFile);
            return false;
        }
        const kavrel::Tag t = link_.tags().at(w.tag);
        if (o_.writeMode == kavrel::writeModeQueued && !kavrel::isWritableArea(t.area)) {
            *error = QStringLiteral("--write %1: area %2 takes no writes from the host (area 1 and areas 10 to 17 do)")
                         .arg(order.label).arg(t.area);
            return false;
        }
        if (t.isBit()) {
            if (order.value != 0 && order.value != 1) {
                *error = QStringLiteral("--write %1: a bit takes 0 or 1, not %2").arg(order.label, order.valueText);
                return false;
            }
            w.bytes = QByteArray(1, char(order.value));
        } else {
            if (order.value < -32768 || order.value > 65535) {
                *error = QStringLiteral("--write %1: a word takes -32768 to 65535, not %2").arg(order.label, order.valueText);
                return false;
            }
            w.bytes = kavrel::wordBytes(quint16(order.value));
        }
        writes_.append(w);
    }
    return true;
}

int PollTool::prepare() {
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
        break;
    case Options::Sim:
    case Options::NoLink:
        c.link = kavrel::LinkKind::Simulator;
        c.simulatorFaults = o_.simFaults;
        c.simulatorTickMs = o_.simTickMs;
        break;
    }
    c.format = o_.format == Options::Block ? kavrel::frameFormatBlock : kavrel::frameFormatDescriptor;
    c.model = o_.model == Options::Fixed ? kavrel::modelFixed : kavrel::modelAddressed;
    c.station = o_.station;
    c.retryLimit = o_.retries;
    c.wordsPerRequest = o_.words;
    c.writeMode = o_.writeMode;
    c.replyTimeoutMs = o_.timeoutMs;
    c.passPauseMs = o_.once ? 0 : o_.intervalMs;
    c.driverPath = o_.library;
    c.tagFile = o_.tagFile;
    c.echoCheck = o_.echoCheck;
    c.retryCounting = o_.linkWideRetries ? kavrel::RetryCounting::LinkWide : kavrel::RetryCounting::PerRequest;
    c.readBeforeBlockWrite = o_.readBeforeWrite;
    c.statisticsIntervalMs = 0;
    QString error;
    if (!link_.setConfig(c, &error)) return fail(ExitUsage, error);
    const QStringList leftOut = link_.leftOutTags();
    if (!leftOut.isEmpty())
        std::fprintf(err_, "kavrel-poll: the fixed model reads one controller (station %d); left out %d tag(s) of "
                           "other stations: %s\n",
                     o_.station, int(leftOut.size()), qPrintable(leftOut.join(QStringLiteral(", "))));
    // The writes are checked before the library is loaded or anything goes out, and queued
    // before the link starts, so that they go first.
    if (!checkWrites(&error)) return fail(ExitUsage, error);
    for (WriteState& w : writes_) w.id = link_.write(w.order.label, w.bytes);
    link_.setObserver([this](const kavrel::Exchange& e) { observe(e); });
    if (o_.once && writes_.isEmpty()) checkDone();
    if (!link_.start(&error)) return fail(ExitUsage, error);
    return ExitOk;
}

void PollTool::observe(const kavrel::Exchange& e) {
    const qint64 n = ++observed_;
    const bool givenUp = e.status != kavrel::resultRetried && !kavrel::isGoodResult(e.status);
    std::lock_guard<std::mutex> l(printLock_);
    const PlcVar& v = e.var;
    if (givenUp)
        lastGiveUp_ = QStringLiteral("%1 of area %2 address %3 station %4: %5")
                          .arg(QLatin1String(kindOf(v))).arg(v.area).arg(v.address).arg(v.station).arg(kavrel::resultText(e.status));
    if (o_.trace) {
        std::fprintf(out_, "-> %s\n   %s\n", qPrintable(hex(e.request)), qPrintable(kavsim::describeRequest(e.request)));
        if (e.droppedReplies)
            std::fprintf(out_, "   %d reply(ies) dropped: the first bytes do not echo the request\n", e.droppedReplies);
        if (e.reply.isEmpty()) {
            std::fprintf(out_, "<- nothing within %d ms\n", e.timeoutMs);
        } else {
            QString check;
            if (e.reply.size() >= 2) {
                const quint16 sum = kavsim::byteSum(e.reply.constData(), e.reply.size() - 2);
                const bool ok = quint8(e.reply[e.reply.size() - 2]) == (sum & 0xFF) && quint8(e.reply[e.reply.size() - 1]) == (sum >> 8);
                check = ok ? QStringLiteral(", checksum right") : QStringLiteral(", checksum wrong");
            }
            std::fprintf(out_, "<- %s\n   %d of %d bytes in %d piece(s), %.3f ms%s%s\n", qPrintable(hex(e.reply)),
                         int(e.reply.size()), e.expectedLength, e.pieces, (e.receivedNs - e.sentNs) / 1e6,
                         e.timedOut ? " (time-out)" : "", qPrintable(check));
        }
        std::fprintf(out_, "   status %s for the %s of area %d address %d station %d count %d (%s)\n",
                     qPrintable(kavrel::resultText(e.status)), kindOf(v), v.area, v.address, v.station, v.count,
                     qPrintable(v.label));
        std::fflush(out_);
    }
    if (o_.exchanges && n >= o_.exchanges) link_.stop();
}

void PollTool::onState(kavrel::LinkState state, const QString& reason) {
    switch (state) {
    case kavrel::LinkState::Up:
        everUp_ = true;
        linkName_ = reason;
        event(QStringLiteral("link up: %1").arg(reason));
        break;
    case kavrel::LinkState::Down:
        linkError_ = reason;
        event(QStringLiteral("link down: %1").arg(reason));
        // A link that never came up: the run ends with the reason.
        if (!everUp_) finishRun();
        break;
    case kavrel::LinkState::Stopped:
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
        w.passesAtReport = link_.statistics().passes;
        event(QStringLiteral("write %1=%2: %3").arg(w.order.label, w.order.valueText, kavrel::describe(r)));
    }
    checkDone();
}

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

void PollTool::finishRun() {
    link_.stop();
}

QString PollTool::valueText(int tag) const {
    const kavrel::Tag t = link_.tags().at(tag);
    const QByteArray v = link_.value(tag);
    QStringList parts;
    const int shown = std::min(t.count, 16);
    for (int i = 0; i < shown; ++i) {
        if (t.isBit()) {
            parts << QString::number(i < v.size() ? int(quint8(v[i])) : 0);
        } else {
            const quint16 w = kavrel::wordAt(v, i);
            parts << (t.count == 1 ? QStringLiteral("%1 (0x%2)").arg(w).arg(QString::number(w, 16).toUpper().rightJustified(4, QLatin1Char('0')))
                                   : QString::number(w));
        }
    }
    if (t.count > shown) parts << QStringLiteral("...");
    return parts.join(QLatin1Char(' '));
}

QString PollTool::stateText(int tag, const kavrel::LinkStatistics& s) const {
    const kavrel::TagStatistics& ts = s.tags.value(tag);
    QString text = ts.lastStatus < 0                      ? QStringLiteral("not read yet")
                   : !kavrel::isGoodResult(ts.lastStatus) ? QStringLiteral("given up: %1").arg(kavrel::resultText(ts.lastStatus))
                   : ts.fullyRead                         ? QStringLiteral("ok")
                                                          : QStringLiteral("partly read");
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

QString PollTool::headline(const kavrel::LinkStatistics& s) const {
    return QStringLiteral("%1 frames, %2 model, %3: %4 exchanges, %5 failures, %6 given up, reply %7 ms mean")
        .arg(o_.format == Options::Block ? QStringLiteral("block") : QStringLiteral("descriptor"))
        .arg(o_.model == Options::Fixed ? QStringLiteral("fixed") : QStringLiteral("addressed"))
        .arg(linkName_)
        .arg(s.exchanges).arg(s.retried + s.givenUp).arg(s.givenUp)
        .arg(s.reply.meanMs, 0, 'f', 3);
}

QStringList PollTool::tableLines(const kavrel::LinkStatistics& s) const {
    const QVector<kavrel::Tag> tags = link_.tags();
    int width = 5;
    for (const kavrel::Tag& t : tags) width = std::max(width, int(t.label.size()));
    QStringList lines;
    lines << QStringLiteral("%1  area  st  address  count  value / state").arg(QStringLiteral("label"), -width);
    for (int i = 0; i < tags.size(); ++i) {
        const kavrel::Tag& t = tags[i];
        lines << QStringLiteral("%1  %2  %3  %4  %5  %6   %7")
                     .arg(t.label, -width).arg(t.area, 4).arg(t.station, 2).arg(t.address, 7).arg(t.count, 5)
                     .arg(valueText(i), -14).arg(stateText(i, s));
    }
    return lines;
}

void PollTool::show(bool final) {
    const kavrel::LinkStatistics s = link_.statistics();
    std::lock_guard<std::mutex> l(printLock_);
    if (terminal_) {
        QStringList lines = tableLines(s);
        lines.prepend(headline(s));
        // Lines wider than the terminal would wrap and spoil the redraw in place.
        winsize ws{};
        if (ioctl(fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1)
            for (QString& line : lines) line.truncate(ws.ws_col - 1);
        QString text;
        if (shownLines_) text += QStringLiteral("\x1b[%1A").arg(shownLines_);
        for (const QString& line : lines) text += QLatin1Char('\r') + line + QStringLiteral("\x1b[K\n");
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
    const int n = link_.tags().size();
    for (int i = 0; i < n; ++i) {
        const QString row = QStringLiteral("%1 = %2   %3").arg(link_.tags().at(i).label, valueText(i), stateText(i, s));
        if (i < shownRows_.size() && shownRows_[i] == row) continue;
        std::fprintf(out_, "[%8.3fs] %s\n", elapsedS(), qPrintable(row));
        if (i < shownRows_.size())
            shownRows_[i] = row;
        else
            shownRows_.append(row);
    }
    std::fflush(out_);
}

void PollTool::printSummary() {
    const kavrel::LinkStatistics s = link_.statistics();
    std::fprintf(out_, "summary: %lld exchanges, %lld failures (%lld retried, %lld given up), %lld time-outs; "
                       "reply time mean %.3f ms, median %.3f ms, 99th percentile %.3f ms, worst %.3f ms\n",
                 (long long)s.exchanges, (long long)(s.retried + s.givenUp), (long long)s.retried, (long long)s.givenUp,
                 (long long)s.timeouts, s.reply.meanMs, s.reply.medianMs, s.reply.p99Ms, s.reply.worstMs);
    const double seconds = s.elapsedNs / 1e9;
    std::fprintf(out_, "elapsed %.3f s, %.0f exchanges a second, CPU %.2f us an exchange\n", seconds,
                 seconds > 0 ? s.exchanges / seconds : 0.0, s.exchanges ? s.loopCpuNs / 1e3 / s.exchanges : 0.0);
    if (s.echoDropped)
        std::fprintf(out_, "%lld reply(ies) dropped: their first bytes did not echo the request\n", (long long)s.echoDropped);
    if (s.discardedBytes)
        std::fprintf(out_, "%lld late or surplus reply byte(s) thrown away\n", (long long)s.discardedBytes);
    for (WriteState& w : writes_) {
        QString what = kavrel::describe(w.report);
        if (w.report.outcome == kavrel::Outcome::Done && o_.writeMode == kavrel::writeModeQueued) {
            w.readBack = s.passes > w.passesAtReport && s.tags.value(w.tag).fullyRead;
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

int PollTool::conclude() {
    const kavrel::LinkStatistics s = link_.statistics();
    QStringList unread, notDone;
    const QVector<kavrel::Tag> tags = link_.tags();
    for (int i = 0; i < tags.size(); ++i)
        if (!s.tags.value(i).fullyRead) unread << tags[i].label;
    for (const WriteState& w : writes_)
        if (w.report.outcome != kavrel::Outcome::Done)
            notDone << QStringLiteral("%1=%2 (%3)").arg(w.order.label, w.order.valueText, kavrel::describe(w.report));
    if (!linkError_.isEmpty())
        failure_ = linkError_;
    else if (s.givenUp)
        failure_ = QStringLiteral("%1 request(s) given up; the last: %2").arg(s.givenUp).arg(lastGiveUp_);
    else if (!unread.isEmpty())
        failure_ = QStringLiteral("tag(s) never read: %1").arg(unread.join(QStringLiteral(", ")));
    else if (!notDone.isEmpty())
        failure_ = QStringLiteral("write(s) not done: %1").arg(notDone.join(QStringLiteral(", ")));
    if (failure_.isEmpty()) return ExitOk;
    return fail(ExitFailed, failure_);
}

int PollTool::run() {
    startMs_ = QDateTime::currentMSecsSinceEpoch();
    QEventLoop loop;
    connect(&link_, &kavrel::Link::stateChanged, this, [this, &loop](kavrel::LinkState st, const QString& reason) {
        onState(st, reason);
        if (st == kavrel::LinkState::Stopped) loop.quit();
    });
    connect(&link_, &kavrel::Link::writeFinished, this, [this](const kavrel::Report& r) { onWrite(r); });
    connect(&link_, &kavrel::Link::passFinished, this, [this](qint64) { checkDone(); });
    const int status = prepare();
    if (status != ExitOk) return status;
    terminal_ = !o_.plain && !o_.trace && !o_.once && isatty(fileno(out_));

    QTimer refresh;
    if (!o_.once) {
        connect(&refresh, &QTimer::timeout, this, [this] { show(false); });
        refresh.start(o_.refreshMs ? o_.refreshMs : terminal_ ? 250 : 1000);
    }
    QTimer watch;  // an interrupt, or the end of --duration
    const qint64 endMs = o_.durationS > 0 ? startMs_ + qint64(o_.durationS * 1000) : 0;
    connect(&watch, &QTimer::timeout, this, [this, endMs] {
        if (stopRequested.load() || (endMs && QDateTime::currentMSecsSinceEpoch() >= endMs)) finishRun();
    });
    watch.start(20);
    loop.exec();
    link_.wait(o_.timeoutMs + 5000);
    show(true);
    printSummary();
    return conclude();
}

int runPoll(const QStringList& args, const QString& executableDir, std::FILE* out, std::FILE* err) {
    Options options;
    QString error, help;
    if (!parseOptions(args, &options, &error, &help)) {
        if (!help.isEmpty()) {
            std::fputs(qPrintable(help), out);
            return ExitOk;
        }
        std::fprintf(err, "kavrel-poll: %s (--help lists the options)\n", qPrintable(error));
        return ExitUsage;
    }
    PollTool tool(options, executableDir, out, err);
    return tool.run();
}

}  // namespace kpoll
