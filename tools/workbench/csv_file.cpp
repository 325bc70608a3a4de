/*
 * Builds quoted CSV rows in memory and writes them through a temporary file that replaces the
 * target only on commit.
 */
#include "csv_file.h"

#include <QtCore/QSaveFile>

#include <csv.h>

namespace kwb {

QByteArray csvRow(const QStringList& fields) {
    QByteArray row;
    for (const QString& f : fields) {
        // Works for empty fields too: they are written as two quotes, so the row is no longer
        // empty after the first.
        if (!row.isEmpty()) row.append(',');
        const QByteArray field = f.toUtf8();
        // Without a buffer this only measures: a"b needs 6 bytes.
        const size_t size = csv_write(nullptr, 0, field.constData(), size_t(field.size()));
        const int at = row.size();
        row.resize(at + int(size));
        csv_write(row.data() + at, size, field.constData(), size_t(field.size()));
    }
    return row + "\r\n";
}

bool writeCsv(const QString& path, const QVector<QStringList>& rows, QString* error) {
    QSaveFile file(path);
    bool ok = file.open(QIODevice::WriteOnly);
    for (int i = 0; ok && i < rows.size(); ++i) ok = file.write(csvRow(rows[i])) >= 0;
    if (!ok || !file.commit()) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

}  // namespace kwb
