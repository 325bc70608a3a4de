// One line of a bridge's log on its error output: "[2026-01-31T12:00:00.250Z] kavrel-gateway:
// link line1: up", the time in UTC as the other tools give it, then the program's name.
#ifndef KAVREL_BRIDGE_LOG_LINE_H
#define KAVREL_BRIDGE_LOG_LINE_H

#include <QtCore/QString>

namespace kbridge {

void logLine(const QString& text);

}  // namespace kbridge

#endif
