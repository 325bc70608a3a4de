// CSV files of the workbench (RFC 4180, every field quoted by libcsv's writer, rows ended by
// CR LF, UTF-8): the event log and the trends' export.
#ifndef KAVREL_WORKBENCH_CSV_FILE_H
#define KAVREL_WORKBENCH_CSV_FILE_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

namespace kwb {

QByteArray csvRow(const QStringList& fields);

// Writes the rows to `path` whole or not at all. False with the reason.
bool writeCsv(const QString& path, const QVector<QStringList>& rows, QString* error);

}  // namespace kwb

#endif
