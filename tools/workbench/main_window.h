// The workbench's main window: the link panel on the left, the tag table, and below it the
// trends, the frame log and the statistics; the link's state and its last reason in the
// status bar. The window owns the link and its exchange observer.
#ifndef KAVREL_WORKBENCH_MAIN_WINDOW_H
#define KAVREL_WORKBENCH_MAIN_WINDOW_H

#include "frame_log.h"
#include "kavrel_host.h"
#include "kavrel_value_log.h"
#include "simulated_link.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QMainWindow>

#include <memory>

QT_BEGIN_NAMESPACE
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSplitter;
class QTabWidget;
class QTableView;
QT_END_NAMESPACE

namespace kwb {

class FrameLog;
class LinkPanel;
class StatisticsView;
class TagTable;
class TrendView;
class ValueEditor;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Opens a tag file; a file that cannot be read leaves the table as it was, a file with
    // bad rows opens with them marked. False with the reason (also in the status bar).
    bool openTags(const QString& path, QString* error = nullptr);
    // Starts the link with the panel's settings and the table's tags. False with the reason
    // (also in the status bar and the panel): the window stays usable.
    bool connectLink(QString* error = nullptr);
    void disconnectLink();
    // The driver file (empty: beside the host library, beside the program, then by name).

    // A double click on a tag: the value editor for a writable tag of a running link, else
    // the reason in the status bar. Returns the editor opened, or null.
    ValueEditor* editValue(int row);

    bool startCapture(const QString& path, QString* error = nullptr);
    void stopCapture();

    // The values log: every change of a tag's value or status, as CSV (RFC 4180), from now
    // until it is stopped.
    bool startValueLog(const QString& path, QString* error = nullptr);
    void stopValueLog();
    bool valueLogging() const { return valueLog_.isOpen(); }

    // Renders the window into a PNG file.
    bool saveScreenshot(const QString& path, QString* error = nullptr);

    // The parts, for the tests and the benchmark.
    kavrel::Link& link() { return *link_; }
    // The simulator in this process that the link runs on, else null.
    kavsim::Simulator* simulator() const { return simulator_.get(); }
    TagTable* tagTable() const { return tags_; }
    TrendView* trends() const { return trends_; }
    FrameLog* frameLog() const { return frames_; }
    StatisticsView* statistics() const { return statistics_; }
    LinkPanel* linkPanel() const { return panel_; }
    QTableView* tagView() const { return tagView_; }
    QTabWidget* tabs() const { return tabs_; }
    FrameRecorder& recorder() { return recorder_; }
    QString statusText() const;
    // Takes what the observer queued into the frame log now (the timer does it otherwise).
    void drainFrames();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildMenus();
    QWidget* buildFramePage();
    void stateChanged(kavrel::LinkState state, const QString& reason);
    void showMessage(const QString& text);
    void updateTagFilter();
    void updateTitle();
    void chooseTagFile();
    void saveTags(bool as);
    void chooseCapture();
    void chooseValueLog();
    void logValues(const QVector<kavrel::TagUpdate>& updates);
    void saveSettings();
    void restoreSettings();

    kavrel::Link* link_;
    std::shared_ptr<kavsim::Simulator> simulator_;
    FrameRecorder recorder_;
    TagTable* tags_;
    FrameLog* frames_;
    QTableView* tagView_;
    QTableView* frameView_;
    TrendView* trends_;
    StatisticsView* statistics_;
    LinkPanel* panel_;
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
    kavrel::values::ValueLog valueLog_;
    QString valueLogPath_;
    bool running_ = false;
};

}  // namespace kwb

#endif
