// kavrel-poll's command line.
#ifndef KAVREL_POLL_OPTIONS_H
#define KAVREL_POLL_OPTIONS_H

#include "kavrel_host.h"
#include "kavrel_value_log.h"
#include "sim_core.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

namespace kpoll {

// --write label=value: the value in the tag's data type, read when the tags are known.
struct WriteOrder {
    QString label;
    QString valueText;
};

// --type label=type
struct TypeOrder {
    QString label;
    kavrel::values::ValueType type;
    QString typeText;
};

struct Options {
    enum Format { Block, Descriptor };
    enum Model { Fixed, Addressed };
    enum Link { NoLink, Tcp, Serial, Sim };

    QString tagFile;
    Format format = Block;
    Model model = Fixed;
    int station = 1;
    bool stationGiven = false;
    int retries = 2;
    int words = 29;
    int writeMode = kavrel::writeModeQueued;

    Link link = NoLink;
    QString tcpHost;
    quint16 tcpPort = 0;
    QString serialDevice;
    qint32 baud = 9600;
    int dataBits = 8;
    kavrel::Parity parity = kavrel::Parity::None;
    kavrel::StopBits stopBits = kavrel::StopBits::One;
    kavrel::FlowControl flow = kavrel::FlowControl::None;
    QString simFaults;  // fault switches, checked
    bool echoCheck = true;
    bool linkWideRetries = false;
    bool readBeforeWrite = true;
    int simTickMs = 100;

    int timeoutMs = 0;  // 0: the host library's, for the link
    bool timeoutGiven = false;
    int minTimeoutMs = 0;    // 0: the host library's for the link
    bool fixedTimeout = false;
    int silentAfter = -1;    // -1: the host library's (retries + 1)
    int writeDeadlineMs = 10000;
    int staleAfterPasses = 3;
    bool raw = false;       // values in their types, without the tag file's scale and offset
    int scanFirst = -1;     // --scan: the stations to look for; -1: no scan
    int scanLast = -1;
    static constexpr int scanTimeoutMs = 100;  // the scan's reply time-out unless --timeout
    int intervalMs = 100;
    int refreshMs = 0;  // 0: 250 ms on a terminal, 1 s otherwise
    bool once = false;
    double durationS = 0;  // 0: until interrupted
    static constexpr double maxDurationS = 1e9;  // about 31 years
    qint64 exchanges = 0;  // 0: no limit
    bool trace = false;
    bool plain = false;
    bool localTime = false;  // timestamps of the log, the trace and the plain lines
    QVector<WriteOrder> writes;
    QVector<TypeOrder> types;

    QString logPath;  // empty: no log; "-": standard output
    kavrel::values::LogFormat logFormat = kavrel::values::LogFormat::Csv;
    bool logEveryPass = false;  // else one record per change of a tag
    QString capturePath;  // empty: no capture; "-": standard output
};

// Parses the arguments (without the program name). Returns false with a message; with
// --help or --version, returns false with the text to print in `help` and no error.
bool parseOptions(const QStringList& args, Options* options, QString* error, QString* help);

// The usage text.
QString usage();

}  // namespace kpoll

#endif
