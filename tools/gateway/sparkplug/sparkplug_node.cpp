/*
 * Publishes the tags of the links to an MQTT broker as Sparkplug B births, data and deaths, and
 * turns commands from the broker into link writes. init() must fill the device and metric tables
 * before start() opens the session, because births, data and commands are resolved through indexes
 * into them. Link signals put tags into a queue for each device, and pump() empties the queues
 * through send(), which numbers the messages. Two gates hold traffic back: a birth needs a
 * connection and an online host, and a device's data needs that device's birth. Losing the broker,
 * the link or the host clears the born flags until a new birth.
 */
#include "sparkplug_node.h"

#include "log_line.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace kgw {

namespace pb = org::eclipse::tahu::protobuf;

namespace {

// Written into the NBIRTH and compared with the metric names of an NCMD, so both directions share
// this one spelling.
const char* rebirthName = "Node Control/Rebirth";

// Milliseconds since the Unix epoch, the one clock behind the payload timestamps and the metrics
// that bring no time of their own.
quint64 nowMs() { return quint64(QDateTime::currentMSecsSinceEpoch()); }

// The payload of NBIRTH and NDEATH begins with the connection's bdSeq.
void addBdSeq(sparkplug::Payload* p, int bdSeq) {
    p->set_timestamp(nowMs());
    sparkplug::Metric* m = p->add_metrics();
    m->set_name("bdSeq");
    m->set_timestamp(nowMs());
    m->set_datatype(pb::UInt64);
    m->set_long_value(quint64(bdSeq));
}

}  // namespace

// Wires the signals but opens nothing; traffic begins with start(). The links are held as plain
// pointers and never deleted here, so they must outlive the node.
SparkplugNode::SparkplugNode(const GatewayConfig& config, const std::vector<GatewayLink*>& links, QObject* parent)
    : QObject(parent), links_(links), group_(config.groupId), node_(config.edgeNodeId), host_(config.primaryHostId) {
    const QByteArray base = ("spBv1.0/" + group_ + QLatin1Char('/')).toUtf8();
    const QByteArray node = node_.toUtf8();
    nodeBirth_ = base + "NBIRTH/" + node;
    nodeDeath_ = base + "NDEATH/" + node;
    nodeCommand_ = base + "NCMD/" + node;
    // The "+" matches exactly one topic level, so one subscription covers the node's devices.
    // Arriving messages carry the concrete topic, which message() looks up in deviceByCommand_.
    deviceCommands_ = base + "DCMD/" + node + "/+";
    session_.reset(new MqttSession(config.broker, config.broker.clientId));
    session_->subscribe(nodeCommand_);
    session_->subscribe(deviceCommands_);
    if (!host_.isEmpty()) {
        stateTopic_ = "spBv1.0/STATE/" + host_.toUtf8();
        session_->subscribe(stateTopic_);
        // The flag starts as true, which leaves the gate in canBirth() open when no host is named.
        // With a host it starts closed, and hostState() opens it.
        hostOnline_ = false;
    }
    connect(session_.get(), &MqttSession::aboutToConnect, this, &SparkplugNode::aboutToConnect);
    connect(session_.get(), &MqttSession::connected, this, &SparkplugNode::connected);
    // The connection is already gone, so no deaths are published here and only the state is reset.
    // The host counts as offline again, which makes connected() wait for a new STATE instead of
    // relying on one from the previous connection.
    connect(session_.get(), &MqttSession::disconnected, this, [this](const QString& reason) {
        ++counters_.brokerLosses;
        nodeBorn_ = false;
        for (Device& d : devices_) d.born = false;
        if (!host_.isEmpty()) hostOnline_ = false;
        logLine(QStringLiteral("sparkplug: broker: %1").arg(reason));
    });
    // A delivery can free room in the session, so queues that were held back get another try.
    connect(session_.get(), &MqttSession::delivered, this, &SparkplugNode::pump);
    connect(session_.get(), &MqttSession::message, this, &SparkplugNode::message);
    for (GatewayLink* l : links_) {
        connect(l, &GatewayLink::updated, this, [this, l](const QVector<int>& tags, bool pass) { linkUpdated(l, tags, pass); });
        connect(l, &GatewayLink::stateChanged, this, [this, l] { linkStateChanged(l); });
        connect(l, &GatewayLink::finished, this, [this, l](const WriteResult& r) { finished(l, r); });
    }
}

