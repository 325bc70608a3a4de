/*
 * Shows one link at a time in a shared set of views while other links go on running. Each link is
 * a LinkSession in sessions_, and current_ is the index of the one shown; setCurrentLink() moves
 * the panel, the tables and the labels over to it. The signals of a link arrive through attach(),
 * which ties them to their session, while frames are fetched from the recorders by a timer in
 * drainFrames(). connectLink() sets a run up and stateChanged() takes it down again when the link
 * reports Stopped. The rest of the code counts on at least one session being present once the
 * constructor is done.
 */
#include "main_window.h"
#include "frame_log.h"
#include "link_panel.h"
#include "link_session.h"
#include "options.h"
#include "scan_dialog.h"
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
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMenu>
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

// Frames wait in the recorders for at most about this long while a link runs. Places that need
// them sooner, such as saveScreenshot() and showFramesOf(), call drainFrames() themselves.
constexpr int drainIntervalMs = 250;

// One wording for two places: connectLink() gives it to the table for the rows left out and
// repeats it in the status bar.
QString leftOutReason(const kavrel::LinkConfig& c) {
    return QStringLiteral("block frames name no station: the fixed model polls station %1 only").arg(c.station);
}

// The least widths of the columns; each is widened to show its header whole.
const int tagWidths[TagTable::ColumnCount] = {40, 120, 40, 54, 58, 46, 64, 64, 140, 170, 48, 54, 104, 180};
// In the order of FrameLog's columns. An entry left out would be 0, and fitColumns() would then go
// by the header's width alone.
const int frameWidths[FrameLog::ColumnCount] = {95, 80, 140, 400, 240, 200};

// Takes the larger of the given width and the title's width plus 24 pixels: a title 50 pixels wide
// needs 74, so a least width of 58 grows to 74 while 140 stays. Without a model the titles are
// empty, so the columns get their least widths, or 24 if that is more.
void fitColumns(QTableView* view, const int* widths, int columns) {
    const QFontMetrics fm(view->horizontalHeader()->font());
    for (int c = 0; c < columns; ++c) {
        const QString title = view->model() ? view->model()->headerData(c, Qt::Horizontal).toString() : QString();
        view->setColumnWidth(c, qMax(widths[c], fm.horizontalAdvance(title) + 24));
    }
}

}  // namespace

// The order counts: trends_, statistics_ and events_ exist before the pages built around them,
// buildLinkDock() sets panel_ before it is measured and connected, and the settings are restored
// last because that adds links, which touches nearly all the views.
MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    staleAfterPasses_ = QSettings().value(QStringLiteral("table/staleAfterPasses"), TagTable::defaultStaleAfterPasses).toInt();
    tagView_ = new QTableView;
    tagView_->setObjectName(QStringLiteral("tags"));
    tagView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tagView_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    tagView_->setAlternatingRowColors(true);
    tagView_->verticalHeader()->hide();  // the Line column says where a row stands in its file
    tagView_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    tagView_->verticalHeader()->setDefaultSectionSize(tagView_->fontMetrics().height() + 6);
    tagView_->horizontalHeader()->setStretchLastSection(true);
    tagView_->setWordWrap(false);
    tagView_->setMinimumHeight(160);
    tagView_->setContextMenuPolicy(Qt::CustomContextMenu);

    trends_ = new TrendView;
    statistics_ = new StatisticsView;
    events_ = new EventLog(this);

    // The tabs stand in the order of tabNames(), which selectTab() turns into an index;
    // showFramesOf() also relies on the frame log being tab 1. Moving a tab means changing all
    // three.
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
    splitter_->setSizes({290, 480});
    setCentralWidget(splitter_);

    auto* linkDock = new QDockWidget(tr("Links"));
    // saveState() and restoreState() recognise a dock by its object name, so a changed name loses
    // the dock's stored place.
    linkDock->setObjectName(QStringLiteral("linkDock"));
    linkDock->setWidget(buildLinkDock());
    linkDock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    addDockWidget(Qt::LeftDockWidgetArea, linkDock);
    resizeDocks({linkDock}, {panel_->minimumSizeHint().width() + 24}, Qt::Horizontal);

    auto* eventDock = new QDockWidget(tr("Event log"));
    eventDock->setObjectName(QStringLiteral("eventDock"));
    eventDock->setWidget(buildEventDock());
    eventDock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable | QDockWidget::DockWidgetClosable);
    // Under the links: the tag table and the tabs keep the window's height.
    addDockWidget(Qt::LeftDockWidgetArea, eventDock);
    resizeDocks({linkDock, eventDock}, {470, 300}, Qt::Vertical);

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

    buildMenus();

    connect(panel_, &LinkPanel::connectRequested, this, [this] { connectLink(); });
    connect(panel_, &LinkPanel::disconnectRequested, this, &MainWindow::disconnectLink);
    // While the link runs a double click writes; while it is stopped it edits the tag's fields.
    connect(tagView_, &QTableView::doubleClicked, this, [this](const QModelIndex& i) {
        // In a table that is not bound, the columns up to Type, apart from Line, are left to the
        // view's own editing. A double click on a later column still reaches editValue(), which
        // then says why nothing can be written.
        if (tagTable()->isBound() || i.column() > TagTable::Type || i.column() == TagTable::Line) editValue(i.row());
    });
    connect(tagView_, &QWidget::customContextMenuRequested, this, &MainWindow::tagMenu);
    connect(statistics_, &StatisticsView::scopeChanged, this, [this] { showStatistics(); });
    connect(trends_, &TrendView::exportRequested, this, &MainWindow::exportTrends);

    drainTimer_.setInterval(drainIntervalMs);
    connect(&drainTimer_, &QTimer::timeout, this, &MainWindow::drainFrames);

    resize(1280, 820);
    restoreSettings();
    // A first start has no stored links. Adding one here sets up the rule that current() always
    // finds a session, and removeLink() keeps it by refusing to remove the last.
    if (sessions_.isEmpty()) addLink();
    updateTitle();
    updateActions();
}

// The sessions have no parent, so they are deleted here. All loops are stopped before the first
// session goes, and the widgets still exist at that point, since the base class destroys them
// after this body.
MainWindow::~MainWindow() {
    for (LinkSession* s : sessions_) s->link().stop();
    qDeleteAll(sessions_);
}

