// One link on the broker: its session (with the last will on its state topic), its worker,
// the latest value of every tag, and the writes asked for on its /set topics.
//
// Topics, under <prefix>/<link>:
//   state                    retained: {"state": "online"|"offline", "link": "up", "reason", "t"}
//   stats                    retained, every few seconds: the link's and the gateway's counters
//   <station>/<label>        retained: {"value", "raw", "status", "good", "t"}
//   <station>/<label>/set    taken: a value in the tag's type, or {"value": ..., "id": ...}
//   <station>/<label>/set/result   {"outcome", "code" or "reason", "text", "value", "raw", "id", "t"}
//
// No loss across broker outages: the latest value of every tag is kept while the broker is
// away, and all of them are published again on every connect. A value that a newer one of
// the same tag replaced before it could be published is counted ("superseded"); a write's
// result that could not be kept for the broker's return is counted ("resultsDropped").
#ifndef KAVREL_GATEWAY_GATEWAY_LINK_H
#define KAVREL_GATEWAY_GATEWAY_LINK_H

#include "config.h"
#include "link_process.h"
#include "mqtt_session.h"

#include "kavrel_values.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QQueue>
#include <QtCore/QTimer>

#include <deque>
#include <memory>

namespace kgw {

using kbridge::LinkProcess;

class GatewayLink : public QObject {
    Q_OBJECT
public:
    // Messages handed to the broker session and not yet out; beyond this, values wait here
    // (only the latest of each tag).
    static constexpr int window = 500;
    static constexpr int maxPendingWrites = 1000;
    static constexpr int maxKeptResults = 1000;
    static constexpr int maxSetPayload = 64 * 1024;

    struct Counters {
        qint64 published = 0;       // values handed to the broker
        qint64 superseded = 0;      // values replaced by a newer one before they went out
        qint64 setReceived = 0;
        qint64 setRefused = 0;      // refused by the gateway or the link
        qint64 results = 0;         // write results published
        qint64 resultsDropped = 0;  // write results lost while the broker was away
        qint64 workerRestarts = 0;
        qint64 brokerLosses = 0;
    };

    GatewayLink(const GatewayConfig& config, const LinkSettings& link, const LinkProcess::Options& worker,
                QObject* parent = nullptr);
    ~GatewayLink() override;

    // Checks what the gateway itself needs of the tags (their data types). False with a
    // message that names the tag.
    bool init(QString* error);
    void start();
    // Says on the state topic that the link stops, ends the worker and the session.
    void stop(int waitMs);

    const Counters& counters() const { return counters_; }
    const QString& name() const { return link_.name; }
    MqttSession& session() { return *session_; }

private:
    struct Tag {
        TagSettings settings;
        kavrel::values::ValueType type;
        QByteArray topic, setTopic, resultTopic;
        QByteArray raw;
        qint32 status = -1;
        qint64 t = 0;
        bool read = false;    // a value came
        bool queued = false;  // waits to be published
    };
    struct PendingWrite {
        int tag = -1;
        QJsonValue value;
        QJsonValue id = QJsonValue(QJsonValue::Undefined);  // the asker's, when given
    };
    struct Result {
        QByteArray topic, payload;
    };

    void connected();
    void message(const QByteArray& topic, const QByteArray& payload, bool retained);
    void values(const QJsonArray& updates, qint64 t, qint64 superseded, bool pass);
    void askForMore();
    void report(const QJsonObject& report);
    void workerEnded(const QString& reason, int restartInMs);
    void setState(const QString& state, const QString& reason);

    void enqueue(int tag);
    void pump();
    QByteArray valuePayload(const Tag& tag) const;
    void dropPending(const QString& reason);
    void refuse(const QByteArray& resultTopic, const QString& reason, const QJsonValue& value, const QJsonValue& id);
    void sendResult(const QByteArray& topic, const QJsonObject& result);
    void publishState();
    void publishStatistics();

    QString prefix_;
    LinkSettings link_;
    int statsIntervalMs_;
    std::unique_ptr<MqttSession> session_;
    std::unique_ptr<LinkProcess> worker_;
    QVector<Tag> tags_;
    bool owesMore_ = false;  // a values line was taken and not yet answered with "more"
    QHash<QByteArray, int> bySetTopic_;
    std::deque<int> queue_;
    bool pumping_ = false;  // pump() is on the stack
    QHash<qint64, PendingWrite> pending_;
    qint64 nextRequest_ = 1;
    QQueue<Result> results_;
    QByteArray stateTopic_, statsTopic_, setPattern_;
    QString linkState_ = QStringLiteral("starting"), linkReason_;
    QJsonObject linkStatistics_;
    QTimer statsTimer_;
    Counters counters_;
    mutable qint64 timeCacheMs_ = -1;
    mutable QByteArray timeCache_;
};

// "2026-01-31T12:00:00.250Z"
QByteArray isoTime(qint64 msSinceEpoch);

}  // namespace kgw

#endif
