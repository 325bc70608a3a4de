// Support for the host library's tests: configurations for both setups, a wait that runs the
// event loop until a condition holds, a recorder of a Link's signals, and the simulator on a
// loopback port.
#ifndef KAVREL_TESTS_HOST_SUPPORT_H
#define KAVREL_TESTS_HOST_SUPPORT_H

#include "kavrel_host.h"
#include "pty_relay.h"
#include "sim_servers.h"
#include "simulated_link.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace hosttest {

// Runs the calling thread's events until `done` holds or `ms` have passed.
inline bool waitUntil(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
    return true;
}

enum class Mode { Block, Descriptor };
inline const char* setupName(Mode s) { return s == Mode::Block ? "block_fixed" : "descriptor_addressed"; }

// A tag of station 1, of the data type named (null: the struct's default).
inline kavrel::Tag tag(const char* label, int area, int address, int count, const char* type = nullptr) {
    kavrel::Tag t;
    t.label = QLatin1String(label);
    t.area = area;
    t.station = 1;
    t.address = address;
    t.count = count;
    if (type) {
        QString error;
        EXPECT_TRUE(kavrel::values::parseType(QLatin1String(type), &t.type, &error)) << error.toStdString();
    }
    return t;
}

// Tags that fit both setups: station 1 only, words within what block frames carry.
inline QVector<kavrel::Tag> sampleTags() {
    return {tag("id", 2, 2, 1), tag("values", 12, 20, 3), tag("lamp", 1, 13, 1), tag("spare", 13, 0, 2)};
}

// Gives `c` a simulator in this process with these fault switches and no process ticks, and
// returns it (made for the stations of c's tags, as they are now).
inline std::shared_ptr<kavsim::Simulator> simulated(kavrel::LinkConfig& c, const QString& faults = QString()) {
    QString error;
    std::shared_ptr<kavsim::Simulator> sim = kavsim::simulate(&c, faults, 0, &error);
    EXPECT_TRUE(sim) << error.toStdString();
    return sim;
}

// LinkKind::Custom: the simulator in this process (simulated() gives one with faults, and the
// simulator itself).
inline kavrel::LinkConfig config(Mode s, kavrel::LinkKind link = kavrel::LinkKind::Custom) {
    kavrel::LinkConfig c;
    c.link = link;
    c.format = s == Mode::Block ? kavrel::frameFormatBlock : kavrel::frameFormatDescriptor;
    c.model = s == Mode::Block ? kavrel::modelFixed : kavrel::modelAddressed;
    c.tags = sampleTags();
    if (link == kavrel::LinkKind::Custom) simulated(c);
    c.passPauseMs = 2;
    c.replyTimeoutMs = 1000;
    c.reconnectMinMs = 20;
    c.reconnectMaxMs = 100;
    c.statisticsIntervalMs = 0;
    return c;
}

// Everything a Link told, in the receiver's thread.
class Recorder : public QObject {
public:
    explicit Recorder(kavrel::Link& link) {
        connect(&link, &kavrel::Link::tagChanged, this, [this](const QString& label, const QByteArray& v, qint32 status) {
            values[label] = v;
            statuses[label] = status;
            threads << QThread::currentThread();
        });
        connect(&link, &kavrel::Link::tagsChanged, this, [this](const QVector<kavrel::TagUpdate>&) { ++batches; });
        connect(&link, &kavrel::Link::writeFinished, this, [this](const kavrel::Report& r) { reports << r; });
        connect(&link, &kavrel::Link::groupFinished, this, [this](const kavrel::Report& r) { reports << r; });
        connect(&link, &kavrel::Link::stateChanged, this, [this](kavrel::LinkState s, const QString& why) {
            states << qMakePair(s, why);
        });
    }
    int reportsOf(qint64 id) const {
        int n = 0;
        for (const kavrel::Report& r : reports) n += r.id == id;
        return n;
    }
    kavrel::Report reportOf(qint64 id) const {
        for (const kavrel::Report& r : reports)
            if (r.id == id) return r;
        return kavrel::Report();
    }
    bool sawState(kavrel::LinkState s) const {
        for (const auto& p : states)
            if (p.first == s) return true;
        return false;
    }
    QHash<QString, QByteArray> values;
    QHash<QString, qint32> statuses;
    QSet<QThread*> threads;
    int batches = 0;
    QVector<kavrel::Report> reports;
    QVector<QPair<kavrel::LinkState, QString>> states;
};

// The simulator serving loopback TCP on a thread of its own.
struct TcpSim {
    explicit TcpSim(kavsim::Simulator& sim, quint16 port = 0) {
        kavsim::SimServerThread::Link l;
        l.tcpPort = port;
        server.reset(new kavsim::SimServerThread(sim, l));
        QString error;
        ok = server->startServing(&error);
        EXPECT_TRUE(ok) << error.toStdString();
    }
    quint16 port() const { return server->port(); }
    std::unique_ptr<kavsim::SimServerThread> server;
    bool ok = false;
};

inline quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

}  // namespace hosttest

#endif
