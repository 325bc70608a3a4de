// Loading the driver file as operator panels do, by name through QLibrary, and resolving
// its entry points. Each load is the driver state of one Link alone (see load()).
#ifndef KAVREL_HOST_DRIVER_LIBRARY_H
#define KAVREL_HOST_DRIVER_LIBRARY_H

#include "KAVREL_LINK.h"

#include <QtCore/QLibrary>
#include <QtCore/QStringList>

#include <memory>

namespace kavrel {

// The entry points the host library uses.
struct DriverApi {
    SetComInfoFn setComInfo = nullptr;
    RegistCallBackFuncIntfFn registCallBack = nullptr;
    ComCommunicationFn comCommunication = nullptr;
    DataComFn dataCom = nullptr;
    AddListOnceReadVarFn addListOnceReadVar = nullptr;
    ReCreatReadVarListFn reCreatReadVarList = nullptr;
    GetRegisterDataFn getRegisterData = nullptr;
    SetRegisterDataFn setRegisterData = nullptr;
};

// Where to look for the driver: the path given, or else beside the host library (libraryDir:
// where libkavrel_host.so was loaded from, as an install puts the two side by side), beside
// the program, in ../lib from it, and by name through the system's loader. A load by name
// follows the search path of the host library, not the RUNPATH of the application, so the
// folders come first.
QStringList driverCandidates(const QString& given, const QString& libraryDir, const QString& programDir);
// The folder of the file this code was loaded from; empty where that cannot be told.
QString hostLibraryDir();

class DriverLibrary {
public:
    DriverLibrary() = default;
    ~DriverLibrary();
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;

    // Loads the first candidate that loads. The first load of a file in the process uses the
    // file itself; every later one a private copy of it, so that no two loads share a driver
    // state and each starts from the first one. On failure the message names the file and
    // the reason, or the entry points that are missing.
    bool load(const QStringList& candidates, QString* error);
    void unload();
    bool isLoaded() const { return library_ != nullptr; }
    QString fileName() const { return fileName_; }  // the file the driver came from
    const DriverApi& api() const { return api_; }

private:
    bool resolve(QLibrary& library, QString* error);
    std::unique_ptr<QLibrary> library_;
    DriverApi api_;
    QString fileName_;
};

}  // namespace kavrel

#endif
