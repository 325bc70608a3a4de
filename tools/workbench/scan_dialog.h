// Link > Scan stations: which stations answer on the link of the panel's settings (one read
// of each with descriptor frames, no retry, a short reply time-out; nothing is written).
#ifndef KAVREL_WORKBENCH_SCAN_DIALOG_H
#define KAVREL_WORKBENCH_SCAN_DIALOG_H

#include "kavrel_host.h"
#include "station_scan.h"

#include <QtWidgets/QDialog>

QT_BEGIN_NAMESPACE
class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidget;
QT_END_NAMESPACE

namespace kwb {

class ScanDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int defaultTimeoutMs = 100;

    ScanDialog(const kavrel::LinkConfig& link, QWidget* parent = nullptr);

    // Starts the scan of the range in the boxes (or the one given). False with the reason.
    bool start(QString* error = nullptr);
    bool start(int first, int last, QString* error = nullptr);
    kavtools::StationScan& scan() { return scan_; }
    QTableWidget* results() const { return results_; }
    QString statusText() const;

private:
    void finished(const QString& error);

    kavrel::LinkConfig link_;
    kavtools::StationScan scan_;
    QSpinBox* first_;
    QSpinBox* last_;
    QSpinBox* timeout_;
    QPushButton* start_;
    QPushButton* stop_;
    QLabel* status_;
    QTableWidget* results_;
};

}  // namespace kwb

#endif
