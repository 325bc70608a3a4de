// The workbench's window under the offscreen platform, against the controller simulator in
// the process (the host library's simulator link), and the program itself.
#include "capture_writer.h"
#include "event_log.h"
#include "frame_log.h"
#include "link_panel.h"
#include "link_session.h"
#include "main_window.h"
#include "scan_dialog.h"
#include "sim_servers.h"
#include "simulator.h"
#include "statistics_view.h"
#include "tag_table.h"
#include "trends.h"
#include "value_editor.h"

#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#include <QtGui/QImage>
#include <QtTest/QtTest>
#include <QtCharts/QChartView>
#include <QAction>  // QtWidgets in Qt 5, QtGui in Qt 6
#include <QtWidgets/QApplication>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QGraphicsTextItem>
#include <QtWidgets/QLabel>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QTableView>

#include <memory>

#include <signal.h>

namespace {

// Upper bound in milliseconds for the waits of these tests. The QTRY macros and qWaitFor return as
// soon as their condition holds, so a generous bound costs time only when a test fails.
constexpr int waitMs = 10000;

// The value shown for the tag, and its status, as text.
QString cell(kwb::TagTable* t, const QString& label, int column) {
    // The row is looked up by label at each call, and the QTRY macros evaluate their expression
    // again on each try, so a wait on cell() sees the table as it is then and not a text taken
    // earlier.
    return t->data(t->index(t->rowOfLabel(label), column), Qt::DisplayRole).toString();
}

// kavrel-sim as a process on a loopback port, to be killed, stopped and started again.
class SimProcess {
public:
    // A failing QVERIFY returns from the test function at once, so the destructor is what ends the
    // process then, also when the test was left between pause(true) and pause(false).
    ~SimProcess() { kill(); }
    // Port 0 is passed on as it is, and the port really taken is read back from the program's
    // output. Success means the listening line has been seen, so the caller may connect at once.
    // With port() of an earlier process as the argument, the new one comes up where the old one
    // was.
    bool start(quint16 port = 0) {
        // With both channels merged the listening line is found on whichever of them it is
        // printed, and the warning below shows error messages too.
        p_.setProcessChannelMode(QProcess::MergedChannels);
        p_.start(QStringLiteral(KAVREL_SIM_PATH), {QStringLiteral("--port"), QString::number(port), QStringLiteral("--stations"),
                                                   QStringLiteral("1"), QStringLiteral("--tick"), QStringLiteral("10")});
        static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
        QByteArray out;
        QElapsedTimer t;
        t.start();
        // Ends at the deadline, or earlier when the process has exited or could not be started,
        // since its state is then NotRunning.
        while (t.elapsed() < waitMs && p_.state() != QProcess::NotRunning) {
            p_.waitForReadyRead(100);
            out += p_.readAll();
            const QRegularExpressionMatch m = listening.match(QString::fromUtf8(out));
            if (m.hasMatch()) {
                port_ = quint16(m.captured(1).toUInt());
                return true;
            }
        }
        qWarning("kavrel-sim did not start: %s", out.constData());
        return false;
    }
    void kill() {
        // Without a running process processId() is 0, and a signal sent to process 0 goes to the
        // whole process group of the caller, the test itself included. The check also makes a
        // second call harmless, such as the destructor's after an explicit kill().
        if (p_.state() == QProcess::NotRunning) return;
        ::kill(pid_t(p_.processId()), SIGCONT);
        p_.kill();
        // Waits until the process is gone, so that its listening socket is closed before another
        // SimProcess is started on the same port.
        p_.waitForFinished(waitMs);
    }
    // SIGSTOP freezes the process with its sockets open: the peer sees a connection that stays
    // silent, not one that is closed. SIGCONT lets it go on from where it stood.
    void pause(bool on) { ::kill(pid_t(p_.processId()), on ? SIGSTOP : SIGCONT); }
    quint16 port() const { return port_; }

private:
    QProcess p_;
    // 0 until start() has read a port. It keeps its value after kill(), which is what allows a
    // restart on the same port.
    quint16 port_ = 0;
};

// Counts the events of one kind whose text contains the given piece; each comparison adds 0 or 1.
// Tests wait for an exact count where an event has to be logged once and not again on each pass.
int eventsOf(kwb::EventLog* log, kwb::EventKind kind, const QString& text) {
    int n = 0;
    for (int i = 0; i < log->size(); ++i) n += log->at(i).kind == kind && log->at(i).text.contains(text);
    return n;
}

}  // namespace

// Qt Test runs each private slot as a test, with init() before and cleanup() after it. Every test
// thus starts with cleared settings and a new window, while the temporary folder is shared by them
// all. The usual path is to open a tag file, connect through connectSim() or connectTcp(), wait
// for the table, statistics or events to show the effect, and call waitStopped() before figures
// are compared that must no longer move.
class WorkbenchTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void tableFillsAndUpdates();
    void editingWritesAndReadsBack();
    void valueEditorChecksTheType();
    void typedTagsShowWriteAndSaveTheirType();
    void givenUpShowsItsCode();
    void trendSeriesGrows();
    void statisticsAddUp();
    void statisticsShowWholeAtTheDefaultSize();
    void frameLogFiltersAndCaptures();
    void valuesLogToCsv();
    void badTagRowsAreMarked();
    void linkThatCannotOpenLeavesTheWindowUsable();
    void settingsAreRemembered();
    void screenshotIsNotBlank();
    void commandLine();
    void metadataShownAndLimitsRefused();
    void twoLinksAtOnce();
    void eventLogHoldsADropAndTheReturn();
    void staleMarkerComesAndGoes();
    void scanFindsTheStationsThatAnswer();
    void trendsAxesStripCursorAndExport();
    void frameLogGoesToATagsFrames();
    void actionsOnlyWhereTheyAct();
    void headersFitAtTheDefaultSize();

private:
    // Writes the text to a new file in the temporary folder and returns its path, or an empty
    // string if the file could not be opened or written whole.
    QString writeTags(const QByteArray& text);
    bool connectSim(const QString& faults = QString(), int tickMs = 10);
    bool connectTcp(quint16 port, int timeoutMs = 50);
    // Disconnects the current link and waits for its table to be released; false if that takes
    // longer than waitMs.
    bool waitStopped();

    // Lives as long as the test object, so files of one test are still there in the next. Tests
    // that write files therefore use names of their own, and writeTags() numbers its files.
    QTemporaryDir dir_;
    // Made anew for each test, and replaced halfway in the tests that check what comes back after
    // a restart. Pointers to its tables, views or sessions are not valid past such a reset.
    std::unique_ptr<kwb::MainWindow> window_;
};

// Has to come before the first window or QSettings object: a QSettings made without arguments
// takes the organization, application name and default format set here.
void WorkbenchTest::initTestCase() {
    QVERIFY(dir_.isValid());
    // Settings go to the test's own folder, never to the user's.
    QCoreApplication::setOrganizationName(QStringLiteral("kavrel-test"));
    QCoreApplication::setApplicationName(QStringLiteral("kavrel-workbench-test"));
    // The format and the path belong together: setPath() redirects one format only, so the default
    // format must be the one whose path is moved into the temporary folder.
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir_.filePath(QStringLiteral("settings")));
}

void WorkbenchTest::init() {
    // Cleared before the window is made, because the window takes its link settings, links and tag
    // files from there. Otherwise the two links left by twoLinksAtOnce would turn up in the next
    // test.
    QSettings().clear();
    window_.reset(new kwb::MainWindow);
    window_->show();
}

// Also runs after a failed test, where the link may still be polling. The order is to ask it to
// stop, wait for it, and only then destroy the window it belongs to.
void WorkbenchTest::cleanup() {
    window_->link().stop();
    window_->link().wait(waitMs);
    window_.reset();
}

QString WorkbenchTest::writeTags(const QByteArray& text) {
    // Shared by all tests and counted up before use: the first file is tags-1.txt. A test can
    // write a second file while the window still holds the first.
    static int n = 0;
    const QString path = dir_.filePath(QStringLiteral("tags-%1.txt").arg(++n));
    QFile f(path);
    // A short write counts as a failure too. The file is closed by its destructor on return, which
    // flushes it before the caller opens the path.
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size()) return QString();
    return path;
}

// Runs the current link against the simulator inside this process. It starts from the panel's
// present settings and changes only what it needs, so a format and model set by the test
// beforehand stay in force, as twoLinksAtOnce relies on.
bool WorkbenchTest::connectSim(const QString& faults, int tickMs) {
    kavrel::LinkConfig c = window_->linkPanel()->config();
    c.link = kavrel::LinkKind::Custom;
    // The faults are a text such as "drop=0.2,seed=5", and an empty one asks for none.
    window_->linkPanel()->setSimulator(faults, tickMs);
    c.passPauseMs = 5;
    // Short times keep the tests with lost replies quick. With drop=0.2, 300 exchanges lose about
    // 60 replies, which at 50 ms each is some 3 s of waiting, well inside waitMs.
    c.replyTimeoutMs = 50;
    window_->linkPanel()->setConfig(c);
    QString error;
    const bool ok = window_->connectLink(&error);
    // The caller's QVERIFY sees only false, so the reason is put in the test log here.
    if (!ok) qWarning("%s", qPrintable(error));
    return ok;
}

// The same for a simulator reached over loopback TCP, as a process that can be killed or frozen.
// The timeout is the caller's choice, as it sets how soon a silent peer is noticed.
bool WorkbenchTest::connectTcp(quint16 port, int timeoutMs) {
    kavrel::LinkConfig c = window_->linkPanel()->config();
    c.link = kavrel::LinkKind::Tcp;
    c.host = QStringLiteral("127.0.0.1");
    c.port = port;
    c.passPauseMs = 5;
    c.replyTimeoutMs = timeoutMs;
    // Without retries an unanswered request is given up after a single timeout, so a frozen
    // simulator shows in the table after a few passes.
    c.retryLimit = 0;
    window_->linkPanel()->setConfig(c);
    QString error;
    const bool ok = window_->connectLink(&error);
    if (!ok) qWarning("%s", qPrintable(error));
    return ok;
}

