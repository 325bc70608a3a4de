// Benchmarks of the library through its boundary: the built library file is loaded as a
// host loads it, and only exported functions are called. KAVREL_BENCH_BEFORE names another
// library file (an earlier build): the benchmarks that take a "build" argument then run
// against both, build:0 this one and build:1 that one, so that one run (best with
// --benchmark_repetitions and --benchmark_enable_random_interleaving) compares them.
//
//   BM_Exchange           one ComCommunication + DataCom with a good 64-byte reply that is
//                         decoded, for both frame formats and both register models
//   BM_ExchangeFloor      the same byte work written by hand on plain arrays: the request
//                         built and sealed, the reply's length and checksum tested, its 58
//                         bytes copied into an area (fixed) or 29 cells (addressed)
//   BM_ExchangeCells      the addressed exchange with 10^2 and 10^6 cells in the table
//   BM_ExchangeLongList   the same with a long cyclic read list (each reply rotates it)
//   BM_GetRegisterData    100 words out of the addressed model's cell table, with 10^2 and
//                         10^6 cells in it; and out of the fixed image
//   BM_Rebuild            ReCreatReadVarList of 10^4 and 10^5 host items, both register
//                         models, merged into few requests or into about one request per item
//
// After the runs the ratios that matter are printed: each exchange against its floor, the
// large cell table against the small one, the large rebuild against the small one.
#include "support/frames.h"
#include "support/library.h"

#include <benchmark/benchmark.h>

#include <QtCore/QMutexLocker>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using testhost::Library;

// A host's variable list: areas 0 to 17, four stations, short counts, and addresses inside
// the areas (few, full requests) or spread over ten million (about one request per item);
// a fixed seed, so every run rebuilds the same list.
std::vector<ReadItem> hostItems(int n, bool spread) {
    std::mt19937 rng(20240601);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<ReadItem> items(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        ReadItem& it = items[size_t(i)];
        it.area = quint8(pick(0, 17));
        it.station = quint8(pick(0, 3));
        it.addressText =
            QString::number(spread ? pick(0, 9999999) : it.area <= 1 ? pick(0, 799) : pick(0, 99));
        it.label = QStringLiteral("var%1").arg(i);
        it.count = pick(1, 10);
    }
    return items;
}

const char* beforePath() {
    const char* path = std::getenv("KAVREL_BENCH_BEFORE");
    return path && *path ? path : nullptr;
}

// The values of the "build" argument: this build, and the earlier one when named.
std::vector<int64_t> builds() {
    return beforePath() ? std::vector<int64_t>{0, 1} : std::vector<int64_t>{0};
}

struct Host {
    explicit Host(int addressed, int frameFormat = 1, int64_t build = 0)
        : lib(build ? beforePath() : KAVREL_LINK_PATH) {
        info.maxRequestWords = 29;
        info.addressedMode = addressed;
        info.frameFormat = frameFormat;
        info.retryLimit = 3;
        info.defaultStation = 1;
        lib.SetComInfo(&info);
    }
    Library lib;
    ComInfo info;
};

void BM_Rebuild(benchmark::State& state) {
    const int n = int(state.range(0));
    const bool spread = state.range(2) != 0;
    static std::map<std::pair<int, bool>, std::vector<ReadItem>> lists;
    std::vector<ReadItem>& items = lists[{n, spread}];
    if (items.empty()) items = hostItems(n, spread);
    QList<ReadItem*> list;
    for (ReadItem& it : items) list.append(&it);
    Host h(int(state.range(1)), 1, state.range(3));
    for (auto _ : state) {
        benchmark::DoNotOptimize(h.lib.ReCreatReadVarList(&list));
        benchmark::ClobberMemory();
    }
    // The length of the list built, counted the way a host can: an append returns it.
    PlcVar probe;
    state.counters["requests"] = double(h.lib.AddListReadVar(&probe) - 1);
    state.SetItemsProcessed(state.iterations() * qint64(items.size()));
}
BENCHMARK(BM_Rebuild)
    ->ArgNames({"items", "addressed", "spread", "build"})
    ->ArgsProduct({{10000, 100000}, {0, 1}, {0, 1}, builds()})
    ->Unit(benchmark::kMillisecond);

