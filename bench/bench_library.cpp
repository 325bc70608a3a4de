// Benchmarks of the library through its boundary: the built library file is loaded as a
// host loads it, and only exported functions are called.
//
//   BM_Rebuild            ReCreatReadVarList of 100,000 host items, both register models,
//                         merged into few requests or into about one request per item
//   BM_Exchange           one ComCommunication + DataCom with a good 64-byte reply that is
//                         decoded, for both frame formats and both register models
//   BM_ExchangeLongList   the same with a long cyclic read list (each reply rotates it)
//   BM_GetRegisterData    100 words out of the addressed model's cell table, with 1,000 and
//                         1,000,000 cells in it; and out of the fixed image
#include "support/frames.h"
#include "support/library.h"

#include <benchmark/benchmark.h>

#include <QtCore/QMutexLocker>

#include <cstddef>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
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

struct Host {
    explicit Host(int addressed, int frameFormat = 1) {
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
    static const std::vector<ReadItem> inside = hostItems(100000, false);
    static const std::vector<ReadItem> spread = hostItems(100000, true);
    const std::vector<ReadItem>& items = state.range(1) ? spread : inside;
    QList<ReadItem*> list;
    for (const ReadItem& it : items) list.append(const_cast<ReadItem*>(&it));
    Host h(int(state.range(0)));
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
    ->ArgNames({"addressed", "spread"})
    ->ArgsProduct({{0, 1}, {0, 1}})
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
    Host h(int(state.range(1)), int(state.range(0)));
    ReadItem item;
    item.area = 12;
    item.station = 1;
    item.addressText = QStringLiteral("0");
    item.count = 29;
    QList<ReadItem*> list{&item};
    h.lib.ReCreatReadVarList(&list);
    runExchange(state, h);
}
BENCHMARK(BM_Exchange)->ArgNames({"descriptor", "addressed"})->ArgsProduct({{0, 1}, {0, 1}});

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
    static std::map<qint64, std::unique_ptr<Host>> hosts;
    std::unique_ptr<Host>& h = hosts[cells];
    if (!h) {
        h.reset(new Host(cells > 0 ? 1 : 0));
        fillCells(*h, cells);
    }
    QString start = QString::number(cells > 0 ? std::min<qint64>(cells, 65535) / 2 : 0);
    QByteArray out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(h->lib.GetRegisterData(nullptr, 5, &start, 1, &out, 100));
        benchmark::DoNotOptimize(out.constData());
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
// 0 cells: the fixed image, for comparison.
BENCHMARK(BM_GetRegisterData)->ArgName("cells")->Arg(0)->Arg(1000)->Arg(1000000);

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
    KAVREL_LINK* driver = reinterpret_cast<KAVREL_LINK*>(
        reinterpret_cast<char*>(h.lib.DataCom(nullptr, 0)) - offsetof(KAVREL_LINK, resultVar));
    auto exchange = [&] {
        if (h.lib.ComCommunication()) h.lib.DataCom(&good, good.size());
    };
    auto fill = [&] {
        for (qint64 i = 0; i < queued; ++i) {
            PlcVar w;
            w.accessKind = 1;
            w.area = 13;
            w.station = qint32(i);
            w.count = 1;
            w.data = QByteArray(2, '\0');
            h.lib.AddListWriteVar(&w, 0);
        }
    };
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

BENCHMARK_MAIN();
