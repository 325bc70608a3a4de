// kavrel-workbench: a desktop tool to commission a controller.
#include "link_panel.h"
#include "main_window.h"
#include "tag_table.h"
#include "option_table.h"
#include "options.h"

#include <QtCore/QTimer>
#include <QtWidgets/QApplication>

#include <cstdio>

// The options are parsed before QApplication is made, so help, version and a bad option end
// without opening a display. The exit code is 0 for help and version, and 2 for a bad command line
// or a failed screenshot.
int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    kwb::Options options;
    QString message;
    switch (kwb::parseOptions(kwb::withoutQtOptions(args), &options, &message)) {
    case kwb::ParseResult::Help:
    case kwb::ParseResult::Version:
        std::fputs(qPrintable(message), stdout);
        return 0;
    case kwb::ParseResult::Error:
        std::fputs(qPrintable(kavtools::usageErrorText("kavrel-workbench", message)), stderr);
        return 2;
    case kwb::ParseResult::Run:
        break;
    }

    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("kavrel"));
    QApplication::setApplicationName(QStringLiteral("kavrel-workbench"));
    QApplication::setApplicationVersion(QStringLiteral(KAVREL_VERSION));

    kwb::MainWindow window;
    if (!options.tagFile.isEmpty()) {
        // A tag file named on the command line that cannot be read is a bad command line.
        QString error;
        if (!window.openTags(options.tagFile, &error)) {
            std::fprintf(stderr, "kavrel-workbench: --tags: %s\n", qPrintable(error));
            return 2;
        }
    }
    if (!options.tab.isEmpty() && !kwb::MainWindow::tabNames().contains(options.tab)) {
        std::fprintf(stderr, "kavrel-workbench: --tab takes %s, not '%s'\n",
                     qPrintable(kwb::MainWindow::tabNames().join(QStringLiteral(", "))), qPrintable(options.tab));
        return 2;
    }
    // Labels are looked up in the table as loaded above, so the tag file has to be opened first.
    for (const QString& label : options.plot) {
        const int row = window.tagTable()->rowOfLabel(label);
        if (row < 0) {
            std::fprintf(stderr, "kavrel-workbench: --plot: no tag '%s'\n", qPrintable(label));
            return 2;
        }
        window.tagTable()->setPlotted(row, true);
    }

    if (options.connect()) {
        // connectLink() takes its settings from the panel, so the options are written there.
        // Starting from the panel's present configuration keeps the other restored settings; only
        // the link kind and, for TCP, the address change.
        kavrel::LinkConfig config = window.linkPanel()->config();
        if (options.sim) {
            config.link = kavrel::LinkKind::Custom;
            window.linkPanel()->setSimulator(options.simFaults, window.linkPanel()->simulatorTickMs());
        } else {
            config.link = kavrel::LinkKind::Tcp;
            config.host = options.tcpHost;
            config.port = options.tcpPort;
        }
        window.linkPanel()->setConfig(config);
    }
    window.show();
    // Shown after the window, so that the tab is laid out at its size.
    if (!options.tab.isEmpty()) {
        QApplication::processEvents();
        window.selectTab(options.tab);
    }
    if (options.connect()) window.connectLink();

    int status = 0;
    if (!options.screenshot.isEmpty()) {
        // The delay is given in seconds: 1.5 becomes 1500 ms. The lambda may hold main's locals by
        // reference because exec() below returns before they go out of scope. The window as
        // context drops the timer if the window is destroyed first.
        QTimer::singleShot(int(options.afterS * 1000), &window, [&] {
            QString error;
            if (!window.saveScreenshot(options.screenshot, &error)) {
                std::fprintf(stderr, "kavrel-workbench: %s\n", qPrintable(error));
                status = 2;
            }
            window.close();
            app.quit();
        });
    }
    const int ran = app.exec();
    // A failed screenshot outranks the event loop's own result.
    return status ? status : ran;
}
