// One link of the gateway, whatever the payloads it goes out in: its worker, the latest value
// of every tag, and the writes asked of it. The broker side (a JSON front per link, or the
// Sparkplug edge node of the whole gateway) publishes what it shows and hands it the writes.
#ifndef KAVREL_GATEWAY_GATEWAY_LINK_H
#define KAVREL_GATEWAY_GATEWAY_LINK_H

#include "config.h"
#include "link_process.h"

#include "kavrel_host.h"
#include "kavrel_values.h"

#include <QtCore/QHash>
#include <QtCore/QJsonObject>
#include <QtCore/QObject>

#include <memory>

namespace kgw {

using kbridge::LinkProcess;

// Where the result of a write goes, as its asker named it.
struct WriteOrigin {
    QByteArray topic;        // the result topic, or an MQTT 5 response topic
    QByteArray correlation;  // MQTT 5 correlation data, given back with the result
    QJsonValue id = QJsonValue(QJsonValue::Undefined);  // the asker's, when given
    int deadlineMs = -1;     // how long it may wait to go out; -1: the link's writeDeadlineMs
};

// The one result of a write: {"outcome", "code", "text"} whoever ended it (the gateway, the
// link or the controller), "reason" when it was refused or dropped, the value asked for and
// the asker's id. "code" is the driver's result code of the exchange that ended it; null when
// none did (refused, dropped, replaced).
struct WriteResult {
    int tag = -1;  // -1: the write named no tag
    WriteOrigin origin;
    QString outcome;
    QJsonObject fields;
};

// What a tag shows now. Every payload (JSON, Sparkplug) is made from this, and only this
// says whether a value is good.
struct TagView {
    bool hasValue = false;  // the controller's value has come (else `value` is null)
    kavrel::Quality quality = kavrel::Quality::Bad;
    kavrel::QualityReason reason = kavrel::QualityReason::NeverRead;
    bool good = false;      // quality Good: read well within the last passes, the link up
    qint32 status = -1;     // the result code of the last request that carried it; -1 none
    qint64 t = 0;           // the good read that gave the value, ms since the epoch; 0 never
    QJsonValue value;       // in the tag's type; null without a value
    QByteArray raw;         // the driver's bytes; empty without a value
};

class GatewayLink : public QObject {
    Q_OBJECT
public:
    struct Tag {
        TagSettings settings;
        kavrel::values::ValueType type;
        QByteArray raw;
        qint32 status = -1;
        qint64 t = 0;          // the good read that gave the value
        bool updated = false;  // an update came (with or without a value)
        bool read = false;     // the controller's value came
        bool current = false;  // an update came since the link last came up
        kavrel::Quality quality = kavrel::Quality::Bad;
        kavrel::QualityReason reason = kavrel::QualityReason::NeverRead;
    };

    // Writes by their outcome, and the workers started again.
    struct Counters {
        qint64 writesAsked = 0;
        QHash<QString, qint64> writes;  // "done", "replaced", "given up", "dropped", "refused"
        qint64 superseded = 0;          // changes merged in the worker before they came here
        qint64 workerRestarts = 0;
    };

    GatewayLink(const LinkSettings& link, const LinkProcess::Options& worker, QObject* parent = nullptr);
    ~GatewayLink() override;

    // Checks what the gateway itself needs of the tags (their data types). False with a
    // message that names the tag.
    bool init(QString* error);
    void start();
    // Ends the worker; writes it had taken end as dropped.
    void stop(int waitMs);

    const LinkSettings& settings() const { return link_; }
    const QString& name() const { return link_.name; }
    int tagCount() const { return tags_.size(); }
    const Tag& tag(int i) const { return tags_[i]; }
    TagView view(int i) const;

    // "starting", "connecting", "up", "down", "restarting", "stopped"
    const QString& state() const { return state_; }
    const QString& reason() const { return reason_; }
    bool isUp() const { return state_ == QLatin1String("up"); }

    // A write of `value` (JSON in the tag's type) to tag `i`. Its one result comes through
    // finished(), at once when it is refused. A tag has one write at a time in the worker;
    // one asked meanwhile waits here, and a later one takes its place (the earlier ends
    // "replaced"), so that a flood of writes costs the link one write a tag an exchange.
    void write(int i, const QJsonValue& value, const WriteOrigin& origin);
    // The result of a write that the broker side refuses itself (a payload it cannot read, a
    // topic of no tag): counted with the others.
    WriteResult refusal(int tag, const QString& reason, const QJsonValue& value, const WriteOrigin& origin);

    // The broker side has taken the last updates and holds `waiting` values not yet out: the
    // next updates are asked for once it holds at most half the tags.
    void taken(int waiting);

    const Counters& counters() const { return counters_; }
    int writesPending() const { return pending_.size() + held_.size(); }
    // What a stats topic and the metrics carry of the link: {"link": the worker's last
    // statistics, "state", "gateway": the writes by outcome and the worker's restarts with
    // the broker side's counters, "t": now}.
    QJsonObject statistics(const QJsonObject& brokerSide) const;

signals:
    // Tags whose value or status changed; `pass` a pass over the tags ended (with
    // "publish": "pass").
    void updated(const QVector<int>& tags, bool pass);
    void stateChanged();
    void finished(const kgw::WriteResult& result);

private:
    struct PendingWrite {
        int tag = -1;
        QJsonValue value;
        QByteArray raw;
        WriteOrigin origin;
        qint64 dueMs = 0;  // steady time by which it must go out; 0: no deadline
    };

    void values(const kbridge::ValuesLine& values);
    void report(const QJsonObject& report);
    void workerEnded(const QString& reason, int restartInMs);
    void setState(const QString& state, const QString& reason);
    void dropPending(const QString& reason);
    void send(const PendingWrite& write, const QByteArray& raw);
    WriteResult result(int tag, const QString& outcome, const QJsonValue& code, const QString& text, const QString& reason,
                       const QJsonValue& value, const WriteOrigin& origin);

    LinkSettings link_;
    std::unique_ptr<LinkProcess> worker_;
    QVector<Tag> tags_;
    bool owesMore_ = false;  // a values line was taken and not yet answered with "more"
    QHash<qint64, PendingWrite> pending_;  // in the worker, by request
    QHash<int, qint64> inWorker_;          // tag -> its request in the worker
    QHash<int, PendingWrite> held_;        // tag -> the write that waits for it
    qint64 nextRequest_ = 1;
    QString state_ = QStringLiteral("starting"), reason_;
    QJsonObject linkStatistics_;
    Counters counters_;
};

// "2026-01-31T12:00:00.250Z"
QByteArray isoTime(qint64 msSinceEpoch);

}  // namespace kgw

Q_DECLARE_METATYPE(kgw::WriteResult)

#endif
