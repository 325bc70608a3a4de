// The ledger: every write and one-shot read group that the application asks for, from its
// id to its one report, and what the driver's queues hold of them.
//
// The driver removes queued work without a report in several ways (a later write to the same
// target takes a queued entry's values over, a give-up purges the queues, a full queue drops
// a new entry, a one-shot read of a target already queued in its group is merged), so the
// ledger follows its queues entry by entry: every call that changes them (SetRegisterData,
// AddListOnceReadVar, ComCommunication, DataCom) is made under the ledger's lock, and the
// ledger applies the queue's own rules to its copy. The driver's returned queue lengths are
// compared with the copy; a difference is counted (queueDisagreements).
#ifndef KAVREL_HOST_LEDGER_H
#define KAVREL_HOST_LEDGER_H

#include "driver_library.h"
#include "kavrel_host.h"

#include <QtCore/QHash>
#include <QtCore/QVector>

#include <list>
#include <unordered_map>

namespace kavrel {

// The target of a queued write or one-shot read entry.
struct Target {
    qint32 station = 0, area = 0, address = 0, count = 0;
    bool operator==(const Target& t) const {
        return station == t.station && area == t.area && address == t.address && count == t.count;
    }
    bool operator<(const Target& t) const {
        if (station != t.station) return station < t.station;
        if (area != t.area) return area < t.area;
        if (address != t.address) return address < t.address;
        return count < t.count;
    }
};
struct TargetHash {
    std::size_t operator()(const Target& t) const {
        quint64 h = (quint64(quint32(t.address)) << 32 | quint32(t.count)) * 0x9E3779B97F4A7C15ull;
        h ^= (quint64(quint32(t.station)) << 32 | quint32(t.area)) * 0xC2B2AE3D27D4EB4Full;
        return std::size_t(h ^ (h >> 29));
    }
};

// The settings the ledger needs, fixed while the link runs.
struct LedgerSettings {
    bool addressed = false;
    bool block = true;
    int defaultStation = 1;
    int wordsPerRequest = 29;
    int writeMode = writeModeQueued;
    bool holdBlockWrites = false;  // read before a block write
    QVector<bool> polledAreas = QVector<bool>(areaCount, false);  // areas the cyclic reads cover
};

class Ledger {
public:
    // --- called with the lock held -------------------------------------------------------

    // A new write; `refusal` set when the caller found it cannot go out. Returns its id.
    qint64 newWrite(const Target& target, const QByteArray& values, const QString& name, Refusal refusal,
                    const QString& reason);
    // A new read group of these entries (one-element targets); returns its id.
    qint64 newGroup(const QVector<Target>& entries, const QString& name, Refusal refusal, const QString& reason);

    // The driver is loaded and its settings registered: what waited for it goes to it.
    void attach(const DriverApi* api, const LedgerSettings& settings, const ComInfo* info);
    // The link stops: everything still in flight is dropped.
    void detach();

    // After ComCommunication built `frame` (inline: most frames are cyclic reads, which
    // change nothing here).
    void frameBuilt(const PendingFrame& frame) {
        const PlcVar& v = frame.sourceVar;
        if (v.accessKind == accessRead) {
            if (v.groupId != -1) groupStarted(v.groupId);
        } else {
            writeSent(v.groupId);
        }
    }
    // After DataCom: `result` is the result record, `callbacks` the group ends the driver
    // reported during the call (varId, groupId, outcome).
    struct GroupEnd {
        qint32 varId, groupId, outcome;
    };
    void resultHandled(const PlcVar& result, const QVector<GroupEnd>& callbacks);
    // True when writes or one-shot reads wait in the driver's queues.
    bool workQueued() const { return !writeQueue_.empty() || onceEntries_ > 0; }

    Report report(qint64 id) const;
    const ReportCounts& writeCounts() const { return writeCounts_; }
    const ReportCounts& groupCounts() const { return groupCounts_; }
    qint64 disagreements() const { return disagreements_; }
    // The final reports made since the last call, in order.
    QVector<Report> takeReports();
    bool hasReports() const { return !finished_.isEmpty(); }

private:
    void groupStarted(qint32 groupId);
    void writeSent(qint32 groupId);
    struct WriteRecord {
        Target target;
        QByteArray values;
        QString name;
        int outstanding = 0;    // chunks queued and not yet answered, replaced or dropped
        qint64 replacedBy = 0;  // the last write that took over one of its chunks
        qint32 lastCode = 0;
        bool droppedFull = false;
        bool sent = false;      // a frame of it went out
        bool resolved = false;
    };
    struct GroupRecord {
        QVector<Target> entries;  // sorted
        QVector<qint64> members;  // ids that share the group; the first owns it
        QString name;
        QHash<qint32, int> remaining;  // queued entries by station
        int remainingTotal = 0;
        bool started = false;     // a frame of it went out
        bool resolved = false;
        int area = -1;            // a read before a block write: its area; -1: the application's
    };
    struct QueuedWrite {
        Target target;
        qint64 id;
    };

    void submitWrite(qint64 id);
    void queueWrite(qint64 id);
    void submitGroup(qint32 key);
    void areaRead(int area);
    void readArea(int area);
    void finishWrite(qint64 id, Outcome outcome, qint32 code, DropCause cause = DropCause::None);
    void finishGroup(qint32 key, Outcome outcome, qint32 code, DropCause cause = DropCause::None);
    void finalize(Report& r, Outcome outcome);
    void noteGiveUp(const PlcVar& result);  // the give-up of `result`, as what it drops names it
    void purge(qint32 station, bool all);
    void dropHeld(int area, DropCause cause);
    int heldCount() const;
    QString describeRequest(const PlcVar& r) const;

    const DriverApi* api_ = nullptr;
    const ComInfo* info_ = nullptr;
    LedgerSettings s_;

    qint64 nextId_ = 1;
    qint64 nextSequence_ = 1;
    qint32 nextInternal_ = -2;  // group keys of the reads before block writes (-1: cyclic)
    QHash<qint64, Report> reports_;
    QHash<qint64, WriteRecord> writes_;
    QHash<qint32, GroupRecord> groups_;  // by the groupId the driver carries
    QHash<qint64, qint32> groupOfId_;
    QVector<qint64> waiting_;            // asked before the driver was there: ids in order
    QVector<QVector<qint64>> held_ = QVector<QVector<qint64>>(areaCount);  // writes waiting for a read of their area
    QVector<bool> filled_ = QVector<bool>(areaCount, false);
    QVector<qint32> areaReads_ = QVector<qint32>(areaCount, 0);  // the group reading each area, 0: none

    // The driver's write queue as the ledger follows it: its head, then behind it at most
    // one entry per target.
    std::list<QueuedWrite> writeQueue_;
    std::unordered_map<Target, std::list<QueuedWrite>::iterator, TargetHash> behindHead_;
    int onceEntries_ = 0;

    GiveUp lastGiveUp_;
    ReportCounts writeCounts_, groupCounts_;
    qint64 disagreements_ = 0;
    QVector<Report> finished_;
    bool forget_ = false;  // a group was resolved: look for what is over
};

}  // namespace kavrel

#endif