// Also creates linkList_ and panel_, which the constructor and addLink() use afterwards. The page
// belongs to the dock once setWidget() has taken it.
QWidget* MainWindow::buildLinkDock() {
    auto* page = new QWidget;
    linkList_ = new QListWidget;
    linkList_->setObjectName(QStringLiteral("links"));
    linkList_->setMaximumHeight(110);
    auto* add = new QPushButton(tr("Add link"));
    add->setObjectName(QStringLiteral("addLink"));
    auto* remove = new QPushButton(tr("Remove"));
    remove->setObjectName(QStringLiteral("removeLink"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(add);
    buttons->addWidget(remove);
    panel_ = new LinkPanel;
    auto* scroll = new QScrollArea;
    scroll->setWidget(panel_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(linkList_);
    layout->addLayout(buttons);
    layout->addWidget(scroll, 1);
    // The row is -1 when the list has no current entry. A row equal to current_ is already shown,
    // and loading it again would be wasted work.
    connect(linkList_, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0 && row != current_) setCurrentLink(row);
    });
    connect(add, &QPushButton::clicked, this, [this] { addLink(); });
    connect(remove, &QPushButton::clicked, this, [this] {
        // removeLink() returns false both for a running link and for the last one, hence one
        // message for the two cases.
        if (!removeLink(current_)) showMessage(tr("Disconnect the link before removing it; the last link stays."));
    });
    return page;
}

// The view shows events_ through eventFilter_, so filtering hides rows without removing them,
// whereas Clear empties the log itself. An event added by any link lands in the same log.
QWidget* MainWindow::buildEventDock() {
    auto* page = new QWidget;
    eventFilter_ = new EventFilter(this);
    eventFilter_->setSourceModel(events_);
    eventView_ = new QTableView;
    eventView_->setObjectName(QStringLiteral("events"));
    eventView_->setModel(eventFilter_);
    eventView_->verticalHeader()->hide();
    eventView_->verticalHeader()->setDefaultSectionSize(eventView_->fontMetrics().height() + 4);
    eventView_->horizontalHeader()->setStretchLastSection(true);
    eventView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    eventView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    eventView_->setWordWrap(false);
    // The first width is measured from a full time of day in the view's own font, so it follows
    // the user's font size. The last column takes what is left.
    const int widths[] = {eventView_->fontMetrics().horizontalAdvance(QStringLiteral("00:00:00.000")) + 16, 60, 70};
    for (int c = 0; c < 3; ++c) eventView_->setColumnWidth(c, widths[c]);
    auto* kind = new QComboBox;
    kind->setObjectName(QStringLiteral("eventKind"));
    // The item data is what reaches setKind(): -1 for no restriction, otherwise the number of the
    // EventKind. The order of the entries can therefore change freely.
    kind->addItem(tr("every kind"), -1);
    for (EventKind k : {EventKind::Link, EventKind::GiveUp, EventKind::Write, EventKind::Stale, EventKind::Recovered})
        kind->addItem(eventKindName(k), int(k));
    auto* text = new QLineEdit;
    text->setObjectName(QStringLiteral("eventText"));
    text->setPlaceholderText(tr("filter: a link or words of the event"));
    text->setClearButtonEnabled(true);
    auto* save = new QPushButton(tr("Save as CSV…"));
    auto* clear = new QPushButton(tr("Clear"));
    auto* bar = new QHBoxLayout;
    bar->addWidget(kind);
    bar->addWidget(text, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(save);
    buttons->addWidget(clear);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(4, 0, 4, 0);
    layout->addLayout(bar);
    layout->addWidget(eventView_, 1);
    layout->addLayout(buttons);
    connect(kind, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this, kind](int i) { eventFilter_->setKind(kind->itemData(i).toInt()); });
    connect(text, &QLineEdit::textChanged, eventFilter_, &EventFilter::setText);
    connect(save, &QPushButton::clicked, this, &MainWindow::saveEvents);
    connect(clear, &QPushButton::clicked, events_, &EventLog::clear);
    connect(events_, &QAbstractItemModel::rowsInserted, eventView_, [this] { eventView_->scrollToBottom(); });
    return page;
}

// The controls belong to the page and not to a link. Their handlers look up the current link's log
// or recorder at the moment of the click, and setCurrentLink() applies their present state to the
// link it switches to.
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
    frameView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    frameView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    frameView_->verticalHeader()->hide();
    frameView_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    frameView_->verticalHeader()->setDefaultSectionSize(frameView_->fontMetrics().height() + 4);
    frameView_->horizontalHeader()->setStretchLastSection(true);
    frameView_->setWordWrap(false);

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

    connect(errorsOnly_, &QCheckBox::toggled, this, [this](bool on) { frameLog()->setErrorsOnly(on); });
    connect(tagFilter_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this](int i) { frameLog()->setTagFilter(tagFilter_->itemData(i).toString()); });
    connect(record_, &QCheckBox::toggled, this, [this](bool on) { recorder().setLogging(on); });
    connect(clearButton, &QPushButton::clicked, this, [this] { frameLog()->clear(); });
    connect(captureButton_, &QPushButton::clicked, this, [this] {
        // One button serves both directions. Its text is set in updateActions(), so each start and
        // stop of a capture has to end with that call.
        if (recorder().capturing())
            stopCapture();
        else
            chooseCapture();
    });
    return page;
}

// Each action that can be disabled gets an object name, and updateActions() finds it by that name.
// A name changed in one place only is not reported: the action is then not found and simply stays
// enabled.
void MainWindow::buildMenus() {
    auto named = [](QAction* a, const char* name) {
        a->setObjectName(QLatin1String(name));
        return a;
    };
    QMenu* file = menuBar()->addMenu(tr("&File"));
    named(file->addAction(tr("&Open tag file…"), this, &MainWindow::chooseTagFile), "openTags")->setShortcut(QKeySequence::Open);
    named(file->addAction(tr("&Save tag file"), this, [this] { saveTags(false); }), "saveTags")->setShortcut(QKeySequence::Save);
    named(file->addAction(tr("Save tag file &as…"), this, [this] { saveTags(true); }), "saveTagsAs")->setShortcut(QKeySequence::SaveAs);
    file->addSeparator();
    // addRow() returns the new row's number, so the editor opens at once on the label of the row
    // just added.
    named(file->addAction(tr("Add a tag"), this, [this] { tagView_->edit(tagTable()->index(tagTable()->addRow(), TagTable::Label)); }),
          "addTag");
    // Without a current row the index is invalid and its row is -1; updateActions() disables this
    // entry in that case.
    named(file->addAction(tr("Remove the tag"), this, [this] { tagTable()->removeRow(tagView_->currentIndex().row()); }),
          "removeTag");
    file->addSeparator();
    named(file->addAction(tr("Log the values to a CSV file…"), this, &MainWindow::chooseValueLog), "valueLog");
    named(file->addAction(tr("Stop the values log"), this, &MainWindow::stopValueLog), "stopValueLog");
    file->addSeparator();
    file->addAction(tr("&Quit"), this, &QWidget::close)->setShortcut(QKeySequence::Quit);

    QMenu* linkMenu = menuBar()->addMenu(tr("&Link"));
    named(linkMenu->addAction(tr("Add a link"), this, [this] { addLink(); }), "addLink");
    named(linkMenu->addAction(tr("Remove the link"), this, [this] { removeLink(current_); }), "removeLink");
    linkMenu->addSeparator();
    named(linkMenu->addAction(tr("&Connect"), this, [this] { connectLink(); }), "connect");
    named(linkMenu->addAction(tr("&Disconnect"), this, &MainWindow::disconnectLink), "disconnect");
    named(linkMenu->addAction(tr("Scan stations…"), this, [this] { openScan(); }), "scan");
    linkMenu->addSeparator();
    named(linkMenu->addAction(tr("Capture frames to a file…"), this, &MainWindow::chooseCapture), "capture");
    named(linkMenu->addAction(tr("Stop the capture"), this, &MainWindow::stopCapture), "stopCapture");

    QMenu* settings = menuBar()->addMenu(tr("&Settings"));
    named(settings->addAction(tr("Stale after passes without a good read…"), this, &MainWindow::chooseStaleAfter), "staleAfter");

    QMenu* help = menuBar()->addMenu(tr("&Help"));
    help->addAction(tr("&About"), this, [this] {
        QMessageBox::about(this, tr("About"),
                           tr("%1\n\nCommissioning tool for controllers on the KAVREL_LINK driver.").arg(versionText()));
    });
}