bool WorkbenchTest::waitStopped() {
    window_->disconnectLink();
    // The disconnect takes effect later, not within the call. qWaitFor() keeps the event loop
    // running so that the link's last deliveries reach the window, and the table's release marks
    // the end. Statistics, logs and captures are compared after this point because their totals
    // stand still then.
    return QTest::qWaitFor([&] { return !window_->tagTable()->isBound(); }, waitMs);
}

void WorkbenchTest::tableFillsAndUpdates() {
    QVERIFY(window_->openTags(QStringLiteral(KAVREL_SAMPLE_TAGS)));
    kwb::TagTable* t = window_->tagTable();
    // The sample file has to be free of faults, since the tests that open it look its tags up by
    // label and connect with it straight away.
    QCOMPARE(t->refusedRows(), 0);
    QVERIFY(connectSim());
    // The first poll arrives some time after connecting, so the first look at a value is a wait.
    // Status and time of reading come with the same reading and are checked at once.
    QTRY_COMPARE_WITH_TIMEOUT(cell(t, "station_id", kwb::TagTable::Value), QStringLiteral("1"), waitMs);
    QCOMPARE(cell(t, "station_id", kwb::TagTable::Status), QStringLiteral("ok"));
    QVERIFY(!cell(t, "station_id", kwb::TagTable::LastRead).isEmpty());
    // The fixed model polls station 1: the others are marked, not polled.
    QVERIFY(cell(t, "counter_2", kwb::TagTable::Status).startsWith(QStringLiteral("left out: ")));
    QVERIFY(cell(t, "counter_2", kwb::TagTable::Value).isEmpty());

    // The process counts: the table follows, a few repaints a second whatever the pass rate.
    QTRY_VERIFY_WITH_TIMEOUT(!cell(t, "counter", kwb::TagTable::Value).isEmpty(), waitMs);
    // Baseline for the counting below. The wait before it matters: an empty cell would convert to
    // 0 and make the comparison meaningless.
    const int first = cell(t, "counter", kwb::TagTable::Value).toInt();
    QElapsedTimer clock;
    clock.start();
    const qint64 repaints = t->repaints();
    QTRY_VERIFY_WITH_TIMEOUT(cell(t, "counter", kwb::TagTable::Value).toInt() >= first + 5, waitMs);
    const qint64 elapsedMs = clock.elapsed();
    // More passes than repaints shows that deliveries are gathered and not each drawn by itself.
    QVERIFY(window_->link().statistics().passes > t->repaints());
    // The bound follows from the time that passed, so a slow machine does not break it. Were the
    // interval 200 ms, 1000 ms would allow 1000 / 200 + 2 = 7 repaints. The 2 covers a repaint
    // already due at the start and one that falls between reading the clock and reading the
    // counter.
    QVERIFY2(t->repaints() - repaints <= elapsedMs / kwb::TagTable::repaintIntervalMs + 2,
             qPrintable(QStringLiteral("%1 repaints in %2 ms").arg(t->repaints() - repaints).arg(elapsedMs)));
    QVERIFY(waitStopped());
}

void WorkbenchTest::editingWritesAndReadsBack() {
    QVERIFY(window_->openTags(QStringLiteral(KAVREL_SAMPLE_TAGS)));
    kwb::TagTable* t = window_->tagTable();
    QVERIFY(connectSim());
    QTRY_VERIFY_WITH_TIMEOUT(!cell(t, "setpoint", kwb::TagTable::Value).isEmpty(), waitMs);

    // editValue() returns the editor for a row, or null if the row cannot be written. The test
    // fills it in and accepts it by code, as a user would by typing and pressing OK.
    kwb::ValueEditor* editor = window_->editValue(t->rowOfLabel(QStringLiteral("setpoint")));
    QVERIFY(editor);
    editor->setText(QStringLiteral("1234"));
    QVERIFY(editor->isValid());
    editor->accept();
    // The Write column follows the request to its end. The simulator's word is compared only after
    // "done", because before that the write may still be waiting.
    QTRY_VERIFY_WITH_TIMEOUT(cell(t, "setpoint", kwb::TagTable::Write).contains(QStringLiteral("done")), waitMs);
    // Read directly from the simulator (station 1, area 12, address 0), so the write is proved by
    // the controller's memory and not by the table's own report.
    QCOMPARE(window_->simulator()->word(1, 12, 0), quint16(1234));
    // The value shown comes from a later poll, not from the editor, hence another wait.
    QTRY_COMPARE_WITH_TIMEOUT(cell(t, "setpoint", kwb::TagTable::Value), QStringLiteral("1234"), waitMs);

    // A tag of several elements takes a list; its neighbours on the controller stay.
    editor = window_->editValue(t->rowOfLabel(QStringLiteral("recipe")));
    QVERIFY(editor);
    editor->setText(QStringLiteral("7, 8, 9"));
    editor->accept();
    QTRY_COMPARE_WITH_TIMEOUT(cell(t, "recipe", kwb::TagTable::Value), QStringLiteral("7, 8, 9"), waitMs);
    // The list went to the recipe's own words: setpoint, written earlier, still holds its value.
    QCOMPARE(window_->simulator()->word(1, 12, 0), quint16(1234));

    // A tag the host cannot write opens no editor, and says why.
    QVERIFY(!window_->editValue(t->rowOfLabel(QStringLiteral("counter"))));
    QVERIFY(window_->statusText().contains(QStringLiteral("cannot write")));
    QVERIFY(waitStopped());
    // Nor does any tag once the link is stopped.
    QVERIFY(!window_->editValue(t->rowOfLabel(QStringLiteral("setpoint"))));
}

// Needs no link: each editor is built straight from a tag and asked whether it takes the text.
void WorkbenchTest::valueEditorChecksTheType() {
    struct Case {
        // The area decides between words (12) and bits (1). The count is in elements of the area,
        // so a 32-bit type needs two of them for each value.
        int area, count;
        const char* type;  // "": the area's own
        const char* text;
        bool good;
    };
    // Most rows sit on an edge. Count 2 as f32 is one value, so "1, 2" is one too many, while
    // count 4 as f32 takes two. 4294967295 is the largest u32, 32768 is one past the largest i16,
    // and a list may be neither longer than the count nor empty. "Pump 3" has six characters, but
    // two words hold four bytes.
    const Case cases[] = {
        {12, 1, "", "65535", true},       {12, 1, "", "65536", false},       {12, 1, "", "-1", false},
        {12, 1, "", "x", false},          {12, 3, "", "1, 2, 3", true},      {12, 3, "", "1, 2, 3, 4", false},
        {12, 3, "", "", false},           {1, 1, "", "1", true},             {1, 1, "", "2", false},
        {1, 2, "", "0, 1", true},         {12, 1, "i16", "-32768", true},    {12, 1, "i16", "32768", false},
        {12, 2, "f32", "-0.75", true},    {12, 2, "f32", "1, 2", false},     {12, 4, "f32:hi-lo", "1e-3, nan", true},
        {12, 2, "u32", "4294967295", true}, {12, 1, "hex", "0x00FF", true}, {12, 2, "ascii", "Pump 3", false},
    };
    for (const Case& c : cases) {
        kavrel::Tag tag;
        tag.label = QStringLiteral("t");
        tag.area = c.area;
        tag.count = c.count;
        QString error;
        // The area has to be set on the tag by now, since isBit() decides what an empty type text
        // resolves to. A type that does not resolve is a mistake in the table above and fails here
        // with its reason.
        QVERIFY2(kavrel::values::tagType(QString::fromLatin1(c.type), tag.isBit(), c.count, &tag.type, &error), qPrintable(error));
        kwb::ValueEditor editor(tag, QByteArray());
        editor.setText(QString::fromLatin1(c.text));
        QVERIFY2(editor.isValid() == c.good, c.text);
        // Validity and explanation go together: a refused text has a problem to show, an accepted
        // one has none.
        QVERIFY2(editor.problem().isEmpty() == c.good, qPrintable(editor.problem()));
    }
}

