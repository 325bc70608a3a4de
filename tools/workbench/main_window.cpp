#include "main_window.h"
#include "frame_log.h"
#include "link_panel.h"
#include "options.h"
#include "statistics_view.h"
#include "tag_table.h"
#include "trends.h"
#include "value_editor.h"
#include "value_text.h"

#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>
#include <QtCore/QSettings>
#include <QAction>  // QtWidgets in Qt 5, QtGui in Qt 6
#include <QtGui/QCloseEvent>
#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDockWidget>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QSplitter>
#include <QtWidgets/QStatusBar>
#include <QtCharts/QChartView>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QTableView>
#include <QtWidgets/QVBoxLayout>

namespace kwb {

namespace {

constexpr int drainIntervalMs = 250;

QString leftOutReason(const kavrel::LinkConfig& c) {
    return QStringLiteral("block frames name no station: the fixed model polls station %1 only").arg(c.station);
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    link_ = new kavrel::Link;
    link_->setObserver(recorder_.observer());

    tags_ = new TagTable(this);
    tagView_ = new QTableView;
    tagView_->setObjectName(QStringLiteral("tags"));
    tagView_->setModel(tags_);
    tagView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tagView_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    tagView_->setAlternatingRowColors(true);
    tagView_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    tagView_->verticalHeader()->setDefaultSectionSize(tagView_->fontMetrics().height() + 6);
    tagView_->horizontalHeader()->setStretchLastSection(true);
    tagView_->setWordWrap(false);
    tagView_->setMinimumHeight(320);
    const int widths[TagTable::ColumnCount] = {130, 48, 62, 68, 56, 48, 150, 190, 110, 200};
    for (int c = 0; c < TagTable::ColumnCount; ++c) tagView_->setColumnWidth(c, widths[c]);

    trends_ = new TrendView(tags_);
    frames_ = new FrameLog(this);
    statistics_ = new StatisticsView;

    tabs_ = new QTabWidget;
    tabs_->addTab(trends_, tr("Trends"));
    tabs_->addTab(buildFramePage(), tr("Frame log"));
    tabs_->addTab(statistics_, tr("Statistics"));
    tabs_->addTab(statistics_->histogramView(), tr("Reply times"));

    splitter_ = new QSplitter(Qt::Vertical);
    splitter_->addWidget(tagView_);
    splitter_->addWidget(tabs_);
    splitter_->setStretchFactor(0, 1);
    splitter_->setStretchFactor(1, 1);
    setCentralWidget(splitter_);

    panel_ = new LinkPanel;
    auto* scroll = new QScrollArea;
    scroll->setWidget(panel_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* dock = new QDockWidget(tr("Link"));
    dock->setObjectName(QStringLiteral("linkDock"));
    dock->setWidget(scroll);
    dock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    addDockWidget(Qt::LeftDockWidgetArea, dock);
    resizeDocks({dock}, {panel_->minimumSizeHint().width() + scroll->verticalScrollBar()->sizeHint().width()}, Qt::Horizontal);

    stateLabel_ = new QLabel;
    stateLabel_->setObjectName(QStringLiteral("state"));
    stateLabel_->setContentsMargins(0, 0, 16, 0);
    rateLabel_ = new QLabel;
    captureLabel_ = new QLabel;
    valueLogLabel_ = new QLabel;
    messageLabel_ = new QLabel;
    messageLabel_->setObjectName(QStringLiteral("message"));
    statusBar()->addWidget(stateLabel_);
    statusBar()->addWidget(messageLabel_, 1);
    statusBar()->addPermanentWidget(valueLogLabel_);
    statusBar()->addPermanentWidget(captureLabel_);
    statusBar()->addPermanentWidget(rateLabel_);
    stateChanged(kavrel::LinkState::Stopped, QString());

    buildMenus();

    connect(panel_, &LinkPanel::connectRequested, this, [this] { connectLink(); });
    connect(panel_, &LinkPanel::disconnectRequested, this, &MainWindow::disconnectLink);
    // While the link runs a double click writes; while it is stopped it edits the tag's fields.
    connect(tagView_, &QTableView::doubleClicked, this, [this](const QModelIndex& i) {
        if (tags_->isBound() || i.column() > TagTable::Type) editValue(i.row());
    });
    connect(tags_, &TagTable::tagsEdited, this, [this] {
        updateTagFilter();
        updateTitle();
    });

    connect(link_, &kavrel::Link::stateChanged, this, &MainWindow::stateChanged);
    connect(link_, &kavrel::Link::tagsChanged, this, [this](const QVector<kavrel::TagUpdate>& updates) {
        tags_->applyUpdates(updates);
        trends_->applyUpdates(updates);
        if (valueLog_.isOpen()) logValues(updates);
    });
    connect(link_, &kavrel::Link::writeFinished, tags_, &TagTable::writeFinished);
    connect(link_, &kavrel::Link::statisticsChanged, this, [this](const kavrel::LinkStatistics& s) {
        tags_->applyStatistics(s);
        statistics_->apply(s, recorder_.histogram());
        rateLabel_->setText(tr("%1 exchanges/s").arg(statistics_->rate(), 0, 'f', 0));
    });

    drainTimer_.setInterval(drainIntervalMs);
    connect(&drainTimer_, &QTimer::timeout, this, &MainWindow::drainFrames);

    resize(1280, 820);
    restoreSettings();
    updateTitle();
}

MainWindow::~MainWindow() {
    // The link's observer writes into recorder_: the loop ends before the recorder goes.
    delete link_;
}

QWidget* MainWindow::buildFramePage() {
    auto* page = new QWidget;
    errorsOnly_ = new QCheckBox(tr("Errors only"));
    errorsOnly_->setObjectName(QStringLiteral("errorsOnly"));
    tagFilter_ = new QComboBox;
    tagFilter_->setObjectName(QStringLiteral("tagFilter"));
    tagFilter_->setMinimumContentsLength(14);
    tagFilter_->addItem(tr("all tags"), QString());
    record_ = new QCheckBox(tr("Record"));
    record_->setChecked(true);
    record_->setToolTip(tr("Keep the frames in the log (a capture goes on regardless)"));
    follow_ = new QCheckBox(tr("Follow"));
    follow_->setChecked(true);
    auto* clearButton = new QPushButton(tr("Clear"));
    captureButton_ = new QPushButton(tr("Capture to file…"));
    captureButton_->setObjectName(QStringLiteral("capture"));

    frameView_ = new QTableView;
    frameView_->setObjectName(QStringLiteral("frames"));
    frameView_->setModel(frames_);
    frameView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    frameView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    frameView_->verticalHeader()->hide();
    frameView_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    frameView_->verticalHeader()->setDefaultSectionSize(frameView_->fontMetrics().height() + 4);
    frameView_->horizontalHeader()->setStretchLastSection(true);
    frameView_->setWordWrap(false);
    const int widths[FrameLog::ColumnCount] = {95, 80, 100, 420, 240, 200};
    for (int c = 0; c < FrameLog::ColumnCount; ++c) frameView_->setColumnWidth(c, widths[c]);

    auto* bar = new QHBoxLayout;
    bar->addWidget(errorsOnly_);
    bar->addWidget(new QLabel(tr("Tag")));
    bar->addWidget(tagFilter_);
    bar->addWidget(record_);
    bar->addWidget(follow_);
    bar->addWidget(clearButton);
    bar->addStretch();
    bar->addWidget(captureButton_);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(bar);
    layout->addWidget(frameView_, 1);

    connect(errorsOnly_, &QCheckBox::toggled, frames_, &FrameLog::setErrorsOnly);
    connect(tagFilter_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this](int i) { frames_->setTagFilter(tagFilter_->itemData(i).toString()); });
    connect(record_, &QCheckBox::toggled, this, [this](bool on) { recorder_.setLogging(on); });
    connect(clearButton, &QPushButton::clicked, frames_, &FrameLog::clear);
    connect(captureButton_, &QPushButton::clicked, this, [this] {
        if (recorder_.capturing())
            stopCapture();
        else
            chooseCapture();
    });
    connect(frames_, &FrameLog::rowsShown, this, [this] {
        if (follow_->isChecked()) frameView_->scrollToBottom();
    });
    return page;
}

void MainWindow::buildMenus() {
    QMenu* file = menuBar()->addMenu(tr("&File"));
    file->addAction(tr("&Open tag file…"), this, &MainWindow::chooseTagFile)->setShortcut(QKeySequence::Open);
    file->addAction(tr("&Save tag file"), this, [this] { saveTags(false); })->setShortcut(QKeySequence::Save);
    file->addAction(tr("Save tag file &as…"), this, [this] { saveTags(true); })->setShortcut(QKeySequence::SaveAs);
    file->addSeparator();
    file->addAction(tr("Add a tag"), this, [this] {
        if (tags_->isBound()) return showMessage(tr("Disconnect to edit the tags."));
        tagView_->edit(tags_->index(tags_->addRow(), TagTable::Label));
    });
    file->addAction(tr("Remove the tag"), this, [this] {
        if (tags_->isBound()) return showMessage(tr("Disconnect to edit the tags."));
        tags_->removeRow(tagView_->currentIndex().row());
    });
    file->addSeparator();
    file->addAction(tr("Log the values to a CSV file…"), this, &MainWindow::chooseValueLog);
    file->addAction(tr("Stop the values log"), this, &MainWindow::stopValueLog);
    file->addSeparator();
    file->addAction(tr("&Quit"), this, &QWidget::close)->setShortcut(QKeySequence::Quit);

    QMenu* linkMenu = menuBar()->addMenu(tr("&Link"));
    linkMenu->addAction(tr("&Connect"), this, [this] { connectLink(); });
    linkMenu->addAction(tr("&Disconnect"), this, &MainWindow::disconnectLink);
    linkMenu->addSeparator();
    linkMenu->addAction(tr("Capture frames to a file…"), this, &MainWindow::chooseCapture);
    linkMenu->addAction(tr("Stop the capture"), this, &MainWindow::stopCapture);

    QMenu* help = menuBar()->addMenu(tr("&Help"));
    help->addAction(tr("&About"), this, [this] {
        QMessageBox::about(this, tr("About"),
                           tr("%1\n\nCommissioning tool for controllers on the KAVREL_LINK driver.").arg(versionText()));
    });
}

bool MainWindow::openTags(const QString& path, QString* error) {
    QString why;
    if (running_) {
        why = tr("Disconnect before opening another tag file.");
    } else if (tags_->load(path, &why)) {
        const int bad = tags_->refusedRows();
        showMessage(bad ? tr("%1: %n row(s) refused, marked in the table", nullptr, bad).arg(path)
                        : tr("%1: %n tag(s)", nullptr, tags_->rowCount()).arg(path));
        QSettings().setValue(QStringLiteral("tagFile"), QFileInfo(path).absoluteFilePath());
        return true;
    }
    showMessage(why);
    if (error) *error = why;
    return false;
}

bool MainWindow::connectLink(QString* error) {
    auto fail = [&](const QString& why) {
        showMessage(why);
        panel_->showState(kavrel::LinkState::Stopped, why);
        if (error) *error = why;
        return false;
    };
    if (running_ || link_->isRunning()) return fail(tr("The link runs already."));
    if (tags_->tags().isEmpty())
        return fail(tags_->rowCount() ? tr("No tag to poll: every row is refused.") : tr("No tags: open a tag file or add a tag."));
    kavrel::LinkConfig config = panel_->config();
    config.tags = tags_->tags();
    QString why;
    if (config.link == kavrel::LinkKind::Custom) {
        simulator_ = kavsim::simulate(&config, panel_->simulatorFaults(), panel_->simulatorTickMs(), &why);
        if (!simulator_) return fail(why);
    }
    if (!link_->setConfig(config, &why)) return fail(why);
    recorder_.setFormat(config.format);
    recorder_.resetHistogram();
    frames_->setFormat(config.format);
    statistics_->reset();
    if (!link_->start(&why)) return fail(why);
    running_ = true;
    tags_->bind(link_->tags(), link_->leftOutTags(), leftOutReason(config));
    panel_->setRunning(true);
    drainTimer_.start();
    const QStringList leftOut = link_->leftOutTags();
    showMessage(leftOut.isEmpty() ? tr("Polling %n tag(s).", nullptr, link_->tags().size())
                                  : tr("Polling %1 tag(s); %2 left out: %3.")
                                        .arg(link_->tags().size())
                                        .arg(leftOut.size())
                                        .arg(leftOutReason(config)));
    saveSettings();
    return true;
}

void MainWindow::disconnectLink() {
    if (!running_) return;
    link_->stop();
}

void MainWindow::stateChanged(kavrel::LinkState state, const QString& reason) {
    const QString name = kavrel::stateName(state);
    stateLabel_->setText(reason.isEmpty() ? tr("Link %1").arg(name) : tr("Link %1: %2").arg(name, reason));
    panel_->showState(state, reason);
    if (state == kavrel::LinkState::Stopped && running_) {
        running_ = false;
        drainTimer_.stop();
        drainFrames();
        frames_->flushRepaint();
        tags_->unbind();
        panel_->setRunning(false);
        statistics_->apply(link_->statistics(), recorder_.histogram());
        rateLabel_->clear();
    }
}

void MainWindow::drainFrames() { frames_->append(recorder_.take()); }

ValueEditor* MainWindow::editValue(int row) {
    const kavrel::Tag* tag = tags_->tag(row);
    if (!tag) {
        showMessage(tags_->refusal(row));
        return nullptr;
    }
    if (!running_ || tags_->rowOfLabel(tag->label) != row || link_->tagIndex(tag->label) < 0) {
        showMessage(running_ ? tr("%1 is not polled.").arg(tag->label) : tr("Connect to write %1.").arg(tag->label));
        return nullptr;
    }
    if (!kavrel::isWritableArea(tag->area)) {
        showMessage(tr("%1 lies in area %2, which the host cannot write (it writes area 1 and areas 10 to 17).")
                        .arg(tag->label)
                        .arg(tag->area));
        return nullptr;
    }
    if (editor_) editor_->close();
    auto* editor = new ValueEditor(*tag, link_->value(tag->label), this);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor_ = editor;
    const QString label = tag->label;
    connect(editor, &QDialog::accepted, this, [this, editor, label] {
        const int r = tags_->rowOfLabel(label);
        if (!running_ || r < 0) return;
        const qint64 id = link_->write(label, editor->bytes());
        tags_->writeQueued(r, id, editor->bytes());
        showMessage(tr("Write #%1 to %2 queued.").arg(id).arg(label));
    });
    editor->open();
    return editor;
}

bool MainWindow::startCapture(const QString& path, QString* error) {
    QString why;
    if (!recorder_.startCapture(path, &why)) {
        showMessage(tr("Capture not started: %1").arg(why));
        if (error) *error = why;
        return false;
    }
    captureLabel_->setText(tr("capturing to %1").arg(QFileInfo(path).fileName()));
    captureButton_->setText(tr("Stop the capture"));
    showMessage(tr("Capturing every frame to %1 (open it in Wireshark with the project's dissector).").arg(path));
    return true;
}

void MainWindow::stopCapture() {
    if (!recorder_.capturing() && recorder_.capturePath().isEmpty()) return;
    const QString path = recorder_.capturePath();
    const int records = recorder_.captureRecords();
    const QString failure = recorder_.captureError();
    recorder_.stopCapture();
    captureLabel_->clear();
    captureButton_->setText(tr("Capture to file…"));
    showMessage(failure.isEmpty() ? tr("Capture %1: %n record(s).", nullptr, records).arg(path)
                                  : tr("Capture %1 stopped: %2").arg(path, failure));
}

void MainWindow::chooseCapture() {
    const QString path = QFileDialog::getSaveFileName(this, tr("Capture frames"), QStringLiteral("kavrel.pcap"),
                                                      tr("Capture files (*.pcap)"));
    if (!path.isEmpty()) startCapture(path);
}

bool MainWindow::startValueLog(const QString& path, QString* error) {
    kavrel::values::LogOptions options;
    options.format = kavrel::values::LogFormat::Csv;
    // One flush per delivery of the link, not one per record.
    options.flushEachRecord = false;
    QString why;
    if (!valueLog_.open(path, options, &why)) {
        showMessage(tr("Values log not started: %1").arg(why));
        if (error) *error = why;
        return false;
    }
    valueLogPath_ = path;
    valueLogLabel_->setText(tr("logging values to %1").arg(QFileInfo(path).fileName()));
    showMessage(tr("Logging every change of a value to %1.").arg(path));
    return true;
}

void MainWindow::stopValueLog() {
    if (valueLogPath_.isEmpty()) return;
    QString why;
    const bool wasOpen = valueLog_.isOpen();
    const bool good = valueLog_.close(&why) && wasOpen;
    valueLogLabel_->clear();
    showMessage(good ? tr("Values log %1 closed.").arg(valueLogPath_) : tr("Values log %1: %2").arg(valueLogPath_, why));
    valueLogPath_.clear();
}

void MainWindow::logValues(const QVector<kavrel::TagUpdate>& updates) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QString why;
    for (const kavrel::TagUpdate& u : updates) {
        const kavrel::Tag* tag = tags_->tag(tags_->rowOfTag(u.tag));
        if (!tag) continue;
        kavrel::values::LogRecord r;
        r.time = now;
        r.label = tag->label;
        r.station = tag->station;
        r.area = tag->area;
        r.address = tag->address;
        r.type = tag->type;
        r.count = tag->count;
        r.bytes = u.value;
        r.status = statusWord(u.status);
        if (!valueLog_.write(r, &why)) break;
    }
    if (valueLog_.isOpen()) valueLog_.flush(&why);
    // A write that failed closed the log: say so once.
    if (!valueLog_.isOpen()) {
        valueLogLabel_->clear();
        showMessage(tr("Values log stopped: %1").arg(why));
        valueLogPath_.clear();
    }
}

void MainWindow::chooseValueLog() {
    const QString path = QFileDialog::getSaveFileName(this, tr("Log the values"), QStringLiteral("values.csv"),
                                                      tr("CSV files (*.csv)"));
    if (!path.isEmpty()) startValueLog(path);
}

void MainWindow::chooseTagFile() {
    const QString path = QFileDialog::getOpenFileName(this, tr("Open a tag file"), QFileInfo(tags_->fileName()).path(),
                                                      tr("Tag files (*.txt *.tags);;All files (*)"));
    if (!path.isEmpty()) openTags(path);
}

void MainWindow::saveTags(bool as) {
    QString path = tags_->fileName();
    if (as || path.isEmpty()) path = QFileDialog::getSaveFileName(this, tr("Save the tag file"), path);
    if (path.isEmpty()) return;
    QString why;
    if (!tags_->save(path, &why))
        showMessage(tr("Not saved: %1").arg(why));
    else
        showMessage(tr("Saved %1.").arg(path));
    updateTitle();
}

void MainWindow::showMessage(const QString& text) {
    messageLabel_->setText(text);
    messageLabel_->setToolTip(text);
}

QString MainWindow::statusText() const { return stateLabel_->text() + QLatin1Char('\n') + messageLabel_->text(); }

void MainWindow::updateTagFilter() {
    const QString current = tagFilter_->currentData().toString();
    tagFilter_->blockSignals(true);
    tagFilter_->clear();
    tagFilter_->addItem(tr("all tags"), QString());
    for (const kavrel::Tag& t : tags_->tags()) tagFilter_->addItem(t.label, t.label);
    const int i = tagFilter_->findData(current);
    tagFilter_->setCurrentIndex(i < 0 ? 0 : i);
    tagFilter_->blockSignals(false);
    frames_->setTagFilter(tagFilter_->currentData().toString());
}

void MainWindow::updateTitle() {
    const QString file = tags_->fileName().isEmpty() ? tr("no tag file") : QFileInfo(tags_->fileName()).fileName();
    setWindowTitle(QStringLiteral("%1%2 — kavrel-workbench").arg(file, tags_->isModified() ? QStringLiteral("*") : QString()));
}

bool MainWindow::saveScreenshot(const QString& path, QString* error) {
    drainFrames();
    frames_->flushRepaint();
    tags_->flushRepaint();
    trends_->redraw();
    const QImage image = grab().toImage();
    // The strongest compression: a screenshot for a page should be small.
    if (image.isNull() || !image.save(path, "PNG", 0)) {
        if (error) *error = tr("%1: the screenshot could not be written").arg(path);
        return false;
    }
    return true;
}

void MainWindow::saveSettings() {
    QSettings s;
    panel_->save(s);
    s.setValue(QStringLiteral("window/geometry"), saveGeometry());
    s.setValue(QStringLiteral("window/state"), saveState());
    s.setValue(QStringLiteral("window/splitter"), splitter_->saveState());
    s.setValue(QStringLiteral("window/tab"), tabs_->currentIndex());
    s.setValue(QStringLiteral("trends/windowSeconds"), trends_->windowSeconds());
}

void MainWindow::restoreSettings() {
    QSettings s;
    panel_->restore(s);
    if (s.contains(QStringLiteral("window/geometry"))) restoreGeometry(s.value(QStringLiteral("window/geometry")).toByteArray());
    restoreState(s.value(QStringLiteral("window/state")).toByteArray());
    splitter_->restoreState(s.value(QStringLiteral("window/splitter")).toByteArray());
    tabs_->setCurrentIndex(s.value(QStringLiteral("window/tab"), 0).toInt());
    trends_->setWindowSeconds(s.value(QStringLiteral("trends/windowSeconds"), 60).toInt());
}

void MainWindow::closeEvent(QCloseEvent* event) {
    saveSettings();
    if (tags_->isModified() && !tags_->fileName().isEmpty()) {
        const auto answer = QMessageBox::question(this, tr("Unsaved tags"), tr("Save the changed tags to %1?").arg(tags_->fileName()),
                                                  QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
        if (answer == QMessageBox::Cancel) return event->ignore();
        if (answer == QMessageBox::Save) saveTags(false);
    }
    link_->stop();
    event->accept();
}

}  // namespace kwb