// Searches all descendants for a QAction of that name and returns null if there is none.
QAction* MainWindow::action(const QString& name) const { return findChild<QAction*>(name); }

// Every action is enabled only where it would act.
void MainWindow::updateActions() {
    // There is no session before the first link is added.
    LinkSession* s = current();
    if (!s) return;
    const bool running = s->running;
    const bool capturing = s->recorder().capturing();
    const bool bound = s->tags()->isBound();
    // The conditions follow what the methods themselves refuse: openTags() and openScan() a
    // running link, removeLink() also the last one. Connect is offered as soon as the table has
    // rows, even if all of them are refused, because connectLink() then explains what is wrong.
    const QPair<const char*, bool> states[] = {
        {"openTags", !running},
        {"saveTags", s->tags()->rowCount() > 0},
        {"saveTagsAs", s->tags()->rowCount() > 0},
        {"addTag", !bound},
        {"removeTag", !bound && tagView_->currentIndex().isValid()},
        {"valueLog", !s->valueLog.isOpen()},
        {"stopValueLog", s->valueLog.isOpen()},
        {"addLink", true},
        {"removeLink", !running && sessions_.size() > 1},
        {"connect", !running && s->tags()->rowCount() > 0},
        {"disconnect", running},
        {"scan", !running},
        {"capture", !capturing},
        {"stopCapture", capturing},
    };
    for (const auto& st : states)
        if (QAction* a = action(QLatin1String(st.first))) a->setEnabled(st.second);
    panel_->setRunning(running);
    captureButton_->setText(capturing ? tr("Stop the capture") : tr("Capture to file…"));
    captureLabel_->setText(capturing ? tr("capturing to %1").arg(QFileInfo(s->recorder().capturePath()).fileName()) : QString());
    valueLogLabel_->setText(s->valueLog.isOpen() ? tr("logging values to %1").arg(QFileInfo(s->valueLogPath).fileName()) : QString());
    // The dock's button and the menu's action share this name. The type given to findChild() tells
    // them apart, so the button needs its own line.
    if (QWidget* remove = findChild<QPushButton*>(QStringLiteral("removeLink"))) remove->setEnabled(!running && sessions_.size() > 1);
}

// Rebuilds the list with its signals blocked. clear() and setCurrentRow() would otherwise emit
// currentRowChanged, which can lead to setCurrentLink(), and that calls this method again.
void MainWindow::updateLinkList() {
    linkList_->blockSignals(true);
    linkList_->clear();
    for (LinkSession* s : sessions_)
        linkList_->addItem(QStringLiteral("%1 — %2").arg(s->name(), kavrel::stateName(s->state)));
    linkList_->setCurrentRow(current_);
    linkList_->blockSignals(false);
}

// Adds a link, shows it and returns its index. A name that is passed in is kept even if another
// link has it, as restored names are; a generated one is made unique.
int MainWindow::addLink(const QString& name) {
    int n = sessions_.size() + 1;
    auto taken = [&](const QString& candidate) {
        for (LinkSession* s : sessions_)
            if (s->name() == candidate) return true;
        return false;
    };
    // Numbering starts after the present count and skips names in use. With "link 1" and "link 3"
    // there are two sessions, so "link 3" is tried first, found taken, and the new link becomes
    // "link 4".
    QString chosen = name;
    while (chosen.isEmpty() || (name.isEmpty() && taken(chosen))) chosen = tr("link %1").arg(n++);
    auto* s = new LinkSession(chosen);
    // A new link starts with the settings of the one shown. For a running link those are the ones
    // it was started with; for a stopped one the panel may hold edits that have not reached its
    // session yet.
    s->config = current() && current()->running ? current()->config : panel_->config();
    sessions_.append(s);
    attach(s);
    trends_->addTable(s->tags(), s->name());
    setCurrentLink(sessions_.size() - 1);
    return sessions_.size() - 1;
}

// Returns false and changes nothing for an index out of range, a link that runs, or the last link.
bool MainWindow::removeLink(int i) {
    LinkSession* s = sessions_.value(i);
    // running is the window's own flag, set in connectLink() and cleared in stateChanged(), while
    // isRunning() asks the link. Both must be false, as deleting the session takes its link with
    // it.
    if (!s || s->running || s->link().isRunning() || sessions_.size() < 2) return false;
    // The trends let go of the table while it still exists; it is a child of the session deleted
    // below.
    trends_->removeTable(s->tags());
    sessions_.remove(i);
    // After the removal current_ would point at the next session or past the end. setCurrentLink()
    // would then store the panel, which still shows the removed link, into a session it does not
    // belong to.
    current_ = -1;
    delete s;
    // The link that moved up takes the place, or the new last one: removing index 2 of three gives
    // qMin(2, 1), so index 1 is shown.
    setCurrentLink(qMin(i, sessions_.size() - 1));
    return true;
}

