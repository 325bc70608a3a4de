// The protocol core on its own, without the specified interface's Qt records: one exchange of
// the state machine (engine::Driver) for both frame formats and both register models, the
// same work as bench_library's BM_Exchange through the exported functions.
//
//   BM_EngineExchange   comCommunication + dataCom with a good 64-byte reply, decoded
#include "engine/driver.h"
#include "wire/frames.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

using namespace kavrel;

void BM_EngineExchange(benchmark::State& state) {
    engine::Driver d;
    engine::Info info;
    info.maxRequestWords = 29;
    info.frameFormat = int(state.range(0));
    info.addressedMode = int(state.range(1));
    info.retryLimit = 3;
    info.defaultStation = 1;
    engine::ReadItem item;
    item.area = 12;
    item.station = 1;
    item.count = 29;
    d.reCreatReadVarList(info, &item, 1, nullptr);
    std::uint8_t reply[replyLength];
    std::uint8_t head[wire::replyHeadLength] = {};
    std::uint8_t data[wire::replyDataLength];
    for (int i = 0; i < wire::replyDataLength; ++i) data[i] = std::uint8_t(i + 1);
    wire::sealReply(reply, head, {data, sizeof data});
    for (auto _ : state) {
        const engine::Turn t = d.comCommunication(info, nullptr);
        benchmark::DoNotOptimize(t.pending);
        const engine::Judged j = d.dataCom(info, engine::PendingReply::of(*t.pending), {reply, sizeof reply}, replyLength, nullptr);
        if (j.code != resultGood) {
            state.SkipWithError("the exchange did not complete");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineExchange)->ArgNames({"descriptor", "addressed"})->ArgsProduct({{0, 1}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
