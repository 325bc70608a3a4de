#include "gateway_link.h"

#include "json_text.h"

#include "KAVREL_LINK.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <cstdio>

namespace kgw {

namespace {

void say(const QString& link, const QString& what) {
    std::fprintf(stderr, "kavrel-gateway: link %s: %s\n", qPrintable(link), qPrintable(what));
    std::fflush(stderr);
}

QByteArray compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

}  // namespace

QByteArray isoTime(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toLatin1();
}

GatewayLink::GatewayLink(const GatewayConfig& config, const LinkSettings& link, const LinkProcess::Options& worker, QObject* parent)
    : QObject(parent), prefix_(config.prefix), link_(link), statsIntervalMs_(config.statsIntervalSeconds * 1000) {
    const QByteArray base = (prefix_ + QLatin1Char('/') + link_.name).toUtf8();
    stateTopic_ = base + "/state";
    statsTopic_ = base + "/stats";
    setPattern_ = base + "/+/+/set";
    session_.reset(new MqttSession(config.broker, config.broker.clientId + QLatin1Char('/') + link_.name));
    session_->setWill(stateTopic_, compact({{QStringLiteral("state"), QStringLiteral("offline")},
                                            {QStringLiteral("link"), QStringLiteral("unknown")},
                                            {QStringLiteral("reason"), QStringLiteral("the gateway lost its broker connection")}}));
    session_->subscribe(setPattern_);
    connect(session_.get(), &MqttSession::connected, this, &GatewayLink::connected);
    connect(session_.get(), &MqttSession::disconnected, this, [this](const QString& reason) {
        ++counters_.brokerLosses;
        say(link_.name, QStringLiteral("broker: %1").arg(reason));
    });
    connect(session_.get(), &MqttSession::delivered, this, &GatewayLink::pump);
    connect(session_.get(), &MqttSession::message, this, &GatewayLink::message);

    worker_.reset(new LinkProcess(link_, worker));
    connect(worker_.get(), &LinkProcess::state, this, &GatewayLink::setState);
    connect(worker_.get(), &LinkProcess::values, this, &GatewayLink::values);
    connect(worker_.get(), &LinkProcess::report, this, &GatewayLink::report);
    connect(worker_.get(), &LinkProcess::statistics, this, [this](const QJsonObject& s) { linkStatistics_ = s; });
    connect(worker_.get(), &LinkProcess::ended, this, &GatewayLink::workerEnded);

    connect(&statsTimer_, &QTimer::timeout, this, &GatewayLink::publishStatistics);
}

GatewayLink::~GatewayLink() = default;

bool GatewayLink::init(QString* error) {
    tags_.clear();
    bySetTopic_.clear();
    for (int i = 0; i < link_.tags.size(); ++i) {
        const TagSettings& s = link_.tags[i];
        Tag t;
        t.settings = s;
        QString why;
        if (!kavrel::values::tagType(s.type, s.area == 0 || s.area == 1, s.count, &t.type, &why)) {
            *error = s.line > 0 ? QStringLiteral("line %1 (%2): %3").arg(s.line).arg(s.label, why)
                                : QStringLiteral("tags[%1].type: %2").arg(i).arg(why);
            return false;
        }
        t.topic = (prefix_ + QLatin1Char('/') + link_.name + QLatin1Char('/') + QString::number(s.station) + QLatin1Char('/') + s.label).toUtf8();
        t.setTopic = t.topic + "/set";
        t.resultTopic = t.setTopic + "/result";
        if (bySetTopic_.contains(t.setTopic)) {
            *error = QStringLiteral("two tags of station %1 are labelled '%2'").arg(s.station).arg(s.label);
            return false;
        }
        bySetTopic_.insert(t.setTopic, i);
        tags_.append(t);
    }
    return true;
}

void GatewayLink::start() {
    session_->open();
    worker_->start();
    statsTimer_.start(statsIntervalMs_);
}

void GatewayLink::stop(int waitMs) {
    statsTimer_.stop();
    worker_->stop(waitMs);
    dropPending(QStringLiteral("the gateway stopped before the write was reported; it may or may not have reached the controller"));
    linkState_ = QStringLiteral("stopped");
    linkReason_ = QStringLiteral("the gateway was stopped");
    publishState();
    session_->close(waitMs);
}

// ---------------------------------------------------------------------------------------
// The broker

void GatewayLink::connected() {
    say(link_.name, QStringLiteral("broker: connected"));
    publishState();
    // The broker may have lost the retained values, and some changes came while it was
    // away: everything current goes out again.
    for (int i = 0; i < tags_.size(); ++i)
        if (tags_[i].read) enqueue(i);
    while (!results_.isEmpty() && session_->isConnected()) {
        const Result r = results_.head();
        if (!session_->publish(r.topic, r.payload, false)) break;
        results_.dequeue();
        ++counters_.results;
    }
    publishStatistics();
    pump();
}

void GatewayLink::enqueue(int i) {
    Tag& t = tags_[i];
    if (t.queued) return;
    t.queued = true;
    queue_.push_back(i);
}

void GatewayLink::pump() {
    // publish() may send packets queued before it, and their delivery calls pump() again
    // (at QoS 0 from inside that publish()): the inner call only leaves the queue to this
    // one, whose loop sees the room that the delivery made.
    if (pumping_) return;
    pumping_ = true;
    const bool burst = queue_.size() > 1 && session_->isConnected();
    if (burst) session_->setCorked(true);
    while (!queue_.empty() && session_->isConnected() && session_->inFlight() < window) {
        Tag& t = tags_[queue_.front()];
        if (!session_->publish(t.topic, valuePayload(t), true)) break;
        t.queued = false;
        queue_.pop_front();
        ++counters_.published;
    }
    if (burst) session_->setCorked(false);
    pumping_ = false;
    askForMore();
}

QByteArray GatewayLink::valuePayload(const Tag& t) const {
    if (t.t != timeCacheMs_) {
        timeCacheMs_ = t.t;
        timeCache_ = isoTime(t.t);
    }
    QByteArray p;
    p.reserve(96 + t.raw.size() * 3);
    p += "{\"value\":";
    appendJson(&p, kavrel::values::toJson(t.type, t.settings.count, t.raw));
    p += ",\"raw\":\"";
    p += t.raw.toHex();
    p += "\",\"status\":";
    appendNumber(&p, t.status);
    p += kavrel::isGoodResult(t.status) ? ",\"good\":true" : ",\"good\":false";
    p += ",\"t\":\"";
    p += timeCache_;
    p += "\"}";
    return p;
}

void GatewayLink::publishState() {
    const bool online = linkState_ == QLatin1String("up");
    QJsonObject s{{QStringLiteral("state"), online ? QStringLiteral("online") : QStringLiteral("offline")},
                  {QStringLiteral("link"), linkState_},
                  {QStringLiteral("t"), QString::fromLatin1(isoTime(QDateTime::currentMSecsSinceEpoch()))}};
    if (!linkReason_.isEmpty()) s[QStringLiteral("reason")] = linkReason_;
    session_->publish(stateTopic_, compact(s), true);
}

void GatewayLink::publishStatistics() {
    if (!session_->isConnected()) return;
    const QJsonObject gateway{
        {QStringLiteral("published"), counters_.published},
        {QStringLiteral("superseded"), counters_.superseded},
        {QStringLiteral("waiting"), qint64(queue_.size())},
        {QStringLiteral("setReceived"), counters_.setReceived},
        {QStringLiteral("setRefused"), counters_.setRefused},
        {QStringLiteral("results"), counters_.results},
        {QStringLiteral("resultsDropped"), counters_.resultsDropped},
        {QStringLiteral("writesPending"), pending_.size()},
        {QStringLiteral("workerRestarts"), counters_.workerRestarts},
        {QStringLiteral("brokerConnects"), session_->connects()},
        {QStringLiteral("brokerLosses"), counters_.brokerLosses},
    };
    session_->publish(statsTopic_,
                      compact({{QStringLiteral("link"), linkStatistics_.isEmpty() ? QJsonValue() : QJsonValue(linkStatistics_)},
                               {QStringLiteral("gateway"), gateway},
                               {QStringLiteral("t"), QString::fromLatin1(isoTime(QDateTime::currentMSecsSinceEpoch()))}}),
                      true);
}

// ---------------------------------------------------------------------------------------
// The worker

void GatewayLink::setState(const QString& state, const QString& reason) {
    if (state != linkState_ || reason != linkReason_) say(link_.name, reason.isEmpty() ? state : state + QStringLiteral(": ") + reason);
    linkState_ = state;
    linkReason_ = reason;
    publishState();
}

void GatewayLink::values(const QJsonArray& updates, qint64 t, qint64 superseded, bool pass) {
    const bool onChange = link_.publish == LinkSettings::Publish::OnChange;
    counters_.superseded += superseded;
    for (const QJsonValue& v : updates) {
        const QJsonArray u = v.toArray();
        const int i = u.at(0).toInt(-1);
        if (i < 0 || i >= tags_.size()) continue;
        Tag& tag = tags_[i];
        if (tag.queued) ++counters_.superseded;
        tag.raw = QByteArray::fromHex(u.at(1).toString().toLatin1());
        tag.status = u.at(2).toInt();
        tag.t = t;
        tag.read = true;
        if (onChange) enqueue(i);
    }
    if (pass) {
        for (int i = 0; i < tags_.size(); ++i) {
            Tag& tag = tags_[i];
            if (!tag.read) continue;
            if (tag.queued) ++counters_.superseded;
            tag.t = t;
            enqueue(i);
        }
    }
    owesMore_ = true;
    pump();
}

// The next values come when those waiting here are fewer than half the tags: while the
// broker is slow or away, changes are merged in the worker, and the gateway spends no time
// on values that a newer one replaces before it could go out.
void GatewayLink::askForMore() {
    if (owesMore_ && int(queue_.size()) <= tags_.size() / 2) {
        owesMore_ = false;
        worker_->more();
    }
}

void GatewayLink::workerEnded(const QString& reason, int restartInMs) {
    ++counters_.workerRestarts;
    owesMore_ = false;  // the next worker starts with credit
    dropPending(QStringLiteral("the link worker ended before the write was reported; it may or may not have reached the controller"));
    setState(QStringLiteral("restarting"), QStringLiteral("%1; starting it again in %2 s").arg(reason).arg(restartInMs / 1000.0));
}

// ---------------------------------------------------------------------------------------
// Writes

void GatewayLink::message(const QByteArray& topic, const QByteArray& payload, bool retained) {
    const int i = bySetTopic_.value(topic, -1);
    ++counters_.setReceived;
    if (i < 0) {
        // Matches the pattern but names no tag of this link.
        return refuse(topic + "/result", QStringLiteral("no tag at %1").arg(QString::fromUtf8(topic)), QJsonValue(), QJsonValue(QJsonValue::Undefined));
    }
    const Tag& t = tags_[i];
    // A write kept by the broker would be written again on every connect of the gateway.
    if (retained)
        return refuse(t.resultTopic, QStringLiteral("a retained write is not taken (it would be written again on every reconnect)"), QJsonValue(),
                      QJsonValue(QJsonValue::Undefined));
    if (payload.size() > maxSetPayload)
        return refuse(t.resultTopic, QStringLiteral("the payload is larger than %1 bytes").arg(maxSetPayload), QJsonValue(), QJsonValue(QJsonValue::Undefined));

    // The payload is one JSON value, or an object {"value": v, "id": any} whose id comes
    // back with the result. Qt parses whole documents only: the value goes inside a list.
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson("[" + payload + "\n]", &parse);
    if (parse.error != QJsonParseError::NoError || doc.array().size() != 1) {
        const QString why = parse.error != QJsonParseError::NoError
                                ? QStringLiteral("%1 at byte %2").arg(parse.errorString()).arg(qMax(0, parse.offset - 1))
                                : QStringLiteral("%1 values where one is expected").arg(doc.array().size());
        return refuse(t.resultTopic, QStringLiteral("the payload is no JSON value: %1").arg(why), QJsonValue(), QJsonValue(QJsonValue::Undefined));
    }
    QJsonValue value = doc.array().at(0), id(QJsonValue::Undefined);
    if (value.isObject()) {
        const QJsonObject o = value.toObject();
        if (!o.contains(QLatin1String("value")))
            return refuse(t.resultTopic, QStringLiteral("an object payload needs a \"value\""), QJsonValue(), o.value(QLatin1String("id")));
        value = o.value(QLatin1String("value"));
        id = o.value(QLatin1String("id"));
    }
    if (!link_.writes) return refuse(t.resultTopic, QStringLiteral("the link '%1' takes no writes").arg(link_.name), value, id);
    if (!t.settings.writable) return refuse(t.resultTopic, QStringLiteral("the tag '%1' is not writable").arg(t.settings.label), value, id);
    QByteArray raw;
    QString why;
    if (!kavrel::values::fromJson(t.type, t.settings.count, value, &raw, &why))
        return refuse(t.resultTopic, QStringLiteral("%1: %2").arg(t.settings.label, why), value, id);
    if (pending_.size() >= maxPendingWrites)
        return refuse(t.resultTopic, QStringLiteral("%1 writes of this link wait already").arg(maxPendingWrites), value, id);
    const qint64 request = nextRequest_++;
    if (!worker_->write(request, t.settings.label, raw))
        return refuse(t.resultTopic, QStringLiteral("the link is not running (%1)").arg(linkState_), value, id);
    pending_.insert(request, PendingWrite{i, value, id});
}

void GatewayLink::report(const QJsonObject& r) {
    const qint64 request = qint64(r.value(QLatin1String("request")).toDouble());
    if (!pending_.contains(request)) return;
    const PendingWrite w = pending_.take(request);
    const Tag& t = tags_[w.tag];
    QJsonObject result{{QStringLiteral("outcome"), r.value(QLatin1String("outcome"))},
                       {QStringLiteral("text"), r.value(QLatin1String("text"))},
                       {QStringLiteral("value"), w.value}};
    for (const char* key : {"code", "reason"})
        if (r.contains(QLatin1String(key))) result[QLatin1String(key)] = r.value(QLatin1String(key));
    if (r.value(QLatin1String("outcome")).toString() == QLatin1String("refused")) ++counters_.setRefused;
    if (!w.id.isUndefined()) result[QStringLiteral("id")] = w.id;
    sendResult(t.resultTopic, result);
}

// Writes the worker took and did not report: whether they reached the controller is not
// known, but each still gets its one result.
void GatewayLink::dropPending(const QString& reason) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        QJsonObject r{{QStringLiteral("outcome"), QStringLiteral("dropped")}, {QStringLiteral("reason"), reason}, {QStringLiteral("value"), it->value}};
        if (!it->id.isUndefined()) r[QStringLiteral("id")] = it->id;
        sendResult(tags_[it->tag].resultTopic, r);
    }
    pending_.clear();
}

void GatewayLink::refuse(const QByteArray& topic, const QString& reason, const QJsonValue& value, const QJsonValue& id) {
    ++counters_.setRefused;
    QJsonObject r{{QStringLiteral("outcome"), QStringLiteral("refused")}, {QStringLiteral("reason"), reason}};
    if (!value.isUndefined() && !value.isNull()) r[QStringLiteral("value")] = value;
    if (!id.isUndefined()) r[QStringLiteral("id")] = id;
    sendResult(topic, r);
}

void GatewayLink::sendResult(const QByteArray& topic, const QJsonObject& result) {
    QJsonObject r = result;
    r[QStringLiteral("t")] = QString::fromLatin1(isoTime(QDateTime::currentMSecsSinceEpoch()));
    const QByteArray payload = compact(r);
    if (results_.isEmpty() && session_->publish(topic, payload, false)) {
        ++counters_.results;
        return;
    }
    // Kept for the broker's return, the oldest given up first.
    if (results_.size() >= maxKeptResults) {
        results_.dequeue();
        ++counters_.resultsDropped;
    }
    results_.enqueue(Result{topic, payload});
}

}  // namespace kgw
