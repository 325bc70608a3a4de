// A minimal host: loads the library by name, as an operator panel does, runs one exchange
// against a built-in stand-in for the controller and prints what happened.
#include "KAVREL_LINK.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QLibrary>

#include <cstdio>

namespace {

QByteArray hex(const QByteArray& b) { return b.toHex(' '); }

// The controller's answer to a block read: 58 data bytes and the additive checksum.
QByteArray controllerReply(const QByteArray& request) {
    QByteArray reply(64, '\0');
    for (int i = 0; i < 4 && i < request.size(); ++i) reply[i] = request[i];
    for (int i = 0; i < 58; ++i) reply[4 + i] = char(i * 7 + 1);
    unsigned sum = 0;
    for (int i = 0; i < 62; ++i) sum += quint8(reply[i]);
    reply[62] = char(sum & 0xFF);
    reply[63] = char(sum >> 8);
    return reply;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The variant of the host's own Qt: libKAVREL_LINK.so on Qt 5, libKAVREL_LINK-qt6.so on Qt 6.
    QLibrary lib(QDir(app.applicationDirPath()).filePath(QStringLiteral(KAVREL_LINK_LIBRARY)));
    if (!lib.load()) {
        lib.setFileName(QStringLiteral(KAVREL_LINK_LIBRARY));
        if (!lib.load()) {
            std::fprintf(stderr, "cannot load %s: %s\n", KAVREL_LINK_LIBRARY, qPrintable(lib.errorString()));
            return 1;
        }
    }
    auto setComInfo = reinterpret_cast<SetComInfoFn>(lib.resolve("SetComInfo"));
    auto addRead = reinterpret_cast<AddListReadVarFn>(lib.resolve("AddListReadVar"));
    auto next = reinterpret_cast<ComCommunicationFn>(lib.resolve("ComCommunication"));
    auto dataCom = reinterpret_cast<DataComFn>(lib.resolve("DataCom"));
    auto get = reinterpret_cast<GetRegisterDataFn>(lib.resolve("GetRegisterData"));
    if (!setComInfo || !addRead || !next || !dataCom || !get) {
        std::fprintf(stderr, "KAVREL_LINK lacks an entry point: %s\n", qPrintable(lib.errorString()));
        return 1;
    }

    std::printf("loaded %s\n", qPrintable(lib.fileName()));
    ComInfo info;
    info.maxRequestWords = 29;
    info.retryLimit = 2;
    setComInfo(&info);

    PlcVar var;
    var.area = 12;
    var.count = 4;
    var.label = QStringLiteral("D12");
    addRead(&var);

    PendingFrame* frame = next();
    if (!frame) {
        std::fprintf(stderr, "no request built\n");
        return 1;
    }
    std::printf("request  %s\n", hex(frame->frameBytes).constData());
    const QByteArray reply = controllerReply(frame->frameBytes);
    std::printf("reply    %s\n", hex(reply).constData());
    const PlcVar* result = dataCom(&reply, reply.size());
    std::printf("result   status %d for %s\n", result->status, qPrintable(result->label));

    QString address = QStringLiteral("0");
    QByteArray values;
    get(nullptr, 12, &address, 0, &values, 4);
    std::printf("area 12 words 0..3: %s\n", hex(values).constData());
    return result->status == 1 ? 0 : 1;
}
