#include "trends.h"
#include "tag_table.h"
#include "value_text.h"

#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QDateTimeAxis>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <QtCore/QDateTime>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

using namespace QtCharts;

namespace kwb {

namespace {

const int windowChoices[] = {10, 30, 60, 5 * 60, 15 * 60};

QString windowName(int seconds) {
    return seconds < 60 ? QStringLiteral("%1 s").arg(seconds) : QStringLiteral("%1 min").arg(seconds / 60);
}


// The points from `begin` to `end` that a line through them shows, for `buckets` columns of
// the time span: of each column its first, lowest, highest and last point, in time order.
// Points in one column with the same value are one point; a step keeps its two corners.
void decimate(QVector<QPointF>::const_iterator begin, QVector<QPointF>::const_iterator end, double from, double to,
              int buckets, QVector<QPointF>* out) {
    if (end - begin <= 4 * buckets) {
        for (auto p = begin; p != end; ++p) out->append(*p);
        return;
    }
    const double width = (to - from) / buckets;
    auto p = begin;
    while (p != end) {
        const int column = int((p->x() - from) / width);
        const double columnEnd = from + (column + 1) * width;
        auto firstP = p, lowP = p, highP = p, lastP = p;
        for (; p != end && p->x() < columnEnd; ++p) {
            if (p->y() < lowP->y()) lowP = p;
            if (p->y() > highP->y()) highP = p;
            lastP = p;
        }
        if (p == firstP) ++p;  // a point past the span's end
        QVector<QVector<QPointF>::const_iterator> keep = {firstP, lowP, highP, lastP};
        std::sort(keep.begin(), keep.end());
        keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
        for (auto k : keep) out->append(*k);
    }
}

}  // namespace

TrendView::TrendView(TagTable* table, QWidget* parent) : QWidget(parent), table_(table) {
    chart_ = new QChart;
    chart_->legend()->setAlignment(Qt::AlignBottom);
    chart_->setMargins(QMargins(4, 4, 4, 4));
    timeAxis_ = new QDateTimeAxis;
    timeAxis_->setFormat(QStringLiteral("HH:mm:ss"));
    timeAxis_->setTickCount(6);
    valueAxis_ = new QValueAxis;
    valueAxis_->setLabelFormat(QStringLiteral("%g"));
    chart_->addAxis(timeAxis_, Qt::AlignBottom);
    chart_->addAxis(valueAxis_, Qt::AlignLeft);
    view_ = new QChartView(chart_);
    view_->setRenderHint(QPainter::Antialiasing);

    window_ = new QComboBox;
    for (int s : windowChoices) window_->addItem(windowName(s), s);
    window_->setCurrentIndex(2);
    pause_ = new QCheckBox(tr("Pause"));
    auto* clearButton = new QPushButton(tr("Clear"));
    auto* hint = new QLabel(tr("Tick a tag in the table to plot it."));
    hint->setEnabled(false);

    auto* bar = new QHBoxLayout;
    bar->addWidget(new QLabel(tr("Time window")));
    bar->addWidget(window_);
    bar->addWidget(pause_);
    bar->addWidget(clearButton);
    bar->addStretch();
    bar->addWidget(hint);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(bar);
    layout->addWidget(view_, 1);

    connect(window_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this](int i) { setWindowSeconds(window_->itemData(i).toInt()); });
    connect(pause_, &QCheckBox::toggled, this, &TrendView::setPaused);
    connect(clearButton, &QPushButton::clicked, this, &TrendView::clear);
    connect(table_, &TagTable::plottedChanged, this, &TrendView::plottedChanged);
    connect(table_, &QAbstractItemModel::modelReset, this, [this] {
        for (Trend& t : trends_) {
            chart_->removeSeries(t.series);
            delete t.series;
        }
        trends_.clear();
        timer_.stop();
    });
    timer_.setInterval(redrawIntervalMs);
    connect(&timer_, &QTimer::timeout, this, &TrendView::redraw);
    redraw();
}

void TrendView::plottedChanged(int row, bool on) {
    const kavrel::Tag* tag = table_->tag(row);
    if (!tag) return;
    if (!on) {
        auto it = trends_.find(tag->label);
        if (it == trends_.end()) return;
        chart_->removeSeries(it->series);
        delete it->series;
        trends_.erase(it);
        if (trends_.isEmpty()) timer_.stop();
        redraw();
        return;
    }
    if (trends_.contains(tag->label)) return;
    Trend t;
    t.label = tag->label;
    t.bits = tag->isBit();
    t.series = new QLineSeries;
    t.series->setName(tag->count > 1 ? QStringLiteral("%1[0]").arg(tag->label) : tag->label);
    t.series->setUseOpenGL(false);
    chart_->addSeries(t.series);
    t.series->attachAxis(timeAxis_);
    t.series->attachAxis(valueAxis_);
    double v;
    if (firstNumber(*tag, table_->data(table_->index(row, 0), TagTable::RawValueRole).toByteArray(), &v))
        addPoint(t, QDateTime::currentMSecsSinceEpoch(), v);
    trends_.insert(t.label, t);
    if (!timer_.isActive()) timer_.start();
    redraw();
}

