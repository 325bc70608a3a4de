// Many links in one process: what each costs in memory, threads and CPU. N Links (100 and 1000
// by default), ten tags each in block frames, each over loopback TCP to one of several
// kavrel-sim processes (a simulator serves 64 connections at most), polling with a pause of
// 100 ms between passes as a plant's panel would. Measured once all are up and have read every
// tag: the heap in use (mallinfo2) and the resident set per link beyond the process before the
// links, the threads per link, and the process's CPU per exchange over ten seconds.
//
//     bench_links [N ...]
#include "kavrel_host.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimer>

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int linksPerSimulator = 60;

double nowS() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double processCpuS() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Heap in use and resident set, in KB, and the process's threads.
struct Footprint {
    double heapKb = 0, rssKb = 0;
    int threads = 0;
};
Footprint footprint() {
    malloc_trim(0);
    const struct mallinfo2 m = mallinfo2();
    Footprint f;
    f.heapKb = double(m.uordblks + m.hblkhd) / 1024;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) f.rssKb = std::stod(line.substr(6));
        if (line.rfind("Threads:", 0) == 0) f.threads = std::stoi(line.substr(8));
    }
    return f;
}

template <typename F>
void runUntil(F done, double timeoutS) {
    const double end = nowS() + timeoutS;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done() || nowS() > end) loop.quit();
    });
    check.start(20);
    loop.exec();
}

struct Simulator {
    std::unique_ptr<QProcess> process;
    quint16 port = 0;
};

bool startSimulators(int n, std::vector<Simulator>* out) {
    static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    for (int i = 0; i < n; ++i) {
        Simulator s;
        s.process = std::make_unique<QProcess>();
        s.process->setProcessChannelMode(QProcess::MergedChannels);
        s.process->start(QStringLiteral(KAVREL_SIM_PATH), {QStringLiteral("--port"), QStringLiteral("0"),
                                                           QStringLiteral("--stations"), QStringLiteral("1"),
                                                           QStringLiteral("--tick"), QStringLiteral("0")});
        QString seen;
        const double end = nowS() + 10;
        while (!s.port && nowS() < end && s.process->waitForReadyRead(1000)) {
            seen += QString::fromLocal8Bit(s.process->readAll());
            const QRegularExpressionMatch m = listening.match(seen);
            if (m.hasMatch()) s.port = quint16(m.captured(1).toUInt());
        }
        if (!s.port) {
            std::fprintf(stderr, "kavrel-sim does not listen: %s\n", qPrintable(seen));
            return false;
        }
        out->push_back(std::move(s));
    }
    return true;
}

void measure(int n) {
    std::vector<Simulator> sims;
    if (!startSimulators((n + linksPerSimulator - 1) / linksPerSimulator, &sims)) return;
    const Footprint before = footprint();
    std::vector<std::unique_ptr<kavrel::Link>> links;
    for (int i = 0; i < n; ++i) {
        kavrel::LinkConfig c;
        c.link = kavrel::LinkKind::Tcp;
        c.port = sims[std::size_t(i / linksPerSimulator)].port;
        for (int t = 0; t < 10; ++t) {
            kavrel::Tag tag;
            tag.label = QStringLiteral("t%1").arg(t);
            tag.area = 2 + t;
            tag.station = 1;
            tag.address = 0;
            tag.count = 4;
            c.tags.append(tag);
        }
        c.passPauseMs = 100;
        auto link = std::make_unique<kavrel::Link>();
        QString error;
        if (!link->setConfig(c, &error) || !link->start(&error)) {
            std::fprintf(stderr, "link %d: %s\n", i, qPrintable(error));
            return;
        }
        links.push_back(std::move(link));
    }
    auto allRead = [&] {
        for (const auto& l : links) {
            const kavrel::LinkStatistics s = l->statistics();
            if (s.passes < 2) return false;
        }
        return true;
    };
    runUntil(allRead, 60);
    if (!allRead()) std::fprintf(stderr, "not every link read its tags within 60 s\n");
    const Footprint after = footprint();
    auto exchanges = [&] {
        qint64 sum = 0;
        for (const auto& l : links) sum += l->statistics().exchanges;
        return sum;
    };
    const qint64 e0 = exchanges();
    const double c0 = processCpuS(), t0 = nowS();
    runUntil([] { return false; }, 10);
    const qint64 e1 = exchanges();
    const double c1 = processCpuS(), t1 = nowS();
    std::printf("%6d links: heap %.1f KB and resident %.1f KB a link, %.2f threads a link; %.0f exchanges/s, "
                "CPU %.1f us an exchange\n",
                n, (after.heapKb - before.heapKb) / n, (after.rssKb - before.rssKb) / n,
                double(after.threads - before.threads) / n, (e1 - e0) / (t1 - t0), (c1 - c0) * 1e6 / double(e1 - e0));
    std::fflush(stdout);
    for (auto& l : links) l->stop();
    for (auto& l : links) l->wait(10000);
    links.clear();
    for (Simulator& s : sims) {
        s.process->terminate();
        s.process->waitForFinished(5000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {100, 1000};
    for (int n : counts) measure(n);
    return 0;
}
