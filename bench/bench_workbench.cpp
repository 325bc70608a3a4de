// The workbench's window with a thousand tags on each of one or three links, every tag
// changing on every pass and each link at full speed (the simulator in the process, no
// pause between passes), under the offscreen platform, which paints as a screen would. Each
// run lasts a few seconds and reports:
//   exchanges_per_s     the loops' rate, all links together
//   loop_cpu_pct        CPU of one exchange thread (the mean of the links'), in % of one core
//   ui_cpu_pct          CPU of the user interface thread (models, views, painting)
//   ui_per_loop         the user interface's CPU against one loop's
//   table_repaints_per_s, log_repaints_per_s, trend_redraws_per_s   coalesced updates
//   worst_lag_ms        how late a 20 ms timer of the user interface fired at worst
// beside a receiver that only counts the deliveries: the floor of what a receiver costs.
#include "frame_log.h"
#include "link_panel.h"
#include "link_session.h"
#include "main_window.h"
#include "simulator.h"
#include "tag_table.h"
#include "trends.h"

#include <benchmark/benchmark.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QTabWidget>

#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int tagCount = 1000;
constexpr int runMs = 4000;

double threadCpuS() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

QByteArray tagText() {
    QByteArray text;
    for (int i = 0; i < tagCount; ++i)
        text += QStringLiteral("t%1 %2 1 %3 1\n").arg(i).arg(2 + i / 100).arg(i % 100).toUtf8();
    return text;
}

// The simulator in the process (a custom link to the workbench), descriptor frames, no pause:
// a pass as fast as it goes.
kavrel::LinkConfig fullSpeed(kavrel::LinkConfig c) {
    c.link = kavrel::LinkKind::Custom;
    c.format = kavrel::frameFormatDescriptor;
    c.model = kavrel::modelAddressed;
    c.passPauseMs = 0;
    return c;
}

