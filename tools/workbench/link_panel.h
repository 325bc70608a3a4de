// The link panel: where the workbench connects (TCP, a serial device with its framing, or
// the simulator in this process), the frame format and register model (the two setups that
// fit together first), the driver's settings and the loop's timing; connect and disconnect.
#ifndef KAVREL_WORKBENCH_LINK_PANEL_H
#define KAVREL_WORKBENCH_LINK_PANEL_H

#include "kavrel_host.h"

#include <QtWidgets/QWidget>

QT_BEGIN_NAMESPACE
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;
class QSpinBox;
class QStackedWidget;
QT_END_NAMESPACE

namespace kwb {

class LinkPanel : public QWidget {
    Q_OBJECT
public:
    explicit LinkPanel(QWidget* parent = nullptr);

    // The link and driver settings of the panel (no tags).
    // The link as set; LinkKind::Custom stands for the simulator in this process, whose fault
    // switches and tick are these.
    kavrel::LinkConfig config() const;
    QString simulatorFaults() const;
    int simulatorTickMs() const;
    void setSimulator(const QString& faults, int tickMs);
    void setConfig(const kavrel::LinkConfig& config);

    // A link's settings in the current group of `settings`, and back (over `defaults`).
    static void writeConfig(QSettings& settings, const kavrel::LinkConfig& config);
    static kavrel::LinkConfig readConfig(QSettings& settings, kavrel::LinkConfig defaults);

    // While the link runs its settings cannot be changed.
    void setRunning(bool running);
    void showState(kavrel::LinkState state, const QString& reason);

signals:
    void connectRequested();
    void disconnectRequested();

private:
    QComboBox* kind_;
    QStackedWidget* pages_;
    QLineEdit* simFaults_;
    QSpinBox* simTick_;
    QLineEdit* host_;
    QSpinBox* port_;
    QLineEdit* device_;
    QComboBox* baud_;
    QComboBox* dataBits_;
    QComboBox* parity_;
    QComboBox* stopBits_;
    QComboBox* flow_;
    QComboBox* setup_;
    QSpinBox* station_;
    QSpinBox* retries_;
    QSpinBox* words_;
    QSpinBox* timeout_;
    QSpinBox* pause_;
    QPushButton* connect_;
    QPushButton* disconnect_;
    QLabel* state_;
    QWidget* settings_;
};

}  // namespace kwb

#endif
