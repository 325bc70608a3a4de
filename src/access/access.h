// The host's reads and writes of values.
#ifndef KAVREL_ACCESS_ACCESS_H
#define KAVREL_ACCESS_ACCESS_H

#include "core/driver.h"

namespace kavrel {

// Values out of the local store: one byte (0 or 1) per bit, two bytes per word. 1 when
// produced; 0 for a negative start (out then holds 2 x count zero bytes) or a refusal.
qint32 getRegisterData(Driver& d, qint32 area, const QString& addressText, qint32 station,
                       QByteArray& out, qint32 count);

// Values into the local store, or, with ComInfo::writeMode 2, queued as write requests.
qint32 setRegisterData(Driver& d, const QString& label, qint32 area, const QString& addressText,
                       qint32 station, const QByteArray& values, qint32 count, qint32 varId,
                       qint32 groupId);

}  // namespace kavrel

#endif
