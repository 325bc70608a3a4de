// The value log: CSV read back by libcsv's parser, JSON Lines by QJsonDocument, for every
// data type and for labels that need quoting; timestamps; flushing; write and open errors.
#include "kavrel_value_log.h"
#include "csv_read.h"
#include "values_test_support.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

using namespace kavrel::values;

namespace {

// Records built in memory go through a ValueLog into a file in a temporary directory, and the file
// is then parsed by libcsv or Qt and compared with the records. sampleRecords() supplies the cases
// for both formats, so the same values can also be compared between the two. Later tests watch
// what reaches the file while the log is still open, and what the log reports once a write has
// failed. Some tests change state of the whole process, such as standard output or the time zone,
// and put it back before they end; the file-size limit is set in a child process instead.
const QDateTime fixedTime(QDate(2024, 5, 1), QTime(12, 34, 56, 789), Qt::UTC);
// The same instant as fixedTime, with three digits of milliseconds and a Z for UTC. The two
// constants have to be changed together.
const char* const fixedTimeText = "2024-05-01T12:34:56.789Z";

// The bytes are given as hex text in the driver's order, low byte of each word first, and the
// count is in words, or in bits for the type bit.
LogRecord record(const char* label, const char* type, int count, const char* bytes, const char* status = "ok") {
    LogRecord r;
    r.time = fixedTime;
    r.label = QString::fromUtf8(label);
    r.station = 1;
    // The area follows from the type, because the type bit belongs to a bit area and the others do
    // not: bit gets area 1, every other type area 12.
    r.area = typeOf(type).kind == Kind::Bit ? 1 : 12;
    r.address = 4;
    r.type = typeOf(type);
    r.count = count;
    r.bytes = hexBytes(bytes);
    r.status = QString::fromUtf8(status);
    r.quality = QStringLiteral("good");
    return r;
}

// One record of every type and word order, with labels, values and statuses that need
// quoting in CSV and escaping in JSON.
QVector<LogRecord> sampleRecords() {
    QVector<LogRecord> records = {
        record("K\xC3\xBChlwasser, Pumpe \"3\"", "bit", 3, "01 00 01"),
        record("setpoint", "u16", 1, "FF FF", "retried"),
        record("two\nlines\r\nand a tab\t", "i16", 1, "FF FF"),
        record("\xE6\xB8\xA9\xE5\xBA\xA6", "u32", 2, "FF FF FF FF"),
        record("counter:hi-lo", "u32:hi-lo", 2, "34 12 78 56"),
        record("offset", "i32", 2, "00 00 00 80", "given up: 41 (no reply)"),
        record("offset_2", "i32:hi-lo", 4, "00 80 00 00 FF FF FF FF"),
        record("flow", "f32", 2, "00 00 C0 3F"),
        record("flow_hl", "f32:hi-lo", 6, "C0 3F 00 00 C0 7F 00 00 80 FF 00 00", "retried, 2 times"),
        record("mask", "hex", 2, "FF 00 CD AB"),
        record("recipe \"A\"", "ascii", 3, "61 2C 22 62 22 00"),
        record("note", "ascii", 4, "4C 0A 32 5C E9 7F 00 41"),
        record("", "u16", 3, "01 00 02 00 03 00", ""),
        record("never", "u16", 1, "00 00", "given up: 41 (no reply)"),
    };
    // The first record is compared as an exact JSON line further down, so these two numbers appear
    // there again.
    records[0].station = 255;
    records[0].address = 799;
    // A tag whose first read was given up has no value: not the zeros of the image.
    records.last().hasValue = false;
    records.last().quality = QStringLiteral("bad (never read)");
    return records;
}

// A file that cannot be opened fails the test but does not stop it; the caller then gets an empty
// array.
QByteArray readFile(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << qPrintable(path);
    return f.readAll();
}

// Built from the log's own list of columns, so it follows a change there. The literal header line
// in CsvReadsBackForEveryType is what pins the names and their order. The value is column 6 and
// the unit column 8, counted from 0.
QStringList header() {
    QStringList h;
    for (const char* column : ValueLog::csvColumns) h << QLatin1String(column);
    return h;
}

// Opens, writes and closes, so the file is complete when the path comes back, and the call can
// stand directly inside readFile(). Append is left at its default, so an existing file is
// replaced.
QString writeLog(const QString& path, LogFormat format, const QVector<LogRecord>& records) {
    ValueLog log;
    LogOptions options;
    options.format = format;
    QString error;
    EXPECT_TRUE(log.open(path, options, &error)) << qPrintable(error);
    for (const LogRecord& r : records) EXPECT_TRUE(log.write(r, &error)) << qPrintable(error);
    // The result of close() is checked too, since an error in writing may be reported as late as
    // this.
    EXPECT_TRUE(log.close(&error)) << qPrintable(error);
    return path;
}

// GoogleTest builds a new fixture for each test, so each has its own empty directory, which
// QTemporaryDir removes with its files at the end. Equal file names in different tests do not
// meet.
class ValueLogTest : public ::testing::Test {
protected:
    QString path(const char* name) const { return dir.filePath(QLatin1String(name)); }
    QTemporaryDir dir;
};

// ---------------------------------------------------------------------------------------
// The formats

TEST_F(ValueLogTest, CsvReadsBackForEveryType) {
    const QVector<LogRecord> records = sampleRecords();
    // The raw text is kept as well as the parsed rows: the parser strips quotes and line ends, so
    // the quoting of the header and its CR LF can be seen only here.
    const QByteArray text = readFile(writeLog(path("log.csv"), LogFormat::Csv, records));
    EXPECT_TRUE(text.startsWith("\"time\",\"label\",\"station\",\"area\",\"address\",\"type\",\"value\",\"status\",\"unit\",\"quality\"\r\n"));

    const QList<QStringList> rows = parseCsv(text);
    // An ASSERT, because the loop reads rows[i + 1]; with too few rows it would run past the end
    // of the list. The extra row is the header.
    ASSERT_EQ(rows.size(), records.size() + 1);
    EXPECT_EQ(rows[0], header());
    for (int i = 0; i < records.size(); ++i) {
        const LogRecord& r = records[i];
        SCOPED_TRACE(r.label.toStdString());
        // The value as the tag's type shows it, but an ascii text with its bytes kept.
        const QString value = !r.hasValue ? QString()
                              : r.type.kind == Kind::Ascii ? rows[i + 1].value(6)
                                                           : toText(r.type, r.count, r.bytes);
        // For an ascii record the expected value is the one just read, so this comparison covers
        // its other columns, and the checks after the loop pin the text itself. A record without a
        // value must give an empty field.
        const QStringList expected = {QLatin1String(fixedTimeText), r.label, QString::number(r.station),
                                      QString::number(r.area), QString::number(r.address), typeName(r.type),
                                      value, r.status, QString(), r.quality};
        EXPECT_EQ(rows[i + 1], expected);
    }
    // Spot checks of what a spreadsheet shows.
    EXPECT_EQ(rows[1][6], QStringLiteral("1, 0, 1"));
    // High word first: C0 3F 00 00 is 0x3FC00000, which is 1.5; C0 7F 00 00 is 0x7FC00000, a NaN;
    // 80 FF 00 00 is 0xFF800000, minus infinity.
    EXPECT_EQ(rows[9][6], QStringLiteral("1.5, nan, -inf"));
    // The bytes 61 2C 22 62 22 are a comma and two quotes among letters, so the field survives
    // only if it is quoted and its quotes are doubled. The 00 after them ends the text.
    EXPECT_EQ(rows[11][6], QStringLiteral("a,\"b\""));
    // Every byte of an ascii text, escaped, up to the first byte 0: a newline, a backslash,
    // a byte above 0x7F and DEL.
    EXPECT_EQ(rows[12][6], QStringLiteral("L\\x0A2\\\\\\xE9\\x7F"));
}

TEST_F(ValueLogTest, JsonLinesReadBackForEveryType) {
    const QVector<LogRecord> records = sampleRecords();
    const QByteArray text = readFile(writeLog(path("log.jsonl"), LogFormat::JsonLines, records));
    ASSERT_TRUE(text.endsWith('\n'));
    // The last newline is cut first, or split() would add an empty line at the end. Newlines
    // inside a label are escaped in JSON, so every newline left in the text separates two records.
    const QList<QByteArray> lines = text.left(text.size() - 1).split('\n');
    ASSERT_EQ(lines.size(), records.size());
    for (int i = 0; i < records.size(); ++i) {
        const LogRecord& r = records[i];
        SCOPED_TRACE(r.label.toStdString());
        QJsonParseError parseError;
        const QJsonDocument d = QJsonDocument::fromJson(lines[i], &parseError);
        ASSERT_TRUE(d.isObject()) << qPrintable(parseError.errorString());
        // The value as the tag's type gives it in JSON, but bits as 0 and 1 and an ascii text
        // with its bytes kept (SameValueInBothFormats).
        const bool own = r.type.kind == Kind::Bit || r.type.kind == Kind::Ascii;
        // Comparing objects also catches a missing or an extra key, but not a different order of
        // keys, which is why the first line is compared byte by byte after the loop. Bits and
        // ascii texts take the value just read, and the checks after the loop and
        // SameValueInBothFormats cover them.
        const QJsonObject expected{
            {QStringLiteral("time"), QLatin1String(fixedTimeText)},
            {QStringLiteral("label"), r.label},
            {QStringLiteral("station"), r.station},
            {QStringLiteral("area"), r.area},
            {QStringLiteral("address"), r.address},
            {QStringLiteral("type"), typeName(r.type)},
            {QStringLiteral("value"), !r.hasValue ? QJsonValue(QJsonValue::Null)
                                      : own         ? d.object().value(QStringLiteral("value"))
                                                    : toJson(r.type, r.count, r.bytes)},
            {QStringLiteral("status"), r.status},
            {QStringLiteral("unit"), QString()},
            {QStringLiteral("quality"), r.quality},
        };
        EXPECT_EQ(d.object(), expected);
    }
    // The keys in the order of the CSV columns, the time first.
    EXPECT_EQ(lines[0],
              QByteArray("{\"time\":\"2024-05-01T12:34:56.789Z\",\"label\":\"K\xC3\xBChlwasser, Pumpe \\\"3\\\"\","
                         "\"station\":255,\"area\":1,\"address\":799,\"type\":\"bit\",\"value\":[1,0,1],\"status\":\"ok\",\"unit\":\"\",\"quality\":\"good\"}"));
    // JSON has no number for NaN or infinity, so these two stand as strings within the list of
    // numbers.
    EXPECT_TRUE(lines[8].contains("\"value\":[1.5,\"nan\",\"-inf\"]"));
    // Two layers of escaping meet here. The log turns the newline into the four characters \x0A,
    // and JSON doubles that backslash, so the file holds \\x0A. The backslash of the value itself
    // is doubled by both and stands as four.
    EXPECT_TRUE(lines[11].contains("\"value\":\"L\\\\x0A2\\\\\\\\\\\\xE9\\\\x7F\""));
    EXPECT_TRUE(lines.last().contains("\"value\":null"));
}

// A value as a CSV field of the log spells it, from its JSON form: a list joined by ", ".
QString jsonAsText(const QJsonValue& v) {
    // The elements go through the same function, so a list may mix numbers and strings:
    // [1.5,"nan"] becomes "1.5, nan".
    if (v.isArray()) {
        QStringList parts;
        for (const QJsonValue e : v.toArray()) parts << jsonAsText(e);
        return parts.join(QStringLiteral(", "));
    }
    if (v.isString()) return v.toString();
    if (v.isNull()) return QString();  // no value: an empty field
    // QJsonDocument takes an array or an object, not a bare number. The number is therefore
    // wrapped in a list, printed as "[7]", and the two brackets are cut off, which leaves Qt's own
    // spelling "7".
    const QByteArray list = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(list.mid(1, list.size() - 2));
}

// One representation of each type in both formats: every CSV value is its JSON value.
TEST_F(ValueLogTest, SameValueInBothFormats) {
    const QVector<LogRecord> records = sampleRecords();
    const QList<QStringList> rows = parseCsv(readFile(writeLog(path("log.csv"), LogFormat::Csv, records)));
    const QByteArray text = readFile(writeLog(path("log.jsonl"), LogFormat::JsonLines, records));
    const QList<QByteArray> lines = text.left(text.size() - 1).split('\n');
    // Both sizes are asserted before the loop, since it indexes the two lists side by side; the
    // CSV has one row more for its header.
    ASSERT_EQ(rows.size(), records.size() + 1);
    ASSERT_EQ(lines.size(), records.size());
    for (int i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(records[i].label.toStdString());
        EXPECT_EQ(jsonAsText(QJsonDocument::fromJson(lines[i]).object().value(QStringLiteral("value"))), rows[i + 1][6]);
    }
}

// A record with a scaling logs its engineering value, and its unit, in both formats.
TEST_F(ValueLogTest, EngineeringValuesWithTheirUnit) {
    LogRecord r = record("temp", "i16", 2, "44 02 F6 FF");  // 580, -10
    // The raw values times 0.1: 580 gives 58 and -10 gives -1.
    r.scaling = {0.1, 0};
    r.unit = QStringLiteral("degC");
    const QList<QStringList> rows = parseCsv(readFile(writeLog(path("e.csv"), LogFormat::Csv, {r})));
    ASSERT_EQ(rows.size(), 2);
    // CSV keeps the decimal place of a scaled value, "58.0". The JSON number reads back as plain
    // 58, so this record would not pass the comparison by text in SameValueInBothFormats.
    EXPECT_EQ(rows[1][6], QStringLiteral("58.0, -1.0"));
    EXPECT_EQ(rows[1][8], QStringLiteral("degC"));
    const QByteArray line = readFile(writeLog(path("e.jsonl"), LogFormat::JsonLines, {r}));
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    // Numbers are compared here by value, so the check holds whether the line says 58 or 58.0.
    EXPECT_EQ(o.value(QStringLiteral("value")), QJsonValue(QJsonArray{58, -1}));
    EXPECT_EQ(o.value(QStringLiteral("unit")), QJsonValue(QStringLiteral("degC")));
}

TEST(LogFormatNames, Parsed) {
    // Each accepted name below switches f to the other format, so a call that left f alone would
    // be noticed. Case is ignored, and "json-lines" is accepted although the error text lists only
    // csv and jsonl.
    LogFormat f = LogFormat::Csv;
    QString error;
    EXPECT_TRUE(parseLogFormat(QStringLiteral("jsonl"), &f, &error));
    EXPECT_EQ(f, LogFormat::JsonLines);
    EXPECT_TRUE(parseLogFormat(QStringLiteral("CSV"), &f, &error));
    EXPECT_EQ(f, LogFormat::Csv);
    EXPECT_TRUE(parseLogFormat(QStringLiteral("json-lines"), &f, &error));
    EXPECT_EQ(f, LogFormat::JsonLines);
    EXPECT_FALSE(parseLogFormat(QStringLiteral("xml"), &f, &error));
    EXPECT_EQ(error, QStringLiteral("'xml' is no log format (csv, jsonl)"));
}

// ---------------------------------------------------------------------------------------
// Timestamps

QString loggedTime(const QString& file, const QDateTime& time, bool utc) {
    // Logs one record to a file and gives back the text of its time. JSON Lines has no header, so
    // with one record the whole file parses as a single JSON document.
    ValueLog log;
    LogOptions options;
    options.format = LogFormat::JsonLines;
    options.utc = utc;
    QString error;
    EXPECT_TRUE(log.open(file, options, &error)) << qPrintable(error);
    LogRecord r = record("t", "u16", 1, "00 00");
    r.time = time;
    EXPECT_TRUE(log.write(r, &error));
    // Closed before the file is read, so the result does not depend on when the log flushes.
    log.close();
    return QJsonDocument::fromJson(readFile(file)).object().value(QStringLiteral("time")).toString();
}

TEST_F(ValueLogTest, TimestampsUtcAndLocal) {
    EXPECT_EQ(loggedTime(path("a"), fixedTime, true), QLatin1String(fixedTimeText));
    // A time given in local time is logged in UTC all the same.
    EXPECT_EQ(loggedTime(path("b"), fixedTime.toLocalTime(), true), QLatin1String(fixedTimeText));

    // Local time carries its offset and names the same instant.
    static const QRegularExpression iso(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}([+-]\\d\\d:\\d\\d|Z)$"));
    // The offset depends on the zone of the machine, so only its form is checked here;
    // LocalTimeOffsetOfTheZone checks an actual offset.
    const QString local = loggedTime(path("c"), fixedTime, false);
    EXPECT_TRUE(iso.match(local).hasMatch()) << qPrintable(local);
    // QDateTime compares instants, not their spelling, so a text with +02:00 equals the same
    // moment given in UTC.
    EXPECT_EQ(QDateTime::fromString(local, Qt::ISODateWithMs), fixedTime);

    // An invalid time is now.
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    // The logged time has to lie between two readings of the clock, taken before and after the
    // write, with one millisecond of slack on each side.
    const QDateTime now = QDateTime::fromString(loggedTime(path("d"), QDateTime(), true), Qt::ISODateWithMs);
    EXPECT_GE(now, before);
    EXPECT_LE(now, QDateTime::currentDateTimeUtc().addMSecs(1));
}

TEST_F(ValueLogTest, LocalTimeOffsetOfTheZone) {
    // A null array means that TZ was not set, which is not the same as set to an empty text; the
    // restore below depends on the difference.
    const QByteArray savedTz = qgetenv("TZ");
    // In a POSIX zone text the number is what is added to local time to get UTC, so -2 means
    // +02:00, and 12:34 UTC is logged as 14:34.
    qputenv("TZ", "XYZ-2");  // two hours east of UTC, no daylight saving
    const QString local = loggedTime(path("a"), fixedTime, false);
    // Restored before the comparison, so the tests that run later in this process see the
    // machine's own zone whatever the outcome.
    if (savedTz.isNull()) qunsetenv("TZ"); else qputenv("TZ", savedTz);
    EXPECT_EQ(local, QStringLiteral("2024-05-01T14:34:56.789+02:00"));
}

// ---------------------------------------------------------------------------------------
// Flushing, appending, standard output

TEST_F(ValueLogTest, EachRecordIsFlushedAsItIsWritten) {
    // The log stays open to the end of the test. A row found in the file has therefore got there
    // by a flush, not by closing. The default options are used: CSV, flushed after each record.
    ValueLog log;
    LogOptions options;
    QString error;
    ASSERT_TRUE(log.open(path("log.csv"), options, &error)) << qPrintable(error);
    ASSERT_EQ(parseCsv(readFile(path("log.csv"))).size(), 1);  // the header is out at once
    ASSERT_TRUE(log.write(record("a", "u16", 1, "01 00"), &error));
    EXPECT_EQ(parseCsv(readFile(path("log.csv"))).size(), 2);
    ASSERT_TRUE(log.write(record("b", "u16", 1, "02 00"), &error));
    EXPECT_EQ(parseCsv(readFile(path("log.csv"))).size(), 3);
}

TEST_F(ValueLogTest, PerPassFlushing) {
    ValueLog log;
    LogOptions options;
    options.format = LogFormat::JsonLines;
    options.flushEachRecord = false;
    QString error;
    ASSERT_TRUE(log.open(path("log.jsonl"), options, &error)) << qPrintable(error);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(log.write(record("a", "u16", 1, "01 00"), &error));
    // Without a flush for each record, a write that succeeds may have reached just the buffer.
    // What the file holds before this call is left unchecked; after it all three lines must be
    // there, with the log still open.
    ASSERT_TRUE(log.flush(&error)) << qPrintable(error);
    EXPECT_EQ(readFile(path("log.jsonl")).count('\n'), 3);
}

TEST_F(ValueLogTest, AppendingKeepsTheRowsAndOneHeader) {
    // The first log is closed when writeLog() returns, so the second open finds a file that
    // already has its header and one row.
    writeLog(path("log.csv"), LogFormat::Csv, {record("first", "u16", 1, "01 00")});
    ValueLog log;
    LogOptions options;
    options.append = true;
    QString error;
    ASSERT_TRUE(log.open(path("log.csv"), options, &error)) << qPrintable(error);
    ASSERT_TRUE(log.write(record("second", "u16", 1, "02 00"), &error));
    ASSERT_TRUE(log.close(&error));
    const QList<QStringList> rows = parseCsv(readFile(path("log.csv")));
    // One header and two records. A second header would make four rows.
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0], header());
    EXPECT_EQ(rows[1][1], QStringLiteral("first"));
    EXPECT_EQ(rows[2][1], QStringLiteral("second"));

    // Without append the file starts anew.
    writeLog(path("log.csv"), LogFormat::Csv, {record("third", "u16", 1, "03 00")});
    EXPECT_EQ(parseCsv(readFile(path("log.csv"))).size(), 2);
    // Appending to an empty file writes the header.
    QFile(path("empty.csv")).open(QIODevice::WriteOnly);
    // The same log object is opened again after its close, and the options still say append. The
    // choice to write a header thus depends on whether the file is empty, not on the option.
    ASSERT_TRUE(log.open(path("empty.csv"), options, &error));
    log.close();
    EXPECT_EQ(parseCsv(readFile(path("empty.csv"))), QList<QStringList>{header()});
}

