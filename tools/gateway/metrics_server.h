// The gateway's health as Prometheus text on http://<address>/metrics, served by
// libmicrohttpd on a thread of its own. The text is made on the gateway's thread from the
// same statistics as each link's stats topic (metricsText) and handed over whole, so that a
// scrape never waits for the gateway and the two always agree.
#ifndef KAVREL_GATEWAY_METRICS_SERVER_H
#define KAVREL_GATEWAY_METRICS_SERVER_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QMutex>
#include <QtCore/QString>
#include <QtCore/QVector>

struct MHD_Daemon;

namespace kgw {

// Prometheus text of the links' statistics (each as its stats topic carries it, by link
// name) and of the Sparkplug node (empty in JSON mode).
QByteArray metricsText(const QVector<QPair<QString, QJsonObject>>& links, const QJsonObject& node);

class MetricsServer {
public:
    MetricsServer() = default;
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Listens on host:port (port 0: any free one). False with the reason.
    bool start(const QString& host, int port, QString* error);
    int port() const { return port_; }
    void setText(const QByteArray& text);
    QByteArray text();  // any thread

private:
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
    QMutex lock_;
    QByteArray text_;
};

}  // namespace kgw

#endif
