// The host tool's core against the built-in simulator, and its messages for what it cannot
// work with: a bad tag file, a link that cannot be opened, a command line that mixes setups.
#include "tool_support.h"

#include <QtCore/QRegularExpression>

using namespace tooltest;

namespace {

// The fixed options come first and `more` last, so a test adds to a run that is already complete:
// the simulator, one pass and a tag file. The tag file is written through `scratch`, and only its
// path goes into the list, so the caller keeps `scratch` until the run is over.
QStringList simArgs(Scratch& scratch, const QByteArray& tags, const QStringList& more = {}) {
    return QStringList{QStringLiteral("--sim"), QStringLiteral("--sim-tick"), QStringLiteral("0"), QStringLiteral("--once"),
                       QStringLiteral("--tags"), scratch.file(QStringLiteral("tags.txt"), tags)} +
           more;
}

// The sample tag file, in both setups: every tag polled is read, the write lands in the
// simulator and reads back through GetRegisterData, and each station's number (area 2
// word 2) comes from that station.
TEST(BuiltInSimulator, SampleTagsInBothSetups) {
    // `write` is both the argument for --write and the source of the label that is looked up
    // afterwards. `station` is where that write must land, and `tags` is how many tags the run
    // must keep from the sample file.
    struct Case {
        const char* format;
        const char* write;
        int station;
        int tags;
    };
    // The same file gives different counts because the fixed model, used with block frames, polls
    // station 1 only. Descriptor frames reach station 2 as well, which is why that case can write
    // setpoint_2. A tag added to the sample file changes one or both counts.
    for (const Case& c : {Case{"block", "setpoint=0x1234", 1, 8}, Case{"descriptor", "setpoint_2=0x1234", 2, 11}}) {
        SCOPED_TRACE(c.format);
        auto run = poll({QStringLiteral("--sim"), QStringLiteral("--sim-tick"), QStringLiteral("0"), QStringLiteral("--once"),
                         QStringLiteral("--tags"), QStringLiteral(KAVREL_SAMPLE_TAGS), QStringLiteral("--format"),
                         QLatin1String(c.format), QStringLiteral("--write"), QLatin1String(c.write)});
        // ASSERT ends the test when there is no poller, because the lines below reach the link,
        // the writes and the simulator through the run.
        ASSERT_TRUE(run->poller);
        kavrel::Link& p = run->link();
        EXPECT_EQ(run->status, 0) << run->err;
        // This has to stop the test on a mismatch, since the loop below uses c.tags as its bound
        // when it indexes the tags.
        ASSERT_EQ(p.tags().size(), c.tags);
        for (int i = 0; i < c.tags; ++i) EXPECT_TRUE(run->fullyRead(i)) << p.tags().at(i).label.toStdString();
        EXPECT_EQ(p.value(QStringLiteral("station_id")), word(1));
        // The label is the part before the equals sign: "setpoint_2=0x1234" gives "setpoint_2".
        // The value read for that label can then be compared with the value that was written.
        const QString setpoint = QString::fromLatin1(c.write).split(QLatin1Char('=')).first();
        EXPECT_EQ(p.value(setpoint), word(0x1234));
        // This looks into the simulator's own memory at area 12 word 0, so it proves that the
        // write arrived without relying on anything the tool read. The value check above and the
        // readBack check below cover the way back.
        EXPECT_EQ(run->tool().simulator()->word(c.station, 12, 0), 0x1234);
        EXPECT_TRUE((*run)->writes()[0].readBack);
        EXPECT_EQ((*run)->writes()[0].report.outcome, kavrel::Outcome::Done);
        // Only the descriptor case polls station 2. Its number must be 2 while station_id above
        // stays 1, which shows that replies are not mixed up between stations.
        if (c.station == 2) {
            EXPECT_EQ(p.value(QStringLiteral("station_id_2")), word(2));
        }
        EXPECT_NE(run->out.find("summary: "), std::string::npos);
        EXPECT_NE(run->out.find("setpoint"), std::string::npos);
        // The table at the end shows what was read: the poll's own end is no fault of the link.
        EXPECT_EQ(run->out.find("bad ("), std::string::npos) << run->out;
    }
}

// With the process running, cyclic reads show the counter moving.
TEST(BuiltInSimulator, ValuesChangeFromPassToPass) {
    Scratch scratch;
    // There is no --once here: --duration ends the run after 0.3 seconds, so the number of passes
    // depends on the machine. The checks below therefore ask for lower bounds and not for exact
    // counts.
    auto run = poll({QStringLiteral("--sim"), QStringLiteral("--sim-tick"), QStringLiteral("5"), QStringLiteral("--interval"),
                     QStringLiteral("10"), QStringLiteral("--duration"), QStringLiteral("0.3"), QStringLiteral("--refresh"),
                     QStringLiteral("50"), QStringLiteral("--tags"), scratch.file(QStringLiteral("t"), "counter 2 1 0 1\n")});
    ASSERT_TRUE(run->poller);
    EXPECT_EQ(run->status, 0) << run->err;
    EXPECT_GT(run->stats().passes, 3);
    // The cast matters because QByteArray holds char, which may be signed. A byte of 200 would
    // read as -56 without it and fail the comparison although the counter had moved well past 5.
    EXPECT_GT(quint8(run->link().value(0)[0]), 5);
    // Not a terminal: a plain line each time the value changed.
    size_t lines = 0;
    // Each search starts one character after the last hit. Starting at the hit itself would find
    // the same text again and the loop would not end.
    for (size_t at = run->out.find("counter = "); at != std::string::npos; at = run->out.find("counter = ", at + 1)) ++lines;
    EXPECT_GT(lines, 2u) << run->out;
}

// --trace prints each frame with its meaning and the result code.
TEST(BuiltInSimulator, TraceShowsFramesMeaningAndStatus) {
    Scratch scratch;
    // With every reply dropped and no retries, the first time-out is already the give-up, so the
    // trace goes straight from the request to status 41. No --timeout is given, so the 300 ms
    // expected below is the tool's default.
    auto run = poll(simArgs(scratch, "id 2 1 2 1\n", {QStringLiteral("--trace"), QStringLiteral("--sim-faults"),
                                                     QStringLiteral("drop=1"), QStringLiteral("--retries"), QStringLiteral("0")}));
    ASSERT_TRUE(run->poller);
    const std::string& out = run->out;
    // The frame and its meaning are matched as one string across the line break, so the
    // explanation must stand directly under the bytes it explains, with its indent.
    EXPECT_NE(out.find("-> 0A 05 00 00 0F 00\n   block read area 2 (seq 0)"), std::string::npos) << out;
    EXPECT_NE(out.find("<- nothing within 300 ms"), std::string::npos) << out;
    EXPECT_NE(out.find("status 41 (given up: no reply) for the cyclic read of area 2"), std::string::npos) << out;
    // Each frame with the wall-clock time it was sent or received, in UTC.
    static const QRegularExpression stamped(QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\\] (->|<-) "),
                                            QRegularExpression::MultilineOption);
    // An exchange counts twice, once for the frame sent and once for what came back. A lost reply
    // still has its stamped "<- nothing" line, so the factor of 2 holds here although no reply
    // arrives. The multiline option lets the pattern match at the start of each line and not just
    // at the start of the output.
    EXPECT_EQ(QString::fromStdString(out).count(stamped), 2 * int(run->stats().exchanges)) << out;
}

