// A tiny host: polls word 2 of area 2 (the simulator keeps the station number there) of
// one station over TCP with descriptor frames, and prints where the library was loaded
// from and the value. Usage: consumer PORT STATION
#include "KAVREL_LINK.h"

#include <QtCore/QCoreApplication>
#include <QtNetwork/QTcpSocket>
#ifdef KAVREL_BY_NAME
#include <QtCore/QLibrary>
#endif

#include <dlfcn.h>

#include <cstdio>

namespace {

struct Api {
    SetComInfoFn setComInfo;
    ReCreatReadVarListFn reCreatReadVarList;
    ComCommunicationFn comCommunication;
    DataComFn dataCom;
    GetRegisterDataFn getRegisterData;
};

bool load(Api& api) {
#ifdef KAVREL_BY_NAME
    static QLibrary lib(QStringLiteral(KAVREL_LINK_LIBRARY));  // libKAVREL_LINK.so on Qt 5
    if (!lib.load()) {
        std::fprintf(stderr, "%s\n", qPrintable(lib.errorString()));
        return false;
    }
    api.setComInfo = reinterpret_cast<SetComInfoFn>(lib.resolve("SetComInfo"));
    api.reCreatReadVarList = reinterpret_cast<ReCreatReadVarListFn>(lib.resolve("ReCreatReadVarList"));
    api.comCommunication = reinterpret_cast<ComCommunicationFn>(lib.resolve("ComCommunication"));
    api.dataCom = reinterpret_cast<DataComFn>(lib.resolve("DataCom"));
    api.getRegisterData = reinterpret_cast<GetRegisterDataFn>(lib.resolve("GetRegisterData"));
    return api.setComInfo && api.reCreatReadVarList && api.comCommunication && api.dataCom &&
           api.getRegisterData;
#else
    api = {&SetComInfo, &ReCreatReadVarList, &ComCommunication, &DataCom, &GetRegisterData};
    return true;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) return 2;
    const quint16 port = quint16(QByteArray(argv[1]).toUInt());
    const int station = QByteArray(argv[2]).toInt();
    Api api;
    if (!load(api)) return 1;
    Dl_info where;
    if (dladdr(reinterpret_cast<void*>(api.dataCom), &where)) std::printf("library %s\n", where.dli_fname);

    QTcpSocket link;
    link.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!link.waitForConnected(5000)) {
        std::fprintf(stderr, "connect: %s\n", qPrintable(link.errorString()));
        return 1;
    }

    ComInfo info;  // a value-initialised record polls nothing: these fields are needed
    info.maxRequestWords = 29;
    info.retryLimit = 2;
    info.frameFormat = kavrel::frameFormatDescriptor;
    info.addressedMode = kavrel::modelAddressed;
    api.setComInfo(&info);

    ReadItem item;
    item.area = 2;
    item.station = quint8(station);
    item.addressText = QStringLiteral("0");
    item.count = 3;
    QList<ReadItem*> items{&item};
    if (api.reCreatReadVarList(&items) != 1) return 1;  // one cyclic read

    for (int turn = 0; turn < 3; ++turn) {
        PendingFrame* frame = api.comCommunication();
        if (!frame) return 1;
        link.write(frame->frameBytes);
        QByteArray reply;
        while (reply.size() < kavrel::replyLength && link.waitForReadyRead(3000)) reply += link.readAll();
        const PlcVar* result = api.dataCom(&reply, reply.size());
        if (!kavrel::isGoodResult(result->status)) {
            std::fprintf(stderr, "exchange %d: result %d\n", turn, result->status);
            return 1;
        }
    }

    QString address = QStringLiteral("2");
    QByteArray word;
    if (api.getRegisterData(nullptr, 2, &address, station, &word, 1) != 1 || word.size() != 2) return 1;
    std::printf("value %d\n", quint8(word[0]) | quint8(word[1]) << 8);  // low byte first
    return 0;
}
