#include "statistics_view.h"

#include <QtCharts/QBarCategoryAxis>
#include <QtCharts/QHorizontalBarSeries>
#include <QtCharts/QBarSet>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QValueAxis>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QGraphicsLayout>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <iterator>

using namespace QtCharts;

namespace kwb {

namespace {

// The link's own figures, in the order shown (first column).
const char* const linkFields[][2] = {
    {"rate", "Exchanges per second"},
    {"exchanges", "Exchanges"},
    {"good", "Good"},
    {"retried", "Retried"},
    {"givenUp", "Given up"},
    {"timeouts", "Time-outs"},
    {"discarded", "Bytes thrown away"},
    {"echoDropped", "Replies to another request"},
    {"passes", "Passes"},
    {"link", "Link losses / connects"},
    {"cpu", "Loop CPU"},
    {"cpuPerExchange", "Loop CPU per exchange"},
};

// The reply times (second column).
const char* const replyFields[][2] = {
    {"replyMean", "Mean reply time"},
    {"replyMedian", "Median reply time"},
    {"replyP99", "99th percentile"},
    {"replyWorst", "Worst reply time"},
};

// The reports of the writes and of the one-shot reads, a row each (second column, a table).
const char* const reportRows[][2] = {
    {"asked", "asked"}, {"done", "done"}, {"replaced", "replaced"}, {"givenUp", "given up"},
    {"dropped", "dropped"}, {"refused", "refused"}, {"inFlight", "in flight"},
};
const char* const reportColumns[][2] = {{"writes", "Writes"}, {"groups", "One-shot reads"}};

QString ms(double v) { return QStringLiteral("%1 ms").arg(v, 0, 'f', v < 10 ? 3 : 1); }

qint64 reportCount(const kavrel::ReportCounts& c, int row) {
    const qint64 values[] = {c.asked, c.done, c.replaced, c.givenUp, c.dropped, c.refused, c.inFlight()};
    return values[row];
}

}  // namespace

QLabel* StatisticsView::addValue(const QString& name, Qt::Alignment alignment) {
    auto* value = new QLabel(QStringLiteral("—"));
    value->setObjectName(name);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    value->setAlignment(alignment | Qt::AlignVCenter);
    labels_.insert(name, value);
    return value;
}

StatisticsView::StatisticsView(QWidget* parent) : QWidget(parent) {
    // One line a figure, in two columns: at the window's default size every figure shows
    // whole. The histogram is a page of its own (histogramView()), wide enough for its labels.
    auto* linkForm = new QFormLayout;
    for (const auto& f : linkFields) linkForm->addRow(tr(f[1]), addValue(QString::fromLatin1(f[0])));

    auto* replyForm = new QFormLayout;
    for (const auto& f : replyFields) replyForm->addRow(tr(f[1]), addValue(QString::fromLatin1(f[0])));
    auto* reports = new QGridLayout;
    reports->setHorizontalSpacing(16);
    for (int c = 0; c < 2; ++c) reports->addWidget(new QLabel(tr(reportColumns[c][1])), 0, c + 1, Qt::AlignRight);
    for (int r = 0; r < int(std::size(reportRows)); ++r) {
        reports->addWidget(new QLabel(tr(reportRows[r][1])), r + 1, 0);
        for (int c = 0; c < 2; ++c)
            reports->addWidget(addValue(QStringLiteral("%1.%2").arg(QLatin1String(reportColumns[c][0]), QLatin1String(reportRows[r][0])),
                                        Qt::AlignRight),
                               r + 1, c + 1);
    }
    auto* second = new QVBoxLayout;
    second->addLayout(replyForm);
    second->addSpacing(8);
    second->addLayout(reports);
    second->addStretch(1);

    // The give-ups by result code, a line each below the columns: as many as there are codes.
    QLabel* byCode = addValue(QStringLiteral("givenUpByCode"));
    byCode->setText(QString());

    bars_ = new QBarSet(tr("replies"));
    auto* series = new QHorizontalBarSeries;
    series->append(bars_);
    // A bin a row, its range as the label, the fastest at the foot.
    QStringList bins;
    for (int i = 0; i < ReplyHistogram::bins; ++i) {
        bins << ReplyHistogram::binName(i);
        *bars_ << 0;
    }
    // No titles (the page's tab names it, and the bars are replies) and no margins: the rows
    // get the height, and each bin's label needs a row's height to be drawn whole.
    auto* chart = new QChart;
    chart->addSeries(series);
    chart->legend()->hide();
    chart->setMargins(QMargins(4, 4, 4, 4));
    chart->layout()->setContentsMargins(0, 0, 0, 0);
    binAxis_ = new QBarCategoryAxis;
    binAxis_->append(bins);
    binAxis_->setReverse(true);
    // A label is drawn only when it fits a row's height: the twelve rows at the window's
    // default size need a smaller font than the axis's own.
    QFont small = binAxis_->labelsFont();
    small.setPointSizeF(small.pointSizeF() * 0.8);
    binAxis_->setLabelsFont(small);
    countAxis_ = new QValueAxis;
    countAxis_->setLabelFormat(QStringLiteral("%d"));
    countAxis_->setRange(0, 1);
    chart->addAxis(binAxis_, Qt::AlignLeft);
    chart->addAxis(countAxis_, Qt::AlignBottom);
    series->attachAxis(binAxis_);
    series->attachAxis(countAxis_);
    // This view's child until a window shows it elsewhere.
    chartView_ = new QChartView(chart, this);
    chartView_->setObjectName(QStringLiteral("histogram"));
    chartView_->hide();

    // Which link, in a third column: the figures keep the height of their rows.
    scope_ = new QComboBox;
    scope_->setObjectName(QStringLiteral("scope"));
    scope_->addItems({tr("This link"), tr("All links")});
    connect(scope_, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this](int i) { emit scopeChanged(i == 1); });
    auto* third = new QVBoxLayout;
    third->addWidget(scope_);
    third->addStretch(1);
    for (QFormLayout* form : {linkForm, replyForm}) form->setVerticalSpacing(2);
    reports->setVerticalSpacing(2);