void TrendView::addPoint(Trend& t, qint64 ms, double value) {
    if (!t.points.isEmpty()) {
        const QPointF& last = t.points.constLast();
        if (last.y() == value) return;
        // Bits keep their value until they change: a step, not a slope.
        if (t.bits) t.points.append(QPointF(double(ms), last.y()));
    }
    t.points.append(QPointF(double(ms), value));
    if (t.points.size() > maxPointsPerTrend) t.points.remove(0, t.points.size() - maxPointsPerTrend / 2);
}

void TrendView::applyUpdates(const QVector<kavrel::TagUpdate>& updates) {
    if (trends_.isEmpty()) return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const kavrel::TagUpdate& u : updates) {
        // Two lookups in vectors pass over the tags that are not plotted.
        const int row = table_->rowOfTag(u.tag);
        if (!table_->isPlotted(row)) continue;
        auto it = trends_.find(u.label);
        if (it == trends_.end()) continue;
        const kavrel::Tag* tag = table_->tag(row);
        double v;
        if (tag && firstNumber(*tag, u.value, &v)) addPoint(*it, now, v);
    }
}

void TrendView::setWindowSeconds(int seconds) {
    windowS_ = qBound(1, seconds, longestWindowS);
    for (int i = 0; i < window_->count(); ++i)
        if (window_->itemData(i).toInt() == windowS_) window_->setCurrentIndex(i);
    redraw();
}

void TrendView::setPaused(bool paused) {
    paused_ = paused;
    if (pause_->isChecked() != paused) pause_->setChecked(paused);
    if (!paused) redraw();
}

void TrendView::clear() {
    for (Trend& t : trends_) {
        const QPointF last = t.points.isEmpty() ? QPointF() : t.points.constLast();
        const bool had = !t.points.isEmpty();
        t.points.clear();
        if (had) t.points.append(QPointF(double(QDateTime::currentMSecsSinceEpoch()), last.y()));
    }
    redraw();
}

int TrendView::pointCount(const QString& label) const {
    auto it = trends_.find(label);
    return it == trends_.end() ? -1 : it->points.size();
}

QVector<QPointF> TrendView::points(const QString& label) const { return trends_.value(label).points; }

int TrendView::shownPoints(const QString& label) const {
    auto it = trends_.find(label);
    return it == trends_.end() ? -1 : it->series->count();
}

void TrendView::redraw() {
    if (paused_) return;
    ++redraws_;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Until the window is full, the time axis starts at the first point.
    double from = double(now - qint64(windowS_) * 1000);
    double earliest = double(now);
    for (const Trend& t : trends_)
        if (!t.points.isEmpty()) earliest = qMin(earliest, t.points.constFirst().x());
    from = qMax(from, qMin(earliest, double(now - minimumSpanMs)));
    const double oldest = double(now - qint64(longestWindowS) * 1000);
    double low = 0, high = 1;
    bool any = false;
    // At most two points a pixel of the plot, whatever the rate of the values.
    const int buckets = qMax(50, int(chart_->plotArea().width()) / 2);
    for (Trend& t : trends_) {
        // Points older than the longest window go, but the last one before it stays: it
        // tells where the line enters.
        auto firstKept = std::lower_bound(t.points.begin(), t.points.end(), oldest,
                                          [](const QPointF& p, double x) { return p.x() < x; });
        if (firstKept != t.points.begin()) t.points.erase(t.points.begin(), firstKept - 1);
        auto first = std::lower_bound(t.points.begin(), t.points.end(), from,
                                      [](const QPointF& p, double x) { return p.x() < x; });
        QVector<QPointF> shown;
        if (first != t.points.begin()) shown.append(QPointF(from, (first - 1)->y()));
        decimate(first, t.points.end(), from, double(now), buckets, &shown);
        if (!t.points.isEmpty()) shown.append(QPointF(double(now), t.points.constLast().y()));
        for (const QPointF& p : shown) {
            if (!any) low = high = p.y(), any = true;
            low = qMin(low, p.y());
            high = qMax(high, p.y());
        }
        t.series->replace(shown);
    }
    if (high - low < 1) high = low + 1;
    const double margin = (high - low) * 0.05;
    // Values that are never negative keep the axis at 0 and above.
    valueAxis_->setRange(low >= 0 ? qMax(0.0, low - margin) : low - margin, high + margin);
    valueAxis_->applyNiceNumbers();
    timeAxis_->setRange(QDateTime::fromMSecsSinceEpoch(qint64(from)), QDateTime::fromMSecsSinceEpoch(now));
}

}  // namespace kwb
