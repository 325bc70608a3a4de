// A station scan: which stations answer on a link. With descriptor frames and the addressed
// model, one read of word 0 of area 2 for each station of the range, once, with no retry;
// the stations that answer well are listed with their reply times. Nothing is written.
//
// The scan runs a kavrel::Link of its own on the caller's link settings (kind, address,
// serial framing, reply time-out); every station that does not answer costs the reply
// time-out and the wait for a late reply after it (twice the time-out after the send). The
// simulator in the process serves every station it is asked for, so there every station of
// the range answers.
#ifndef KAVREL_TOOLS_STATION_SCAN_H
#define KAVREL_TOOLS_STATION_SCAN_H

#include "kavrel_host.h"

#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QVector>

namespace kavtools {

struct StationReply {
    int station = 0;
    double replyMs = 0;  // from the send to the last byte of the reply
};

// "2-5" or "7": a range of stations from 0 to 255. False with the reason.
bool parseStationRange(const QString& text, int* first, int* last, QString* error);

class StationScan : public QObject {
    Q_OBJECT
public:
    explicit StationScan(QObject* parent = nullptr);
    ~StationScan() override;

    // Starts the scan of stations first to last (0 to 255) over the link of `link` (its tags
    // and frame format are the scan's own). False with the reason; the rest is told by the
    // signals.
    bool start(kavrel::LinkConfig link, int first, int last, QString* error);
    void stop();
    bool isRunning() const { return link_.isRunning(); }
    // The stations that answered so far, in the order of their reads.
    QVector<StationReply> answered() const;
    int first() const { return first_; }
    int last() const { return last_; }

signals:
    void stationAnswered(int station, double replyMs);
    // The scan ended: all stations read (error empty), stopped, or the link failed (the reason).
    void finished(const QString& error);

private:
    kavrel::Link link_;
    mutable QMutex mutex_;
    QVector<StationReply> answered_;
    int delivered_ = 0;
    int first_ = 0, last_ = -1;
    QString linkError_;
};

}  // namespace kavtools

#endif
