// The kavrel-poll command as a whole, over loopback TCP against the simulator: a fixed number
// of exchanges with its view and summary going to /dev/null. Its cost beyond the host
// library's loop (bench_host) is the tool's own: the frame observer and the view.
#include "poll_tool.h"
#include "sim_servers.h"

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <cstdio>

namespace {

constexpr int exchanges = 20000;

void BM_PollCommandLoopbackTcp(benchmark::State& state) {
    kavsim::Simulator sim({1});
    kavsim::SimServerThread server(sim, kavsim::SimServerThread::Link());
    QString error;
    if (!server.startServing(&error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    QTemporaryDir dir;
    const QString tags = dir.filePath(QStringLiteral("tags.txt"));
    QFile f(tags);
    f.open(QIODevice::WriteOnly);
    f.write("a 0 1 0 8\nb 2 1 0 3\nc 12 1 0 2\nd 1 1 3 1\n");
    f.close();
    std::FILE* sink = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        const int status = kpoll::runPoll({QStringLiteral("--tags"), tags, QStringLiteral("--interval"),
                                           QStringLiteral("0"), QStringLiteral("--plain"), QStringLiteral("--exchanges"),
                                           QString::number(exchanges), QStringLiteral("--tcp"),
                                           QStringLiteral("127.0.0.1:%1").arg(server.port())},
                                          QString(), sink, sink);
        if (status != 0) state.SkipWithError("kavrel-poll failed");
    }
    state.counters["exchanges_per_s"] = benchmark::Counter(double(exchanges) * state.iterations(), benchmark::Counter::kIsRate);
    std::fclose(sink);
}
BENCHMARK(BM_PollCommandLoopbackTcp)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