// One exchange of a cyclic read of 29 words of area 12, answered well and decoded.
void runExchange(benchmark::State& state, Host& h) {
    const QByteArray good = testhost::reply(testhost::rampPayload());
    for (auto _ : state) {
        PendingFrame* f = h.lib.ComCommunication();
        benchmark::DoNotOptimize(f);
        PlcVar* r = h.lib.DataCom(&good, good.size());
        benchmark::DoNotOptimize(r);
        if (!f || r->status != 1) {
            state.SkipWithError("the exchange did not complete");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Exchange(benchmark::State& state) {
    Host h(int(state.range(1)), int(state.range(0)), state.range(2));
    ReadItem item;
    item.area = 12;
    item.station = 1;
    item.addressText = QStringLiteral("0");
    item.count = 29;
    QList<ReadItem*> list{&item};
    h.lib.ReCreatReadVarList(&list);
    runExchange(state, h);
}
BENCHMARK(BM_Exchange)
    ->ArgNames({"descriptor", "addressed", "build"})
    ->ArgsProduct({{0, 1}, {0, 1}, builds()});

// The floor of one exchange: what any driver must do with the bytes, on plain arrays.
struct Floor {
    struct Cell {
        qint32 station, area, address;
        quint8 bytes[2];
        quint8 size;
    };
    quint8 image[18][200] = {};
    Cell cells[29] = {};
    quint8 frame[64] = {};
    int seq = 0;

    static void putBE(quint8* p, quint32 v, int width) {
        for (int i = width - 1; i >= 0; --i, v >>= 8) p[i] = quint8(v);
    }
    int buildRead(bool descriptor) {
        unsigned sum = 0;
        if (!descriptor) {
            frame[0] = 0x0A;
            frame[1] = 0x05;
            frame[2] = quint8(seq);
            frame[3] = 0x12;
            seq = (seq + 1) & 0xFF;
            for (int i = 0; i < 4; ++i) sum += frame[i];
            frame[4] = quint8(sum);
            frame[5] = quint8(sum >> 8);
            return 6;
        }
        frame[0] = 22;
        frame[1] = frame[2] = frame[3] = 0;
        frame[4] = 1;
        putBE(frame + 5, 12, 2);
        putBE(frame + 7, 0, 4);
        putBE(frame + 11, 29, 2);
        putBE(frame + 13, 0, 4);
        putBE(frame + 17, 0, 4);
        for (int i = 0; i < 21; ++i) sum += frame[i];
        frame[21] = quint8(sum);
        return 22;
    }
    bool takeReply(const quint8* r, int n, bool addressed) {
        if (n != 64) return false;
        unsigned sum = 0;
        for (int i = 0; i < 62; ++i) sum += r[i];
        if (r[62] != quint8(sum) || r[63] != quint8(sum >> 8)) return false;
        if (!addressed) {
            std::memcpy(image[12], r + 4, 58);
            return true;
        }
        for (int k = 0; k < 29; ++k) {
            Cell& c = cells[k];
            c.station = 1;
            c.area = 12;
            c.address = k;
            c.bytes[0] = r[4 + 2 * k];
            c.bytes[1] = r[5 + 2 * k];
            c.size = 2;
        }
        return true;
    }
};

void BM_ExchangeFloor(benchmark::State& state) {
    const bool descriptor = state.range(0) != 0, addressed = state.range(1) != 0;
    const QByteArray good = testhost::reply(testhost::rampPayload());
    Floor floor;
    for (auto _ : state) {
        const int length = floor.buildRead(descriptor);
        benchmark::DoNotOptimize(length);
        benchmark::DoNotOptimize(floor.frame);
        const bool ok = floor.takeReply(reinterpret_cast<const quint8*>(good.constData()),
                                        good.size(), addressed);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExchangeFloor)->ArgNames({"descriptor", "addressed"})->ArgsProduct({{0, 1}, {0, 1}});

void BM_ExchangeLongList(benchmark::State& state) {
    Host h(0, 1);
    PlcVar read;
    read.area = 12;
    read.count = 29;
    read.devKind = h.info.replyCheckKind;
    for (qint64 i = 0; i < state.range(0); ++i) h.lib.AddListReadVar(&read);
    runExchange(state, h);
}
BENCHMARK(BM_ExchangeLongList)->ArgName("reads")->Arg(1)->Arg(1000)->Arg(100000);

// Cells are made the way a host makes them: every word a read looks up gets its cell.
void fillCells(Host& h, qint64 cells) {
    QString zero = QStringLiteral("0");
    QByteArray out;
    for (int station = 1; cells > 0; ++station) {
        const qint32 n = qint32(std::min<qint64>(cells, 65535));
        h.lib.GetRegisterData(nullptr, 5, &zero, station, &out, n);
        cells -= n;
    }
}

void BM_GetRegisterData(benchmark::State& state) {
    const qint64 cells = state.range(0);
    // Filling a million cells takes a while; each size is filled once per process.
    static std::map<std::pair<qint64, int64_t>, std::unique_ptr<Host>> hosts;
    std::unique_ptr<Host>& h = hosts[{cells, state.range(1)}];
    if (!h) {
        h.reset(new Host(cells > 0 ? 1 : 0, 1, state.range(1)));
        fillCells(*h, cells);
    }
    QString start = QString::number(cells > 100 ? std::min<qint64>(cells, 65535) / 2 : 0);
    QByteArray out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(h->lib.GetRegisterData(nullptr, 5, &start, 1, &out, 100));
        benchmark::DoNotOptimize(out.constData());
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
// 0 cells: the fixed image, for comparison.
BENCHMARK(BM_GetRegisterData)
    ->ArgNames({"cells", "build"})
    ->ArgsProduct({{0, 100, 1000000}, builds()});

// The addressed exchange of BM_Exchange (descriptor frames) beside `cells` cells of other
// areas: decoding its 29 words costs the same however many cells the table holds.
void BM_ExchangeCells(benchmark::State& state) {
    Host h(1, 1, state.range(1));
    const qint64 cells = state.range(0);
    QString zero = QStringLiteral("0");
    QByteArray out;
    for (qint64 left = cells, station = 1; left > 0; ++station) {
        const qint32 n = qint32(std::min<qint64>(left, 65535));
        h.lib.GetRegisterData(nullptr, 5, &zero, qint32(station), &out, n);
        left -= n;
    }
    ReadItem item;
    item.area = 12;
    item.station = 1;
    item.addressText = zero;
    item.count = 29;
    QList<ReadItem*> list{&item};
    h.lib.ReCreatReadVarList(&list);
    runExchange(state, h);
}
BENCHMARK(BM_ExchangeCells)->ArgNames({"cells", "build"})->ArgsProduct({{100, 1000000}, builds()});

// The driver object behind the host's library (the result record is one of its members),
// to look at the write queue.
KAVREL_LINK* driverOf(Host& h) {
    return reinterpret_cast<KAVREL_LINK*>(reinterpret_cast<char*>(h.lib.DataCom(nullptr, 0)) - offsetof(KAVREL_LINK, resultVar));
}

// Writes to area 13 of stations from .. to - 1: other targets that wait their turn.
void queueOtherTargets(Host& h, qint64 from, qint64 to) {
    for (qint64 i = from; i < to; ++i) {
        PlcVar w;
        w.accessKind = 1;
        w.area = 13;
        w.station = qint32(i);
        w.count = 1;
        w.data = QByteArray(2, '\0');
        h.lib.AddListWriteVar(&w, 0);
    }
}

// One target written again and again, as a slider or a setpoint ramp does, while the link
// serves one exchange for every `writesPerExchange` writes, behind `queued` writes of
// other targets that wait their turn. The cost of a write stays flat with the queue's
// length, and the queue never holds more than two entries for the target: the one on the
// wire and the one that takes each newer value.
void BM_WriteOneTargetOften(benchmark::State& state) {
    const qint64 queued = state.range(0);
    constexpr int writesPerExchange = 20;
    Host h(0, 0);
    h.info.writeMode = 2;
    const QByteArray good = testhost::reply(testhost::rampPayload());
    KAVREL_LINK* driver = driverOf(h);
    auto exchange = [&] {
        if (h.lib.ComCommunication()) h.lib.DataCom(&good, good.size());
    };
    auto fill = [&] { queueOtherTargets(h, 0, queued); };
    QString label = QStringLiteral("slider"), at = QStringLiteral("3");
    QByteArray value(2, '\0');
    int entriesMost = 0;
    qint64 n = 0;
    fill();
    for (auto _ : state) {
        value[0] = char(n);
        value[1] = char(n >> 8);
        benchmark::DoNotOptimize(h.lib.SetRegisterData(&label, 12, &at, 1, &value, 1, 0, 0));
        if (++n % writesPerExchange == 0) {
            state.PauseTiming();
            int entries = 0;
            {
                QMutexLocker lock(&driver->writeLock);
                for (const PlcVar& v : driver->writeList) entries += v.area == 12;
            }
            entriesMost = std::max(entriesMost, entries);
            exchange();
            // Keep the other targets queued: the queue's length is what is measured.
            if (driver->writeList.size() < queued) fill();
            state.ResumeTiming();
        }
    }
    state.counters["entriesForTargetMost"] = entriesMost;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteOneTargetOften)->ArgName("queued")->Arg(0)->Arg(100)->Arg(1000);

// The same target written 10,000 times, one write every 100 us, while a link thread serves
// one exchange a millisecond (about ten writes an exchange) behind `queued` writes of other
// targets. The time is that of the SetRegisterData calls alone, so ns_per_write is what a
// write costs with the link running beside it.
void BM_WriteOneTargetWhileTheLinkServesEveryMs(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const qint64 queued = state.range(0);
    constexpr int writes = 10000;
    Host h(0, 0);
    h.info.writeMode = 2;
    const QByteArray good = testhost::reply(testhost::rampPayload());
    KAVREL_LINK* driver = driverOf(h);
    auto fill = [&] { queueOtherTargets(h, qint64(driver->writeList.size()), queued); };
    QString label = QStringLiteral("slider"), at = QStringLiteral("3");
    for (auto _ : state) {
        fill();
        std::atomic<bool> done{false};
        std::atomic<int> entriesMost{0};
        std::atomic<qint64> exchanges{0};
        std::thread link([&] {
            for (Clock::time_point next = Clock::now(); !done.load(); ) {
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
                int entries = 0;
                {
                    QMutexLocker lock(&driver->writeLock);
                    for (const PlcVar& v : driver->writeList) entries += v.area == 12;
                }
                entriesMost = std::max(entriesMost.load(), entries);
                if (h.lib.ComCommunication()) h.lib.DataCom(&good, good.size());
                ++exchanges;
                if (driver->writeList.size() < queued) fill();  // the queue's length is what is measured
            }
        });
        QByteArray value(2, '\0');
        std::vector<double> ns(writes);
        Clock::time_point slot = Clock::now();
        for (int n = 0; n < writes; ++n) {
            slot += std::chrono::microseconds(100);
            while (Clock::now() < slot) {
            }
            value[0] = char(n);
            value[1] = char(n >> 8);
            const Clock::time_point t0 = Clock::now();
            benchmark::DoNotOptimize(h.lib.SetRegisterData(&label, 12, &at, 1, &value, 1, 0, 0));
            ns[n] = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        }
        done = true;
        link.join();
        double sum = 0;
        for (double d : ns) sum += d;
        state.SetIterationTime(sum / 1e9);
        state.counters["ns_per_write"] = sum / writes;  // with the writes that met the link's lock
        std::sort(ns.begin(), ns.end());
        state.counters["ns_median"] = ns[writes / 2];
        state.counters["ns_p99"] = ns[writes * 99 / 100];
        state.counters["entriesForTargetMost"] = entriesMost.load();
        state.counters["exchanges"] = double(exchanges.load());
    }
    state.SetItemsProcessed(state.iterations() * writes);
}
BENCHMARK(BM_WriteOneTargetWhileTheLinkServesEveryMs)
    ->ArgName("queued")->Arg(0)->Arg(100)->Arg(1000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A long write onto a full queue: every chunk is cut and dropped (or takes over a queued
// chunk of its target); the cost per chunk stays that of a short call.
void BM_LongWriteOntoFullQueue(benchmark::State& state) {
    const qint32 words = qint32(state.range(0));
    Host h(0, 0);
    h.info.writeMode = 2;
    for (qint32 i = 0; i < 1024; ++i) {
        PlcVar w;
        w.accessKind = 1;
        w.area = 13;
        w.station = i;
        w.count = 1;
        h.lib.AddListWriteVar(&w, 0);
    }
    QString label = QStringLiteral("long"), at = QStringLiteral("0");
    QByteArray values(2 * words, '\x11');
    for (auto _ : state)
        benchmark::DoNotOptimize(h.lib.SetRegisterData(&label, 12, &at, 1, &values, words, 0, 0));
    const qint64 chunks = (words + h.info.maxRequestWords - 1) / h.info.maxRequestWords;
    state.SetItemsProcessed(state.iterations() * chunks);  // per second: chunks
}
BENCHMARK(BM_LongWriteOntoFullQueue)->ArgName("words")->Arg(1024)->Arg(65535);

}  // namespace

namespace {

// Keeps each benchmark's time per iteration, in nanoseconds, by name: the least of its
// repetitions, the one least disturbed by whatever else the machine runs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations <= 0 || run.run_type != Run::RT_Iteration)
                continue;
            const double ns = run.real_accumulated_time * 1e9 / double(run.iterations);
            auto it = nanoseconds.find(run.run_name.str());
            if (it == nanoseconds.end() || ns < it->second) nanoseconds[run.run_name.str()] = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> nanoseconds;
};

void printRatio(const RatioReporter& r, const char* what, const std::string& of,
                const std::string& to) {
    const auto a = r.nanoseconds.find(of), b = r.nanoseconds.find(to);
    if (a == r.nanoseconds.end() || b == r.nanoseconds.end() || b->second <= 0) return;
    std::printf("  %-52s %6.2f x\n", what, a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios of the time per iteration, this run (the least of each benchmark's "
                "repetitions):\n");
    for (const int64_t build : builds()) {
        const std::string b = "/build:" + std::to_string(build);
        std::printf(build ? " the build named by KAVREL_BENCH_BEFORE:\n" : " this build:\n");
        for (const char* format : {"0", "1"})
            for (const char* model : {"0", "1"}) {
                const std::string args = std::string("/descriptor:") + format + "/addressed:" + model;
                const std::string what = std::string("exchange / floor, ") +
                                         (format[0] == '0' ? "block" : "descriptor") + " frames, " +
                                         (model[0] == '0' ? "fixed" : "addressed") + " model";
                printRatio(reporter, what.c_str(), "BM_Exchange" + args + b, "BM_ExchangeFloor" + args);
            }
        printRatio(reporter, "decoding: exchange with 10^6 / 10^2 cells",
                   "BM_ExchangeCells/cells:1000000" + b, "BM_ExchangeCells/cells:100" + b);
        printRatio(reporter, "GetRegisterData: 10^6 / 10^2 cells", "BM_GetRegisterData/cells:1000000" + b,
                   "BM_GetRegisterData/cells:100" + b);
        for (const char* model : {"0", "1"})
            for (const char* spread : {"0", "1"}) {
                const std::string args = std::string("/addressed:") + model + "/spread:" + spread + b;
                const std::string what = std::string("rebuild 10^5 / 10^4 items, ") +
                                         (model[0] == '0' ? "fixed" : "addressed") +
                                         (spread[0] == '0' ? ", inside the areas" : ", spread");
                printRatio(reporter, what.c_str(), "BM_Rebuild/items:100000" + args,
                           "BM_Rebuild/items:10000" + args);
            }
    }
    if (beforePath()) {
        std::printf(" this build / the earlier one:\n");
        for (const auto& [name, ns] : reporter.nanoseconds) {
            const std::string::size_type at = name.find("/build:0");
            if (at == std::string::npos) continue;
            std::string before = name;
            before.replace(at, 8, "/build:1");
            printRatio(reporter, name.substr(0, at).c_str(), name, before);
        }
    }
    benchmark::Shutdown();
    return 0;
}
