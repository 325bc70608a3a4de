// The value log: CSV through libcsv's writer, JSON Lines through QJsonDocument.
#include "kavrel_value_log.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <csv.h>

#include <cerrno>
#include <iterator>

#include <unistd.h>

namespace kavrel {
namespace values {

const char* const ValueLog::csvColumns[10] = {"time",  "label",  "station", "area", "address",
                                              "type", "value", "status",  "unit", "quality"};

namespace {

const QString standardOutput = QStringLiteral("-");

// One field, quoted and its quotes doubled by libcsv.
void appendCsvField(QByteArray* row, const QByteArray& field) {
    if (!row->isEmpty()) row->append(',');
    const size_t size = csv_write(nullptr, 0, field.constData(), size_t(field.size()));
    const int at = row->size();
    row->resize(at + int(size));
    csv_write(row->data() + at, size, field.constData(), size_t(field.size()));
}

// An ascii value with every byte kept: printable ASCII as it is, a backslash doubled, any
// other byte as \xNN; the text ends at the first byte 0 (the padding of a shorter text).
QString escapedAscii(int count, const QByteArray& bytes) {
    const int size = qMin(int(bytes.size()), 2 * qBound(0, count, maxCount));
    QString text;
    for (int i = 0; i < size; ++i) {
        const quint8 c = quint8(bytes[i]);
        if (c == 0) break;
        if (c == '\\')
            text += QStringLiteral("\\\\");
        else if (c >= 0x20 && c <= 0x7E)
            text += QLatin1Char(char(c));
        else
            text += QStringLiteral("\\x") + QString::number(c, 16).toUpper().rightJustified(2, QLatin1Char('0'));
    }
    return text;
}

// The value in the log, the same in both formats: as the tag's type shows it as text (CSV)
// and as JSON (in engineering units with a scaling), except that a bit is 0 or 1 in both and
// an ascii text keeps its bytes.
QString valueText(const LogRecord& r) {
    if (!r.hasValue) return QString();
    return r.type.kind == Kind::Ascii ? escapedAscii(r.count, r.bytes) : toEngineeringText(r.type, r.count, r.bytes, r.scaling);
}

QJsonValue valueJson(const LogRecord& r) {
    if (!r.hasValue) return QJsonValue(QJsonValue::Null);
    if (r.type.kind == Kind::Ascii) return escapedAscii(r.count, r.bytes);
    const QJsonValue v = toEngineeringJson(r.type, r.count, r.bytes, r.scaling);
    if (r.type.kind != Kind::Bit) return v;
    if (!v.isArray()) return v.toBool() ? 1 : 0;
    QJsonArray bits;
    for (const QJsonValue bit : v.toArray()) bits.append(bit.toBool() ? 1 : 0);
    return bits;
}

// A JSON value as Qt's writer spells it, compact.
QByteArray jsonText(const QJsonValue& v) {
    const QByteArray list = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return list.mid(1, list.size() - 2);
}

}  // namespace

bool parseLogFormat(const QString& name, LogFormat* format, QString* error) {
    const QString lower = name.trimmed().toLower();
    if (lower == QLatin1String("csv")) {
        *format = LogFormat::Csv;
    } else if (lower == QLatin1String("jsonl") || lower == QLatin1String("json-lines")) {
        *format = LogFormat::JsonLines;
    } else {
        *error = QStringLiteral("'%1' is no log format (csv, jsonl)").arg(name);
        return false;
    }
    return true;
}

ValueLog::~ValueLog() { close(); }

bool ValueLog::open(const QString& path, const LogOptions& options, QString* error) {
    close();
    error_.clear();
    options_ = options;
    if (path == standardOutput) {
        file_ = stdout;
        ownsFile_ = false;
        name_ = QStringLiteral("on standard output");
    } else {
        file_ = std::fopen(QFile::encodeName(path).constData(), options.append ? "ab" : "wb");
        if (!file_) {
            *error = QStringLiteral("cannot open the log %1: %2").arg(path, qt_error_string(errno));
            return false;
        }
        ownsFile_ = true;
        name_ = path;
    }
    committed_ = -1;
    if (ownsFile_ && std::fseek(file_, 0, SEEK_END) == 0) committed_ = std::ftell(file_);
    if (options.format == LogFormat::Csv) {
        // Appending to a file that holds rows already: its header is there.
        const bool hasRows = ownsFile_ && options.append && committed_ > 0;
        if (!hasRows) {
            QByteArray header;
            for (const char* column : csvColumns) appendCsvField(&header, column);
            header.append("\r\n");
            if (!put(header) || (!options.flushEachRecord && !flush())) {
                *error = error_;
                return false;
            }
        }
    }
    return true;
}

QString timestampText(const QDateTime& time, bool utc) {
    const QDateTime t = time.isValid() ? time : QDateTime::currentDateTimeUtc();
    if (utc) return t.toUTC().toString(Qt::ISODateWithMs);
    const QDateTime local = t.toLocalTime();
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

QByteArray ValueLog::csvRow(const LogRecord& r) const {
    QByteArray row;
    appendCsvField(&row, timestampText(r.time, options_.utc).toUtf8());
    appendCsvField(&row, r.label.toUtf8());
    appendCsvField(&row, QByteArray::number(r.station));
    appendCsvField(&row, QByteArray::number(r.area));
    appendCsvField(&row, QByteArray::number(r.address));
    appendCsvField(&row, typeName(r.type).toUtf8());
    appendCsvField(&row, valueText(r).toUtf8());
    appendCsvField(&row, r.status.toUtf8());
    appendCsvField(&row, r.unit.toUtf8());
    appendCsvField(&row, r.quality.toUtf8());
    row.append("\r\n");
    return row;
}

// The keys in the order of the CSV columns, time first (a QJsonObject would sort them).
QByteArray ValueLog::jsonLine(const LogRecord& r) const {
    const QJsonValue values[] = {timestampText(r.time, options_.utc), r.label, r.station, r.area, r.address,
                                 typeName(r.type), valueJson(r), r.status, r.unit, r.quality};
    static_assert(std::size(values) == std::size(csvColumns), "one value a column");
    QByteArray line("{");
    for (std::size_t i = 0; i < std::size(values); ++i) {
        if (i > 0) line += ',';
        line += '"';
        line += csvColumns[i];
        line += "\":";
        line += jsonText(values[i]);
    }
    return line + "}\n";
}

bool ValueLog::write(const LogRecord& record, QString* error) {
    const bool ok = file_ && put(options_.format == LogFormat::Csv ? csvRow(record) : jsonLine(record));
    if (!ok && error) *error = error_.isEmpty() ? QStringLiteral("the log is not open") : error_;
    return ok;
}

bool ValueLog::put(const QByteArray& bytes) {
    errno = 0;
    if (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), file_) != size_t(bytes.size())) return fail(errno);
    return !options_.flushEachRecord || flush();
}

bool ValueLog::flush(QString* error) {
    if (file_) {
        errno = 0;
        if (std::fflush(file_) == 0) {
            if (committed_ >= 0) committed_ = std::ftell(file_);
            return true;
        }
        fail(errno);
    }
    if (error) *error = error_.isEmpty() ? QStringLiteral("the log is not open") : error_;
    return false;
}

bool ValueLog::fail(int errorNumber) {
    const QString reason = errorNumber != 0 ? qt_error_string(errorNumber) : QStringLiteral("the write failed");
    error_ = QStringLiteral("cannot write the log %1: %2; logging stopped").arg(name_, reason);
    if (ownsFile_) {
        // What it could not write is lost with it. The part of it that reached the file
        // (a record cut short) is cut off again, so that the file ends with a whole record.
        std::fclose(file_);
        if (committed_ >= 0) (void)!::truncate(QFile::encodeName(name_).constData(), off_t(committed_));
    }
    file_ = nullptr;
    return false;
}

bool ValueLog::close(QString* error) {
    if (!file_) {
        if (error) *error = error_;
        return error_.isEmpty();
    }
    if (!flush(error)) return false;
    if (ownsFile_) {
        errno = 0;
        if (std::fclose(file_) != 0) {
            file_ = nullptr;
            error_ = QStringLiteral("cannot write the log %1: %2").arg(name_, qt_error_string(errno));
            if (error) *error = error_;
            return false;
        }
    }
    file_ = nullptr;
    return true;
}

}  // namespace values
}  // namespace kavrel
