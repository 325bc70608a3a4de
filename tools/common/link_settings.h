// The settings of a link as the tools name them: on the command lines of kavrel-sim,
// kavrel-poll and kavrel-workbench, in the workbench's link panel, and in a configuration file
// (the gateway's). One reader for each setting takes its text and gives its value, or returns
// false with what the setting takes, worded to follow the setting's name, so that every tool
// says the same of a bad value:
//
//     "--parity " + "takes none, even, odd, space or mark, not 'high'"
//     "links[0].transport.parity: " + the same
//
// Names are taken exactly as they are spelt here (lower case). The values are the tools' own
// (link_settings_host.h turns them into the host library's); the frame format and register
// model are the driver's (KAVREL_LINK.h). Qt Core only: the simulator uses it too.
#pragma once

#include "KAVREL_LINK.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace kavtools {

enum class Parity { None, Even, Odd, Space, Mark };   // none, even, odd, space, mark
enum class StopBits { One, OneAndHalf, Two };         // 1, 1.5, 2
enum class FlowControl { None, Hardware, Software };  // none, hardware (RTS/CTS), software (XON/XOFF)
enum class RetryCounting { PerRequest, LinkWide };    // per-request (or "per request"), link-wide

// The names of each setting, in the order of its values.
QStringList parityNames();
QStringList stopBitsNames();
QStringList flowControlNames();
QStringList retryCountingNames();
QStringList frameFormatNames();    // block, descriptor
QStringList registerModelNames();  // fixed, addressed

QString name(Parity value);
QString name(StopBits value);
QString name(FlowControl value);
QString name(RetryCounting value);
QString name(kavrel::FrameFormat value);
QString name(kavrel::RegisterModel value);

bool readParity(const QString& text, Parity* out, QString* error);
bool readStopBits(const QString& text, StopBits* out, QString* error);
bool readFlowControl(const QString& text, FlowControl* out, QString* error);
bool readRetryCounting(const QString& text, RetryCounting* out, QString* error);
bool readFrameFormat(const QString& text, kavrel::FrameFormat* out, QString* error);
bool readRegisterModel(const QString& text, kavrel::RegisterModel* out, QString* error);

// Data bits, 5 to 8, and a baud rate, a whole number from 1 to 100000000 (a device may take
// fewer: the simulator's serial server takes the standard rates only).
bool readDataBits(const QString& text, int* out, QString* error);
bool readBaud(const QString& text, qint32* out, QString* error);

// A TCP address: "HOST:PORT", an IPv6 address in brackets ("[::1]:5020"), the port from 1 to
// 65535. The host is given without the brackets.
bool readHostPort(const QString& text, QString* host, quint16* port, QString* error);

// The register model that goes with a frame format: block frames carry no station and no
// address (their reply always holds the start of an area, which only the fixed image keeps
// where the tags are), descriptor replies hold the words from the request's address, which
// only the addressed model stores there.
kavrel::RegisterModel modelFor(kavrel::FrameFormat format);
// False, with the reason, for a setup that does not fit together.
bool checkSetup(kavrel::FrameFormat format, kavrel::RegisterModel model, QString* error);

}  // namespace kavtools
