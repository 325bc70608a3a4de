// The host library's exchange loop against the simulator over loopback TCP, side by side
// with the bare blocking loop that a host writes by hand (one send and one receive call an
// exchange, same server, same kind of request), and the cost of value changes to the
// receiver's thread.
//
// Counters: exchanges_per_s, and the CPU time of the exchange thread per exchange (cpu_us)
// with its user and system parts. The library's loop is measured from its own statistics
// (the exchange thread's CPU clock); the bare loop on its own thread.
#include "kavrel_host.h"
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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

constexpr qint64 exchanges = 40000;

double nowS() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The simulator on a thread of its own, serving loopback TCP for every benchmark.
struct Server {
    kavsim::Simulator sim{{1}};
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

// Four tags in four areas: four block reads, polled in turn, no pause.
void BM_LinkLoopbackTcp(benchmark::State& state) {
    kavrel::LinkConfig c;
    c.link = kavrel::LinkKind::Tcp;
    c.port = server().thread.port();
    c.driverPath = QStringLiteral(KAVREL_LINK_BUILT_PATH);
    c.tags = {tag(QStringLiteral("a"), 0, 1, 0, 8), tag(QStringLiteral("b"), 2, 1, 0, 3), tag(QStringLiteral("c"), 12, 1, 0, 2),
              tag(QStringLiteral("d"), 1, 1, 3, 1)};
    c.passPauseMs = 0;
    c.statisticsIntervalMs = 0;
    kavrel::Link link;
    QString error;
    if (!link.setConfig(c, &error) || !link.start(&error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    runUntil([&] { return link.statistics().exchanges > 1000; });  // connected and warm
    for (auto _ : state) {
        const kavrel::LinkStatistics a = link.statistics();
        const double t0 = nowS();
        runUntil([&] { return link.statistics().exchanges >= a.exchanges + exchanges; });
        const double t1 = nowS();
        const kavrel::LinkStatistics b = link.statistics();
        const double n = double(b.exchanges - a.exchanges);
        state.SetIterationTime(t1 - t0);
        state.counters["exchanges_per_s"] = n / (t1 - t0);
        state.counters["cpu_us"] = (b.loopCpuNs - a.loopCpuNs) / 1e3 / n;
        if (b.retried + b.givenUp) state.SkipWithError("exchanges failed");
    }
    link.stop();
    link.wait(5000);
}
BENCHMARK(BM_LinkLoopbackTcp)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

double threadCpuS() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// The floor of the link: one send and one receive per exchange on a thread of its own, the
// four block reads of the loop above in turn, same server.
void BM_BareLoopbackTcp(benchmark::State& state) {
    for (auto _ : state) {
        double wall = 0, cpu = 0;
        bool failed = false;
        std::thread loop([&] {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(server().thread.port());
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                failed = true;
                close(fd);
                return;
            }
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // Block reads of areas 0, 2, 12 and 1, with their sequence bytes and checksums.
            unsigned char requests[4][6] = {{0x0A, 0x05, 0, 0x30, 0, 0}, {0x0A, 0x05, 0, 0x00, 0, 0},
                                            {0x0A, 0x05, 0, 0x12, 0, 0}, {0x0A, 0x05, 0, 0x40, 0, 0}};
            char reply[64];
            auto once = [&](qint64 i) {
                unsigned char* r = requests[i % 4];
                r[2] = quint8(i);
                const unsigned sum = r[0] + r[1] + r[2] + r[3];
                r[4] = quint8(sum & 0xFF);
                r[5] = quint8(sum >> 8);
                if (send(fd, r, 6, MSG_NOSIGNAL) != 6) return false;
                for (size_t got = 0; got < sizeof reply;) {
                    const ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
                    if (n <= 0) return false;
                    got += size_t(n);
                }
                return true;
            };
            for (qint64 i = 0; i < 1000; ++i) once(i);
            const double c0 = threadCpuS(), t0 = nowS();
            for (qint64 i = 0; i < exchanges && !failed; ++i) failed = !once(i);
            wall = nowS() - t0;
            cpu = threadCpuS() - c0;
            close(fd);
        });
        loop.join();
        if (failed) {
            state.SkipWithError("send or recv failed");
            break;
        }
        state.SetIterationTime(wall);
        state.counters["exchanges_per_s"] = exchanges / wall;
        state.counters["cpu_us"] = cpu * 1e6 / exchanges;
    }
}
BENCHMARK(BM_BareLoopbackTcp)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// A thousand tags that change on every pass: how many queued events the receiver's thread
// gets a pass (one delivery carries the changes of a pass, or of several while the receiver
// is busy).
void BM_ThousandChangingTags(benchmark::State& state) {
    kavrel::LinkConfig c;
    c.link = kavrel::LinkKind::Simulator;
    c.simulatorTickMs = 0;
    c.format = kavrel::frameFormatDescriptor;
    c.model = kavrel::modelAddressed;
    c.driverPath = QStringLiteral(KAVREL_LINK_BUILT_PATH);
    for (int i = 0; i < 1000; ++i) c.tags.append(tag(QStringLiteral("t%1").arg(i), 2 + i / 100, 1, i % 100, 1));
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
            link.simulator()->withPlant([v](kavsim::Plant& p) {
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
