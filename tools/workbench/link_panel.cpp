/*
 * Builds the form for the link and driver settings and translates it to and from a LinkConfig.
 * config() reads the widgets and setConfig() fills them, while writeConfig() and readConfig() move
 * the same values through QSettings without touching a widget. Three numberings have to agree
 * throughout: the entries of the link kind list, the pages stacked below it and the stored "kind"
 * number. Button clicks leave as signals, and the panel's look changes when setRunning() and
 * showState() are called.
 */
#include "link_panel.h"
#include "link_settings_host.h"

#include <QtCore/QSettings>
#include <QtGui/QStandardItemModel>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

namespace kwb {

namespace {

// The setups, the two that fit together first.
struct Setup {
    // The name is passed through tr() when the list is filled; the format and the model are what
    // config() hands out for that entry.
    const char* name;
    kavrel::FrameFormat format;
    kavrel::RegisterModel model;
};
// The order matters: the first fittingSetups entries stand above the separator, and config() and
// setConfig() work out list positions from it. A new fitting pair belongs above the others, with
// fittingSetups raised to match.
const Setup setups[] = {
    {"Block frames, fixed register image", kavrel::frameFormatBlock, kavrel::modelFixed},
    {"Descriptor frames, addressed model", kavrel::frameFormatDescriptor, kavrel::modelAddressed},
    {"Block frames, addressed model (do not fit together)", kavrel::frameFormatBlock, kavrel::modelAddressed},
    {"Descriptor frames, fixed register image (do not fit together)", kavrel::frameFormatDescriptor, kavrel::modelFixed},
};
constexpr int fittingSetups = 2;

// The range must be set before the value. A QSpinBox starts with the range 0 to 99 and clamps what
// it is given, so 5020 would end up as 99. The box has no parent yet; the layout it is added to
// gives it one.
QSpinBox* spin(int low, int high, int value, const QString& suffix = QString()) {
    auto* s = new QSpinBox;
    s->setRange(low, high);
    s->setValue(value);
    s->setSuffix(suffix);
    return s;
}

QComboBox* choices(const QStringList& items) {
    auto* c = new QComboBox;
    c->addItems(items);
    return c;
}

}  // namespace

LinkPanel::LinkPanel(QWidget* parent) : QWidget(parent) {
    // Entry 0 is the simulator, 1 TCP and 2 serial. The pages are added to pages_ in the same
    // order, because the list's index selects the page directly.
    kind_ = choices({tr("Simulator (in this process)"), tr("TCP"), tr("Serial")});
    pages_ = new QStackedWidget;

    auto* simPage = new QWidget;
    auto* simForm = new QFormLayout(simPage);
    simForm->setContentsMargins(0, 0, 0, 0);
    simFaults_ = new QLineEdit;
    simFaults_->setPlaceholderText(tr("none, or e.g. drop=0.1,seed=7"));
    simTick_ = spin(0, 60000, 100, tr(" ms"));
    simForm->addRow(tr("Faults"), simFaults_);
    simForm->addRow(tr("Process step"), simTick_);
    pages_->addWidget(simPage);

    auto* tcpPage = new QWidget;
    auto* tcpForm = new QFormLayout(tcpPage);
    tcpForm->setContentsMargins(0, 0, 0, 0);
    host_ = new QLineEdit(QStringLiteral("127.0.0.1"));
    port_ = spin(1, 65535, 5020);
    tcpForm->addRow(tr("Host"), host_);
    tcpForm->addRow(tr("Port"), port_);
    pages_->addWidget(tcpPage);

    auto* serialPage = new QWidget;
    auto* serialForm = new QFormLayout(serialPage);
    serialForm->setContentsMargins(0, 0, 0, 0);
    device_ = new QLineEdit(QStringLiteral("/dev/ttyUSB0"));
    // The names of the settings are those of the tools' command lines; they are read back
    // through the same reader.
    baud_ = choices({"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"});
    // Being editable, the list also accepts rates it does not offer, so config() has to check the
    // text.
    baud_->setEditable(true);
    baud_->setCurrentText(QStringLiteral("9600"));
    dataBits_ = choices({"5", "6", "7", "8"});
    // Index 3 is "8" in the list above.
    dataBits_->setCurrentIndex(3);
    parity_ = choices(kavtools::parityNames());
    stopBits_ = choices(kavtools::stopBitsNames());
    flow_ = choices(kavtools::flowControlNames());
    serialForm->addRow(tr("Device"), device_);
    serialForm->addRow(tr("Baud rate"), baud_);
    serialForm->addRow(tr("Data bits"), dataBits_);
    serialForm->addRow(tr("Parity"), parity_);
    serialForm->addRow(tr("Stop bits"), stopBits_);
    serialForm->addRow(tr("Flow control"), flow_);
    pages_->addWidget(serialPage);

    setup_ = new QComboBox;
    for (const Setup& s : setups) setup_->addItem(tr(s.name));
    // The separator is an entry of its own at index 2, so the setups below it move down by one:
    // setups[2] stands at list index 3.
    setup_->insertSeparator(fittingSetups);
    // The names are long: the list shows them whole, the box only as wide as the panel.
    for (QComboBox* c : {kind_, setup_}) {
        c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        c->setMinimumContentsLength(6);
    }
    station_ = spin(0, 255, 1);
    retries_ = spin(0, 1000, 2);
    words_ = spin(1, 29, 29);
    // The special text is shown at the minimum of the range. That minimum must therefore stay 0,
    // the value that stands for the automatic time-out.
    timeout_ = spin(0, 600000, 0, tr(" ms"));
    // 0: the host library's, from the link's kind and baud rate.
    timeout_->setSpecialValueText(tr("automatic"));
    pause_ = spin(0, 600000, 100, tr(" ms"));

    auto* linkBox = new QGroupBox(tr("Link"));
    auto* linkLayout = new QVBoxLayout(linkBox);
    linkLayout->addWidget(kind_);
    linkLayout->addWidget(pages_);

    auto* driverBox = new QGroupBox(tr("Driver"));
    auto* driverForm = new QFormLayout(driverBox);
    driverForm->addRow(tr("Setup"), setup_);
    driverForm->addRow(tr("Station"), station_);
    driverForm->addRow(tr("Retries"), retries_);
    driverForm->addRow(tr("Words per request"), words_);
    driverForm->addRow(tr("Reply time-out"), timeout_);
    driverForm->addRow(tr("Pause between passes"), pause_);

    // Both groups sit in one widget so that setRunning() can disable them together. The buttons
    // and the state line stay outside it and remain usable while the link runs.
    settings_ = new QWidget;
    auto* settingsLayout = new QVBoxLayout(settings_);
    settingsLayout->setContentsMargins(0, 0, 0, 0);
    settingsLayout->addWidget(linkBox);
    settingsLayout->addWidget(driverBox);

    connect_ = new QPushButton(tr("Connect"));
    // The object names give code that looks up these widgets a key that does not change with the
    // translated text.
    connect_->setObjectName(QStringLiteral("connect"));
    disconnect_ = new QPushButton(tr("Disconnect"));
    disconnect_->setObjectName(QStringLiteral("disconnect"));
    disconnect_->setEnabled(false);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(connect_);
    buttons->addWidget(disconnect_);
    state_ = new QLabel(tr("stopped"));
    state_->setObjectName(QStringLiteral("linkState"));
    state_->setWordWrap(true);
    state_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(settings_);
    layout->addLayout(buttons);
    layout->addWidget(state_);
    layout->addStretch();

    // Both start at index 0, so they agree before the first change. The connection also serves
    // setConfig(), which switches the page just by setting the kind.
    connect(kind_, QOverload<int>::of(&QComboBox::currentIndexChanged), pages_, &QStackedWidget::setCurrentIndex);
    // The clicks are only passed on as signals. The buttons do not change state until the owner
    // calls setRunning().
    connect(connect_, &QPushButton::clicked, this, &LinkPanel::connectRequested);
    connect(disconnect_, &QPushButton::clicked, this, &LinkPanel::disconnectRequested);
}

QString LinkPanel::simulatorFaults() const { return simFaults_->text().trimmed(); }
int LinkPanel::simulatorTickMs() const { return simTick_->value(); }

void LinkPanel::setSimulator(const QString& faults, int tickMs) {
    simFaults_->setText(faults);
    simTick_->setValue(tickMs);
}

// Each field is read whatever the kind, so the host is filled in even for a serial link. The
// simulator's faults and step have no place in LinkConfig and are fetched through
// simulatorFaults() and simulatorTickMs().
kavrel::LinkConfig LinkPanel::config() const {
    kavrel::LinkConfig c;
    // The simulator is handed out as a custom link, since it is neither TCP nor serial.
    c.link = kind_->currentIndex() == 1   ? kavrel::LinkKind::Tcp
             : kind_->currentIndex() == 2 ? kavrel::LinkKind::Serial
                                          : kavrel::LinkKind::Custom;
    c.host = host_->text().trimmed();
    c.port = quint16(port_->value());
    c.serial.device = device_->text().trimmed();
    // A baud rate typed in that is no number leaves 0, which the link refuses with its reason.
    QString ignored;
    if (!kavtools::readBaud(baud_->currentText().trimmed(), &c.serial.baud, &ignored)) c.serial.baud = 0;
    kavtools::readDataBits(dataBits_->currentText(), &c.serial.dataBits, &ignored);
    kavtools::Parity parity = kavtools::Parity::None;
    kavtools::StopBits stopBits = kavtools::StopBits::One;
    kavtools::FlowControl flow = kavtools::FlowControl::None;
    kavtools::readParity(parity_->currentText(), &parity, &ignored);
    kavtools::readStopBits(stopBits_->currentText(), &stopBits, &ignored);
    kavtools::readFlowControl(flow_->currentText(), &flow, &ignored);
    c.serial.parity = kavtools::toHost(parity);
    c.serial.stopBits = kavtools::toHost(stopBits);
    c.serial.flowControl = kavtools::toHost(flow);
    // The separator takes a place in the list.
    int s = setup_->currentIndex();
    // List index 3 becomes setups[2] and 4 becomes setups[3], while 0 and 1 stay as they are.
    // Index 2 is the separator, which a user cannot select.
    if (s > fittingSetups) --s;
    c.format = setups[s].format;
    c.model = setups[s].model;
    c.station = station_->value();
    c.retryLimit = retries_->value();
    c.wordsPerRequest = words_->value();
    c.replyTimeoutMs = timeout_->value();
    c.passPauseMs = pause_->value();
    return c;
}

// A kind other than TCP or serial selects the simulator entry. In the lists that cannot be edited,
// setCurrentText() leaves the selection alone if no entry matches the text.
void LinkPanel::setConfig(const kavrel::LinkConfig& c) {
    kind_->setCurrentIndex(c.link == kavrel::LinkKind::Tcp ? 1 : c.link == kavrel::LinkKind::Serial ? 2 : 0);
    host_->setText(c.host);
    // The port box starts at 1, so an unset port of 0 is shown as the panel's default instead of
    // being clamped to 1.
    port_->setValue(c.port ? c.port : 5020);
    device_->setText(c.serial.device);
    baud_->setCurrentText(QString::number(c.serial.baud));
    dataBits_->setCurrentText(QString::number(c.serial.dataBits));
    parity_->setCurrentText(kavtools::name(kavtools::fromHost(c.serial.parity)));
    stopBits_->setCurrentText(kavtools::name(kavtools::fromHost(c.serial.stopBits)));
    flow_->setCurrentText(kavtools::name(kavtools::fromHost(c.serial.flowControl)));
    for (int i = 0; i < int(std::size(setups)); ++i)
        if (setups[i].format == (c.format ? kavrel::frameFormatDescriptor : kavrel::frameFormatBlock) &&
            setups[i].model == (c.model ? kavrel::modelAddressed : kavrel::modelFixed))
            setup_->setCurrentIndex(i < fittingSetups ? i : i + 1);
    station_->setValue(c.station);
    retries_->setValue(c.retryLimit);
    words_->setValue(c.wordsPerRequest);
    timeout_->setValue(c.replyTimeoutMs);
    pause_->setValue(c.passPauseMs);
}

// The keys carry no prefix and land in whatever group the caller has opened, so readConfig() needs
// the same group. Enumerations are stored as their numbers, which means that renumbering one
// changes the meaning of settings already saved.
void LinkPanel::writeConfig(QSettings& s, const kavrel::LinkConfig& c) {
    s.setValue(QStringLiteral("kind"), c.link == kavrel::LinkKind::Tcp ? 1 : c.link == kavrel::LinkKind::Serial ? 2 : 0);
    s.setValue(QStringLiteral("host"), c.host);
    s.setValue(QStringLiteral("port"), c.port);
    s.setValue(QStringLiteral("device"), c.serial.device);
    s.setValue(QStringLiteral("baud"), c.serial.baud);
    s.setValue(QStringLiteral("dataBits"), c.serial.dataBits);
    s.setValue(QStringLiteral("parity"), int(c.serial.parity));
    s.setValue(QStringLiteral("stopBits"), int(c.serial.stopBits));
    s.setValue(QStringLiteral("flowControl"), int(c.serial.flowControl));
    s.setValue(QStringLiteral("format"), int(c.format));
    s.setValue(QStringLiteral("model"), int(c.model));
    s.setValue(QStringLiteral("station"), c.station);
    s.setValue(QStringLiteral("retries"), c.retryLimit);
    s.setValue(QStringLiteral("wordsPerRequest"), c.wordsPerRequest);
    s.setValue(QStringLiteral("replyTimeoutMs"), c.replyTimeoutMs);
    s.setValue(QStringLiteral("passPauseMs"), c.passPauseMs);
}

// The configuration passed in supplies the value for most missing keys. The kind, parity, stop
// bits, flow control, format and model fall back to 0 instead, whatever c holds; for the kind that
// means the custom link.
kavrel::LinkConfig LinkPanel::readConfig(QSettings& s, kavrel::LinkConfig c) {
    const int kind = s.value(QStringLiteral("kind"), 0).toInt();
    c.link = kind == 1 ? kavrel::LinkKind::Tcp : kind == 2 ? kavrel::LinkKind::Serial : kavrel::LinkKind::Custom;
    c.host = s.value(QStringLiteral("host"), c.host).toString();
    c.port = quint16(s.value(QStringLiteral("port"), c.port).toUInt());
    c.serial.device = s.value(QStringLiteral("device"), c.serial.device).toString();
    c.serial.baud = s.value(QStringLiteral("baud"), c.serial.baud).toInt();
    c.serial.dataBits = s.value(QStringLiteral("dataBits"), c.serial.dataBits).toInt();
    // The bounds keep a stored number within the enumeration before the cast: 7 becomes 4 and -1
    // becomes 0. Text that is no number is read as 0.
    c.serial.parity = kavrel::Parity(qBound(0, s.value(QStringLiteral("parity"), 0).toInt(), 4));
    c.serial.stopBits = kavrel::StopBits(qBound(0, s.value(QStringLiteral("stopBits"), 0).toInt(), 2));
    c.serial.flowControl = kavrel::FlowControl(qBound(0, s.value(QStringLiteral("flowControl"), 0).toInt(), 2));
    // Any nonzero number selects the descriptor format, and likewise the addressed model below, so
    // no other value can get into the configuration.
    c.format = s.value(QStringLiteral("format"), 0).toInt() ? kavrel::frameFormatDescriptor : kavrel::frameFormatBlock;
    c.model = s.value(QStringLiteral("model"), 0).toInt() ? kavrel::modelAddressed : kavrel::modelFixed;
    c.station = s.value(QStringLiteral("station"), c.station).toInt();
    c.retryLimit = s.value(QStringLiteral("retries"), c.retryLimit).toInt();
    c.wordsPerRequest = s.value(QStringLiteral("wordsPerRequest"), c.wordsPerRequest).toInt();
    c.replyTimeoutMs = s.value(QStringLiteral("replyTimeoutMs"), c.replyTimeoutMs).toInt();
    c.passPauseMs = s.value(QStringLiteral("passPauseMs"), c.passPauseMs).toInt();
    return c;
}

// Connect and Disconnect are enabled in turn, never both. Locking the settings keeps the form
// equal to what the link was started with, as far as user input goes.
void LinkPanel::setRunning(bool running) {
    settings_->setEnabled(!running);
    connect_->setEnabled(!running);
    disconnect_->setEnabled(running);
}

void LinkPanel::showState(kavrel::LinkState state, const QString& reason) {
    const QString name = kavrel::stateName(state);
    // Both texts go into one arg() call, which replaces the two markers in a single pass. With
    // chained calls, a "%1" or "%2" inside the first text could be taken for a marker.
    state_->setText(reason.isEmpty() ? name : QStringLiteral("%1: %2").arg(name, reason));
}

}  // namespace kwb
