// A tiny application of the host library: a Link to kavrel-sim over loopback TCP reads word 2
// of area 2 (the simulator keeps the station number there) for one pass, and prints where the
// host library was loaded from and the value. Usage: host-consumer PORT STATION
#include "kavrel_host.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) return 2;
    kavrel::Tag id;
    id.label = QStringLiteral("id");
    id.area = 2;
    id.station = QByteArray(argv[2]).toInt();
    id.address = 2;
    kavrel::LinkConfig config;
    config.link = kavrel::LinkKind::Tcp;
    config.port = quint16(QByteArray(argv[1]).toUInt());
    config.format = kavrel::frameFormatDescriptor;
    config.model = kavrel::modelAddressed;
    config.station = id.station;
    config.tags = {id};
    kavrel::Link link;
    QString error;
    link.stopAfterPasses(1);
    if (!link.setConfig(config, &error) || !link.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    if (!link.wait(10000)) return 1;

    // The host library as the loader mapped it.
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (maps.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : maps.readAll().split('\n')) {
            const int at = line.indexOf('/');
            if (at >= 0 && line.contains("/libkavrel_host")) {
                std::printf("library %s\n", line.mid(at).constData());
                break;
            }
        }
    }
    const QByteArray word = link.value(QStringLiteral("id"));
    if (word.size() != 2) return 1;
    std::printf("value %d\n", kavrel::wordAt(word, 0));
    return 0;
}
