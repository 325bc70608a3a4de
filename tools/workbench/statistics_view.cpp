#include "statistics_view.h"

#include <QtCharts/QBarCategoryAxis>
#include <QtCharts/QBarSeries>
#include <QtCharts/QBarSet>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QValueAxis>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

using namespace QtCharts;

namespace kwb {

namespace {

// The fields in the order shown.
const char* const fieldOrder[][2] = {
    {"rate", "Exchanges per second"},
    {"exchanges", "Exchanges"},
    {"good", "Good"},
    {"retried", "Retried"},
    {"givenUp", "Given up"},
    {"timeouts", "Time-outs"},
    {"discarded", "Bytes thrown away"},
    {"echoDropped", "Replies to another request"},
    {"replyTime", "Reply time"},
    {"passes", "Passes"},
    {"link", "Link losses / connects"},
    {"writes", "Writes"},
    {"groups", "One-shot reads"},
    {"cpu", "Loop CPU"},
};

QString ms(double v) { return QString::number(v, 'f', v < 10 ? 3 : 1); }

QString counts(const kavrel::ReportCounts& c) {
    return QStringLiteral("%1 asked: %2 done, %3 replaced, %4 given up, %5 dropped, %6 refused, %7 in flight")
        .arg(c.asked).arg(c.done).arg(c.replaced).arg(c.givenUp).arg(c.dropped).arg(c.refused).arg(c.inFlight());
}

}  // namespace

StatisticsView::StatisticsView(QWidget* parent) : QWidget(parent) {
    form_ = new QFormLayout;
    for (const auto& f : fieldOrder) {
        auto* value = new QLabel(QStringLiteral("—"));
        value->setObjectName(QString::fromLatin1(f[0]));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        value->setWordWrap(true);
        labels_.insert(QString::fromLatin1(f[0]), value);
        form_->addRow(tr(f[1]), value);
    }

    bars_ = new QBarSet(tr("replies"));
    auto* series = new QBarSeries;
    series->append(bars_);
    QStringList bins;
    for (int i = 0; i < ReplyHistogram::bins; ++i) {
        bins << ReplyHistogram::binName(i);
        *bars_ << 0;
    }
    auto* chart = new QChart;
    chart->setTitle(tr("Reply times (ms)"));
    chart->addSeries(series);
    chart->legend()->hide();
    chart->setMargins(QMargins(4, 4, 4, 4));
    auto* binAxis = new QBarCategoryAxis;
    binAxis->append(bins);
    countAxis_ = new QValueAxis;
    countAxis_->setLabelFormat(QStringLiteral("%d"));
    countAxis_->setRange(0, 1);
    chart->addAxis(binAxis, Qt::AlignBottom);
    chart->addAxis(countAxis_, Qt::AlignLeft);
    series->attachAxis(binAxis);
    series->attachAxis(countAxis_);
    auto* view = new QChartView(chart);
    view->setMinimumWidth(320);

    auto* left = new QWidget;
    left->setLayout(form_);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(left, 1);
    layout->addWidget(view, 1);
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
    QStringList byCode;
    for (auto it = s.givenUpByCode.constBegin(); it != s.givenUpByCode.constEnd(); ++it)
        byCode << QStringLiteral("%1 × %2").arg(it.value()).arg(kavrel::resultText(it.key()));
    set(QStringLiteral("givenUp"),
        byCode.isEmpty() ? QString::number(s.givenUp) : QStringLiteral("%1: %2").arg(s.givenUp).arg(byCode.join(QStringLiteral("; "))));
    set(QStringLiteral("timeouts"), QString::number(s.timeouts));
    set(QStringLiteral("discarded"), QString::number(s.discardedBytes));
    set(QStringLiteral("echoDropped"), QString::number(s.echoDropped));
    set(QStringLiteral("replyTime"),
        s.reply.count == 0 ? tr("no reply yet")
                           : QStringLiteral("mean %1 ms, median %2 ms, 99th percentile %3 ms, worst %4 ms")
                                 .arg(ms(s.reply.meanMs), ms(s.reply.medianMs), ms(s.reply.p99Ms), ms(s.reply.worstMs)));
    set(QStringLiteral("passes"), QString::number(s.passes));
    set(QStringLiteral("link"), QStringLiteral("%1 / %2").arg(s.linkLosses).arg(s.connects));
    set(QStringLiteral("writes"), counts(s.writes));
    set(QStringLiteral("groups"), counts(s.groups));
    set(QStringLiteral("cpu"),
        s.elapsedNs > 0 ? QStringLiteral("%1 % of one core, %2 µs per exchange")
                              .arg(100.0 * double(s.loopCpuNs) / double(s.elapsedNs), 0, 'f', 1)
                              .arg(s.exchanges ? double(s.loopCpuNs) / 1e3 / double(s.exchanges) : 0.0, 0, 'f', 1)
                        : QStringLiteral("—"));

    qint64 most = 1;
    for (int i = 0; i < ReplyHistogram::bins; ++i) {
        bars_->replace(i, double(histogram.counts[size_t(i)]));
        most = qMax(most, histogram.counts[size_t(i)]);
    }
    countAxis_->setRange(0, double(most) * 1.05);
}

void StatisticsView::reset() {
    last_ = kavrel::LinkStatistics();
    histogram_ = ReplyHistogram();
    rate_ = 0;
    for (QLabel* l : labels_) l->setText(QStringLiteral("—"));
    for (int i = 0; i < ReplyHistogram::bins; ++i) bars_->replace(i, 0);
    countAxis_->setRange(0, 1);
}

}  // namespace kwb
