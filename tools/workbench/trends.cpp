/*
 * Turns ticked tags into live charts. A tick in a table arrives at plottedChanged(), which builds
 * a trend with its own line series; applyUpdates() then feeds it through addPoint(), which stores
 * changes only. The points are the lasting record, and redraw() derives from them what the charts
 * show: it trims, thins and shifts copies, fits the axes and notes the drawn time span in from_
 * and to_. The cursor and the CSV export work from that span, not from the clock, so they agree
 * with the picture while it is paused.
 */
#include "trends.h"
#include "csv_file.h"
#include "tag_table.h"
#include "value_text.h"

#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QDateTimeAxis>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <QtCore/QDateTime>
#include <QtGui/QImage>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGraphicsLineItem>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

using namespace QtCharts;

namespace kwb {

namespace {

// In seconds; the constructor preselects one by its index, so a change of order here must be
// followed there.
const int windowChoices[] = {10, 30, 60, 5 * 60, 15 * 60};
constexpr double laneHeight = 1.5;  // a bit takes 0 to 1 of it, the rest parts it from the next
constexpr int stripBaseHeight = 56, stripLaneHeight = 26;

// Whole minutes only: 300 gives "5 min", but 90 would read "1 min".
QString windowName(int seconds) {
    return seconds < 60 ? QStringLiteral("%1 s").arg(seconds) : QStringLiteral("%1 min").arg(seconds / 60);
}

// Local time, as a reader of the chart expects; exportCsv() writes UTC.
QString timeText(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss.zzz")); }

// The points from `begin` to `end` that a line through them shows, for `buckets` columns of
// the time span: of each column its first, lowest, highest and last point, in time order.
// Points in one column with the same value are one point; a step keeps its two corners.
void decimate(QVector<QPointF>::const_iterator begin, QVector<QPointF>::const_iterator end, double from, double to,
              int buckets, QVector<QPointF>* out) {
    // Each column yields at most four points, so a list this short cannot exceed the limit and is
    // copied as it is.
    if (end - begin <= 4 * buckets) {
        for (auto p = begin; p != end; ++p) out->append(*p);
        return;
    }
    // The points must be in time order and start no earlier than `from`. With a span of 60000 ms
    // and 200 buckets a column is 300 ms wide; a point 950 ms after `from` falls in column 3,
    // which ends at 1200. Columns without points are skipped, because the column is worked out
    // anew from the next point.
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
        // Rounding can also put a point exactly on its column's end. Without this step the inner
        // loop would take nothing and the outer one would never finish.
        if (p == firstP) ++p;  // a point past the span's end
        QVector<QVector<QPointF>::const_iterator> keep = {firstP, lowP, highP, lastP};
        // Iterators sort by position, which is time order, and one point that is both first and
        // lowest, say, is then dropped as a neighbouring duplicate.
        std::sort(keep.begin(), keep.end());
        keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
        for (auto k : keep) out->append(*k);
    }
}

// Has no parent; the chart takes ownership in addAxis().
QDateTimeAxis* timeAxis() {
    auto* a = new QDateTimeAxis;
    a->setFormat(QStringLiteral("HH:mm:ss"));
    a->setTickCount(6);
    return a;
}

QChart* chart() {
    auto* c = new QChart;
    c->legend()->setAlignment(Qt::AlignBottom);
    c->setMargins(QMargins(4, 4, 4, 4));
    return c;
}

// As a child item of the chart it uses the chart's coordinates, the same as plotArea(), and is
// deleted with it. The high Z value keeps it above the series.
QGraphicsLineItem* cursorLine(QChart* parent) {
    auto* line = new QGraphicsLineItem(parent);
    line->setPen(QPen(QColor(200, 0, 0), 1, Qt::DashLine));
    line->setZValue(100);
    line->hide();
    return line;
}

}  // namespace

TrendView::TrendView(QWidget* parent) : QWidget(parent) {
    chart_ = chart();
    timeAxis_ = timeAxis();
    chart_->addAxis(timeAxis_, Qt::AlignBottom);
    view_ = new QChartView(chart_);
    view_->setRenderHint(QPainter::Antialiasing);
    view_->setObjectName(QStringLiteral("trendChart"));

    bitChart_ = chart();
    bitChart_->legend()->setAlignment(Qt::AlignRight);
    bitTimeAxis_ = timeAxis();
    // redraw() gives both time axes the same range, so the labels of the upper chart serve for the
    // strip as well.
    bitTimeAxis_->setLabelsVisible(false);
    laneAxis_ = new QValueAxis;
    laneAxis_->setLabelsVisible(false);
    laneAxis_->setGridLineVisible(false);
    laneAxis_->setTickCount(2);
    bitChart_->addAxis(bitTimeAxis_, Qt::AlignBottom);
    bitChart_->addAxis(laneAxis_, Qt::AlignLeft);
    bitView_ = new QChartView(bitChart_);
    bitView_->setObjectName(QStringLiteral("bitStrip"));
    bitView_->hide();
    cursorLine_ = cursorLine(chart_);
    bitCursorLine_ = cursorLine(bitChart_);
    // A graphics view receives its mouse events on the viewport, so the filter has to sit there.
    // Tracking brings moves with no button pressed.
    for (QChartView* v : {view_, bitView_}) {
        v->viewport()->installEventFilter(this);
        v->setMouseTracking(true);
    }

    window_ = new QComboBox;
    for (int s : windowChoices) window_->addItem(windowName(s), s);
    // Index 2 is 60 s and has to match the initial windowS_: the signal is connected further down,
    // so this call does not reach setWindowSeconds().
    window_->setCurrentIndex(2);
    pause_ = new QCheckBox(tr("Pause"));
    auto* clearButton = new QPushButton(tr("Clear"));
    auto* csvButton = new QPushButton(tr("Export CSV…"));
    csvButton->setObjectName(QStringLiteral("exportCsv"));
    auto* pngButton = new QPushButton(tr("Export PNG…"));
    pngButton->setObjectName(QStringLiteral("exportPng"));
    cursorLabel_ = new QLabel(tr("Tick a tag in the table to plot it; the mouse over a chart reads every value at one time."));
    cursorLabel_->setObjectName(QStringLiteral("cursor"));
    cursorLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* bar = new QHBoxLayout;
    bar->addWidget(new QLabel(tr("Time window")));
    bar->addWidget(window_);
    bar->addWidget(pause_);
    bar->addWidget(clearButton);
    bar->addStretch();
    bar->addWidget(csvButton);
    bar->addWidget(pngButton);
    // Both charts share one container so that exportPng() can grab them together, without the
    // buttons and the cursor text.
    charts_ = new QWidget;
    auto* chartsLayout = new QVBoxLayout(charts_);
    chartsLayout->setContentsMargins(0, 0, 0, 0);
    chartsLayout->setSpacing(0);
    chartsLayout->addWidget(view_, 1);
    chartsLayout->addWidget(bitView_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(bar);
    layout->addWidget(charts_, 1);
    layout->addWidget(cursorLabel_);

    connect(window_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this](int i) { setWindowSeconds(window_->itemData(i).toInt()); });
    connect(pause_, &QCheckBox::toggled, this, &TrendView::setPaused);
    connect(clearButton, &QPushButton::clicked, this, &TrendView::clear);
    connect(csvButton, &QPushButton::clicked, this, [this] { emit exportRequested(true); });
    connect(pngButton, &QPushButton::clicked, this, [this] { emit exportRequested(false); });
    // Only the interval is set here. plottedChanged() starts the timer with a trend and stops it
    // when the last one is unticked.
    timer_.setInterval(redrawIntervalMs);
    connect(&timer_, &QTimer::timeout, this, &TrendView::redraw);
    redraw();
}

// A model reset can change what the rows stand for, so it drops all trends of the table. On
// `destroyed` only the QObject part of the table is left; removeTable() must therefore use the
// pointer just as a key and for disconnect().
void TrendView::addTable(TagTable* table, const QString& link) {
    tables_.insert(table, link);
    connect(table, &TagTable::plottedChanged, this, [this, table](int row, bool on) { plottedChanged(table, row, on); });
    connect(table, &QAbstractItemModel::modelReset, this, [this, table] {
        // Backwards, because removeTrend() takes the entry out and moves the later ones down.
        for (int i = trends_.size() - 1; i >= 0; --i)
            if (trends_[i].table == table) removeTrend(i);
        redraw();
    });
    connect(table, &QObject::destroyed, this, [this, table] { removeTable(table); });
}

void TrendView::removeTable(TagTable* table) {
    if (!tables_.contains(table)) return;
    tables_.remove(table);
    // Otherwise a later tick in the removed table would still create a trend here.
    disconnect(table, nullptr, this, nullptr);
    for (int i = trends_.size() - 1; i >= 0; --i)
        if (trends_[i].table == table) removeTrend(i);
    // With a single table left the names lose their link prefix.
    for (Trend& t : trends_) t.series->setName(trendName(t));
    redraw();
}

void TrendView::renameTable(TagTable* table, const QString& link) {
    if (!tables_.contains(table)) return;
    tables_[table] = link;
    for (Trend& t : trends_) {
        if (t.table == table) t.link = link;
        t.series->setName(trendName(t));
    }
}

QString TrendView::trendName(const Trend& t) const {
    QString name = tables_.size() > 1 ? QStringLiteral("%1: %2").arg(t.link, t.label) : t.label;
    if (!t.unit.isEmpty()) name += QStringLiteral(" (%1)").arg(t.unit);
    return name;
}

// The result points into trends_ and holds only until a trend is added or removed.
const TrendView::Trend* TrendView::find(const QString& label, const QString& link) const {
    for (const Trend& t : trends_)
        if (t.label == label && (link.isEmpty() || t.link == link)) return &t;
    return nullptr;
}

// A trend is identified by its table and the tag's label, not by its row. Ticking a tag that is
// already plotted, or unticking one that is not, changes nothing.
void TrendView::plottedChanged(TagTable* table, int row, bool on) {
    const kavrel::Tag* tag = table->tag(row);
    if (!tag) return;
    int at = -1;
    for (int i = 0; i < trends_.size(); ++i)
        if (trends_[i].table == table && trends_[i].label == tag->label) at = i;
    if (!on) {
        if (at < 0) return;
        removeTrend(at);
        if (trends_.isEmpty()) timer_.stop();
        redraw();
        return;
    }
    if (at >= 0) return;
    Trend t;
    t.table = table;
    t.link = tables_.value(table);
    t.label = tag->label;
    t.unit = tag->unit;
    t.bits = tag->isBit();
    t.series = new QLineSeries;
    t.series->setUseOpenGL(false);
    if (t.bits) {
        // Counts the bit trends so far: with two present the new one gets lane 2. removeTrend()
        // closes gaps, so the lanes stay numbered from 0 without holes.
        for (const Trend& o : trends_) t.lane += o.bits;
        bitChart_->addSeries(t.series);
        t.series->attachAxis(bitTimeAxis_);
        t.series->attachAxis(laneAxis_);
    } else {
        // The lookup inserts a null entry for a new unit, and the reference lets the new axis be
        // stored straight into the map. axes_.size() thus already counts it: the first axis (1)
        // goes left, the second (2) right.
        QValueAxis*& axis = axes_[t.unit];
        if (!axis) {
            axis = new QValueAxis;
            axis->setLabelFormat(QStringLiteral("%g"));
            axis->setTitleText(t.unit);
            chart_->addAxis(axis, axes_.size() % 2 ? Qt::AlignLeft : Qt::AlignRight);
        }
        chart_->addSeries(t.series);
        t.series->attachAxis(timeAxis_);
        t.series->attachAxis(axis);
    }
    // The value already in the table starts the line at once, rather than at the next update.
    double v;
    if (firstNumber(*tag, table->data(table->index(row, 0), TagTable::RawValueRole).toByteArray(), &v))
        addPoint(t, QDateTime::currentMSecsSinceEpoch(), v);
    trends_.append(t);
    for (Trend& o : trends_) o.series->setName(trendName(o));
    if (!timer_.isActive()) timer_.start();
    redraw();
}

// Leaves the redraw to the caller, which may remove several trends in a row.
void TrendView::removeTrend(int index) {
    Trend t = trends_.takeAt(index);
    (t.bits ? bitChart_ : chart_)->removeSeries(t.series);
    // removeSeries() hands ownership back, so the series must be deleted here.
    delete t.series;
    if (t.bits) {
        // Bits above the removed one move down: of lanes 0, 1 and 2 without 1, the last becomes 1.
        int lane = 0;
        for (Trend& o : trends_)
            if (o.bits) o.lane = lane++;
        return;
    }
    // The axis goes only with the last number of its unit; until then other series are still
    // attached to it.
    for (const Trend& o : trends_)
        if (!o.bits && o.unit == t.unit) return;
    QValueAxis* axis = axes_.take(t.unit);
    chart_->removeAxis(axis);
    delete axis;
}

// `ms` must not lie before the last point, since redraw() and valuesAt() find points by binary
// search. An unchanged value adds nothing: a point's value holds until the next one.
void TrendView::addPoint(Trend& t, qint64 ms, double value) {
    if (!t.points.isEmpty()) {
        // A reference into the vector, not to be used after an append, which may reallocate.
        const QPointF& last = t.points.constLast();
        if (last.y() == value) return;
        // Bits keep their value until they change: a step, not a slope.
        if (t.bits) t.points.append(QPointF(double(ms), last.y()));
    }
    // A bit that is 0 at 1000 and turns 1 at 5000 is stored as (1000, 0), (5000, 0), (5000, 1).
    t.points.append(QPointF(double(ms), value));
    // Cuts back to half the limit, so that the costly move to the front happens once in thousands
    // of points: 20001 points become the newest 10000.
    if (t.points.size() > maxPointsPerTrend) t.points.remove(0, t.points.size() - maxPointsPerTrend / 2);
}

void TrendView::applyUpdates(TagTable* table, const QVector<kavrel::TagUpdate>& updates) {
    if (trends_.isEmpty()) return;
    // One time for the whole batch, so values that arrive together share an x.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const kavrel::TagUpdate& u : updates) {
        // Two lookups in vectors pass over the tags that are not plotted.
        const int row = table->rowOfTag(u.tag);
        if (!table->isPlotted(row)) continue;
        const kavrel::Tag* tag = table->tag(row);
        double v;
        if (!tag || !firstNumber(*tag, u.value, &v)) continue;
        for (Trend& t : trends_)
            if (t.table == table && t.label == u.label) addPoint(t, now, v);
    }
}

