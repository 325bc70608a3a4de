// A console host on the host library: polls a controller (or the built-in simulator), prints
// each value that changes in its tag's data type, writes one value and says how the write
// ended.
//
//   kavrel-console-example [HOST:PORT] [TAGFILE]
//
// Without HOST:PORT it polls the simulator in this process; the tags default to
// examples/tags.txt. It runs for three seconds.
#include "kavrel_host.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);

    kavrel::LinkConfig config;
    config.tagFile = args.value(1, QStringLiteral(KAVREL_SAMPLE_TAGS));
    const QString where = args.value(0);
    if (where.contains(QLatin1Char(':'))) {
        config.link = kavrel::LinkKind::Tcp;
        config.host = where.section(QLatin1Char(':'), 0, -2);
        config.port = quint16(where.section(QLatin1Char(':'), -1).toUInt());
    }

    kavrel::Link link;
    QObject::connect(&link, &kavrel::Link::stateChanged, [](kavrel::LinkState state, const QString& reason) {
        std::printf("link %s: %s\n", qPrintable(kavrel::stateName(state)), qPrintable(reason));
    });
    // The signals come in this thread, one event a pass over the tags; the value is shown in
    // the tag's data type ("1234", "1.5", "1, 2, 3").
    QObject::connect(&link, &kavrel::Link::tagChanged, [&link](const QString& label, const QByteArray& value, qint32 status) {
        const int i = link.tagIndex(label);
        if (i < 0) return;
        std::printf("%-12s %s  (%s)\n", qPrintable(label), qPrintable(link.tags().at(i).valueText(value)),
                    qPrintable(kavrel::resultText(status)));
    });
    QObject::connect(&link, &kavrel::Link::writeFinished, [](const kavrel::Report& r) {
        std::printf("write %lld to %s: %s\n", (long long)r.id, qPrintable(r.target), qPrintable(kavrel::describe(r)));
    });

    QString error;
    if (!link.setConfig(config, &error) || !link.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    link.write(QStringLiteral("setpoint"), kavrel::wordBytes(1234));
    QTimer::singleShot(3000, &app, [&] {
        const kavrel::LinkStatistics s = link.statistics();
        std::printf("%lld exchanges, %lld passes, reply time median %.3f ms\n", (long long)s.exchanges,
                    (long long)s.passes, s.reply.medianMs);
        app.quit();
    });
    return app.exec();
}
