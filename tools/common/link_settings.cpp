/*
 * Converts link settings between their text form and typed values, and checks that a frame format
 * and a register model fit together. One table per setting drives the list of names, the name of a
 * value, the reading of a text and the wording of its error, so a new choice needs only a new
 * table row. The readers share one contract: true with *out set, or false with *error set and *out
 * untouched. The error texts begin with "takes", so the caller has to put the setting's name in
 * front.
 */
#include "link_settings.h"

#include <cstddef>

namespace kavtools {

namespace {

// One row of a table: the exact spelling and the value it stands for. The spelling is both what is
// read and what name() gives back.
template <typename T>
struct Named {
    const char* name;
    T value;
};

const Named<Parity> parities[] = {
    {"none", Parity::None}, {"even", Parity::Even}, {"odd", Parity::Odd}, {"space", Parity::Space}, {"mark", Parity::Mark}};
const Named<StopBits> stopBits[] = {{"1", StopBits::One}, {"1.5", StopBits::OneAndHalf}, {"2", StopBits::Two}};
const Named<FlowControl> flows[] = {
    {"none", FlowControl::None}, {"hardware", FlowControl::Hardware}, {"software", FlowControl::Software}};
const Named<RetryCounting> retryCountings[] = {{"per-request", RetryCounting::PerRequest}, {"link-wide", RetryCounting::LinkWide}};
const Named<kavrel::FrameFormat> formats[] = {{"block", kavrel::frameFormatBlock}, {"descriptor", kavrel::frameFormatDescriptor}};
const Named<kavrel::RegisterModel> models[] = {{"fixed", kavrel::modelFixed}, {"addressed", kavrel::modelAddressed}};

template <typename T, std::size_t N>
QStringList names(const Named<T> (&table)[N]) {
    QStringList out;
    for (const Named<T>& n : table) out << QLatin1String(n.name);
    return out;
}

// A value without a row gives a null string, which callers can tell from a name by isEmpty().
template <typename T, std::size_t N>
QString nameOf(const Named<T> (&table)[N], T value) {
    for (const Named<T>& n : table)
        if (n.value == value) return QLatin1String(n.name);
    return QString();
}

// "a, b or c"
QString alternatives(const QStringList& words) {
    // The names "1", "1.5" and "2" become "1, 1.5 or 2". A single word stands alone, and an empty
    // list gives an empty string.
    if (words.size() < 2) return words.value(0);
    return QStringList(words.mid(0, words.size() - 1)).join(QStringLiteral(", ")) + QStringLiteral(" or ") + words.last();
}

// The match is exact, case included: "Even" is refused where "even" is taken. The error quotes at
// most 80 characters of the text, so a long input cannot swell the message.
template <typename T, std::size_t N>
bool readNamed(const Named<T> (&table)[N], const QString& text, T* out, QString* error) {
    for (const Named<T>& n : table) {
        if (text == QLatin1String(n.name)) {
            *out = n.value;
            return true;
        }
    }
    *error = QStringLiteral("takes %1, not '%2'").arg(alternatives(names(table)), text.left(80));
    return false;
}

bool readNumber(const QString& text, qint64 low, qint64 high, qint64* out, QString* error) {
    bool ok = false;
    const qint64 v = text.toLongLong(&ok, 10);
    // Both bounds are allowed values. A text too large for qint64 clears ok and gets the same
    // message. The text is filled in last, so a "%1" inside it is not taken for a placeholder.
    if (!ok || v < low || v > high) {
        *error = QStringLiteral("takes a number from %1 to %2, not '%3'").arg(low).arg(high).arg(text.left(80));
        return false;
    }
    *out = v;
    return true;
}

}  // namespace

QStringList parityNames() { return names(parities); }
QStringList stopBitsNames() { return names(stopBits); }
QStringList flowControlNames() { return names(flows); }
QStringList retryCountingNames() { return names(retryCountings); }
QStringList frameFormatNames() { return names(formats); }
QStringList registerModelNames() { return names(models); }

QString name(Parity value) { return nameOf(parities, value); }
QString name(StopBits value) { return nameOf(stopBits, value); }
QString name(FlowControl value) { return nameOf(flows, value); }
QString name(RetryCounting value) { return nameOf(retryCountings, value); }
QString name(kavrel::FrameFormat value) { return nameOf(formats, value); }
QString name(kavrel::RegisterModel value) { return nameOf(models, value); }

bool readParity(const QString& text, Parity* out, QString* error) { return readNamed(parities, text, out, error); }
bool readStopBits(const QString& text, StopBits* out, QString* error) { return readNamed(stopBits, text, out, error); }
bool readFlowControl(const QString& text, FlowControl* out, QString* error) { return readNamed(flows, text, out, error); }
// Two spellings lead to PerRequest, but name() and the error text know only the one with the
// hyphen, so reading and writing back turns "per request" into "per-request".
bool readRetryCounting(const QString& text, RetryCounting* out, QString* error) {
    // The gateway's configuration spells it with a blank.
    if (text == QLatin1String("per request")) {
        *out = RetryCounting::PerRequest;
        return true;
    }
    return readNamed(retryCountings, text, out, error);
}
bool readFrameFormat(const QString& text, kavrel::FrameFormat* out, QString* error) { return readNamed(formats, text, out, error); }
bool readRegisterModel(const QString& text, kavrel::RegisterModel* out, QString* error) {
    return readNamed(models, text, out, error);
}

bool readDataBits(const QString& text, int* out, QString* error) {
    qint64 v = 0;
    // The range is checked before the cast, so the narrower type always holds the value;
    // readBaud() relies on the same, its upper bound lying below the qint32 maximum.
    if (!readNumber(text, 5, 8, &v, error)) return false;
    *out = int(v);
    return true;
}

bool readBaud(const QString& text, qint32* out, QString* error) {
    qint64 v = 0;
    if (!readNumber(text, 1, 100000000, &v, error)) return false;
    *out = qint32(v);
    return true;
}

// The last colon separates the port: "gw:5020" gives "gw" and 5020, "[::1]:5020" gives "::1" and
// 5020. Without brackets "::1:5020" would leave the host "::1", which is refused because the port
// could just as well be part of the address.
bool readHostPort(const QString& text, QString* host, quint16* port, QString* error) {
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    // A colon at position 0 means an empty host, and -1 means no colon; in both cases ok stays
    // false and the text is refused below.
    const int number = colon > 0 ? text.mid(colon + 1).toInt(&ok, 10) : 0;
    QString h = text.left(qMax(colon, 0));
    // An IPv6 address in brackets, "[::1]:5020"; without them its colons hide the port.
    const bool bracketed = h.size() > 2 && h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']'));
    if (bracketed) h = h.mid(1, h.size() - 2);
    // This runs after the outer brackets are gone, so any bracket still there is one too many:
    // "[[::1]]:5020" is reduced to "[::1]" and refused.
    if (!ok || number < 1 || number > 65535 || (!bracketed && h.contains(QLatin1Char(':'))) || h.contains(QLatin1Char('[')) ||
        h.contains(QLatin1Char(']'))) {
        *error = QStringLiteral("takes HOST:PORT, with an IPv6 address in brackets ([::1]:5020), not '%1'").arg(text.left(80));
        return false;
    }
    *host = h;
    *port = quint16(number);
    return true;
}

// The one place that pairs formats with models. Each format other than descriptor gets the fixed
// model.
kavrel::RegisterModel modelFor(kavrel::FrameFormat format) {
    return format == kavrel::frameFormatDescriptor ? kavrel::modelAddressed : kavrel::modelFixed;
}

// Only the model that modelFor() names is accepted. Block frames with the addressed model fail,
// since modelFor() gives fixed for them, and *error then explains the conflict from the side of
// the format.
bool checkSetup(kavrel::FrameFormat format, kavrel::RegisterModel model, QString* error) {
    if (model == modelFor(format)) return true;
    *error = format == kavrel::frameFormatBlock
                 ? QStringLiteral("block frames go with the fixed model: they name no station or address, so the addressed "
                                  "model would file every reply under the wrong address")
                 : QStringLiteral("descriptor frames go with the addressed model: the fixed image files every reply at the "
                                  "start of its area, whatever address was asked for");
    return false;
}

}  // namespace kavtools