// Tags of their own types: shown and written in them, read back from the simulator; the
// Type column edited in place, checked, and saved as the sixth field only where it is not
// the area's own.
void WorkbenchTest::typedTagsShowWriteAndSaveTheirType() {
    // The third row has no sixth field and takes the area's own type; the first carries a comment
    // that has to survive the edit and the save further down.
    const QString path = writeTags(
        "offset  12 1 10 1 i16   # signed\n"
        "flow    12 1 12 2 f32\n"
        "plain   12 1 14 1\n");
    QVERIFY(window_->openTags(path));
    kwb::TagTable* t = window_->tagTable();
    QCOMPARE(t->refusedRows(), 0);
    QCOMPARE(cell(t, "offset", kwb::TagTable::Type), QStringLiteral("i16"));
    QCOMPARE(cell(t, "flow", kwb::TagTable::Type), QStringLiteral("f32"));
    QCOMPARE(cell(t, "plain", kwb::TagTable::Type), QStringLiteral("u16"));

    QVERIFY(connectSim());
    kavsim::Simulator* sim = window_->simulator();
    QVERIFY(sim);
    // A word is 16 bits without a sign, so -12 is stored as 65536 - 12 = 65524. Only the tag's
    // type i16 turns it back into -12 in the table.
    sim->setWord(1, 12, 10, quint16(-12));
    sim->setWord(1, 12, 12, 0x0000);  // 2.5f, the low half in the first word
    sim->setWord(1, 12, 13, 0x4020);
    QTRY_COMPARE_WITH_TIMEOUT(cell(t, "offset", kwb::TagTable::Value), QStringLiteral("-12"), waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(cell(t, "flow", kwb::TagTable::Value), QStringLiteral("2.5"), waitMs);

    kwb::ValueEditor* editor = window_->editValue(t->rowOfLabel(QStringLiteral("offset")));
    QVERIFY(editor);
    QCOMPARE(editor->tag().type.kind, kavrel::values::Kind::I16);
    // 40000 would fit a plain word but not an i16, which ends at 32767. The refusal thus has to
    // come from the tag's type and not from its area.
    editor->setText(QStringLiteral("40000"));
    QVERIFY(!editor->isValid());
    QVERIFY2(editor->problem().contains(QStringLiteral("i16")), qPrintable(editor->problem()));
    editor->setText(QStringLiteral("-300"));
    QVERIFY(editor->isValid());
    editor->accept();
    QTRY_VERIFY_WITH_TIMEOUT(cell(t, "offset", kwb::TagTable::Write).contains(QStringLiteral("done")), waitMs);
    // The cell names the write by a number after "#" and shows the value in the tag's type, not
    // the raw word 65236 that went to the controller.
    QVERIFY2(cell(t, "offset", kwb::TagTable::Write).startsWith(QStringLiteral("#")) &&
                 cell(t, "offset", kwb::TagTable::Write).contains(QStringLiteral(" -300 ")),
             qPrintable(cell(t, "offset", kwb::TagTable::Write)));
    QCOMPARE(sim->word(1, 12, 10), quint16(-300));
    QTRY_COMPARE_WITH_TIMEOUT(cell(t, "offset", kwb::TagTable::Value), QStringLiteral("-300"), waitMs);

    editor = window_->editValue(t->rowOfLabel(QStringLiteral("flow")));
    QVERIFY(editor);
    editor->setText(QStringLiteral("-0.75"));
    editor->accept();
    QTRY_VERIFY_WITH_TIMEOUT(cell(t, "flow", kwb::TagTable::Write).contains(QStringLiteral("done")), waitMs);
    QCOMPARE(sim->word(1, 12, 12), quint16(0x0000));  // -0.75f is 0xBF400000
    QCOMPARE(sim->word(1, 12, 13), quint16(0xBF40));
    QTRY_COMPARE_WITH_TIMEOUT(cell(t, "flow", kwb::TagTable::Value), QStringLiteral("-0.75"), waitMs);
    // While the link runs the fields stay as they are.
    QVERIFY(!(t->flags(t->index(0, kwb::TagTable::Type)) & Qt::ItemIsEditable));
    QVERIFY(waitStopped());

    // The Type column, edited in place: a type that does not fit is refused with its reason.
    const int offset = t->rowOfLabel(QStringLiteral("offset"));
    const int flow = t->rowOfLabel(QStringLiteral("flow"));
    const int plain = t->rowOfLabel(QStringLiteral("plain"));
    QVERIFY(t->flags(t->index(plain, kwb::TagTable::Type)) & Qt::ItemIsEditable);
    // All four are tried on "plain", a single word in area 12: f32 needs two words, bit belongs to
    // other areas, "float" is not a known name, and a word order means nothing for a type of one
    // word.
    const struct {
        const char* type;
        const char* status;
    } refused[] = {
        {"f32", "refused: count 1 is not a whole number of f32 values (2 words each)"},
        {"bit", "refused: the type bit is for the bit areas 0 and 1 only"},
        {"float", "refused: 'float' is no data type (bit, u16, i16, u32, i32, f32, hex, ascii)"},
        {"u16:hi-lo", "refused: 'u16:hi-lo': a word order is for u32, i32 and f32 only"},
    };
    for (const auto& e : refused) {
        // setData() reports success even for a refused type: the text is kept in the cell and the
        // row is marked, so the user can go on mending it.
        QVERIFY(t->setData(t->index(plain, kwb::TagTable::Type), QString::fromLatin1(e.type), Qt::EditRole));
        QCOMPARE(t->data(t->index(plain, kwb::TagTable::Status), Qt::DisplayRole).toString(), QString::fromLatin1(e.status));
        QCOMPARE(cell(t, "offset", kwb::TagTable::Type), QStringLiteral("i16"));  // the others stay
    }
    // The last text refused is still shown as typed.
    QCOMPARE(t->data(t->index(plain, kwb::TagTable::Type), Qt::DisplayRole).toString(), QStringLiteral("u16:hi-lo"));
    // Surrounding spaces and capitals are accepted, and a good type clears the refusal left by the
    // loop above.
    QVERIFY(t->setData(t->index(plain, kwb::TagTable::Type), QStringLiteral(" HEX "), Qt::EditRole));
    QVERIFY2(t->refusal(plain).isEmpty(), qPrintable(t->refusal(plain)));
    QCOMPARE(t->tag(plain)->type.kind, kavrel::values::Kind::Hex);
    QVERIFY(t->setData(t->index(flow, kwb::TagTable::Type), QStringLiteral("F32:HI-LO"), Qt::EditRole));
    QCOMPARE(cell(t, "flow", kwb::TagTable::Type), QStringLiteral("f32:hi-lo"));
    // The area's own type (or none) leaves the sixth field out; the comment stays.
    QVERIFY(t->setData(t->index(offset, kwb::TagTable::Type), QStringLiteral("u16"), Qt::EditRole));
    QCOMPARE(cell(t, "offset", kwb::TagTable::Type), QStringLiteral("u16"));

    QString error;
    const QString saved = dir_.filePath(QStringLiteral("typed.txt"));
    QVERIFY2(t->save(saved, &error), qPrintable(error));
    QFile f(saved);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // All three rows were edited, so each is written anew with single spaces between its fields.
    // Rows that are not edited keep their spacing, as badTagRowsAreMarked checks.
    QCOMPARE(f.readAll(), QByteArray("offset 12 1 10 1  # signed\n"
                                     "flow 12 1 12 2 f32:hi-lo\n"
                                     "plain 12 1 14 1 hex\n"));
    // Read back, the file gives the same tags.
    QVector<kavrel::Tag> back;
    QVERIFY2(kavrel::readTagFile(saved, &back, &error), qPrintable(error));
    QCOMPARE(back.size(), 3);
    QCOMPARE(back[1].type, t->tag(flow)->type);
    QCOMPARE(back[2].type.kind, kavrel::values::Kind::Hex);

    // Polled again, the new types show: the words of 2.5 the other way round.
    sim = nullptr;
    QVERIFY(connectSim());
    // With hi-lo the first word is the upper half: 0x4020 and 0x0000 make 0x40200000, which is
    // 2.5. The same value was set with the words swapped for the default order above.
    window_->simulator()->setWord(1, 12, 12, 0x4020);
    window_->simulator()->setWord(1, 12, 13, 0x0000);
    window_->simulator()->setWord(1, 12, 14, 0x00FF);
    QTRY_COMPARE_WITH_TIMEOUT(cell(t, "flow", kwb::TagTable::Value), QStringLiteral("2.5"), waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(cell(t, "plain", kwb::TagTable::Value), QStringLiteral("0x00FF"), waitMs);
    QVERIFY(waitStopped());
}

void WorkbenchTest::givenUpShowsItsCode() {
    QVERIFY(window_->openTags(QStringLiteral(KAVREL_SAMPLE_TAGS)));
    kwb::TagTable* t = window_->tagTable();
    // Every reply is lost: every request is given up as unanswered.
    QVERIFY(connectSim(QStringLiteral("drop=1")));
    const int row = t->rowOfLabel(QStringLiteral("counter"));
    // The role gives the numeric result behind the text. The band is compared and not the code
    // itself, so each code that means "no reply" will do.
    QTRY_VERIFY_WITH_TIMEOUT(kavrel::resultBand(t->data(t->index(row, 0), kwb::TagTable::StatusCodeRole).toInt()) ==
                                 kavrel::resultSameNoReply,
                             waitMs);
    const int code = t->data(t->index(row, 0), kwb::TagTable::StatusCodeRole).toInt();
    // After a few passes the tag is stale too, which comes first.
    const QString status = cell(t, "counter", kwb::TagTable::Status);
    // Depending on how many passes have gone by, the cell holds the bare result text or the stale
    // notice followed by "; " and that text. Both are right at this moment.
    QVERIFY2(status == kavrel::resultText(code) || status.endsWith(QStringLiteral("; ") + kavrel::resultText(code)), qPrintable(status));
    QVERIFY(status.contains(QStringLiteral("given up: no reply")));

    // A write meets the same fate, and its row says so with the code.
    kwb::ValueEditor* editor = window_->editValue(t->rowOfLabel(QStringLiteral("setpoint")));
    QVERIFY(editor);
    editor->setText(QStringLiteral("5"));
    editor->accept();
    // Waits for the write to leave the queue, whatever becomes of it; the next lines then check
    // that the outcome is a failure and is named as one.
    QTRY_VERIFY_WITH_TIMEOUT(!cell(t, "setpoint", kwb::TagTable::Write).contains(QStringLiteral("queued")), waitMs);
    const QString write = cell(t, "setpoint", kwb::TagTable::Write);
    // Two ends are possible for a write that is not answered, and which one comes depends on
    // timing.
    QVERIFY2(write.contains(QStringLiteral("given up")) || write.contains(QStringLiteral("dropped")), qPrintable(write));
    QVERIFY(!write.contains(QStringLiteral("done")));
    QVERIFY(waitStopped());
}

void WorkbenchTest::trendSeriesGrows() {
    QVERIFY(window_->openTags(QStringLiteral(KAVREL_SAMPLE_TAGS)));
    kwb::TagTable* t = window_->tagTable();
    kwb::TrendView* trends = window_->trends();
    // Ticked before connecting, so the trends exist, still empty, when the first values arrive.
    t->setPlotted(t->rowOfLabel(QStringLiteral("counter")), true);
    t->setPlotted(t->rowOfLabel(QStringLiteral("heartbeat")), true);
    QCOMPARE(trends->trendCount(), 2);
    QVERIFY(connectSim());
    QTRY_VERIFY_WITH_TIMEOUT(trends->pointCount(QStringLiteral("counter")) >= 10, waitMs);
    QTRY_VERIFY_WITH_TIMEOUT(trends->pointCount(QStringLiteral("heartbeat")) >= 5, waitMs);
    // Brings the chart up to date now, as the points shown are those of the last redraw and may
    // lag behind the points collected.
    trends->redraw();
    QVERIFY(trends->shownPoints(QStringLiteral("counter")) >= 10);
    // A bit is drawn as steps: each change is a corner at the old value and one at the new.
    const QVector<QPointF> steps = trends->points(QStringLiteral("heartbeat"));
    // After the first point they come in pairs. A bit that goes from 0 to 1 at time 40 gives
    // (0,0), (40,0), (40,1): the odd index repeats the old value at the new time, the next has the
    // new value at the same time.
    for (int i = 1; i + 1 < steps.size(); i += 2) {
        QCOMPARE(steps[i].x(), steps[i + 1].x());
        QCOMPARE(steps[i].y(), steps[i - 1].y());
        QVERIFY(steps[i + 1].y() != steps[i].y());
    }
    // Numbers go straight from one value to the next.
    const QVector<QPointF> line = trends->points(QStringLiteral("counter"));
    // Neighbouring points differ because a new one is added when the value changes and not for
    // each poll.
    for (int i = 1; i < line.size(); ++i) QVERIFY(line[i].y() != line[i - 1].y());

    // Paused, the chart stands still while the points go on coming.
    trends->setPaused(true);
    // Read after pausing, so a redraw that came just before does not count. An explicit redraw()
    // must not move this number either while the pause lasts.
    const qint64 redraws = trends->redraws();
    const int points = trends->pointCount(QStringLiteral("counter"));
    QTRY_VERIFY_WITH_TIMEOUT(trends->pointCount(QStringLiteral("counter")) > points + 3, waitMs);
    trends->redraw();
    QCOMPARE(trends->redraws(), redraws);
    trends->setPaused(false);
    // Checked without a wait: ending the pause redraws at once.
    QVERIFY(trends->redraws() > redraws);

    // Unticked, the trend goes.
    t->setPlotted(t->rowOfLabel(QStringLiteral("counter")), false);
    // -1 says that no such trend exists, as distinct from 0 for a trend without points yet.
    QCOMPARE(trends->pointCount(QStringLiteral("counter")), -1);
    QCOMPARE(trends->trendCount(), 1);
    QVERIFY(waitStopped());
}

void WorkbenchTest::statisticsAddUp() {
    QVERIFY(window_->openTags(QStringLiteral(KAVREL_SAMPLE_TAGS)));
    // Lost and damaged replies together make retries and give-ups occur, so the sums below are
    // tested with more than good exchanges.
    QVERIFY(connectSim(QStringLiteral("drop=0.2,corrupt=0.1,seed=3")));
    QTRY_VERIFY_WITH_TIMEOUT(window_->link().statistics().exchanges >= 300, waitMs);
    // Stopped first: while the link runs, the view and the link's own counters may be a delivery
    // apart.
    QVERIFY(waitStopped());

    kwb::StatisticsView* view = window_->statistics();
    const qint64 exchanges = view->field(QStringLiteral("exchanges")).toLongLong();
    const qint64 good = view->field(QStringLiteral("good")).toLongLong();
    const qint64 retried = view->field(QStringLiteral("retried")).toLongLong();
    // The field shows the number and then, after a colon, more text; the part before the colon is
    // the count.
    const qint64 givenUp = view->field(QStringLiteral("givenUp")).section(QLatin1Char(':'), 0, 0).toLongLong();
    QVERIFY(exchanges >= 300);
    QVERIFY(retried > 0);
    // Each exchange ends in exactly one of three ways: good, retried or given up. The counts by
    // code then split up the last of these.
    QCOMPARE(good + retried + givenUp, exchanges);
    qint64 byCode = 0;
    for (qint64 n : view->shown().givenUpByCode) byCode += n;
    QCOMPARE(byCode, givenUp);
    // Every exchange is in the histogram and in the frame log.
    QCOMPARE(view->shownHistogram().total(), exchanges);
    // The recorder may leave exchanges out and counts those it did, so the log's count needs
    // notKept() added to reach the total.
    QCOMPARE(window_->frameLog()->exchangesSeen() + window_->recorder().notKept(), exchanges);
    QVERIFY(view->field(QStringLiteral("replyMedian")).endsWith(QStringLiteral(" ms")));
    QVERIFY(!view->field(QStringLiteral("givenUpByCode")).isEmpty());
}

// At the window's default size every figure and every bin of the histogram shows whole, with
// figures as wide as a long run gives.
void WorkbenchTest::statisticsShowWholeAtTheDefaultSize() {
    // The test speaks of the default size, so it first makes sure that the window has it. A
    // changed default has to be changed here as well.
    QCOMPARE(window_->size(), QSize(1280, 820));
    kwb::StatisticsView* view = window_->statistics();
    kavrel::LinkStatistics s;
    // The figures are long but agree with each other: 987000000 + 600000 + 54321 = 987654321, and
    // 50000 + 4321 = 54321 by code. Anything derived from them stays plausible in width.
    s.exchanges = 987654321;
    s.good = 987000000;
    s.retried = 600000;
    s.givenUp = 54321;
    s.givenUpByCode = {{-3, 50000}, {-5, 4321}};
    s.timeouts = 123456;
    s.discardedBytes = 12345678;
    s.echoDropped = 1234;
    s.reply = {987000000, 1234.5, 1000.25, 2999.5, 29999.9};
    s.passes = 98765432;
    s.linkLosses = 1234;
    s.connects = 1235;
    // One hour of processor time in ten hours of running, in nanoseconds. The LL matters: 3600 *
    // 1000000000 is far beyond a 32-bit int.
    s.loopCpuNs = 3600LL * 1000000000;
    s.elapsedNs = 36000LL * 1000000000;
    s.writes = {1234567, 1200000, 30000, 4000, 500, 60};
    s.groups = s.writes;
    kwb::ReplyHistogram h;
    // Nine digits in each bin, and a different count in each.
    for (int i = 0; i < kwb::ReplyHistogram::bins; ++i) h.counts[size_t(i)] = 100000000 + i;
    // Hands the figures to the view directly; no link runs in this test that could replace them.
    view->apply(s, h);

    QTabWidget* tabs = window_->findChild<QTabWidget*>();
    QVERIFY(tabs);
    tabs->setCurrentWidget(view);
    // A page gets its final layout when it is shown and the pending events are handled. Measured
    // earlier, the labels would still have sizes from before the layout.
    QApplication::processEvents();
    const QRect page = view->rect();
    for (QLabel* l : view->findChildren<QLabel*>()) {
        // A label that is hidden or empty takes no room that has to be checked.
        if (!l->isVisibleTo(view) || l->text().isEmpty()) continue;
        const QStringList lines = l->text().split(QLatin1Char('\n'));
        int widest = 0;
        // A label may hold several lines, so its width is that of the longest line and its height
        // that of all lines together.
        for (const QString& line : lines) widest = qMax(widest, l->fontMetrics().horizontalAdvance(line));
        // The label's inner area in the coordinates of the page, wherever the label is nested, so
        // it can be compared with the page's rectangle below.
        const QRect shown(l->mapTo(view, l->contentsRect().topLeft()), l->contentsRect().size());
        QVERIFY2(widest <= shown.width() && l->fontMetrics().height() * lines.size() <= shown.height(),
                 qPrintable(QStringLiteral("'%1' needs %2 px, has %3 x %4").arg(l->text()).arg(widest).arg(shown.width()).arg(shown.height())));
        QVERIFY2(page.contains(shown), qPrintable(QStringLiteral("'%1' is cut off by the page").arg(l->text())));
    }
    // The Link dock keeps its width: the page asks for no more than the window gives.
    QVERIFY(window_->linkPanel()->width() >= window_->linkPanel()->minimumSizeHint().width());

    // Qt Charts draws a label that does not fit as an ellipsis.
    QtCharts::QChartView* chart = view->histogramView();
    // The chart too is laid out once it is the current tab, and its label texts are settled by
    // then.
    tabs->setCurrentWidget(chart);
    QApplication::processEvents();
    QStringList drawn;
    // The scene mixes axes, bars and texts; the cast picks out the text items, whose plain text is
    // what is really drawn.
    for (QGraphicsItem* item : chart->scene()->items())
        if (auto* text = dynamic_cast<QGraphicsTextItem*>(item)) drawn << text->toPlainText();
    for (int i = 0; i < kwb::ReplyHistogram::bins; ++i)
        QVERIFY2(drawn.contains(kwb::ReplyHistogram::binName(i)),
                 qPrintable(QStringLiteral("'%1' not drawn whole: %2").arg(kwb::ReplyHistogram::binName(i), drawn.join(QStringLiteral(" | ")))));
}

void WorkbenchTest::frameLogFiltersAndCaptures() {
    QVERIFY(window_->openTags(QStringLiteral(KAVREL_SAMPLE_TAGS)));
    const QString capture = dir_.filePath(QStringLiteral("frames.pcap"));
    // Started before the link, so that the capture holds the very first exchange. The record count
    // below depends on it.
    QVERIFY(window_->startCapture(capture));
    QVERIFY(connectSim(QStringLiteral("drop=0.2,seed=5")));
    QTRY_VERIFY_WITH_TIMEOUT(window_->link().statistics().exchanges >= 100, waitMs);
    QVERIFY(waitStopped());
    // After the link has stopped, for the same reason at the other end: the last exchanges must
    // still get into the file.
    window_->stopCapture();

    kwb::FrameLog* log = window_->frameLog();
    // An exchange takes two rows, request and reply, so 100 exchanges give at least 200 rows.
    QVERIFY(log->rowCount() >= 200);
    bool sawRead = false, sawNoReply = false;
    for (int row = 0; row < log->rowCount(); ++row) {
        const QString meaning = log->data(log->index(row, kwb::FrameLog::Meaning), Qt::DisplayRole).toString();
        sawRead |= meaning.startsWith(QStringLiteral("block read, area 2, seq"));
        sawNoReply |= meaning.startsWith(QStringLiteral("reply to read, no reply"));
    }
    QVERIFY(sawRead);
    QVERIFY(sawNoReply);

    // A filter changes which rows exist. Row numbers are only good until the next filter call, and
    // exchangeAt() is asked for the row as now shown.
    log->setErrorsOnly(true);
    QVERIFY(log->rowCount() > 0);
    for (int row = 0; row < log->rowCount(); ++row)
        QVERIFY(!kavrel::isGoodResult(log->exchangeAt(row)->status));
    log->setErrorsOnly(false);
    log->setTagFilter(QStringLiteral("counter"));
    QVERIFY(log->rowCount() > 0);
    // Every frame shown carries the tag, and names every tag it carries.
    for (int row = 0; row < log->rowCount(); ++row)
        QCOMPARE(log->data(log->index(row, kwb::FrameLog::Tag), Qt::DisplayRole).toString(), QStringLiteral("counter, ramp, station_id"));

    // The capture holds a request and a reply record for each exchange, in order.
    QVector<kavcap::CaptureRecord> records;
    QString error;
    QVERIFY2(kavcap::readCapture(capture, &records, &error), qPrintable(error));
    // Both halves are recorded even if no reply came; the reply record then carries the TimedOut
    // flag, which is one bit among others and is tested with a mask.
    QCOMPARE(records.size(), int(window_->link().statistics().exchanges * 2));
    int timedOut = 0;
    for (int i = 0; i < records.size(); ++i) {
        // Even indexes are requests and odd ones replies, so record 6 is the request of the fourth
        // exchange and record 7 its reply.
        QCOMPARE(records[i].direction, i % 2 ? kavcap::Direction::Reply : kavcap::Direction::Request);
        QCOMPARE(records[i].format, kavcap::Format::Block);
        timedOut += (records[i].flags & kavcap::TimedOut) != 0;
    }
    QVERIFY(timedOut > 0);

    // A capture that cannot be written says why and changes nothing.
    QVERIFY(!window_->startCapture(dir_.filePath(QStringLiteral("no/such/folder/x.pcap")), &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!window_->recorder().capturing());
}

void WorkbenchTest::valuesLogToCsv() {
    QVERIFY(window_->openTags(QStringLiteral(KAVREL_SAMPLE_TAGS)));
    const QString path = dir_.filePath(QStringLiteral("values.csv"));
    QVERIFY(window_->startValueLog(path));
    QVERIFY(connectSim());
    // The log is flushed after each delivery of the link: it can be read while it grows.
    auto counterRows = [&] {
        // Opened again on each try, so every count is of the file as it is on disk at that moment;
        // a file that cannot be opened counts as no rows.
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll().count("\"counter\"") : 0;
    };
    QTRY_VERIFY_WITH_TIMEOUT(counterRows() >= 3, waitMs);
    QVERIFY(waitStopped());
    // Closed after the link has stopped, because the stop itself adds the last rows, those with
    // bad quality.
    window_->stopValueLog();
    QVERIFY(!window_->valueLogging());

    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    QCOMPARE(lines.first().trimmed(), QByteArray("\"time\",\"label\",\"station\",\"area\",\"address\",\"type\",\"value\",\"status\",\"unit\",\"quality\""));
    // Each change of the counter is a row, in order, with the value in the tag's type; the
    // last, written as the link stops, has it bad (link down).
    QVector<int> counts;
    QStringList qualities;
    bool sawRecipe = false;
    // Skips the header checked above.
    for (const QByteArray& line : lines.mid(1)) {
        const QList<QByteArray> fields = line.trimmed().split(',');
        // Splitting at the line ends leaves an empty piece after the last one, which has too few
        // fields. The plain split at commas also cuts a quoted list such as "7, 8, 9" apart, so
        // for recipe only the label, which comes before the value, is read.
        if (fields.size() < 8) continue;
        auto field = [&](int i) { return QString::fromUtf8(fields[i]).remove(QLatin1Char('"')); };
        if (field(1) == QStringLiteral("counter")) {
            QCOMPARE(field(2), QStringLiteral("1"));
            QCOMPARE(field(5), QStringLiteral("u16"));
            QCOMPARE(field(7), QStringLiteral("ok"));
            qualities << field(9);
            // Only good rows count towards the sequence: the closing row repeats a value while its
            // quality is bad.
            if (field(9) == QStringLiteral("good")) counts << field(6).toInt();
        }
        sawRecipe |= field(1) == QStringLiteral("recipe");
    }
    QVERIFY(sawRecipe);
    QVERIFY(counts.size() >= 3);
    for (int i = 1; i < counts.size(); ++i) QVERIFY(counts[i] > counts[i - 1]);
    QCOMPARE(qualities.last(), QStringLiteral("bad (link down)"));
    // Exactly one row is not good, and by the line before it is the last.
    QCOMPARE(qualities.count(QStringLiteral("good")), qualities.size() - 1);

    QString error;
    QVERIFY(!window_->startValueLog(dir_.filePath(QStringLiteral("no/such/folder/v.csv")), &error));
    QVERIFY(!error.isEmpty());
}

void WorkbenchTest::badTagRowsAreMarked() {
    const QString path = writeTags(
        "# a file with faults\n"
        "good       2  1  0  1\n"
        "wrong_area 99 1  0  1  # to mend\n"
        "short      2  1\n"
        "good       12 1  0  1\n"
        "far        2  1  98 5\n"
        "setpoint   12 1  0  1\n");
    QVERIFY(window_->openTags(path));
    kwb::TagTable* t = window_->tagTable();
    QCOMPARE(t->rowCount(), 6);
    QCOMPARE(t->refusedRows(), 4);
    struct Expect {
        int row;
        const char* status;
    };
    // The last one by numbers: five words from 98 would be 98 to 102, while an area of 100 words
    // ends at 99.
    const Expect expected[] = {
        {1, "refused: area '99' is no register area (0 to 17)"},
        {2, "refused: 3 field(s); a tag is: label area station address count [type] [key=value ...]"},
        {3, "refused: label 'good' is used on line 2 too"},
        {4, "refused: 5 words from 98 run past the end of area 2 (100 words)"},
    };
    for (const Expect& e : expected) {
        QVERIFY(t->data(t->index(e.row, 0), kwb::TagTable::RefusedRole).toBool());
        QCOMPARE(t->data(t->index(e.row, kwb::TagTable::Status), Qt::DisplayRole).toString(), QString::fromLatin1(e.status));
        QVERIFY(t->data(t->index(e.row, 0), Qt::ToolTipRole).toString().startsWith(QStringLiteral("line ")));
    }
    // A line with too few fields cannot be spread over the columns, so it is shown whole in the
    // first one.
    QCOMPARE(t->data(t->index(2, kwb::TagTable::Label), Qt::DisplayRole).toString(), QStringLiteral("short      2  1"));

    // The good rows are polled.
    QVERIFY(connectSim());
    QTRY_COMPARE_WITH_TIMEOUT(cell(t, "good", kwb::TagTable::Status), QStringLiteral("ok"), waitMs);
    // Two of the six rows are good, "good" and "setpoint", and the link is given just these.
    QCOMPARE(window_->link().tags().size(), 2);
    QVERIFY(waitStopped());

    // Mended in place, a row becomes a tag; saved, the file keeps its comments.
    QVERIFY(t->setData(t->index(1, kwb::TagTable::Area), QStringLiteral("3"), Qt::EditRole));
    QVERIFY(t->refusal(1).isEmpty());
    QCOMPARE(t->refusedRows(), 3);
    QString error;
    const QString saved = dir_.filePath(QStringLiteral("saved.txt"));
    QVERIFY(t->save(saved, &error));
    QFile f(saved);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    // The edited row is written anew with single spaces and keeps its comment. The comment line,
    // the good row and the row still refused come out as they were read.
    QVERIFY(text.startsWith("# a file with faults\ngood       2  1  0  1\nwrong_area 3 1 0 1  # to mend\nshort      2  1\n"));
    // A row with fields missing takes those of a new tag for the rest.
    QVERIFY(t->setData(t->index(2, kwb::TagTable::Count), QStringLiteral("2"), Qt::EditRole));
    QCOMPARE(t->data(t->index(2, kwb::TagTable::Label), Qt::DisplayRole).toString(), QStringLiteral("short"));
    QVERIFY2(t->refusal(2).isEmpty(), qPrintable(t->refusal(2)));
    QCOMPARE(t->tag(2)->count, 2);

    // A file that cannot be read leaves the table as it was.
    QVERIFY(!window_->openTags(dir_.filePath(QStringLiteral("missing.txt")), &error));
    QVERIFY(error.contains(QStringLiteral("missing.txt")));
    QCOMPARE(t->rowCount(), 6);

    // Binary junk opens as refused rows, never a crash.
    QByteArray junk;
    // 37 is odd, so i * 37 runs through all 256 byte values in each 256 steps, line ends and zero
    // bytes among them. 4096 bytes make 16 such rounds.
    for (int i = 0; i < 4096; ++i) junk.append(char((i * 37) & 0xFF));
    QVERIFY(window_->openTags(writeTags(junk)));
    QCOMPARE(t->refusedRows(), t->rowCount());
    // Without a single usable tag there is nothing to poll, so connecting fails at once, and the
    // reason points to the refused rows.
    QVERIFY(!window_->connectLink(&error));
    QVERIFY(error.contains(QStringLiteral("refused")));
}

void WorkbenchTest::linkThatCannotOpenLeavesTheWindowUsable() {
    QVERIFY(window_->openTags(QStringLiteral(KAVREL_SAMPLE_TAGS)));
    // A port nobody listens on: bound, then closed again.
    quint16 port;
    {
        // The system picks a free port. The block ends the server's life, so the port is closed
        // again before the link tries it.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    kavrel::LinkConfig c = window_->linkPanel()->config();
    c.link = kavrel::LinkKind::Tcp;
    c.host = QStringLiteral("127.0.0.1");
    c.port = port;
    window_->linkPanel()->setConfig(c);
    // True means that the link was started, not that it is open. Opening goes on in the
    // background, and its failure shows as the state Down with a reason.
    QVERIFY(window_->connectLink());
    QTRY_VERIFY_WITH_TIMEOUT(window_->link().state() == kavrel::LinkState::Down, waitMs);
    QVERIFY(!window_->link().stateReason().isEmpty());
    // The status line is brought up to date from the event loop, a little after the link's own
    // state, hence a wait of its own.
    QTRY_VERIFY_WITH_TIMEOUT(window_->statusText().contains(window_->link().stateReason()), waitMs);
    QVERIFY(window_->statusText().contains(QStringLiteral("down")));

    // The window goes on: disconnect, try a serial device that is not there, and connect elsewhere.
    QVERIFY(waitStopped());
    c.link = kavrel::LinkKind::Serial;
    // A path inside the temporary folder, where nothing makes such a file, so opening fails on any
    // machine.
    c.serial.device = dir_.filePath(QStringLiteral("no-such-tty"));
    window_->linkPanel()->setConfig(c);
    QVERIFY(window_->connectLink());
    QTRY_VERIFY_WITH_TIMEOUT(window_->link().state() == kavrel::LinkState::Down, waitMs);
    QTRY_VERIFY_WITH_TIMEOUT(window_->statusText().contains(window_->link().stateReason()), waitMs);
    QVERIFY(waitStopped());
    QVERIFY(connectSim());
    QTRY_COMPARE_WITH_TIMEOUT(cell(window_->tagTable(), "station_id", kwb::TagTable::Value), QStringLiteral("1"), waitMs);
    QVERIFY(waitStopped());

    // Settings the host library refuses: the reason, and nothing runs.
    c = window_->linkPanel()->config();
    c.link = kavrel::LinkKind::Custom;
    c.format = kavrel::frameFormatBlock;
    c.model = kavrel::modelAddressed;
    window_->linkPanel()->setConfig(c);
    QString error;
    // Unlike a port that does not answer, a combination that is refused fails in the call itself,
    // and no link is left running.
    QVERIFY(!window_->connectLink(&error));
    QVERIFY(!error.isEmpty());
    QVERIFY(window_->statusText().contains(error));
    QVERIFY(!window_->link().isRunning());
}

void WorkbenchTest::settingsAreRemembered() {
    kavrel::LinkConfig c = window_->linkPanel()->config();
    c.link = kavrel::LinkKind::Tcp;
    c.host = QStringLiteral("::1");
    c.port = 5099;
    c.format = kavrel::frameFormatDescriptor;
    c.model = kavrel::modelAddressed;
    c.retryLimit = 7;
    c.replyTimeoutMs = 1234;
    c.serial.parity = kavrel::Parity::Even;
    c.serial.stopBits = kavrel::StopBits::OneAndHalf;
    c.serial.flowControl = kavrel::FlowControl::Software;
    c.serial.baud = 19200;
    window_->linkPanel()->setConfig(c);
    window_->trends()->setWindowSeconds(300);
    window_->close();
    // The new window is built before reset() destroys the old one. The settings must therefore be
    // stored by the time close() returns; anything saved only in the destructor would come too
    // late to be read.
    window_.reset(new kwb::MainWindow);
    const kavrel::LinkConfig r = window_->linkPanel()->config();
    QCOMPARE(r.link, kavrel::LinkKind::Tcp);
    QCOMPARE(r.host, QStringLiteral("::1"));
    QCOMPARE(r.port, quint16(5099));
    QCOMPARE(r.format, kavrel::frameFormatDescriptor);
    QCOMPARE(r.model, kavrel::modelAddressed);
    QCOMPARE(r.retryLimit, 7);
    QCOMPARE(r.replyTimeoutMs, 1234);
    QCOMPARE(r.serial.parity, kavrel::Parity::Even);
    QCOMPARE(r.serial.stopBits, kavrel::StopBits::OneAndHalf);
    QCOMPARE(r.serial.flowControl, kavrel::FlowControl::Software);
    QCOMPARE(r.serial.baud, 19200);
    QCOMPARE(window_->trends()->windowSeconds(), 300);
}

void WorkbenchTest::screenshotIsNotBlank() {
    QVERIFY(window_->openTags(QStringLiteral(KAVREL_SAMPLE_TAGS)));
    QVERIFY(connectSim());
    QTRY_COMPARE_WITH_TIMEOUT(cell(window_->tagTable(), "station_id", kwb::TagTable::Value), QStringLiteral("1"), waitMs);
    const QString path = dir_.filePath(QStringLiteral("window.png"));
    QVERIFY(window_->saveScreenshot(path));
    QImage image(path);
    QVERIFY(!image.isNull());
    // The image is in device pixels, so on a scaled display it is larger than the window's logical
    // size.
    QCOMPARE(image.size(), window_->size() * window_->devicePixelRatioF());
    // Text, frames and backgrounds: many colours, and no one colour fills the window.
    QHash<QRgb, int> colours;
    // Every second pixel in both directions, a quarter of them all, is enough to judge and quicker
    // to walk through.
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) ++colours[image.pixel(x, y)];
    QVERIFY2(colours.size() > 50, qPrintable(QString::number(colours.size())));
    int most = 0;
    for (int n : colours) most = qMax(most, n);
    // The limit is nine tenths of the samples. At 1280 x 820 that is 640 * 410 = 262400 samples,
    // of which one colour may have fewer than 236160.
    QVERIFY(most < (image.width() / 2) * (image.height() / 2) * 9 / 10);
    QVERIFY(waitStopped());
}

void WorkbenchTest::commandLine() {
    const QString program = QStringLiteral(KAVREL_WORKBENCH_PATH);
    // Runs the program to its end and gives its exit code, or -1 if it did not start, did not
    // finish in 30 s or crashed. Since -1 is none of the expected codes, each of these fails the
    // comparison.
    auto run = [&](const QStringList& args, QByteArray* out, QByteArray* err) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The program is another process and does not share the settings path set in
        // initTestCase(), so it is given a configuration folder of its own through the
        // environment.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.filePath(QStringLiteral("cli-config")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        p.start(program, args);
        if (!p.waitForFinished(30000)) return -1;
        *out = p.readAllStandardOutput();
        *err = p.readAllStandardError();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    };
    QByteArray out, err;
    QCOMPARE(run({QStringLiteral("--version")}, &out, &err), 0);
    QCOMPARE(out, QByteArray("kavrel-workbench " KAVREL_VERSION "\n"));
    QCOMPARE(run({QStringLiteral("--help")}, &out, &err), 0);
    QVERIFY(out.startsWith("Usage: kavrel-workbench [options]"));
    QVERIFY(out.contains("count [type] [key=value ...]'") && out.contains(":hi-lo") && out.contains("ascii"));
    // "::1:5020" is itself a valid IPv6 address, so it cannot be told where the port begins. The
    // program asks for brackets and does not guess.
    QCOMPARE(run({QStringLiteral("--tcp"), QStringLiteral("::1:5020")}, &out, &err), 2);
    QVERIFY(err.contains("with an IPv6 address in brackets ([::1]:5020)"));
    QCOMPARE(run({QStringLiteral("--bogus")}, &out, &err), 2);

    const QString png = dir_.filePath(QStringLiteral("cli.png"));
    QCOMPARE(run({QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("--tags"), QStringLiteral(KAVREL_SAMPLE_TAGS),
                  QStringLiteral("--sim"), QStringLiteral("--plot"), QStringLiteral("counter,heartbeat"), QStringLiteral("--screenshot"),
                  png, QStringLiteral("--after"), QStringLiteral("0.5")},
                 &out, &err),
             0);
    QVERIFY(!QImage(png).isNull());
    QCOMPARE(run({QStringLiteral("--tags"), QStringLiteral(KAVREL_SAMPLE_TAGS), QStringLiteral("--plot"), QStringLiteral("nothing"),
                  QStringLiteral("--screenshot"), png},
                 &out, &err),
             2);
    QVERIFY(err.contains("no tag 'nothing'"));
    // A tag file that cannot be read: status 2, and no screenshot.
    const QString none = dir_.filePath(QStringLiteral("none.png"));
    QCOMPARE(run({QStringLiteral("--tags"), QStringLiteral("/nonexistent"), QStringLiteral("--screenshot"), none}, &out, &err), 2);
    QVERIFY2(err.contains("kavrel-workbench: --tags: /nonexistent: "), err.constData());
    QVERIFY(!QFileInfo::exists(none));
    // A screenshot of each tab.
    for (const QString& tab : kwb::MainWindow::tabNames()) {
        const QString shot = dir_.filePath(tab + QStringLiteral(".png"));
        QCOMPARE(run({QStringLiteral("--tags"), QStringLiteral(KAVREL_SAMPLE_TAGS), QStringLiteral("--tab"), tab,
                      QStringLiteral("--screenshot"), shot, QStringLiteral("--after"), QStringLiteral("0")},
                     &out, &err),
                 0);
        QVERIFY(!QImage(shot).isNull());
    }
    QCOMPARE(run({QStringLiteral("--tab"), QStringLiteral("bogus")}, &out, &err), 2);
    QVERIFY(err.contains("--tab takes trends, frame-log, statistics, reply-times, not 'bogus'"));
}

// Units, scaling, limits and the display formats in the table and the editor; the writable
// marker and the good and failed counts.
void WorkbenchTest::metadataShownAndLimitsRefused() {
    QVERIFY(window_->openTags(writeTags("temp 12 1 0 1 unit=degC scale=0.1 min=5 max=50 desc=\"Tank 2\"\n"
                                        "counter 2 1 0 1\n")));
    kwb::TagTable* t = window_->tagTable();
    QVERIFY(connectSim());
    // 580 * 0.1 is 58.0, above the tag's maximum of 50. It is shown all the same: the limits hold
    // for what is written, not for what is read.
    window_->simulator()->setWord(1, 12, 0, 580);
    QTRY_COMPARE_WITH_TIMEOUT(cell(t, "temp", kwb::TagTable::Value), QStringLiteral("58.0 degC"), waitMs);
    const int temp = t->rowOfLabel(QStringLiteral("temp"));
    // One raw word in four forms: 580 = 512 + 64 + 4, which is 0x0244. Only the last form applies
    // scale and unit.
    const struct {
        kwb::DisplayFormat format;
        const char* shown;
    } formats[] = {{kwb::DisplayFormat::Decimal, "580"}, {kwb::DisplayFormat::Hex, "0x0244"},
                   {kwb::DisplayFormat::Binary, "0b0000001001000100"}, {kwb::DisplayFormat::Engineering, "58.0 degC"}};
    for (const auto& f : formats) {
        t->setDisplayFormat(temp, f.format);
        // No wait here: the format changes how the value already read is shown, and no new poll is
        // needed.
        QCOMPARE(cell(t, "temp", kwb::TagTable::Value), QLatin1String(f.shown));
    }
    QCOMPARE(cell(t, "temp", kwb::TagTable::Writable), QStringLiteral("✓"));
    QCOMPARE(cell(t, "counter", kwb::TagTable::Writable), QString());
    QCOMPARE(cell(t, "temp", kwb::TagTable::Line), QStringLiteral("1"));
    QTRY_VERIFY_WITH_TIMEOUT(cell(t, "counter", kwb::TagTable::Good).toInt() >= 3, waitMs);
    QCOMPARE(cell(t, "counter", kwb::TagTable::Failed), QStringLiteral("0"));

    kwb::ValueEditor* editor = window_->editValue(temp);
    QVERIFY(editor);
    // Limits are in the tag's unit, so 50.5 is compared with 50 and not its raw word 505.
    editor->setText(QStringLiteral("50.5"));
    QVERIFY(!editor->isValid());
    QCOMPARE(editor->problem(), QStringLiteral("50.5 degC is above the maximum of temp (50 degC)"));
    editor->setText(QStringLiteral("42.5"));
    QVERIFY(editor->isValid());
    editor->accept();
    QTRY_VERIFY_WITH_TIMEOUT(cell(t, "temp", kwb::TagTable::Write).contains(QStringLiteral("done")), waitMs);
    // The way back through the scale: 42.5 / 0.1 = 425 is what the controller holds.
    QCOMPARE(window_->simulator()->word(1, 12, 0), quint16(425));
    QVERIFY2(cell(t, "temp", kwb::TagTable::Write).contains(QStringLiteral("42.5 degC")), qPrintable(cell(t, "temp", kwb::TagTable::Write)));
    QTRY_VERIFY_WITH_TIMEOUT(eventsOf(window_->events(), kwb::EventKind::Write, QStringLiteral("42.5 degC to temp: done")) == 1, waitMs);
    QVERIFY(waitStopped());
}

// Two links in one window, each with its own settings, values and statistics; the trends
// plot tags of both; the statistics of all add them up.
void WorkbenchTest::twoLinksAtOnce() {
    QVERIFY(window_->openTags(QStringLiteral(KAVREL_SAMPLE_TAGS)));
    QVERIFY(connectSim());
    kwb::TagTable* first = window_->tagTable();
    first->setPlotted(first->rowOfLabel(QStringLiteral("counter")), true);
    // Returns the index of the new link, which is also the current one from now on: the tag file,
    // the panel settings and connectSim() below all go to it.
    QCOMPARE(window_->addLink(), 1);
    QCOMPARE(window_->linkCount(), 2);
    QVERIFY(window_->openTags(writeTags("count_2 2 2 0 1\nid_2 2 2 2 1\n")));
    kavrel::LinkConfig c = window_->linkPanel()->config();
    // The new link polls station 2, for which the addressed model is set. The first link stays
    // with the fixed model, which polls station 1.
    c.format = kavrel::frameFormatDescriptor;
    c.model = kavrel::modelAddressed;
    window_->linkPanel()->setConfig(c);
    QVERIFY(connectSim());
    kwb::TagTable* second = window_->tagTable();
    QVERIFY(second != first);
    second->setPlotted(second->rowOfLabel(QStringLiteral("count_2")), true);
    QTRY_COMPARE_WITH_TIMEOUT(cell(second, "id_2", kwb::TagTable::Value), QStringLiteral("2"), waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(cell(first, "station_id", kwb::TagTable::Value), QStringLiteral("1"), waitMs);
    kwb::TrendView* trends = window_->trends();
    // Labels are unique within one tag file only, so with several links a trend is named by its
    // label and its link.
    QTRY_VERIFY_WITH_TIMEOUT(trends->pointCount(QStringLiteral("counter"), QStringLiteral("link 1")) >= 3 &&
                                 trends->pointCount(QStringLiteral("count_2"), QStringLiteral("link 2")) >= 3,
                             waitMs);
    QCOMPARE(trends->trendCount(), 2);

    // Each link its own: stopped one after the other, their statistics differ and add up.
    window_->disconnectLink();
    QTRY_VERIFY_WITH_TIMEOUT(!window_->session(1)->running, waitMs);
    QVERIFY(window_->session(0)->running);
    window_->setCurrentLink(0);
    QCOMPARE(window_->tagTable(), first);
    QCOMPARE(window_->linkPanel()->config().format, kavrel::frameFormatBlock);
    window_->disconnectLink();
    QTRY_VERIFY_WITH_TIMEOUT(!window_->session(0)->running, waitMs);
    // A session keeps its statistics after it has stopped, so both totals can be read once neither
    // moves any more.
    const qint64 one = window_->session(0)->statistics.exchanges, two = window_->session(1)->statistics.exchanges;
    QVERIFY(one > 0 && two > 0);
    QCOMPARE(window_->statistics()->field(QStringLiteral("exchanges")).toLongLong(), one);
    window_->statistics()->setShowsAll(true);
    QCOMPARE(window_->statistics()->field(QStringLiteral("exchanges")).toLongLong(), one + two);
    window_->setCurrentLink(1);
    QCOMPARE(window_->linkPanel()->config().format, kavrel::frameFormatDescriptor);
    window_->statistics()->setShowsAll(false);
    QCOMPARE(window_->statistics()->field(QStringLiteral("exchanges")).toLongLong(), two);

    // Each link's settings and tag file come back with the window.
    window_->close();
    window_.reset(new kwb::MainWindow);
    QCOMPARE(window_->linkCount(), 2);
    QCOMPARE(window_->currentLink(), 1);
    QCOMPARE(window_->linkPanel()->config().format, kavrel::frameFormatDescriptor);
    QVERIFY(window_->tagTable()->rowOfLabel(QStringLiteral("count_2")) >= 0);
    QVERIFY(window_->session(0)->tags()->rowOfLabel(QStringLiteral("counter")) >= 0);
    QVERIFY(window_->removeLink(1));
    QCOMPARE(window_->linkCount(), 1);
    QVERIFY(!window_->removeLink(0));  // the last link stays
}

// The simulator goes away and comes back: the event log holds the drop with its reason and
// the return, and saves as CSV.
void WorkbenchTest::eventLogHoldsADropAndTheReturn() {
    SimProcess sim;
    QVERIFY(sim.start());
    QVERIFY(window_->openTags(QStringLiteral(KAVREL_SAMPLE_TAGS)));
    QVERIFY(connectTcp(sim.port(), 200));
    kwb::EventLog* events = window_->events();
    QTRY_VERIFY_WITH_TIMEOUT(eventsOf(events, kwb::EventKind::Link, QStringLiteral("up: ")) == 1, waitMs);
    sim.kill();
    QTRY_VERIFY_WITH_TIMEOUT(eventsOf(events, kwb::EventKind::Link, QStringLiteral("down: ")) >= 1, waitMs);
    // A process of its own on the old port, as the link keeps trying the address it was given.
    SimProcess again;
    QVERIFY(again.start(sim.port()));
    QTRY_VERIFY_WITH_TIMEOUT(eventsOf(events, kwb::EventKind::Link, QStringLiteral("up: ")) == 2, waitMs);
    // In order: up, down (with the reason), up.
    QStringList links;
    // Attempts to connect are left out, and each text is cut at its colon to leave "up" or "down".
    for (int i = 0; i < events->size(); ++i)
        if (events->at(i).kind == kwb::EventKind::Link && !events->at(i).text.startsWith(QLatin1String("connecting")))
            links << events->at(i).text.section(QLatin1Char(':'), 0, 0);
    // Only the first two are compared in order, since further "down" events may come while the
    // simulator is away. The return is checked by the count of "up".
    QCOMPARE(links.mid(0, 2), (QStringList{"up", "down"}));
    QCOMPARE(links.filter(QStringLiteral("up")).size(), 2);
    QVERIFY(waitStopped());

    QString error;
    const QString path = dir_.filePath(QStringLiteral("events.csv"));
    QVERIFY2(events->save(path, &error), qPrintable(error));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    QVERIFY(text.startsWith("\"time\",\"link\",\"kind\",\"text\"\r\n"));
    QVERIFY(text.contains("\"link 1\",\"link\",\"down: "));
    // The filter is a model on top of the log: kind and text must both match, and each row left is
    // asked for its text below.
    kwb::EventFilter filter;
    filter.setSourceModel(events);
    filter.setKind(int(kwb::EventKind::Link));
    filter.setText(QStringLiteral("down"));
    QVERIFY(filter.rowCount() >= 1);
    for (int i = 0; i < filter.rowCount(); ++i)
        QVERIFY(filter.data(filter.index(i, kwb::EventLog::Text)).toString().contains(QStringLiteral("down")));
}

// The simulator stops answering (the process stopped, its connection open): the tags turn
// stale (their reads given up, then the link taken as lost and reopened), with one event;
// when it answers again they are current again, with one event.
void WorkbenchTest::staleMarkerComesAndGoes() {
    SimProcess sim;
    QVERIFY(sim.start());
    QVERIFY(window_->openTags(QStringLiteral(KAVREL_SAMPLE_TAGS)));
    // A low threshold, together with the 30 ms timeout below, makes the tags stale soon after the
    // simulator falls silent.
    window_->setStaleAfterPasses(2);
    QVERIFY(connectTcp(sim.port(), 30));
    kwb::TagTable* t = window_->tagTable();
    const int counter = t->rowOfLabel(QStringLiteral("counter"));
    QTRY_COMPARE_WITH_TIMEOUT(cell(t, "counter", kwb::TagTable::Status), QStringLiteral("ok"), waitMs);
    QVERIFY(!t->isStaleRow(counter));
    // From here requests go out, or wait in the socket, without an answer. If a check fails before
    // pause(false), the destructor of sim lets the process go on and ends it.
    sim.pause(true);
    QTRY_VERIFY_WITH_TIMEOUT(t->isStaleRow(counter), waitMs);
    QVERIFY2(cell(t, "counter", kwb::TagTable::Status).startsWith(QStringLiteral("stale (")),
             qPrintable(cell(t, "counter", kwb::TagTable::Status)));
    // The count has to be exactly one: the event belongs to the change from current to stale, not
    // to each further pass that fails.
    QTRY_VERIFY_WITH_TIMEOUT(eventsOf(window_->events(), kwb::EventKind::Stale, QStringLiteral("counter is stale")) == 1, waitMs);
    QTRY_VERIFY_WITH_TIMEOUT(cell(t, "counter", kwb::TagTable::Failed).toInt() > 0, waitMs);
    sim.pause(false);
    QTRY_VERIFY_WITH_TIMEOUT(!t->isStaleRow(counter), waitMs);
    QTRY_VERIFY_WITH_TIMEOUT(eventsOf(window_->events(), kwb::EventKind::Recovered, QStringLiteral("counter is current again")) == 1,
                             waitMs);
    QVERIFY(waitStopped());
}

void WorkbenchTest::scanFindsTheStationsThatAnswer() {
    // Declared before the server thread that uses it, so it is destroyed after the thread.
    kavsim::Simulator sim({2, 5});
    kavsim::SimServerThread server(sim, kavsim::SimServerThread::Link());
    QString error;
    QVERIFY2(server.startServing(&error), qPrintable(error));
    kavrel::LinkConfig c = window_->linkPanel()->config();
    c.link = kavrel::LinkKind::Tcp;
    // The port the server really listens on, asked for after startServing() has succeeded.
    c.port = server.port();
    window_->linkPanel()->setConfig(c);
    kwb::ScanDialog* scan = window_->openScan();
    QVERIFY(scan);
    // Set up before the scan starts, so that even a very quick finish is not missed.
    QSignalSpy finished(&scan->scan(), &kavtools::StationScan::finished);
    // Both ends are included: 1 to 7 makes the seven stations named in the status text. Five of
    // them do not answer and must not appear in the results.
    QVERIFY2(scan->start(1, 7, &error), qPrintable(error));
    QVERIFY(finished.wait(waitMs));
    QStringList found;
    for (int r = 0; r < scan->results()->rowCount(); ++r) found << scan->results()->item(r, 0)->text();
    QCOMPARE(found, (QStringList{"2", "5"}));
    QCOMPARE(scan->statusText(), QStringLiteral("2 of 7 station(s) answer."));
}

// One value axis per unit, bits on a strip of their own, the cursor reading every trend, and
// what is shown exported.
void WorkbenchTest::trendsAxesStripCursorAndExport() {
    // "ramp" and "level" read the same word, one scaled and one raw, so their points can be
    // compared with each other. They share the unit mm, while counter has none.
    QVERIFY(window_->openTags(writeTags("counter 2 1 0 1\nramp 2 1 1 1 unit=mm scale=0.1\nlevel 2 1 1 1 unit=mm\n"
                                        "heartbeat 0 1 0 1\n")));
    kwb::TagTable* t = window_->tagTable();
    for (const char* label : {"counter", "ramp", "level", "heartbeat"}) t->setPlotted(t->rowOfLabel(QLatin1String(label)), true);
    kwb::TrendView* trends = window_->trends();
    // Four trends but two axes: the empty title for counter, and one "mm" for both tags in that
    // unit. The bit has no axis and takes a lane of the strip.
    QCOMPARE(trends->axisTitles(), (QStringList{"", "mm"}));
    QCOMPARE(trends->bitLanes(), 1);
    QVERIFY(connectSim());
    QTRY_VERIFY_WITH_TIMEOUT(trends->pointCount(QStringLiteral("ramp")) >= 3 && trends->pointCount(QStringLiteral("heartbeat")) >= 3,
                             waitMs);
    trends->redraw();
    QVERIFY(trends->bitStripShown());
    // The scaled ramp is a tenth of the raw one.
    const QPointF ramp = trends->points(QStringLiteral("ramp")).constLast();
    const QVector<QPointF> level = trends->points(QStringLiteral("level"));
    bool matched = false;
    // A raw value of 37 has to appear as 3.7. The 1 is added on both sides because qFuzzyCompare()
    // is of no use when a value is 0. All points are searched, as the two trends need not end with
    // the same reading.
    for (const QPointF& p : level) matched |= qFuzzyCompare(p.y() / 10 + 1, ramp.y() + 1);
    QVERIFY(matched);
    // The x of a point is its time, so the cursor is put exactly on a point and must read that
    // point's value.
    const qint64 at = qint64(ramp.x());
    const QVector<QPair<QString, QString>> values = trends->valuesAt(at);
    // One entry per trend, the bit included, in the order in which they were plotted.
    QCOMPARE(values.size(), 4);
    QCOMPARE(values[1].first, QStringLiteral("ramp"));
    QCOMPARE(values[1].second, QStringLiteral("%1 mm").arg(ramp.y()));
    trends->setCursorTime(at);
    QVERIFY2(trends->cursorText().contains(QStringLiteral("ramp %1 mm").arg(ramp.y())), qPrintable(trends->cursorText()));
    QVERIFY(waitStopped());

    QString error;
    const QString csv = dir_.filePath(QStringLiteral("trends.csv")), png = dir_.filePath(QStringLiteral("trends.png"));
    QVERIFY2(trends->exportCsv(csv, &error), qPrintable(error));
    QFile f(csv);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    // The split takes the line feed and leaves the carriage return, as the file ends its lines
    // with both.
    QCOMPARE(lines[0], QByteArray("\"time\",\"link\",\"label\",\"value\",\"unit\"\r"));
    QVERIFY(lines.size() > 10);
    const auto count = [&](const char* field) { return std::count_if(lines.begin(), lines.end(), [&](const QByteArray& l) { return l.contains(field); }); };
    QVERIFY(count("\"ramp\"") >= 3);
    QVERIFY(count("\"mm\"") >= 3);
    QVERIFY2(trends->exportPng(png, &error), qPrintable(error));
    QVERIFY(!QImage(png).isNull());
}

void WorkbenchTest::frameLogGoesToATagsFrames() {
    QVERIFY(window_->openTags(QStringLiteral(KAVREL_SAMPLE_TAGS)));
    QVERIFY(connectSim());
    QTRY_VERIFY_WITH_TIMEOUT(window_->link().statistics().exchanges >= 20, waitMs);
    // Stopped before the frames are looked at, so that no rows are added while they are counted
    // and read.
    QVERIFY(waitStopped());
    window_->showFramesOf(QStringLiteral("lamp"));
    // The frame log is the second tab; asking for a tag's frames brings it to the front and sets
    // the filter.
    QCOMPARE(window_->tabs()->currentIndex(), 1);
    kwb::FrameLog* log = window_->frameLog();
    QCOMPARE(log->tagFilter(), QStringLiteral("lamp"));
    QVERIFY(log->rowCount() > 0);
    // The column names all the tags a frame carries. It is split so that "lamp" has to match a
    // whole label and not a part of another.
    for (int row = 0; row < log->rowCount(); ++row)
        QVERIFY(log->data(log->index(row, kwb::FrameLog::Tag), Qt::DisplayRole).toString().split(QStringLiteral(", ")).contains(QStringLiteral("lamp")));
}

void WorkbenchTest::actionsOnlyWhereTheyAct() {
    auto enabled = [&](const char* name) {
        QAction* a = window_->action(QLatin1String(name));
        return a && a->isEnabled();
    };
    QVERIFY(!enabled("connect"));  // no tags yet
    QVERIFY(window_->openTags(QStringLiteral(KAVREL_SAMPLE_TAGS)));
    // Each action that starts something and the one that stops it are enabled in turn, and both
    // are checked at every step.
    QVERIFY(enabled("connect") && !enabled("disconnect") && enabled("capture") && !enabled("stopCapture"));
    QVERIFY(enabled("valueLog") && !enabled("stopValueLog") && !enabled("removeLink") && enabled("scan"));
    QVERIFY(connectSim());
    // While the link runs, the tag list is fixed and the scan is not offered.
    QVERIFY(!enabled("connect") && enabled("disconnect") && !enabled("addTag") && !enabled("openTags") && !enabled("scan"));
    QVERIFY(window_->startCapture(dir_.filePath(QStringLiteral("a.pcap"))));
    QVERIFY(!enabled("capture") && enabled("stopCapture"));
    window_->stopCapture();
    // The capture can be started and stopped while the link runs; it depends on the recorder's
    // state and not on the connection.
    QVERIFY(enabled("capture") && !enabled("stopCapture"));
    QVERIFY(window_->startValueLog(dir_.filePath(QStringLiteral("a.csv"))));
    QVERIFY(!enabled("valueLog") && enabled("stopValueLog"));
    window_->stopValueLog();
    QVERIFY(waitStopped());
    QVERIFY(enabled("connect") && !enabled("disconnect") && enabled("addTag"));
    // With one link removeLink is disabled, since the last link stays; a second link enables it.
    window_->addLink();
    QVERIFY(enabled("removeLink"));
}

// At the window's default size every header of the tag table, the frame log and the event
// log shows whole.
void WorkbenchTest::headersFitAtTheDefaultSize() {
    QVERIFY(window_->openTags(QStringLiteral(KAVREL_SAMPLE_TAGS)));
    for (const char* name : {"tags", "frames", "events"}) {
        // The views are found by object name, so these three names in the window must stay as they
        // are.
        auto* view = window_->findChild<QTableView*>(QLatin1String(name));
        QVERIFY(view);
        const QHeaderView* h = view->horizontalHeader();
        // The last column is not measured.
        for (int c = 0; c < h->count() - 1; ++c) {
            const QString title = view->model()->headerData(c, Qt::Horizontal).toString();
            // The text in the header's own font, and 8 pixels for the margins around it.
            const int needs = h->fontMetrics().horizontalAdvance(title) + 8;
            QVERIFY2(h->sectionSize(c) >= needs,
                     qPrintable(QStringLiteral("%1: '%2' needs %3 px, has %4").arg(QLatin1String(name), title).arg(needs).arg(h->sectionSize(c))));
        }
    }
}

// Supplies main(): it creates the application object and runs the slots of the test class. The
// class is declared in this source file with Q_OBJECT, so the generated moc code has to be
// included after it.
QTEST_MAIN(WorkbenchTest)
#include "test_workbench.moc"
