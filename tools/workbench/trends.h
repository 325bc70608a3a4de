// Trends: the tags ticked in the tag table plotted over time, several at once, with a time
// window to choose and a pause; bits drawn as steps. Points are kept for the ticked tags
// only, from the moment they are ticked, and the chart is redrawn a few times a second.
#ifndef KAVREL_WORKBENCH_TRENDS_H
#define KAVREL_WORKBENCH_TRENDS_H

#include "chart_classes.h"
#include "kavrel_host.h"

#include <QtCore/QMap>
#include <QtCore/QPointF>
#include <QtCore/QTimer>
#include <QtCore/QVector>
#include <QtWidgets/QWidget>

QT_BEGIN_NAMESPACE
class QCheckBox;
class QComboBox;
QT_END_NAMESPACE

namespace kwb {

class TagTable;

class TrendView : public QWidget {
    Q_OBJECT
public:
    static constexpr int redrawIntervalMs = 500;
    static constexpr int maxPointsPerTrend = 20000;
    static constexpr int longestWindowS = 15 * 60;
    static constexpr int minimumSpanMs = 5000;  // the shortest time axis

    explicit TrendView(TagTable* table, QWidget* parent = nullptr);

    void applyUpdates(const QVector<kavrel::TagUpdate>& updates);
    void setWindowSeconds(int seconds);
    int windowSeconds() const { return windowS_; }
    void setPaused(bool paused);
    bool isPaused() const { return paused_; }
    void clear();

    // For the tests and the benchmark.
    int trendCount() const { return trends_.size(); }
    int pointCount(const QString& label) const;  // points kept for the tag; -1: not plotted
    QVector<QPointF> points(const QString& label) const;
    int shownPoints(const QString& label) const; // points in its series at the last redraw
    qint64 redraws() const { return redraws_; }
    void redraw();

private:
    struct Trend {
        QString label;
        bool bits = false;
        QVector<QPointF> points;  // x: milliseconds since the epoch
        QtCharts::QLineSeries* series = nullptr;
    };

    void plottedChanged(int row, bool on);
    void addPoint(Trend& trend, qint64 ms, double value);

    TagTable* table_;
    QMap<QString, Trend> trends_;  // by label
    QtCharts::QChart* chart_;
    QtCharts::QChartView* view_;
    QtCharts::QDateTimeAxis* timeAxis_;
    QtCharts::QValueAxis* valueAxis_;
    QComboBox* window_;
    QCheckBox* pause_;
    QTimer timer_;
    int windowS_ = 60;
    bool paused_ = false;
    qint64 redraws_ = 0;
};

}  // namespace kwb

#endif
