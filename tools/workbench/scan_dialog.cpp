/*
 * Builds a dialog that asks a range of stations for a reply and lists those that answer. start()
 * hands the range and a copy of the link's settings to the StationScan, whose signals then drive
 * the rest: each answer adds a row, and the end of the scan brings the summary. The Scan and Stop
 * buttons are switched as a pair, in start() and in finished().
 */
#include "scan_dialog.h"

#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QVBoxLayout>

namespace kwb {

// The link's settings are copied, so a later change to the caller's does not reach an open dialog.
ScanDialog::ScanDialog(const kavrel::LinkConfig& link, QWidget* parent) : QDialog(parent), link_(link) {
    setWindowTitle(tr("Scan stations"));
    first_ = new QSpinBox;
    first_->setRange(0, 255);
    first_->setValue(1);
    last_ = new QSpinBox;
    last_->setRange(0, 255);
    last_->setValue(32);
    timeout_ = new QSpinBox;
    timeout_->setRange(1, 600000);
    timeout_->setValue(defaultTimeoutMs);
    timeout_->setSuffix(tr(" ms"));
    start_ = new QPushButton(tr("Scan"));
    stop_ = new QPushButton(tr("Stop"));
    stop_->setEnabled(false);
    status_ = new QLabel(tr("One read of word 0 of area 2 of each station, with descriptor frames and no retry; nothing is written."));
    status_->setWordWrap(true);
    status_->setObjectName(QStringLiteral("scanStatus"));
    results_ = new QTableWidget(0, 2);
    results_->setHorizontalHeaderLabels({tr("Station"), tr("Reply time")});
    results_->horizontalHeader()->setStretchLastSection(true);
    results_->verticalHeader()->hide();
    results_->setEditTriggers(QAbstractItemView::NoEditTriggers);

    auto* form = new QFormLayout;
    auto* range = new QHBoxLayout;
    range->addWidget(first_);
    range->addWidget(new QLabel(tr("to")));
    range->addWidget(last_);
    form->addRow(tr("Stations"), range);
    form->addRow(tr("Reply time-out"), timeout_);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(start_);
    buttons->addWidget(stop_);
    buttons->addStretch();
    auto* close = new QDialogButtonBox(QDialogButtonBox::Close);
    // The widgets above were made without a parent; being laid out here makes them children of the
    // dialog, which then deletes them.
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    layout->addWidget(status_);
    layout->addWidget(results_, 1);
    layout->addWidget(close);
    resize(420, 420);

    // clicked carries a bool and start() is overloaded, so a lambda picks the form that reads the
    // boxes. The reason for a failure then shows in the status line alone.
    connect(start_, &QPushButton::clicked, this, [this] { start(); });
    connect(stop_, &QPushButton::clicked, &scan_, &kavtools::StationScan::stop);
    connect(close, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Rows are in the order of the answers, one per answer; finished() takes the row count as the
    // number of stations found.
    connect(&scan_, &kavtools::StationScan::stationAnswered, this, [this](int station, double ms) {
        const int row = results_->rowCount();
        results_->insertRow(row);
        results_->setItem(row, 0, new QTableWidgetItem(QString::number(station)));
        results_->setItem(row, 1, new QTableWidgetItem(tr("%1 ms").arg(ms, 0, 'f', 3)));
    });
    connect(&scan_, &kavtools::StationScan::finished, this, &ScanDialog::finished);
}

bool ScanDialog::start(QString* error) { return start(first_->value(), last_->value(), error); }

bool ScanDialog::start(int first, int last, QString* error) {
    first_->setValue(first);
    last_->setValue(last);
    // The time-out goes into a copy, so link_ keeps its own.
    kavrel::LinkConfig c = link_;
    c.replyTimeoutMs = timeout_->value();
    // Old rows must go before the scan starts, or finished() would count them too.
    results_->setRowCount(0);
    QString why;
    if (!scan_.start(c, first, last, &why)) {
        status_->setText(tr("Not started: %1").arg(why));
        if (error) *error = why;
        return false;
    }
    status_->setText(tr("Scanning stations %1 to %2…").arg(first).arg(last));
    start_->setEnabled(false);
    stop_->setEnabled(true);
    return true;
}

void ScanDialog::finished(const QString& error) {
    start_->setEnabled(true);
    stop_->setEnabled(false);
    const int n = results_->rowCount();
    // The range comes from the scan and not from the boxes, which can still be edited while it
    // runs. Both ends count: stations 1 to 32 are 32 - 1 + 1 = 32.
    status_->setText(error.isEmpty() ? tr("%1 of %2 station(s) answer.").arg(n).arg(scan_.last() - scan_.first() + 1)
                                     : tr("The scan ended: %1 (%2 station(s) answered)").arg(error).arg(n));
}

QString ScanDialog::statusText() const { return status_->text(); }

}  // namespace kwb