SparkplugNode::~SparkplugNode() = default;

// Builds devices_, metrics_ and the lookup tables in one walk over the links. A device is created
// at the first tag of its station, so it has at least one tag. On false, *error is set and the
// tables are only partly filled, so the node must not be started.
bool SparkplugNode::init(QString* error) {
    devices_.clear();
    metrics_.clear();
    const QByteArray base = ("spBv1.0/" + group_ + QLatin1Char('/')).toUtf8();
    const QByteArray node = node_.toUtf8();
    for (GatewayLink* l : links_) {
        // Local to one link: station 3 on two links gives two devices.
        QMap<int, int> byStation;  // station -> device, in the order of the stations
        for (int i = 0; i < l->tagCount(); ++i) {
            const int station = l->tag(i).settings.station;
            if (!byStation.contains(station)) {
                Device d;
                d.link = l;
                d.station = station;
                d.id = (l->name() + QLatin1Char('.') + QString::number(station)).toUtf8();
                d.birthTopic = base + "DBIRTH/" + node + '/' + d.id;
                d.dataTopic = base + "DDATA/" + node + '/' + d.id;
                d.deathTopic = base + "DDEATH/" + node + '/' + d.id;
                d.commandTopic = base + "DCMD/" + node + '/' + d.id;
                QString why;
                // The topics of a device differ only in the message type, and DBIRTH is as long as
                // the longest of them, so checking this one stands for the others.
                if (!isPublishableTopic(d.birthTopic, &why)) {
                    *error = QStringLiteral("%1: the device %2 cannot be carried in a topic: %3").arg(l->settings().path, QString::fromUtf8(d.id), why);
                    return false;
                }
                // Two links with the same name and a station in common would yield the same id,
                // and a command could not be told apart between them.
                if (deviceByCommand_.contains(d.commandTopic)) {
                    *error = QStringLiteral("%1: the device %2 is named twice").arg(l->settings().path, QString::fromUtf8(d.id));
                    return false;
                }
                // The index is taken before push_back(), so it is the place the new device is
                // about to get. Indexes are kept rather than pointers, since the vector may move
                // its elements while it grows.
                byStation.insert(station, int(devices_.size()));
                deviceByCommand_.insert(d.commandTopic, int(devices_.size()));
                devices_.push_back(d);
            }
            const int device = byStation.value(station);
            devices_[size_t(device)].tags.append(i);
            const GatewayLink::Tag& t = l->tag(i);
            MetricRef m;
            m.device = device;
            m.tag = i;
            // Aliases begin at 1 and follow the order of metrics_: the first metric has alias 1 at
            // index 0, the fifth alias 5 at index 4. deviceCommand() subtracts 1 to get back, so
            // entries must not be reordered or removed afterwards.
            m.alias = quint64(metrics_.size() + 1);
            m.type = sparkplug::dataType(t.type, t.settings.count);
            metricOf_.insert(qMakePair(l, i), int(metrics_.size()));
            metricByName_.insert(devices_[size_t(device)].id + '/' + t.settings.label.toUtf8(), int(metrics_.size()));
            metrics_.push_back(m);
        }
    }
    return true;
}

// init() must have succeeded first, because a connection may lead straight to birth(), which walks
// devices_.
void SparkplugNode::start() { session_->open(); }

void SparkplugNode::stop(int waitMs) {
    // A clean end: every device and the node say so, then the session ends without its will.
    for (size_t d = 0; d < devices_.size(); ++d) deviceDeath(int(d));
    nodeDeath();
    session_->close(waitMs);
}

QJsonObject SparkplugNode::statistics() const {
    return QJsonObject{{QStringLiteral("messages"), counters_.messages},   {QStringLiteral("values"), counters_.values},
                       {QStringLiteral("births"), counters_.births},       {QStringLiteral("rebirths"), counters_.rebirths},
                       {QStringLiteral("commands"), counters_.commands},   {QStringLiteral("badInput"), counters_.badInput},
                       {QStringLiteral("publishFailed"), counters_.publishFailed},
                       {QStringLiteral("bdSeq"), bdSeq_},                  {QStringLiteral("seq"), seq_},
                       {QStringLiteral("brokerConnected"), session_->isConnected()},
                       {QStringLiteral("brokerConnects"), session_->connects()},
                       {QStringLiteral("brokerLosses"), counters_.brokerLosses}};
}

