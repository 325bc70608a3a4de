// The workbench's main window: the links on the left (a list, and the panel of the one
// chosen), its tag table, and below it the trends of every link, the frame log and the
// statistics of the chosen link (or of all), the reply times; the event log of every link in
// a dock at the foot; the chosen link's state and its last reason in the status bar. The
// window owns the links, each with its exchange observer (LinkSession).
#ifndef KAVREL_WORKBENCH_MAIN_WINDOW_H
#define KAVREL_WORKBENCH_MAIN_WINDOW_H

#include "event_log.h"
#include "frame_log.h"
#include "kavrel_host.h"
#include "simulated_link.h"
#include "kavrel_value_log.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QMainWindow>

QT_BEGIN_NAMESPACE
class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSplitter;
class QTabWidget;
class QTableView;
QT_END_NAMESPACE

namespace kwb {

class FrameLog;
class LinkPanel;
class LinkSession;
class ScanDialog;
class StatisticsView;
class TagTable;
class TrendView;
class ValueEditor;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // The links deliver their values at most this often (LinkConfig::deliveryIntervalMs).
    static constexpr int deliveryIntervalMs = 20;

    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // The links. There is always one; the window shows the current one.
    int linkCount() const { return sessions_.size(); }
    int currentLink() const { return current_; }
    LinkSession* session(int i) const { return sessions_.value(i); }
    // Adds a link (named "link N" when `name` is empty) with the current link's settings and
    // makes it the current one; returns its index.
    int addLink(const QString& name = QString());
    // Removes a link that is not running (never the last one). False when it cannot.
    bool removeLink(int i);
    void setCurrentLink(int i);

    // Opens a tag file for the current link; a file that cannot be read leaves the table as
    // it was, a file with bad rows opens with them marked. False with the reason (also in the
    // status bar).
    bool openTags(const QString& path, QString* error = nullptr);
    // Starts the current link with the panel's settings and the table's tags. False with the
    // reason (also in the status bar and the panel): the window stays usable.
    bool connectLink(QString* error = nullptr);
    void disconnectLink();

    // A double click on a tag: the value editor for a writable tag of a running link, else
    // the reason in the status bar. Returns the editor opened, or null.
    ValueEditor* editValue(int row);
    // The frame log of the current link, filtered to the frames that carry the tag.
    void showFramesOf(const QString& label);
    // The scan of stations on the current link's settings (not while it runs).
    ScanDialog* openScan();

    bool startCapture(const QString& path, QString* error = nullptr);
    void stopCapture();

    // The values log of the current link: every change of a tag's value or status, as CSV
    // (RFC 4180), from now until it is stopped.
    bool startValueLog(const QString& path, QString* error = nullptr);
    void stopValueLog();
    bool valueLogging() const;

    // A tag is stale after this many passes without a good read (a setting).
    void setStaleAfterPasses(int passes);
    int staleAfterPasses() const { return staleAfterPasses_; }

    // Renders the window into a PNG file.
    bool saveScreenshot(const QString& path, QString* error = nullptr);
    // Shows a tab by its name: trends, frame-log, statistics, reply-times.
    bool selectTab(const QString& name);
    static QStringList tabNames();

    // The parts of the current link, for the tests and the benchmark.
    kavrel::Link& link();
    // The simulator in this process that the current link runs on, else null.
    kavsim::Simulator* simulator() const;
    TagTable* tagTable() const;
    FrameLog* frameLog() const;
    FrameRecorder& recorder();
    LinkPanel* linkPanel() const { return panel_; }
    TrendView* trends() const { return trends_; }
    StatisticsView* statistics() const { return statistics_; }
    EventLog* events() const { return events_; }
    QTableView* tagView() const { return tagView_; }
    QTabWidget* tabs() const { return tabs_; }
    QString statusText() const;
    // Takes what the observers queued into the frame logs and the event log now (the timer
    // does it otherwise).
    void drainFrames();
    // The menu's actions by their object names ("connect", "stopCapture", ...).
    QAction* action(const QString& name) const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    LinkSession* current() const { return sessions_.value(current_); }
    void buildMenus();
    QWidget* buildFramePage();
    QWidget* buildEventDock();
    QWidget* buildLinkDock();
    void attach(LinkSession* s);
    void stateChanged(LinkSession* s, kavrel::LinkState state, const QString& reason);
    void statisticsChanged(LinkSession* s, const kavrel::LinkStatistics& statistics);
    void showStatistics();
    void addEvent(LinkSession* s, EventKind kind, const QString& text);
    void showMessage(const QString& text);
    void updateTagFilter();
    void updateTitle();
    void updateActions();
    void updateLinkList();
    void applyColumnWidths();
    void chooseTagFile();
    void saveTags(bool as);
    void chooseCapture();
    void chooseValueLog();
    void chooseStaleAfter();
    void exportTrends(bool csv);
    void saveEvents();
    void tagMenu(const QPoint& at);
    void logValues(LinkSession* s, const QVector<kavrel::TagUpdate>& updates);
    void saveSettings();
    void restoreSettings();

    QVector<LinkSession*> sessions_;
    int current_ = -1;
    QTableView* tagView_;
    QTableView* frameView_;
    TrendView* trends_;
    StatisticsView* statistics_;
    EventLog* events_;
    EventFilter* eventFilter_;
    QTableView* eventView_;
    LinkPanel* panel_;
    QListWidget* linkList_;
    QTabWidget* tabs_;
    QSplitter* splitter_;
    QLabel* stateLabel_;
    QLabel* rateLabel_;
    QLabel* captureLabel_;
    QLabel* valueLogLabel_;
    QLabel* messageLabel_;
    QCheckBox* errorsOnly_;
    QComboBox* tagFilter_;
    QCheckBox* follow_;
    QCheckBox* record_;
    QPushButton* captureButton_;
    QTimer drainTimer_;
    QPointer<ValueEditor> editor_;
    QPointer<ScanDialog> scan_;
    int staleAfterPasses_;
    bool restoring_ = false;
};

}  // namespace kwb

#endif