TEST_F(ValueLogTest, DashIsStandardOutput) {
    // Text still in the buffer of stdout has to leave before descriptor 1 is redirected, or it
    // would end up in the file and spoil the JSON.
    std::fflush(stdout);
    // A second descriptor for the real standard output, needed to bring it back after the test.
    const int saved = ::dup(STDOUT_FILENO);
    const int fd = ::open(QFile::encodeName(path("stdout")).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDOUT_FILENO);
    {
        // The inner block destroys the log while descriptor 1 still points to the file, so nothing
        // it does at the end can reach the real output.
        ValueLog log;
        LogOptions options;
        options.format = LogFormat::JsonLines;
        QString error;
        EXPECT_TRUE(log.open(QStringLiteral("-"), options, &error));
        EXPECT_TRUE(log.write(record("out", "u16", 1, "07 00"), &error));
        EXPECT_TRUE(log.close(&error));
    }
    // Flushed once more before the descriptor is put back: anything left in the buffer belongs in
    // the file, not on the real output.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(fd);
    EXPECT_EQ(QJsonDocument::fromJson(readFile(path("stdout"))).object().value(QStringLiteral("value")), QJsonValue(7));
    std::printf("standard output still works\n");  // not closed by the log
    EXPECT_FALSE(std::ferror(stdout));
}

