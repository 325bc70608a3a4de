// kavrel-gateway at full speed: ten links of a hundred tags each, every link against a
// simulated controller of its own over loopback, no pause between passes, and every tag
// changing all the time. A subscriber counts the values that reach it, and one tag of each
// link carries a marker whose way from the controller's registers to the subscriber is
// timed. The CPU time of the broker, the gateway and its workers shows which is the limit:
// the gateway and the broker each run on one thread, and of the two the one that spends more
// CPU time on a value (gateway_us/value, broker_us/value: its CPU time over the values the
// gateway published) is the limit once each has a core; on a busy machine neither may reach
// a full core, and then the rates say more about the machine than about either program.
//
// Each setting runs with JSON payloads and as a Sparkplug B edge node, side by side.
//
//   bench_gateway --benchmark_counters_tabular=true
#include "broker.h"
#include "gateway_run.h"
#include "sparkplug_payload.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace gwtest;

namespace {

constexpr int links = 10;
constexpr int tagsPerLink = 100;
const int runSeconds = qEnvironmentVariableIntValue("KAVREL_BENCH_SECONDS") > 0 ? qEnvironmentVariableIntValue("KAVREL_BENCH_SECONDS") : 5;

qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User and system CPU time of a process, in seconds.
double cpuSeconds(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = f.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // Fields 14 and 15 of the line; the list starts at field 3.
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Arguments: the QoS, whether every tag changes all the time (1) or only the markers (0: the
// latency of the way itself, without queues), and the payloads: JSON (0) or Sparkplug B (1),
// where a value is a metric of a DDATA (or DBIRTH) and the gateway one edge node.
void BM_GatewayTenLinks(benchmark::State& state) {
    const int qos = int(state.range(0));
    const bool load = state.range(1) != 0;
    const bool sparkplug = state.range(2) != 0;
    Broker broker;
    QString error;
    if (!broker.start(&error)) return state.SkipWithError(qPrintable(error));
    std::vector<std::unique_ptr<Controller>> controllers;
    QJsonArray config;
    for (int l = 0; l < links; ++l) {
        controllers.emplace_back(new Controller({1}, 0));
        if (!controllers.back()->start()) return state.SkipWithError("a simulator does not start");
        QJsonArray tags;
        for (int t = 0; t < tagsPerLink; ++t) tags.append(tag(QStringLiteral("t%1").arg(t), 12, 1, t));
        QJsonObject link = tcpLink(QStringLiteral("l%1").arg(l), controllers.back()->port(), tags);
        link[QStringLiteral("pollPauseMs")] = 0;
        config.append(link);
    }

    // The subscriber: counts everything, times the markers (tag t0 of each link).
    std::atomic<qint64> received{0};
    std::mutex lock;
    std::vector<qint64> markedAt(1 << 16, 0);
    std::vector<double> latenciesMs;
    QVector<QByteArray> markerTopics, statsTopics;
    for (int l = 0; l < links; ++l) {
        markerTopics << QStringLiteral("test/l%1/1/t0").arg(l).toUtf8();
        statsTopics << QStringLiteral("test/l%1/stats").arg(l).toUtf8();
    }
    QVector<QByteArray> firstStats(links), lastStats(links);
    std::atomic<bool> measuring{false};
    Probe probe(broker.port());
    probe.setListener(
        [&](const Message& m) {
            if (!measuring) return;
            if (sparkplug) {
                // Aliases run over the links' tags in order: tag t0 of link l is l * 100 + 1.
                kgw::sparkplug::Payload p;
                if (!m.topic.contains("/DDATA/") && !m.topic.contains("/DBIRTH/")) return;
                if (!p.ParseFromArray(m.payload.constData(), m.payload.size())) return;
                received.fetch_add(p.metrics_size(), std::memory_order_relaxed);
                for (const kgw::sparkplug::Metric& metric : p.metrics()) {
                    if ((metric.alias() - 1) % tagsPerLink != 0) continue;
                    const int value = int(metric.int_value() & 0xFFFF);
                    std::lock_guard<std::mutex> l(lock);
                    if (markedAt[value] != 0) latenciesMs.push_back(double(m.receivedNs - markedAt[value]) / 1e6);
                    markedAt[value] = 0;
                }
                return;
            }
            received.fetch_add(1, std::memory_order_relaxed);
            const int marker = markerTopics.indexOf(m.topic);
            if (marker >= 0) {
                const int value = m.json().value(QLatin1String("value")).toInt();
                std::lock_guard<std::mutex> l(lock);
                if (markedAt[value] != 0) latenciesMs.push_back(double(m.receivedNs - markedAt[value]) / 1e6);
                markedAt[value] = 0;
            }
            const int stats = statsTopics.indexOf(m.topic);
            if (stats >= 0) {
                std::lock_guard<std::mutex> l(lock);
                if (firstStats[stats].isEmpty()) firstStats[stats] = m.payload;
                lastStats[stats] = m.payload;
            }
        },
        false);
    probe.subscribe(sparkplug ? "spBv1.0/#" : "test/#", qos);

    Gateway gateway;
    QJsonObject top;
    if (sparkplug)
        top = {{QStringLiteral("payload"), QStringLiteral("sparkplug")}, {QStringLiteral("groupId"), QStringLiteral("bench")},
               {QStringLiteral("edgeNodeId"), QStringLiteral("gw")}};
    if (!gateway.start(broker.port(), config, {{QStringLiteral("qos"), qos}}, QProcessEnvironment::systemEnvironment(), top))
        return state.SkipWithError("the gateway does not start");
    if (!waitUntil([&] { return gateway.workers().size() == links; }, 10000)) return state.SkipWithError("the workers do not start");
    std::this_thread::sleep_for(std::chrono::seconds(1));

    for (auto _ : state) {
        // Every tag but the markers changes all the time.
        std::atomic<bool> run{true};
        std::thread mutator([&] {
            quint16 v = 0;
            while (run && load) {
                ++v;
                for (auto& c : controllers)
                    for (int t = 1; t < tagsPerLink; ++t) c->sim().setWord(1, 12, t, v);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        // The broker, the gateway, this process (the simulators, the changes, the
        // subscriber), then the workers.
        std::vector<qint64> pids{broker.pid(), gateway.pid(), qint64(getpid())};
        for (qint64 w : gateway.workers()) pids.push_back(w);
        std::vector<double> cpu0;
        for (qint64 p : pids) cpu0.push_back(cpuSeconds(p));
        received = 0;
        for (auto& s : firstStats) s.clear();
        measuring = true;
        const qint64 start = nowNs();
        // A marker every 10 ms, the links in turn.
        for (int n = 1; nowNs() - start < qint64(runSeconds) * 1000000000; ++n) {
            const int value = n & 0xFFFF;
            {
                std::lock_guard<std::mutex> l(lock);
                markedAt[value] = nowNs();
            }
            controllers[n % links]->sim().setWord(1, 12, 0, quint16(value));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const double seconds = double(nowNs() - start) / 1e9;
        measuring = false;
        run = false;
        mutator.join();
        std::vector<double> cpu;
        for (size_t i = 0; i < pids.size(); ++i) cpu.push_back((cpuSeconds(pids[i]) - cpu0[i]) / seconds);
        double workers = 0;
        for (size_t i = 3; i < cpu.size(); ++i) workers += cpu[i];

        std::lock_guard<std::mutex> l(lock);
        // Rates from the statistics each link published during the run.
        double passes = 0, superseded = 0, published = 0;
        for (int i = 0; i < links; ++i) {
            const QJsonObject a = QJsonDocument::fromJson(firstStats[i]).object(), b = QJsonDocument::fromJson(lastStats[i]).object();
            const double dt = double(QDateTime::fromString(b.value(QLatin1String("t")).toString(), Qt::ISODateWithMs).toMSecsSinceEpoch() -
                                     QDateTime::fromString(a.value(QLatin1String("t")).toString(), Qt::ISODateWithMs).toMSecsSinceEpoch()) / 1000;
            if (dt <= 0) continue;
            auto delta = [&](const char* part, const char* key) {
                return (b.value(QLatin1String(part)).toObject().value(QLatin1String(key)).toDouble() -
                        a.value(QLatin1String(part)).toObject().value(QLatin1String(key)).toDouble()) / dt;
            };
            passes += delta("link", "passes");
            superseded += delta("gateway", "superseded");
            published += delta("gateway", "published");
        }
        state.counters["values/s"] = double(received) / seconds;
        state.counters["latency_median_ms"] = percentile(latenciesMs, 0.5);
        state.counters["latency_p99_ms"] = percentile(latenciesMs, 0.99);
        state.counters["markers"] = double(latenciesMs.size());
        state.counters["broker_cpu"] = cpu[0];
        state.counters["gateway_cpu"] = cpu[1];
        state.counters["workers_cpu"] = workers;
        state.counters["bench_cpu"] = cpu[2];
        state.counters["link_passes/s"] = passes;
        state.counters["gateway_published/s"] = published;
        state.counters["superseded/s"] = superseded;
        // CPU time a value costs each of the two single-threaded programs on the way: the one
        // that costs more is the limit once both have a core to themselves (a core gives
        // 1e6 / cost values a second), whatever a loaded machine lets either of them reach.
        if (published > 0) {
            state.counters["gateway_us/value"] = cpu[1] * 1e6 / published;
            state.counters["broker_us/value"] = cpu[0] * 1e6 / published;
        }
        // The same over the values that reached the subscriber, in either payload (Sparkplug has
        // no stats topic): the figure to set JSON and Sparkplug B side by side.
        if (received > 0) state.counters["gateway_us/received"] = cpu[1] * 1e6 * seconds / double(received);
    }
    gateway.terminate();
}
BENCHMARK(BM_GatewayTenLinks)
    ->ArgNames({"qos", "load", "sparkplug"})
    ->Args({0, 1, 0})
    ->Args({0, 1, 1})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Args({0, 0, 0})
    ->Args({0, 0, 1})
    ->Args({1, 0, 0})
    ->Args({1, 0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