// Moves the shared views over to another session. An index out of range is ignored.
void MainWindow::setCurrentLink(int i) {
    if (i < 0 || i >= sessions_.size()) return;
    // Has to come before current_ changes, since the panel's edits still belong to the link being
    // left. A running link keeps the settings it was started with.
    if (LinkSession* old = current(); old && !old->running) old->config = panel_->config();
    current_ = i;
    LinkSession* s = current();
    panel_->setConfig(s->config);
    panel_->showState(s->state, s->stateReason);
    // setModel() gives the view a new selection model, so the connection below must come after it;
    // one made earlier would listen to the selection of the previous link's table.
    tagView_->setModel(s->tags());
    connect(tagView_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { updateActions(); },
            Qt::UniqueConnection);
    frameView_->setModel(s->frames());
    applyColumnWidths();
    // The filter and the Record switch are the page's, so the newly shown log and recorder take
    // them over. A link that is no longer shown keeps what it was last given.
    s->frames()->setErrorsOnly(errorsOnly_->isChecked());
    s->recorder().setLogging(record_->isChecked());
    updateTagFilter();
    const QString name = kavrel::stateName(s->state);
    stateLabel_->setText(s->stateReason.isEmpty() ? tr("%1 %2").arg(s->name(), name) : tr("%1 %2: %3").arg(s->name(), name, s->stateReason));
    showStatistics();
    updateLinkList();
    updateTitle();
    updateActions();
}

// Runs after the models are set, because the titles are measured from them. Widths dragged by the
// user are therefore reset on each change of link.
void MainWindow::applyColumnWidths() {
    fitColumns(tagView_, tagWidths, TagTable::ColumnCount);
    fitColumns(frameView_, frameWidths, FrameLog::ColumnCount);
}

// Called once for each session; a second call would double its events. The lambdas hold the
// session, so a link that is not shown still updates its own table, log and statistics. The
// senders are owned by the session, so the connections end when it is deleted.
void MainWindow::attach(LinkSession* s) {
    kavrel::Link& link = s->link();
    connect(&link, &kavrel::Link::stateChanged, this,
            [this, s](kavrel::LinkState state, const QString& reason) { stateChanged(s, state, reason); });
    connect(&link, &kavrel::Link::tagsChanged, this, [this, s](const QVector<kavrel::TagUpdate>& updates) {
        s->tags()->applyUpdates(updates);
        trends_->applyUpdates(s->tags(), updates);
        if (s->valueLog.isOpen()) logValues(s, updates);
    });
    connect(&link, &kavrel::Link::writeFinished, this, [this, s](const kavrel::Report& r) {
        s->tags()->writeFinished(r);
        // The report names its target by label. If the table no longer has a tag of that label,
        // the raw bytes are shown instead, so the bytes 0x01 0x2C appear as "01 2c".
        const kavrel::Tag* tag = s->tags()->tag(s->tags()->rowOfLabel(r.target));
        const QString value = tag ? valueWithUnit(*tag, r.value) : QString::fromLatin1(r.value.toHex(' '));
        addEvent(s, EventKind::Write, tr("write #%1 of %2 to %3: %4").arg(r.id).arg(value, r.target, kavrel::describe(r)));
    });
    connect(&link, &kavrel::Link::statisticsChanged, this,
            [this, s](const kavrel::LinkStatistics& st) { statisticsChanged(s, st); });
    connect(s->tags(), &TagTable::staleChanged, this, [this, s](int row, bool stale, const QString& why) {
        const kavrel::Tag* tag = s->tags()->tag(row);
        if (!tag) return;
        addEvent(s, stale ? EventKind::Stale : EventKind::Recovered,
                 stale ? tr("%1 is stale: %2").arg(tag->label, why) : tr("%1 is current again: %2").arg(tag->label, why));
    });
    connect(s->tags(), &TagTable::tagsEdited, this, [this, s] {
        // The filter, title and actions describe the shown link only. Another link's edits are
        // picked up when setCurrentLink() switches to it.
        if (s != current()) return;
        updateTagFilter();
        updateTitle();
        updateActions();
    });
    connect(s->frames(), &FrameLog::rowsShown, this, [this, s] {
        // Follow applies to the log on display; rows added to another link's log must not move
        // this view.
        if (s == current() && follow_->isChecked()) frameView_->scrollToBottom();
    });
}

// Stamps the event with the present time, and leaves the link's name empty if there is no session.
// drainFrames() bypasses this method because its events carry a time of their own.
void MainWindow::addEvent(LinkSession* s, EventKind kind, const QString& text) {
    events_->add({QDateTime::currentMSecsSinceEpoch(), s ? s->name() : QString(), kind, text});
}

// Loads into the current link's table. A file with refused rows still counts as opened: the result
// is true and the message gives their number. On failure the reason goes to the status bar and, if
// asked for, to *error.
bool MainWindow::openTags(const QString& path, QString* error) {
    QString why;
    TagTable* tags = tagTable();
    if (current()->running) {
        why = tr("Disconnect before opening another tag file.");
    } else if (tags->load(path, &why)) {
        const int bad = tags->refusedRows();
        showMessage(bad ? tr("%1: %n row(s) refused, marked in the table", nullptr, bad).arg(path)
                        : tr("%1: %n tag(s)", nullptr, tags->rowCount()).arg(path));
        updateActions();
        return true;
    }
    showMessage(why);
    if (error) *error = why;
    return false;
}

