// kavrel-poll: a kavrel::Link configured from the command line, with the values shown as a
// table (on a terminal) or as plain lines, the frames traced, and a summary at the end.
#ifndef KAVREL_POLL_TOOL_H
#define KAVREL_POLL_TOOL_H

#include "capture_writer.h"
#include "kavrel_host.h"
#include "kavrel_value_log.h"
#include "options.h"
#include "simulated_link.h"

#include <QtCore/QObject>
#include <QtCore/QStringList>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace kpoll {

enum ExitStatus { ExitOk = 0, ExitFailed = 1, ExitUsage = 2 };

// One --write and what became of it.
struct WriteState {
    WriteOrder order;
    int tag = -1;          // index into the link's tags
    QByteArray bytes;      // the value as the driver takes it
    qint64 id = 0;
    kavrel::Report report; // final once the link has told
    qint64 passesAtReport = -1;
    bool readBack = false; // a pass over the tags ended after the write was done
    QByteArray readValue;
};

class PollTool : public QObject {
public:
    // `executableDir` is where the driver is looked for first when --library is not given.
    // The tool's own lines go to `out`, or to `err` when the log or the capture takes
    // standard output.
    PollTool(const Options& options, const QString& executableDir, std::FILE* out, std::FILE* err);
    ~PollTool() override;

    // Runs the whole tool in the calling thread's event loop; returns the exit status. On a
    // non-zero status failure() holds the one-line reason, which has also been printed.
    int run();

    kavrel::Link& link() { return link_; }
    // The simulator of --sim, else null.
    kavsim::Simulator* simulator() const { return sim_.get(); }
    // The link's tags with the types of --type.
    const QVector<kavrel::Tag>& tags() const { return tags_; }
    const QVector<WriteState>& writes() const { return writes_; }
    const QString& failure() const { return failure_; }

    // Ends the run; safe in a signal handler.
    static void requestStop();

private:
    kavrel::LinkConfig linkConfig() const;
    int prepare();
    int runScan();
    bool applyTypes(QString* error);
    bool checkWrites(QString* error);
    bool openOutputs(QString* error);
    void observe(const kavrel::Exchange& e);
    void trace(const kavrel::Exchange& e);
    void capture(const kavrel::Exchange& e);
    void onState(kavrel::LinkState state, const QString& reason);
    void onWrite(const kavrel::Report& r);
    void onUpdates(const QVector<kavrel::TagUpdate>& updates);
    void onPasses();
    void logValue(const kavrel::TagUpdate& update);
    void outputFailed(const QString& message);
    void checkDone();
    void finishRun();
    void show(bool final);
    QString valueText(int tag) const;
    QString valueText(int tag, const QByteArray& bytes) const;
    QString stateText(int tag, const kavrel::LinkStatistics& s) const;
    QStringList tableLines(const kavrel::LinkStatistics& s) const;
    QString headline(const kavrel::LinkStatistics& s) const;
    void printSummary();
    int conclude();
    int fail(int status, const QString& error);
    void logEvent(const QString& line);
    QString timestamp(qint64 msSinceEpoch) const;
    qint64 wallMs(qint64 steadyNs) const;

    Options o_;
    QString executableDir_;
    std::FILE* out_;
    std::FILE* err_;
    kavrel::Link link_;
    std::shared_ptr<kavsim::Simulator> sim_;
    QVector<kavrel::Tag> tags_;
    QVector<WriteState> writes_;
    kavrel::values::ValueLog log_;
    kavcap::CaptureWriter capture_;
    bool capturing_ = false;  // the capture file was opened (set before the link starts)
    std::atomic<bool> captureFailed_{false};
    QString outputFailure_;    // the log or the capture stopped; guarded by printLock_
    qint64 steadyToWallNs_ = 0;
    QString failure_;
    QString linkError_;
    QString linkName_;
    bool everUp_ = false;
    kavrel::LinkState linkState_ = kavrel::LinkState::Connecting;  // as last told, on this thread
    // Each tag's quality as its updates told it, but for the turn to bad of the tool's own stop.
    QVector<QPair<kavrel::Quality, kavrel::QualityReason>> quality_;
    bool terminal_ = false;
    bool finishing_ = false;
    int shownLines_ = 0;
    QStringList shownRows_;
    qint64 startMs_ = 0;
    qint64 loggedPasses_ = 0;
    qint64 lastLogMs_ = 0;  // the time of the last log record, in ms since the epoch
    qint64 oncePasses_ = -1;  // --once: the pass count that ends the run

    std::mutex printLock_;     // the trace prints from the exchange thread
    qint64 observed_ = 0;      // exchanges seen (exchange thread)
    QString lastGiveUp_;       // guarded by printLock_
};

// The whole command: parses `args` (without the program name), runs, prints; returns the
// exit status.
int runPoll(const QStringList& args, const QString& executableDir, std::FILE* out, std::FILE* err);

}  // namespace kpoll

#endif
