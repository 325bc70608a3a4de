// Every kind of thread a host runs, at once, against the simulator's core: two queuing
// threads (AddListWriteVar, AddListOnceReadVar, SetRegisterData for the controller), a
// user-interface thread that writes and reads values locally (SetRegisterData with writeMode
// 0, GetRegisterData), and the exchange loop. Written for the ThreadSanitizer build, where
// any unguarded access among them is reported; every build checks that nothing queued is
// lost or answered twice, that the last value written to each word reaches the controller,
// and that the local values read back whole.
//
// writeMode is one field of the host's one settings record: the threads that call
// SetRegisterData switch it under a lock of the host's own, as a host that writes both ways
// must.
#include "support/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace testhost;

constexpr int queuers = 2;
constexpr int perQueuer = 120;          // requests of each kind from each queuing thread
constexpr int wordsPerQueuer = 5;       // words each queuing thread writes through SetRegisterData
constexpr qint32 station = 1;
constexpr qint32 queuedArea = 12;       // written by the queuing threads, read cyclically
constexpr qint32 localArea = 5;         // written and read by the user-interface thread alone

QByteArray word(int value) {
    QByteArray w(2, '\0');
    w[0] = char(value & 0xFF);
    w[1] = char((value >> 8) & 0xFF);
    return w;
}

int valueOf(const QByteArray& w) { return quint8(w[0]) | quint8(w[1]) << 8; }

class ThreadStress : public ::testing::TestWithParam<int> {};