// ---------------------------------------------------------------------------------------
// Errors

const char* const fullDevice = "/dev/full";
// On Linux /dev/full can be opened, but every write to it fails with ENOSPC. The text of that
// system error is the middle part of the message.
const QString fullMessage = QStringLiteral("cannot write the log /dev/full: No space left on device; logging stopped");

TEST(ValueLogErrors, FullDiskStopsTheLogWithAMessage) {
    if (!QFile::exists(QLatin1String(fullDevice))) GTEST_SKIP() << "no /dev/full on this machine";
    QString error;
    {
        // JSON Lines writes nothing at open: the first record fails.
        ValueLog log;
        LogOptions options;
        options.format = LogFormat::JsonLines;
        // The open succeeds here, unlike the CSV case below, so the first failure must come from
        // write().
        ASSERT_TRUE(log.open(QLatin1String(fullDevice), options, &error)) << qPrintable(error);
        EXPECT_FALSE(log.write(record("a", "u16", 1, "01 00"), &error));
        EXPECT_EQ(error, fullMessage);
        // The failed write closes the log by itself, and errorString() keeps the reason for later.
        EXPECT_FALSE(log.isOpen());
        EXPECT_EQ(log.errorString(), fullMessage);
        // Cleared so that the message found next must come from the second write and is not left
        // over from the first.
        error.clear();
        EXPECT_FALSE(log.write(record("b", "u16", 1, "02 00"), &error));
        EXPECT_EQ(error, fullMessage);
        EXPECT_FALSE(log.flush(&error));
        // Closing after a failure still reports it, so a caller that looks only at the result of
        // close() learns that records were lost.
        EXPECT_FALSE(log.close(&error));
        EXPECT_EQ(error, fullMessage);
    }
    {
        // Per pass: the records go into the buffer, the flush fails.
        ValueLog log;
        LogOptions options;
        options.format = LogFormat::JsonLines;
        options.flushEachRecord = false;
        ASSERT_TRUE(log.open(QLatin1String(fullDevice), options, &error));
        // True means here that the record was taken into the buffer. The full device is noticed at
        // the flush, which then stops the log as a failed write does.
        EXPECT_TRUE(log.write(record("a", "u16", 1, "01 00"), &error));
        EXPECT_FALSE(log.flush(&error));
        EXPECT_EQ(error, fullMessage);
        EXPECT_FALSE(log.isOpen());
    }
    {
        // A CSV header that cannot be written fails the open.
        ValueLog log;
        // The default format is CSV, and its header is written and flushed within open(), so the
        // full device shows at once and the log does not stay open.
        EXPECT_FALSE(log.open(QLatin1String(fullDevice), LogOptions(), &error));
        EXPECT_EQ(error, fullMessage);
        EXPECT_FALSE(log.isOpen());
    }
}

