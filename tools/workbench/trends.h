// Trends: the tags ticked in the tag tables of every link plotted over time, several at once,
// with a time window to choose and a pause. Numbers go on one value axis per unit (left and
// right by turns); bits go on a strip of their own below, a lane each, drawn as steps. A
// cursor (the mouse over a chart, or setCursorTime()) reads every plotted value at one time;
// what is shown exports as CSV (every point in the window) and as PNG. Points are kept for
// the ticked tags only, from the moment they are ticked, and the charts are redrawn a few
// times a second.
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
class QGraphicsLineItem;
class QLabel;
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

    explicit TrendView(QWidget* parent = nullptr);

    // The tag tables whose ticked tags are plotted, each with the name of its link.
    void addTable(TagTable* table, const QString& link);
    void removeTable(TagTable* table);
    void renameTable(TagTable* table, const QString& link);

    void applyUpdates(TagTable* table, const QVector<kavrel::TagUpdate>& updates);
    void setWindowSeconds(int seconds);
    int windowSeconds() const { return windowS_; }
    void setPaused(bool paused);
    bool isPaused() const { return paused_; }
    void clear();

    // The cursor: every plotted value at `ms` (milliseconds since the epoch), as "label" (or
    // "link: label" with several links) and its value with the unit; a trend with no point
    // at or before that time is left out.
    void setCursorTime(qint64 ms);
    qint64 cursorTime() const { return cursorMs_; }
    QVector<QPair<QString, QString>> valuesAt(qint64 ms) const;
    QString cursorText() const;

    // What is shown: CSV rows "time,link,label,value,unit" of every point in the window, and
    // the charts as a picture. False with the reason.
    bool exportCsv(const QString& path, QString* error) const;
    bool exportPng(const QString& path, QString* error);

    // For the tests and the benchmark. A label alone names the first trend of that label.
    int trendCount() const { return trends_.size(); }
    int pointCount(const QString& label, const QString& link = QString()) const;  // -1: not plotted
    QVector<QPointF> points(const QString& label, const QString& link = QString()) const;
    int shownPoints(const QString& label, const QString& link = QString()) const;
    QStringList axisTitles() const;   // the value axes, by unit
    int bitLanes() const;
    bool bitStripShown() const;
    qint64 redraws() const { return redraws_; }
    void redraw();

signals:
    // The export buttons: the window asks for a file and calls exportCsv() or exportPng().
    void exportRequested(bool csv);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    struct Trend {
        TagTable* table = nullptr;
        QString link;
        QString label;
        QString unit;
        bool bits = false;
        int lane = 0;             // bits: the lane on the strip
        QVector<QPointF> points;  // x: milliseconds since the epoch; y: the engineering value
        QtCharts::QLineSeries* series = nullptr;
    };

    void plottedChanged(TagTable* table, int row, bool on);
    void addPoint(Trend& trend, qint64 ms, double value);
    void removeTrend(int index);
    void placeAxes();
    QString trendName(const Trend& t) const;
    const Trend* find(const QString& label, const QString& link) const;
    void drawCursor();

    QMap<TagTable*, QString> tables_;
    QVector<Trend> trends_;
    QtCharts::QChart* chart_;
    QtCharts::QChartView* view_;
    QtCharts::QDateTimeAxis* timeAxis_;
    QMap<QString, QtCharts::QValueAxis*> axes_;  // by unit
    QtCharts::QChart* bitChart_;
    QtCharts::QChartView* bitView_;
    QtCharts::QDateTimeAxis* bitTimeAxis_;
    QtCharts::QValueAxis* laneAxis_;
    QGraphicsLineItem* cursorLine_;
    QGraphicsLineItem* bitCursorLine_;
    QWidget* charts_;
    QLabel* cursorLabel_;
    QComboBox* window_;
    QCheckBox* pause_;
    QTimer timer_;
    int windowS_ = 60;
    bool paused_ = false;
    qint64 redraws_ = 0;
    double from_ = 0, to_ = 0;  // the time axis at the last redraw
    qint64 cursorMs_ = 0;       // 0: no cursor
};

}  // namespace kwb

#endif