// ---------------------------------------------------------------------------------------
// Births and deaths

// Every connection has a bdSeq of its own, one more than the last: the will registered with
// it carries the number, and so does the NBIRTH of that connection.
void SparkplugNode::aboutToConnect() {
    // From the initial -1 the first connection gets 0; after 255 the next one is 0 again.
    bdSeq_ = (bdSeq_ + 1) % 256;
    sparkplug::Payload death;
    addBdSeq(&death, bdSeq_);
    std::string bytes;
    death.SerializeToString(&bytes);
    // MQTT hands the will over in the connect request, so it has to be set before the connection
    // is made. birth() later uses the same bdSeq_, which lets a host match a death to its birth.
    session_->setWill(nodeDeath_, QByteArray::fromStdString(bytes), false);
}

// With a named host the births normally start from hostState() instead, once its STATE has arrived
// on this connection.
void SparkplugNode::connected() {
    logLine(QStringLiteral("sparkplug: broker: connected as edge node %1/%2, bdSeq %3").arg(group_, node_).arg(bdSeq_));
    if (canBirth()) birth();
    else logLine(QStringLiteral("sparkplug: births wait until the primary host %1 is online").arg(host_));
}

bool SparkplugNode::canBirth() const { return session_->isConnected() && hostOnline_; }

// Serializes and publishes one payload. True means the session reported it as sent; on false the
// callers keep their queues or leave the birth undone. Only a refusal is counted and logged, other
// unsent results just return false.
bool SparkplugNode::send(const QByteArray& topic, sparkplug::Payload* payload, bool withSeq) {
    if (withSeq) payload->set_seq(quint64(seq_));
    std::string bytes;
    payload->SerializeToString(&bytes);
    const MqttSession::Published p = session_->publish(topic, QByteArray::fromStdString(bytes), false);
    if (p == MqttSession::Published::Refused) {
        ++counters_.publishFailed;
        logLine(QStringLiteral("sparkplug: cannot publish %1: %2").arg(QString::fromUtf8(topic), session_->refusal()));
    }
    if (p != MqttSession::Published::Sent) return false;
    // The number advances only after a successful send, so a failed message leaves no gap: if 7
    // could not be sent, the next message carries 7 again. After 255 comes 0.
    if (withSeq) seq_ = (seq_ + 1) % 256;
    ++counters_.messages;
    counters_.values += payload->metrics_size();
    return true;
}

void SparkplugNode::birth() {
    // The NBIRTH must carry seq 0, so the count restarts here and the first DBIRTH that follows
    // gets 1.
    seq_ = 0;
    sparkplug::Payload p;
    addBdSeq(&p, bdSeq_);
    sparkplug::Metric* rebirth = p.add_metrics();
    rebirth->set_name(rebirthName);
    rebirth->set_timestamp(nowMs());
    rebirth->set_datatype(pb::Boolean);
    rebirth->set_boolean_value(false);
    // Without an NBIRTH no device may be born, so the devices are left alone when it fails.
    if (!send(nodeBirth_, &p, true)) return;
    ++counters_.births;
    nodeBorn_ = true;
    for (size_t d = 0; d < devices_.size(); ++d) {
        Device& dev = devices_[d];
        // Also reached on a rebirth, when devices are already born: each has to announce itself
        // again after the new NBIRTH. Its queue can go, because the DBIRTH carries the value of
        // every tag.
        dev.born = false;
        dev.queued.clear();
        dev.isQueued.clear();
        if (dev.link->isUp() && allRead(dev)) deviceBirth(int(d));
        else if (dev.link->isUp()) dev.wantsBirth = true;
    }
}

