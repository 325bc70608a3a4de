/*
 * Publishes one link's tag values as retained JSON and turns messages on the set topics into
 * writes on that link. Signals from the link and from the broker session drive everything: a
 * changed tag is queued by its index, and pump() builds its payload only when the session has
 * room, so the newest value goes out. Write results take a second queue, which pump() drains after
 * the values. State, statistics and discovery configs are published at once and are not queued; a
 * new connection sends them again. init() must succeed before start(), because the handlers index
 * topics_ by tag number.
 */
#include "json_front.h"

#include "json_text.h"
#include "log_line.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <cmath>

#include <malloc.h>

namespace kgw {

namespace {

QByteArray compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

QString now() { return QString::fromLatin1(isoTime(QDateTime::currentMSecsSinceEpoch())); }

// A discovery id: letters, digits, '_' and '-' only.
QByteArray discoveryId(const QString& text) {
    QByteArray id = text.toUtf8();
    // Works byte by byte on the UTF-8 text, so a letter of two bytes becomes two underscores.
    // Different texts can end up the same: "a.b" and "a b" both give "a_b", which
    // publishDiscovery() has to allow for.
    for (char& c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) c = '_';
    return id;
}

}  // namespace

// Builds the link's topics and connects the signals, but opens nothing: the session stays closed
// until start(). The link is used throughout and not owned, so it has to outlive this object.
JsonFront::JsonFront(const GatewayConfig& config, GatewayLink* link, QObject* parent)
    : QObject(parent),
      link_(link),
      prefix_(config.prefix),
      statsIntervalMs_(config.statsIntervalSeconds * 1000),
      discovery_(config.discovery ? config.discoveryPrefix : QString()),
      clientId_(config.broker.clientId) {
    const QByteArray base = (prefix_ + QLatin1Char('/') + link_->name()).toUtf8();
    stateTopic_ = base + "/state";
    statsTopic_ = base + "/stats";
    // Each '+' stands for one topic level, here the station and the label. The results go one
    // level deeper, to .../set/result, so they do not match and do not come back as writes.
    setPattern_ = base + "/+/+/set";
    session_.reset(new MqttSession(config.broker, config.broker.clientId + QLatin1Char('/') + link_->name()));
    // The will is part of the MQTT connect packet, so it has to be set before the session opens.
    // It carries no "t", since the broker sends it at a moment that is unknown here.
    session_->setWill(stateTopic_, compact({{QStringLiteral("state"), QStringLiteral("offline")},
                                            {QStringLiteral("link"), QStringLiteral("unknown")},
                                            {QStringLiteral("reason"), QStringLiteral("the gateway lost its broker connection")}}));
    session_->subscribe(setPattern_);
    if (!discovery_.isEmpty()) {
        // Client id and link name together keep the configs of this link apart from those of other
        // links, so that the clean-up of stale configs touches only its own.
        nodeId_ = discoveryId(clientId_ + QLatin1Char('_') + link_->name());
        // What this link announced before: a retained config of a tag that is gone is removed.
        discoveryPattern_ = discovery_.toUtf8() + "/+/" + nodeId_ + "/+/config";
        session_->subscribe(discoveryPattern_);
    }
    connect(session_.get(), &MqttSession::connected, this, &JsonFront::connected);
    connect(session_.get(), &MqttSession::disconnected, this, [this](const QString& reason) {
        ++counters_.brokerLosses;
        logLine(QStringLiteral("link %1: broker: %2").arg(link_->name(), reason));
    });
    // A delivery makes room in the window, which is the moment for waiting values and results to
    // move on.
    connect(session_.get(), &MqttSession::delivered, this, &JsonFront::pump);
    connect(session_.get(), &MqttSession::message, this, &JsonFront::message);
    connect(link_, &GatewayLink::updated, this, &JsonFront::updated);
    connect(link_, &GatewayLink::stateChanged, this, &JsonFront::linkStateChanged);
    connect(link_, &GatewayLink::finished, this, &JsonFront::finished);
    connect(&statsTimer_, &QTimer::timeout, this, &JsonFront::publishStatistics);
}

JsonFront::~JsonFront() = default;

// Fills topics_ in the order of the link's tags, so that one index serves both, and bySetTopic_
// for the way back from a set topic to its tag. It stops at the first tag that fails and then
// leaves the tables partly filled, so a false return must not be followed by start().
bool JsonFront::init(QString* error) {
    topics_.clear();
    bySetTopic_.clear();
    for (int i = 0; i < link_->tagCount(); ++i) {
        const TagSettings& s = link_->tag(i).settings;
        Topics t;
        t.value = (prefix_ + QLatin1Char('/') + link_->name() + QLatin1Char('/') + QString::number(s.station) + QLatin1Char('/') + s.label).toUtf8();
        t.set = t.value + "/set";
        t.result = t.set + "/result";
        // Names the tag for the error text: by its line when the settings have one, otherwise by
        // its index counted from 0, as in tags[3] for the fourth tag.
        const QString where = s.line > 0 ? QStringLiteral("line %1 (%2)").arg(s.line).arg(s.label) : QStringLiteral("tags[%1]").arg(i);
        QString why;
        // The result topic begins with the value topic and the set topic, so checking this longest
        // one covers the characters and the length of all three.
        if (!isPublishableTopic(t.result, &why)) {
            *error = QStringLiteral("%1: the label cannot be carried in a topic: %2").arg(where, why);
            return false;
        }
        // Two such tags would overwrite each other's retained value, and a write to the shared set
        // topic could reach only one of them.
        if (bySetTopic_.contains(t.set)) {
            *error = QStringLiteral("two tags of station %1 are labelled '%2'").arg(s.station).arg(s.label);
            return false;
        }
        bySetTopic_.insert(t.set, i);
        topics_.append(t);
    }
    return true;
}

void JsonFront::start() {
    session_->open();
    statsTimer_.start(statsIntervalMs_);
}

// The state is published before the session closes, because a broker does not send the will after
// an orderly disconnect. What goes out is the link's state at this moment, so the topic reads
// "offline" only if the link is no longer up when this is called.
void JsonFront::stop(int waitMs) {
    statsTimer_.stop();
    publishState();
    session_->close(waitMs);
}

// ---------------------------------------------------------------------------------------
// Values

void JsonFront::connected() {
    logLine(QStringLiteral("link %1: broker: connected").arg(link_->name()));
    publishState();
    publishDiscovery();
    // The broker may have lost the retained values, and some changes came while it was
    // away: everything current goes out again.
    for (int i = 0; i < topics_.size(); ++i)
        if (link_->tag(i).updated) enqueue(i);
    publishStatistics();
    pump();
}

// With OnChange the tags named in the signal are queued at once; otherwise they wait for the end
// of a pass, when every tag that has a value is queued.
void JsonFront::updated(const QVector<int>& tags, bool pass) {
    const bool onChange = link_->settings().publish == LinkSettings::Publish::OnChange;
    for (int i : tags) {
        // The queue holds indexes, not values, so an update to a waiting tag replaces what it
        // would have sent. Three changes under OnChange while the broker is away, with no pass
        // between them, count two superseded and later one published.
        if (topics_[i].queued) ++counters_.superseded;
        if (onChange) enqueue(i);
    }
    if (pass) {
        for (int i = 0; i < topics_.size(); ++i) {
            if (!link_->tag(i).updated) continue;
            if (topics_[i].queued) ++counters_.superseded;
            enqueue(i);
        }
    }
    pump();
}

// A link that goes down takes the currency of its values with it: each is published again,
// bad, with the time of its last good read (the worker's updates say so too; this covers a
// worker that is gone). They turn uncertain when the link is back, and good as each is read.
void JsonFront::linkStateChanged() {
    publishState();
    // Tags whose last payload already said bad are left alone, so a link that moves from one down
    // state to another does not send them all again.
    if (!link_->isUp())
        for (int i = 0; i < topics_.size(); ++i)
            if (topics_[i].shownNotBad) enqueue(i);
    pump();
}

// The flag keeps a tag in the queue at most once, which bounds the queue by the number of tags
// however long the broker is away. A tag already waiting keeps its place.
void JsonFront::enqueue(int i) {
    Topics& t = topics_[i];
    if (t.queued) return;
    t.queued = true;
    queue_.push_back(i);
}

// Everything this class publishes passes through here, so that each refusal is counted once.
// NotConnected is not counted; the caller decides whether the message is kept.
MqttSession::Published JsonFront::publish(const QByteArray& topic, const QByteArray& payload, bool retain, const QByteArray& correlation) {
    const MqttSession::Published p = session_->publish(topic, payload, retain, correlation);
    if (p == MqttSession::Published::Refused) ++counters_.publishFailed;
    return p;
}

void JsonFront::pump() {
    // A signal from below (the session ending during its write) may come back here: the
    // pump running keeps the queue.
    if (pumping_) return;
    pumping_ = true;
    // As much as the window has room for, each tag once. With QoS 0 nothing is handed over
    // while the library still holds messages unwritten, so it never holds two values of one
    // tag: the newest waits here, where each tag is queued once, and goes as it then is.
    int room = session_->room();
    // Room is asked for once and counted down here, so one call hands over at most that many
    // messages, values before results.
    for (; room > 0 && !queue_.empty(); --room) {
        const int i = queue_.front();
        Topics& t = topics_[i];
        const MqttSession::Published p = publish(t.value, valuePayload(i), true);
        // Leaves before the tag is popped: it stays at the front with its flag set, and the pump
        // that runs on the next connect starts with it.
        if (p == MqttSession::Published::NotConnected) break;
        // A refused tag is still popped below, since keeping it would block all the tags behind
        // it. The flag is not reset, which limits the log to one line for each tag.
        if (p == MqttSession::Published::Refused && !t.failed) {
            t.failed = true;
            logLine(QStringLiteral("link %1: cannot publish %2: %3").arg(link_->name(), QString::fromUtf8(t.value), session_->refusal()));
        }
        if (p == MqttSession::Published::Sent) ++counters_.published;
        t.queued = false;
        queue_.pop_front();
    }
    // Write results take at most half of the window, so that a flood of writes never holds
    // up the values.
    for (; room > 0 && !results_.isEmpty() && session_->inFlight() < session_->window() / 2; --room) {
        // With a window of 20, a result goes out only while fewer than 10 messages are in flight.
        // The reference points into the queue, so the entry may be removed only after the publish,
        // and it stays there if the broker is away.
        const Result& r = results_.head();
        if (publish(r.topic, r.payload, false, r.correlation) == MqttSession::Published::NotConnected) break;
        results_.dequeue();
        ++counters_.results;
    }
    session_->flush();
    pumping_ = false;
    // The flag is set once more than 64 results have waited, so the ordinary case of a few results
    // does not pay for a heap trim.
    if (results_.isEmpty() && resultsGrew_) {
        // What a flood of writes took is given back.
        resultsGrew_ = false;
        // Assigning a new queue frees the old one's storage, and malloc_trim then asks glibc to
        // return free heap pages to the system.
        results_ = QQueue<Result>();
        ::malloc_trim(0);
    }
    // Reported at the end of every pump that ran, even when nothing could be sent, so the link
    // learns how many tags still wait.
    link_->taken(int(queue_.size()));
}

// Writes the JSON text directly instead of going through a QJsonObject, and reads the link's view
// at this moment rather than at the time the tag was queued. The names of quality and reason go in
// unescaped, so they must not contain quotes or backslashes.
QByteArray JsonFront::valuePayload(int i) {
    const TagView v = link_->view(i);
    topics_[i].shownNotBad = v.quality != kavrel::Quality::Bad;
    // Successive tags with the same time reuse one formatted text; only a different time is
    // formatted anew.
    if (v.t != timeCacheMs_) {
        timeCacheMs_ = v.t;
        timeCache_ = isoTime(v.t);
    }
    QByteArray p;
    // Hex takes two characters for each raw byte; the third and the fixed 96 are for the value and
    // the keys. Four raw bytes reserve 108. A longer payload still fits, as the array grows.
    p.reserve(96 + v.raw.size() * 3);
    p += "{\"value\":";
    kbridge::appendJson(&p, v.value);
    p += ",\"raw\":\"";
    p += v.raw.toHex();
    p += "\",\"status\":";
    kbridge::appendNumber(&p, v.status);
    p += v.good ? ",\"good\":true" : ",\"good\":false";
    p += ",\"quality\":\"";
    p += kavrel::qualityName(v.quality).toLatin1();
    p += '"';
    if (v.reason != kavrel::QualityReason::None) {
        p += ",\"reason\":\"";
        p += kavrel::reasonName(v.reason).toLatin1();
        p += '"';
    }
    if (v.t > 0) {
        p += ",\"t\":\"";
        p += timeCache_;
        p += "\"}";
    } else {
        p += ",\"t\":null}";
    }
    return p;
}

// "state" knows only online and offline: whatever the link is in other than up reads as offline,
// and "link" carries the exact state. If the broker is away the message is dropped, and
// connected() publishes the state of that later moment.
void JsonFront::publishState() {
    const bool online = link_->isUp();
    QJsonObject s{{QStringLiteral("state"), online ? QStringLiteral("online") : QStringLiteral("offline")},
                  {QStringLiteral("link"), link_->state()},
                  {QStringLiteral("t"), now()}};
    if (!link_->reason().isEmpty()) s[QStringLiteral("reason")] = link_->reason();
    publish(stateTopic_, compact(s), true);
}

// "superseded" adds the link's own count to the one kept here. "waiting" is the present length of
// the value queue and can fall, unlike the counters around it.
QJsonObject JsonFront::statistics() const {
    return link_->statistics(QJsonObject{
        {QStringLiteral("published"), counters_.published},
        {QStringLiteral("superseded"), counters_.superseded + link_->counters().superseded},
        {QStringLiteral("waiting"), qint64(queue_.size())},
        {QStringLiteral("publishFailed"), counters_.publishFailed},
        {QStringLiteral("setReceived"), counters_.setReceived},
        {QStringLiteral("results"), counters_.results},
        {QStringLiteral("resultsDropped"), counters_.resultsDropped},
        {QStringLiteral("brokerConnected"), session_->isConnected()},
        {QStringLiteral("brokerConnects"), session_->connects()},
        {QStringLiteral("brokerLosses"), counters_.brokerLosses},
    });
}

void JsonFront::publishStatistics() {
    // Taken once for both uses, so the topic and the listeners of the signal see the same figures.
    const QJsonObject s = statistics();
    if (session_->isConnected()) publish(statsTopic_, compact(s), true);
    emit statisticsPublished(s);
}

// ---------------------------------------------------------------------------------------
// Discovery: one retained config a tag, by its type and whether it takes writes.

QByteArray JsonFront::discoveryPayload(int i) const {
    const GatewayLink::Tag& tag = link_->tag(i);
    const TagSettings& s = tag.settings;
    using kavrel::values::Kind;
    // A tag is offered for writing only if the link allows writes, the tag does too, and its area
    // is 1 or 10 to 17. Any other tag stays a sensor.
    const bool writable = link_->settings().writes && s.writable && (s.area == 1 || (s.area >= 10 && s.area <= 17));
    // An array of several elements has no single control to match, so it stays a sensor even when
    // it is writable; text is the exception below.
    const bool single = kavrel::values::elementCount(tag.type, s.count) == 1;
    const Kind kind = tag.type.kind;
    const bool number = single && kind != Kind::Bit && kind != Kind::Hex && kind != Kind::Ascii;
    QString component = QStringLiteral("sensor");
    QJsonObject c{
        {QStringLiteral("name"), s.label},
        {QStringLiteral("unique_id"), QString::fromUtf8(nodeId_ + "_" + discoveryId(QStringLiteral("%1_%2").arg(s.station).arg(s.label)))},
        {QStringLiteral("state_topic"), QString::fromUtf8(topics_[i].value)},
        {QStringLiteral("value_template"), QStringLiteral("{{ value_json.value }}")},
        {QStringLiteral("availability_topic"), QString::fromUtf8(stateTopic_)},
        {QStringLiteral("availability_template"), QStringLiteral("{{ value_json.state }}")},
        {QStringLiteral("payload_available"), QStringLiteral("online")},
        {QStringLiteral("payload_not_available"), QStringLiteral("offline")},
        {QStringLiteral("device"), QJsonObject{{QStringLiteral("identifiers"), QJsonArray{QString::fromUtf8(nodeId_)}},
                                                {QStringLiteral("name"), QStringLiteral("%1 %2").arg(clientId_, link_->name())},
                                                {QStringLiteral("model"), QStringLiteral("kavrel-gateway link")}}},
    };
    if (writable && single && kind == Kind::Bit) {
        component = QStringLiteral("switch");
        // The commands are JSON, because message() parses them as such. The states are capitalised
        // because the value template renders a JSON boolean as True or False.
        c[QStringLiteral("payload_on")] = QStringLiteral("true");
        c[QStringLiteral("payload_off")] = QStringLiteral("false");
        c[QStringLiteral("state_on")] = QStringLiteral("True");
        c[QStringLiteral("state_off")] = QStringLiteral("False");
    } else if (writable && number) {
        component = QStringLiteral("number");
        // The limits are those of the tag's type; a kind not named below keeps 0 to 65535. The
        // doubles hold every 32-bit integer exactly.
        double low = 0, high = 65535;
        if (kind == Kind::I16) low = -32768, high = 32767;
        else if (kind == Kind::U32) high = 4294967295.0;
        else if (kind == Kind::I32) low = -2147483648.0, high = 2147483647.0;
        else if (kind == Kind::F32) low = -3.4028234663852886e38, high = 3.4028234663852886e38;
        c[QStringLiteral("min")] = low;
        c[QStringLiteral("max")] = high;
        c[QStringLiteral("step")] = kind == Kind::F32 ? 0.001 : 1;
        c[QStringLiteral("mode")] = QStringLiteral("box");
    } else if (writable && kind == Kind::Ascii) {
        component = QStringLiteral("text");
        // Two characters for each unit of the count: a count of 8 takes up to 16.
        c[QStringLiteral("max")] = s.count * 2;
        // Puts the text in quotes, so that abc arrives as "abc"; without them message() would
        // refuse it as no JSON.
        c[QStringLiteral("command_template")] = QStringLiteral("{{ value | to_json }}");
    }
    if (component != QLatin1String("sensor")) c[QStringLiteral("command_topic")] = QString::fromUtf8(topics_[i].set);
    // The component is a level of the config topic and not part of the JSON, so it travels in
    // front of a newline, where publishDiscovery() cuts the two apart.
    return component.toUtf8() + '\n' + compact(c);
}

void JsonFront::publishDiscovery() {
    if (discovery_.isEmpty()) return;
    discoveryTopics_.clear();
    QSet<QByteArray> objects;
    for (int i = 0; i < topics_.size(); ++i) {
        const TagSettings& s = link_->tag(i).settings;
        const QByteArray both = discoveryPayload(i);
        const int cut = both.indexOf('\n');
        QByteArray object = discoveryId(QStringLiteral("%1_%2").arg(s.station).arg(s.label));
        // Two labels can give the same id: if "a.b" and "a b" both belong to station 1, and the
        // second is tag 7, their objects are 1_a_b and 1_a_b_7. Without the index the second
        // config would replace the first.
        if (objects.contains(object)) object += "_" + QByteArray::number(i);
        objects.insert(object);
        const QByteArray topic = discovery_.toUtf8() + '/' + both.left(cut) + '/' + nodeId_ + '/' + object + "/config";
        // Noted before the publish, because the broker also sends this config back through the
        // discovery subscription, and dropStaleDiscovery() must recognise it.
        discoveryTopics_.insert(topic);
        publish(topic, both.mid(cut + 1), true);
    }
}

void JsonFront::dropStaleDiscovery(const QByteArray& topic, const QByteArray& payload) {
    // An empty payload is a removal, such as the one published below when it comes back; answering
    // it would go round without end. The component is part of the topic, so a tag that turned from
    // sensor into switch leaves a stale config too.
    if (payload.isEmpty() || discoveryTopics_.contains(topic)) return;
    logLine(QStringLiteral("link %1: discovery: %2 names no tag of the configuration; removed").arg(link_->name(), QString::fromUtf8(topic)));
    // A retained message with an empty payload makes the broker delete what it kept on that topic.
    publish(topic, QByteArray(), true);
}

// ---------------------------------------------------------------------------------------
// Writes

void JsonFront::message(const MqttMessage& m) {
    // Both subscriptions end here. A set topic ends in /set, so it cannot be mistaken for a config
    // even if the two prefixes are the same.
    if (!discoveryPattern_.isEmpty() && m.topic.startsWith(discovery_.toUtf8() + '/') && m.topic.endsWith("/config"))
        return dropStaleDiscovery(m.topic, m.payload);
    ++counters_.setReceived;
    const int i = bySetTopic_.value(m.topic, -1);
    WriteOrigin origin{m.topic + "/result", {}, QJsonValue(QJsonValue::Undefined)};
    // With MQTT 5 the asker may name where the result goes.
    if (session_->protocol() == 5 && !m.responseTopic.isEmpty()) {
        origin.topic = m.responseTopic;
        origin.correlation = m.correlation;
    }
    // Every refusal is answered like any other result. It captures origin by reference, so one
    // made after the id was read carries that id; the index may be -1 here.
    auto refuse = [&](const QString& reason, const QJsonValue& value = QJsonValue()) { sendResult(link_->refusal(i, reason, value, origin)); };
    // Matches the pattern but names no tag of this link.
    if (i < 0) return refuse(QStringLiteral("no tag at %1").arg(QString::fromUtf8(m.topic)));
    // A write kept by the broker would be written again on every connect of the gateway.
    if (m.retained) return refuse(QStringLiteral("a retained write is not taken (it would be written again on every reconnect)"));
    if (m.payload.size() > maxSetPayload) return refuse(QStringLiteral("the payload is larger than %1 bytes").arg(maxSetPayload));

    // The payload is one JSON value, or an object {"value": v, "id": any, "deadlineMs": n}
    // whose id comes back with the result. Qt parses whole documents only: the value goes
    // inside a list.
    QJsonParseError parse;
    // The payload 12 becomes a list of one. An empty payload gives a list of none and 1,2 a list
    // of two, and both are refused by the size check.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + m.payload + "\n]", &parse);
    if (parse.error != QJsonParseError::NoError || doc.array().size() != 1) {
        // The parser counts from the added bracket, so one is taken off to give the position in
        // the sender's own payload.
        const QString why = parse.error != QJsonParseError::NoError
                                ? QStringLiteral("%1 at byte %2").arg(parse.errorString()).arg(qMax(0, parse.offset - 1))
                                : QStringLiteral("%1 values where one is expected").arg(doc.array().size());
        return refuse(QStringLiteral("the payload is no JSON value: %1").arg(why));
    }
    QJsonValue value = doc.array().at(0);
    if (value.isObject()) {
        const QJsonObject o = value.toObject();
        // Read before the other checks, so that a refusal below can still be matched to its
        // request.
        origin.id = o.value(QLatin1String("id"));
        if (!o.contains(QLatin1String("value"))) return refuse(QStringLiteral("an object payload needs a \"value\""));
        if (o.contains(QLatin1String("deadlineMs"))) {
            const QJsonValue d = o.value(QLatin1String("deadlineMs"));
            const double ms = d.toDouble(-1);
            // Anything but a number gives -1 and is refused, as is 1.5, which differs from its
            // floor. The upper bound is one day, which fits the int it is cast to.
            if (!d.isDouble() || ms < 0 || ms > 86400000 || ms != std::floor(ms))
                return refuse(QStringLiteral("\"deadlineMs\" takes a whole number of milliseconds from 0 to 86400000"));
            origin.deadlineMs = int(ms);
        }
        value = o.value(QLatin1String("value"));
    }
    // The outcome comes back later through finished(), with the origin that says where to send it.
    link_->write(i, value, origin);
}

void JsonFront::finished(const WriteResult& result) { sendResult(result); }

// Goes out directly only when no older result waits, which keeps the results in order, and only
// below half of the window, as in pump(). The time is set here, so a result that is kept shows
// when it was made and not when it was sent.
void JsonFront::sendResult(const WriteResult& result) {
    QJsonObject r = result.fields;
    r[QStringLiteral("t")] = now();
    Result kept{result.origin.topic, compact(r), result.origin.correlation};
    if (results_.isEmpty() && session_->isConnected() && session_->inFlight() < session_->window() / 2) {
        if (publish(kept.topic, kept.payload, false, kept.correlation) != MqttSession::Published::NotConnected) {
            ++counters_.results;
            return;
        }
    }
    // Kept for the broker's return or for room in the window, the oldest given up first.
    if (results_.size() >= maxKeptResults) {
        // With 1000 waiting, the oldest leaves and the new one takes the last place, so the queue
        // stays at 1000.
        results_.dequeue();
        ++counters_.resultsDropped;
    }
    results_.enqueue(kept);
    if (results_.size() > 64) resultsGrew_ = true;
}

}  // namespace kgw
