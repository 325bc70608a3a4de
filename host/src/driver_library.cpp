#include "driver_library.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>

#include <mutex>

#ifdef Q_OS_UNIX
#include <dlfcn.h>
#endif

namespace kavrel {

namespace {

// The driver files this process has loaded itself; a later load of one of them takes a copy.
std::mutex usedLock;
QSet<QString>& usedFiles() {
    static QSet<QString> files;
    return files;
}

// The file the loader took for `symbol`.
QString fileOf(QFunctionPointer symbol, const QLibrary& library) {
#ifdef Q_OS_UNIX
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(symbol), &info) && info.dli_fname)
        return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).canonicalFilePath();
#else
    Q_UNUSED(symbol);
#endif
    return QFileInfo(library.fileName()).canonicalFilePath();
}

}  // namespace

QString hostLibraryDir() {
#ifdef Q_OS_UNIX
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&hostLibraryDir), &info) && info.dli_fname)
        return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).canonicalPath();
#endif
    return QString();
}

QStringList driverCandidates(const QString& given, const QString& libraryDir, const QString& programDir) {
    if (!given.isEmpty()) return {given};
    const QString name = QStringLiteral("KAVREL_LINK");
    QStringList dirs;
    if (!libraryDir.isEmpty()) dirs << QDir::cleanPath(libraryDir);
    if (!programDir.isEmpty()) {
        const QDir dir(programDir);
        dirs << QDir::cleanPath(programDir) << QDir::cleanPath(dir.filePath(QStringLiteral("../lib")));
    }
    dirs.removeDuplicates();
    QStringList out;
    for (const QString& dir : dirs) out << dir + QLatin1Char('/') + name;
    out << name;
    return out;
}

DriverLibrary::~DriverLibrary() { unload(); }

void DriverLibrary::unload() {
    if (library_) library_->unload();
    library_.reset();
    api_ = DriverApi();
}

bool DriverLibrary::resolve(QLibrary& library, QString* error) {
    struct Entry {
        const char* name;
        QFunctionPointer* slot;
    };
    const Entry entries[] = {
        {"SetComInfo", reinterpret_cast<QFunctionPointer*>(&api_.setComInfo)},
        {"RegistCallBackFuncIntf", reinterpret_cast<QFunctionPointer*>(&api_.registCallBack)},
        {"ComCommunication", reinterpret_cast<QFunctionPointer*>(&api_.comCommunication)},
        {"DataCom", reinterpret_cast<QFunctionPointer*>(&api_.dataCom)},
        {"AddListOnceReadVar", reinterpret_cast<QFunctionPointer*>(&api_.addListOnceReadVar)},
        {"ReCreatReadVarList", reinterpret_cast<QFunctionPointer*>(&api_.reCreatReadVarList)},
        {"GetRegisterData", reinterpret_cast<QFunctionPointer*>(&api_.getRegisterData)},
        {"SetRegisterData", reinterpret_cast<QFunctionPointer*>(&api_.setRegisterData)},
    };
    QStringList missing;
    for (const Entry& e : entries) {
        *e.slot = library.resolve(e.name);
        if (!*e.slot) missing << QString::fromLatin1(e.name);
    }
    if (missing.isEmpty()) return true;
    *error = QStringLiteral("the library %1 lacks the function%2 %3")
                 .arg(library.fileName(), missing.size() > 1 ? QStringLiteral("s") : QString(),
                      missing.join(QStringLiteral(", ")));
    api_ = DriverApi();
    return false;
}

bool DriverLibrary::load(const QStringList& candidates, QString* error) {
    unload();
    QStringList failures;
    for (const QString& candidate : candidates) {
        auto library = std::make_unique<QLibrary>(candidate);
        if (!library->load()) {
            // A path to a file that is not there: Qt's message would name the variants of the
            // name it tried (another prefix, a platform folder) instead of the file.
            const bool isPath = candidate.contains(QLatin1Char('/'));
            failures << (isPath && !QFileInfo::exists(candidate) && candidates.size() == 1
                             ? QStringLiteral("there is no such file")
                             : library->errorString());
            continue;
        }
        if (!resolve(*library, error)) {
            library->unload();
            return false;
        }
        const QString file = fileOf(reinterpret_cast<QFunctionPointer>(api_.setComInfo), *library);
        bool fresh = false;
        {
            std::lock_guard<std::mutex> l(usedLock);
            if (!usedFiles().contains(file)) {
                usedFiles().insert(file);
                fresh = true;
            }
        }
        if (fresh) {
            fileName_ = file;
            library_ = std::move(library);
            return true;
        }
        // This file's driver state belongs to an earlier load: take a copy of our own. The
        // copy can go once it is loaded; the loader keeps what it mapped.
        library->unload();
        api_ = DriverApi();
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/kavrel-driver-XXXXXX"));
        const QString copy = dir.filePath(QFileInfo(file).fileName());
        if (!dir.isValid() || !QFile::copy(file, copy)) {
            *error = QStringLiteral("cannot make a private copy of the library %1 in %2 (the driver keeps one "
                                    "state per loaded file)").arg(file, QDir::tempPath());
            return false;
        }
        auto own = std::make_unique<QLibrary>(copy);
        if (!own->load()) {
            *error = QStringLiteral("cannot load the private copy %1 of the library %2: %3").arg(copy, file, own->errorString());
            return false;
        }
        if (!resolve(*own, error)) {
            own->unload();
            return false;
        }
        fileName_ = file;
        library_ = std::move(own);
        return true;
    }
    *error = candidates.size() == 1
                 ? QStringLiteral("cannot load the library %1: %2").arg(candidates.first(), failures.value(0))
                 : QStringLiteral("cannot load the library KAVREL_LINK (looked beside the host library, beside the "
                                  "program, in ../lib and by name; a path can be given): %1")
                       .arg(failures.join(QStringLiteral("; ")));
    return false;
}

}  // namespace kavrel
