/*
 * Finds the stations that answer by giving a kavrel::Link one tag per station and letting it make
 * a single pass. The observer set in start() records each good read in answered_ under mutex_; the
 * signal handlers take a copy and emit what lies beyond delivered_. The scan ends through the
 * link's Stopped state, which sends the remaining answers and then finished().
 */
#include "station_scan.h"

#include <QtCore/QMutexLocker>

namespace kavtools {

bool parseStationRange(const QString& text, int* first, int* last, QString* error) {
    const QStringList parts = text.trimmed().split(QLatin1Char('-'));
    bool ok1 = false, ok2 = false;
    const int a = parts.value(0).toInt(&ok1, 10);
    const int b = parts.size() == 2 ? parts[1].toInt(&ok2, 10) : a;
    if (parts.size() == 1) ok2 = ok1;
    // "7" gives 7 to 7, while "5-2", "1-2-3" and "-5" (an empty first part) are refused. The
    // outputs are written only after this test.
    if (parts.size() > 2 || !ok1 || !ok2 || a < 0 || b > 255 || a > b) {
        *error = QStringLiteral("a station range is FIRST-LAST from 0 to 255 (e.g. 1-32), not '%1'").arg(text);
        return false;
    }
    *first = a;
    *last = b;
    return true;
}

StationScan::StationScan(QObject* parent) : QObject(parent) {
    connect(&link_, &kavrel::Link::stateChanged, this, [this](kavrel::LinkState state, const QString& reason) {
        if (state == kavrel::LinkState::Down) {
            // A link that cannot be opened or is lost ends the scan with the reason.
            linkError_ = reason;
            // finished() is not emitted here but on Stopped, which then passes on the reason kept
            // in linkError_.
            link_.stop();
        } else if (state == kavrel::LinkState::Stopped) {
            // Answers not yet delivered must go out before finished(). They are emitted from a
            // copy, with the mutex free, so a slot may call answered().
            QVector<StationReply> all = answered();
            for (int i = delivered_; i < all.size(); ++i) emit stationAnswered(all[i].station, all[i].replyMs);
            delivered_ = all.size();
            emit finished(linkError_);
        }
    });
    // The answers as they come, a delivery at a time.
    connect(&link_, &kavrel::Link::tagsChanged, this, [this](const QVector<kavrel::TagUpdate>&) {
        const QVector<StationReply> all = answered();
        for (int i = delivered_; i < all.size(); ++i) emit stationAnswered(all[i].station, all[i].replyMs);
        delivered_ = all.size();
    });
}

StationScan::~StationScan() {
    // The observer uses mutex_ and answered_, which are destroyed before link_, so the link is
    // given up to a minute to end first.
    link_.stop();
    link_.wait(60000);
}

bool StationScan::start(kavrel::LinkConfig c, int first, int last, QString* error) {
    if (link_.isRunning()) {
        *error = QStringLiteral("a scan runs already");
        return false;
    }
    if (first < 0 || last > 255 || first > last) {
        *error = QStringLiteral("a station range is FIRST-LAST from 0 to 255");
        return false;
    }
    c.format = kavrel::frameFormatDescriptor;
    c.model = kavrel::modelAddressed;
    c.station = first;
    c.retryLimit = 0;
    c.passPauseMs = 0;
    c.statisticsIntervalMs = 0;
    c.tagFile.clear();
    c.tags.clear();
    for (int s = first; s <= last; ++s) {
        kavrel::Tag t;
        t.label = QStringLiteral("station_%1").arg(s);
        t.area = 2;
        t.station = s;
        c.tags.append(t);
    }
    // Comes before the resets, so a refused configuration leaves the last scan's answers in place.
    if (!link_.setConfig(c, error)) return false;
    {
        QMutexLocker l(&mutex_);
        answered_.clear();
    }
    // A count left from an earlier scan would hold back the first answers of this one.
    delivered_ = 0;
    linkError_.clear();
    first_ = first;
    last_ = last;
    link_.setObserver([this](const kavrel::Exchange& e) {
        if (e.var.accessKind != kavrel::accessRead || !kavrel::isGoodResult(e.status)) return;
        QMutexLocker l(&mutex_);
        // Nanoseconds to milliseconds: 12500000 becomes 12.5.
        answered_.append({e.var.station, double(e.receivedNs - e.sentNs) / 1e6});
    });
    link_.stopAfterPasses(1);
    return link_.start(error);
}

void StationScan::stop() { link_.stop(); }

QVector<StationReply> StationScan::answered() const {
    QMutexLocker l(&mutex_);
    return answered_;
}

}  // namespace kavtools
