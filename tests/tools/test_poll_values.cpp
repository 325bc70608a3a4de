// Values in their data types through the host tool, the real library and the simulator: a
// table of (type, words in the controller, shown value, written value) in both setups and
// both word orders, the value log read back (CSV by libcsv's parser, JSON Lines by
// QJsonDocument) with labels that need quoting, and what becomes of a log that cannot be
// written, at the start or later.
#include "csv_read.h"
#include "tool_support.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>

#include <vector>

using namespace tooltest;

namespace {

// A tag read from words (or bits) the controller holds, and a tag of the same type written.
struct TypeRow {
    const char* label;  // the read tag; the written one is label + "_w"
    const char* type;
    int count;
    std::vector<quint16> words;  // in area 12 (bits: in area 0, one a bit)
    const char* shown;
    const char* json;            // the value in a JSON Lines record
    const char* write;           // given to --write
    std::vector<quint16> written;  // in area 13 (bits: in area 1) after the write
    const char* writtenShown;    // how the written value reads back
};

const TypeRow typeRows[] = {
    {"u16", "u16", 1, {0xFFFF}, "65535", "65535", "0x1234", {0x1234}, "4660"},
    {"i16", "i16", 1, {0xFFFF}, "-1", "-1", "-2", {0xFFFE}, "-2"},
    {"u32", "u32", 2, {0x5678, 0x1234}, "305419896", "305419896", "0x89ABCDEF", {0xCDEF, 0x89AB}, "2309737967"},
    {"u32_hl", "u32:hi-lo", 2, {0x1234, 0x5678}, "305419896", "305419896", "1", {0x0000, 0x0001}, "1"},
    {"i32", "i32", 2, {0xFFFF, 0xFFFF}, "-1", "-1", "-2147483648", {0x0000, 0x8000}, "-2147483648"},
    {"i32_hl", "i32:hi-lo", 2, {0xFFFF, 0xFFFE}, "-2", "-2", "65536", {0x0001, 0x0000}, "65536"},
    // Labels with quotes and text beyond ASCII.
    {"\xE6\xB8\xA9\xE5\xBA\xA6", "f32", 2, {0x0000, 0x3FC0}, "1.5", "1.5", "-2e3", {0x0000, 0xC4FA}, "-2000"},
    {"f32_\"hl\"", "f32:hi-lo", 4, {0x3FC0, 0x0000, 0x7FC0, 0x0000}, "1.5, nan", "[1.5,\"nan\"]", "0.1, -inf",
     {0x3DCC, 0xCCCD, 0xFF80, 0x0000}, "0.1, -inf"},
    {"hex", "hex", 1, {0xABCD}, "0xABCD", "\"0xABCD\"", "ff", {0x00FF}, "0x00FF"},
    {"K\xC3\xBChl\"wasser\"", "ascii", 2, {0x6948, 0x0021}, "Hi!", "\"Hi!\"", "A,\"B", {0x2C41, 0x4222}, "A,\"B"},
    {"recipe", "u16", 3, {1, 2, 3}, "1, 2, 3", "[1,2,3]", "4,5", {4, 5, 0}, "4, 5, 0"},
    {"bits", "bit", 3, {1, 0, 1}, "1, 0, 1", "[1,0,1]", "false, 1, true", {0, 1, 1}, "0, 1, 1"},
};

bool isBits(const TypeRow& r) { return QLatin1String(r.type) == QLatin1String("bit"); }

// The tag file of the table: read tags in area 12 (bits in area 0), written ones in area 13
// (bits in area 1), one after the other from address 0, within what block frames carry.
struct TypeTable {
    QByteArray tags;
    std::vector<int> addresses;
};

TypeTable typeTable() {
    TypeTable t;
    int words = 0, bits = 0;
    for (const TypeRow& r : typeRows) {
        const int address = isBits(r) ? bits : words;
        (isBits(r) ? bits : words) += r.count;
        t.addresses.push_back(address);
        const char* readArea = isBits(r) ? "0" : "12";
        const char* writeArea = isBits(r) ? "1" : "13";
        t.tags += QStringLiteral("%1 %2 1 %3 %4 %5\n%1_w %6 1 %3 %4 %5\n")
                      .arg(QString::fromUtf8(r.label), QLatin1String(readArea))
                      .arg(address).arg(r.count)
                      .arg(QLatin1String(r.type), QLatin1String(writeArea))
                      .toUtf8();
    }
    return t;
}

class TypesTable : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        const TypeTable t = typeTable();
        tags_ = scratch_.file(QStringLiteral("types.tags"), t.tags);
        for (size_t i = 0; i < std::size(typeRows); ++i) {
            const TypeRow& r = typeRows[i];
            for (size_t k = 0; k < r.words.size(); ++k) {
                if (isBits(r))
                    sim_.setBit(1, 0, t.addresses[i] + int(k), r.words[k] != 0);
                else
                    sim_.setWord(1, 12, t.addresses[i] + int(k), r.words[k]);
            }
        }
        addresses_ = t.addresses;
        server_.reset(new kavsim::SimServerThread(sim_, kavsim::SimServerThread::Link()));
        QString error;
        ASSERT_TRUE(server_->startServing(&error)) << error.toStdString();
    }

    // Runs the tool once over TCP with every write of the table and the log given.
    std::unique_ptr<PollRun> run(const QStringList& more) {
        QStringList args{QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:%1").arg(server_->port()), QStringLiteral("--tags"),
                         tags_, QStringLiteral("--format"), QLatin1String(GetParam()), QStringLiteral("--once"),
                         QStringLiteral("--timeout"), QStringLiteral("2000")};
        for (const TypeRow& r : typeRows) args << QStringLiteral("--write") << QString::fromUtf8(r.label) + QStringLiteral("_w=") + QString::fromUtf8(r.write);
        return poll(args + more);
    }

    void expectWritten() {
        for (size_t i = 0; i < std::size(typeRows); ++i) {
            const TypeRow& r = typeRows[i];
            SCOPED_TRACE(r.label);
            for (size_t k = 0; k < r.written.size(); ++k) {
                if (isBits(r))
                    EXPECT_EQ(sim_.bit(1, 1, addresses_[i] + int(k)), r.written[k] != 0) << "bit " << k;
                else
                    EXPECT_EQ(sim_.word(1, 13, addresses_[i] + int(k)), r.written[k]) << "word " << k;
            }
        }
    }

    Scratch scratch_;
    QString tags_;
    std::vector<int> addresses_;
    kavsim::Simulator sim_{{1}};
    std::unique_ptr<kavsim::SimServerThread> server_;
};