    auto* figures = new QHBoxLayout;
    figures->addLayout(linkForm);
    figures->addSpacing(32);
    figures->addLayout(second);
    figures->addSpacing(16);
    figures->addLayout(third);
    figures->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(figures);
    layout->addWidget(byCode);
    layout->addStretch(1);
}

void StatisticsView::set(const QString& name, const QString& text) {
    if (QLabel* l = labels_.value(name)) l->setText(text);
}

QString StatisticsView::field(const QString& name) const {
    const QLabel* l = labels_.value(name);
    return l ? l->text() : QString();
}

void StatisticsView::apply(const kavrel::LinkStatistics& s, const ReplyHistogram& histogram) {
    // The rate over the interval since the last statistics of the same run.
    if (s.elapsedNs > last_.elapsedNs && s.exchanges >= last_.exchanges)
        rate_ = double(s.exchanges - last_.exchanges) * 1e9 / double(s.elapsedNs - last_.elapsedNs);
    else
        rate_ = s.elapsedNs > 0 ? double(s.exchanges) * 1e9 / double(s.elapsedNs) : 0;
    last_ = s;
    histogram_ = histogram;

    set(QStringLiteral("rate"), QString::number(rate_, 'f', 0));
    set(QStringLiteral("exchanges"), QString::number(s.exchanges));
    set(QStringLiteral("good"), QString::number(s.good));
    set(QStringLiteral("retried"), QString::number(s.retried));
    set(QStringLiteral("givenUp"), QString::number(s.givenUp));
    QStringList byCode;
    for (auto it = s.givenUpByCode.constBegin(); it != s.givenUpByCode.constEnd(); ++it)
        byCode << tr("Given up with %1: %2").arg(kavrel::resultText(it.key())).arg(it.value());
    set(QStringLiteral("givenUpByCode"), byCode.join(QLatin1Char('\n')));
    set(QStringLiteral("timeouts"), QString::number(s.timeouts));
    set(QStringLiteral("discarded"), QString::number(s.discardedBytes));
    set(QStringLiteral("echoDropped"), QString::number(s.echoDropped));
    set(QStringLiteral("passes"), QString::number(s.passes));
    set(QStringLiteral("link"), QStringLiteral("%1 / %2").arg(s.linkLosses).arg(s.connects));
    set(QStringLiteral("cpu"), s.elapsedNs > 0 ? tr("%1 % of one core").arg(100.0 * double(s.loopCpuNs) / double(s.elapsedNs), 0, 'f', 1)
                                               : QStringLiteral("—"));
    set(QStringLiteral("cpuPerExchange"),
        s.elapsedNs > 0 ? QStringLiteral("%1 µs").arg(s.exchanges ? double(s.loopCpuNs) / 1e3 / double(s.exchanges) : 0.0, 0, 'f', 1)
                        : QStringLiteral("—"));

    const bool replied = s.reply.count > 0;
    set(QStringLiteral("replyMean"), replied ? ms(s.reply.meanMs) : tr("no reply yet"));
    // Of several links the median and the percentile are not known (-1).
    set(QStringLiteral("replyMedian"), replied && s.reply.medianMs >= 0 ? ms(s.reply.medianMs) : QStringLiteral("—"));
    set(QStringLiteral("replyP99"), replied && s.reply.p99Ms >= 0 ? ms(s.reply.p99Ms) : QStringLiteral("—"));
    set(QStringLiteral("replyWorst"), replied ? ms(s.reply.worstMs) : QStringLiteral("—"));
    for (int r = 0; r < int(std::size(reportRows)); ++r) {
        const QString row = QLatin1String(reportRows[r][0]);
        set(QStringLiteral("writes.") + row, QString::number(reportCount(s.writes, r)));
        set(QStringLiteral("groups.") + row, QString::number(reportCount(s.groups, r)));
    }

    qint64 most = 1;
    for (int i = 0; i < ReplyHistogram::bins; ++i) {
        bars_->replace(i, double(histogram.counts[size_t(i)]));
        most = qMax(most, histogram.counts[size_t(i)]);
    }
    countAxis_->setRange(0, double(most) * 1.05);
}

bool StatisticsView::showsAll() const { return scope_->currentIndex() == 1; }
void StatisticsView::setShowsAll(bool all) { scope_->setCurrentIndex(all ? 1 : 0); }

void StatisticsView::reset() {
    last_ = kavrel::LinkStatistics();
    histogram_ = ReplyHistogram();
    rate_ = 0;
    for (QLabel* l : labels_) l->setText(QStringLiteral("—"));
    set(QStringLiteral("givenUpByCode"), QString());
    for (int i = 0; i < ReplyHistogram::bins; ++i) bars_->replace(i, 0);
    countAxis_->setRange(0, 1);
}

}  // namespace kwb