// Starts the current link with the panel's settings and the table's tags. Each failure leaves by
// way of fail(), which shows the reason in the status bar and the panel and fills *error; running
// is still false then.
bool MainWindow::connectLink(QString* error) {
    LinkSession* s = current();
    auto fail = [&](const QString& why) {
        showMessage(why);
        panel_->showState(kavrel::LinkState::Stopped, why);
        if (error) *error = why;
        return false;
    };
    if (s->running || s->link().isRunning()) return fail(tr("The link runs already."));
    TagTable* tags = s->tags();
    if (tags->tags().isEmpty())
        return fail(tags->rowCount() ? tr("No tag to poll: every row is refused.") : tr("No tags: open a tag file or add a tag."));
    // The session keeps the plain panel settings, which are what gets saved. The tags, the
    // intervals and the simulator go into the local copy that is handed to the link.
    kavrel::LinkConfig config = panel_->config();
    s->config = config;
    config.tags = tags->tags();
    // Passes at full speed reach the views merged, a few dozen deliveries a second.
    config.deliveryIntervalMs = deliveryIntervalMs;
    config.staleAfterPasses = staleAfterPasses_;
    QString why;
    if (config.link == kavrel::LinkKind::Custom) {
        // Works on the local configuration, so it has to come before setConfig(). The session
        // holds on to the simulator so that a later scan can read the same one.
        s->simulator = kavsim::simulate(&config, panel_->simulatorFaults(), panel_->simulatorTickMs(), &why);
        if (!s->simulator) return fail(why);
    }
    if (!s->link().setConfig(config, &why)) return fail(why);
    // The recorder, its histogram and the frame log are prepared before start(), so that the first
    // frames of the run already meet the right format and tags and no figures of the previous run.
    // The tags can be asked of the link here because setConfig() has accepted them.
    s->recorder().setFormat(config.format);
    s->recorder().resetHistogram();
    s->frames()->setFormat(config.format);
    s->frames()->setTags(s->link().tags(), config.model != kavrel::modelFixed);
    s->statistics = kavrel::LinkStatistics();
    statistics_->reset();
    if (!s->link().start(&why)) return fail(why);
    s->running = true;
    // From here until stateChanged() unbinds it the table counts as bound: tags can no longer be
    // added or removed, and a double click writes. It gets the link's own list of tags, which may
    // be shorter than the table's because of those left out.
    tags->bind(s->link().tags(), s->link().leftOutTags(), leftOutReason(config));
    drainTimer_.start();
    const QStringList leftOut = s->link().leftOutTags();
    showMessage(leftOut.isEmpty() ? tr("Polling %n tag(s).", nullptr, s->link().tags().size())
                                  : tr("Polling %1 tag(s); %2 left out: %3.")
                                        .arg(s->link().tags().size())
                                        .arg(leftOut.size())
                                        .arg(leftOutReason(config)));
    updateActions();
    // Saved at each successful connection as well as on closing, so the settings last even if the
    // program does not end through closeEvent().
    saveSettings();
    return true;
}

// Only asks the link to stop. Taking the run down is left to stateChanged(), which does the same
// when the link stops for another reason.
void MainWindow::disconnectLink() {
    if (current()->running) current()->link().stop();
}

// Handles a state change of any link: the session and the event log are updated in each case, the
// panel and the labels only if the link is the one shown.
void MainWindow::stateChanged(LinkSession* s, kavrel::LinkState state, const QString& reason) {
    const QString name = kavrel::stateName(state);
    s->state = state;
    s->stateReason = reason;
    s->tags()->setLinkUp(state == kavrel::LinkState::Up);
    addEvent(s, EventKind::Link, reason.isEmpty() ? name : tr("%1: %2").arg(name, reason));
    // The running flag lets the clean-up happen once per run; a Stopped report for a link that was
    // not running passes it by.
    if (state == kavrel::LinkState::Stopped && s->running) {
        s->running = false;
        // Fetches the last frames now, as the timer may be stopped below and they would otherwise
        // stay in the recorder.
        drainFrames();
        s->frames()->flushRepaint();
        s->tags()->unbind();
        // Takes the final figures from the link itself instead of relying on the last
        // statisticsChanged signal to hold them.
        s->statistics = s->link().statistics();
        bool any = false;
        // One timer serves all links, so it stops only when none is left running. This session's
        // flag is cleared above and no longer counts.
        for (LinkSession* o : sessions_) any |= o->running;
        if (!any) drainTimer_.stop();
    }
    if (s == current()) {
        stateLabel_->setText(reason.isEmpty() ? tr("%1 %2").arg(s->name(), name) : tr("%1 %2: %3").arg(s->name(), name, reason));
        panel_->showState(state, reason);
        if (state == kavrel::LinkState::Stopped) {
            showStatistics();
            rateLabel_->clear();
        }
        updateActions();
    }
    updateLinkList();
}

void MainWindow::statisticsChanged(LinkSession* s, const kavrel::LinkStatistics& st) {
    s->statistics = st;
    s->tags()->applyStatistics(st);
    // A link in the background changes the view only when the view sums up all links.
    if (s == current() || statistics_->showsAll()) showStatistics();
    // Read after showStatistics() has passed the new figures on, since the rate comes from the
    // view. With the sum on display it is the rate of what the view was given, not of this link
    // alone.
    if (s == current()) rateLabel_->setText(tr("%1 exchanges/s").arg(statistics_->rate(), 0, 'f', 0));
}

// Feeds the view according to its scope. The sum takes in stopped links too, with the figures of
// their last run, so it does not drop when one of them disconnects.
void MainWindow::showStatistics() {
    if (statistics_->showsAll()) {
        QVector<kavrel::LinkStatistics> all;
        QVector<ReplyHistogram> histograms;
        for (LinkSession* s : sessions_) {
            all << s->statistics;
            histograms << s->recorder().histogram();
        }
        statistics_->apply(sumStatistics(all), sumHistograms(histograms));
    } else if (LinkSession* s = current()) {
        statistics_->apply(s->statistics, s->recorder().histogram());
    }
}

// Moves what the recorders have gathered into the frame logs and the event log, for all sessions
// and not just the one shown.
void MainWindow::drainFrames() {
    for (LinkSession* s : sessions_) {
        // The frames go in before the give-ups, because carriedText() looks the exchange up in the
        // frame log.
        s->frames()->append(s->recorder().take());
        for (const GiveUpEvent& g : s->recorder().takeGiveUps()) {
            // Uses the time recorded with the give-up. One that happens 10 ms after a drain is
            // listed about 240 ms later but still shows when it happened, so it can stand below an
            // event with a later time.
            events_->add({g.ms, s->name(), EventKind::GiveUp,
                          tr("given up, %1: %2 (%3)").arg(kavrel::resultText(g.code), g.what, s->frames()->carriedText(g.exchange, 0))});
        }
    }
}

// Opens the dialog to write a row's value and returns it, or returns null with the reason in the
// status bar. The checks go from the row itself to the link and then to the area.
ValueEditor* MainWindow::editValue(int row) {
    LinkSession* s = current();
    TagTable* tags = s->tags();
    const kavrel::Tag* tag = tags->tag(row);
    if (!tag) {
        showMessage(tags->refusal(row));
        return nullptr;
    }
    // A row can be valid and still not be the one polled: its label may lead to another row, or
    // the link may have left the tag out, in which case tagIndex() is negative.
    if (!s->running || tags->rowOfLabel(tag->label) != row || s->link().tagIndex(tag->label) < 0) {
        showMessage(s->running ? tr("%1 is not polled.").arg(tag->label) : tr("Connect to write %1.").arg(tag->label));
        return nullptr;
    }
    if (!kavrel::isWritableArea(tag->area)) {
        showMessage(tr("%1 lies in area %2, which the host cannot write (it writes area 1 and areas 10 to 17).")
                        .arg(tag->label)
                        .arg(tag->area));
        return nullptr;
    }
    // One editor at a time: opening a second closes the first without writing.
    if (editor_) editor_->close();
    auto* editor = new ValueEditor(*tag, s->link().value(tag->label), this);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor_ = editor;
    // The label is copied because the tag pointer leads into the table, which may change while the
    // dialog is open; open() returns at once and the links go on delivering.
    const QString label = tag->label;
    connect(editor, &QDialog::accepted, this, [this, s, editor, label] {
        const int r = s->tags()->rowOfLabel(label);
        if (!s->running || r < 0 || !sessions_.contains(s)) return;
        const qint64 id = s->link().write(label, editor->bytes());
        // The number ties the row to the report that writeFinished brings later, and the event log
        // shows the same number. Queued does not yet mean written.
        s->tags()->writeQueued(r, id, editor->bytes());
        showMessage(tr("Write #%1 to %2 queued.").arg(id).arg(label));
    });
    editor->open();
    return editor;
}