void TrendView::setWindowSeconds(int seconds) {
    // Must be set before the loop: changing the combo box calls this method again with the same
    // seconds, and that call finds the index already in place and ends. Seconds that are not in
    // the list, such as 45, apply but leave the box as it was.
    windowS_ = qBound(1, seconds, longestWindowS);
    for (int i = 0; i < window_->count(); ++i)
        if (window_->itemData(i).toInt() == windowS_) window_->setCurrentIndex(i);
    redraw();
}

// Pausing freezes the drawing only; applyUpdates() goes on collecting points, and they appear on
// resuming. The comparison keeps the check box and this method from calling each other needlessly.
void TrendView::setPaused(bool paused) {
    paused_ = paused;
    if (pause_->isChecked() != paused) pause_->setChecked(paused);
    if (!paused) redraw();
}

// The last value stays as a single point at the present time, so the line of a tag that rarely
// changes does not vanish.
void TrendView::clear() {
    for (Trend& t : trends_) {
        const QPointF last = t.points.isEmpty() ? QPointF() : t.points.constLast();
        const bool had = !t.points.isEmpty();
        t.points.clear();
        if (had) t.points.append(QPointF(double(QDateTime::currentMSecsSinceEpoch()), last.y()));
    }
    redraw();
}

int TrendView::pointCount(const QString& label, const QString& link) const {
    const Trend* t = find(label, link);
    return t ? t->points.size() : -1;
}

