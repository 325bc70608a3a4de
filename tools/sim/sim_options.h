// kavrel-sim's command line: what it asks for, its help text, and the exit statuses.
#ifndef KAVREL_SIM_OPTIONS_H
#define KAVREL_SIM_OPTIONS_H

#include "sim_servers.h"

#include <QtCore/QStringList>

namespace kavsim {

enum SimExit {
    SimExitOk = 0,      // stopped by SIGINT or SIGTERM; --help, --version
    SimExitFailed = 1,  // the link could not be served or failed, or the dump could not be written
    SimExitUsage = 2,   // a bad command line or preset file
};

struct SimOptions {
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 5020;
    QString serialDevice;  // set: serve this device instead of TCP
    qint32 baud = 9600;
    SerialFraming framing;
    QVector<int> stations{1, 2};
    int tickMs = 100;
    FaultRates faults;
    ServerSettings settings;
    bool trace = false;
    QString presetFile;  // empty: none
    QString dumpFile;    // empty: none
    QString captureFile; // empty: none

    bool help = false;     // --help: show usage() and stop
    bool version = false;  // --version: show the version and stop
};

// Parses the arguments after the program name. False with a message that names the option
// and what is wrong with its value.
bool parseSimOptions(const QStringList& args, SimOptions* out, QString* error);

// The help text: a usage line, the options, and the exit statuses.
QString simUsage();

}  // namespace kavsim

#endif