// Fetches waiting frames first, so the newest exchange is included. Setting the index applies the
// filter through the combo box's signal; a label that is not in the list leaves the filter as it
// was. Index 1 is the frame log's tab.
void MainWindow::showFramesOf(const QString& label) {
    drainFrames();
    const int i = tagFilter_->findData(label);
    if (i >= 0) tagFilter_->setCurrentIndex(i);
    tabs_->setCurrentIndex(1);
    frameLog()->flushRepaint();
    frameView_->scrollToBottom();
}

// A click beside the rows gives an invalid index, and a refused row has no tag; neither gets a
// menu.
void MainWindow::tagMenu(const QPoint& at) {
    const QModelIndex index = tagView_->indexAt(at);
    const kavrel::Tag* tag = tagTable()->tag(index.row());
    if (!tag) return;
    QMenu menu;
    // exec() below runs its own event loop, during which updates go on arriving, so the actions
    // hold a copy of the label and not the pointer to the tag.
    const QString label = tag->label;
    const int row = index.row();
    menu.addAction(tr("Show its frames"), this, [this, label] { showFramesOf(label); });
    menu.addAction(tagTable()->isPlotted(row) ? tr("Take it off the trends") : tr("Plot it"), this,
                   [this, row] { tagTable()->setPlotted(row, !tagTable()->isPlotted(row)); });
    QMenu* format = menu.addMenu(tr("Show as"));
    for (DisplayFormat f : {DisplayFormat::Engineering, DisplayFormat::Decimal, DisplayFormat::Hex, DisplayFormat::Binary}) {
        QAction* a = format->addAction(formatName(f), this, [this, row, f] { tagTable()->setDisplayFormat(row, f); });
        a->setCheckable(true);
        a->setChecked(tagTable()->displayFormat(row) == f);
    }
    // The position arrives relative to the viewport, whereas a menu is placed in screen
    // coordinates.
    menu.exec(tagView_->viewport()->mapToGlobal(at));
}

