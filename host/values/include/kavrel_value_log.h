// kavrel_value_log: the value log, one record a line in CSV or JSON Lines, to a file or to
// standard output.
//
//     kavrel::values::ValueLog log;
//     kavrel::values::LogOptions options;
//     options.format = kavrel::values::LogFormat::JsonLines;
//     QString error;
//     if (!log.open(QStringLiteral("plant.jsonl"), options, &error)) { print(error); return 2; }
//     ...
//     kavrel::values::LogRecord r;
//     r.label = tag.label; r.station = ...; r.type = tag.type; r.count = tag.count;
//     r.bytes = value; r.status = QStringLiteral("ok");
//     if (log.isOpen() && !log.write(r, &error)) print(error);  // told once; logging stops
//
// The caller decides what a record stands for (a change of a tag, or every tag of a pass)
// and calls write() for each. Each record carries:
//
//   time     the wall-clock time of the record, ISO 8601 with milliseconds: UTC
//            ("2024-05-01T12:34:56.789Z") or local time with its offset
//            ("2024-05-01T14:34:56.789+02:00"), by option
//   label, station, area, address   the tag's
//   type     the tag's data type, as typeName() spells it ("u16", "f32:hi-lo")
//   value    the value in that type, the same in both formats: toText() in CSV, toJson() in
//            JSON Lines (a list of several elements is "1, 2, 3" in CSV, [1,2,3] in JSON
//            Lines), except that a bit is 0 or 1 in both, and an ascii text keeps every
//            byte: printable ASCII as it is, a backslash as \\, any other byte as \xNN (a
//            newline is \x0A), up to the first byte 0; in engineering units
//            (toEngineeringText(), toEngineeringJson()) for a record with a scaling
//   status   the caller's short word for the outcome ("ok", "retried", "given up: 41 (no
//            reply)"), taken as it is
//   unit     the value's unit, empty when it has none
//
// CSV (RFC 4180): a header row "time,label,station,area,address,type,value,status,unit", then
// one row a record, every field quoted by libcsv's writer, rows ended by CR LF, text in UTF-8.
// A value of several elements is one field: "1, 2, 3".
//
// JSON Lines: one compact object a line, ended by LF, in UTF-8, the keys in the order of the
// CSV columns (time first), the values as Qt's JSON writer spells them:
//   {"time":"2024-05-01T12:34:56.789Z","label":"recipe","station":1,"area":12,"address":4,
//    "type":"u16","value":[1,2,3],"status":"ok","unit":""}
//
// Flushing. With flushEachRecord (the default) each record is handed to the system as it is
// written, so a record is not lost when the program ends or dies after write() returned;
// without it the caller calls flush() once a pass, and records also go out whenever the
// buffer fills. Nothing is synced to the disk itself.
//
// Errors never abort. A file that cannot be opened fails open() with e.g. "cannot open the
// log /var/log/x.csv: Permission denied". A write that fails later (a full disk) makes
// write() or flush() return false with e.g. "cannot write the log plant.csv: No space left
// on device; logging stopped"; the log is then closed (isOpen() false) and every later call
// returns false with the same message, so a caller that checks isOpen() first reports it
// once and goes on without the log. A file then ends where the last flush that went well
// left it: a record cut short by the failing write is cut off again, so every line in it
// is whole. With CSV the header row is written and flushed by
// open(), so a device that takes nothing fails at open.
//
// A ValueLog is used from one thread at a time.
#ifndef KAVREL_VALUE_LOG_H
#define KAVREL_VALUE_LOG_H

#include "kavrel_values.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <cstdio>

namespace kavrel {
namespace values {

enum class LogFormat { Csv, JsonLines };

// "csv" or "jsonl" (also "json-lines"). On a fault false with e.g. "'xml' is no log format
// (csv, jsonl)".
bool parseLogFormat(const QString& name, LogFormat* format, QString* error);

// A time as the log writes it: ISO 8601 with milliseconds, in UTC ("2024-05-01T12:34:56.789Z")
// or in local time with its offset ("2024-05-01T14:34:56.789+02:00"). An invalid time is now.
QString timestampText(const QDateTime& time, bool utc);

struct LogOptions {
    LogFormat format = LogFormat::Csv;
    bool utc = true;               // timestamps in UTC, else in local time with its offset
    bool append = false;           // add to an existing file instead of replacing it; a CSV
                                   // file that already holds something gets no second header
    bool flushEachRecord = true;   // else the caller calls flush(), e.g. once a pass
};

struct LogRecord {
    QDateTime time;     // when the value was read; an invalid time means now
    QString label;
    int station = 0;
    int area = 0;
    int address = 0;
    ValueType type;     // the tag's type and count, as checkTag() accepts them
    int count = 1;
    QByteArray bytes;   // the tag's value in the driver's bytes
    bool hasValue = true;  // false: the tag has no value (never read): an empty field, null in JSON
    QString status;
    Scaling scaling;    // the value is logged in engineering units with it
    QString unit;
    QString quality;    // "good", "uncertain (stale)", "bad (link down)", ...
};

class ValueLog {
public:
    ValueLog() = default;
    ~ValueLog();  // flushes and closes
    ValueLog(const ValueLog&) = delete;
    ValueLog& operator=(const ValueLog&) = delete;

    // Opens a file, or standard output for "-" (which is flushed but never closed), and with
    // CSV writes the header row. A log that is open is closed first.
    bool open(const QString& path, const LogOptions& options, QString* error);

    // Logs one record. False when it was not logged (the log not open, or a write error,
    // which closes the log), with the reason in *error (which may be null).
    bool write(const LogRecord& record, QString* error = nullptr);

    // Hands what is buffered to the system. False on a write error (which closes the log).
    bool flush(QString* error = nullptr);

    // Flushes and closes; false when the last flush failed.
    bool close(QString* error = nullptr);

    bool isOpen() const { return file_ != nullptr; }
    // Why the log closed itself (empty while it is open or after a close() that went well).
    QString errorString() const { return error_; }

    // The CSV header row's fields, in order; also the keys of a JSON Lines record.
    static const char* const csvColumns[10];

private:
    bool put(const QByteArray& bytes);
    bool fail(int errorNumber);
    QByteArray csvRow(const LogRecord& r) const;
    QByteArray jsonLine(const LogRecord& r) const;

    std::FILE* file_ = nullptr;
    bool ownsFile_ = false;
    QString name_;
    QString error_;
    LogOptions options_;
    qint64 committed_ = -1;  // end of what was last flushed in full; -1: not a plain file
};

}  // namespace values
}  // namespace kavrel

#endif