// Takes the value from the link at the moment of the call, not from the time the tag was queued.
// Name and "writable" go out only with a birth; in data the alias alone identifies the metric, so
// a host needs the DBIRTH to read it.
void SparkplugNode::addMetric(sparkplug::Payload* payload, const MetricRef& ref, bool birth) const {
    const Device& d = devices_[size_t(ref.device)];
    const GatewayLink::Tag& t = d.link->tag(ref.tag);
    const TagView v = d.link->view(ref.tag);
    sparkplug::Metric* m = payload->add_metrics();
    if (birth) m->set_name(t.settings.label.toStdString());
    m->set_alias(ref.alias);
    // A tag without a time of its own is stamped with the present one.
    m->set_timestamp(v.t > 0 ? quint64(v.t) : nowMs());
    m->set_datatype(quint32(ref.type));
    sparkplug::setValue(m, ref.type, v.value);
    auto* props = m->mutable_properties();
    if (birth) {
        // Three conditions must hold together: the link permits writes, the tag is marked
        // writable, and its area is 1 or between 10 and 17.
        const bool writable = d.link->settings().writes && t.settings.writable && (t.settings.area == 1 || (t.settings.area >= 10 && t.settings.area <= 17));
        props->add_keys("writable");
        auto* w = props->add_values();
        w->set_type(pb::Boolean);
        w->set_boolean_value(writable);
    }
    // The value's quality in the codes of OPC: 192 good, 64 uncertain, 0 bad.
    props->add_keys("Quality");
    auto* q = props->add_values();
    q->set_type(pb::Int32);
    q->set_int_value(v.quality == kavrel::Quality::Good ? 192 : v.quality == kavrel::Quality::Uncertain ? 64 : 0);
}

bool SparkplugNode::allRead(const Device& d) const {
    for (int tag : d.tags)
        if (!d.link->tag(tag).current) return false;
    return true;
}

// Announces the device with all its tags in one message. The wish is cleared before the gates are
// checked; if the node is not born yet, birth() looks at every device again and restores what is
// needed.
void SparkplugNode::deviceBirth(int device) {
    Device& d = devices_[size_t(device)];
    d.wantsBirth = false;
    if (!nodeBorn_ || !canBirth()) return;
    sparkplug::Payload p;
    p.set_timestamp(nowMs());
    for (int tag : d.tags) addMetric(&p, metrics_[size_t(metricOf_.value(qMakePair(d.link, tag)))], true);
    if (!send(d.birthTopic, &p, true)) return;
    d.born = true;
    // The birth has just carried these values, so a DDATA for them would only repeat it.
    d.queued.clear();
    d.isQueued.clear();
}

// Does nothing for a device that is not born, so stop(), a link drop and a host going offline can
// each call it without sending a second DDEATH.
void SparkplugNode::deviceDeath(int device) {
    Device& d = devices_[size_t(device)];
    if (!d.born) return;
    d.born = false;
    d.queued.clear();
    d.isQueued.clear();
    sparkplug::Payload p;
    p.set_timestamp(nowMs());
    send(d.deathTopic, &p, true);
}

// Carries the bdSeq of the current connection, like the will, and goes out without a seq. Callers
// send the device deaths first.
void SparkplugNode::nodeDeath() {
    if (!nodeBorn_) return;
    nodeBorn_ = false;
    sparkplug::Payload p;
    addBdSeq(&p, bdSeq_);
    send(nodeDeath_, &p, false);
}

// ---------------------------------------------------------------------------------------
// Data

void SparkplugNode::linkUpdated(GatewayLink* link, const QVector<int>& tags, bool pass) {
    const bool everyPass = link->settings().publish == LinkSettings::Publish::EveryPass;
    for (size_t d = 0; d < devices_.size(); ++d) {
        Device& dev = devices_[d];
        if (dev.link != link) continue;
        // The device is born once the link is up and every tag of it has been read since (its
        // value, or the failure of its read, has come).
        if (dev.wantsBirth && link->isUp()) {
            if (allRead(dev)) deviceBirth(int(d));
            // Nothing is queued in either case: a device born just now has sent every value, and
            // one still waiting will do so in its birth.
            continue;
        }
        if (!dev.born) continue;
        // The set beside the list keeps a tag from being queued twice while the list keeps the
        // order. A tag that changes three times before the next pump is sent once, with the value
        // it has then.
        auto queue = [&dev](int tag) {
            if (dev.isQueued.contains(tag)) return;
            dev.isQueued.insert(tag);
            dev.queued.append(tag);
        };
        // With EveryPass a completed pass sends all the device's tags, changed or not. Otherwise
        // only the reported ones count, and as they may belong to several stations of the link,
        // they are filtered by station.
        if (pass && everyPass) {
            for (int tag : dev.tags) queue(tag);
        } else {
            for (int tag : tags)
                if (link->tag(tag).settings.station == dev.station) queue(tag);
        }
    }
    pump();
}

