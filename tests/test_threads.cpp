// Two host threads queue writes and one-shot reads while the exchange loop runs on a third
// against the simulator's core: every request queued is answered, and answered once.
#include "support/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace testhost;

QByteArray word(int value) {
    QByteArray w(2, '\0');
    w[0] = char(value & 0xFF);
    w[1] = char(value >> 8);
    return w;
}

TEST(Threads, EveryRequestQueuedFromOtherThreadsIsAnsweredOnce) {
    // Within the 1024 entries of either queue even if the loop fell behind entirely.
    constexpr int perThread = 200;
    constexpr qint32 sharedStation = 9999;

    Host h;
    Library& lib = h.lib;
    PlcVar cyclic;
    cyclic.label = "c";
    cyclic.area = 12;
    cyclic.count = 1;
    lib.AddListReadVar(&cyclic);

    std::atomic<int> ready{0}, finished{0};
    std::atomic<bool> go{false};
    auto producer = [&](int thread) {
        ++ready;
        while (!go) std::this_thread::yield();
        for (int i = 0; i < perThread; ++i) {
            const int id = thread * perThread + i;
            // A write of its own target (the station tells them apart), ...
            PlcVar w;
            w.label = "w";
            w.accessKind = 1;
            w.area = 12;
            w.address = id % 29;
            w.station = id;
            w.count = 1;
            w.data = word(id);
            lib.AddListWriteVar(&w, 0);
            // ... a one-shot read of two words, a group of its own, ...
            PlcVar o;
            o.label = "o";
            o.varId = id;
            o.groupId = thread + 1;
            o.area = 12;
            o.addressText = QString::number(id % 50);
            o.count = 2;
            lib.AddListOnceReadVar(&o, 0);
            // ... and, from one thread, a new value for one shared target, which replaces
            // a value queued before it or queues behind the one being sent.
            if (thread == 0) {
                PlcVar s = w;
                s.label = "s";
                s.station = sharedStation;
                s.address = 0;
                s.data = word(i);
                lib.AddListWriteVar(&s, 0);
            }
            if (i % 8 == 0) std::this_thread::yield();
        }
        ++finished;
    };
    std::thread a(producer, 0), b(producer, 1);
    while (ready < 2) std::this_thread::yield();
    go = true;

    std::map<qint32, int> writes;                  // station -> times answered
    std::map<std::pair<qint32, qint32>, int> reads;  // (varId, address) -> times answered
    std::vector<int> shared;                       // values of the shared target, as answered
    int bad = 0, cyclicInARow = 0;
    for (long n = 0; n < 1000000; ++n) {
        // Two cyclic reads in a row, both taken after the producers had finished, mean
        // that both queues were empty: a cyclic read resets the run counts.
        const bool allQueued = finished == 2;
        const Turn t = h.turn();
        if (!t.sent || t.status != 1) {
            ++bad;
            continue;
        }
        const QString& label = t.result.label;
        if (label == "w") ++writes[t.result.station];
        if (label == "o") ++reads[std::make_pair(t.result.varId, t.result.address)];
        if (label == "s") shared.push_back(quint8(t.result.data[0]) | quint8(t.result.data[1]) << 8);
        cyclicInARow = label == "c" && allQueued ? cyclicInARow + 1 : 0;
        if (cyclicInARow == 2) break;
    }
    a.join();
    b.join();

    EXPECT_EQ(bad, 0) << "every turn hands out a request and gets a good reply";
    ASSERT_EQ(cyclicInARow, 2) << "the queues drained";
    ASSERT_EQ(writes.size(), size_t(2 * perThread));
    for (const auto& w : writes) EXPECT_EQ(w.second, 1) << "write of station " << w.first;
    ASSERT_EQ(reads.size(), size_t(4 * perThread));
    for (const auto& r : reads) EXPECT_EQ(r.second, 1) << "one-shot read " << r.first.first;
    // The callback runs on the exchange thread, this one.
    std::map<std::tuple<qint32, qint32, qint32>, int> groupEnds;  // (varId, groupId, outcome)
    for (const GroupCall& c : groupCalls()) ++groupEnds[std::make_tuple(c.varId, c.groupId, c.outcome)];
    EXPECT_EQ(groupEnds.size(), size_t(2 * perThread));
    for (int id = 0; id < 2 * perThread; ++id) {
        const qint32 address = id % 50;
        EXPECT_EQ(reads.count(std::make_pair(id, address)) + reads.count(std::make_pair(id, address + 1)), 2u);
        EXPECT_EQ(groupEnds[std::make_tuple(id, id / perThread + 1, 1)], 1) << "group " << id;
    }
    // The shared target: a value is lost only when a later one took its place in the
    // queue, so the values go out in the order written and the last one goes out.
    for (size_t i = 1; i < shared.size(); ++i)
        EXPECT_LT(shared[i - 1], shared[i]) << "an older value sent after a newer one";
    ASSERT_FALSE(shared.empty());
    EXPECT_EQ(shared.back(), perThread - 1);
}

// The latest value wins under load: producer threads write words of their own with rising
// values through SetRegisterData while a user-interface thread reads the image and the
// exchange loop runs. No word on the controller ever goes back to an older value, and
// once the queues have drained each holds the last value written to it.
class LatestValue : public ::testing::TestWithParam<int> {};

