// What a Link shares between the application's threads and its exchange thread.
#ifndef KAVREL_HOST_LINK_PRIVATE_H
#define KAVREL_HOST_LINK_PRIVATE_H

#include "driver_library.h"
#include "kavrel_host.h"
#include "ledger.h"
#include "reply_times.h"
#include "transport.h"

#include <QtCore/QHash>
#include <QtCore/QReadWriteLock>
#include <QtCore/QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <time.h>

namespace kavrel {

class LinkPrivate {
public:
    explicit LinkPrivate(Link* link) : q(link) {}

    Link* q;

    // Set while stopped, read by everyone while running.
    LinkConfig config;
    bool configured = false;
    QVector<Tag> tags;
    QStringList leftOut;
    QHash<QString, int> tagIndex;
    ExchangeObserver observer;
    int cyclicRequests = 0;  // entries of the driver's cyclic read list

    // The driver, guarded for the calls of any thread against a reload by start().
    mutable QReadWriteLock driverLock;
    DriverLibrary driver;
    std::unique_ptr<ComInfo> comInfo;
    int callbackTag = 0;

    std::unique_ptr<Transport> transport;
    kavsim::Simulator* simulator = nullptr;

    // A QThread, so that Qt's devices (the serial port) have their event dispatcher there.
    std::unique_ptr<QThread> worker;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> running{false};
    std::atomic<qint64> stopAtPasses{-1};

    // Under `m`: the ledger (and every call that changes the driver's queues), the counters,
    // the state and what waits for delivery.
    mutable std::mutex m;
    std::condition_variable wake;  // work queued or stop
    bool workNotified = false;
    Ledger ledger;
    LinkStatistics stats;          // without reply times and report counts, added on read
    ReplyHistogram replyTimes;
    qint64 startNs = 0;
    clockid_t workerClock{};
    bool workerClockValid = false;
    LinkState state = LinkState::Stopped;
    QString stateReason;

    struct Outbox {
        QVector<QPair<LinkState, QString>> states;
        QVector<TagUpdate> updates;
        QVector<int> updateAt;  // by tag: index into updates, -1: none
        QVector<Report> reports;
    } outbox;
    // The passes whose value changes are in the outbox (or delivered): set by the exchange
    // thread, read by deliver() with `m` held.
    std::atomic<qint64> flushedPasses{0};
    std::atomic<bool> posted{false};
    qint64 lastPassesEmitted = 0;
    qint64 lastStatisticsNs = 0;

    // Called with `m` held.
    LinkStatistics statisticsLocked() const;
    void moveReportsLocked();
    void setStateLocked(LinkState s, const QString& reason);
    // Posts one delivery to the Link's thread unless one waits already. Any thread.
    void post();
    // Wakes the exchange thread for queued work.
    void notifyWork();

    bool validate(const LinkConfig& c, QVector<Tag>* tags, QStringList* leftOut, QString* error) const;
    QByteArray readImage(int station, int area, int address, int count) const;
    Refusal checkWrite(const Tag& t, int first, const QByteArray& values, QString* reason) const;
    // Hands a write (or its refusal) to the ledger and wakes the loop; returns its id.
    qint64 newWrite(const Target& target, const QByteArray& values, const QString& label, Refusal refusal,
                    const QString& reason);
    QVector<Target> onceEntries(const Tag& t) const;
};

// The exchange loop, on the worker thread.
void runExchangeLoop(LinkPrivate& p);
// The group callback that start() registers with the driver.
HostCallback groupCallbackFunction();

}  // namespace kavrel

#endif
