#include "link_config.h"

#include "link_settings_host.h"
#include "simulated_link.h"

#include <algorithm>

namespace kbridge {

namespace {

// An inline tag's type is checked where its key is named (by the bridge): one that does
// not fit leaves the area's own here.
kavrel::Tag toTag(const TagSettings& t) {
    kavrel::Tag tag;
    tag.label = t.label;
    tag.area = t.area;
    tag.station = t.station;
    tag.address = t.address;
    tag.count = t.count;
    tag.line = t.line;
    kavrel::values::ValueType type;
    QString why;
    if (kavrel::values::tagType(t.type, kavrel::isBitArea(t.area), t.count, &type, &why)) tag.type = type;
    return tag;
}

}  // namespace

kavrel::LinkConfig toLinkConfig(const LinkSettings& link) {
    kavrel::LinkConfig c;
    if (link.transport == QLatin1String("tcp")) {
        c.link = kavrel::LinkKind::Tcp;
        c.host = link.host;
        c.port = quint16(link.port);
        c.connectTimeoutMs = link.connectTimeoutMs;
    } else if (link.transport == QLatin1String("serial")) {
        c.link = kavrel::LinkKind::Serial;
        c.serial.device = link.device;
        c.serial.baud = link.baud;
        c.serial.dataBits = link.dataBits;
        c.serial.parity = kavtools::toHost(link.parity);
        c.serial.stopBits = kavtools::toHost(link.stopBits);
        c.serial.flowControl = kavtools::toHost(link.flowControl);
    }
    c.format = link.format;
    c.model = link.model;
    c.station = link.station;
    c.retryLimit = link.retryLimit;
    c.wordsPerRequest = link.wordsPerRequest;
    c.writeMode = link.writeMode;
    c.replyTimeoutMs = link.replyTimeoutMs;
    c.adaptiveReplyTimeout = link.adaptiveTimeout;
    c.minReplyTimeoutMs = link.replyTimeoutMs ? std::min(link.minReplyTimeoutMs, link.replyTimeoutMs) : link.minReplyTimeoutMs;
    c.silentAfterTimeouts = link.silentAfterTimeouts;
    c.writeDeadlineMs = link.writeDeadlineMs;
    c.staleAfterPasses = link.staleAfterPasses;
    c.passPauseMs = link.pollPauseMs;
    c.reconnectMinMs = link.reconnectMinMs;
    c.reconnectMaxMs = link.reconnectMaxMs;
    c.retryCounting = kavtools::toHost(link.retryCounting);
    c.readBeforeBlockWrite = link.readBeforeBlockWrite;
    c.echoCheck = link.echoCheck;
    c.tagFile = link.tagFile;
    for (const TagSettings& t : link.tags) c.tags.append(toTag(t));
    // The simulator in this process: the link keeps it alive. Fault switches that do not parse
    // leave the link without its transport, which setConfig() refuses.
    if (link.transport == QLatin1String("simulator"))
        kavsim::simulate(&c, link.simulatorFaults, link.simulatorTickMs);
    return c;
}

bool resolveTags(LinkSettings* link, QStringList* leftOut, QString* error) {
    // A simulator link with faults it cannot take would fail each start of its worker.
    kavsim::FaultRates rates;
    QString why;
    if (link->transport == QLatin1String("simulator") && !link->simulatorFaults.isEmpty() &&
        !kavsim::parseFaultSwitches(link->simulatorFaults, &rates, &why)) {
        *error = QStringLiteral("transport.faults: %1").arg(why);
        return false;
    }
    kavrel::Link check;
    if (!check.setConfig(toLinkConfig(*link), error)) return false;
    QHash<QString, TagSettings> given;
    for (const TagSettings& t : link->tags) given.insert(t.label, t);
    QVector<TagSettings> polled;
    for (const kavrel::Tag& tag : check.tags()) {
        TagSettings t = given.value(tag.label);
        t.label = tag.label;
        t.area = tag.area;
        t.station = tag.station;
        t.address = tag.address;
        t.count = tag.count;
        t.line = tag.line;
        // A tag of the file: the type of its sixth field (an inline tag keeps its own text).
        if (!given.contains(tag.label))
            t.type = tag.type == kavrel::values::defaultType(tag.isBit()) ? QString() : kavrel::values::typeName(tag.type);
        polled.append(t);
    }
    link->tags = polled;
    link->tagFile.clear();  // the worker gets the tags inline, exactly as checked here
    *leftOut = check.leftOutTags();
    return true;
}

}  // namespace kbridge