QVector<QPointF> TrendView::points(const QString& label, const QString& link) const {
    const Trend* t = find(label, link);
    return t ? t->points : QVector<QPointF>();
}

// Counts what the last redraw put in the series, after thinning and including the points added at
// the edges; pointCount() gives the stored number.
int TrendView::shownPoints(const QString& label, const QString& link) const {
    const Trend* t = find(label, link);
    return t ? t->series->count() : -1;
}

QStringList TrendView::axisTitles() const { return axes_.keys(); }

int TrendView::bitLanes() const {
    int n = 0;
    for (const Trend& t : trends_) n += t.bits;
    return n;
}

// isHidden() looks at the strip's own state. isVisible() would also be false whenever the whole
// view is hidden.
bool TrendView::bitStripShown() const { return !bitView_->isHidden(); }

void TrendView::redraw() {
    // Hidden (another tab shown), the charts wait for their next showing.
    if (paused_ || !isVisible()) return;
    ++redraws_;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Until the window is full, the time axis starts at the first point.
    double from = double(now - qint64(windowS_) * 1000);
    double earliest = double(now);
    for (const Trend& t : trends_)
        if (!t.points.isEmpty()) earliest = qMin(earliest, t.points.constFirst().x());
    // With a 60 s window and the first point 20 s old, the axis starts 20 s back; with a first
    // point 2 s old it starts 5 s back, the minimum; after a minute it starts 60 s back. The span
    // is therefore never zero, which decimate() divides by.
    from = qMax(from, qMin(earliest, double(now - minimumSpanMs)));
    // Trimming goes by the longest window, not the chosen one, so that a wider choice can still
    // show earlier points.
    const double oldest = double(now - qint64(longestWindowS) * 1000);
    QMap<QString, QPair<double, double>> ranges;  // by unit
    // At most one point a pixel of the plot (the first, lowest, highest and last of every
    // four), whatever the rate of the values.
    const int buckets = qMax(50, int(chart_->plotArea().width()) / 4);
    for (Trend& t : trends_) {
        // Points older than the longest window go, but the last one before it stays: it
        // tells where the line enters.
        auto firstKept = std::lower_bound(t.points.begin(), t.points.end(), oldest,
                                          [](const QPointF& p, double x) { return p.x() < x; });
        if (firstKept != t.points.begin()) t.points.erase(t.points.begin(), firstKept - 1);
        // Looked up after the erase, which invalidates iterators into the vector.
        auto first = std::lower_bound(t.points.begin(), t.points.end(), from,
                                      [](const QPointF& p, double x) { return p.x() < x; });
        QVector<QPointF> shown;
        // The line enters at the left edge with the value that held there, that of the last point
        // before it.
        if (first != t.points.begin()) shown.append(QPointF(from, (first - 1)->y()));
        decimate(first, t.points.end(), from, double(now), buckets, &shown);
        // Unchanged values leave no points, so the last one is carried on to the present.
        if (!t.points.isEmpty()) shown.append(QPointF(double(now), t.points.constLast().y()));
        // Only the copy is shifted; the stored points keep 0 and 1 for the cursor and the CSV. A 1
        // in lane 2 is drawn at 1 + 2 × 1.5 = 4.
        if (t.bits) {
            for (QPointF& p : shown) p.setY(p.y() + t.lane * laneHeight);
        } else if (!shown.isEmpty()) {
            auto it = ranges.find(t.unit);
            if (it == ranges.end()) it = ranges.insert(t.unit, {shown[0].y(), shown[0].y()});
            // Thinning keeps each column's extremes, so the range is the same as from all points
            // in the window.
            for (const QPointF& p : shown) {
                it->first = qMin(it->first, p.y());
                it->second = qMax(it->second, p.y());
            }
        }
        t.series->replace(shown);
    }
    for (auto it = axes_.begin(); it != axes_.end(); ++it) {
        // Used for a unit whose trends have no points yet.
        double low = 0, high = 1;
        if (ranges.contains(it.key())) std::tie(low, high) = std::make_pair(ranges[it.key()].first, ranges[it.key()].second);
        // A flat line needs some height: a constant 58 gives 58 to 59, with the margin 57.95 to
        // 59.05, before the rounding to nice numbers.
        if (high - low < 1) high = low + 1;
        const double margin = (high - low) * 0.05;
        // Values that are never negative keep the axis at 0 and above.
        it.value()->setRange(low >= 0 ? qMax(0.0, low - margin) : low - margin, high + margin);
        it.value()->applyNiceNumbers();
    }
    const int lanes = bitLanes();
    // Leaves a quarter above and below: two lanes span -0.25 to 2.75, with their tops at 1 and
    // 2.5. The minimum of one lane avoids an empty range.
    laneAxis_->setRange(-0.25, qMax(1, lanes) * laneHeight - 0.25);
    bitView_->setVisible(lanes > 0);
    bitView_->setFixedHeight(stripBaseHeight + stripLaneHeight * lanes);
    // Set before drawCursor(), which places its lines by them.
    from_ = from;
    to_ = double(now);
    for (QDateTimeAxis* a : {timeAxis_, bitTimeAxis_})
        a->setRange(QDateTime::fromMSecsSinceEpoch(qint64(from)), QDateTime::fromMSecsSinceEpoch(now));
    drawCursor();
}

