// kavrel-sim as a command: its help, version and exit statuses, its messages for bad options
// and preset files, and presets and dumps through a run stopped by a signal.
#include "capture_writer.h"
#include "sim_options.h"
#include "sim_support.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <pty.h>

using namespace kavsim;
using namespace simtest;

namespace {

// Runs the simulator two ways: as a child process, judged by exit status and output, and
// in-process through Simulator and parseSimOptions. runSim suits command lines that end by
// themselves and returns what they left in a Ran, whose status stays -1 unless the program exited
// normally. Running suits those that serve: it learns the port from stderr, a Client then talks to
// that port, and stop() must come before the dump, the capture or the complete log is read. The
// tests share no state; those that need files make their own temporary directory.
struct Ran {
    int status = -1;
    std::string out, err;
};

Ran runSim(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral(KAVREL_SIM_PATH), args);
    Ran r;
    // Twenty seconds bounds a simulator that wrongly starts to serve. The kill is followed by a
    // second wait so that no child is left running, and ADD_FAILURE is used because the ASSERT
    // macros return void and cannot stand in a function with a result.
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << "kavrel-sim did not stop";
        return r;
    }
    // exitCode() means something only after a normal exit, so a crash is reported as -1, which
    // equals none of the statuses the tests expect.
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