// A file that stops growing (a file-size limit, as a full disk would): the write that meets
// the limit stops the log, and the file keeps every record before it, whole, in both formats.
TEST_F(ValueLogTest, AFileThatStopsGrowingEndsWithAWholeRecord) {
    // All four combinations of format and flushing use the same file name; each open without
    // append starts the file anew.
    for (const LogFormat format : {LogFormat::Csv, LogFormat::JsonLines}) {
        for (const bool eachRecord : {true, false}) {
            SCOPED_TRACE(testing::Message() << (format == LogFormat::Csv ? "csv" : "jsonl") << (eachRecord ? " per record" : " per pass"));
            const QString file = path("limited.log");
            // The limit is set in a child because it holds for the whole process, and a lowered
            // hard limit cannot be raised again without privileges. The files of the other tests
            // would be bound by it too.
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // By default SIGXFSZ ends the process at the limit. Ignored, it lets the write
                // fail with EFBIG, "File too large", which is the error the log has to handle.
                std::signal(SIGXFSZ, SIG_IGN);
                // A JSON line of the record below takes 168 bytes, so four fit into 700 (672) and
                // the fifth does not. Per pass, the first three take 504, and the second three
                // would reach 1008.
                const rlimit limit{700, 700};
                setrlimit(RLIMIT_FSIZE, &limit);
                ValueLog log;
                LogOptions options;
                options.format = format;
                options.flushEachRecord = eachRecord;
                QString error;
                // _exit() leaves without running exit handlers or flushing stdio buffers copied
                // from the parent, so the child prints no test output of its own. The codes 10 and
                // 11 tell a failed open from a failed check.
                if (!log.open(file, options, &error)) _exit(10);
                // Counts the records before the failure. It is raised after the flush, so it is 2
                // when the third record has just been written, hence the test for a remainder of
                // 2.
                int written = 0;
                // Per pass: a flush after every third record.
                while (written < 1000 && log.write(record("K\xC3\xBChlwasser \"3\"", "u16", 3, "01 00 02 00 03 00"), &error) &&
                       (eachRecord || written % 3 != 2 || log.flush(&error)))
                    ++written;
                const bool told = error.contains(QStringLiteral("File too large")) && !log.isOpen();
                // More than 0 shows that something fitted under the limit, and fewer than 1000
                // that the loop ended by an error and not by its own bound.
                _exit(told && written > 0 && written < 1000 ? 0 : 11);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            // A child killed by a signal, as by SIGXFSZ if it were not ignored, did not exit and
            // is caught here, before its exit code is read.
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_EQ(WEXITSTATUS(status), 0);
            const QByteArray text = readFile(file);
            ASSERT_FALSE(text.isEmpty());
            EXPECT_LE(text.size(), 700);
            if (format == LogFormat::Csv) {
                // A record cut off at the limit would leave the file ending in the middle of a
                // line. The log has to take such a part away again when the write fails.
                EXPECT_TRUE(text.endsWith("\r\n"));
                const QList<QStringList> rows = parseCsv(text);
                ASSERT_GE(rows.size(), 2);
                // The header is skipped. value(6) gives an empty text for a row that is too short,
                // so such a row fails the comparison and is not read past its end.
                for (const QStringList& row : rows.mid(1)) EXPECT_EQ(row.value(6), QStringLiteral("1, 2, 3"));
            } else {
                EXPECT_TRUE(text.endsWith('\n'));
                const QList<QByteArray> lines = text.trimmed().split('\n');
                for (const QByteArray& line : lines) {
                    EXPECT_EQ(QJsonDocument::fromJson(line).object().value(QStringLiteral("value")), QJsonValue(QJsonArray{1, 2, 3}))
                        << line.toStdString();
                }
                if (!eachRecord) {
                    // When a flush fails, the records of that pass which did fit must go as well,
                    // so the number of lines stays a multiple of three.
                    EXPECT_EQ(lines.size() % 3, 0);  // whole passes
                }
            }
        }
    }
}

TEST_F(ValueLogTest, FileThatCannotBeOpened) {
    ValueLog log;
    QString error;
    // The folders do not exist, and open() is expected to fail, not to create them.
    const QString missing = path("no/such/folder/log.csv");
    EXPECT_FALSE(log.open(missing, LogOptions(), &error));
    EXPECT_EQ(error, QStringLiteral("cannot open the log %1: No such file or directory").arg(missing));
    EXPECT_FALSE(log.isOpen());
    // The same object is tried again after a failed open, this time on a directory, which cannot
    // be opened for writing.
    EXPECT_FALSE(log.open(dir.path(), LogOptions(), &error));
    EXPECT_EQ(error, QStringLiteral("cannot open the log %1: Is a directory").arg(dir.path()));
    EXPECT_FALSE(log.write(record("a", "u16", 1, "01 00"), &error));
    // A log that was not opened has its own message, unlike one stopped by an error, which repeats
    // the reason it stopped.
    EXPECT_EQ(error, QStringLiteral("the log is not open"));
}

}  // namespace