// The last record of each label: its fields by column name.
using Records = QMap<QString, QMap<QString, QString>>;

TEST_P(TypesTable, ShownWrittenAndLoggedAsCsv) {
    const QString log = scratch_.path(QStringLiteral("values.csv"));
    auto r = run({QStringLiteral("--log"), log});
    ASSERT_TRUE(r->poller);
    ASSERT_EQ(r->status, 0) << r->err;
    expectWritten();

    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QStringList> rows = parseCsv(f.readAll());
    ASSERT_GE(rows.size(), 2);
    ASSERT_EQ(rows[0], (QStringList{"time", "label", "station", "area", "address", "type", "value", "status", "unit", "quality"}));
    Records last;
    static const QRegularExpression utc(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));
    std::string previous;
    for (const QStringList& row : rows.mid(1)) {
        ASSERT_EQ(row.size(), 10);
        EXPECT_TRUE(utc.match(row[0]).hasMatch()) << row[0].toStdString();
        // Only what was read: not a written tag's image before its first read; in time order.
        EXPECT_NE(row[7].toStdString(), "not read yet") << row.join(QLatin1Char(',')).toStdString();
        EXPECT_GE(row[0].toStdString(), previous);
        previous = row[0].toStdString();
        for (int c = 0; c < 10; ++c) last[row[1]][rows[0][c]] = row[c];
    }
    for (size_t i = 0; i < std::size(typeRows); ++i) {
        const TypeRow& t = typeRows[i];
        SCOPED_TRACE(t.label);
        const QString label = QString::fromUtf8(t.label);
        ASSERT_TRUE(last.contains(label));
        const auto& read = last[label];
        EXPECT_EQ(read["type"], QLatin1String(t.type));
        EXPECT_EQ(read["value"], QString::fromUtf8(t.shown));
        EXPECT_EQ(read["status"], QStringLiteral("ok"));
        EXPECT_EQ(read["station"], QStringLiteral("1"));
        EXPECT_EQ(read["area"], QLatin1String(isBits(t) ? "0" : "12"));
        EXPECT_EQ(read["address"], QString::number(addresses_[i]));
        EXPECT_EQ(last[label + QStringLiteral("_w")]["value"], QString::fromUtf8(t.writtenShown));
        // The table shows the same (a text in quotes).
        const std::string shown = QLatin1String(t.type) == QLatin1String("ascii") ? std::string("\"") + t.shown + "\"" : t.shown;
        EXPECT_NE(r->out.find(shown), std::string::npos) << r->out;
    }
}

