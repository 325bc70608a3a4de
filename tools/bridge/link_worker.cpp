/*
 * The worker's side of the line protocol: it runs one link inside its own process, with commands
 * coming by standard input and everything it tells going to standard output. The "start" line
 * configures the link and connects its signals; after that, tag changes, state changes, write
 * reports and statistics each become a line. Values are held back by a credit of one line, which
 * "more" renews, while the other lines go out at once. The end of the input, a closed output and a
 * fatal fault all lead to finish(), which ends the link and then the event loop.
 */
#include "link_worker.h"

#include "link_config.h"
#include "worker_protocol.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace kbridge {

namespace {

QJsonObject countsJson(const kavrel::ReportCounts& c) {
    return QJsonObject{{QStringLiteral("asked"), c.asked},     {QStringLiteral("done"), c.done},
                       {QStringLiteral("replaced"), c.replaced}, {QStringLiteral("givenUp"), c.givenUp},
                       {QStringLiteral("dropped"), c.dropped},   {QStringLiteral("refused"), c.refused},
                       {QStringLiteral("expired"), c.expired}};
}

// Times in ns become seconds (2500000000 gives 2.5), and the codes become text because JSON keys
// are strings. A tag counts as never read while its lastGoodReadMs is 0.
QJsonObject statisticsJson(const kavrel::LinkStatistics& s) {
    QJsonObject byCode;
    for (auto it = s.givenUpByCode.begin(); it != s.givenUpByCode.end(); ++it) byCode[QString::number(it.key())] = it.value();
    int neverRead = 0;
    for (const kavrel::TagStatistics& t : s.tags)
        if (t.lastGoodReadMs == 0) ++neverRead;
    return QJsonObject{
        {QStringLiteral("exchanges"), s.exchanges},
        {QStringLiteral("good"), s.good},
        {QStringLiteral("retried"), s.retried},
        {QStringLiteral("givenUp"), s.givenUp},
        {QStringLiteral("givenUpByCode"), byCode},
        {QStringLiteral("timeouts"), s.timeouts},
        {QStringLiteral("discardedBytes"), s.discardedBytes},
        {QStringLiteral("echoDropped"), s.echoDropped},
        {QStringLiteral("replyMs"), QJsonObject{{QStringLiteral("count"), s.reply.count},
                                                {QStringLiteral("mean"), s.reply.meanMs},
                                                {QStringLiteral("median"), s.reply.medianMs},
                                                {QStringLiteral("p99"), s.reply.p99Ms},
                                                {QStringLiteral("worst"), s.reply.worstMs}}},
        {QStringLiteral("passes"), s.passes},
        {QStringLiteral("linkLosses"), s.linkLosses},
        {QStringLiteral("connects"), s.connects},
        {QStringLiteral("writes"), countsJson(s.writes)},
        {QStringLiteral("tagsNeverRead"), neverRead},
        {QStringLiteral("elapsedS"), double(s.elapsedNs) / 1e9},
        {QStringLiteral("loopCpuS"), double(s.loopCpuNs) / 1e9},
    };
}

QString stateWord(kavrel::LinkState state) {
    switch (state) {
    case kavrel::LinkState::Stopped: return QStringLiteral("stopped");
    case kavrel::LinkState::Connecting: return QStringLiteral("connecting");
    case kavrel::LinkState::Up: return QStringLiteral("up");
    case kavrel::LinkState::Down: return QStringLiteral("down");
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new state is not handled.
    return QStringLiteral("down");
}

class LinkWorker : public QObject {
public:
    LinkWorker() : input_(STDIN_FILENO, QSocketNotifier::Read) {
        connect(&input_, &QSocketNotifier::activated, this, &LinkWorker::readInput);
        connect(&statsTimer_, &QTimer::timeout, this, &LinkWorker::sendStatistics);
    }

    int status() const { return status_; }

private:
    void readInput() {
        char buffer[65536];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // Nothing was read, but the input is still open: the notifier calls again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) return finish(0);  // the bridge asks the worker to stop, or is gone
        reader_.append(QByteArray(buffer, int(n)));
        QByteArray line;
        while (reader_.next(&line)) handle(line);
        if (reader_.overflowed()) fatal(QStringLiteral("a line from the bridge is too long"));
    }

    void handle(const QByteArray& line) {
        const QJsonObject m = QJsonDocument::fromJson(line).object();
        if (m.contains(QLatin1String("start"))) return start(m);
        if (m.contains(QLatin1String("write"))) return write(m.value(QLatin1String("write")).toObject());
        if (m.contains(QLatin1String("more"))) {
            // The credit stays until a line is sent: if nothing waits now, the next change goes
            // out without another "more".
            credit_ = true;
            flushValues();
        }
    }

    void start(const QJsonObject& m) {
        // One link for the life of the process: a second "start" is ignored, and a changed link
        // needs a new worker.
        if (started_) return;
        started_ = true;
        LinkSettings settings;
        QString error;
        if (!linkFromJson(m.value(QLatin1String("start")).toObject(), &settings, &error)) return fatal(error);
        everyPass_ = settings.publish == LinkSettings::Publish::EveryPass;
        kavrel::LinkConfig config = toLinkConfig(settings);
        config.statisticsIntervalMs = 0;  // sent on the worker's own beat below
        if (!link_.setConfig(config, &error)) return fatal(error);
        // Every tag's quality follows the link (bad while it is down, uncertain until read again
        // after it came back), so each change of it comes as a value change.
        connect(&link_, &kavrel::Link::stateChanged, this, [this](kavrel::LinkState state, const QString& reason) {
            send({{QStringLiteral("state"), stateWord(state)}, {QStringLiteral("reason"), reason}});
        });
        connect(&link_, &kavrel::Link::tagsChanged, this, &LinkWorker::takeValues);
        // With EveryPass, a finished pass is itself news: the line goes out even when no tag
        // changed. Otherwise passed_ stays false and only changes are sent.
        connect(&link_, &kavrel::Link::passFinished, this, [this](qint64) {
            if (!everyPass_) return;
            passed_ = true;
            flushValues();
        });
        // All signals are connected before the link starts, so that nothing it tells early is
        // lost.
        connect(&link_, &kavrel::Link::writeFinished, this, &LinkWorker::sendReport);
        if (!link_.start(&error)) return fatal(error);
        // The bridge refuses writes until it has seen this line, so it is sent only once the link
        // has started.
        send({{QStringLiteral("ready"), QJsonObject{{QStringLiteral("tags"), link_.tags().size()}}}});
        // A missing interval gives 1000 ms, and a shorter one than 100 is raised to 100. These
        // lines also show the bridge that the worker lives while no value changes, so the interval
        // must stay well below its silence limit.
        statsTimer_.start(qMax(100, m.value(QLatin1String("statsIntervalMs")).toInt(1000)));
    }

    void write(const QJsonObject& w) {
        const qint64 request = qint64(w.value(QLatin1String("request")).toDouble());
        const QByteArray raw = QByteArray::fromHex(w.value(QLatin1String("raw")).toString().toLatin1());
        const qint64 id = link_.write(w.value(QLatin1String("label")).toString(), raw, 0,
                                      w.value(QLatin1String("deadlineMs")).toInt(-1));
        // The link's id is known only once write() has returned; sendReport() needs this entry to
        // name the bridge's request.
        requests_.insert(id, request);
    }

    // Changes wait here, the latest of each tag, until the bridge asks for more: it then
    // gets what is current, never a backlog of older passes.
    void takeValues(const QVector<kavrel::TagUpdate>& updates) {
        // If tag 3 changes, then tag 5, then tag 3 again before a flush, order_ is 3, 5, the newer
        // update of tag 3 is kept, and superseded_ is 1.
        for (const kavrel::TagUpdate& u : updates) {
            if (u.tag < 0) continue;
            auto it = pending_.find(u.tag);
            if (it == pending_.end()) {
                order_.append(u.tag);
                pending_.insert(u.tag, u);
            } else {
                *it = u;
                ++superseded_;
            }
        }
        flushValues();
    }

    // Sends everything that waits as one line and spends the credit. Called after each event that
    // could make a line due; without credit the changes stay and go on merging.
    void flushValues() {
        if (!credit_ || (order_.isEmpty() && !passed_)) return;
        ValuesLine v;
        v.updates.reserve(order_.size());
        for (int tag : order_) {
            // Each tag in order_ has its entry in pending_: takeValues() fills both together, and
            // both are cleared together below.
            const kavrel::TagUpdate& u = pending_[tag];
            v.updates.append(ValueUpdate{u.tag, u.value, u.status, u.hasValue, int(u.quality), int(u.reason), u.readMs});
        }
        v.t = QDateTime::currentMSecsSinceEpoch();
        v.superseded = superseded_;
        v.pass = passed_;
        order_.clear();
        pending_.clear();
        superseded_ = 0;
        passed_ = false;
        credit_ = false;
        sendLine(encodeValues(v));
    }

    void sendReport(const kavrel::Report& r) {
        // Taken out, so a write is reported once and the table does not grow. An unknown id gives
        // 0, which is why a request numbered 0 would get no report.
        const qint64 request = requests_.take(r.id);
        if (request == 0) return;
        QJsonObject report{{QStringLiteral("request"), request},
                           {QStringLiteral("outcome"), kavrel::outcomeName(r.outcome)},
                           {QStringLiteral("text"), kavrel::describe(r)}};
        if (r.outcome == kavrel::Outcome::Done || r.outcome == kavrel::Outcome::GivenUp) report[QStringLiteral("code")] = r.code;
        if (r.outcome == kavrel::Outcome::Refused) report[QStringLiteral("reason")] = r.reason;
        // The newer write is named by the bridge's number and only looked up, not taken, as its
        // own report is still to come.
        if (r.outcome == kavrel::Outcome::Replaced && requests_.contains(r.replacedBy))
            report[QStringLiteral("replacedBy")] = requests_.value(r.replacedBy);
        send({{QStringLiteral("report"), report}});
    }

    void sendStatistics() {
        send({{QStringLiteral("stats"), statisticsJson(link_.statistics())}, {QStringLiteral("t"), QDateTime::currentMSecsSinceEpoch()}});
    }

    void send(const QJsonObject& message) { sendLine(encodeLine(message)); }

    void sendLine(const QByteArray& line) {
        // Blocking: while the bridge is busy the worker waits here, and the link merges the
        // changes of further passes into the one delivery that waits (the latest value wins).
        for (qint64 done = 0; done < line.size();) {
            // A pipe may accept only part of a line; the loop goes on from `done`, since a cut
            // line would spoil the next one too.
            const ssize_t n = ::write(STDOUT_FILENO, line.constData() + done, size_t(line.size() - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return finish(0);  // the bridge is gone
            done += n;
        }
    }

    // The message goes out before the exit, so that the bridge can give it as the reason for the
    // end instead of a bare status.
    void fatal(const QString& message) {
        send({{QStringLiteral("fatal"), message}});
        finish(workerFatalStatus);
    }

    void finish(int status) {
        // The first call decides the status. If sending the fatal message finds the bridge gone,
        // sendLine() has already finished with 0 and the fatal status is not used.
        if (finishing_) return;
        finishing_ = true;
        status_ = status;
        input_.setEnabled(false);
        statsTimer_.stop();
        link_.stop();
        // Waits at most 10 s for the link, so that a link that does not end cannot hold the
        // process.
        link_.wait(10000);
        QCoreApplication::exit(status);
    }

    QSocketNotifier input_;
    LineReader reader_;
    kavrel::Link link_;
    QTimer statsTimer_;
    QHash<qint64, qint64> requests_;  // the link's write id -> the bridge's request
    QHash<int, kavrel::TagUpdate> pending_;  // by tag index
    // Tag indexes in the order of their first change since the last values line.
    QVector<int> order_;
    qint64 superseded_ = 0;
    // The credit starts as given: the first values line goes out without a "more".
    bool credit_ = true, passed_ = false;
    bool started_ = false, everyPass_ = false, finishing_ = false;
    int status_ = 0;
};

}  // namespace

// Needs an existing QCoreApplication, whose event loop it runs until finish() ends it.
int runLinkWorker() {
    // The bridge handles an interrupt from the terminal and then ends its workers itself.
    std::signal(SIGINT, SIG_IGN);
    // A write to a closed pipe then fails with an error that sendLine() sees, instead of ending
    // the process before the link is stopped.
    std::signal(SIGPIPE, SIG_IGN);
    LinkWorker worker;
    const int status = QCoreApplication::exec();
    return status != 0 ? status : worker.status();
}

}  // namespace kbridge
