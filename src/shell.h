// The specified interface over the protocol core: the one driver object that a host loads,
// with the state machine (engine/driver.h) beside it, and the conversions between the host's
// Qt records and the core's records. Qt stays here, at the edge.
#ifndef KAVREL_SHELL_H
#define KAVREL_SHELL_H

#include "KAVREL_LINK.h"
#include "engine/driver.h"

namespace kavrel::shell {

// What a request carries of the host's record and the core does not read: its label and
// address text, shared with the host's strings.
struct QtNote final : engine::Note {
    QString label;
    QString addressText;
};

// The library's one instance. The driver object keeps the class layout of the interface: its
// register image is the core's fixed image, and the scalars (lastSource, the run counts,
// frameSeq, readPassCount, lastFailed) and resultVar are kept as the core has them after each
// call. The queues and the cell table are the core's own; the object's lists stay empty.
struct Shell {
    KAVREL_LINK object;
    engine::Driver driver{reinterpret_cast<std::uint8_t*>(&object.registerImage)};
    // The request handed to the host, at the same address while it is pending.
    PendingFrame frame;
    qint32 flashValues[3] = {0, 0, 0};  // written by FlashLocalRegister, read by nothing
};

Shell& instance();

// Address text to integer: base 10, C locale, leading sign allowed; a text that is empty, not
// a base-10 integer, or outside the 32-bit range gives 0.
qint32 addressFromText(const QString& text);

// What SetRegisterData reads of the host's record (settings the library never writes); the
// whole record, counters included, for the exchange's calls. Each call that any thread makes
// reads only the fields it needs.
engine::Info settingsOf(const ComInfo& c);
engine::Info exchangeInfoOf(const ComInfo& c);
// The counters the exchange keeps, back into the host's record.
void putCounters(ComInfo& c, const engine::Info& info);

engine::NotePtr noteOf(const QString& label, const QString& addressText);
engine::Var varOf(const PlcVar& v);
// Every field of `from` into the host's record; strings and bytes already equal are left.
void putVar(PlcVar& to, const engine::Var& from);

}  // namespace kavrel::shell

#endif
