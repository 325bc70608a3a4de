/*
 * Turns the statistics of the links, and of the node if there is one, into the text format that
 * metric scrapers read, and serves a stored text over HTTP. metricsText() only builds the text and
 * touches no shared state. setText() stores a text, and answer() hands out the latest one for each
 * request, on a thread that belongs to libmicrohttpd. text_ is therefore shared between threads
 * and is reached under lock_ in both directions. A scrape does not gather anything itself: it sees
 * the figures of the last setText().
 */
#include "metrics_server.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtNetwork/QHostAddress>

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace kgw {

namespace {

// A label value as the text format writes it: backslash, quote and newline escaped.
QByteArray labelValue(const QString& v) {
    // Only ASCII characters are replaced, and no byte of a longer UTF-8 sequence equals one of
    // them, so other letters pass unchanged. A link named a"b is written a\"b.
    QByteArray out;
    for (char c : v.toUtf8()) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Seventeen significant digits let a double be read back exactly, so large counters lose nothing.
// The price is that 0.1 appears as 0.10000000000000001.
QByteArray number(double v) { return QByteArray::number(v, 'g', 17); }

// One metric family: its help and type once, then a sample for each link.
class Family {
public:
    // The header is written on construction, so all samples of a family must follow before the
    // next Family is made on the same output. The blocks and lambdas below keep to this by giving
    // each one its own scope.
    Family(QByteArray* out, const char* name, const char* type, const char* help) : out_(out), name_(name) {
        *out_ += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
    }
    // The suffix serves summaries, whose _sum and _count belong under the same header. The label
    // link="a", the value 2 and the suffix _count on a family x give: x_count{link="a"} 2
    void sample(const QByteArray& labels, double value, const char* suffix = "") {
        *out_ += name_ + suffix;
        if (!labels.isEmpty()) *out_ += '{' + labels + '}';
        *out_ += ' ' + number(value) + '\n';
    }

private:
    // Not owned; the text it points to has to outlive the family.
    QByteArray* out_;
    QByteArray name_;
};

QByteArray linkLabel(const QString& link) { return "link=\"" + labelValue(link) + '"'; }

// The statistics give the time as ISO text, the metric wants seconds since 1970: one and a half
// seconds after the epoch gives 1.5.
double seconds(const QJsonValue& isoTime) {
    return double(QDateTime::fromString(isoTime.toString(), Qt::ISODateWithMs).toMSecsSinceEpoch()) / 1000.0;
}

}  // namespace

// Each entry pairs a link's name with its statistics. The loops run over the links inside each
// metric, not the other way round, because the format wants the samples of a family together. A
// counter that is missing from the statistics reads as 0, so each link still gets its sample.
QByteArray metricsText(const QVector<QPair<QString, QJsonObject>>& links, const QJsonObject& node) {
    QByteArray out;
    const auto linkCounter = [&](const char* name, const char* key, const char* help) {
        Family f(&out, name, "counter", help);
        for (const auto& l : links) f.sample(linkLabel(l.first), l.second.value(QLatin1String("link")).toObject().value(QLatin1String(key)).toDouble());
    };
    const auto gatewayValue = [&](const char* name, const char* type, const char* key, const char* help) {
        Family f(&out, name, type, help);
        for (const auto& l : links) {
            const QJsonValue v = l.second.value(QLatin1String("gateway")).toObject().value(QLatin1String(key));
            f.sample(linkLabel(l.first), v.isBool() ? (v.toBool() ? 1 : 0) : v.toDouble());
        }
    };

    {
        Family f(&out, "kavrel_gateway_statistics_time_seconds", "gauge", "When the statistics below were taken (the \"t\" of the link's stats topic).");
        for (const auto& l : links) f.sample(linkLabel(l.first), seconds(l.second.value(QLatin1String("t"))));
    }
    {
        Family f(&out, "kavrel_link_up", "gauge", "1 while the link to the controller is up.");
        for (const auto& l : links) f.sample(linkLabel(l.first), l.second.value(QLatin1String("state")).toString() == QLatin1String("up") ? 1 : 0);
    }
    {
        // Only the present state gets a sample. When the state changes, the series with the old
        // label ends instead of falling to 0.
        Family f(&out, "kavrel_link_state", "gauge", "The link's state: 1 for the state it is in.");
        for (const auto& l : links)
            f.sample(linkLabel(l.first) + ",state=\"" + labelValue(l.second.value(QLatin1String("state")).toString()) + '"', 1);
    }
    linkCounter("kavrel_link_exchanges_total", "exchanges", "Replies handed to the driver (good, retried and given up).");
    linkCounter("kavrel_link_good_total", "good", "Good replies.");
    linkCounter("kavrel_link_retried_total", "retried", "Failed exchanges sent again.");
    linkCounter("kavrel_link_timeouts_total", "timeouts", "Exchanges that timed out.");
    linkCounter("kavrel_link_echo_dropped_total", "echoDropped", "Replies dropped because they answer another request.");
    linkCounter("kavrel_link_connects_total", "connects", "Times the link came up.");
    linkCounter("kavrel_link_losses_total", "linkLosses", "Times the link went down or could not be opened.");
    {
        Family f(&out, "kavrel_link_given_up_total", "counter", "Requests given up, by the driver's result code.");
        for (const auto& l : links) {
            // One sample for each code the link has reported. A link that has given up nothing
            // adds no sample here, unlike in the counters above.
            const QJsonObject byCode = l.second.value(QLatin1String("link")).toObject().value(QLatin1String("givenUpByCode")).toObject();
            for (auto it = byCode.begin(); it != byCode.end(); ++it)
                f.sample(linkLabel(l.first) + ",code=\"" + labelValue(it.key()) + '"', it.value().toDouble());
        }
    }
    {
        Family f(&out, "kavrel_link_reply_seconds", "summary", "The time from a request to its complete reply.");
        for (const auto& l : links) {
            // The statistics are in milliseconds and the metric in seconds, hence the division by
            // 1000.
            const QJsonObject r = l.second.value(QLatin1String("link")).toObject().value(QLatin1String("replyMs")).toObject();
            const QByteArray label = linkLabel(l.first);
            f.sample(label + ",quantile=\"0.5\"", r.value(QLatin1String("median")).toDouble() / 1000);
            f.sample(label + ",quantile=\"0.99\"", r.value(QLatin1String("p99")).toDouble() / 1000);
            // The total is worked back from the mean: 50 replies with a mean of 20 ms give 50 * 20
            // / 1000 = 1 second.
            f.sample(label, r.value(QLatin1String("mean")).toDouble() * r.value(QLatin1String("count")).toDouble() / 1000, "_sum");
            f.sample(label, r.value(QLatin1String("count")).toDouble(), "_count");
        }
    }
    gatewayValue("kavrel_gateway_values_published_total", "counter", "published", "Values handed to the broker.");
    gatewayValue("kavrel_gateway_values_superseded_total", "counter", "superseded", "Values replaced by a newer one before they went out.");
    gatewayValue("kavrel_gateway_publish_failed_total", "counter", "publishFailed", "Messages the broker library refused (a topic it cannot carry).");
    {
        Family f(&out, "kavrel_gateway_writes_total", "counter", "Writes by their outcome, whoever ended them (the gateway, the link or the controller).");
        for (const auto& l : links) {
            const QJsonObject writes = l.second.value(QLatin1String("gateway")).toObject().value(QLatin1String("writes")).toObject();
            // The outcomes are a fixed list, so each has a sample from the start, at 0 until it
            // happens. An outcome that is not in this list does not appear in the metric.
            for (const char* outcome : {"done", "replaced", "given up", "dropped", "refused"})
                f.sample(linkLabel(l.first) + ",outcome=\"" + outcome + '"', writes.value(QLatin1String(outcome)).toDouble());
        }
    }
    gatewayValue("kavrel_gateway_writes_pending", "gauge", "writesPending", "Writes taken by the link and not yet reported.");
    gatewayValue("kavrel_gateway_worker_restarts_total", "counter", "workerRestarts", "Times the link's worker process was started again.");
    gatewayValue("kavrel_gateway_broker_connected", "gauge", "brokerConnected", "1 while the broker session is connected.");
    gatewayValue("kavrel_gateway_broker_connects_total", "counter", "brokerConnects", "Connections made to the broker.");
    gatewayValue("kavrel_gateway_broker_losses_total", "counter", "brokerLosses", "Broker connections lost or refused.");

    // An empty object leaves out the whole section, headers included, instead of showing a node
    // with zeros.
    if (!node.isEmpty()) {
        const auto nodeValue = [&](const char* name, const char* type, const char* key, const char* help) {
            Family f(&out, name, type, help);
            const QJsonValue v = node.value(QLatin1String(key));
            // There is one node at most, so its samples carry no labels and are written without
            // braces.
            f.sample(QByteArray(), v.isBool() ? (v.toBool() ? 1 : 0) : v.toDouble());
        };
        nodeValue("kavrel_sparkplug_messages_total", "counter", "messages", "Births, data and deaths published.");
        nodeValue("kavrel_sparkplug_metrics_total", "counter", "values", "Metrics in the births and data published.");
        nodeValue("kavrel_sparkplug_births_total", "counter", "births", "Node births.");
        nodeValue("kavrel_sparkplug_rebirths_total", "counter", "rebirths", "Rebirths asked for by NCMD.");
        nodeValue("kavrel_sparkplug_commands_total", "counter", "commands", "NCMD and DCMD taken.");
        nodeValue("kavrel_sparkplug_bad_input_total", "counter", "badInput", "Commands and STATE payloads that could not be read.");
        nodeValue("kavrel_sparkplug_publish_failed_total", "counter", "publishFailed", "Messages the broker library refused.");
        // A gauge, as this number wraps around and so can fall, which a counter must not.
        nodeValue("kavrel_sparkplug_bdseq", "gauge", "bdSeq", "The birth and death sequence number of the connection.");
        nodeValue("kavrel_sparkplug_broker_connected", "gauge", "brokerConnected", "1 while the node's broker session is connected.");
        nodeValue("kavrel_sparkplug_broker_connects_total", "counter", "brokerConnects", "Connections made to the broker.");
        nodeValue("kavrel_sparkplug_broker_losses_total", "counter", "brokerLosses", "Broker connections lost or refused.");
    }
    return out;
}

namespace {

// Called by the library on its own thread, with the server object that start() registered as self.
// Nothing is kept from one call to the next, so the last parameter has no name.
MHD_Result answer(void* self, MHD_Connection* connection, const char* url, const char* method, const char*, const char*, size_t* size,
                  void**) {
    // A body sent with the request is not read.
    if (*size != 0) {
        *size = 0;
        return MHD_YES;
    }
    QByteArray body;
    unsigned status = MHD_HTTP_OK;
    // HEAD takes the same path as GET; the library sends the headers and leaves out the body.
    if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
        status = MHD_HTTP_METHOD_NOT_ALLOWED;
        body = "GET /metrics\n";
    } else if (std::strcmp(url, "/metrics") != 0) {
        status = MHD_HTTP_NOT_FOUND;
        body = "the metrics are at /metrics\n";
    } else {
        // A copy taken under the lock, so a setText() during the reply does not change what is
        // being sent.
        body = static_cast<MetricsServer*>(self)->text();
    }
    // The library has to copy the bytes, because body is gone when this function returns while the
    // sending may go on after it.
    MHD_Response* response = MHD_create_response_from_buffer(size_t(body.size()), body.data(), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(response, "Content-Type", status == MHD_HTTP_OK ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain");
    const MHD_Result rc = MHD_queue_response(connection, status, response);
    // Gives up only the reference held here; the queued response keeps its own until it has been
    // sent.
    MHD_destroy_response(response);
    return rc;
}

}  // namespace

MetricsServer::~MetricsServer() {
    // Stopping waits for the library's thread to end. It has to happen here, before the members
    // are destroyed, since answer() uses the lock and the text. The pointer is null if start() was
    // not called or failed.
    if (daemon_) MHD_stop_daemon(daemon_);
}

// The host is a numeric address, as no name is looked up. Call this once for each object: a second
// call would overwrite the pointer to the running daemon.
bool MetricsServer::start(const QString& host, int port, QString* error) {
    const QHostAddress address(host);
    sockaddr_storage storage;
    // The storage is large enough for either address family. Zeroing it also clears the fields
    // that are not set below, such as the IPv6 scope.
    std::memset(&storage, 0, sizeof storage);
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        // Ports go in network byte order: 9100 is 0x238C and is stored as the bytes 23 8C.
        a->sin6_port = htons(quint16(port));
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        // Qt gives the IPv6 address as 16 bytes already in network order, so they are copied as
        // they are. The IPv4 address below comes as a number in host order and needs htonl.
        std::memcpy(&a->sin6_addr, &bytes, 16);
        flags |= MHD_USE_IPv6;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(quint16(port));
        a->sin_addr.s_addr = htonl(address.toIPv4Address());
    }
    // A few scrapers at a time, each given ten seconds: nothing a client does can take more.
    daemon_ = MHD_start_daemon(flags, quint16(port), nullptr, nullptr, &answer, this,
                               MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&storage), MHD_OPTION_CONNECTION_LIMIT, 16u,
                               MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
    if (!daemon_) {
        *error = QStringLiteral("metrics: cannot listen on %1:%2").arg(host).arg(port);
        return false;
    }
    // With port 0 the system picks a free one, so the daemon is asked which port it got. The
    // requested number is used if it cannot tell.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info ? info->port : port;
    return true;
}

void MetricsServer::setText(const QByteArray& text) {
    // The lock is held only for an assignment, so a scrape in progress hardly delays the caller.
    QMutexLocker l(&lock_);
    text_ = text;
}

QByteArray MetricsServer::text() {
    QMutexLocker l(&lock_);
    return text_;
}

}  // namespace kgw