// Scans with what the panel shows now, which need not be what the link last ran with. A running
// link has to be disconnected first, as the scan uses the line itself.
ScanDialog* MainWindow::openScan() {
    if (current()->running) {
        showMessage(tr("Disconnect the link to scan its line."));
        return nullptr;
    }
    if (scan_) scan_->close();
    kavrel::LinkConfig c = panel_->config();
    // A scan of the simulator in this process reads the one the link ran on, or a new one.
    if (c.link == kavrel::LinkKind::Custom) {
        // The lambda holds its own share of the simulator, so the scan keeps a valid one even if
        // the session replaces its own on the next connection or is removed.
        if (current()->simulator)
            c.transport = [sim = current()->simulator, tick = panel_->simulatorTickMs()](QString*) {
                return kavsim::inProcessTransport(sim, tick);
            };
        else
            kavsim::simulate(&c, panel_->simulatorFaults(), panel_->simulatorTickMs());
    }
    auto* dialog = new ScanDialog(c, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    scan_ = dialog;
    dialog->show();
    return dialog;
}

// Concerns the current link's recorder only. A capture started on one link goes on when another is
// shown, so several can run side by side.
bool MainWindow::startCapture(const QString& path, QString* error) {
    QString why;
    if (!recorder().startCapture(path, &why)) {
        showMessage(tr("Capture not started: %1").arg(why));
        if (error) *error = why;
        return false;
    }
    showMessage(tr("Capturing every frame to %1 (open it in Wireshark with the project's dissector).").arg(path));
    updateActions();
    return true;
}

void MainWindow::stopCapture() {
    FrameRecorder& r = recorder();
    // A capture that ended by an error no longer counts as capturing but still has its path, so it
    // gets past this check and its failure is reported below.
    if (!r.capturing() && r.capturePath().isEmpty()) return;
    // Path, count and error are copied before the capture they describe is ended.
    const QString path = r.capturePath();
    const int records = r.captureRecords();
    const QString failure = r.captureError();
    r.stopCapture();
    showMessage(failure.isEmpty() ? tr("Capture %1: %n record(s).", nullptr, records).arg(path)
                                  : tr("Capture %1 stopped: %2").arg(path, failure));
    updateActions();
}

void MainWindow::chooseCapture() {
    const QString path = QFileDialog::getSaveFileName(this, tr("Capture frames"), QStringLiteral("kavrel.pcap"),
                                                      tr("Capture files (*.pcap)"));
    if (!path.isEmpty()) startCapture(path);
}

bool MainWindow::valueLogging() const { return current() && current()->valueLog.isOpen(); }

// Opens the log of the current link. It is not tied to a run: a disconnect leaves it open and the
// next connection writes on. It ends with stopValueLog(), a failed write or the removal of the
// link.
bool MainWindow::startValueLog(const QString& path, QString* error) {
    LinkSession* s = current();
    kavrel::values::LogOptions options;
    options.format = kavrel::values::LogFormat::Csv;
    // One flush per delivery of the link, not one per record.
    options.flushEachRecord = false;
    QString why;
    if (!s->valueLog.open(path, options, &why)) {
        showMessage(tr("Values log not started: %1").arg(why));
        if (error) *error = why;
        return false;
    }
    s->valueLogPath = path;
    showMessage(tr("Logging every change of a value to %1.").arg(path));
    updateActions();
    return true;
}

void MainWindow::stopValueLog() {
    LinkSession* s = current();
    if (s->valueLogPath.isEmpty()) return;
    QString why;
    // Read before close(), which would make the answer false. close() stands first in the
    // condition below so that it runs either way, and a log that was not open is not reported as
    // properly closed.
    const bool wasOpen = s->valueLog.isOpen();
    const bool good = s->valueLog.close(&why) && wasOpen;
    showMessage(good ? tr("Values log %1 closed.").arg(s->valueLogPath) : tr("Values log %1: %2").arg(s->valueLogPath, why));
    s->valueLogPath.clear();
    updateActions();
}

// Writes one record for each updated tag that the table still knows.
void MainWindow::logValues(LinkSession* s, const QVector<kavrel::TagUpdate>& updates) {
    // Taken once, so all records of a delivery carry the same time and can be told apart from the
    // next delivery's. It is UTC, unlike a time read off the local clock.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QString why;
    TagTable* tags = s->tags();
    for (const kavrel::TagUpdate& u : updates) {
        // An update names its tag by the link's number, which is not the table's row; rowOfTag()
        // translates it.
        const kavrel::Tag* tag = tags->tag(tags->rowOfTag(u.tag));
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
        r.hasValue = u.hasValue;
        r.status = statusWord(u.status);
        r.scaling = tag->scaling;
        r.unit = tag->unit;
        r.quality = kavrel::qualityText(u.quality, u.reason);
        if (!s->valueLog.write(r, &why)) break;
    }
    // This is the one flush per delivery that startValueLog() chose over a flush per record. It is
    // skipped if a write above has already closed the log, which also keeps that write's reason in
    // why.
    if (s->valueLog.isOpen()) s->valueLog.flush(&why);
    // A write that failed closed the log: say so once.
    if (!s->valueLog.isOpen()) {
        showMessage(tr("Values log of %1 stopped: %2").arg(s->name(), why));
        // Clearing the path makes a later stopValueLog() return at once instead of reporting the
        // same log again.
        s->valueLogPath.clear();
        updateActions();
    }
}

void MainWindow::chooseValueLog() {
    const QString path = QFileDialog::getSaveFileName(this, tr("Log the values"), QStringLiteral("values.csv"),
                                                      tr("CSV files (*.csv)"));
    if (!path.isEmpty()) startValueLog(path);
}

// Less than one pass makes no sense as a limit, so 0 becomes 1. The value is stored at once, but
// links take it over in connectLink(), so a running one keeps its old limit.
void MainWindow::setStaleAfterPasses(int passes) {
    staleAfterPasses_ = qMax(1, passes);
    QSettings().setValue(QStringLiteral("table/staleAfterPasses"), staleAfterPasses_);
}

void MainWindow::chooseStaleAfter() {
    bool ok = false;
    const int n = QInputDialog::getInt(this, tr("Stale values"), tr("A value is stale after this many passes without a good read (from the next connection on):"),
                                       staleAfterPasses_, 1, 1000000, 1, &ok);
    if (ok) setStaleAfterPasses(n);
}

void MainWindow::exportTrends(bool csv) {
    const QString path = QFileDialog::getSaveFileName(this, csv ? tr("Export the trends as CSV") : tr("Export the trends as PNG"),
                                                      csv ? QStringLiteral("trends.csv") : QStringLiteral("trends.png"),
                                                      csv ? tr("CSV files (*.csv)") : tr("PNG pictures (*.png)"));
    if (path.isEmpty()) return;
    QString why;
    const bool ok = csv ? trends_->exportCsv(path, &why) : trends_->exportPng(path, &why);
    showMessage(ok ? tr("Trends exported to %1.").arg(path) : tr("Not exported: %1").arg(why));
}

void MainWindow::saveEvents() {
    const QString path = QFileDialog::getSaveFileName(this, tr("Save the event log"), QStringLiteral("events.csv"),
                                                      tr("CSV files (*.csv)"));
    if (path.isEmpty()) return;
    QString why;
    showMessage(events_->save(path, &why, eventFilter_) ? tr("Event log saved to %1.").arg(path) : tr("Not saved: %1").arg(why));
}

void MainWindow::chooseTagFile() {
    const QString path = QFileDialog::getOpenFileName(this, tr("Open a tag file"), QFileInfo(tagTable()->fileName()).path(),
                                                      tr("Tag files (*.txt *.tags);;All files (*)"));
    if (!path.isEmpty()) openTags(path);
}

// A table without a file name is asked for one even on a plain save. Cancelling the dialog leaves
// the path empty and nothing is written.
void MainWindow::saveTags(bool as) {
    QString path = tagTable()->fileName();
    if (as || path.isEmpty()) path = QFileDialog::getSaveFileName(this, tr("Save the tag file"), path);
    if (path.isEmpty()) return;
    QString why;
    if (!tagTable()->save(path, &why))
        showMessage(tr("Not saved: %1").arg(why));
    else
        showMessage(tr("Saved %1.").arg(path));
    // The asterisk in the title depends on the table's modified state, which saving may have
    // changed.
    updateTitle();
}

void MainWindow::showMessage(const QString& text) {
    messageLabel_->setText(text);
    // The tooltip shows the text whole when the status bar is too narrow for it.
    messageLabel_->setToolTip(text);
}

QString MainWindow::statusText() const { return stateLabel_->text() + QLatin1Char('\n') + messageLabel_->text(); }

// Refills the box from the current link's tags and keeps the chosen label if it is still there;
// otherwise the choice falls back to the first entry, all tags.
void MainWindow::updateTagFilter() {
    const QString currentLabel = tagFilter_->currentData().toString();
    // clear() and the first addItem() change the current index. Without the block each change
    // would refilter the log by a choice the user did not make.
    tagFilter_->blockSignals(true);
    tagFilter_->clear();
    tagFilter_->addItem(tr("all tags"), QString());
    for (const kavrel::Tag& t : tagTable()->tags()) tagFilter_->addItem(t.label, t.label);
    const int i = tagFilter_->findData(currentLabel);
    tagFilter_->setCurrentIndex(i < 0 ? 0 : i);
    tagFilter_->blockSignals(false);
    // With the signals blocked the log has not heard of the outcome, so it is told here. This is
    // also how a newly shown link's log gets the filter.
    frameLog()->setTagFilter(tagFilter_->currentData().toString());
}

void MainWindow::updateTitle() {
    TagTable* tags = tagTable();
    const QString file = tags->fileName().isEmpty() ? tr("no tag file") : QFileInfo(tags->fileName()).fileName();
    setWindowTitle(QStringLiteral("%1: %2%3 — kavrel-workbench")
                       .arg(current()->name(), file, tags->isModified() ? QStringLiteral("*") : QString()));
}

// The names used on the command line, untranslated and in the order in which the constructor adds
// the tabs.
QStringList MainWindow::tabNames() {
    return {QStringLiteral("trends"), QStringLiteral("frame-log"), QStringLiteral("statistics"), QStringLiteral("reply-times")};
}

bool MainWindow::selectTab(const QString& name) {
    const int i = tabNames().indexOf(name);
    if (i < 0) return false;
    tabs_->setCurrentIndex(i);
    return true;
}

// The views repaint with a delay, so waiting frames are fetched and pending repaints carried out
// first; otherwise the picture could lag behind the data.
bool MainWindow::saveScreenshot(const QString& path, QString* error) {
    drainFrames();
    for (LinkSession* s : sessions_) {
        s->frames()->flushRepaint();
        s->tags()->flushRepaint();
    }
    trends_->redraw();
    const QImage image = grab().toImage();
    // The strongest compression: a screenshot for a page should be small.
    if (image.isNull() || !image.save(path, "PNG", 0)) {
        if (error) *error = tr("%1: the screenshot could not be written").arg(path);
        return false;
    }
    return true;
}

// Null if there is no current link or its session has no simulator.
kavsim::Simulator* MainWindow::simulator() const { return sessions_.value(current_) ? sessions_[current_]->simulator.get() : nullptr; }

// These four need a current link and do not check for one. The constructor adds a link if none was
// restored, and the last one cannot be removed.
kavrel::Link& MainWindow::link() { return current()->link(); }
TagTable* MainWindow::tagTable() const { return current()->tags(); }
FrameLog* MainWindow::frameLog() const { return current()->frames(); }
FrameRecorder& MainWindow::recorder() { return current()->recorder(); }

// Settings, per user in Qt's standard place: each link's name, tag file and settings, the
// window's layout, the trends' window and the stale marker's passes.
void MainWindow::saveSettings() {
    // During the restore the list of links is only partly rebuilt, and saving it would replace the
    // complete stored one.
    if (restoring_) return;
    // Brings the panel's latest edits into the session, as they get there otherwise only on a
    // change of link or a connection.
    if (LinkSession* s = current(); s && !s->running) s->config = panel_->config();
    QSettings st;
    // Without this, entries beyond the new size would stay behind: after going from three links to
    // two, the keys of the third would remain in the store.
    st.remove(QStringLiteral("links"));
    st.beginWriteArray(QStringLiteral("links"), sessions_.size());
    for (int i = 0; i < sessions_.size(); ++i) {
        st.setArrayIndex(i);
        st.setValue(QStringLiteral("name"), sessions_[i]->name());
        const QString file = sessions_[i]->tags()->fileName();
        // Stored as an absolute path, because the next start may have another working directory.
        st.setValue(QStringLiteral("tagFile"), file.isEmpty() ? QString() : QFileInfo(file).absoluteFilePath());
        LinkPanel::writeConfig(st, sessions_[i]->config);
    }
    st.endArray();
    st.setValue(QStringLiteral("currentLink"), current_);
    // The simulator in this process takes the window's fault switches and tick, whichever link
    // runs on it.
    st.setValue(QStringLiteral("simulator/faults"), panel_->simulatorFaults());
    st.setValue(QStringLiteral("simulator/tickMs"), panel_->simulatorTickMs());
    st.setValue(QStringLiteral("window/geometry"), saveGeometry());
    st.setValue(QStringLiteral("window/state"), saveState());
    st.setValue(QStringLiteral("window/splitter"), splitter_->saveState());
    st.setValue(QStringLiteral("window/tab"), tabs_->currentIndex());
    st.setValue(QStringLiteral("trends/windowSeconds"), trends_->windowSeconds());
    st.setValue(QStringLiteral("table/staleAfterPasses"), staleAfterPasses_);
}

// Rebuilds the links first and then the window around them. With nothing stored no link is added,
// and the constructor makes one.
void MainWindow::restoreSettings() {
    restoring_ = true;
    QSettings st;
    const int n = st.beginReadArray(QStringLiteral("links"));
    QVector<QPair<QString, kavrel::LinkConfig>> links;
    QStringList files;
    for (int i = 0; i < n; ++i) {
        st.setArrayIndex(i);
        links.append({st.value(QStringLiteral("name")).toString(), LinkPanel::readConfig(st, kavrel::LinkConfig())});
        files << st.value(QStringLiteral("tagFile")).toString();
    }
    // The keys read further down, such as currentLink, lie outside the array, so it has to be
    // closed before them.
    st.endArray();
    for (int i = 0; i < links.size(); ++i) {
        addLink(links[i].first);
        current()->config = links[i].second;
        // The panel must match too: adding the next link makes setCurrentLink() store the panel
        // into this session, which would overwrite the settings just read with older ones.
        panel_->setConfig(links[i].second);
        // The last tag file, when it is still there.
        if (!files[i].isEmpty() && QFileInfo::exists(files[i])) openTags(files[i]);
    }
    // The stored index is limited to the links present: 4 with two links gives 1.
    if (!sessions_.isEmpty()) setCurrentLink(qBound(0, st.value(QStringLiteral("currentLink"), 0).toInt(), sessions_.size() - 1));
    panel_->setSimulator(st.value(QStringLiteral("simulator/faults"), panel_->simulatorFaults()).toString(),
                         st.value(QStringLiteral("simulator/tickMs"), panel_->simulatorTickMs()).toInt());
    if (st.contains(QStringLiteral("window/geometry"))) restoreGeometry(st.value(QStringLiteral("window/geometry")).toByteArray());
    // Needs the docks to exist already. With nothing stored the call has no effect and the
    // constructor's layout stays.
    restoreState(st.value(QStringLiteral("window/state")).toByteArray());
    splitter_->restoreState(st.value(QStringLiteral("window/splitter")).toByteArray());
    tabs_->setCurrentIndex(st.value(QStringLiteral("window/tab"), 0).toInt());
    trends_->setWindowSeconds(st.value(QStringLiteral("trends/windowSeconds"), 60).toInt());
    restoring_ = false;
}

// Saves the settings, asks about changed tag files and then stops the links. Tables that have no
// file name are passed over without a question.
void MainWindow::closeEvent(QCloseEvent* event) {
    saveSettings();
    for (LinkSession* s : sessions_) {
        TagTable* tags = s->tags();
        if (!tags->isModified() || tags->fileName().isEmpty()) continue;
        const auto answer = QMessageBox::question(this, tr("Unsaved tags"), tr("Save the changed tags of %1 to %2?").arg(s->name(), tags->fileName()),
                                                  QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
        // Ends the whole closing at once: the remaining tables are not asked about, but files
        // saved for earlier links stay saved.
        if (answer == QMessageBox::Cancel) return event->ignore();
        if (answer == QMessageBox::Save) {
            QString why;
            if (!tags->save(tags->fileName(), &why)) showMessage(tr("Not saved: %1").arg(why));
        }
    }
    // Comes after the questions, so a cancelled close leaves the links polling.
    for (LinkSession* s : sessions_) s->link().stop();
    event->accept();
}

}  // namespace kwb
