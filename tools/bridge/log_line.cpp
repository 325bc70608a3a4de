/*
 * Writes each call as one line to standard error, with UTC time and application name, and flushes
 * it at once.
 */
#include "log_line.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>

#include <cstdio>

namespace kbridge {

void logLine(const QString& text) {
    std::fprintf(stderr, "[%s] %s: %s\n", qPrintable(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)),
                 qPrintable(QCoreApplication::applicationName()), qPrintable(text));
    std::fflush(stderr);
}

}  // namespace kbridge
