// Support for the host tool's tests: a fresh copy of the built library for every run (the
// library keeps one driver state per load), a run of the poller with its output captured,
// tag files in a temporary folder, and a relay between two pseudo-terminals.
#ifndef KAVREL_TESTS_TOOL_SUPPORT_H
#define KAVREL_TESTS_TOOL_SUPPORT_H

#include "poll_tool.h"
#include "pty_relay.h"
#include "sim_servers.h"
#include "sim_support.h"

#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace tooltest {

// The lines a simulator writes on its log, collected from the threads that serve links.
using SimLog = simtest::LogLines;

// A temporary folder with files the test writes into it.
class Scratch {
public:
    QString file(const QString& name, const QByteArray& text) {
        const QString path = dir_.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(text);
        return path;
    }
    QString path(const QString& name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
};

// One run of the host tool's core.
struct PollRun {
    Scratch scratch;
    std::unique_ptr<kpoll::PollTool> poller;
    int status = -1;
    std::string out, err;

    kavrel::Link& link() { return poller->link(); }
    kpoll::PollTool& tool() { return *poller; }
    kavrel::LinkStatistics stats() { return poller->link().statistics(); }
    bool fullyRead(int tag) { return stats().tags.value(tag).fullyRead; }
    kpoll::PollTool& operator*() { return *poller; }
    kpoll::PollTool* operator->() { return poller.get(); }
};

// Parses `args` and runs.
inline std::unique_ptr<PollRun> poll(const QStringList& args) {
    auto run = std::make_unique<PollRun>();
    kpoll::Options options;
    QString error, help;
    if (!kpoll::parseOptions(args, &options, &error, &help)) {
        ADD_FAILURE() << "options: " << error.toStdString();
        return run;
    }
    char* outText = nullptr;
    char* errText = nullptr;
    size_t outSize = 0, errSize = 0;
    std::FILE* out = open_memstream(&outText, &outSize);
    std::FILE* err = open_memstream(&errText, &errSize);
    run->poller.reset(new kpoll::PollTool(options, QString(), out, err));
    run->status = run->poller->run();
    std::fclose(out);
    std::fclose(err);
    run->out.assign(outText, outSize);
    run->err.assign(errText, errSize);
    std::free(outText);
    std::free(errText);
    return run;
}

// The whole command, for messages about the command line.
struct CommandResult {
    int status;
    std::string out, err;
};
inline CommandResult command(const QStringList& args) {
    char* outText = nullptr;
    char* errText = nullptr;
    size_t outSize = 0, errSize = 0;
    std::FILE* out = open_memstream(&outText, &outSize);
    std::FILE* err = open_memstream(&errText, &errSize);
    const int status = kpoll::runPoll(args, QString(), out, err);
    std::fclose(out);
    std::fclose(err);
    CommandResult r{status, std::string(outText, outSize), std::string(errText, errSize)};
    std::free(outText);
    std::free(errText);
    return r;
}

inline QByteArray word(quint16 v) {
    QByteArray b(2, '\0');
    b[0] = char(v & 0xFF);
    b[1] = char(v >> 8);
    return b;
}

}  // namespace tooltest

#endif