// Catches up at once instead of at the next timer tick, since redraw() skips a hidden view.
void TrendView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    redraw();
}

bool TrendView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseMove && (watched == view_->viewport() || watched == bitView_->viewport())) {
        QChartView* view = watched == view_->viewport() ? view_ : bitView_;
        const QPointF at = view->chart()->mapFromScene(view->mapToScene(static_cast<QMouseEvent*>(event)->pos()));
        const QRectF plot = view->chart()->plotArea();
        // Position maps linearly to time: halfway across a plot of 60 s reads 30 s after from_.
        // Outside the plot the cursor stays where it was.
        if (plot.width() > 0 && to_ > from_ && at.x() >= plot.left() && at.x() <= plot.right())
            setCursorTime(qint64(from_ + (at.x() - plot.left()) / plot.width() * (to_ - from_)));
    }
    // The event is passed on, so the chart view still handles it.
    return QWidget::eventFilter(watched, event);
}

// 0 removes the cursor and its text. The text is read at this moment and a redraw does not refresh
// it; only the lines move along with the time axis.
void TrendView::setCursorTime(qint64 ms) {
    cursorMs_ = ms;
    QStringList parts;
    for (const auto& v : valuesAt(ms)) parts << QStringLiteral("%1 %2").arg(v.first, v.second);
    // Both texts go into one arg() call, so a "%1" inside a label is not taken for a placeholder.
    cursorLabel_->setText(ms ? tr("%1: %2").arg(timeText(ms), parts.isEmpty() ? tr("no value") : parts.join(QStringLiteral(" · ")))
                             : QString());
    drawCursor();
}

