// The host library's exchange loop against the simulator over loopback TCP, side by side
// with the bare blocking loop that a host writes by hand (one send and one receive call an
// exchange, same server, same requests), in both setups (block frames with the fixed model,
// descriptor frames with the addressed model over three stations), and the cost of value
// changes to the receiver's thread.
//
// Counters: exchanges_per_s, and the CPU time of the exchange thread per exchange (cpu_us)
// with its user and system parts. The library's loop is measured from its own statistics
// (the exchange thread's CPU clock); the bare loop on its own thread.
#include "kavrel_host.h"
#include "simulated_link.h"
#include "sim_servers.h"

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr qint64 exchanges = 80000;

double nowS() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The simulator on a thread of its own, serving loopback TCP for every benchmark.
struct Server {
    kavsim::Simulator sim{{1, 2, 3}};
    kavsim::SimServerThread thread{sim, kavsim::SimServerThread::Link()};
    Server() {
        QString error;
        if (!thread.startServing(&error)) std::fprintf(stderr, "%s\n", qPrintable(error));
    }
};
Server& server() {
    static Server s;
    return s;
}

// Runs the event loop of this thread, without spinning, until `done` holds.
template <typename F>
void runUntil(F done) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    check.start(2);
    loop.exec();
}

kavrel::Tag tag(const QString& label, int area, int station, int address, int count) {
    kavrel::Tag t;
    t.label = label;
    t.area = area;
    t.station = station;
    t.address = address;
    t.count = count;
    return t;
}

double threadCpuS() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

struct Round {
    double perS = 0;   // exchanges a second
    double cpuUs = 0;  // CPU time of the exchanging thread an exchange
    bool ok = false;
};

enum class Setup { Block, Descriptor };

// The library's loop: four tags in four areas, four reads polled in turn, no pause. Block
// frames read station 1; descriptor frames stations 1, 2 and 3.
Round linkRound(Setup setup, qint64 n) {
    const bool block = setup == Setup::Block;
    kavrel::LinkConfig c;
    c.link = kavrel::LinkKind::Tcp;
    c.port = server().thread.port();
    c.format = block ? kavrel::frameFormatBlock : kavrel::frameFormatDescriptor;
    c.model = block ? kavrel::modelFixed : kavrel::modelAddressed;
    c.tags = {tag(QStringLiteral("a"), 0, 1, 0, 8), tag(QStringLiteral("b"), 2, block ? 1 : 2, 0, 3),
              tag(QStringLiteral("c"), 12, block ? 1 : 3, 0, 2), tag(QStringLiteral("d"), 1, 1, 3, 1)};
    c.passPauseMs = 0;
    c.statisticsIntervalMs = 0;
    kavrel::Link link;
    Round r;
    QString error;
    if (!link.setConfig(c, &error) || !link.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return r;
    }
    runUntil([&] { return link.statistics().exchanges > 1000; });  // connected and warm
    const kavrel::LinkStatistics a = link.statistics();
    const double t0 = nowS();
    runUntil([&] { return link.statistics().exchanges >= a.exchanges + n; });
    const double t1 = nowS();
    const kavrel::LinkStatistics b = link.statistics();
    link.stop();
    link.wait(5000);
    const double done = double(b.exchanges - a.exchanges);
    r.perS = done / (t1 - t0);
    r.cpuUs = (b.loopCpuNs - a.loopCpuNs) / 1e3 / done;
    r.ok = b.retried + b.givenUp == 0;
    return r;
}

// The requests the driver builds for the tags above, in turn.
std::vector<std::vector<quint8>> bareRequests(Setup setup) {
    if (setup == Setup::Block)  // areas 0, 2, 12 and 1; the sequence byte and checksum are set per send
        return {{0x0A, 0x05, 0, 0x30, 0, 0}, {0x0A, 0x05, 0, 0x00, 0, 0}, {0x0A, 0x05, 0, 0x12, 0, 0}, {0x0A, 0x05, 0, 0x40, 0, 0}};
    // Descriptor reads (station, area, word address, word count): the bits of areas 0 and 1
    // go as whole words.
    const int reads[4][4] = {{1, 0, 0, 2}, {2, 2, 0, 3}, {3, 12, 0, 2}, {1, 1, 0, 1}};
    std::vector<std::vector<quint8>> out;
    for (const auto& d : reads) {
        std::vector<quint8> q(22, 0);
        q[0] = 22;  // the frame's length; varId, access kind (read) and check kind 0
        q[4] = quint8(d[0]);
        q[6] = quint8(d[1]);   // area, big-endian
        q[10] = quint8(d[2]);  // address
        q[12] = quint8(d[3]);  // count
        unsigned sum = 0;
        for (int i = 0; i < 21; ++i) sum += q[i];
        q[21] = quint8(sum);
        out.push_back(q);
    }
    return out;
}