// JSON Lines, one record of every tag after each pass, timestamps in local time.
TEST_P(TypesTable, LoggedAsJsonLinesEveryPassInLocalTime) {
    const QString log = scratch_.path(QStringLiteral("values.jsonl"));
    const QByteArray savedTz = qgetenv("TZ");
    qputenv("TZ", "XYZ-2");  // two hours east of UTC, no daylight saving
    auto r = run({QStringLiteral("--log"), log, QStringLiteral("--log-every"), QStringLiteral("pass"),
                  QStringLiteral("--local-time"), QStringLiteral("--trace")});
    if (savedTz.isNull()) qunsetenv("TZ"); else qputenv("TZ", savedTz);
    ASSERT_TRUE(r->poller);
    ASSERT_EQ(r->status, 0) << r->err;
    expectWritten();
    EXPECT_NE(r->out.find("+02:00] -> "), std::string::npos) << r->out;

    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    ASSERT_TRUE(lines.last().isEmpty());  // every line ends with LF
    const int tags = 2 * int(std::size(typeRows));
    ASSERT_EQ((lines.size() - 1) % tags, 0) << "whole passes only";
    QMap<QString, QJsonObject> last;
    for (const QByteArray& line : lines.mid(0, lines.size() - 1)) {
        QJsonParseError e;
        const QJsonDocument d = QJsonDocument::fromJson(line, &e);
        ASSERT_TRUE(d.isObject()) << e.errorString().toStdString() << ": " << line.toStdString();
        EXPECT_TRUE(line.startsWith("{\"time\":\"")) << line.toStdString();
        EXPECT_TRUE(d.object().value(QStringLiteral("time")).toString().endsWith(QLatin1String("+02:00")));
        last[d.object().value(QStringLiteral("label")).toString()] = d.object();
    }
    for (const TypeRow& t : typeRows) {
        SCOPED_TRACE(t.label);
        const QJsonObject o = last.value(QString::fromUtf8(t.label));
        EXPECT_EQ(o.value(QStringLiteral("type")).toString(), QLatin1String(t.type));
        EXPECT_EQ(QJsonDocument(QJsonArray{o.value(QStringLiteral("value"))}).toJson(QJsonDocument::Compact),
                  QByteArray("[") + t.json + "]");
        EXPECT_EQ(o.value(QStringLiteral("status")).toString(), QStringLiteral("ok"));
        EXPECT_EQ(o.value(QStringLiteral("station")).toInt(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(BothSetups, TypesTable, ::testing::Values("block", "descriptor"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// --type gives a tag another type than its file's, for the view, the log and the writes.
// Tags with a unit and a scaling: shown and logged in engineering units with the unit, raw
// with --raw; a --write in engineering units goes back raw, and one outside the limits is
// refused before anything runs.
TEST(Metadata, EngineeringValuesShownLoggedAndWritten) {
    kavsim::Simulator sim({1});
    sim.setWord(1, 12, 0, 580);
    sim.setWord(1, 12, 1, quint16(-25));
    kavsim::SimServerThread server(sim, kavsim::SimServerThread::Link());
    QString error;
    ASSERT_TRUE(server.startServing(&error)) << error.toStdString();
    Scratch scratch;
    const QString tags = scratch.file(QStringLiteral("m.tags"),
                                      "temp 12 1 0 1 unit=degC scale=0.1 desc=\"Tank 2\"\n"
                                      "level 12 1 1 1 i16 unit=% scale=0.5 offset=50\n"
                                      "setpoint 13 1 0 1 unit=degC scale=0.1 min=5 max=50\n");
    const QStringList link{QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:%1").arg(server.port()), QStringLiteral("--tags"), tags,
                           QStringLiteral("--once")};
    const QString log = scratch.path(QStringLiteral("m.jsonl"));
    auto r = poll(link + QStringList{QStringLiteral("--write"), QStringLiteral("setpoint=42.35"), QStringLiteral("--log"), log});
    ASSERT_EQ(r->status, 0) << r->err;
    EXPECT_EQ(sim.word(1, 13, 0), 424);  // 423.5, a half away from zero
    EXPECT_NE(r->out.find("58.0 degC"), std::string::npos) << r->out;
    EXPECT_NE(r->out.find("37.5 %"), std::string::npos) << r->out;
    EXPECT_NE(r->out.find("42.4 degC"), std::string::npos) << r->out;
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QMap<QString, QJsonObject> last;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.isEmpty()) last[QJsonDocument::fromJson(line).object().value(QStringLiteral("label")).toString()] = QJsonDocument::fromJson(line).object();
    EXPECT_EQ(last[QStringLiteral("temp")].value(QStringLiteral("value")), QJsonValue(58));
    EXPECT_EQ(last[QStringLiteral("temp")].value(QStringLiteral("unit")), QJsonValue(QStringLiteral("degC")));
    EXPECT_EQ(last[QStringLiteral("level")].value(QStringLiteral("value")), QJsonValue(37.5));

    // Raw on request, writes too.
    r = poll(link + QStringList{QStringLiteral("--raw"), QStringLiteral("--write"), QStringLiteral("setpoint=100")});
    ASSERT_EQ(r->status, 0) << r->err;
    EXPECT_EQ(sim.word(1, 13, 0), 100);
    EXPECT_NE(r->out.find("580 (0x0244)"), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find("degC"), std::string::npos) << r->out;

    // Outside the limits: refused with the reason, the controller untouched.
    r = poll(link + QStringList{QStringLiteral("--write"), QStringLiteral("setpoint=50.5")});
    EXPECT_EQ(r->status, 2);
    EXPECT_EQ(r->poller->failure().toStdString(), "--write setpoint: 50.5 degC is above the maximum of setpoint (50 degC)");
    r = poll(link + QStringList{QStringLiteral("--raw"), QStringLiteral("--write"), QStringLiteral("setpoint=40")});
    EXPECT_EQ(r->status, 2);
    EXPECT_EQ(r->poller->failure().toStdString(), "--write setpoint: 4.0 degC is below the minimum of setpoint (5 degC)");
    EXPECT_EQ(sim.word(1, 13, 0), 100);
}

// The scan lists exactly the stations that answer, with their reply times, and writes nothing.
TEST(Scan, FindsTheStationsThatAnswer) {
    kavsim::Simulator sim({2, 5});
    kavsim::SimServerThread server(sim, kavsim::SimServerThread::Link());
    QString error;
    ASSERT_TRUE(server.startServing(&error)) << error.toStdString();
    const QByteArray before = sim.dump();
    auto r = poll({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:%1").arg(server.port()), QStringLiteral("--scan"),
                   QStringLiteral("1-7"), QStringLiteral("--timeout"), QStringLiteral("50")});
    ASSERT_EQ(r->status, 0) << r->err;
    static const QRegularExpression answer(QStringLiteral("^station (\\d+) answers: reply in \\d+\\.\\d{3} ms$"),
                                           QRegularExpression::MultilineOption);
    QStringList found;
    for (auto it = answer.globalMatch(QString::fromStdString(r->out)); it.hasNext();) found << it.next().captured(1);
    EXPECT_EQ(found, (QStringList{"2", "5"})) << r->out;
    EXPECT_NE(r->out.find("2 of 7 station(s) answer: 2, 5"), std::string::npos) << r->out;
    EXPECT_EQ(sim.dump(), before);
    // No station at all: status 1 with the reason.
    r = poll({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:%1").arg(server.port()), QStringLiteral("--scan"),
              QStringLiteral("6-6"), QStringLiteral("--timeout"), QStringLiteral("50")});
    EXPECT_EQ(r->status, 1);
    EXPECT_EQ(r->poller->failure().toStdString(), "no station answered");
}

TEST(Types, TheCommandLineOverridesTheTagFile) {
    Scratch scratch;
    auto run = poll({QStringLiteral("--sim"), QStringLiteral("--sim-tick"), QStringLiteral("0"), QStringLiteral("--once"),
                     QStringLiteral("--tags"), scratch.file(QStringLiteral("t"), "level 12 1 0 2 u16\n"), QStringLiteral("--type"),
                     QStringLiteral("level=i32:hi-lo"), QStringLiteral("--write"), QStringLiteral("level=-2"), QStringLiteral("--log"),
                     scratch.path(QStringLiteral("l.csv"))});
    ASSERT_TRUE(run->poller);
    EXPECT_EQ(run->status, 0) << run->err;
    EXPECT_EQ(run->tool().simulator()->word(1, 12, 0), 0xFFFF);
    EXPECT_EQ(run->tool().simulator()->word(1, 12, 1), 0xFFFE);
    EXPECT_EQ(kavrel::values::typeName((*run)->tags().at(0).type), QStringLiteral("i32:hi-lo"));
    EXPECT_NE(run->out.find("write level=-2: done, read back -2"), std::string::npos) << run->out;
    QFile f(scratch.path(QStringLiteral("l.csv")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QStringList> rows = parseCsv(f.readAll());
    ASSERT_GE(rows.size(), 2);
    EXPECT_EQ(rows.last().mid(5, 3), (QStringList{"i32:hi-lo", "-2", "ok"}));
}

// A log that fails after the start (a full device): told once, and the poll goes on without
// it to the end; the exit status says the log failed.
TEST(LogErrors, AWriteErrorLaterStopsTheLogNotThePoll) {
    if (!QFile::exists(QStringLiteral("/dev/full"))) GTEST_SKIP() << "no /dev/full on this machine";
    Scratch scratch;
    auto run = poll({QStringLiteral("--sim"), QStringLiteral("--sim-tick"), QStringLiteral("0"), QStringLiteral("--once"),
                     QStringLiteral("--tags"), scratch.file(QStringLiteral("t"), "a 2 1 0 1\nb 2 1 1 1\n"), QStringLiteral("--log"),
                     QStringLiteral("/dev/full"), QStringLiteral("--log-format"), QStringLiteral("jsonl")});
    ASSERT_TRUE(run->poller);
    EXPECT_EQ(run->status, kpoll::ExitFailed);
    const std::string message = "kavrel-poll: cannot write the log /dev/full: No space left on device; logging stopped; the poll goes on\n";
    EXPECT_EQ(run->err, message + "kavrel-poll: cannot write the log /dev/full: No space left on device; logging stopped\n");
    EXPECT_TRUE(run->fullyRead(0) && run->fullyRead(1));
    EXPECT_NE(run->out.find("summary: "), std::string::npos);
}

// --- The command itself ----------------------------------------------------------------

struct Finished {
    int status = -1;
    QByteArray out, err;
};

// Runs a bash command line with the tool's path as $0; SIGXFSZ stays ignored across exec.
Finished shell(const QString& script, const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("bash"), QStringList{QStringLiteral("-c"), script, QStringLiteral(KAVREL_POLL_PATH)} + args);
    Finished f;
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << "the command did not finish";
        return f;
    }
    f.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    f.out = p.readAllStandardOutput();
    f.err = p.readAllStandardError();
    return f;
}

// A file that stops growing (a file-size limit, as a full disk would): the log and the
// capture each say so once, the poll goes on to its end, and what they hold is whole.
TEST(LogErrors, AFileThatStopsGrowingKeepsWhatWasLogged) {
    Scratch scratch;
    const QString log = scratch.path(QStringLiteral("values.csv")), capture = scratch.path(QStringLiteral("frames.pcap"));
    const Finished f = shell(QStringLiteral("ulimit -f 2; trap '' XFSZ; exec \"$0\" \"$@\""),
                             QStringList{QStringLiteral("--sim"), QStringLiteral("--sim-tick"), QStringLiteral("2"),
                                         QStringLiteral("--interval"), QStringLiteral("5"), QStringLiteral("--duration"),
                                         QStringLiteral("1"), QStringLiteral("--plain"), QStringLiteral("--tags"),
                                         QStringLiteral(KAVREL_SAMPLE_TAGS), QStringLiteral("--log"), log,
                                         QStringLiteral("--capture"), capture});
    EXPECT_EQ(f.status, kpoll::ExitFailed) << f.err.toStdString();
    EXPECT_EQ(f.err.count("kavrel-poll: cannot write the log " + log.toUtf8() + ": File too large; logging stopped; the poll goes on\n"), 1)
        << f.err.toStdString();
    EXPECT_EQ(f.err.count("kavrel-poll: cannot write the capture file " + capture.toUtf8() +
                          ": File too large; capture stopped; the poll goes on\n"), 1)
        << f.err.toStdString();
    // The poll went on: far more exchanges than the 2 KiB held.
    static const QRegularExpression exchanges(QStringLiteral("summary: (\\d+) exchanges"));
    const QRegularExpressionMatch m = exchanges.match(QString::fromUtf8(f.out));
    ASSERT_TRUE(m.hasMatch()) << f.out.toStdString();
    QVector<kavcap::CaptureRecord> records;
    QString error;
    kavcap::readCapture(capture, &records, &error);  // the last record may be cut: libpcap says so
    EXPECT_GT(records.size(), 4);
    EXPECT_GT(m.captured(1).toInt(), 3 * records.size());

    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_LE(text.size(), 2048);
    EXPECT_TRUE(text.endsWith("\r\n"));
    const QList<QStringList> rows = parseCsv(text);
    ASSERT_GT(rows.size(), 4);
    for (const QStringList& row : rows) EXPECT_EQ(row.size(), 10);
}

// "--log -" is standard output: the records there, the tool's own lines on standard error.
// A reader that goes away makes that a message, not the end of the tool.
TEST(LogErrors, StandardOutputAndAClosedPipe) {
    Scratch scratch;
    const QStringList args = QStringList{QStringLiteral("--sim"), QStringLiteral("--sim-tick"), QStringLiteral("0"),
                                         QStringLiteral("--once"), QStringLiteral("--tags"), QStringLiteral(KAVREL_SAMPLE_TAGS),
                                         QStringLiteral("--log"), QStringLiteral("-"), QStringLiteral("--log-format"),
                                         QStringLiteral("jsonl")};
    const Finished once = shell(QStringLiteral("exec \"$0\" \"$@\""), args);
    EXPECT_EQ(once.status, 0) << once.err.toStdString();
    const QList<QByteArray> lines = once.out.trimmed().split('\n');
    EXPECT_EQ(lines.size(), 8) << once.out.toStdString();  // the tags of station 1, once each
    for (const QByteArray& line : lines) EXPECT_TRUE(QJsonDocument::fromJson(line).isObject()) << line.toStdString();
    EXPECT_TRUE(once.err.contains("summary: ")) << once.err.toStdString();

    // The reader ends at once; the tool goes on writing for half a second. (A CSV log would
    // fail at the start with its header, and end the tool with status 2.)
    const Finished closed = shell(QStringLiteral("\"$0\" \"$@\" | true; echo \"status ${PIPESTATUS[0]}\" >&2"),
                                  QStringList{QStringLiteral("--sim"), QStringLiteral("--sim-tick"), QStringLiteral("2"),
                                              QStringLiteral("--interval"), QStringLiteral("5"), QStringLiteral("--duration"),
                                              QStringLiteral("0.5"), QStringLiteral("--tags"), QStringLiteral(KAVREL_SAMPLE_TAGS),
                                              QStringLiteral("--log"), QStringLiteral("-"), QStringLiteral("--log-format"),
                                              QStringLiteral("jsonl")});
    EXPECT_TRUE(closed.err.contains("kavrel-poll: cannot write the log on standard output: Broken pipe; logging stopped; "
                                    "the poll goes on\n"))
        << closed.err.toStdString();
    EXPECT_TRUE(closed.err.contains("summary: ")) << closed.err.toStdString();
    EXPECT_TRUE(closed.err.endsWith("status 1\n")) << closed.err.toStdString();
}

}  // namespace
