#include "bridge_settings.h"

#include "json_reader.h"

#include <QtCore/QSet>

namespace kbridge {

namespace {

void readTag(const QJsonValue& value, const QString& path, NameRule rule, TagSettings* tag, QStringList* faults) {
    if (!value.isObject()) {
        faults->append(QStringLiteral("%1: a tag is an object with label, area, station, address and count").arg(path));
        return;
    }
    JsonReader r(value.toObject(), path, faults);
    // A tag names its registers whole: nothing is taken as 0 for it.
    for (const char* key : {"label", "area", "station", "address"})
        if (!r.has(key)) r.failHere(QStringLiteral("a tag needs a%1 %2").arg(key[0] == 'a' ? QStringLiteral("n") : QString(), QLatin1String(key)));
    r.text("label", &tag->label);
    r.integer("area", &tag->area, 0, 17);
    r.integer("station", &tag->station, 0, 255);
    r.integer("address", &tag->address, 0, 65535);
    r.integer("count", &tag->count, 1, 65535);
    r.text("type", &tag->type);
    r.boolean("writable", &tag->writable);
    r.finish();
    if (tag->label.isEmpty()) return;
    // '=' marks a value in the tools' command lines and tag files: a label holds none.
    const QString broken = tag->label.contains(QLatin1Char('=')) ? QStringLiteral("holds '='") : rule ? rule(tag->label) : QString();
    if (!broken.isEmpty()) r.fail("label", QStringLiteral("'%1' %2").arg(tag->label, broken));
}

void readTransport(JsonReader& link, LinkSettings* out) {
    const bool given = link.has("transport");
    JsonReader r = link.nested("transport");
    if (!given) return link.failHere(QStringLiteral("a link needs a transport"));
    if (!r.ok()) return;
    const bool kind = r.has("kind");
    r.choice("kind", &out->transport, {QStringLiteral("tcp"), QStringLiteral("serial"), QStringLiteral("simulator")});
    r.text("host", &out->host);
    r.integer("port", &out->port, 1, 65535);
    r.integer("connectTimeoutMs", &out->connectTimeoutMs, 1, 600000);
    r.text("device", &out->device);
    r.integer("baud", &out->baud, 1, 4000000);
    r.integer("dataBits", &out->dataBits, 5, 8);
    r.setting("parity", kavtools::readParity, &out->parity);
    r.setting("stopBits", kavtools::readStopBits, &out->stopBits);
    r.setting("flowControl", kavtools::readFlowControl, &out->flowControl);
    r.text("faults", &out->simulatorFaults);
    r.integer("tickMs", &out->simulatorTickMs, 0, 3600000);
    r.finish();
    if (!r.ok()) return;
    if (!kind) r.failHere(QStringLiteral("needs a kind: tcp, serial or simulator"));
    else if (out->transport == QLatin1String("tcp") && out->port == 0) r.failHere(QStringLiteral("a tcp transport needs a port"));
    else if (out->transport == QLatin1String("serial") && out->device.isEmpty()) r.failHere(QStringLiteral("a serial transport needs a device"));
}

void readDriver(JsonReader& link, LinkSettings* out) {
    JsonReader r = link.nested("driver");
    const bool setup = r.setting("format", kavtools::readFrameFormat, &out->format) &&
                       r.setting("model", kavtools::readRegisterModel, &out->model);
    QString why;
    if (setup && !kavtools::checkSetup(out->format, out->model, &why)) r.failHere(why);
    r.integer("station", &out->station, 0, 255);
    r.integer("retryLimit", &out->retryLimit, 0, 1000);
    r.integer("wordsPerRequest", &out->wordsPerRequest, 1, 29);
    r.integer("writeMode", &out->writeMode, 0, 2);
    r.integer("replyTimeoutMs", &out->replyTimeoutMs, 0, 600000);
    r.boolean("adaptiveTimeout", &out->adaptiveTimeout);
    r.integer("minReplyTimeoutMs", &out->minReplyTimeoutMs, 0, 600000);
    r.integer("silentAfterTimeouts", &out->silentAfterTimeouts, -1, 1001);
    r.integer("writeDeadlineMs", &out->writeDeadlineMs, 0, 86400000);
    r.integer("staleAfterPasses", &out->staleAfterPasses, 0, 1000000);
    r.setting("retryCounting", kavtools::readRetryCounting, &out->retryCounting);
    r.boolean("readBeforeBlockWrite", &out->readBeforeBlockWrite);
    r.boolean("echoCheck", &out->echoCheck);
    // A driver file named here would not be the one that runs: the host library runs the
    // driver in the link's own process.
    r.refuse("path", QStringLiteral("names a driver file, which the gateway does not load: the driver runs inside its host "
                                    "library; remove the key"));
    r.finish();
}

}  // namespace

void readLink(const QJsonObject& object, const QString& path, const QString& base, NameRule rule, LinkSettings* out,
              QStringList* faults) {
    JsonReader r(object, path, faults);
    out->path = path;
    r.text("name", &out->name);
    readTransport(r, out);
    readDriver(r, out);
    r.integer("pollPauseMs", &out->pollPauseMs, 0, 3600000);
    const bool reconnect = r.integer("reconnectMinMs", &out->reconnectMinMs, 1, 3600000) &&
                           r.integer("reconnectMaxMs", &out->reconnectMaxMs, 1, 3600000);
    QString publish;
    r.choice("publish", &publish, {QStringLiteral("change"), QStringLiteral("pass")});
    if (publish == QLatin1String("pass")) out->publish = LinkSettings::Publish::EveryPass;
    r.boolean("writes", &out->writes);
    const bool tagFile = r.has("tagFile"), tags = r.has("tags");
    if (base.isEmpty()) r.text("tagFile", &out->tagFile);
    else r.file("tagFile", &out->tagFile, base);
    const QJsonArray list = r.array("tags");
    QSet<QString> labels;
    for (int i = 0; i < list.size(); ++i) {
        TagSettings tag;
        const QString where = r.keyPath("tags") + QStringLiteral("[%1]").arg(i);
        const int before = faults->size();
        readTag(list.at(i), where, rule, &tag, faults);
        if (faults->size() != before) continue;
        if (labels.contains(tag.label)) faults->append(QStringLiteral("%1.label: the label '%2' is taken").arg(where, tag.label));
        labels.insert(tag.label);
        out->tags.append(tag);
    }
    r.finish();
    if (out->name.isEmpty()) {
        if (!r.has("name")) r.failHere(QStringLiteral("a link needs a name"));
    } else {
        const QString broken = rule ? rule(out->name) : QString();
        if (!broken.isEmpty()) r.fail("name", QStringLiteral("'%1' %2").arg(out->name, broken));
    }
    if (tagFile == tags) r.failHere(QStringLiteral("give either tags or a tagFile"));
    else if (tags && list.isEmpty()) r.fail("tags", QStringLiteral("name at least one tag"));
    if (reconnect && out->reconnectMaxMs < out->reconnectMinMs) r.fail("reconnectMaxMs", QStringLiteral("is below reconnectMinMs"));
}

QJsonObject linkToJson(const LinkSettings& link) {
    QJsonObject transport{{QStringLiteral("kind"), link.transport}};
    if (link.transport == QLatin1String("tcp")) {
        transport[QStringLiteral("host")] = link.host;
        transport[QStringLiteral("port")] = link.port;
        transport[QStringLiteral("connectTimeoutMs")] = link.connectTimeoutMs;
    } else if (link.transport == QLatin1String("serial")) {
        transport[QStringLiteral("device")] = link.device;
        transport[QStringLiteral("baud")] = link.baud;
        transport[QStringLiteral("dataBits")] = link.dataBits;
        transport[QStringLiteral("parity")] = kavtools::name(link.parity);
        transport[QStringLiteral("stopBits")] = kavtools::name(link.stopBits);
        transport[QStringLiteral("flowControl")] = kavtools::name(link.flowControl);
    } else {
        if (!link.simulatorFaults.isEmpty()) transport[QStringLiteral("faults")] = link.simulatorFaults;
        transport[QStringLiteral("tickMs")] = link.simulatorTickMs;
    }
    QJsonObject driver{
        {QStringLiteral("format"), kavtools::name(link.format)},
        {QStringLiteral("model"), kavtools::name(link.model)},
        {QStringLiteral("station"), link.station},
        {QStringLiteral("retryLimit"), link.retryLimit},
        {QStringLiteral("wordsPerRequest"), link.wordsPerRequest},
        {QStringLiteral("writeMode"), link.writeMode},
        {QStringLiteral("replyTimeoutMs"), link.replyTimeoutMs},
        {QStringLiteral("adaptiveTimeout"), link.adaptiveTimeout},
        {QStringLiteral("minReplyTimeoutMs"), link.minReplyTimeoutMs},
        {QStringLiteral("silentAfterTimeouts"), link.silentAfterTimeouts},
        {QStringLiteral("writeDeadlineMs"), link.writeDeadlineMs},
        {QStringLiteral("staleAfterPasses"), link.staleAfterPasses},
        {QStringLiteral("retryCounting"), kavtools::name(link.retryCounting)},
        {QStringLiteral("readBeforeBlockWrite"), link.readBeforeBlockWrite},
        {QStringLiteral("echoCheck"), link.echoCheck},
    };
    QJsonArray tags;
    for (const TagSettings& t : link.tags) {
        QJsonObject tag{{QStringLiteral("label"), t.label},     {QStringLiteral("area"), t.area},
                        {QStringLiteral("station"), t.station}, {QStringLiteral("address"), t.address},
                        {QStringLiteral("count"), t.count},     {QStringLiteral("writable"), t.writable}};
        if (!t.type.isEmpty()) tag[QStringLiteral("type")] = t.type;
        tags.append(tag);
    }
    return QJsonObject{
        {QStringLiteral("name"), link.name},
        {QStringLiteral("transport"), transport},
        {QStringLiteral("driver"), driver},
        {QStringLiteral("pollPauseMs"), link.pollPauseMs},
        {QStringLiteral("reconnectMinMs"), link.reconnectMinMs},
        {QStringLiteral("reconnectMaxMs"), link.reconnectMaxMs},
        {QStringLiteral("publish"), link.publish == LinkSettings::Publish::EveryPass ? QStringLiteral("pass") : QStringLiteral("change")},
        {QStringLiteral("writes"), link.writes},
        {QStringLiteral("tags"), tags},
    };
}

bool linkFromJson(const QJsonObject& object, LinkSettings* link, QString* error) {
    *link = LinkSettings();
    QStringList faults;
    readLink(object, QStringLiteral("link"), QString(), nullptr, link, &faults);
    *error = faults.join(QStringLiteral("; "));
    return faults.isEmpty();
}

}  // namespace kbridge
