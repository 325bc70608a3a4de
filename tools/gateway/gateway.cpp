#include "gateway.h"

#include "config.h"
#include "gateway_link.h"
#include "link_config.h"
#include "mqtt_session.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kgw {

namespace {

const char* usageText =
    "Usage: kavrel-gateway [--check] CONFIG\n"
    "Polls the controllers of every link in CONFIG (a JSON file) and publishes their values to an\n"
    "MQTT broker; takes writes from <prefix>/<link>/<station>/<label>/set.\n"
    "  --check     read and check CONFIG and its tag files, then end (status 0 or 2)\n"
    "  --help      show this text\n"
    "  --version   show the version\n"
    "\n"
    "Exit status:\n"
    "  0  stopped by SIGINT or SIGTERM; --check found nothing wrong; --help, --version\n"
    "  2  a bad command line or configuration file (file, line or key, and what is wrong)\n";

int fail(const QString& message) {
    std::fprintf(stderr, "kavrel-gateway: %s\n", qPrintable(message));
    return 2;
}

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char c = 1;
    (void)!::write(signalPipe[1], &c, 1);
}

}  // namespace

int runGateway(const QStringList& args) {
    bool check = false;
    QString file;
    for (const QString& a : args) {
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            std::fputs(usageText, stdout);
            return 0;
        }
        if (a == QLatin1String("--version")) {
            std::printf("kavrel-gateway %s\n", qPrintable(QCoreApplication::applicationVersion()));
            return 0;
        }
        if (a == QLatin1String("--check")) check = true;
        else if (a.startsWith(QLatin1Char('-'))) return fail(QStringLiteral("unknown option %1\n%2").arg(a, QString::fromLatin1(usageText)));
        else if (!file.isEmpty()) return fail(QStringLiteral("one configuration file only\n") + QString::fromLatin1(usageText));
        else file = a;
    }
    if (file.isEmpty()) return fail(QStringLiteral("name a configuration file\n") + QString::fromLatin1(usageText));

    GatewayConfig config;
    QString error;
    if (!readConfig(file, &config, &error)) return fail(error);
    // The variables that held credentials are not handed down to the workers.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& name : config.broker.environmentNames) {
        environment.remove(name);
        qunsetenv(name.toLocal8Bit().constData());
    }

    int tags = 0;
    for (LinkSettings& link : config.links) {
        QStringList leftOut;
        if (!kbridge::resolveTags(&link, &leftOut, &error)) return fail(QStringLiteral("%1: %2: %3").arg(file, link.path, error));
        if (!leftOut.isEmpty())
            std::fprintf(stderr, "kavrel-gateway: %s: %s: the fixed model reads station %d only; left out: %s\n", qPrintable(file),
                         qPrintable(link.path), link.station, qPrintable(leftOut.join(QStringLiteral(", "))));
        tags += link.tags.size();
    }

    LinkProcess::Options worker;
    worker.program = QCoreApplication::applicationFilePath();
    worker.environment = environment;
    worker.silenceLimitMs = config.workerTimeoutSeconds * 1000;
    // The worker's beat: several within the limit.
    worker.statsIntervalMs = qMin(1000, worker.silenceLimitMs / 4);
    std::vector<std::unique_ptr<GatewayLink>> links;
    for (int i = 0; i < config.links.size(); ++i) {
        links.emplace_back(new GatewayLink(config, config.links[i], worker));
        if (!links.back()->init(&error)) return fail(QStringLiteral("%1: %2: %3").arg(file, config.links[i].path, error));
        if (!links.back()->session().isValid()) return fail(QStringLiteral("%1: broker: %2").arg(file, links.back()->session().error()));
    }
    // Every session has its own copy of the password now.
    config.broker.password.clear();
    if (check) {
        std::printf("%s: %d link(s), %d tag(s)\n", qPrintable(file), int(config.links.size()), tags);
        return 0;
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return fail(QStringLiteral("cannot watch for signals"));
    QSocketNotifier stopNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, [&] {
        stopNotifier.setEnabled(false);
        std::fprintf(stderr, "kavrel-gateway: stopping\n");
        for (auto& l : links) l->stop(2000);
        QCoreApplication::quit();
    });
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);

    std::fprintf(stderr, "kavrel-gateway: %d link(s), %d tag(s); broker %s:%d as %s/<link>, topics under %s/\n",
                 int(links.size()), tags, qPrintable(config.broker.host), config.broker.port, qPrintable(config.broker.clientId),
                 qPrintable(config.prefix));
    for (auto& l : links) l->start();
    const int status = QCoreApplication::exec();
    links.clear();
    return status;
}

}  // namespace kgw
