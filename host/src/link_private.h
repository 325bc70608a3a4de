// What a Link shares between the application's threads and its exchange thread.
#ifndef KAVREL_HOST_LINK_PRIVATE_H
#define KAVREL_HOST_LINK_PRIVATE_H

#include "engine/engine.h"
#include "kavrel_host.h"
#include "transport.h"

#include <QtCore/QHash>
#include <QtCore/QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>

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
    std::function<void()> deliveryHandler;  // set: no signals (Link::setDeliveryHandler)

    // The protocol core: its own lock guards what it keeps; any thread may call it.
    engine::Engine engine;
    std::unique_ptr<Transport> transport;

    // A QThread, so that Qt's devices (the serial port) have their event dispatcher there.
    std::unique_ptr<QThread> worker;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> running{false};
    std::atomic<qint64> stopAtPasses{-1};

    // Under `m`: the link's own counters, the state and what waits for delivery.
    mutable std::mutex m;
    std::condition_variable wake;  // work queued or stop
    bool workNotified = false;
    LinkStatistics stats;          // what the link adds to the core's statistics
    qint64 startNs = 0;
    clockid_t workerClock{};
    bool workerClockValid = false;
    LinkState state = LinkState::Stopped;
    QString stateReason;
    // Wall-clock time of steady time 0 of this run, for the times of good reads.
    qint64 wallOfSteadyZeroMs = 0;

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
    Outbox takeOutboxLocked();
    void setStateLocked(LinkState s, const QString& reason);
    // The core's final reports into the outbox, and a delivery posted when there are any.
    void moveReports();
    // Posts one delivery to the Link's thread unless one waits already. Any thread.
    void post();
    // Wakes the exchange thread for queued work.
    void notifyWork();

    bool validate(const LinkConfig& c, QVector<Tag>* tags, QStringList* leftOut, QString* error) const;
    QByteArray readImage(int station, int area, int address, int count) const;
    Refusal checkWrite(const Tag& t, int first, const QByteArray& values, QString* reason) const;
    // Hands a write (or its refusal) to the core and wakes the loop; returns its id.
    qint64 newWrite(const engine::Target& target, const QByteArray& values, const QString& label, Refusal refusal,
                    const QString& reason, int deadlineMs = -1);
    QVector<engine::Target> onceEntries(const Tag& t) const;
};

// The exchange loop, on the worker thread.
void runExchangeLoop(LinkPrivate& p);
// The core's records in the host library's types.
Report reportOf(const engine::Report& r);
engine::Refusal refusalOf(Refusal r);
Quality qualityOf(engine::Quality q);
QualityReason reasonOf(engine::QualityReason r);
// Requests in a row without a reply that make the link lost: LinkConfig::silentAfterTimeouts.
int silentAfterTimeouts(const LinkConfig& c);
// The least adaptive reply time-out of a link: LinkConfig::minReplyTimeoutMs.
int leastReplyTimeoutMs(const LinkConfig& c);

}  // namespace kavrel

#endif
