// The link's statistics: exchanges per second, good, retried, given up by code, time-outs,
// the reply time (mean, median, 99th percentile, worst), the reports of the writes, and a
// histogram of reply times. Redrawn when the link sends its statistics (once a second).
#ifndef KAVREL_WORKBENCH_STATISTICS_VIEW_H
#define KAVREL_WORKBENCH_STATISTICS_VIEW_H

#include "frame_log.h"
#include "kavrel_host.h"

#include <QtCore/QMap>
#include <QtWidgets/QWidget>

QT_BEGIN_NAMESPACE
class QLabel;
class QFormLayout;
QT_END_NAMESPACE

namespace QtCharts {
class QBarSet;
class QValueAxis;
}  // namespace QtCharts

namespace kwb {

class StatisticsView : public QWidget {
    Q_OBJECT
public:
    explicit StatisticsView(QWidget* parent = nullptr);

    void apply(const kavrel::LinkStatistics& statistics, const ReplyHistogram& histogram);
    void reset();

    // What is shown, by field name ("exchanges", "good", ...), for the tests.
    QString field(const QString& name) const;
    QStringList fieldNames() const { return labels_.keys(); }
    const kavrel::LinkStatistics& shown() const { return last_; }
    const ReplyHistogram& shownHistogram() const { return histogram_; }
    // The exchange rate over the last interval, per second.
    double rate() const { return rate_; }

private:
    void set(const QString& name, const QString& text);

    QFormLayout* form_;
    QMap<QString, QLabel*> labels_;
    QtCharts::QBarSet* bars_;
    QtCharts::QValueAxis* countAxis_;
    kavrel::LinkStatistics last_;
    ReplyHistogram histogram_;
    double rate_ = 0;
};

}  // namespace kwb

#endif
