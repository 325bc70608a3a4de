/*
 * Runs the whole command, from its arguments to its exit status. The command line is parsed, the
 * configuration is loaded and changed by the addresses given, and the links and their broker side
 * are built and checked before any of them is started. A fault ends the command with status 2, and
 * --check ends it after these checks. Otherwise the metrics and a socket pair for signals are set
 * up, the broker side and the links are started, and Qt's event loop runs until a signal's byte
 * arrives on the socket. A QCoreApplication has to exist before the call.
 */
#include "gateway.h"

#include "config.h"
#include "gateway_link.h"
#include "json_front.h"
#include "link_config.h"
#include "log_line.h"
#include "metrics_server.h"
#include "mqtt_session.h"
#include "option_table.h"
#include "sparkplug_node.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kgw {

namespace {

using kavtools::OptionText;

// The names are the strings that applyOverrides() and runGateway() look up, so a name changed here
// has to change there too. --check has no value name because it is tested with isSet() alone.
const OptionText optionTexts[] = {
    {"check", nullptr, "Read and check CONFIG and its tag files, tell every fault found, then end (status 0 or 2)."},
    {"broker", "host:port", "The broker's address, over the file's broker.host and broker.port (an IPv6 address in "
                            "brackets: [::1]:1883; ':1884' keeps the host)."},
    {"link", "name=host:port", "The controller's address of the tcp link NAME, over the file's (':5021' keeps the host). "
                               "Repeatable."},
    {"metrics", "host:port", "Serve Prometheus text on http://host:port/metrics, over the file's \"metrics\"."},
};

const kavtools::ProgramText program = {
    "kavrel-gateway", KAVREL_VERSION, "[options] CONFIG",
    "Polls the controllers of every link in CONFIG (a JSON file; kavrel-gateway(1) lists its keys) and\n"
    "publishes their values to an MQTT broker: as JSON on <prefix>/<link>/<station>/<label>, taking\n"
    "writes from .../set, or as a Sparkplug B edge node (\"payload\": \"sparkplug\").",
    "\nExit status:\n"
    "  0  stopped by SIGINT or SIGTERM; --check found nothing wrong; --help, --version\n"
    "  2  a bad command line or configuration file (every fault: file, line or key, and what is wrong)\n"};

// Puts the program's name before each line, so that several faults joined with newlines come out
// as one full line each. The return value is the exit status, which lets a caller write `return
// fail(...)`.
int fail(const QString& message) {
    for (const QString& line : message.split(QLatin1Char('\n'))) std::fprintf(stderr, "kavrel-gateway: %s\n", qPrintable(line));
    return 2;
}

// The event loop watches index 0 and the handler writes to index 1. They are at file scope because
// a signal handler is given nothing but the signal's number.
int signalPipe[2] = {-1, -1};

// A handler may call only async-signal-safe functions. write() is one; logging or stopping links
// is not, so the handler just wakes the event loop. A failed write could not be dealt with here,
// hence the discarded result.
void onSignal(int) {
    const char c = 1;
    (void)!::write(signalPipe[1], &c, 1);
}

// "host:port", "[v6]:port" or ":port" (the host kept). False when it is none of them.
bool address(const QString& text, QString* host, int* port) {
    // The last colon splits off the port: "[::1]:1883" gives the host "[::1]" and the port 1883,
    // and the brackets are cut off below.
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon < 0) return false;
    bool ok = false;
    const int p = text.mid(colon + 1).toInt(&ok, 10);
    if (!ok || p < 1 || p > 65535) return false;
    QString h = text.left(colon);
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']'))) h = h.mid(1, h.size() - 2);
    if (!h.isEmpty()) {
        // A host with a colon in it has to parse as an IP address, which turns down "a:b:80" with
        // its host part "a:b". Nothing is stored before this check, so a failure leaves the
        // caller's host and port as they were.
        if (h.contains(QLatin1Char(':')) && QHostAddress(h).isNull()) return false;
        *host = h;
    }
    *port = p;
    return true;
}

