#include "library_api.h"

#include <QtCore/QDir>

namespace kpoll {

QStringList libraryCandidates(const QString& given, const QString& executableDir) {
    if (!given.isEmpty()) return {given};
    const QString name = QStringLiteral("KAVREL_LINK");
    QStringList out;
    if (!executableDir.isEmpty()) {
        const QDir dir(executableDir);
        out << dir.filePath(name) << QDir::cleanPath(dir.filePath(QStringLiteral("../lib/")) + QLatin1Char('/') + name);
    }
    out << name;
    return out;
}

LinkLibrary::~LinkLibrary() {
    if (loaded_) library_.unload();
}

bool LinkLibrary::load(const QStringList& candidates, QString* error) {
    QStringList failures;
    for (const QString& candidate : candidates) {
        library_.setFileName(candidate);
        if (!library_.load()) {
            failures << library_.errorString();
            continue;
        }
        struct Entry {
            const char* name;
            QFunctionPointer* slot;
        };
        const Entry entries[] = {
            {"SetComInfo", reinterpret_cast<QFunctionPointer*>(&api_.setComInfo)},
            {"ComCommunication", reinterpret_cast<QFunctionPointer*>(&api_.comCommunication)},
            {"DataCom", reinterpret_cast<QFunctionPointer*>(&api_.dataCom)},
            {"ReCreatReadVarList", reinterpret_cast<QFunctionPointer*>(&api_.reCreatReadVarList)},
            {"GetRegisterData", reinterpret_cast<QFunctionPointer*>(&api_.getRegisterData)},
            {"SetRegisterData", reinterpret_cast<QFunctionPointer*>(&api_.setRegisterData)},
        };
        QStringList missing;
        for (const Entry& e : entries) {
            *e.slot = library_.resolve(e.name);
            if (!*e.slot) missing << QString::fromLatin1(e.name);
        }
        if (missing.isEmpty()) {
            loaded_ = true;
            return true;
        }
        *error = QStringLiteral("the library %1 lacks the function%2 %3")
                     .arg(library_.fileName(), missing.size() > 1 ? QStringLiteral("s") : QString(),
                          missing.join(QStringLiteral(", ")));
        library_.unload();
        api_ = LinkApi();
        return false;
    }
    *error = candidates.size() == 1
                 ? QStringLiteral("cannot load the library %1: %2").arg(candidates.first(), failures.value(0))
                 : QStringLiteral("cannot load the library KAVREL_LINK (looked beside the program, in ../lib and "
                                  "by name; --library gives a path): %1")
                       .arg(failures.join(QStringLiteral("; ")));
    return false;
}

}  // namespace kpoll
