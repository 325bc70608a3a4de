// One link on the broker in JSON payloads: its session (with the last will on its state
// topic), the latest value of every tag on its topic, and the writes asked on its /set topics.
//
// Topics, under <prefix>/<link>:
//   state                    retained: {"state": "online"|"offline", "link": "up", "reason", "t"}
//   stats                    retained, every few seconds: the link's and the gateway's counters
//   <station>/<label>        retained: {"value", "raw", "status", "good", "quality", "reason",
//                            "t"}; "value" and "t" null and "raw" empty until the
//                            controller's value has come; "quality" good, uncertain or bad,
//                            "reason" (not when good) never read, given up, link down,
//                            reconnecting or stale; "t" the time of the good read that gave
//                            the value
//   <station>/<label>/set    taken: a value in the tag's type, or {"value": ..., "id": ...}
//   <station>/<label>/set/result   {"outcome", "code", "text", "reason", "value", "id", "t"};
//                            with MQTT 5, a /set that names a response topic is answered
//                            there instead, with its correlation data
// With discovery, each tag also has a retained config topic under the discovery prefix.
//
// No loss across broker outages: the latest value of every tag is kept while the broker is
// away, and all of them are published again on every connect. A value that a newer one of
// the same tag replaced before it could be published is counted ("superseded"); a write's
// result that could not be kept for the broker's return is counted ("resultsDropped"); a
// message the broker library refuses (a topic it cannot carry) is logged once with its topic,
// counted ("publishFailed"), and the values behind it go on.
#ifndef KAVREL_GATEWAY_JSON_FRONT_H
#define KAVREL_GATEWAY_JSON_FRONT_H

#include "config.h"
#include "gateway_link.h"
#include "mqtt_session.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QQueue>
#include <QtCore/QSet>
#include <QtCore/QTimer>

#include <deque>
#include <memory>

namespace kgw {

class JsonFront : public QObject {
    Q_OBJECT
public:
    static constexpr int maxKeptResults = 1000;
    static constexpr int maxSetPayload = 64 * 1024;

    struct Counters {
        qint64 published = 0;       // values handed to the broker
        qint64 superseded = 0;      // values replaced by a newer one before they went out
        qint64 publishFailed = 0;   // messages the broker library refused
        qint64 setReceived = 0;
        qint64 results = 0;         // write results published
        qint64 resultsDropped = 0;  // write results lost while the broker was away
        qint64 brokerLosses = 0;
    };

    JsonFront(const GatewayConfig& config, GatewayLink* link, QObject* parent = nullptr);
    ~JsonFront() override;

    // Checks the tags' topics. False with a message that names the tag.
    bool init(QString* error);
    void start();
    // Says on the state topic that the link stops, and ends the session.
    void stop(int waitMs);

    MqttSession& session() { return *session_; }
    const Counters& counters() const { return counters_; }
    // What the stats topic carries: {"link": the worker's statistics, "gateway": counters, "t"}.
    QJsonObject statistics() const;

signals:
    // The stats topic was published (or would have been, with the broker away).
    void statisticsPublished(const QJsonObject& statistics);

private:
    struct Topics {
        QByteArray value, set, result;
        bool queued = false;     // waits to be published
        bool failed = false;     // a publish of it was refused (logged once)
        bool shownNotBad = false;  // what was last published of it was of a quality other than bad
    };
    struct Result {
        QByteArray topic, payload, correlation;
    };

    void connected();
    void message(const MqttMessage& message);
    void updated(const QVector<int>& tags, bool pass);
    void linkStateChanged();
    void finished(const WriteResult& result);

    void enqueue(int tag);
    void pump();
    QByteArray valuePayload(int tag);  // and notes whether it says good
    MqttSession::Published publish(const QByteArray& topic, const QByteArray& payload, bool retain, const QByteArray& correlation = {});
    void sendResult(const WriteResult& result);
    void publishState();
    void publishStatistics();
    void publishDiscovery();
    void dropStaleDiscovery(const QByteArray& topic, const QByteArray& payload);
    QByteArray discoveryPayload(int tag) const;

    GatewayLink* link_;
    QString prefix_;
    int statsIntervalMs_;
    QString discovery_;  // the discovery prefix; empty: none
    QString clientId_;
    std::unique_ptr<MqttSession> session_;
    QVector<Topics> topics_;
    QHash<QByteArray, int> bySetTopic_;
    std::deque<int> queue_;
    bool pumping_ = false;  // pump() is on the stack
    QQueue<Result> results_;
    bool resultsGrew_ = false;
    QByteArray stateTopic_, statsTopic_, setPattern_, discoveryPattern_, nodeId_;
    QSet<QByteArray> discoveryTopics_;
    QTimer statsTimer_;
    Counters counters_;
    mutable qint64 timeCacheMs_ = -1;
    mutable QByteArray timeCache_;
};

}  // namespace kgw

#endif
