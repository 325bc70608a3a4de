// A Qt Widgets host on the host library: a table of tags that updates from the Link's
// signals, a field to write a value, and the link's state in the status bar.
//
//   kavrel-qt-example [HOST:PORT] [TAGFILE]
//
// Without HOST:PORT it polls the simulator in this process.
#include "kavrel_host.h"
#include "simulated_link.h"

#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStatusBar>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QVBoxLayout>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    kavrel::LinkConfig config;
    config.tagFile = args.value(1, QStringLiteral(KAVREL_SAMPLE_TAGS));
    const QString where = args.value(0);
    if (where.contains(QLatin1Char(':'))) {
        config.link = kavrel::LinkKind::Tcp;
        config.host = where.section(QLatin1Char(':'), 0, -2);
        config.port = quint16(where.section(QLatin1Char(':'), -1).toUInt());
    }
    // No address: the controller simulator in this process, which the Link is given as its
    // transport.
    std::shared_ptr<kavsim::Simulator> simulator;
    if (!where.contains(QLatin1Char(':'))) simulator = kavsim::simulate(&config);

    kavrel::Link link;
    QString error;
    if (!link.setConfig(config, &error)) {
        qCritical("%s", qPrintable(error));
        return 2;
    }

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("KAVREL_LINK tags"));
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    auto* table = new QTableWidget(link.tags().size(), 3);
    table->setHorizontalHeaderLabels({QStringLiteral("tag"), QStringLiteral("value"), QStringLiteral("status")});
    table->horizontalHeader()->setStretchLastSection(true);
    for (int i = 0; i < link.tags().size(); ++i) {
        table->setItem(i, 0, new QTableWidgetItem(link.tags().at(i).label));
        table->setItem(i, 1, new QTableWidgetItem(QString()));
        table->setItem(i, 2, new QTableWidgetItem(QStringLiteral("not read yet")));
    }
    layout->addWidget(table);
    auto* row = new QHBoxLayout;
    auto* input = new QLineEdit;
    input->setPlaceholderText(QStringLiteral("label=value, e.g. setpoint=1234 or recipe=1, 2, 3"));
    auto* writeButton = new QPushButton(QStringLiteral("Write"));
    row->addWidget(input);
    row->addWidget(writeButton);
    layout->addLayout(row);
    window.setCentralWidget(central);
    auto* state = new QLabel(QStringLiteral("stopped"));
    window.statusBar()->addWidget(state);

    // The signals come in this thread, one event a pass over the tags.
    QObject::connect(&link, &kavrel::Link::tagChanged, table, [&](const QString& label, const QByteArray& v, qint32 status) {
        const int i = link.tagIndex(label);
        if (i < 0) return;
        table->item(i, 1)->setText(link.tags().at(i).valueText(v));  // in the tag's data type
        table->item(i, 2)->setText(kavrel::resultText(status));
    });
    QObject::connect(&link, &kavrel::Link::stateChanged, state, [state](kavrel::LinkState s, const QString& reason) {
        state->setText(QStringLiteral("link %1: %2").arg(kavrel::stateName(s), reason));
    });
    QObject::connect(&link, &kavrel::Link::writeFinished, &window, [&window](const kavrel::Report& r) {
        window.statusBar()->showMessage(QStringLiteral("write %1 to %2: %3").arg(r.id).arg(r.target, kavrel::describe(r)), 5000);
    });
    QObject::connect(writeButton, &QPushButton::clicked, &window, [&] {
        const QString label = input->text().section(QLatin1Char('='), 0, 0).trimmed();
        // The value in the tag's type ("1, 2, 3", "-1.5"); the report comes with writeFinished,
        // with the reason when the value does not fit.
        link.writeText(label, input->text().section(QLatin1Char('='), 1));
    });

    if (!link.start(&error)) {
        qCritical("%s", qPrintable(error));
        return 2;
    }
    window.resize(640, 400);
    window.show();
    return app.exec();
}
