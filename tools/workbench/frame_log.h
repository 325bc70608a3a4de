// The frame log: every frame sent and received, and what goes with it.
//
// FrameRecorder is the link's exchange observer. It runs on the exchange thread, so it only
// copies each exchange into a bounded queue, counts its reply time into the histogram and,
// while a capture is on, writes both frames to the capture file; the user interface takes
// the queue in bulk, a few times a second.
//
// FrameLog is the model of the log view: the latest exchanges, two rows each (the request
// and its reply), decoded into words only when a row is shown, with two filters (errors
// only, one tag).
#ifndef KAVREL_WORKBENCH_FRAME_LOG_H
#define KAVREL_WORKBENCH_FRAME_LOG_H

#include "capture_writer.h"
#include "kavrel_host.h"
#include "throttle.h"

#include <QtCore/QAbstractTableModel>
#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QVector>

#include <array>
#include <atomic>
#include <deque>

namespace kwb {

// One exchange as the log keeps it.
struct LoggedExchange {
    qint64 sentMs = 0;      // wall clock, milliseconds since the epoch
    qint64 receivedMs = 0;
    double replyMs = 0;     // from the send to the last byte or the time-out
    QByteArray request;
    QByteArray reply;
    qint32 status = 0;
    int expectedLength = kavrel::replyLength;
    bool timedOut = false;
    QString label;          // the request's tag (the PlcVar's label)
    qint32 area = 0, station = 0, address = 0, count = 0;
    qint32 accessKind = 0;
};

// A request the driver gave up, for the event log.
struct GiveUpEvent {
    qint64 ms = 0;  // wall clock of the reply or time-out
    qint32 code = 0;
    QString what;   // "cyclic read of area 2 address 0 station 1"
    LoggedExchange exchange;
};

// Reply times by bins, in milliseconds; the last bin holds the time-outs.
struct ReplyHistogram {
    static constexpr int bins = 12;
    // Upper edges of bins 0 .. bins - 3; bin bins - 2 holds the rest of the replies.
    static constexpr std::array<double, bins - 2> edges = {0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100};
    std::array<qint64, bins> counts{};
    static QString binName(int bin);
    static int binOf(double ms, bool timedOut);
    qint64 total() const;
};

class FrameRecorder {
public:
    // At most this many exchanges wait for the view (as many as it keeps); past that the
    // oldest half goes, and is counted.
    static constexpr int maxQueued = 5000;

    explicit FrameRecorder(kavrel::FrameFormat format = kavrel::frameFormatBlock) : format_(format) {}
    FrameRecorder(const FrameRecorder&) = delete;
    FrameRecorder& operator=(const FrameRecorder&) = delete;

    // The format of the link's frames, for the capture records; set while the link is stopped.
    void setFormat(kavrel::FrameFormat format) { format_ = format; }
    // Whether exchanges are queued for the log (the histogram and a capture go on regardless).
    void setLogging(bool on) { logging_.store(on); }

    // The observer: any thread.
    void observe(const kavrel::Exchange& exchange);
    kavrel::ExchangeObserver observer() {
        return [this](const kavrel::Exchange& e) { observe(e); };
    }

    // The user interface's side.
    QVector<LoggedExchange> take();
    QVector<GiveUpEvent> takeGiveUps();
    qint64 notKept() const { return notKept_.load(); }
    ReplyHistogram histogram() const;
    void resetHistogram();

    // Captures to a pcap file that the project's Wireshark dissector reads.
    bool startCapture(const QString& path, QString* error);
    void stopCapture();
    bool capturing() const { return capture_.isOpen(); }
    QString capturePath() const { return capture_.path(); }
    QString captureError() const { return capture_.errorString(); }
    int captureRecords() const { return capture_.records(); }

private:
    std::atomic<kavrel::FrameFormat> format_;
    std::atomic<bool> logging_{true};
    std::atomic<qint64> notKept_{0};
    std::array<std::atomic<qint64>, ReplyHistogram::bins> histogram_{};
    mutable QMutex mutex_;
    QVector<LoggedExchange> queued_;
    QVector<GiveUpEvent> giveUps_;  // at most maxQueued
    kavcap::CaptureWriter capture_;
};

class FrameLog : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Time, Direction, Tag, Meaning, Result, Hex, ColumnCount };
    static constexpr int repaintIntervalMs = 250;
    static constexpr int defaultCapacity = 5000;  // exchanges kept
    static constexpr int bulkRows = 1000;  // more rows than this gone at once: a reset

    explicit FrameLog(QObject* parent = nullptr);

    void setFormat(kavrel::FrameFormat format);
    // The link's tags, so that each exchange names every tag it carries: what a good reply
    // to it carries (a block frame the first 58 bytes of its area, a descriptor read the 58
    // bytes from its address), and a descriptor write its own words.
    void setTags(const QVector<kavrel::Tag>& tags, bool addressed);
    // The tags an exchange carries (indices into tags()), and their labels joined, at most
    // `most` of them (0: all). Worked out when asked: for the rows shown and the tag filter.
    QVector<int> carriedBy(const LoggedExchange& e) const;
    QString carriedText(const LoggedExchange& e, int most = 6) const;
    void setCapacity(int exchanges);
    // Adds exchanges (of more than the log keeps, the latest); the views hear of them at the
    // next repaint.
    void append(const QVector<LoggedExchange>& exchanges);
    void clear();

    void setErrorsOnly(bool on);
    void setTagFilter(const QString& label);  // empty: every tag
    bool errorsOnly() const { return errorsOnly_; }
    QString tagFilter() const { return tagFilter_; }

    int exchangesKept() const { return int(entries_.size()); }
    qint64 exchangesSeen() const { return seen_; }
    const LoggedExchange* exchangeAt(int row) const;
    qint64 repaints() const { return throttle_.runs(); }
    void flushRepaint() { throttle_.flush(); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

signals:
    void rowsShown();  // after a repaint that added rows

private:
    bool passes(const LoggedExchange& e) const;
    void refilter();
    void repaint();

    kavrel::FrameFormat format_ = kavrel::frameFormatBlock;
    QVector<kavrel::Tag> tags_;
    bool addressed_ = false;
    QHash<qint32, QVector<int>> tagsOfArea_;  // by area (and station in the addressed model)
    int tagFilterIndex_ = -1;
    int capacity_ = defaultCapacity;
    std::deque<LoggedExchange> entries_;
    qint64 firstSeq_ = 0;      // sequence number of entries_.front()
    qint64 seen_ = 0;
    std::deque<qint64> shown_; // sequence numbers of the exchanges that pass the filters
    int shownRows_ = 0;        // rows the views know of
    bool errorsOnly_ = false;
    QString tagFilter_;
    Throttle throttle_;
};

}  // namespace kwb

#endif