// A kavrel-sim that serves TCP until it is stopped.
class Running {
public:
    // Port 0 lets the system pick a free port, so the tests need no fixed one. The constructor
    // cannot report a failure: port() stays 0 if the process ended or the wait ran out, and
    // callers must check that before they connect.
    explicit Running(const QStringList& args) {
        process_.start(QStringLiteral(KAVREL_SIM_PATH),
                       QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--tick"), QStringLiteral("0")} + args);
        // Static, so the pattern is compiled once for all instances; its one group captures the
        // port's digits.
        static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
        // The match runs over everything read so far, since one read may bring only part of the
        // log. A process that has already ended, for instance over a refused option, ends the wait
        // early instead of using up its time.
        waitFor([&] {
            process_.waitForReadyRead(10);
            err_ += process_.readAllStandardError();
            const auto m = listening.match(QString::fromLocal8Bit(err_));
            if (m.hasMatch()) port_ = quint16(m.captured(1).toUInt());
            return port_ != 0 || process_.state() == QProcess::NotRunning;
        });
    }
    // Covers a test that left early through a failed ASSERT: without the kill the simulator would
    // still be running when its QProcess goes. After a successful stop() the process is no longer
    // running and nothing happens here.
    ~Running() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    quint16 port() const { return port_; }
    // Sends `signal` and waits for the end: the exit status, and the whole log.
    int stop(int signal) {
        ::kill(pid_t(process_.processId()), signal);
        // A process that dies of the signal itself counts as a crash and gives -1 below, so a
        // result of 0 shows that the simulator caught the signal and left in its own way.
        if (!process_.waitForFinished(20000)) return -1;
        err_ += process_.readAllStandardError();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    // Holds only what the constructor and stop() have read; lines written between the two appear
    // after stop().
    std::string log() const { return err_.toStdString(); }

private:
    QProcess process_;
    // Raw stderr bytes, added to and never cleared, so that the log keeps the start-up lines too.
    QByteArray err_;
    quint16 port_ = 0;
};

TEST(SimCommand, HelpAndVersion) {
    for (const char* option : {"--help", "-h"}) {
        const Ran help = runSim({QLatin1String(option)});
        EXPECT_EQ(help.status, 0);
        // rfind with position 0 can match only at the start, so it returns 0 for a text that
        // begins with the usage line and npos for any other.
        EXPECT_EQ(help.out.rfind("Usage: kavrel-sim [options]\n", 0), 0u) << help.out;
        for (const char* part : {"--faults <switches>", "--parity <none|even|odd>", "--preset <file>", "--dump <file>",
                                 "\nExit status:\n", "  2  a bad command line or preset file"})
            EXPECT_NE(help.out.find(part), std::string::npos) << part;
        EXPECT_TRUE(help.err.empty()) << help.err;
    }
    const Ran version = runSim({QStringLiteral("--version")});
    EXPECT_EQ(version.status, 0);
    // The macro is a string literal joined to its neighbours at compile time; the whole output
    // must match, down to the single newline.
    EXPECT_EQ(version.out, "kavrel-sim " KAVREL_PROJECT_VERSION "\n");
}

// Every usage error: one line naming the option and what is wrong, exit status 2, nothing
// served.
TEST(SimCommand, BadOptionsExitTwo) {
    // The message is compared as a prefix after "kavrel-sim: ". Rows that end in a colon or comma
    // and a space therefore leave the rest of the line open, such as the reason why a file cannot
    // be opened.
    struct Case {
        QStringList args;
        const char* message;
    };
    // Some rows differ only in kind: "high" is no parity at all, while "mark" is a known one that
    // the simulator does not serve, and each has its own message. In the fault rates 0.6 and 0.6
    // are each within 0 to 1, but their sum of 1.2 is refused.
    const Case cases[] = {
        {{QStringLiteral("--bogus")}, "unknown option '--bogus'"},
        {{QStringLiteral("--port")}, "--port needs a value (--port <port>)"},
        {{QStringLiteral("--trace=yes")}, "--trace takes no value"},
        {{QStringLiteral("extra")}, "unexpected argument 'extra'"},
        {{QStringLiteral("--port"), QStringLiteral("70000")}, "--port takes a number from 0 to 65535, not '70000'"},
        {{QStringLiteral("--port"), QStringLiteral("0x10")}, "--port takes a number from 0 to 65535, not '0x10'"},
        {{QStringLiteral("--host"), QStringLiteral("example")}, "--host takes an IP address, not 'example'"},
        {{QStringLiteral("--stations"), QStringLiteral("1,x")}, "--stations: 'x' is no station number (0 to 255)"},
        {{QStringLiteral("--stations"), QStringLiteral("1,1")}, "--stations: station 1 is named twice"},
        {{QStringLiteral("--stations"), QStringLiteral(",")}, "--stations: name at least one station"},
        {{QStringLiteral("--tick"), QStringLiteral("-1")}, "--tick takes a number from 0 to 3600000, not '-1'"},
        {{QStringLiteral("--silence"), QStringLiteral("0")}, "--silence takes a number from 1 to 600000, not '0'"},
        {{QStringLiteral("--faults"), QStringLiteral("drop=nan")}, "--faults: the rate of drop must lie from 0 to 1, not 'nan'"},
        {{QStringLiteral("--faults"), QStringLiteral("stale=0.6,echo=0.6")}, "--faults: the fault rates add up to 1.2, more than 1"},
        {{QStringLiteral("--faults"), QStringLiteral("late-ms=99999999")},
         "--faults: late-ms takes a number of milliseconds from 0 to 600000, not '99999999'"},
        {{QStringLiteral("--baud"), QStringLiteral("12345")}, "--baud takes a standard baud rate (50, 75, "},
        {{QStringLiteral("--data-bits"), QStringLiteral("9")}, "--data-bits takes a number from 5 to 8, not '9'"},
        {{QStringLiteral("--parity"), QStringLiteral("high")}, "--parity takes none, even, odd, space or mark, not 'high'"},
        {{QStringLiteral("--parity"), QStringLiteral("mark")}, "--parity: the simulator serves none, even or odd, not 'mark'"},
        {{QStringLiteral("--stop-bits"), QStringLiteral("1.5")}, "--stop-bits: the simulator serves 1 or 2, not '1.5'"},
        {{QStringLiteral("--flow"), QStringLiteral("rts")}, "--flow takes none, hardware or software, not 'rts'"},
        {{QStringLiteral("--preset"), QStringLiteral("/nonexistent/p.txt")}, "cannot read the preset file /nonexistent/p.txt: "},
        {{QStringLiteral("--dump"), QStringLiteral("/nonexistent/d.txt")}, "--dump: cannot write /nonexistent/d.txt: "},
        {{QStringLiteral("--capture"), QStringLiteral("/nonexistent/c.pcap")}, "--capture: cannot "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The leading port 0 keeps a wrongly accepted row off a fixed port. In the rows about
        // --port the option thus comes twice, and the bad second value must still be refused.
        const Ran r = runSim(QStringList{QStringLiteral("--port"), QStringLiteral("0")} + c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind(std::string("kavrel-sim: ") + c.message, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("listening"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// The lines of a preset file that the simulator refuses: file, line and what is wrong.
TEST(SimPreset, BadLinesNameFileLineAndFault) {
    struct Case {
        QByteArray text;
        const char* message;  // after "FILE:"
    };
    const Case cases[] = {
        {"1 12 0\n", "1: 3 field(s); a line is: station area address value"},
        {"# plant\n\n1 18 0 1\n", "3: area '18' is no register area (0 to 17)"},
        {"1 12 0 5 # fine\n3 12 0 1\n", "2: station 3 is not simulated (the stations are 1, 2)"},
        {"x 12 0 1\n", "1: station 'x' is no station number (0 to 255)"},
        {"1 12 100 1\n", "1: address '100' lies outside area 12 (words 0 to 99)"},
        {"1 0 800 1\n", "1: address '800' lies outside area 0 (bits 0 to 799)"},
        {"1 1 3 2\n", "1: a bit of area 1 takes 0 or 1, not '2'"},
        {"1 12 0 65536\n", "1: value '65536' is no word (0 to 65535, or 0x0 to 0xFFFF)"},
        {"1 12 0 0xZZ\n", "1: value '0xZZ' is no word (0 to 65535, or 0x0 to 0xFFFF)"},
        {"1 12 0 -1\n", "1: value '-1' is no word (0 to 65535, or 0x0 to 0xFFFF)"},
        {QByteArray("1 12 0 5\n1 12\0 1 5\n", 19), "2: a NUL byte: this is no text file"},
        {"1 12 0 5\n" + QByteArray(2000, '1') + "\n", "2: a line longer than 1024 characters"},
    };
    QTemporaryDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const QString path = dir.filePath(QStringLiteral("preset.txt"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.text);
        // Closing flushes the text to disk; loadPreset opens the same path by itself.
        f.close();
        // A new simulator for each row, with just stations 1 and 2, the ones that the message
        // about station 3 lists.
        Simulator sim({1, 2});
        // Taken before the load because several rows have a good first line and a bad second one:
        // equal dumps show that the good line was not applied either.
        const QByteArray before = sim.dump();
        QString error;
        EXPECT_FALSE(sim.loadPreset(path, &error));
        EXPECT_EQ(error.toStdString(), path.toStdString() + ":" + c.message);
        EXPECT_EQ(sim.dump(), before) << "a refused preset changed nothing";
    }
    // Through the command: the message, exit status 2, and nothing served.
    const QString path = dir.filePath(QStringLiteral("preset.txt"));
    const Ran r = runSim({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--preset"), path});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kavrel-sim: " + path.toStdString() + ":2: a line longer than 1024 characters\n");
}

// The preset's values are served, a write over the link lands, and the dump written when a
// signal stops the simulator holds them all; the dump loads back as a preset and dumps the
// same again.
TEST(SimPreset, PresetServedWrittenAndDumpedOnStop) {
    QTemporaryDir dir;
    const QString preset = dir.filePath(QStringLiteral("preset.txt"));
    const QString dump = dir.filePath(QStringLiteral("dump.txt"));
    {
        // The inner block destroys the QFile, and so writes it out, before the simulator starts
        // and reads it.
        QFile f(preset);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Mixes the forms a preset may take: hexadecimal and decimal for the same value (0x1234 is
        // 4660), a trailing comment, tabs between fields, a CRLF line end, and the last word of
        // the last area.
        f.write("# station area address value\n"
                "1 12 0 0x1234\n"
                "2 12 3 4660   # the same in decimal\n"
                "\t2\t1\t13\t1\r\n"
                "1 17 99 65535\n");
    }
    {
        Running sim({QStringLiteral("--stations"), QStringLiteral("1,2"), QStringLiteral("--preset"), preset,
                     QStringLiteral("--dump"), dump});
        ASSERT_NE(sim.port(), 0) << sim.log();
        Client c(sim.port());
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send(descriptorRead(2, 12, 3)));
        // The value starts at byte 4 of the reply, low byte first, so 0x1234 reads as 34 12.
        EXPECT_EQ(hex(c.read(64).mid(4, 2)), "34 12");
        // EF BE is 0xBEEF with its low byte first, which the dump must show as 48879 at station 2,
        // area 15, word 7.
        ASSERT_TRUE(c.send(descriptor(1, 2, 15, 7, 1, bytes("EF BE"))));
        // Waiting for the whole reply makes sure the write was answered before the signal is sent.
        ASSERT_EQ(c.read(64).size(), 64);
        c.close();
        EXPECT_EQ(sim.stop(SIGTERM), 0) << sim.log();
        EXPECT_NE(sim.log().find("registers written to " + dump.toStdString()), std::string::npos) << sim.log();
    }
    QFile f(dump);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    const QList<QByteArray> lines = text.split('\n');
    // Two lines of heading, then one for each register of two stations, each with 2 bit areas and
    // 16 word areas. With the 800 bits and 100 words that the refusals above name, that is 2 + 2 *
    // (1600 + 1600) + 1 = 6403 pieces.
    EXPECT_EQ(lines.size(), 2 + 2 * (2 * BitAreaBits + 16 * WordAreaWords) + 1);  // and the empty piece after the last
    // The last two were set by neither the preset nor the write. "1 1 13 0" is the same bit as "2
    // 1 13 1" on the other station, so it shows that the preset touched station 2 alone.
    for (const char* line : {"1 12 0 4660", "2 12 3 4660", "2 1 13 1", "1 17 99 65535", "2 15 7 48879", "2 2 2 2", "1 1 13 0"})
        EXPECT_TRUE(lines.contains(line)) << line;

    // The dump as a preset: the same registers again, stopped by SIGINT this time.
    const QString again = dir.filePath(QStringLiteral("again.txt"));
    {
        Running sim({QStringLiteral("--stations"), QStringLiteral("1,2"), QStringLiteral("--preset"), dump,
                     QStringLiteral("--dump"), again});
        ASSERT_NE(sim.port(), 0) << sim.log();
        EXPECT_EQ(sim.stop(SIGINT), 0) << sim.log();
    }
    QFile g(again);
    ASSERT_TRUE(g.open(QIODevice::ReadOnly));
    // Compared byte for byte, so heading, order and number format must match as well as the
    // values.
    EXPECT_EQ(g.readAll(), text);
}

// --capture: every request and reply of every link as a record of the capture format, each
// link a channel of its own; a request that came in two pieces is one record.
TEST(SimCapture, EveryFrameOfEveryLinkIsRecorded) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("sim.pcap"));
    {
        Running sim({QStringLiteral("--capture"), file});
        ASSERT_NE(sim.port(), 0) << sim.log();
        Client a(sim.port());
        ASSERT_TRUE(a.ok());
        const QByteArray read = blockRead(7, 12);
        // The six bytes of the request go out as two sends of three; the record expected for it
        // further down has size 6.
        ASSERT_TRUE(a.send(read.left(3)));
        ASSERT_TRUE(a.send(read.mid(3)));
        ASSERT_EQ(a.read(64).size(), 64);
        // Connects only after the first link has had its reply, which fixes the numbering: the
        // first link is channel 0 and this one channel 1.
        Client b(sim.port());
        ASSERT_TRUE(b.ok());
        ASSERT_TRUE(b.send(descriptorRead(2, 12, 3)));
        ASSERT_EQ(b.read(64).size(), 64);
        a.close();
        b.close();
        EXPECT_EQ(sim.stop(SIGTERM), 0) << sim.log();
    }
    QVector<kavcap::CaptureRecord> records;
    QString error;
    ASSERT_TRUE(kavcap::readCapture(file, &records, &error)) << error.toStdString();
    // An ASSERT, because the loop below indexes four records and must not run on fewer.
    ASSERT_EQ(records.size(), 4);
    // Each link's thread writes its own records: in order within a link, not across links
    // (link a's reply may be written after link b's request came).
    std::stable_sort(records.begin(), records.end(),
                     [](const kavcap::CaptureRecord& x, const kavcap::CaptureRecord& y) { return x.channel < y.channel; });
    const struct {
        kavcap::Direction direction;
        kavcap::Format format;
        quint16 channel;
        int size;
    } expected[] = {
        {kavcap::Direction::Request, kavcap::Format::Block, 0, 6},
        {kavcap::Direction::Reply, kavcap::Format::Block, 0, 64},
        {kavcap::Direction::Request, kavcap::Format::Descriptor, 1, 22},
        {kavcap::Direction::Reply, kavcap::Format::Descriptor, 1, 64},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].direction, expected[i].direction);
        EXPECT_EQ(records[i].format, expected[i].format);
        EXPECT_EQ(records[i].channel, expected[i].channel);
        EXPECT_EQ(records[i].frame.size(), expected[i].size);
    }
    // After the sort the first record is the first link's request, and it must equal the request
    // as built, with both pieces joined in order.
    EXPECT_EQ(records[0].frame, blockRead(7, 12));
}

// A serial device that hangs up while it is served ends the simulator with status 1.
TEST(SimCommand, SerialDeviceThatHangsUpExitsOne) {
    // The test keeps the master end and gives the simulator the slave by name. The test's own
    // slave descriptor is closed at once, leaving the simulator to open the device for itself.
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);  // the simulator must not hold the other end open
    QProcess p;
    p.start(QStringLiteral(KAVREL_SIM_PATH), {QStringLiteral("--serial"), QString::fromLocal8Bit(name),
                                             QStringLiteral("--baud"), QStringLiteral("19200"), QStringLiteral("--parity"),
                                             QStringLiteral("even"), QStringLiteral("--data-bits"), QStringLiteral("7")});
    QByteArray err;
    // Also ends when the process quits, so a device that could not be opened fails at the checks
    // below with its message instead of waiting in vain.
    ASSERT_TRUE(waitFor([&] {
        p.waitForReadyRead(10);
        err += p.readAllStandardError();
        return err.contains("serving") || p.state() == QProcess::NotRunning;
    }));
    const QByteArray device(name);
    // A pseudo-terminal keeps 8 bits without parity, and says so.
    EXPECT_TRUE(err.contains("serving " + device + " at 19200 baud, ")) << err.toStdString();
    // The stop bits were not given, so the request reads 7E1 with the default of one.
    EXPECT_TRUE(err.contains("serial device " + device + " keeps 19200 baud, 8N1, no flow control (asked for 19200 baud, 7E1, "
                             "no flow control)")) << err.toStdString();
    ::close(master);
    // Closing the master is the hang-up; no signal is sent, so the simulator has to notice the
    // loss and end by itself.
    ASSERT_TRUE(p.waitForFinished(20000));
    err += p.readAllStandardError();
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(err.contains("serial device " + device + " hung up")) << err.toStdString();
}

TEST(SimOptionsParse, ValuesReachTheOptions) {
    SimOptions o;
    QString error;
    // The space in "3, 1" must be accepted, and the stations keep the order given. The fault rates
    // add up to 0.75, within the limit of 1.
    ASSERT_TRUE(parseSimOptions({QStringLiteral("--stations"), QStringLiteral("3, 1"), QStringLiteral("--data-bits"),
                                 QStringLiteral("7"), QStringLiteral("--parity"), QStringLiteral("odd"), QStringLiteral("--stop-bits"),
                                 QStringLiteral("2"), QStringLiteral("--flow"), QStringLiteral("software"), QStringLiteral("--faults"),
                                 QStringLiteral("echo=0.5,other=0.25"), QStringLiteral("--write-timeout"), QStringLiteral("700"),
                                 QStringLiteral("--baud"), QStringLiteral("115200")},
                                &o, &error))
        << error.toStdString();
    EXPECT_EQ(o.stations, (QVector<int>{3, 1}));
    EXPECT_EQ(o.framing.text(), QStringLiteral("7O2, software flow control (XON/XOFF)"));
    EXPECT_DOUBLE_EQ(o.faults.echo, 0.5);
    EXPECT_DOUBLE_EQ(o.faults.other, 0.25);
    EXPECT_EQ(o.settings.writeTimeoutMs, 700);
    EXPECT_EQ(o.baud, 115200);
    // The defaults are those of before: 8N1 without flow control, 9600 baud, stations 1 and 2.
    ASSERT_TRUE(parseSimOptions({}, &o, &error));
    // The same object is parsed into again while it still holds the values from above, so these
    // checks also show that a parse sets options not named back to their defaults.
    EXPECT_EQ(o.framing.text(), QStringLiteral("8N1, no flow control"));
    EXPECT_EQ(o.baud, 9600);
    EXPECT_EQ(o.stations, (QVector<int>{1, 2}));
    EXPECT_EQ(o.port, 5020);
}

}  // namespace

// The application object exists before the tests and outlives them. No event loop is run: the
// QProcess calls that wait do their own work, which is why the tests poll with them.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