QString TrendView::cursorText() const { return cursorLabel_->text(); }

void TrendView::drawCursor() {
    // A cursor that the window has moved past is hidden but not forgotten; a longer window can
    // show it again.
    const bool shown = cursorMs_ && to_ > from_ && cursorMs_ >= from_ && cursorMs_ <= to_;
    for (auto pair : {qMakePair(chart_, cursorLine_), qMakePair(bitChart_, bitCursorLine_)}) {
        if (!shown) {
            pair.second->hide();
            continue;
        }
        // Each chart has its own plot area, so the same time can fall on a different x in each.
        const QRectF plot = pair.first->plotArea();
        const double x = plot.left() + (double(cursorMs_) - from_) / (to_ - from_) * plot.width();
        pair.second->setLine(x, plot.top(), x, plot.bottom());
        pair.second->show();
    }
}

QVector<QPair<QString, QString>> TrendView::valuesAt(qint64 ms) const {
    QVector<QPair<QString, QString>> out;
    for (const Trend& t : trends_) {
        // The first point later than `ms`; the one before it holds the value. Where a step stores
        // two points at one time, the later wins: for (5000, 0), (5000, 1) the value at 5000 is 1.
        auto after = std::upper_bound(t.points.begin(), t.points.end(), double(ms),
                                      [](double x, const QPointF& p) { return x < p.x(); });
        if (after == t.points.begin()) continue;
        const double y = (after - 1)->y();
        QString value = QString::number(y, 'g', 10);
        if (!t.unit.isEmpty()) value += QLatin1Char(' ') + t.unit;
        out.append({tables_.size() > 1 ? QStringLiteral("%1: %2").arg(t.link, t.label) : t.label, value});
    }
    return out;
}

