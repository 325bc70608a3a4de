// kavrel-workbench's command line.
#ifndef KAVREL_WORKBENCH_OPTIONS_H
#define KAVREL_WORKBENCH_OPTIONS_H

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace kwb {

struct Options {
    QString tagFile;
    bool sim = false;      // start connected to the simulator in this process
    QString tcpHost;       // start connected over TCP
    quint16 tcpPort = 0;
    QString simFaults;
    QStringList plot;      // labels to tick for the trends
    QString screenshot;    // render the main window to this PNG and exit
    QString tab;           // the tab to show: trends, frame-log, statistics, reply-times
    double afterS = 1;     // ... this long after the start
    bool connect() const { return sim || tcpPort != 0; }
};

enum class ParseResult { Run, Help, Version, Error };

// The arguments without Qt's own (-platform offscreen, -style NAME, ...), which QApplication
// takes; so that --help and --version answer without a display.
QStringList withoutQtOptions(const QStringList& args);

// Parses the arguments (without the program name and without Qt's own). Help and Version leave their text in `message`, Error the reason.
ParseResult parseOptions(const QStringList& args, Options* options, QString* message);

// "kavrel-workbench VERSION"
QString versionText();

}  // namespace kwb

#endif
