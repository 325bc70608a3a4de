// kavrel-poll: polls a controller through the KAVREL_LINK library (see --help).
#include "poll_tool.h"

#include <QtCore/QCoreApplication>

#include <csignal>
#include <cstdio>

namespace {
extern "C" void onSignal(int) { kpoll::PollTool::requestStop(); }
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    return kpoll::runPoll(args, QCoreApplication::applicationDirPath(), stdout, stderr);
}