// Takes the stored points, not the thinned series, within the span last drawn. Before any redraw
// that span is empty and the file gets the header alone.
bool TrendView::exportCsv(const QString& path, QString* error) const {
    struct Row {
        double x;
        QStringList fields;
    };
    QVector<Row> rows;
    for (const Trend& t : trends_)
        for (const QPointF& p : t.points)
            if (p.x() >= from_ && p.x() <= to_)
                rows.append({p.x(), {QDateTime::fromMSecsSinceEpoch(qint64(p.x()), Qt::UTC).toString(Qt::ISODateWithMs), t.link,
                                     t.label, QString::number(p.y(), 'g', 15), t.unit}});
    // Stable, so the two corners of a step, which share a time, stay in order.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.x < b.x; });
    QVector<QStringList> out{{QStringLiteral("time"), QStringLiteral("link"), QStringLiteral("label"), QStringLiteral("value"),
                              QStringLiteral("unit")}};
    for (const Row& r : rows) out << r.fields;
    return writeCsv(path, out, error);
}

bool TrendView::exportPng(const QString& path, QString* error) {
    // Brings the picture up to date, unless the view is paused or hidden.
    redraw();
    // The format is PNG whatever the extension of `path`.
    const QImage image = charts_->grab().toImage();
    if (image.isNull() || !image.save(path, "PNG")) {
        *error = tr("%1: the picture could not be written").arg(path);
        return false;
    }
    return true;
}

}  // namespace kwb
