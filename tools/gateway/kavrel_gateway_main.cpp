// kavrel-gateway: the controllers' values on an MQTT broker, and writes taken from it.
#include "gateway.h"
#include "link_worker.h"
#include "worker_protocol.h"

#include <QtCore/QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kavrel-gateway"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KAVREL_VERSION));
    QStringList args = QCoreApplication::arguments().mid(1);
    if (args.value(0) == QLatin1String(kbridge::workerSwitch)) return kbridge::runLinkWorker();
    return kgw::runGateway(args);
}