TEST_P(ThreadStress, QueuingLocalAccessAndTheLoopAtOnce) {
    const bool addressed = GetParam() != 0;
    ComInfo settings;
    settings.frameFormat = addressed ? kavrel::frameFormatDescriptor : kavrel::frameFormatBlock;
    settings.addressedMode = addressed ? kavrel::modelAddressed : kavrel::modelFixed;
    settings.maxRequestWords = 29;
    settings.defaultStation = station;
    settings.writeMode = kavrel::writeModeQueued;
    Host h(settings);
    h.peer.plant.blockStation = station;
    Library& lib = h.lib;
    ComInfo& info = h.info;
    PlcVar cyclic;
    cyclic.label = "c";
    cyclic.area = queuedArea;
    cyclic.station = station;
    cyclic.count = 29;
    lib.AddListReadVar(&cyclic);

    std::mutex settingsLock;  // the host's: guards its writes of info.writeMode
    std::atomic<int> finished{0};
    std::atomic<bool> stop{false};

    auto queuer = [&](int thread) {
        QString label = QStringLiteral("s");
        for (int i = 0; i < perQueuer; ++i) {
            // A write to an area the cyclic read leaves alone, in the addressed model of a
            // target of its own (station and address tell them apart) ...
            PlcVar w;
            w.label = "w";
            w.varId = thread;
            w.accessKind = kavrel::accessWrite;
            w.area = 13;
            w.station = addressed ? 2 + 2 * thread + i / 60 : station;
            w.address = i % 60;
            w.count = 1;
            w.data = word(i);
            lib.AddListWriteVar(&w, kavrel::appendChecked);
            // ... a one-shot read of two words, a group of its own ...
            PlcVar o;
            o.label = "o";
            o.varId = i;
            o.groupId = thread + 1;
            o.area = 14;
            o.station = station;
            o.addressText = QString::number(i % 20);
            o.count = 2;
            lib.AddListOnceReadVar(&o, kavrel::appendChecked);
            // ... and the next value of one of its words, for the controller.
            QString at = QString::number(thread * wordsPerQueuer + i % wordsPerQueuer);
            QByteArray value = word(0x0101 * (i + 1));
            std::lock_guard<std::mutex> settings(settingsLock);
            lib.SetRegisterData(&label, queuedArea, &at, station, &value, 1, 0, 0);
        }
        ++finished;
    };

    int localMismatches = 0, torn = 0;
    std::thread ui([&] {
        QString label = QStringLiteral("ui");
        QString zero = QStringLiteral("0");
        for (int i = 0; !stop; ++i) {
            QString at = QString::number(i % 50);
            QByteArray mine = word(0x0101 * (i % 200 + 1));
            {
                std::lock_guard<std::mutex> settings(settingsLock);
                info.writeMode = kavrel::writeModeLocal;
                lib.SetRegisterData(&label, localArea, &at, station, &mine, 1, 0, 0);
                info.writeMode = kavrel::writeModeQueued;
            }
            QByteArray back;
            lib.GetRegisterData(nullptr, localArea, &at, station, &back, 1);
            if (back != mine) ++localMismatches;
            // The words the loop decodes and stores, whose two bytes are always equal: never
            // half of one value and half of another.
            QByteArray words;
            lib.GetRegisterData(nullptr, queuedArea, &zero, station, &words, queuers * wordsPerQueuer);
            for (int w = 0; w + 1 < words.size(); w += 2)
                if (words[w] != words[w + 1]) ++torn;
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < queuers; ++t) threads.emplace_back(queuer, t);

    std::map<std::pair<qint32, qint32>, int> writes;  // (station, address) -> times answered
    std::set<std::tuple<qint32, qint32, qint32>> reads;  // (varId, groupId, address) answered
    int readsAnswered = 0, bad = 0, cyclicInARow = 0;
    for (long n = 0; n < 2000000 && cyclicInARow < 2; ++n) {
        const bool allQueued = finished == queuers;
        const Turn t = h.turn();
        if (!t.sent || t.status != kavrel::resultGood) {
            ++bad;
            continue;
        }
        if (t.result.label == "w") ++writes[{t.result.station, t.result.address}];
        if (t.result.label == "o") {
            reads.insert({t.result.varId, t.result.groupId, t.result.address});
            ++readsAnswered;
        }
        cyclicInARow = t.result.label == "c" && allQueued ? cyclicInARow + 1 : 0;
    }
    stop = true;
    ui.join();
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(bad, 0) << "every turn hands out a request and gets a good reply";
    ASSERT_EQ(cyclicInARow, 2) << "the queues drained";
    EXPECT_EQ(localMismatches, 0) << "a local write did not read back";
    EXPECT_EQ(torn, 0);
    if (addressed) {
        ASSERT_EQ(writes.size(), size_t(queuers * perQueuer));
        for (const auto& w : writes) EXPECT_EQ(w.second, 1) << "write to station " << w.first.first;
    }
    // Each one-shot read of two words is two requests, each answered once, and each group
    // reported once.
    EXPECT_EQ(readsAnswered, int(reads.size())) << "a one-shot read was answered twice";
    EXPECT_EQ(reads.size(), size_t(queuers * perQueuer * 2));
    std::map<std::pair<qint32, qint32>, int> groupsAnswered;  // the callback ran on this thread
    for (const GroupCall& c : groupCalls())
        if (c.outcome == kavrel::groupAnswered) ++groupsAnswered[{c.varId, c.groupId}];
    EXPECT_EQ(groupsAnswered.size(), size_t(queuers * perQueuer));
    for (const auto& g : groupsAnswered) EXPECT_EQ(g.second, 1) << "group " << g.first.first;
    // The latest value wins: each word of SetRegisterData ends with the last value written.
    for (int thread = 0; thread < queuers; ++thread)
        for (int k = 0; k < wordsPerQueuer; ++k) {
            int last = 0;
            for (int i = 0; i < perQueuer; ++i)
                if (i % wordsPerQueuer == k) last = i + 1;
            EXPECT_EQ(valueOf(h.peer.words(station, queuedArea, thread * wordsPerQueuer + k, 1)), 0x0101 * last)
                << "word " << thread * wordsPerQueuer + k;
        }
}

INSTANTIATE_TEST_SUITE_P(BothSetups, ThreadStress, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return p.param ? std::string("DescriptorAddressed") : std::string("BlockFixed");
                         });

}  // namespace