// Every register the tags read changes between any two passes.
class Changer {
public:
    explicit Changer(kavsim::Simulator* sim)
        : thread_([this, sim] {
              for (quint16 v = 1; running_.load(); ++v) {
                  sim->withPlant([v](kavsim::Plant& p) {
                      kavsim::Station* s = p.station(1);
                      for (int i = 0; i < tagCount; ++i) s->setWord(2 + i / 100, i % 100, v);
                  });
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          }) {}
    ~Changer() {
        running_ = false;
        thread_.join();
    }

private:
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Runs the event loop, which waits for events as the application's does.
void runFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// CPU of the user interface thread and of the links' exchange threads over one run.
struct Usage {
    double uiCpu0 = threadCpuS();
    QVector<const kavrel::Link*> links;
    QVector<kavrel::LinkStatistics> s0;
    QElapsedTimer wall;
    explicit Usage(QVector<const kavrel::Link*> l) : links(std::move(l)) {
        for (const kavrel::Link* link : links) s0 << link->statistics();
        wall.start();
    }
    void report(benchmark::State& state) {
        const double seconds = wall.nsecsElapsed() / 1e9;
        const double uiCpu = threadCpuS() - uiCpu0;
        double loopCpu = 0, exchanges = 0, passes = 0;
        for (int i = 0; i < links.size(); ++i) {
            const kavrel::LinkStatistics s1 = links[i]->statistics();
            loopCpu += double(s1.loopCpuNs - s0[i].loopCpuNs) / 1e9;
            exchanges += double(s1.exchanges - s0[i].exchanges);
            passes += double(s1.passes - s0[i].passes);
        }
        loopCpu /= links.size();  // one loop's
        state.SetIterationTime(seconds);
        state.counters["exchanges_per_s"] = exchanges / seconds;
        state.counters["passes_per_s"] = passes / seconds;
        state.counters["loop_cpu_pct"] = 100 * loopCpu / seconds;
        state.counters["ui_cpu_pct"] = 100 * uiCpu / seconds;
        state.counters["ui_per_loop"] = loopCpu > 0 ? uiCpu / loopCpu : 0;
    }
};

// The floor: a receiver that only counts what the link delivers.
void BM_BareReceiverThousandTags(benchmark::State& state) {
    kavrel::LinkConfig c = fullSpeed(kavrel::LinkConfig());
    for (int i = 0; i < tagCount; ++i) {
        kavrel::Tag t;
        t.label = QStringLiteral("t%1").arg(i);
        t.area = 2 + i / 100;
        t.station = 1;
        t.address = i % 100;
        c.tags << t;
    }
    const std::shared_ptr<kavsim::Simulator> sim = kavsim::simulate(&c, QString(), 0);
    kavrel::Link link;
    QString error;
    if (!link.setConfig(c, &error) || !link.start(&error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    qint64 deliveries = 0;
    QObject::connect(&link, &kavrel::Link::tagsChanged, [&](const QVector<kavrel::TagUpdate>&) { ++deliveries; });
    Changer changer(sim.get());
    runFor(500);
    for (auto _ : state) {
        const qint64 d0 = deliveries;
        Usage usage({&link});
        runFor(runMs);
        usage.report(state);
        state.counters["deliveries_per_s"] = double(deliveries - d0) / (usage.wall.nsecsElapsed() / 1e9);
    }
    link.stop();
    link.wait(5000);
}
BENCHMARK(BM_BareReceiverThousandTags)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// tab: 0 trends, 1 frame log, 2 statistics; record: whether the frame logs keep frames;
// links: 1 or 3, each with a thousand tags, 8 of them plotted.
void BM_WorkbenchThousandTags(benchmark::State& state) {
    kwb::MainWindow window;
    window.tabs()->setCurrentIndex(int(state.range(0)));
    window.show();
    const int linkCount = int(state.range(2));
    QVector<const kavrel::Link*> links;
    std::vector<std::unique_ptr<Changer>> changers;
    qint64 deliveries = 0, updates = 0;
    for (int l = 0; l < linkCount; ++l) {
        if (l > 0) window.addLink();
        window.tagTable()->setText(tagText());
        for (int i = 0; i < 8; ++i) window.tagTable()->setPlotted(i * 100, true);
        window.recorder().setLogging(state.range(1) != 0);
        window.linkPanel()->setConfig(fullSpeed(window.linkPanel()->config()));
        window.linkPanel()->setSimulator(QString(), 0);
        QString error;
        if (!window.connectLink(&error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        kavrel::Link& link = window.link();
        links << &link;
        changers.push_back(std::make_unique<Changer>(window.simulator()));
        QObject::connect(&link, &kavrel::Link::tagsChanged, [&](const QVector<kavrel::TagUpdate>& u) {
            ++deliveries;
            updates += u.size();
        });
    }
    // How late the user interface answers a timer.
    QElapsedTimer lagClock;
    qint64 worstLagMs = 0, lastMs = -1;
    QTimer probe;
    probe.setInterval(20);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = lagClock.elapsed();
        if (lastMs >= 0) worstLagMs = qMax(worstLagMs, now - lastMs - 20);
        lastMs = now;
    });

    runFor(500);

    for (auto _ : state) {
        const qint64 deliveries0 = deliveries, updates0 = updates;
        const qint64 table0 = window.tagTable()->repaints(), log0 = window.frameLog()->repaints(),
                     trend0 = window.trends()->redraws();
        worstLagMs = 0;
        lastMs = -1;
        lagClock.start();
        probe.start();
        Usage usage(links);
        runFor(runMs);
        probe.stop();
        usage.report(state);
        const double seconds = usage.wall.nsecsElapsed() / 1e9;
        state.counters["deliveries_per_s"] = double(deliveries - deliveries0) / seconds;
        state.counters["updates_per_s"] = double(updates - updates0) / seconds;
        state.counters["table_repaints_per_s"] = double(window.tagTable()->repaints() - table0) / seconds;
        state.counters["log_repaints_per_s"] = double(window.frameLog()->repaints() - log0) / seconds;
        state.counters["trend_redraws_per_s"] = double(window.trends()->redraws() - trend0) / seconds;
        state.counters["worst_lag_ms"] = double(worstLagMs);
    }
    changers.clear();
    for (int l = 0; l < window.linkCount(); ++l) window.session(l)->link().stop();
    for (int l = 0; l < window.linkCount(); ++l) window.session(l)->link().wait(5000);
}
BENCHMARK(BM_WorkbenchThousandTags)
    ->ArgNames({"tab", "record", "links"})
    ->Args({0, 1, 1})
    ->Args({1, 1, 1})
    ->Args({2, 0, 1})
    ->Args({0, 1, 3})
    ->Args({1, 1, 3})
    ->Args({2, 0, 3})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