// The floor of the link: one send and one receive per exchange on a thread of its own, the
// four reads of the loop above in turn, same server.
Round bareRound(Setup setup, qint64 n) {
    Round r;
    std::thread loop([&] {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server().thread.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::vector<std::vector<quint8>> requests = bareRequests(setup);
        const bool block = setup == Setup::Block;
        quint8 reply[64];
        auto once = [&](qint64 i) {
            std::vector<quint8>& q = requests[size_t(i % 4)];
            if (block) {
                q[2] = quint8(i);
                const unsigned sum = q[0] + q[1] + q[2] + q[3];
                q[4] = quint8(sum & 0xFF);
                q[5] = quint8(sum >> 8);
            }
            if (send(fd, q.data(), q.size(), MSG_NOSIGNAL) != ssize_t(q.size())) return false;
            for (size_t got = 0; got < sizeof reply;) {
                const ssize_t k = recv(fd, reply + got, sizeof reply - got, 0);
                if (k <= 0) return false;
                got += size_t(k);
            }
            // The reply answers this request: a block reply echoes its first four bytes, a
            // descriptor reply starts 64, varId, access kind, station.
            return block ? std::equal(q.begin(), q.begin() + 4, reply)
                         : reply[0] == 64 && reply[3] == q[4];
        };
        bool ok = true;
        for (qint64 i = 0; i < 1000 && ok; ++i) ok = once(i);
        const double c0 = threadCpuS(), t0 = nowS();
        for (qint64 i = 0; i < n && ok; ++i) ok = once(i);
        const double wall = nowS() - t0;
        r.cpuUs = (threadCpuS() - c0) * 1e6 / n;
        r.perS = n / wall;
        r.ok = ok;
        close(fd);
    });
    loop.join();
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The two loops in alternating rounds, so that both meet the same machine: the medians of
// each, and of the ratios of rounds side by side (library / bare), with the spread of those
// ratios (the lowest and the highest round).
void BM_LinkBesideBareLoop(benchmark::State& state, Setup setup) {
    constexpr int rounds = 16;
    for (auto _ : state) {
        std::vector<double> linkRate, bareRate, linkCpu, bareCpu, rateRatio, cpuRatio;
        const double t0 = nowS();
        for (int i = 0; i < rounds; ++i) {
            const Round b = bareRound(setup, exchanges / rounds);
            const Round l = linkRound(setup, exchanges / rounds);
            if (!b.ok || !l.ok) {
                state.SkipWithError("a round failed");
                return;
            }
            linkRate.push_back(l.perS);
            bareRate.push_back(b.perS);
            linkCpu.push_back(l.cpuUs);
            bareCpu.push_back(b.cpuUs);
            rateRatio.push_back(l.perS / b.perS);
            cpuRatio.push_back(l.cpuUs / b.cpuUs);
        }
        state.SetIterationTime(nowS() - t0);
        state.counters["link_per_s"] = median(linkRate);
        state.counters["bare_per_s"] = median(bareRate);
        state.counters["link_cpu_us"] = median(linkCpu);
        state.counters["bare_cpu_us"] = median(bareCpu);
        state.counters["rate_ratio"] = median(rateRatio);
        state.counters["cpu_ratio"] = median(cpuRatio);
        state.counters["rate_ratio_min"] = *std::min_element(rateRatio.begin(), rateRatio.end());
        state.counters["rate_ratio_max"] = *std::max_element(rateRatio.begin(), rateRatio.end());
        state.counters["cpu_ratio_min"] = *std::min_element(cpuRatio.begin(), cpuRatio.end());
        state.counters["cpu_ratio_max"] = *std::max_element(cpuRatio.begin(), cpuRatio.end());
    }
}
BENCHMARK_CAPTURE(BM_LinkBesideBareLoop, block_fixed, Setup::Block)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LinkBesideBareLoop, descriptor_addressed, Setup::Descriptor)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A thousand tags that change on every pass: how many queued events the receiver's thread
// gets a pass (one delivery carries the changes of a pass, or of several while the receiver
// is busy).
void BM_ThousandChangingTags(benchmark::State& state) {
    kavrel::LinkConfig c;
    c.format = kavrel::frameFormatDescriptor;
    c.model = kavrel::modelAddressed;
    for (int i = 0; i < 1000; ++i) c.tags.append(tag(QStringLiteral("t%1").arg(i), 2 + i / 100, 1, i % 100, 1));
    const std::shared_ptr<kavsim::Simulator> sim = kavsim::simulate(&c, QString(), 0);
    c.passPauseMs = 0;
    c.statisticsIntervalMs = 0;
    kavrel::Link link;
    QString error;
    if (!link.setConfig(c, &error) || !link.start(&error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    qint64 deliveries = 0, updates = 0;
    QObject::connect(&link, &kavrel::Link::tagsChanged, [&](const QVector<kavrel::TagUpdate>& u) {
        ++deliveries;
        updates += u.size();
    });
    qint64 perTag = 0;
    QObject::connect(&link, &kavrel::Link::tagChanged, [&](const QString&, const QByteArray&, qint32) { ++perTag; });
    // Every register the tags read changes between any two passes.
    std::atomic<bool> changing{true};
    std::thread changer([&] {
        for (quint16 v = 1; changing.load(); ++v) {
            sim->withPlant([v](kavsim::Plant& p) {
                kavsim::Station* s = p.station(1);
                for (int i = 0; i < 1000; ++i) s->setWord(2 + i / 100, i % 100, v);
            });
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    runUntil([&] { return link.statistics().passes > 3; });
    for (auto _ : state) {
        const qint64 p0 = link.statistics().passes, d0 = deliveries, u0 = updates;
        const double t0 = nowS();
        runUntil([&] { return link.statistics().passes >= p0 + 200; });
        state.SetIterationTime(nowS() - t0);
        const double passes = double(link.statistics().passes - p0);
        state.counters["events_per_pass"] = (deliveries - d0) / passes;
        state.counters["updates_per_event"] = double(updates - u0) / std::max<qint64>(1, deliveries - d0);
        state.counters["passes_per_s"] = passes / (nowS() - t0);
    }
    changing = false;
    changer.join();
    link.stop();
    link.wait(5000);
    if (perTag != updates) std::fprintf(stderr, "tagChanged %lld times, updates %lld\n", (long long)perTag, (long long)updates);
}
BENCHMARK(BM_ThousandChangingTags)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
