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
// BM_GatewayTenLinks runs each setting with JSON payloads and as a Sparkplug B edge node, side
// by side. BM_ValuesLineRead times the bridge reading a worker's values line, directly and
// through Qt's reader. BM_GatewayBesideFloor sets the gateway beside the floor: a bare libmosquitto
// publisher (this program again, as a process of its own) sending the same retained JSON on
// the same topics to the same broker and subscriber as fast as the library lets it, in
// alternating rounds, with the ratios of the two (values a second, CPU a value).
//
//   bench_gateway --benchmark_counters_tabular=true
//
// On a shared machine give the broker and the publisher (the gateway's main process, or the
// floor's) a core each, the rest (workers, simulators, subscriber) the others:
//   KAVREL_BENCH_BROKER_CPUS=2 KAVREL_BENCH_PUBLISHER_CPUS=3 taskset -c 4-7 bench_gateway
// KAVREL_BENCH_SECONDS (5) is the length of a run or round, KAVREL_BENCH_ROUNDS (3) the rounds
// of each side.
#include "broker.h"
#include "gateway_run.h"
#include "mqtt_session.h"
#include "sparkplug_payload.h"
#include "worker_protocol.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>

#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <poll.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

using namespace gwtest;

namespace {

constexpr int links = 10;
constexpr int tagsPerLink = 100;

int setting(const char* name, int otherwise) {
    const int v = qEnvironmentVariableIntValue(name);
    return v > 0 ? v : otherwise;
}
const int runSeconds = setting("KAVREL_BENCH_SECONDS", 5);
const int rounds = setting("KAVREL_BENCH_ROUNDS", 3);
const char* const floorSwitch = "--floor-publisher";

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

// Every thread of a process onto the CPUs of a list such as "2" or "2-3,6"; nothing for an
// empty list.
void pin(qint64 pid, const QByteArray& cpus) {
    if (cpus.isEmpty() || pid <= 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const QByteArray& part : cpus.split(',')) {
        const QList<QByteArray> ends = part.split('-');
        for (int c = ends.first().toInt(); c <= ends.last().toInt(); ++c) CPU_SET(c, &set);
    }
    for (const QString& task : QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        sched_setaffinity(pid_t(task.toInt()), sizeof set, &set);
}

// The CPUs this program was started on, for the processes that are not pinned apart.
QByteArray ownCpus() {
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    QByteArray list;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) list += (list.isEmpty() ? "" : ",") + QByteArray::number(c);
    return list;
}

// A value's payload as the gateway writes it (the time cached by the millisecond, as there).
class ValuePayload {
public:
    const QByteArray& make(int value) {
        const qint64 ms = QDateTime::currentMSecsSinceEpoch();
        if (ms != timeMs_) {
            timeMs_ = ms;
            time_ = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toLatin1();
        }
        char raw[8];
        std::snprintf(raw, sizeof raw, "%04x", value & 0xFFFF);
        payload_ = "{\"value\":" + QByteArray::number(value & 0xFFFF) + ",\"raw\":\"" + QByteArray(raw) + "\",\"status\":1,\"good\":true,\"t\":\"" + time_ + "\"}";
        return payload_;
    }

private:
    qint64 timeMs_ = -1;
    QByteArray time_, payload_;
};

// The floor: one connection a link, each publishing the tags' values in turn as fast as the
// library takes them: with QoS 1 and 2 up to its in-flight limit (the gateway's window), with
// QoS 0 a window at a time while the library holds nothing unwritten. One thread, the
// sockets polled and each told to the library as it is ready, the library's writes made once
// a turn with the socket corked around them (the quickest of the ways tried: publishing with
// the library writing each message at once, a turn's messages written together without the
// cork, and a window refilled only once a quarter of it was free). Ends when its standard
// input does.
int runFloorPublisher(int port, int qos) {
    mosquitto_lib_init();
    const int window = kgw::MqttSession::maxInFlight;
    struct Client {
        mosquitto* m = nullptr;
        QVector<QByteArray> topics;
        int next = 0;
        int inFlight = 0;
        qint64 taken = 0;  // acknowledged (QoS 1, 2) or written (QoS 0)
        bool connected = false;
    };
    std::vector<Client> clients(links);
    for (int l = 0; l < links; ++l) {
        Client& c = clients[size_t(l)];
        for (int t = 0; t < tagsPerLink; ++t) c.topics << QStringLiteral("test/l%1/1/t%2").arg(l).arg(t).toUtf8();
        c.m = mosquitto_new(QStringLiteral("floor/l%1").arg(l).toUtf8().constData(), true, &c);
        mosquitto_max_inflight_messages_set(c.m, window);
        mosquitto_threaded_set(c.m, true);
        mosquitto_connect_callback_set(c.m, [](mosquitto*, void* self, int rc) { static_cast<Client*>(self)->connected = rc == 0; });
        mosquitto_publish_callback_set(c.m, [](mosquitto*, void* self, int) {
            auto* c = static_cast<Client*>(self);
            --c->inFlight;
            ++c->taken;
        });
        if (mosquitto_connect(c.m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return 1;
    }
    ValuePayload payload;
    int value = 0;
    qint64 lastMisc = nowNs(), lastCount = 0;
    std::vector<pollfd> fds(size_t(links) + 1);
    for (;;) {
        for (Client& c : clients) {
            if (!c.connected || (qos == 0 && mosquitto_want_write(c.m))) continue;
            int n = 0;
            for (; n < window && (qos == 0 || c.inFlight < window); ++n) {
                const QByteArray& p = payload.make(++value);
                if (mosquitto_publish(c.m, nullptr, c.topics[c.next].constData(), p.size(), p.constData(), qos, true) != MOSQ_ERR_SUCCESS) break;
                if (qos > 0) ++c.inFlight;
                c.next = (c.next + 1) % tagsPerLink;
            }
            if (n == 0) continue;
            const int fd = mosquitto_socket(c.m);
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            mosquitto_loop_write(c.m, 1);
            on = 0;
            ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        }
        for (int l = 0; l < links; ++l) {
            mosquitto* m = clients[size_t(l)].m;
            fds[size_t(l)] = {mosquitto_socket(m), short(POLLIN | (qos == 0 || mosquitto_want_write(m) ? POLLOUT : 0)), 0};
        }
        fds[size_t(links)] = {STDIN_FILENO, POLLIN, 0};
        if (::poll(fds.data(), nfds_t(fds.size()), 100) < 0) continue;
        if (fds[size_t(links)].revents) return 0;
        for (int l = 0; l < links; ++l) {
            mosquitto* m = clients[size_t(l)].m;
            if (fds[size_t(l)].revents & (POLLIN | POLLERR | POLLHUP)) mosquitto_loop_read(m, 1);
            if ((fds[size_t(l)].revents & POLLOUT) && mosquitto_want_write(m)) mosquitto_loop_write(m, 1);
        }
        if (nowNs() - lastCount >= 100000000) {
            lastCount = nowNs();
            qint64 taken = 0;
            for (const Client& c : clients) taken += c.taken;
            std::printf("%lld %lld\n", lastCount, taken);
            std::fflush(stdout);
        }
        if (nowNs() - lastMisc > 1000000000) {
            lastMisc = nowNs();
            for (Client& c : clients) mosquitto_loop_misc(c.m);
        }
    }
}

// The broker, a simulated controller a link with a hundred tags, the subscriber that counts
// and times what arrives, and (with load) every tag but the markers changing all the time.
class Plant {
public:
    Plant(int qos, bool load, bool sparkplug) : qos_(qos), load_(load), sparkplug_(sparkplug) {
        for (int l = 0; l < links; ++l) {
            markerTopics_ << QStringLiteral("test/l%1/1/t0").arg(l).toUtf8();
            statsTopics_ << QStringLiteral("test/l%1/stats").arg(l).toUtf8();
        }
    }
    ~Plant() {
        run_ = false;
        if (mutator_.joinable()) mutator_.join();
    }

    bool start(QString* error) {
        if (!broker_.start(error)) return false;
        pin(broker_.pid(), qgetenv("KAVREL_BENCH_BROKER_CPUS"));
        for (int l = 0; l < links; ++l) {
            controllers_.emplace_back(new Controller({1}, 0));
            if (!controllers_.back()->start()) return *error = QStringLiteral("a simulator does not start"), false;
            QJsonArray tags;
            for (int t = 0; t < tagsPerLink; ++t) tags.append(tag(QStringLiteral("t%1").arg(t), 12, 1, t));
            QJsonObject link = tcpLink(QStringLiteral("l%1").arg(l), controllers_.back()->port(), tags);
            link[QStringLiteral("pollPauseMs")] = 0;
            config_.append(link);
        }
        probe_.reset(new Probe(broker_.port()));
        probe_->setListener([this](const Message& m) { take(m, false); }, false);
        probe_->subscribe(sparkplug_ ? "spBv1.0/#" : "test/#", qos_);
        // The subscriber of everything may not keep up, and the broker then drops what it
        // cannot hand over in time: the markers and the statistics come to a subscriber of
        // their own, whose way from the broker is never full.
        if (!sparkplug_) {
            watcher_.reset(new Probe(broker_.port()));
            watcher_->setListener([this](const Message& m) { take(m, true); }, false);
            watcher_->subscribe("test/+/1/t0", qos_);
            watcher_->subscribe("test/+/stats", 1);
        }
        // Every tag but the markers changes all the time.
        mutator_ = std::thread([this] {
            quint16 v = 0;
            while (run_ && load_) {
                ++v;
                for (auto& c : controllers_)
                    for (int t = 1; t < tagsPerLink; ++t) c->sim().setWord(1, 12, t, v);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        return true;
    }

    // Starts the gateway on the plant, its main process pinned apart from its workers.
    bool startGateway(Gateway* gateway, QString* error) {
        QJsonObject top;
        if (sparkplug_)
            top = {{QStringLiteral("payload"), QStringLiteral("sparkplug")}, {QStringLiteral("groupId"), QStringLiteral("bench")},
                   {QStringLiteral("edgeNodeId"), QStringLiteral("gw")}};
        // A keep-alive longer than any round.
        if (!gateway->start(broker_.port(), config_, {{QStringLiteral("qos"), qos_}, {QStringLiteral("keepAliveSeconds"), 60}},
                            QProcessEnvironment::systemEnvironment(), top))
            return *error = QStringLiteral("the gateway does not start"), false;
        if (!waitUntil([&] { return gateway->workers().size() == links; }, 10000)) return *error = QStringLiteral("the workers do not start"), false;
        pin(gateway->pid(), qgetenv("KAVREL_BENCH_PUBLISHER_CPUS"));
        for (qint64 w : gateway->workers()) pin(w, ownCpus());
        return true;
    }

    quint16 brokerPort() const { return broker_.port(); }
    qint64 brokerPid() const { return broker_.pid(); }

    struct Measure {
        double seconds = 0;
        qint64 startNs = 0, endNs = 0;
        double received = 0;
        std::vector<double> latenciesMs;
        QVector<QByteArray> firstStats, lastStats;
    };
    // Counts what arrives for runSeconds; with markers, one every 10 ms on the links in turn.
    Measure measure(bool markers) {
        {
            std::lock_guard<std::mutex> l(lock_);
            received_ = 0;
            latenciesMs_.clear();
            firstStats_ = lastStats_ = QVector<QByteArray>(links);
            std::fill(markedAt_.begin(), markedAt_.end(), 0);
        }
        measuring_ = true;
        const qint64 start = nowNs();
        for (int n = 1; nowNs() - start < qint64(runSeconds) * 1000000000; ++n) {
            if (markers) {
                const int value = n & 0xFFFF;
                {
                    std::lock_guard<std::mutex> l(lock_);
                    markedAt_[size_t(value)] = nowNs();
                }
                controllers_[size_t(n % links)]->sim().setWord(1, 12, 0, quint16(value));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        measuring_ = false;
        Measure m;
        m.startNs = start;
        m.endNs = nowNs();
        m.seconds = double(m.endNs - start) / 1e9;
        std::lock_guard<std::mutex> l(lock_);
        m.received = double(received_);
        m.latenciesMs = latenciesMs_;
        m.firstStats = firstStats_;
        m.lastStats = lastStats_;
        return m;
    }

private:
    void marker(int value, qint64 receivedNs) {
        std::lock_guard<std::mutex> l(lock_);
        qint64& at = markedAt_[size_t(value & 0xFFFF)];
        if (at != 0) latenciesMs_.push_back(double(receivedNs - at) / 1e6);
        at = 0;
    }

    void take(const Message& m, bool watcher) {
        if (!measuring_) return;
        if (sparkplug_) {
            // Aliases run over the links' tags in order: tag t0 of link l is l * 100 + 1.
            kgw::sparkplug::Payload p;
            if (!m.topic.contains("/DDATA/") && !m.topic.contains("/DBIRTH/")) return;
            if (!p.ParseFromArray(m.payload.constData(), m.payload.size())) return;
            received_.fetch_add(p.metrics_size(), std::memory_order_relaxed);
            for (const kgw::sparkplug::Metric& metric : p.metrics())
                if ((metric.alias() - 1) % tagsPerLink == 0) marker(int(metric.int_value()), m.receivedNs);
            return;
        }
        if (!watcher) {
            received_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (markerTopics_.contains(m.topic)) marker(m.json().value(QLatin1String("value")).toInt(), m.receivedNs);
        const int stats = statsTopics_.indexOf(m.topic);
        if (stats >= 0) {
            std::lock_guard<std::mutex> l(lock_);
            if (firstStats_[stats].isEmpty()) firstStats_[stats] = m.payload;
            lastStats_[stats] = m.payload;
        }
    }

    const int qos_;
    const bool load_, sparkplug_;
    Broker broker_;
    std::vector<std::unique_ptr<Controller>> controllers_;
    QJsonArray config_;
    std::unique_ptr<Probe> probe_, watcher_;
    std::thread mutator_;
    std::atomic<bool> run_{true};
    QVector<QByteArray> markerTopics_, statsTopics_;
    std::atomic<bool> measuring_{false};
    std::atomic<qint64> received_{0};
    std::mutex lock_;
    std::vector<qint64> markedAt_ = std::vector<qint64>(1 << 16, 0);
    std::vector<double> latenciesMs_;
    QVector<QByteArray> firstStats_, lastStats_;
};

// The CPU time of each process over a measure, in cores.
class CpuClock {
public:
    explicit CpuClock(std::vector<qint64> pids) : pids_(std::move(pids)) {
        for (qint64 p : pids_) start_.push_back(cpuSeconds(p));
    }
    std::vector<double> cores(double seconds) const {
        std::vector<double> out;
        for (size_t i = 0; i < pids_.size(); ++i) out.push_back((cpuSeconds(pids_[i]) - start_[i]) / seconds);
        return out;
    }

private:
    std::vector<qint64> pids_;
    std::vector<double> start_;
};

// Rates from the statistics each link published during a measure.
struct LinkRates {
    double passes = 0, superseded = 0, published = 0;
};
LinkRates linkRates(const Plant::Measure& m) {
    LinkRates r;
    for (int i = 0; i < links; ++i) {
        const QJsonObject a = QJsonDocument::fromJson(m.firstStats[i]).object(), b = QJsonDocument::fromJson(m.lastStats[i]).object();
        const double dt = double(QDateTime::fromString(b.value(QLatin1String("t")).toString(), Qt::ISODateWithMs).toMSecsSinceEpoch() -
                                 QDateTime::fromString(a.value(QLatin1String("t")).toString(), Qt::ISODateWithMs).toMSecsSinceEpoch()) / 1000;
        if (dt <= 0) continue;
        auto delta = [&](const char* part, const char* key) {
            return (b.value(QLatin1String(part)).toObject().value(QLatin1String(key)).toDouble() -
                    a.value(QLatin1String(part)).toObject().value(QLatin1String(key)).toDouble()) / dt;
        };
        r.passes += delta("link", "passes");
        r.superseded += delta("gateway", "superseded");
        r.published += delta("gateway", "published");
    }
    return r;
}

// The floor's count of values the broker took (acknowledged with QoS 1 and 2, written with
// QoS 0), a line "<steady clock ns> <count>" every 100 ms: the rate between two times.
double floorRate(const QByteArray& lines, qint64 fromNs, qint64 toNs) {
    std::vector<std::pair<qint64, double>> in;
    for (const QByteArray& line : lines.split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() == 2 && f[0].toLongLong() >= fromNs && f[0].toLongLong() <= toNs) in.emplace_back(f[0].toLongLong(), f[1].toDouble());
    }
    if (in.size() < 2) return 0;
    return (in.back().second - in.front().second) / (double(in.back().first - in.front().first) / 1e9);
}

// Arguments: the QoS, whether every tag changes all the time (1) or only the markers (0: the
// latency of the way itself, without queues), and the payloads: JSON (0) or Sparkplug B (1),
// where a value is a metric of a DDATA (or DBIRTH) and the gateway one edge node.
void BM_GatewayTenLinks(benchmark::State& state) {
    const int qos = int(state.range(0));
    const bool sparkplug = state.range(2) != 0;
    Plant plant(qos, state.range(1) != 0, sparkplug);
    QString error;
    if (!plant.start(&error)) return state.SkipWithError(qPrintable(error));
    Gateway gateway;
    if (!plant.startGateway(&gateway, &error)) return state.SkipWithError(qPrintable(error));
    std::this_thread::sleep_for(std::chrono::seconds(1));

    for (auto _ : state) {
        // The broker, the gateway, this process (the simulators, the changes, the
        // subscriber), then the workers.
        std::vector<qint64> pids{plant.brokerPid(), gateway.pid(), qint64(getpid())};
        for (qint64 w : gateway.workers()) pids.push_back(w);
        const CpuClock clock(pids);
        const Plant::Measure m = plant.measure(true);
        const std::vector<double> cpu = clock.cores(m.seconds);
        double workers = 0;
        for (size_t i = 3; i < cpu.size(); ++i) workers += cpu[i];

        const LinkRates rates = linkRates(m);
        state.counters["values/s"] = m.received / m.seconds;
        state.counters["latency_median_ms"] = percentile(m.latenciesMs, 0.5);
        state.counters["latency_p99_ms"] = percentile(m.latenciesMs, 0.99);
        state.counters["markers"] = double(m.latenciesMs.size());
        state.counters["broker_cpu"] = cpu[0];
        state.counters["gateway_cpu"] = cpu[1];
        state.counters["workers_cpu"] = workers;
        state.counters["bench_cpu"] = cpu[2];
        state.counters["link_passes/s"] = rates.passes;
        state.counters["gateway_published/s"] = rates.published;
        state.counters["superseded/s"] = rates.superseded;
        // CPU time a value costs each of the two single-threaded programs on the way: the one
        // that costs more is the limit once both have a core to themselves (a core gives
        // 1e6 / cost values a second), whatever a loaded machine lets either of them reach.
        if (rates.published > 0) {
            state.counters["gateway_us/value"] = cpu[1] * 1e6 / rates.published;
            state.counters["broker_us/value"] = cpu[0] * 1e6 / rates.published;
        }
        // The same over the values that reached the subscriber, in either payload (Sparkplug has
        // no stats topic): the figure to set JSON and Sparkplug B side by side.
        if (m.received > 0) state.counters["gateway_us/received"] = cpu[1] * 1e6 * m.seconds / m.received;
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

// The gateway (JSON, full load) and the floor in alternating rounds on one broker and
// subscriber: each side's values a second at the subscriber and its publisher's CPU time a
// value (the gateway's main process, without the workers that poll the controllers), the
// median of its rounds with the lowest and highest, and the ratios gateway / floor of the
// medians. A round starts its side afresh and measures after a second of warming up.
void BM_GatewayBesideFloor(benchmark::State& state) {
    const int qos = int(state.range(0));
    Plant plant(qos, true, false);
    QString error;
    if (!plant.start(&error)) return state.SkipWithError(qPrintable(error));
    struct Side {
        std::vector<double> rates, costs, brokerCosts, p99;
        std::vector<double> latencies;
    } sides[2];  // the gateway, the floor

    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            for (int s = 0; s < 2; ++s) {
                Side& side = sides[s];
                Gateway gateway;
                QProcess floor;
                qint64 pid = 0;
                if (s == 0) {
                    if (!plant.startGateway(&gateway, &error)) return state.SkipWithError(qPrintable(error));
                    pid = gateway.pid();
                } else {
                    floor.start(QCoreApplication::applicationFilePath(),
                                {QString::fromLatin1(floorSwitch), QString::number(plant.brokerPort()), QString::number(qos)});
                    if (!floor.waitForStarted(5000)) return state.SkipWithError("the floor publisher does not start");
                    pid = floor.processId();
                    pin(pid, qgetenv("KAVREL_BENCH_PUBLISHER_CPUS"));
                }
                std::this_thread::sleep_for(std::chrono::seconds(1));
                const CpuClock clock({pid, plant.brokerPid()});
                const Plant::Measure m = plant.measure(s == 0);
                const std::vector<double> cpu = clock.cores(m.seconds);
                if (s == 0) {
                    gateway.terminate();
                } else {
                    floor.closeWriteChannel();
                    if (!floor.waitForFinished(5000)) floor.kill();
                }
                const double rate = s == 0 ? linkRates(m).published : floorRate(floor.readAllStandardOutput(), m.startNs, m.endNs);
                side.rates.push_back(rate);
                side.costs.push_back(rate > 0 ? cpu[0] * 1e6 / rate : 0);
                side.brokerCosts.push_back(rate > 0 ? cpu[1] * 1e6 / rate : 0);
                side.latencies.insert(side.latencies.end(), m.latenciesMs.begin(), m.latenciesMs.end());
                if (s == 0) side.p99.push_back(percentile(m.latenciesMs, 0.99));
                // Each round as it went, for the spread.
                std::fprintf(stderr, "qos %d round %d %-7s %8.0f values/s %6.2f us/value, publisher %.2f and broker %.2f cores", qos, r,
                             s == 0 ? "gateway" : "floor", rate, side.costs.back(), cpu[0], cpu[1]);
                if (s == 0) std::fprintf(stderr, ", markers median %.1f p99 %.1f ms", percentile(m.latenciesMs, 0.5), side.p99.back());
                std::fprintf(stderr, "\n");
            }
        }
    }
    const char* names[2] = {"gateway", "floor"};
    for (int s = 0; s < 2; ++s) {
        const Side& side = sides[s];
        const std::string n = names[s];
        state.counters[n + "_values/s"] = percentile(side.rates, 0.5);
        state.counters[n + "_values/s_min"] = percentile(side.rates, 0);
        state.counters[n + "_values/s_max"] = percentile(side.rates, 1);
        state.counters[n + "_us/value"] = percentile(side.costs, 0.5);
        state.counters[n + "_us/value_min"] = percentile(side.costs, 0);
        state.counters[n + "_us/value_max"] = percentile(side.costs, 1);
        state.counters[n + "_broker_us/value"] = percentile(side.brokerCosts, 0.5);
    }
    // The ratios of the rounds side by side, each gateway round to the floor round after it.
    std::vector<double> rateRatios, costRatios;
    for (size_t r = 0; r < sides[0].rates.size() && r < sides[1].rates.size(); ++r) {
        if (sides[1].rates[r] > 0) rateRatios.push_back(sides[0].rates[r] / sides[1].rates[r]);
        if (sides[1].costs[r] > 0) costRatios.push_back(sides[0].costs[r] / sides[1].costs[r]);
    }
    state.counters["ratio_values/s"] = percentile(rateRatios, 0.5);
    state.counters["ratio_values/s_min"] = percentile(rateRatios, 0);
    state.counters["ratio_values/s_max"] = percentile(rateRatios, 1);
    state.counters["ratio_us/value"] = percentile(costRatios, 0.5);
    state.counters["ratio_us/value_min"] = percentile(costRatios, 0);
    state.counters["ratio_us/value_max"] = percentile(costRatios, 1);
    state.counters["latency_median_ms"] = percentile(sides[0].latencies, 0.5);
    state.counters["latency_p99_ms"] = percentile(sides[0].latencies, 0.99);
    state.counters["latency_p99_ms_max"] = percentile(sides[0].p99, 1);
}
BENCHMARK(BM_GatewayBesideFloor)->ArgName("qos")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A link worker's values line of a hundred changed tags, read by the bridge: directly (1), or
// through Qt's reader (0: the same line with a space after its opening, which the direct
// reader leaves to Qt's), per line.
void BM_ValuesLineRead(benchmark::State& state) {
    kbridge::ValuesLine v;
    for (int t = 0; t < tagsPerLink; ++t)
        v.updates.append(kbridge::ValueUpdate{t, QByteArray::fromHex("04d2"), 1, true, 0, 0, 1767225600250 + t});
    v.t = 1767225600300;
    v.superseded = 250;
    QByteArray line = kbridge::encodeValues(v).trimmed();
    if (state.range(0) == 0) line.insert(int(sizeof "{\"values\":[") - 1, ' ');
    kbridge::ValuesLine out;
    for (auto _ : state) {
        kbridge::decodeValues(line, &out);
        benchmark::DoNotOptimize(out.updates.data());
    }
    state.SetItemsProcessed(state.iterations() * tagsPerLink);
}
BENCHMARK(BM_ValuesLineRead)->ArgName("direct")->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], floorSwitch) == 0) return runFloorPublisher(std::atoi(argv[2]), std::atoi(argv[3]));
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