// The table and the plain lines say a give-up once: "given up: 41 (no reply)".
TEST(BuiltInSimulator, AGiveUpIsWordedOnce) {
    Scratch scratch;
    const QString tags = scratch.file(QStringLiteral("t"), "id 2 1 2 1\n");
    // The two options select the two views: --once ends with the table, and --duration prints
    // plain lines while it runs. The option is put last in the list so that the value --duration
    // needs can simply be appended.
    for (const char* view : {"--once", "--duration"}) {
        SCOPED_TRACE(view);
        QStringList args{QStringLiteral("--sim"), QStringLiteral("--tags"), tags, QStringLiteral("--sim-faults"), QStringLiteral("drop=1"),
                         QStringLiteral("--retries"), QStringLiteral("0"), QStringLiteral("--refresh"), QStringLiteral("20"),
                         QLatin1String(view)};
        if (args.last() == QLatin1String("--duration")) args << QStringLiteral("0.2");  // plain lines as it goes
        auto run = poll(args);
        ASSERT_TRUE(run->poller);
        EXPECT_NE(run->out.find("given up: 41 (no reply)"), std::string::npos) << run->out;
        // "41 (given up" is how the trace words its status. In these views the words "given up"
        // already stand before the code, so that form would say it twice. The test runs without
        // --trace, so the form must not appear at all.
        EXPECT_EQ(run->out.find("41 (given up"), std::string::npos) << run->out;
        EXPECT_EQ(run->err.find("41 (given up"), std::string::npos) << run->err;
        // The closing message places the request by the tag's own fields: the line "id 2 1 2 1" is
        // area 2, station 1, address 2, count 1. The code is followed by the bare reason, as
        // "given up" comes earlier in the message.
        EXPECT_NE(run->err.find("the last: cyclic read of area 2 address 2 station 1: 41 (no reply)"), std::string::npos) << run->err;
    }
}

