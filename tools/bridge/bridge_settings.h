// The settings of one link (its transport, the driver's settings, its tags), as a bridge
// of the controllers' values to another system (an MQTT broker, a database) reads them from
// its JSON configuration file, and as such a bridge hands one link to its link worker. The
// line settings, frame format, register model and retry counting take the names that every
// tool takes (link_settings.h), and a bad one is told in the same words.
#ifndef KAVREL_BRIDGE_BRIDGE_SETTINGS_H
#define KAVREL_BRIDGE_BRIDGE_SETTINGS_H

#include "link_settings.h"

#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

namespace kbridge {

// One tag of a link.
struct TagSettings {
    QString label;
    int area = 0;
    int station = 0;
    int address = 0;
    int count = 1;
    QString type;         // empty: the area's own (bit or u16)
    bool writable = true; // false: writes are refused although the area could be written
    int line = 0;         // in its tag file; 0 inline
};

struct LinkSettings {
    QString name;
    QString path;  // where in the file: "links[0]"

    // The transport: "tcp" (host, port), "serial" (device and line settings) or
    // "simulator" (in the link's own process, for trials).
    QString transport = QStringLiteral("tcp");
    QString host = QStringLiteral("127.0.0.1");
    int port = 0;
    int connectTimeoutMs = 500;
    QString device;
    int baud = 9600;
    int dataBits = 8;
    kavtools::Parity parity = kavtools::Parity::None;
    kavtools::StopBits stopBits = kavtools::StopBits::One;
    kavtools::FlowControl flowControl = kavtools::FlowControl::None;
    QString simulatorFaults;
    int simulatorTickMs = 100;

    // The driver's settings.
    kavrel::FrameFormat format = kavrel::frameFormatBlock;
    kavrel::RegisterModel model = kavrel::modelFixed;
    int station = 1;
    int retryLimit = 2;
    int wordsPerRequest = 29;
    int writeMode = 2;
    int replyTimeoutMs = 0;         // 0: the host library's for the transport
    bool adaptiveTimeout = true;
    int minReplyTimeoutMs = 0;      // 0: the host library's for the transport
    int silentAfterTimeouts = -1;   // -1: retryLimit + 1
    int writeDeadlineMs = 10000;    // 0: none
    int staleAfterPasses = 3;       // 0: never
    kavtools::RetryCounting retryCounting = kavtools::RetryCounting::PerRequest;
    bool readBeforeBlockWrite = true;
    bool echoCheck = true;

    int pollPauseMs = 100;
    int reconnectMinMs = 100;
    int reconnectMaxMs = 500;

    enum class Publish { OnChange, EveryPass };
    Publish publish = Publish::OnChange;
    bool writes = true;  // false: every write asked of this link is refused

    QString tagFile;  // absolute; empty when the tags are inline
    QVector<TagSettings> tags;  // inline ones, or (after loading) those of the tag file
};

// Whether a link name or a tag label fits what the bridge makes of it (a topic level, a
// node name); empty when it does, else the rule it breaks, e.g. "no '/', '+' or '#'".
using NameRule = QString (*)(const QString& name);

// A link object of a configuration file at `path` ("links[0]"), into *out. `base` is the
// folder of the file, for relative paths; empty when the object comes from linkToJson
// (paths are absolute then). Every fault is added to *faults, each with its key path.
void readLink(const QJsonObject& object, const QString& path, const QString& base, NameRule rule, LinkSettings* out,
              QStringList* faults);

// One link as a JSON object with its tags inline, for a link worker; and back, with the
// same checks as the file's.
QJsonObject linkToJson(const LinkSettings& link);
bool linkFromJson(const QJsonObject& object, LinkSettings* link, QString* error);

}  // namespace kbridge

#endif
