/*
 * Converts between the host's Qt records and the core's plain ones, and holds the single Shell.
 * Settings and counters go in through settingsOf or exchangeInfoOf, and putCounters brings the
 * counters alone back. A variable goes in through varOf, its label and address text travelling in
 * a shared note, and comes back through putVar. The conversions keep no state of their own.
 */
#include "shell.h"

#include <cstddef>
#include <cstring>

namespace kavrel::shell {

// The driver receives this image as a bare byte pointer without a length, so the two sizes are
// tied together here.
static_assert(sizeof(RegisterImage) == engine::fixedImageBytes, "the fixed image is the object's register image");

namespace {
// Constructed by the static initialisation of the library when it is loaded and destroyed
// when it is unloaded.
Shell theShell;
}  // namespace

Shell& instance() { return theShell; }

// A failed parse and the text "0" both give 0, and "-5" gives -5, so a caller can tell neither
// failure nor range from the result alone.
qint32 addressFromText(const QString& text) {
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

engine::Info settingsOf(const ComInfo& c) {
    engine::Info i;
    i.maxRequestWords = c.maxRequestWords;
    i.defaultStation = c.defaultStation;
    i.addressedMode = c.addressedMode;
    i.frameFormat = c.frameFormat;
    i.replyCheckKind = c.replyCheckKind;
    i.writeMode = c.writeMode;
    return i;
}

// The two records hold the same nineteen fields in the same order.
static_assert(sizeof(engine::Info) == sizeof(ComInfo) && offsetof(engine::Info, maxRequestWords) == offsetof(ComInfo, maxRequestWords) &&
                  offsetof(engine::Info, failCount) == offsetof(ComInfo, failCount) &&
                  offsetof(engine::Info, repliesNeeded) == offsetof(ComInfo, repliesNeeded) &&
                  offsetof(engine::Info, frameFormat) == offsetof(ComInfo, frameFormat) &&
                  offsetof(engine::Info, callbackTag) == offsetof(ComInfo, callbackTag),
              "ComInfo and engine::Info");

// The byte copy is right only while the assertion above holds: a field added to one record needs
// the same place in the other.
engine::Info exchangeInfoOf(const ComInfo& c) {
    engine::Info i;
    std::memcpy(static_cast<void*>(&i), &c, sizeof i);
    return i;
}

void putCounters(ComInfo& c, const engine::Info& i) {
    c.failCount = i.failCount;
    c.repliesNeeded = i.repliesNeeded;
    c.replyCount = i.replyCount;
    c.cycleDone = i.cycleDone;
}

// Two empty texts give no note at all, which putVar turns back into null strings.
engine::NotePtr noteOf(const QString& label, const QString& addressText) {
    if (label.isEmpty() && addressText.isEmpty()) return nullptr;
    auto note = std::make_shared<QtNote>();
    note->label = label;
    note->addressText = addressText;
    return note;
}

engine::Var varOf(const PlcVar& p) {
    engine::Var v;
    v.varId = p.varId;
    v.groupId = p.groupId;
    v.accessKind = p.accessKind;
    v.hostTagA = p.hostTagA;
    v.devKind = p.devKind;
    v.status = p.status;
    v.area = p.area;
    v.address = p.address;
    v.station = p.station;
    v.count = p.count;
    v.extParam1 = p.extParam1;
    v.extParam2 = p.extParam2;
    v.data = engine::Bytes(reinterpret_cast<const std::uint8_t*>(p.data.constData()), std::size_t(p.data.size()));
    v.note = noteOf(p.label, p.addressText);
    return v;
}

namespace {

// Compares buffers, not characters: an equal text held in another buffer is still assigned, which
// only swaps the reference.
void putText(QString& to, const QString* from) {
    if (from) {
        if (!to.isSharedWith(*from)) to = *from;
    } else if (!to.isNull()) {
        to = QString();
    }
}

}  // namespace

void putVar(PlcVar& to, const engine::Var& v) {
    to.varId = v.varId;
    to.groupId = v.groupId;
    to.accessKind = v.accessKind;
    to.hostTagA = v.hostTagA;
    to.devKind = v.devKind;
    to.status = v.status;
    to.area = v.area;
    to.address = v.address;
    to.station = v.station;
    to.count = v.count;
    to.extParam1 = v.extParam1;
    to.extParam2 = v.extParam2;
    // The cast is unchecked, so a note that reaches this point must be a QtNote, as noteOf makes
    // it.
    const QtNote* note = static_cast<const QtNote*>(v.note.get());
    putText(to.label, note ? &note->label : nullptr);
    putText(to.addressText, note ? &note->addressText : nullptr);
    // Sizes are compared before the bytes, so memcmp stays inside both buffers.
    const int n = int(v.data.size());
    if (n == 0) {
        if (!to.data.isNull()) to.data = QByteArray();
    } else if (to.data.size() != n || std::memcmp(to.data.constData(), v.data.data(), size_t(n)) != 0) {
        to.data = QByteArray(reinterpret_cast<const char*>(v.data.data()), n);
    }
}

}  // namespace kavrel::shell