// Sends at most one DDATA for each device, holding all its queued tags, as long as the session has
// room.
void SparkplugNode::pump() {
    // A nested call, for instance from a signal raised during publishing, would change the queues
    // the outer loop is walking, so it returns at once.
    if (pumping_) return;
    pumping_ = true;
    int waiting = 0;
    int room = session_->room();
    for (Device& d : devices_) {
        if (d.queued.isEmpty()) continue;
        // Values queued for an unborn device are dropped, not kept: its next DBIRTH brings them
        // all.
        if (!d.born || !session_->isConnected()) {
            d.queued.clear();
            d.isQueued.clear();
            continue;
        }
        // The queue stays as it is and is counted, to be tried at the next update or delivery.
        if (room <= 0) {
            waiting += d.queued.size();
            continue;
        }
        sparkplug::Payload p;
        p.set_timestamp(nowMs());
        for (int tag : d.queued) addMetric(&p, metrics_[size_t(metricOf_.value(qMakePair(d.link, tag)))], false);
        if (!send(d.dataTopic, &p, true)) {
            waiting += d.queued.size();
            continue;
        }
        --room;
        d.queued.clear();
        d.isQueued.clear();
    }
    session_->flush();
    pumping_ = false;
    // Each link is told the total over all devices, not just its own share. The guard is released
    // before this, so a call back into pump() from here would run normally.
    for (GatewayLink* l : links_) l->taken(waiting);
}

void SparkplugNode::linkStateChanged(GatewayLink* link) {
    for (size_t d = 0; d < devices_.size(); ++d) {
        Device& dev = devices_[d];
        if (dev.link != link) continue;
        if (link->isUp()) {
            // A device still born needs no second birth, so a repeated "up" changes nothing.
            if (!dev.born) dev.wantsBirth = true;
        } else {
            // The host marks every metric of the device stale.
            dev.wantsBirth = false;
            deviceDeath(int(d));
        }
    }
}

// Queues the written tag even if its value did not change, so a host sees what stands after a
// failed write as well.
void SparkplugNode::finished(GatewayLink* link, const WriteResult& r) {
    // A negative index names no tag, and link->tag() below needs a real one.
    if (r.tag < 0) return;
    const QString label = link->tag(r.tag).settings.label;
    logLine(QStringLiteral("link %1: DCMD write of %2: %3").arg(link->name(), label, r.fields.value(QLatin1String("text")).toString()));
    // The outcome shows in the metric's next DDATA: its value as it stands.
    const int metric = metricOf_.value(qMakePair(link, r.tag), -1);
    if (metric < 0) return;
    Device& d = devices_[size_t(metrics_[size_t(metric)].device)];
    if (d.born && !d.isQueued.contains(r.tag)) {
        d.isQueued.insert(r.tag);
        d.queued.append(r.tag);
    }
    pump();
}

// ---------------------------------------------------------------------------------------
// Commands and the primary host

void SparkplugNode::bad(const QString& kind, const QString& what) {
    ++counters_.badInput;
    // Each kind of fault is told once; past a few dozen kinds, none is.
    if (told_.contains(kind) || told_.size() >= 64) return;
    told_.insert(kind);
    logLine(QStringLiteral("sparkplug: %1 (further ones of this kind are only counted)").arg(what));
}

void SparkplugNode::message(const MqttMessage& m) {
    // Checked before the retained test below, so a STATE kept by the broker is accepted; it tells
    // a newly connected node how the host stands.
    if (!stateTopic_.isEmpty() && m.topic == stateTopic_) return hostState(m.payload);
    const bool node = m.topic == nodeCommand_;
    const int device = deviceByCommand_.value(m.topic, -1);
    if (!node && device < 0) return bad(QStringLiteral("topic"), QStringLiteral("a command on %1 names no device of this node").arg(QString::fromUtf8(m.topic)));
    // A command kept by the broker would be carried out again on every connect.
    if (m.retained) return bad(QStringLiteral("retained"), QStringLiteral("a retained command on %1 is not taken").arg(QString::fromUtf8(m.topic)));
    sparkplug::Payload p;
    // The size is tested first, so an oversized payload is never parsed.
    if (m.payload.size() > maxCommandPayload || !p.ParseFromArray(m.payload.constData(), m.payload.size()))
        return bad(QStringLiteral("payload"), QStringLiteral("a command on %1 is no Sparkplug B payload (%2 bytes)").arg(QString::fromUtf8(m.topic)).arg(m.payload.size()));
    ++counters_.commands;
    if (node) nodeCommand(p);
    else deviceCommand(device, p);
}

