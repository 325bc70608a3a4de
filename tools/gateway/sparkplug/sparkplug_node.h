// The gateway as a Sparkplug B edge node: one broker session for all links, each station of a
// link a device ("<link>.<station>"), and every tag a metric with an alias of its own.
//
//   spBv1.0/<group>/NDEATH/<node>            the will: bdSeq of the connection it was set for
//   spBv1.0/<group>/NBIRTH/<node>            bdSeq (the same), seq 0, Node Control/Rebirth
//   spBv1.0/<group>/DBIRTH/<node>/<device>   every metric: name, alias, data type, value (or
//                                            null before the controller's value came), time,
//                                            and its properties ("writable")
//   spBv1.0/<group>/DDATA/<node>/<device>    the metrics that changed, by alias
//   spBv1.0/<group>/DDEATH/<node>/<device>   the link went down (DBIRTH again once it is back)
//   spBv1.0/<group>/NCMD/<node>              Node Control/Rebirth: every birth again
//   spBv1.0/<group>/DCMD/<node>/<device>     writes, by alias or name, through the gateway's
//                                            write path; each outcome is logged, counted, and
//                                            shows in the metric's next DDATA
//   spBv1.0/STATE/<primary host>             followed when a primary host is named: births
//                                            wait until it is online; when it goes offline
//                                            the node dies and connects again, and a new
//                                            online (a later timestamp) brings every birth
// seq runs from 0 to 255 over every message but NDEATH. A command that cannot be read (no
// Sparkplug payload, an unknown alias or metric, a wrong data type, a STATE that is no JSON)
// is logged once for each kind of fault, counted, and nothing reaches a controller.
#ifndef KAVREL_GATEWAY_SPARKPLUG_NODE_H
#define KAVREL_GATEWAY_SPARKPLUG_NODE_H

#include "config.h"
#include "gateway_link.h"
#include "mqtt_session.h"
#include "sparkplug_payload.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QTimer>

#include <memory>
#include <vector>

namespace kgw {

class SparkplugNode : public QObject {
    Q_OBJECT
public:
    static constexpr int maxCommandPayload = 1024 * 1024;

    struct Counters {
        qint64 messages = 0;      // NBIRTH, DBIRTH, DDATA, DDEATH published
        qint64 values = 0;        // metrics in DBIRTH and DDATA
        qint64 births = 0;        // NBIRTH
        qint64 rebirths = 0;      // asked by NCMD
        qint64 commands = 0;      // NCMD and DCMD taken
        qint64 badInput = 0;      // commands and STATE payloads that could not be read
        qint64 publishFailed = 0;
        qint64 brokerLosses = 0;
    };

    SparkplugNode(const GatewayConfig& config, const std::vector<GatewayLink*>& links, QObject* parent = nullptr);
    ~SparkplugNode() override;

    // Checks the devices' topics. False with a message that names the link.
    bool init(QString* error);
    void start();
    // The links have stopped: their devices' deaths, then the node's, and the session ends.
    void stop(int waitMs);

    MqttSession& session() { return *session_; }
    const Counters& counters() const { return counters_; }
    int bdSeq() const { return bdSeq_; }
    // The node's counters for the statistics of the gateway.
    QJsonObject statistics() const;

private:
    struct Device {
        GatewayLink* link = nullptr;
        int station = 0;
        QByteArray id, birthTopic, dataTopic, deathTopic, commandTopic;
        QVector<int> tags;     // indexes into the link's tags
        QVector<int> queued;   // tags that wait for a DDATA
        QSet<int> isQueued;
        bool born = false;
        bool wantsBirth = false;  // its link is up: born once every tag has been read
    };
    struct MetricRef {
        int device = -1;
        int tag = -1;
        quint64 alias = 0;
        sparkplug::DataType type = sparkplug::DataType();
    };

    void aboutToConnect();
    void connected();
    void message(const MqttMessage& message);
    void linkUpdated(GatewayLink* link, const QVector<int>& tags, bool pass);
    void linkStateChanged(GatewayLink* link);
    void finished(GatewayLink* link, const WriteResult& result);

    void birth();
    void deviceBirth(int device);
    void deviceDeath(int device);
    void nodeDeath();
    void pump();
    void addMetric(sparkplug::Payload* payload, const MetricRef& ref, bool birth) const;
    bool send(const QByteArray& topic, sparkplug::Payload* payload, bool withSeq);
    void nodeCommand(const sparkplug::Payload& payload);
    void deviceCommand(int device, const sparkplug::Payload& payload);
    void hostState(const QByteArray& payload);
    void bad(const QString& kind, const QString& what);
    bool canBirth() const;
    bool allRead(const Device& device) const;

    std::vector<GatewayLink*> links_;
    QString group_, node_, host_;
    QByteArray nodeBirth_, nodeDeath_, nodeCommand_, deviceCommands_, stateTopic_;
    std::unique_ptr<MqttSession> session_;
    std::vector<Device> devices_;
    QHash<QByteArray, int> deviceByCommand_;
    std::vector<MetricRef> metrics_;                 // by alias - 1
    QHash<QPair<GatewayLink*, int>, int> metricOf_;  // (link, tag) -> index into metrics_
    QHash<QByteArray, int> metricByName_;            // "<device>/<label>" -> index (a DCMD by name)
    int bdSeq_ = -1;  // of the connection made last
    int seq_ = 0;     // of the next message
    bool nodeBorn_ = false;
    bool hostOnline_ = true;
    qint64 hostSince_ = -1;  // the timestamp of the STATE online the births answered
    bool pumping_ = false;
    QSet<QString> told_;  // kinds of bad input logged already
    Counters counters_;
};

}  // namespace kgw

#endif