// Each bad file must stop the run with the usage status and a message that starts with the path
// and the line at fault. The checks use only the status and the error text, so they need no
// poller.
TEST(Messages, BadTagFileNamesFileAndLine) {
    struct Case {
        const char* text;
        const char* format;
        // It starts with the line number, or with a blank when the fault belongs to the whole
        // file, as in " no tags".
        const char* message;  // after "FILE:"
    };
    const Case cases[] = {
        {"a 2 1 0\n", "block", "1: 4 field(s); a tag is: label area station address count"},
        {"# plant\n\na 18 1 0 1\n", "block", "3: area '18' is no register area (0 to 17)"},
        {"a 2 x 0 1\n", "block", "1: station 'x' is no station number (0 to 255)"},
        {"a 2 1 100 1\n", "block", "1: address '100' lies outside area 2 (words 0 to 99)"},
        {"a 2 1 0x10 1\n", "block", "1: address '0x10' is not a decimal number (words 0 to 99 of area 2)"},
        {"a 12 1 0 3 f32\n", "block", "1: count 3 is not a whole number of f32 values (2 words each)"},
        {"a 12 1 0 2 float\n", "block", "1: 'float' is no data type (bit, u16, i16, u32, i32, f32, hex, ascii)"},
        {"a 0 1 799 2\n", "block", "1: 2 bits from 799 run past the end of area 0 (800 bits)"},
        {"a 2 1 0 0\n", "block", "1: count '0' is not a number of words (1 or more)"},
        {"a 2 1 0 1\nb=1 2 1 1 1\n", "block", "2: label 'b=1' contains '='"},
        {"a 2 1 0 1\na, 3, 1, 0, 1\n", "block", "2: label 'a' is already used on line 1"},
        {"# nothing\n", "block", " no tags"},
        {"a 2 1 0 1\nfar 12 1 40 1\n", "block", "2: tag 'far' (area 12, word 40) lies beyond what block frames carry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Scratch scratch;
        const QString path = scratch.file(QStringLiteral("plant.tags"), c.text);
        auto run = poll({QStringLiteral("--sim"), QStringLiteral("--once"), QStringLiteral("--tags"), path,
                         QStringLiteral("--format"), QLatin1String(c.format)});
        EXPECT_EQ(run->status, kpoll::ExitUsage);
        const std::string expected = "kavrel-poll: " + path.toStdString() + ":" + c.message;
        // rfind with position 0 can match only at the very start, so it gives 0 for a prefix and
        // npos otherwise. The message must be the first thing on the error output, while the text
        // after the prefix stays open.
        EXPECT_EQ(run->err.rfind(expected, 0), 0u) << run->err;
    }
    auto missing = poll({QStringLiteral("--sim"), QStringLiteral("--tags"), QStringLiteral("/nonexistent/tags.txt")});
    EXPECT_EQ(missing->status, kpoll::ExitUsage);
    // A file that cannot be read has no line to point at, so this message names just the path.
    EXPECT_NE(missing->err.find("cannot read the tag file /nonexistent/tags.txt"), std::string::npos) << missing->err;
}

// The command line and the tag file are good here, so the run ends with ExitFailed and not with
// ExitUsage. The system's own reason follows the last colon and is left out of the comparison.
TEST(Messages, LinkThatCannotBeOpened) {
    Scratch scratch;
    const QString tags = scratch.file(QStringLiteral("t"), "id 2 1 2 1\n");
    auto serial = poll({QStringLiteral("--serial"), QStringLiteral("/nonexistent/ttyS9"), QStringLiteral("--tags"), tags});
    EXPECT_EQ(serial->status, kpoll::ExitFailed);
    EXPECT_EQ(serial->err.rfind("kavrel-poll: cannot open serial device /nonexistent/ttyS9: ", 0), 0u) << serial->err;

    // A port nobody listens on: take a free one and close it again.
    quint16 port = 0;
    {
        // listen() without a port number lets the system choose a free one. The inner block
        // matters: the probe's destructor closes the listener at its end, so nothing of this test
        // accepts the connection that the tool then tries.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    auto tcp = poll({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--tags"), tags});
    EXPECT_EQ(tcp->status, kpoll::ExitFailed);
    EXPECT_EQ(tcp->err.rfind(QStringLiteral("kavrel-poll: cannot connect to 127.0.0.1:%1: ").arg(port).toStdString(), 0), 0u)
        << tcp->err;
}

TEST(Messages, CommandLine) {
    Scratch scratch;
    const QString tags = scratch.file(QStringLiteral("t"), "id 2 1 2 1\nlamp 1 1 0 1\nrecipe 12 1 4 3\n");
    struct Case {
        QStringList args;
        const char* message;
    };
    // Builds a command line that is complete without the additions, so the complaint must come
    // from what a case adds. Cases about a missing tag file or link, or about a --tcp address,
    // spell out their whole list, because this base would already supply --sim and --tags.
    auto with = [&](std::initializer_list<const char*> more) {
        QStringList args{QStringLiteral("--sim"), QStringLiteral("--once"), QStringLiteral("--tags"), tags};
        for (const char* a : more) args << QString::fromUtf8(a);
        return args;
    };
    // The three tags serve different faults: id is one word in an area the host cannot write, lamp
    // is a bit, and recipe holds three words. So f32 on id fails with count 1 against 2 words, and
    // four values for recipe are one too many. A --type also governs the --write beside it: with
    // i16, -40000 is measured against -32768, whereas -1 is refused under the default u16.
    const Case cases[] = {
        {{QStringLiteral("--tags"), tags, QStringLiteral("--tcp"), QStringLiteral("::1:5020")},
         "--tcp takes HOST:PORT, with an IPv6 address in brackets ([::1]:5020), not '::1:5020'"},
        {{QStringLiteral("--tags"), tags, QStringLiteral("--tcp"), QStringLiteral("[::1]")},
         "--tcp takes HOST:PORT, with an IPv6 address in brackets ([::1]:5020), not '[::1]'"},
        {with({"--type", "id=float"}), "--type id: 'float' is no data type (bit, u16, i16, u32, i32, f32, hex, ascii)"},
        {with({"--type", "id"}), "--type takes label=type, not 'id'"},
        {with({"--type", "nope=i16"}), "--type nope: no such tag in "},
        {with({"--type", "id=f32"}), "--type id: count 1 is not a whole number of f32 values (2 words each)"},
        {with({"--type", "lamp=u16"}), "--type lamp: a bit area takes only the type bit, not u16"},
        {with({"--write", "recipe=1,2,3,4"}), "--write recipe: 4 values given; the tag holds 3 u16 values"},
        {with({"--write", "recipe=1,x"}), "--write recipe: value 2: 'x' is not a whole number"},
        {with({"--write", "recipe=-1"}),
         "--write recipe: '-1' does not fit u16 (0 to 65535); a negative value needs the type i16 (the tag file's sixth "
         "field, or --type recipe=i16)"},
        {with({"--type", "recipe=i16", "--write", "recipe=-40000"}), "--write recipe: '-40000' does not fit i16 (-32768 to 32767)"},
        // nan never ended the run, and a duration whose milliseconds overflow ended it at once.
        {with({"--duration", "nan"}), "--duration takes a number of seconds above 0 and at most 1000000000, not 'nan'"},
        {with({"--duration", "inf"}), "--duration takes a number of seconds above 0 and at most 1000000000, not 'inf'"},
        {with({"--duration", "9.3e15"}), "--duration takes a number of seconds above 0 and at most 1000000000, not '9.3e15'"},
        {with({"--duration", "0"}), "--duration takes a number of seconds above 0 and at most 1000000000, not '0'"},
        {with({"--parity", "high"}), "--parity takes none, even, odd, space or mark, not 'high'"},
        {with({"--stop-bits", "3"}), "--stop-bits takes 1, 1.5 or 2, not '3'"},
        {with({"--data-bits", "9"}), "--data-bits takes a number from 5 to 8, not '9'"},
        {with({"--flow", "xon"}), "--flow takes none, hardware or software, not 'xon'"},
        {with({"--baud", "fast"}), "--baud takes a number from 1 to 100000000, not 'fast'"},
        {with({"--format", "frame"}), "--format takes block or descriptor, not 'frame'"},
        {with({"--bogus"}), "unknown option '--bogus'"},
        {with({"--timeout"}), "--timeout needs a value (--timeout <ms>)"},
        {with({"extra"}), "unexpected argument 'extra'"},
        {with({"--log", "x.csv", "--log-format", "xml"}), "--log-format: 'xml' is no log format (csv, jsonl)"},
        {with({"--log-every", "pass"}), "--log-every goes with --log"},
        {with({"--log", "x.csv", "--log-every", "row"}), "--log-every takes change or pass, not 'row'"},
        {with({"--log", "-", "--capture", "-"}), "--log - and --capture - cannot share standard output"},
        {with({"--log", "/nonexistent/folder/x.csv"}), "cannot open the log /nonexistent/folder/x.csv: No such file or directory"},
        {with({"--log", "/dev/full"}), "cannot write the log /dev/full: No space left on device; logging stopped"},
        {with({"--capture", "/nonexistent/folder/x.pcap"}), "cannot write the capture file: /nonexistent/folder/x.pcap: No such file"},
        {with({"--capture", "/dev/full"}), "cannot write the capture file /dev/full: No space left on device"},
        {{QStringLiteral("--sim")}, "name a tag file with --tags"},
        {{QStringLiteral("--tags"), tags}, "choose a link: --tcp HOST:PORT, --serial DEVICE or --sim"},
        {{QStringLiteral("--sim"), QStringLiteral("--tags"), tags, QStringLiteral("--format"), QStringLiteral("block"),
          QStringLiteral("--model"), QStringLiteral("addressed")},
         "block frames go with the fixed model"},
        {{QStringLiteral("--sim"), QStringLiteral("--tags"), tags, QStringLiteral("--format"), QStringLiteral("descriptor"),
          QStringLiteral("--model"), QStringLiteral("fixed")},
         "descriptor frames go with the addressed model"},
        {{QStringLiteral("--sim"), QStringLiteral("--tags"), tags, QStringLiteral("--words"), QStringLiteral("30")},
         "--words takes a number from 1 to 29, not '30'"},
        {{QStringLiteral("--sim"), QStringLiteral("--tags"), tags, QStringLiteral("--write"), QStringLiteral("id")},
         "--write takes label=value, not 'id'"},
        {{QStringLiteral("--sim"), QStringLiteral("--tags"), tags, QStringLiteral("--write"), QStringLiteral("id=3")},
         "--write id: area 2 takes no writes from the host (area 1 and areas 10 to 17 do)"},
        {{QStringLiteral("--sim"), QStringLiteral("--tags"), tags, QStringLiteral("--write"), QStringLiteral("lamp=2")},
         "--write lamp: '2' does not fit bit (0 or 1)"},
        {{QStringLiteral("--sim"), QStringLiteral("--tags"), tags, QStringLiteral("--write"), QStringLiteral("nope=2")},
         "--write nope: no such tag in "},
        {{QStringLiteral("--sim"), QStringLiteral("--tags"), tags, QStringLiteral("--sim-faults"), QStringLiteral("drop=2")},
         "--sim-faults: the rate of drop must lie from 0 to 1, not '2'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const CommandResult r = command(c.args);
        // A log or capture file that cannot be opened or written also counts as a usage error,
        // unlike a link that cannot be opened, which gives ExitFailed.
        EXPECT_EQ(r.status, kpoll::ExitUsage);
        // Only the start is compared, so a message that goes on with a varying part, such as the
        // file name after "no such tag in ", needs no full text in the table.
        EXPECT_EQ(r.err.rfind(std::string("kavrel-poll: ") + c.message, 0), 0u) << r.err;
    }
    // Asking for help is no fault: the status is 0 and the text goes to standard output.
    const CommandResult help = command({QStringLiteral("--help")});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--format descriptor --model addressed"), std::string::npos);
}

}  // namespace