void SparkplugNode::nodeCommand(const sparkplug::Payload& p) {
    // Several rebirth metrics in one NCMD still lead to a single birth, and an unknown metric
    // beside them is reported without blocking it.
    bool rebirth = false;
    for (const sparkplug::Metric& m : p.metrics()) {
        if (m.name() == rebirthName && m.has_boolean_value()) rebirth = rebirth || m.boolean_value();
        else bad(QStringLiteral("ncmd metric"), QStringLiteral("an NCMD names no metric of the node ('%1')").arg(QString::fromStdString(m.name())));
    }
    if (!rebirth) return;
    ++counters_.rebirths;
    logLine(QStringLiteral("sparkplug: rebirth asked for"));
    // While the host is offline the request is counted and logged, but the births wait for the
    // host.
    if (canBirth()) birth();
}

// Handles each metric on its own: a bad one is reported and skipped, and the others are still
// written.
void SparkplugNode::deviceCommand(int device, const sparkplug::Payload& p) {
    const Device& d = devices_[size_t(device)];
    for (const sparkplug::Metric& m : p.metrics()) {
        int index = -1;
        if (m.has_alias()) {
            // The lower bound keeps the unsigned alias - 1 from wrapping at 0. The device must
            // match too, so an alias of another device is refused. Once an alias is present the
            // name is not tried.
            if (m.alias() >= 1 && m.alias() <= metrics_.size() && metrics_[size_t(m.alias() - 1)].device == device) index = int(m.alias() - 1);
        } else if (m.has_name()) {
            index = metricByName_.value(d.id + '/' + QByteArray::fromStdString(m.name()), -1);
        }
        if (index < 0) {
            bad(QStringLiteral("dcmd metric"), QStringLiteral("a DCMD to %1 names no metric of it (alias %2, name '%3')")
                                                   .arg(QString::fromUtf8(d.id))
                                                   .arg(m.alias())
                                                   .arg(QString::fromStdString(m.name())));
            continue;
        }
        const MetricRef& ref = metrics_[size_t(index)];
        QJsonValue value;
        QString why;
        if (!sparkplug::valueOf(m, ref.type, &value, &why)) {
            bad(QStringLiteral("dcmd value: ") + why, QStringLiteral("a DCMD to %1 for %2: %3")
                                                  .arg(QString::fromUtf8(d.id), d.link->tag(ref.tag).settings.label, why));
            continue;
        }
        d.link->write(ref.tag, value, WriteOrigin());
    }
}

// The primary host's STATE: {"online": true|false, "timestamp": ms}.
void SparkplugNode::hostState(const QByteArray& payload) {
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &parse);
    const QJsonValue online = doc.object().value(QLatin1String("online"));
    if (parse.error != QJsonParseError::NoError || !online.isBool())
        return bad(QStringLiteral("state"), QStringLiteral("the STATE of %1 is no JSON object with \"online\": %2")
                                                .arg(host_, QString::fromUtf8(payload.left(64))));
    // A missing or non-numeric timestamp becomes -1.
    const qint64 since = qint64(doc.object().value(QLatin1String("timestamp")).toDouble(-1));
    if (online.toBool()) {
        // A repeated STATE with the same timestamp changes nothing. A new timestamp means the host
        // has started a new session, and it gets all births again even if no offline was seen in
        // between.
        const bool back = !hostOnline_ || since != hostSince_;
        hostOnline_ = true;
        hostSince_ = since;
        if (!back) return;
        logLine(QStringLiteral("sparkplug: the primary host %1 is online").arg(host_));
        if (canBirth()) birth();
        return;
    }
    if (!hostOnline_) return;
    hostOnline_ = false;
    // The node dies with a last word and connects again; its births wait for the host.
    logLine(QStringLiteral("sparkplug: the primary host %1 is offline: the node dies and connects again").arg(host_));
    // The deaths must go out before reconnect(), while the old session can still carry them.
    for (size_t d = 0; d < devices_.size(); ++d) deviceDeath(int(d));
    nodeDeath();
    session_->reconnect();
}

}  // namespace kgw