// The command line's addresses over the file's.
bool applyOverrides(const kavtools::CommandLine& line, GatewayConfig* config, QString* error) {
    const QCommandLineParser& p = line.parser();
    if (p.isSet(QStringLiteral("broker")) && !address(p.value(QStringLiteral("broker")), &config->broker.host, &config->broker.port)) {
        *error = QStringLiteral("--broker takes host:port, not '%1'").arg(p.value(QStringLiteral("broker")));
        return false;
    }
    if (p.isSet(QStringLiteral("metrics"))) {
        QString host = QStringLiteral("127.0.0.1");
        int port = 0;
        if (!address(p.value(QStringLiteral("metrics")), &host, &port) || QHostAddress(host).isNull()) {
            *error = QStringLiteral("--metrics takes an address and a port (127.0.0.1:9108), not '%1'").arg(p.value(QStringLiteral("metrics")));
            return false;
        }
        config->metricsHost = host;
        config->metricsPort = port;
    }
    for (const QString& v : p.values(QStringLiteral("link"))) {
        // Split at the first '=': "press=:5021" names the link press and changes its port alone.
        // Without an '=', or with nothing before it, eq is not above 0 and no link matches.
        const int eq = v.indexOf(QLatin1Char('='));
        LinkSettings* link = nullptr;
        for (LinkSettings& l : config->links)
            if (eq > 0 && l.name == v.left(eq)) link = &l;
        if (!link) {
            *error = QStringLiteral("--link %1: no link of that name in %2").arg(v, config->file);
            return false;
        }
        if (link->transport != QLatin1String("tcp")) {
            *error = QStringLiteral("--link %1: the link is not a tcp link").arg(v);
            return false;
        }
        if (!address(v.mid(eq + 1), &link->host, &link->port)) {
            *error = QStringLiteral("--link takes name=host:port, not '%1'").arg(v);
            return false;
        }
    }
    return true;
}

}  // namespace

