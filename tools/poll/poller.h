// kavrel-poll's core: loads the library, turns the tag file into its cyclic read list,
// queues the writes, runs the exchange loop over a link and shows the values.
#ifndef KAVREL_POLL_POLLER_H
#define KAVREL_POLL_POLLER_H

#include "library_api.h"
#include "options.h"
#include "tag_file.h"
#include "transport.h"

#include <QtCore/QStringList>

#include <cstdio>
#include <memory>

namespace kpoll {

enum ExitStatus { ExitOk = 0, ExitFailed = 1, ExitUsage = 2 };

// What a result code of DataCom means, e.g. "41 (no reply)".
QString statusText(int code);

struct Summary {
    qint64 exchanges = 0;
    qint64 good = 0;
    qint64 failures = 0;  // retried + given up
    qint64 retried = 0;   // status 0: the request goes out again
    qint64 givenUp = 0;   // a failure code: the request was given up
    qint64 timeouts = 0;  // fewer reply bytes than expected by the time-out
    qint64 replies = 0;   // complete replies, over which the reply times are taken
    qint64 totalReplyNs = 0;
    qint64 worstReplyNs = 0;
    int mostPieces = 0;   // most reads that one reply came in
    qint64 passes = 0;    // full turns of the cyclic read list
    qint64 idleTurns = 0; // ComCommunication had nothing to send

    double meanReplyMs() const { return replies ? totalReplyNs / 1e6 / replies : 0; }
    double worstReplyMs() const { return worstReplyNs / 1e6; }
};

struct TagState {
    Tag tag;
    QVector<bool> covered;  // elements that a good reply has carried
    int coveredCount = 0;
    int lastStatus = -1;    // of the last request that carried the tag; -1: none yet
    bool givenUp = false;   // that request was given up

    bool fullyRead() const { return coveredCount == tag.count; }
};

struct WriteState {
    enum State { Queued, Done, GivenUp, Dropped, Local };
    WriteOrder order;
    int tag = -1;          // index into the tags
    QByteArray bytes;      // the value as the library takes it
    State state = Queued;
    int status = 0;
    bool readBack = false; // a good read after the write carried the tag
    QByteArray readValue;
};

class Poller {
public:
    // `executableDir` is where the library is looked for first when --library is not given.
    Poller(const Options& options, const QString& executableDir, std::FILE* out, std::FILE* err);
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Runs the whole tool; returns the exit status. On a non-zero status, failure() holds the
    // one-line reason, which has also been printed.
    int run();

    // The same in steps, for hosts of the loop such as benchmarks: start() loads, reads and
    // connects (ExitOk or the failing status), turn() runs one exchange (false once the link
    // has failed), finish() shows the values and the summary and returns the exit status.
    int start();
    bool turn();
    int finish();

    const Summary& summary() const { return summary_; }
    const QVector<TagState>& tags() const { return tags_; }
    const QVector<WriteState>& writes() const { return writes_; }
    const QString& failure() const { return failure_; }
    qint64 discardedBytes() const { return transport_ ? transport_->discardedBytes() : 0; }
    // The tag's values as GetRegisterData gives them (the library stays loaded until the
    // poller goes).
    QByteArray value(int tag) const;
    int tagIndex(const QString& label) const;
    // The built-in simulator (--sim only).
    kavsim::Simulator* simulator() const;

    // Ends the loop after the current exchange; safe in a signal handler.
    static void requestStop();

private:
    bool prepare(QString* error);
    bool queueWrites(QString* error);
    void loop();
    int fail(int status, const QString& error);
    void account(const PlcVar& result, const Reception& rx);
    void finished(const PlcVar& result, int status, bool good);
    void cyclicReadFinished(const PlcVar& result, int status, bool good);
    void trace(const QByteArray& request, const PlcVar& sent, const QByteArray& reply, int expected,
               const Reception& rx, int status);
    void show(bool final);
    QString valueText(int tag) const;
    QString stateText(int tag) const;
    QStringList tableLines() const;
    QString headline() const;
    void printSummary();
    int conclude();
    void pause(int ms);
    void event(const QString& line);

    Options o_;
    QString executableDir_;
    std::FILE* out_;
    std::FILE* err_;
    LinkLibrary library_;
    ComInfo comInfo_;
    std::unique_ptr<Transport> transport_;
    SimTransport* sim_ = nullptr;
    QVector<TagState> tags_;
    QVector<WriteState> writes_;
    Summary summary_;
    QString failure_;
    QString linkError_;
    QByteArray reply_;  // reused from exchange to exchange
    QString lastGiveUp_;
    bool terminal_ = false;
    int shownLines_ = 0;
    QStringList shownRows_;  // plain mode: what was printed last, row by row
    double startS_ = 0;

    // Pass detection: the cyclic read list turns; a pass is over when its first request
    // comes round again.
    struct Key {
        int area, address, station, count;
        bool operator==(const Key& k) const {
            return area == k.area && address == k.address && station == k.station && count == k.count;
        }
    };
    Key passKey_{};
    bool passKeySet_ = false;
    bool passEnded_ = false;
    bool writesResolved_ = false;
    bool onceDone_ = false;
};

// The whole command: parses `args` (without the program name), runs, prints; returns the
// exit status.
int runPoll(const QStringList& args, const QString& executableDir, std::FILE* out, std::FILE* err);

}  // namespace kpoll

#endif
