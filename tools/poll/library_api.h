// Loading the library file as a host does, and resolving its entry points by name.
#ifndef KAVREL_POLL_LIBRARY_API_H
#define KAVREL_POLL_LIBRARY_API_H

#include "KAVREL_LINK.h"

#include <QtCore/QLibrary>
#include <QtCore/QStringList>

namespace kpoll {

// The entry points the host tool uses.
struct LinkApi {
    SetComInfoFn setComInfo = nullptr;
    ComCommunicationFn comCommunication = nullptr;
    DataComFn dataCom = nullptr;
    ReCreatReadVarListFn reCreatReadVarList = nullptr;
    GetRegisterDataFn getRegisterData = nullptr;
    SetRegisterDataFn setRegisterData = nullptr;
};

// Where to look for the library: the path given, or else beside the executable, in ../lib
// from it, and by name through the system's loader.
QStringList libraryCandidates(const QString& given, const QString& executableDir);

class LinkLibrary {
public:
    LinkLibrary() = default;
    ~LinkLibrary();
    LinkLibrary(const LinkLibrary&) = delete;
    LinkLibrary& operator=(const LinkLibrary&) = delete;

    // Loads the first candidate that loads and resolves every entry point. On failure the
    // message names the file and the reason, or the entry points that are missing.
    bool load(const QStringList& candidates, QString* error);
    QString fileName() const { return library_.fileName(); }
    const LinkApi& api() const { return api_; }

private:
    QLibrary library_;
    LinkApi api_;
    bool loaded_ = false;
};

}  // namespace kpoll

#endif