TEST_P(LatestValue, TheControllerEndsWithEveryLastWrite) {
    constexpr int threads = 4, wordsEach = 7, writesEach = 3000;
    const bool addressed = GetParam() != 0;
    ComInfo settings;
    settings.frameFormat = addressed ? 1 : 0;
    settings.addressedMode = addressed ? 1 : 0;
    settings.writeMode = 2;
    settings.maxRequestWords = 29;
    settings.defaultStation = 1;
    Host h(settings);
    h.peer.plant.blockStation = 1;
    Library& lib = h.lib;
    PlcVar cyclic;
    cyclic.area = 12;
    cyclic.station = 1;
    cyclic.count = 29;
    lib.AddListReadVar(&cyclic);

    std::atomic<int> finished{0};
    std::atomic<bool> stop{false};
    auto producer = [&](int thread) {
        QString label = QStringLiteral("p");
        for (int value = 1; value <= writesEach; ++value) {
            const int w = thread * wordsEach + value % wordsEach;
            QString at = QString::number(w);
            QByteArray bytes = word(value);
            lib.SetRegisterData(&label, 12, &at, 1, &bytes, 1, 0, 0);
        }
        ++finished;
    };
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t) producers.emplace_back(producer, t);
    std::thread ui([&] {
        QString zero = QStringLiteral("0");
        QByteArray out;
        while (!stop) lib.GetRegisterData(nullptr, 12, &zero, 1, &out, threads * wordsEach);
    });

    std::vector<int> seen(threads * wordsEach, 0);
    int backwards = 0, bad = 0, cyclicInARow = 0;
    for (long n = 0; n < 2000000 && cyclicInARow < 2; ++n) {
        const bool allQueued = finished == threads;
        const Turn t = h.turn();
        if (!t.sent || t.status != 1) ++bad;
        for (int w = 0; w < threads * wordsEach; ++w) {
            const QByteArray b = h.peer.words(1, 12, w, 1);
            const int v = quint8(b[0]) | quint8(b[1]) << 8;
            if (v < seen[w]) ++backwards;
            seen[w] = v;
        }
        cyclicInARow = t.request.label.isEmpty() && allQueued ? cyclicInARow + 1 : 0;
    }
    stop = true;
    ui.join();
    for (std::thread& p : producers) p.join();

    EXPECT_EQ(bad, 0);
    EXPECT_EQ(backwards, 0) << "a word went back to an older value";
    ASSERT_EQ(cyclicInARow, 2) << "the queues drained";
    for (int t = 0; t < threads; ++t)
        for (int k = 0; k < wordsEach; ++k) {
            // The last value each word of the thread was given.
            int last = 0;
            for (int value = 1; value <= writesEach; ++value)
                if (value % wordsEach == k) last = value;
            EXPECT_EQ(seen[t * wordsEach + k], last) << "word " << t * wordsEach + k;
        }
}

INSTANTIATE_TEST_SUITE_P(BothSetups, LatestValue, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return p.param ? std::string("DescriptorAddressed")
                                            : std::string("BlockFixed");
                         });

// A user-interface thread reads and writes values locally while the exchange loop decodes
// replies and stores queued writes into the same store: each sees whole values only, and
// the thread's own writes read back as written.
class ImageSharing : public ::testing::TestWithParam<int> {};

TEST_P(ImageSharing, LocalAccessWhileTheLoopRuns) {
    const bool addressed = GetParam() != 0;
    ComInfo settings;
    settings.frameFormat = addressed ? 1 : 0;
    settings.addressedMode = addressed ? 1 : 0;
    settings.writeMode = 0;  // SetRegisterData stays local
    settings.maxRequestWords = 29;
    Host h(settings);
    h.peer.plant.blockStation = 1;
    Library& lib = h.lib;
    // The controller's words of area 12 all hold 0x5A5A; the loop reads them cyclically
    // and writes 0xA5A5 over them now and then.
    h.peer.setWords(1, 12, 0, QByteArray(58, char(0x5A)));
    PlcVar cyclic;
    cyclic.area = 12;
    cyclic.station = 1;
    cyclic.count = 29;
    lib.AddListReadVar(&cyclic);

    std::atomic<bool> stop{false};
    int mismatches = 0, torn = 0;
    std::thread ui([&] {
        QString label = QStringLiteral("ui");
        for (int i = 0; !stop; ++i) {
            // Its own word, in an area the loop never touches; a new address now and then
            // so that the addressed model keeps adding cells.
            QString at = QString::number(i % 97);
            QByteArray mine = word(i & 0xFFFF);
            lib.SetRegisterData(&label, 5, &at, 1, &mine, 1, 0, 0);
            QByteArray back;
            lib.GetRegisterData(nullptr, 5, &at, 1, &back, 1);
            if (back != mine) ++mismatches;
            QString zero = QStringLiteral("0");
            QByteArray words;
            lib.GetRegisterData(nullptr, 12, &zero, 1, &words, 29);
            for (int w = 0; w + 1 < words.size(); w += 2)
                if (words[w] != words[w + 1]) ++torn;  // both bytes of a word come together
            QString far = QString::number(1000 + i % 5000);
            lib.GetRegisterData(nullptr, 7, &far, 1, &words, 4);
        }
    });
    for (int n = 0; n < 4000; ++n) {
        if (n % 10 == 0) {
            PlcVar w;
            w.accessKind = 1;
            w.area = 12;
            w.station = 1;
            w.address = n % 29;
            w.count = 1;
            w.data = QByteArray(2, char(n % 20 == 0 ? 0xA5 : 0x5A));
            lib.AddListWriteVar(&w, 0);
        }
        const Turn t = h.turn();
        ASSERT_TRUE(t.sent);
        ASSERT_EQ(t.status, 1);
    }
    stop = true;
    ui.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(torn, 0);
}

INSTANTIATE_TEST_SUITE_P(BothModels, ImageSharing, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return p.param ? std::string("Addressed") : std::string("Fixed");
                         });

}  // namespace
