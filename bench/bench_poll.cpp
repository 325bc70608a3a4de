// The host tool's exchange loop against the simulator, over loopback TCP and in process,
// beside a bare socket loop that sends the same request and takes the same reply with
// nothing but the two system calls. Each benchmark runs a fixed number of exchanges and
// reports exchanges per second and, per exchange, the CPU time of the polling thread
// (cpu_time), split into user and system time (user_us, sys_us).
#include "poller.h"
#include "sim_servers.h"

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace {

constexpr int exchanges = 20000;

// Four tags in four areas: four requests, polled in turn.
const char tagText[] = "a 0 1 0 8\nb 2 1 0 3\nc 12 1 0 2\nd 1 1 3 1\n";

double threadSeconds(bool user) {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    const timeval& t = user ? u.ru_utime : u.ru_stime;
    return t.tv_sec + t.tv_usec / 1e6;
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

void report(benchmark::State& state, double user0, double sys0) {
    const double n = double(state.iterations());
    state.counters["exchanges_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.counters["user_us"] = (threadSeconds(true) - user0) * 1e6 / n;
    state.counters["sys_us"] = (threadSeconds(false) - sys0) * 1e6 / n;
}

void runPoller(benchmark::State& state, const QStringList& link) {
    QTemporaryDir dir;
    const QString tags = dir.filePath(QStringLiteral("tags.txt"));
    {
        QFile f(tags);
        f.open(QIODevice::WriteOnly);
        f.write(tagText);
    }
    kpoll::Options options;
    QString error, help;
    const QStringList args = QStringList{QStringLiteral("--tags"), tags, QStringLiteral("--library"),
                                         QStringLiteral(KAVREL_LINK_BUILT_PATH), QStringLiteral("--interval"),
                                         QStringLiteral("0"), QStringLiteral("--plain")} +
                             link;
    if (!kpoll::parseOptions(args, &options, &error, &help)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    std::FILE* sink = std::fopen("/dev/null", "w");
    kpoll::Poller poller(options, QString(), sink, sink);
    if (poller.start() != kpoll::ExitOk) {
        state.SkipWithError(qPrintable(poller.failure()));
        std::fclose(sink);
        return;
    }
    const double user0 = threadSeconds(true), sys0 = threadSeconds(false);
    for (auto _ : state) {
        if (!poller.turn()) {
            state.SkipWithError(qPrintable(poller.failure()));
            break;
        }
    }
    report(state, user0, sys0);
    if (poller.summary().failures) state.SkipWithError("exchanges failed");
    poller.finish();
    std::fclose(sink);
}

void BM_PollLoopbackTcp(benchmark::State& state) {
    runPoller(state, {QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:%1").arg(server().thread.port())});
}
BENCHMARK(BM_PollLoopbackTcp)->Iterations(exchanges)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same loop with the simulator in process: the tool's and the library's own cost.
void BM_PollInProcess(benchmark::State& state) {
    runPoller(state, {QStringLiteral("--sim"), QStringLiteral("--sim-tick"), QStringLiteral("0")});
}
BENCHMARK(BM_PollInProcess)->Iterations(exchanges)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor of the link: one send and one receive per exchange, same bytes, same server.
void BM_BareSocketLoopback(benchmark::State& state) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server().thread.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("connect");
        close(fd);
        return;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const unsigned char request[6] = {0x0A, 0x05, 0x00, 0x10, 0x1F, 0x00};  // block read of area 10
    char reply[64];
    const double user0 = threadSeconds(true), sys0 = threadSeconds(false);
    for (auto _ : state) {
        if (send(fd, request, sizeof request, MSG_NOSIGNAL) != ssize_t(sizeof request)) {
            state.SkipWithError("send");
            break;
        }
        for (size_t got = 0; got < sizeof reply;) {
            const ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
            if (n <= 0) {
                state.SkipWithError("recv");
                break;
            }
            got += size_t(n);
        }
    }
    report(state, user0, sys0);
    close(fd);
}
BENCHMARK(BM_BareSocketLoopback)->Iterations(exchanges)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