int runGateway(const QStringList& args) {
    kavtools::CommandLine p(program, optionTexts);
    QString message;
    switch (p.parse(args, 1, &message)) {
    case kavtools::CommandLine::Error:
        std::fputs(qPrintable(kavtools::usageErrorText(program.name, message)), stderr);
        return 2;
    // Here `message` holds the text that was asked for and not an error, so it goes to stdout with
    // status 0.
    case kavtools::CommandLine::Help:
    case kavtools::CommandLine::Version:
        std::fputs(qPrintable(message), stdout);
        return 0;
    case kavtools::CommandLine::Run:
        break;
    }
    const bool check = p.isSet("check");
    const QStringList files = p.positionalArguments();
    if (files.isEmpty()) {
        std::fputs(qPrintable(kavtools::usageErrorText(program.name, QStringLiteral("name a configuration file"))), stderr);
        return 2;
    }
    const QString file = files[0];

    GatewayConfig config;
    QString error;
    if (!readConfig(file, &config, &error)) return fail(error);
    // After readConfig(), so that the command line wins, and before the links are built, because
    // each GatewayLink copies its settings.
    if (!applyOverrides(p, &config, &error)) return fail(error);
    // The variables that held credentials are not handed down to the workers.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // `environment` is a copy, so a name has to be removed from it and from this process's own
    // environment as well. The credentials were already read by readConfig().
    for (const QString& name : config.broker.environmentNames) {
        environment.remove(name);
        qunsetenv(name.toLocal8Bit().constData());
    }

    // Every link is checked, and every fault told.
    QStringList faults;
    // One entry per link, by index. It is false once the link has a fault, so that the later
    // init() calls pass it over and do not tell follow-on faults.
    QVector<bool> resolved;
    int tags = 0;
    for (LinkSettings& link : config.links) {
        QStringList leftOut;
        resolved.append(kbridge::resolveTags(&link, &leftOut, &error));
        if (!resolved.back()) {
            faults << QStringLiteral("%1: %2: %3").arg(file, link.path, error);
            continue;
        }
        if (!leftOut.isEmpty())
            logLine(QStringLiteral("%1: %2: the fixed model reads station %3 only; left out: %4")
                        .arg(file, link.path)
                        .arg(link.station)
                        .arg(leftOut.join(QStringLiteral(", "))));
        tags += link.tags.size();
    }

    LinkProcess::Options worker;
    worker.program = QCoreApplication::applicationFilePath();
    worker.environment = environment;
    // With a limit of 10 s this is 10000 ms, and the beat below is min(1000, 2500) = 1000 ms; with
    // a limit of 1 s the beat is 250 ms.
    worker.silenceLimitMs = config.workerTimeoutSeconds * 1000;
    // The worker's beat: several within the limit.
    worker.statsIntervalMs = qMin(1000, worker.silenceLimitMs / 4);
    // Declared before `fronts` and `node`, which are given plain pointers to the links. Locals are
    // destroyed in reverse order, so on an early return the links still go last.
    std::vector<std::unique_ptr<GatewayLink>> links;
    std::vector<std::unique_ptr<JsonFront>> fronts;
    std::unique_ptr<SparkplugNode> node;
    std::vector<GatewayLink*> plain;
    for (int i = 0; i < config.links.size(); ++i) {
        // A link with a fault is built too, so that an index means the same link in config.links,
        // resolved, links, plain and fronts.
        links.emplace_back(new GatewayLink(config.links[i], worker));
        plain.push_back(links.back().get());
        if (resolved[i] && !links.back()->init(&error)) {
            faults << QStringLiteral("%1: %2: %3").arg(file, config.links[i].path, error);
            resolved[i] = false;
        }
    }
    const bool sparkplug = config.payload == QLatin1String("sparkplug");
    if (sparkplug) {
        // One node takes all the links together, so a fault in any of them ends the command before
        // the node is built.
        if (!faults.isEmpty()) return fail(faults.join(QLatin1Char('\n')));
        node.reset(new SparkplugNode(config, plain));
        if (!node->init(&error)) return fail(QStringLiteral("%1: %2").arg(file, error));
        if (!node->session().isValid()) return fail(QStringLiteral("%1: broker: %2").arg(file, node->session().error()));
    } else {
        for (size_t i = 0; i < plain.size(); ++i) {
            GatewayLink* l = plain[i];
            fronts.emplace_back(new JsonFront(config, l));
            if (resolved[int(i)] && !fronts.back()->init(&error)) faults << QStringLiteral("%1: %2: %3").arg(file, l->settings().path, error);
            // The broker's settings are common to all links, so the first invalid session ends the
            // command instead of the same fault being told once per link.
            if (!fronts.back()->session().isValid()) return fail(QStringLiteral("%1: broker: %2").arg(file, fronts.back()->session().error()));
        }
        if (!faults.isEmpty()) return fail(faults.join(QLatin1Char('\n')));
    }
    // Every session has its own copy of the password now.
    config.broker.password.clear();
    // The sessions are built and checked by now, but no start() was called and the metrics server
    // is not running.
    if (check) {
        std::printf("%s: %d link(s), %d tag(s)\n", qPrintable(file), int(config.links.size()), tags);
        return 0;
    }

    // The metrics: made from the statistics each link publishes (JSON), or on the same beat
    // (Sparkplug, which has no stats topic).
    MetricsServer metrics;
    QVector<QPair<QString, QJsonObject>> statistics;
    for (const LinkSettings& l : config.links) statistics.append(qMakePair(l.name, QJsonObject()));
    QTimer metricsTimer;
    if (!config.metricsHost.isEmpty()) {
        if (!metrics.start(config.metricsHost, config.metricsPort, &error)) return fail(error);
        logLine(QStringLiteral("metrics on http://%1:%2/metrics")
                    .arg(config.metricsHost.contains(QLatin1Char(':')) ? QLatin1Char('[') + config.metricsHost + QLatin1Char(']') : config.metricsHost)
                    .arg(metrics.port()));
        // `i` is captured by value because it ends with the loop; the objects captured by
        // reference live until exec() has returned. Each publication replaces one link's entry,
        // and the text is made anew with the last known figures of the others.
        for (size_t i = 0; i < fronts.size(); ++i)
            QObject::connect(fronts[i].get(), &JsonFront::statisticsPublished, [&, i](const QJsonObject& s) {
                statistics[int(i)].second = s;
                metrics.setText(metricsText(statistics, QJsonObject()));
            });
        if (node) {
            QObject::connect(&metricsTimer, &QTimer::timeout, [&] {
                // The node serves all links, so every link's entry carries the same broker side
                // counters.
                for (size_t i = 0; i < links.size(); ++i) statistics[int(i)].second = links[i]->statistics(node->statistics());
                metrics.setText(metricsText(statistics, node->statistics()));
            });
            metricsTimer.start(config.statsIntervalSeconds * 1000);
        }
    }

    // Has to come before std::signal(), because the handler writes to signalPipe[1]. Close-on-exec
    // keeps the sockets out of the programs started from here.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return fail(QStringLiteral("cannot watch for signals"));
    QSocketNotifier stopNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, [&] {
        // The byte is not read, so the socket stays readable and the notifier would fire again.
        // Switched off, it runs the stop once.
        stopNotifier.setEnabled(false);
        logLine(QStringLiteral("stopping"));
        // The links stop first, while the broker side still runs: stopping a link ends its open
        // writes and sets its state to "stopped", and the fronts or the node can still pass both
        // on.
        for (auto& l : links) l->stop(2000);
        for (auto& f : fronts) f->stop(2000);
        if (node) node->stop(2000);
        QCoreApplication::quit();
    });
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    // Without this, writing to a pipe or socket whose other end is closed would kill the process;
    // now the write fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    if (sparkplug)
        logLine(QStringLiteral("%1 link(s), %2 tag(s); broker %3:%4 as %5, Sparkplug B edge node %6/%7")
                    .arg(links.size())
                    .arg(tags)
                    .arg(config.broker.host)
                    .arg(config.broker.port)
                    .arg(config.broker.clientId, config.groupId, config.edgeNodeId));
    else
        logLine(QStringLiteral("%1 link(s), %2 tag(s); broker %3:%4 as %5/<link>, topics under %6/")
                    .arg(links.size())
                    .arg(tags)
                    .arg(config.broker.host)
                    .arg(config.broker.port)
                    .arg(config.broker.clientId, config.prefix));
    // The broker side starts before the workers, the reverse of the order in which they stop.
    for (auto& f : fronts) f->start();
    if (node) node->start();
    for (auto& l : links) l->start();
    const int status = QCoreApplication::exec();
    fronts.clear();
    node.reset();
    links.clear();
    return status;
}

}  // namespace kgw
