// The link's statistics: exchanges per second, good, retried, given up by code, time-outs,
// the reply time (mean, median, 99th percentile, worst), the reports of the writes and of the
// one-shot reads, and a histogram of reply times (a widget of its own, for a page beside this
// one). Redrawn when the link sends its statistics (once a second).
#ifndef KAVREL_WORKBENCH_STATISTICS_VIEW_H
#define KAVREL_WORKBENCH_STATISTICS_VIEW_H

#include "chart_classes.h"
#include "frame_log.h"
#include "kavrel_host.h"

#include <QtCore/QMap>
#include <QtWidgets/QWidget>

QT_BEGIN_NAMESPACE
class QComboBox;
class QLabel;
QT_END_NAMESPACE

namespace kwb {

class StatisticsView : public QWidget {
    Q_OBJECT
public:
    explicit StatisticsView(QWidget* parent = nullptr);

    void apply(const kavrel::LinkStatistics& statistics, const ReplyHistogram& histogram);
    void reset();

    // What is shown, by field name ("exchanges", "good", "replyMedian", "writes.done", ...),
    // for the tests.
    QString field(const QString& name) const;
    QStringList fieldNames() const { return labels_.keys(); }
    // The histogram of reply times, a bin a row; a child of this view until it is put elsewhere.
    QtCharts::QChartView* histogramView() const { return chartView_; }
    const kavrel::LinkStatistics& shown() const { return last_; }
    const ReplyHistogram& shownHistogram() const { return histogram_; }
    // The exchange rate over the last interval, per second.
    double rate() const { return rate_; }
    // Which link the view shows: the window's current one, or all of them added up.
    bool showsAll() const;
    void setShowsAll(bool all);

signals:
    void scopeChanged(bool all);

private:
    QLabel* addValue(const QString& name, Qt::Alignment alignment = Qt::AlignLeft);
    void set(const QString& name, const QString& text);

    QMap<QString, QLabel*> labels_;
    QComboBox* scope_;
    QtCharts::QBarSet* bars_;
    QtCharts::QBarCategoryAxis* binAxis_;
    QtCharts::QValueAxis* countAxis_;
    QtCharts::QChartView* chartView_;
    kavrel::LinkStatistics last_;
    ReplyHistogram histogram_;
    double rate_ = 0;
};

}  // namespace kwb

#endif
