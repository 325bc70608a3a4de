// A library that has some of the entry points of the real one and lacks the rest, for the
// host tool's message about a library without a function it needs.
#include <QtCore/QtGlobal>

struct ComInfo;

extern "C" Q_DECL_EXPORT void SetComInfo(ComInfo*) {}
extern "C" Q_DECL_EXPORT void* ComCommunication() { return nullptr; }
