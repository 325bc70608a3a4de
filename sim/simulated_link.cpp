#include "simulated_link.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace kavsim {

namespace {

using kavrel::steadyNs;

class InProcessTransport : public kavrel::Transport {
public:
    InProcessTransport(std::shared_ptr<Simulator> sim, int tickMs)
        : sim_(std::move(sim)), session_(*sim_), tickMs_(tickMs), startNs_(steadyNs()) {}
    QString name() const override { return QStringLiteral("built-in simulator"); }
    bool open(QString*) override { return true; }
    void close() override {}
    bool drain(qint64* discarded, QString*) override {
        for (const Delivery& d : due_) *discarded += d.bytes.size();
        due_.clear();
        return true;
    }
    bool send(const QByteArray& request, qint64* sentNs, QString*) override {
        if (tickMs_ > 0) {
            const qint64 ticks = (steadyNs() - startNs_) / (qint64(tickMs_) * 1000000);
            for (; ticksDone_ < ticks; ++ticksDone_) sim_->tick();
        }
        *sentNs = sentNs_ = steadyNs();
        due_ = session_.feed(request);
        return true;
    }
    bool receive(QByteArray* buffer, int need, int room, qint64 deadlineNs, kavrel::Reception* info,
                 QString*) override;

private:
    std::shared_ptr<Simulator> sim_;
    StreamSession session_;
    QVector<Delivery> due_;
    int tickMs_;
    qint64 startNs_;
    qint64 ticksDone_ = 0;
    qint64 sentNs_ = 0;
};

bool InProcessTransport::receive(QByteArray* buffer, int need, int room, qint64 deadlineNs, kavrel::Reception* info,
                                 QString*) {
    const qint64 budgetNs = deadlineNs - sentNs_;
    qint64 lastNs = 0;
    QVector<Delivery> later;
    for (const Delivery& d : due_) {
        if (d.bytes.isEmpty()) continue;
        if (qint64(d.delayMs) * 1000000 > budgetNs || buffer->size() >= need) {
            later.append(d);
            continue;
        }
        // Pieces due after the time-out stay behind, like the rest of a slow reply.
        int offset = 0;
        qint64 at = qint64(d.delayMs) * 1000000;
        for (int size : d.pieces) {
            if (at > budgetNs || buffer->size() >= room) {
                Delivery rest;
                rest.bytes = d.bytes.mid(offset);
                rest.pieces = {int(rest.bytes.size())};
                later.append(rest);
                break;
            }
            buffer->append(d.bytes.mid(offset, std::min(size, room - int(buffer->size()))));
            ++info->pieces;
            offset += size;
            lastNs = std::max(lastNs, at);
            at += qint64(d.gapMs) * 1000000;
        }
    }
    due_ = later;
    info->timedOut = buffer->size() < need;
    // Pieces due within the reply's time come when they are due, as on a line. A time-out
    // passes at once (nothing more comes before it) and is stamped when it is seen: the times
    // of the exchanges never go back, and never run ahead of the clock.
    if (!info->timedOut) {
        const qint64 waitNs = sentNs_ + lastNs - steadyNs();
        if (waitNs > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(waitNs));
    }
    info->receivedNs = steadyNs();
    return true;
}

}  // namespace

std::unique_ptr<kavrel::Transport> inProcessTransport(std::shared_ptr<Simulator> sim, int tickMs) {
    return std::make_unique<InProcessTransport>(std::move(sim), tickMs);
}

std::shared_ptr<Simulator> simulate(kavrel::LinkConfig* config, const QString& faults, int tickMs, QString* error) {
    QString local;
    QString* e = error ? error : &local;
    FaultRates rates;
    if (!faults.isEmpty() && !parseFaultSwitches(faults, &rates, e)) {
        *e = QStringLiteral("simulator fault switches: ") + *e;
        return nullptr;
    }
    QVector<kavrel::Tag> tags = config->tags;
    if (!config->tagFile.isEmpty() && !kavrel::readTagFile(config->tagFile, &tags, e)) return nullptr;
    // The stations of the tags; block frames go to the first, the configured one.
    std::set<int> others;
    for (const kavrel::Tag& t : tags) others.insert(t.station);
    QVector<int> stations{config->station};
    for (int s : others)
        if (s != config->station) stations.append(s);
    auto sim = std::make_shared<Simulator>(stations, rates);
    config->link = kavrel::LinkKind::Custom;
    config->transport = [sim, tickMs](QString*) { return inProcessTransport(sim, tickMs); };
    return sim;
}

}  // namespace kavsim
