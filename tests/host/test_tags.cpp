// The tag file: a message that names the file, the line and what is wrong, for every fault.
#include "host_support.h"

#include <QtCore/QJsonArray>
#include <QtCore/QTemporaryDir>

namespace {

// Checks what a tag is, from its line in a tag file to its use on a running link. The first tests
// hand parseTags text and look at the tags or the message that comes back; the later ones put tags
// into a LinkConfig, where setConfig applies the same checks to tags that never were in a file.
// Where values travel, a simulator stands for the controller: the test sets its words and reads
// them through the link, or writes through the link and looks at the simulator. Those tests set up
// the simulator first, then call setConfig, then start, and end with stop and wait.
TEST(TagFile, FaultsNameTheLine) {
    struct Case {
        QByteArray text;
        const char* message;  // after "FILE:"
    };
    const Case cases[] = {
        {"a 2 1 0\n", "1: 4 field(s); a tag is: label area station address count"},
        {"# plant\n\na 18 1 0 1\n", "3: area '18' is no register area (0 to 17)"},
        {"a x 1 0 1\n", "1: area 'x' is no register area (0 to 17)"},
        {"a 2 x 0 1\n", "1: station 'x' is no station number (0 to 255)"},
        {"a 2 1 100 1\n", "1: address '100' lies outside area 2 (words 0 to 99)"},
        {"a 2 1 0x10 1\n", "1: address '0x10' is not a decimal number (words 0 to 99 of area 2)"},
        {"a 2 1 0 1 u16 more\n", "1: 7 field(s); a tag is: label area station address count [type]"},
        {"a 2 1 0 3 f32\n", "1: count 3 is not a whole number of f32 values (2 words each)"},
        {"a 12 1 0 2 float\n", "1: 'float' is no data type (bit, u16, i16, u32, i32, f32, hex, ascii)"},
        {"a 12 1 0 2 u32:le\n", "1: 'u32:le': the word order is lo-hi"},
        {"a 12 1 0 2 i16:hi-lo\n", "1: 'i16:hi-lo': a word order is for u32, i32 and f32 only"},
        {"lamp 1 1 0 1 u16\n", "1: a bit area takes only the type bit, not u16"},
        {"a 12 1 0 1 bit\n", "1: the type bit is for the bit areas 0 and 1 only"},
        // The range of the count comes before its type.
        {"a 12 1 99 2 f32\n", "1: 2 words from 99 run past the end of area 12 (100 words)"},
        {"a 0 1 799 2\n", "1: 2 bits from 799 run past the end of area 0 (800 bits)"},
        {"a 2 1 0 0\n", "1: count '0' is not a number of words (1 or more)"},
        {"a 2 1 0 1\nb=1 2 1 1 1\n", "2: label 'b=1' contains '='"},
        {"a 2 1 0 1\na, 3, 1, 0, 1\n", "2: label 'a' is already used on line 1"},
        {"# nothing\n", " no tags"},
        // An address and a count that add up past the range of an int.
        {"label 2 1 5 2147483647\n", "1: 2147483647 words from 5 run past the end of area 2 (100 words)"},
        {"label 2 1 5 99999999999\n", "1: count '99999999999' is not a number of words (1 or more)"},
        // A NUL byte is no end of the file.
        {QByteArray("a 2 1 0 1\nb 2 1") + QByteArray(1, '\0') + QByteArray(" 1 1\nc 2 1 2 1\n"), "2: a NUL byte; a tag file is text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Fresh for each case, so neither tags nor a message of the case before can make this one
        // pass.
        QVector<kavrel::Tag> tags;
        QString error;
        EXPECT_FALSE(kavrel::parseTags(c.text, QStringLiteral("plant.tags"), &tags, &error));
        // Only the start of the message is compared, so the first case matches although the full
        // text goes on with the optional fields after "count".
        EXPECT_TRUE(error.startsWith(QStringLiteral("plant.tags:") + QLatin1String(c.message))) << error.toStdString();
    }
}

TEST(TagFile, GoodLinesAndTheFileReader) {
    QVector<kavrel::Tag> tags;
    QString error;
    // Fields may be split by spaces, by commas or by commas with spaces, and the type is read
    // without regard to case: F32:hi-lo comes back as f32:hi-lo. The order is label, area,
    // station, address, count, so "b,12,3,28,2" is two words from word 28 of area 12 on station 3.
    ASSERT_TRUE(kavrel::parseTags("a 2 1 0 1   # counter\n\nb,12,3,28,2\nbits 0 1 8 8\n"
                                  "flow 12 1 0 6 F32:hi-lo\nname, 13, 1, 0, 4, ascii  # a text\nlamp 1 1 3 1 bit\n",
                                  QStringLiteral("t"), &tags, &error))
        << error.toStdString();
    ASSERT_EQ(tags.size(), 6);
    EXPECT_EQ(tags[1].label, QStringLiteral("b"));
    EXPECT_EQ(tags[1].station, 3);
    EXPECT_EQ(tags[1].address, 28);
    EXPECT_EQ(tags[1].count, 2);
    EXPECT_EQ(tags[1].line, 3);
    // A word takes two bytes of the value, so two words make 4; a bit takes a whole byte, so the 8
    // bits of the next tag make 8.
    EXPECT_EQ(tags[1].valueBytes(), 4);
    EXPECT_EQ(tags[2].valueBytes(), 8);
    // Without the sixth field: the area's default type; with it, the type named.
    EXPECT_EQ(kavrel::values::typeName(tags[0].type), QStringLiteral("u16"));
    EXPECT_EQ(kavrel::values::typeName(tags[2].type), QStringLiteral("bit"));
    EXPECT_EQ(kavrel::values::typeName(tags[3].type), QStringLiteral("f32:hi-lo"));
    // Six words at two words for each f32 are 3 values, still 12 bytes.
    EXPECT_EQ(tags[3].valueCount(), 3);
    EXPECT_EQ(tags[3].valueBytes(), 12);
    EXPECT_EQ(kavrel::values::typeName(tags[4].type), QStringLiteral("ascii"));
    // An ascii tag is one text whatever its length: its 4 words are a single value, not four.
    EXPECT_EQ(tags[4].valueCount(), 1);
    EXPECT_EQ(kavrel::values::typeName(tags[5].type), QStringLiteral("bit"));

    // What follows the path in the message is not compared.
    EXPECT_FALSE(kavrel::readTagFile(QStringLiteral("/nonexistent/tags.txt"), &tags, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("cannot read the tag file /nonexistent/tags.txt"))) << error.toStdString();

    // Through a Link: the message of the file, and the tags of other stations left out in the
    // fixed model.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("plant.tags"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("a 2 1 0 1\nother 2 2 0 1\n");
    // Closing writes the buffered text out; setConfig opens the file by its path and would
    // otherwise find it short or empty.
    f.close();
    kavrel::LinkConfig c = hosttest::config(hosttest::Mode::Block);
    // With the list emptied, the one tag counted below can only have come from the file.
    c.tags.clear();
    c.tagFile = path;
    kavrel::Link link;
    ASSERT_TRUE(link.setConfig(c, &error)) << error.toStdString();
    // The tag of station 2 is no fault here: setConfig succeeds, keeps the tag of station 1 and
    // lists the other by its label.
    EXPECT_EQ(link.tags().size(), 1);
    EXPECT_EQ(link.leftOutTags(), QStringList{QStringLiteral("other")});
    f.open(QIODevice::WriteOnly);
    f.write("a 2 1 0 1\nfar 12 1 40 1\n");
    f.close();
    // The configuration is unchanged, only the file behind its path is different: each call to
    // setConfig reads the file anew. Word 40 is inside area 12, so the line parses; it is the
    // block frames of this mode that do not reach it.
    EXPECT_FALSE(link.setConfig(c, &error));
    EXPECT_TRUE(error.startsWith(path + QStringLiteral(":2: tag 'far' (area 12, word 40) lies beyond what block frames carry")))
        << error.toStdString();
}

}  // namespace

namespace {

// A tag's value in its data type: read from the controller, written in the type (text and
// JSON), a value that does not fit refused with its reason, and the bytes of a signal read
// in the type.
TEST(TypedValues, ReadWrittenAndRefusedInTheTagsType) {
    for (const hosttest::Mode mode : {hosttest::Mode::Block, hosttest::Mode::Descriptor}) {
        SCOPED_TRACE(hosttest::setupName(mode));
        kavrel::LinkConfig c = hosttest::config(mode);
        using hosttest::tag;
        // A bit tag left at the struct's default type is a bit tag.
        c.tags = {tag("offset", 12, 0, 1, "i16"), tag("flow", 12, 2, 4, "f32:hi-lo"), tag("name", 13, 0, 3, "ascii"),
                  tag("lamp", 1, 2, 1, nullptr), tag("plain", 13, 10, 2, nullptr)};
        // Comes after the tags are filled in and before setConfig takes the configuration; the
        // link then exchanges with the simulator returned here.
        auto sim = hosttest::simulated(c);
        kavrel::Link link;
        QString error;
        ASSERT_TRUE(link.setConfig(c, &error)) << error.toStdString();
        EXPECT_EQ(kavrel::values::typeName(link.tags().at(3).type), QStringLiteral("bit"));
        // Connected before start, so that the first values delivered are recorded too.
        hosttest::Recorder r(link);
        ASSERT_TRUE(link.start(&error)) << error.toStdString();
        kavsim::Simulator& simulator = *sim;
        simulator.setWord(1, 12, 0, 0xFFFE);  // -2
        simulator.setWord(1, 12, 2, 0x3FC0);  // 1.5, high half first
        simulator.setWord(1, 12, 3, 0x0000);
        simulator.setWord(1, 12, 4, 0xC120);  // -10
        simulator.setWord(1, 12, 5, 0x0000);
        // The words are set one by one while the link is already polling, so a read may catch only
        // some of them. Waiting for both numbers of flow gets past such a half-way state.
        ASSERT_TRUE(hosttest::waitUntil([&] { return link.valueText(QStringLiteral("flow")) == QStringLiteral("1.5, -10"); }))
            << link.valueText(QStringLiteral("flow")).toStdString();
        EXPECT_EQ(link.valueText(QStringLiteral("offset")), QStringLiteral("-2"));
        EXPECT_EQ(link.valueJson(QStringLiteral("flow")), QJsonValue(QJsonArray{1.5, -10}));
        // An unknown label is no error when reading: the text is empty, and the JSON value is
        // Undefined, which differs from a JSON null.
        EXPECT_EQ(link.valueText(QStringLiteral("nope")), QString());
        EXPECT_EQ(link.valueJson(QStringLiteral("nope")).type(), QJsonValue::Undefined);
        // What the signals carry, in the type.
        const kavrel::Tag flow = link.tags().at(link.tagIndex(QStringLiteral("flow")));
        // The signal carries raw bytes, and the tag turns them into text. It has its own wait
        // because the recorder may get the value later than the link shows it.
        EXPECT_TRUE(hosttest::waitUntil([&] { return flow.valueText(r.values.value(flow.label)) == QStringLiteral("1.5, -10"); }));

        // Each call hands out an id, also when the value is refused, so the outcome of all eight
        // is read from report(id) further down.
        const qint64 name = link.writeText(QStringLiteral("name"), QStringLiteral("Pump"));
        const qint64 offset = link.writeJson(QStringLiteral("offset"), QJsonValue(-300));
        const qint64 lamp = link.writeText(QStringLiteral("lamp"), QStringLiteral("true"));
        const qint64 plain = link.writeText(QStringLiteral("plain"), QStringLiteral("7, 0x10"));
        const qint64 tooLong = link.writeText(QStringLiteral("name"), QStringLiteral("Pump station"));
        const qint64 negative = link.writeText(QStringLiteral("plain"), QStringLiteral("-1"));
        const qint64 tooMany = link.writeJson(QStringLiteral("flow"), QJsonValue(QJsonArray{1, 2, 3}));
        const qint64 unknown = link.writeText(QStringLiteral("nope"), QStringLiteral("1"));
        // Only the four accepted writes are waited for. A refused one is final as soon as the call
        // returns.
        ASSERT_TRUE(hosttest::waitUntil([&] {
            for (qint64 id : {name, offset, lamp, plain}) if (!link.report(id).isFinal()) return false;
            return true;
        }));
        for (qint64 id : {name, offset, lamp, plain}) EXPECT_EQ(link.report(id).outcome, kavrel::Outcome::Done) << kavrel::describe(link.report(id)).toStdString();
        // The first character of a pair goes into the low byte: "P" is 0x50 and "u" is 0x75, which
        // gives 0x7550.
        EXPECT_EQ(simulator.word(1, 13, 0), 0x7550);  // "Pu"
        EXPECT_EQ(simulator.word(1, 13, 1), 0x706D);  // "mp"
        EXPECT_EQ(simulator.word(1, 13, 2), 0);       // padded to the tag's size
        // A negative i16 is held in two's complement: -300 is the word 65236.
        EXPECT_EQ(simulator.word(1, 12, 0), quint16(-300));
        EXPECT_TRUE(simulator.bit(1, 1, 2));
        EXPECT_EQ(simulator.word(1, 13, 10), 7);
        EXPECT_EQ(simulator.word(1, 13, 11), 16);
        // The sizes in the messages come from the tags: name has 3 words of two characters each,
        // so 6, and flow has 4 words of two for each f32, so 2 values.
        const struct {
            qint64 id;
            kavrel::Refusal refusal;
            const char* reason;
        } refused[] = {
            {tooLong, kavrel::Refusal::ValueDoesNotFit, "a text of 12 characters does not fit the tag's 6 (two a word)"},
            {negative, kavrel::Refusal::ValueDoesNotFit, "'-1' does not fit u16 (0 to 65535)"},
            {tooMany, kavrel::Refusal::ValueDoesNotFit, "3 values given; the tag holds 2 f32:hi-lo values"},
            {unknown, kavrel::Refusal::UnknownTag, "no tag 'nope'"},
        };
        for (const auto& f : refused) {
            const kavrel::Report rep = link.report(f.id);
            EXPECT_EQ(rep.outcome, kavrel::Outcome::Refused);
            EXPECT_EQ(rep.refusal, f.refusal);
            EXPECT_EQ(rep.reason, QLatin1String(f.reason));
        }
        // Stop only asks the link to end; wait sees it through, so that nothing is still running
        // when the locals of this round are destroyed.
        link.stop();
        EXPECT_TRUE(link.wait(5000));
    }
}

// A type in a tag given whole is checked like one from a file.
TEST(TypedValues, ATypeThatDoesNotFitItsTagIsRefused) {
    kavrel::LinkConfig c = hosttest::config(hosttest::Mode::Descriptor);
    // Three words hold one f32 and half of another. The text is that of the same fault in a tag
    // file, but with the tag's label in front where a file has its name and line.
    c.tags[1].type.kind = kavrel::values::Kind::F32;  // "values": 3 words
    kavrel::Link link;
    QString error;
    EXPECT_FALSE(link.setConfig(c, &error));
    EXPECT_EQ(error, QStringLiteral("tag 'values': count 3 is not a whole number of f32 values (2 words each)"));
}

}  // namespace

namespace {

// Metadata after the fields of a tag: read from a line, with every malformed form refused
// with its message; old lines read as before (the tests above).
TEST(TagMetadata, ReadFromTheLine) {
    QVector<kavrel::Tag> tags;
    QString error;
    // The description of level holds a comma, a # and escaped quotes. Inside quotes none of them
    // splits a field, starts a comment or ends the text; the # after the closing quote does start
    // one.
    ASSERT_TRUE(kavrel::parseTags("temp 12 1 0 1 unit=degC scale=0.1\n"
                                  "level, 12, 1, 1, 1, i16, unit=%, scale=0.5, offset=-100, min=-50, max=120.5,"
                                  " desc=\"Tank 2, north #3 \\\"old\\\"\"  # a comment\n"
                                  "lamp 1 1 0 1 desc=Lamp\n"
                                  "flow 12 1 2 2 f32 unit=m\xC2\xB3/h\n",
                                  QStringLiteral("t"), &tags, &error))
        << error.toStdString();
    ASSERT_EQ(tags.size(), 4);
    EXPECT_EQ(tags[0].unit, QStringLiteral("degC"));
    EXPECT_EQ(tags[0].scaling.scale, 0.1);
    EXPECT_EQ(tags[0].scaling.offset, 0);
    // Neither min nor max was given, and a tag has limits only through one of them.
    EXPECT_FALSE(tags[0].hasLimits());
    EXPECT_EQ(kavrel::values::typeName(tags[1].type), QStringLiteral("i16"));
    EXPECT_EQ(tags[1].unit, QStringLiteral("%"));
    EXPECT_EQ(tags[1].scaling.offset, -100);
    EXPECT_EQ(tags[1].minimum, -50);
    EXPECT_EQ(tags[1].maximum, 120.5);
    EXPECT_EQ(tags[1].description, QStringLiteral("Tank 2, north #3 \"old\""));
    EXPECT_EQ(tags[2].description, QStringLiteral("Lamp"));
    EXPECT_EQ(tags[3].unit, QString::fromUtf8("m\xC2\xB3/h"));
    // The fields as written, for an editor that keeps what it does not change.
    EXPECT_EQ(kavrel::tagLineFields(QStringLiteral("a 12 1 0 1 desc=\"x, #y\" unit=V # z")),
              (QStringList{"a", "12", "1", "0", "1", "desc=\"x, #y\"", "unit=V"}));
}

TEST(TagMetadata, MalformedFormsAndBadLabelsAreRefusedWithTheirLine) {
    struct Case {
        QByteArray line;
        const char* message;  // after "FILE:LINE: "
    };
    const QByteArray longLabel(kavrel::maxLabelBytes + 1, 'x');
    // Key=value fields are not counted among the plain ones, so "a 12 1 0 unit=degC" has 4 fields.
    // Positions in a text count characters, not bytes: in "ab" followed by the two bytes of U+0085
    // the fault is character 3.
    const Case cases[] = {
        {"a 12 1 0 1 unit=", "unit has no value"},
        {"a 12 1 0 1 colour=red", "'colour' is no metadata key (unit, scale, offset, min, max, desc)"},
        {"a 12 1 0 1 unit=a unit=b", "unit is given twice"},
        {"a 12 1 0 1 scale=x", "scale 'x' is no finite decimal number"},
        {"a 12 1 0 1 scale=nan", "scale 'nan' is no finite decimal number"},
        {"a 12 1 0 1 max=1e999", "max '1e999' is no finite decimal number"},
        {"a 12 1 0 1 scale=0", "scale 0 is no finite number other than 0"},
        {"a 12 1 0 1 min=10 max=5", "min 10 lies above max 5"},
        {"a 12 1 0 1 desc=\"open, # not a comment", "desc: a quote that does not end"},
        {"a 12 1 0 1 desc=\"a\"b", "desc: text after the closing quote"},
        {"a 12 1 0 1 unit=degC i16", "field 'i16' after the key=value fields, which come last"},
        {"a 12 1 0 unit=degC", "4 field(s); a tag is: label area station address count [type] [key=value ...]"},
        {"a 13 1 0 2 ascii unit=m", "a unit is for the number types (u16, i16, u32, i32, f32), not ascii"},
        {"a 12 1 0 1 hex scale=2", "a scale or an offset is for the number types (u16, i16, u32, i32, f32), not hex"},
        {"lamp 1 1 0 1 max=1", "write limits are for the number types (u16, i16, u32, i32, f32), not bit"},
        {"a 12 1 0 1 unit=\"d\x01\"", "the unit holds the control character U+0001 (character 2)"},
        {"a 12 1 0 1 desc=\"\xC2\x9B\"", "the description holds the control character U+009B (character 1)"},
        // Labels: control characters (C0, DEL, C1), bytes that are not UTF-8, the length.
        {"a\x01z 2 1 0 1", "the label holds the control character U+0001 (character 2)"},
        {"a\x7F 2 1 0 1", "the label holds the control character U+007F (character 2)"},
        {"ab\xC2\x85 2 1 0 1", "the label holds the control character U+0085 (character 3)"},
        {"a\xFF\xFE 2 1 0 1", "the label holds a byte sequence that is not UTF-8 (character 2)"},
        {"\xC3\x28 2 1 0 1", "the label holds a byte sequence that is not UTF-8 (character 1)"},
        {longLabel + " 2 1 0 1", "a label of 257 bytes; a label holds at most 256 bytes of UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        QVector<kavrel::Tag> tags;
        QString error;
        EXPECT_FALSE(kavrel::parseTags("ok 2 1 0 1\n" + c.line + "\n", QStringLiteral("plant.tags"), &tags, &error));
        // The whole message has to match here, not just its start.
        EXPECT_EQ(error.toStdString(), "plant.tags:2: " + std::string(c.message));
    }
    // The longest label, in bytes of UTF-8: a character of two bytes counts twice.
    QVector<kavrel::Tag> tags;
    QString error;
    EXPECT_TRUE(kavrel::parseTags(QByteArray(kavrel::maxLabelBytes, 'x') + " 2 1 0 1\n", QStringLiteral("t"), &tags, &error));
    QByteArray wide;
    // With a limit of 256 this makes 129 characters of two bytes each, 258 bytes: too long, though
    // far fewer than 256 characters.
    for (int i = 0; i < kavrel::maxLabelBytes / 2 + 1; ++i) wide += "\xC3\xA9";
    EXPECT_FALSE(kavrel::parseTags(wide + " 2 1 0 1\n", QStringLiteral("t"), &tags, &error));
    // A tag given whole is checked alike.
    kavrel::LinkConfig c = hosttest::config(hosttest::Mode::Descriptor);
    c.tags[0].label = QString::fromUtf8("id\xC2\x85");
    kavrel::Link link;
    EXPECT_FALSE(link.setConfig(c, &error));
    EXPECT_EQ(error, QString::fromUtf8("tag 'id\xC2\x85': the label holds the control character U+0085 (character 3)"));
    // Starts from a new configuration, since the bad label would otherwise be reported instead of
    // the scale.
    c = hosttest::config(hosttest::Mode::Descriptor);
    // A scale of 0 would show every raw value as the offset, and a written value could not be
    // divided back into a raw one.
    c.tags[1].scaling.scale = 0;
    EXPECT_FALSE(link.setConfig(c, &error));
    EXPECT_EQ(error, QStringLiteral("tag 'values': scale 0 is no finite number other than 0"));
}

// Engineering values both ways: raw x scale + offset shown with the decimals of the scaling,
// and given values turned back with rounding, refused where the raw value leaves the type.
TEST(TagMetadata, EngineeringValuesBothWays) {
    struct Case {
        const char* type;
        double scale, offset;
        // The number of words also sets the count of the tag: one for the 16-bit types, two for
        // the 32-bit ones, low word first. So {0x0000, 0x3FC0} is the f32 1.5, shown as 1.5 x 2 +
        // 1 = 4.
        std::vector<quint16> words;  // the raw value
        const char* shown;
        const char* given;           // an engineering value written
        std::vector<quint16> written;  // its raw words; empty: refused with `refusal`
        const char* refusal;
    };
    // A given value is turned back as (value - offset) / scale, rounded, and only then held
    // against the range of the type. So 6553.54 at scale 0.1 is 65535.4, which rounds to 65535 and
    // fits, while 6553.56 rounds to 65536 and is refused. For i16 with scale 0.5 and offset -100,
    // 16283.7 gives 32767.4 and is taken, and 16283.8 gives 32767.6 and is not.
    const Case cases[] = {
        {"u16", 0.1, 0, {580}, "58.0", "58.04", {580}, nullptr},
        {"u16", 0.1, 0, {580}, "58.0", "58.05", {581}, nullptr},  // a half, away from zero
        {"u16", 0.1, 0, {65535}, "6553.5", "6553.54", {65535}, nullptr},
        {"u16", 0.1, 0, {0}, "0.0", "6553.56", {}, "'6553.56' is raw 65536 (scale 0.1, offset 0), which does not fit u16 (0 to 65535)"},
        {"u16", 0.1, 0, {0}, "0.0", "-0.04", {0}, nullptr},
        {"u16", 0.1, 0, {0}, "0.0", "-0.05", {}, "'-0.05' is raw -1 (scale 0.1, offset 0), which does not fit u16 (0 to 65535)"},
        {"i16", 0.5, -100, {0x8000}, "-16484.0", "-16484.2", {0x8000}, nullptr},
        {"i16", 0.5, -100, {0}, "-100.0", "-16484.25", {}, "'-16484.25' is raw -32769 (scale 0.5, offset -100), which does not fit i16 (-32768 to 32767)"},
        {"i16", 0.5, -100, {0}, "-100.0", "16283.7", {0x7FFF}, nullptr},
        {"i16", 0.5, -100, {0}, "-100.0", "16283.8", {}, "'16283.8' is raw 32768 (scale 0.5, offset -100), which does not fit i16 (-32768 to 32767)"},
        {"i32", -1, 0, {5, 0}, "-5", "-7", {7, 0}, nullptr},
        {"u32", 0.001, 0, {0xFFFF, 0xFFFF}, "4294967.295", "4294967.2955", {}, "'4294967.2955' is raw 4294967296 (scale 0.001, offset 0), which does not fit u32 (0 to 4294967295)"},
        {"f32", 2, 1, {0x0000, 0x3FC0}, "4", "4", {0x0000, 0x3FC0}, nullptr},
        {"u16", 0.1, 0, {0}, "0.0", "x", {}, "'x' is not a number"},
        {"u16", 0.1, 0, {0}, "0.0", "inf", {}, "'inf' is not a number"},
        // Without a scaling: the value in its type, hexadecimal input included.
        {"hex", 1, 0, {0x00FF}, "0x00FF", "ff", {0x00FF}, nullptr},
        {"u16", 1, 0, {7}, "7", "0x10", {16}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.given);
        kavrel::Tag t = hosttest::tag("t", 12, 0, int(c.words.size()), c.type);
        t.scaling = {c.scale, c.offset};
        QByteArray raw;
        for (quint16 w : c.words) raw += kavrel::wordBytes(w);
        EXPECT_EQ(t.engineeringText(raw), QLatin1String(c.shown));
        QByteArray bytes;
        QString error;
        const bool taken = t.engineeringFromText(QLatin1String(c.given), &bytes, &error);
        // An empty list of written words marks a case that must be refused.
        EXPECT_EQ(taken, !c.written.empty()) << error.toStdString();
        if (taken) {
            QByteArray expected;
            for (quint16 w : c.written) expected += kavrel::wordBytes(w);
            EXPECT_EQ(bytes.toHex(), expected.toHex());
        } else {
            // A case with no written words therefore has to carry a refusal text; a null pointer
            // cannot be compared here.
            EXPECT_EQ(error.toStdString(), c.refusal);
        }
    }
    // JSON carries the number as shown, and takes one back.
    kavrel::Tag t = hosttest::tag("t", 12, 0, 1);
    t.scaling = {0.1, 0};
    // As plain doubles 583 x 0.1 gives 58.300000000000004, which is not equal to 58.3. The
    // comparison holds only because the number is rounded to the decimals of the scaling, as the
    // text is.
    EXPECT_EQ(t.engineeringJson(kavrel::wordBytes(583)), QJsonValue(58.3));
    QByteArray bytes;
    QString error;
    ASSERT_TRUE(t.engineeringFromJson(QJsonValue(58.5), &bytes, &error)) << error.toStdString();
    EXPECT_EQ(kavrel::wordAt(bytes, 0), 585);
}

// A write outside the tag's limits is refused with the reason whatever the form it is given
// in, and nothing goes to the controller; one inside them is done.
TEST(TagMetadata, AWriteOutsideTheLimitsIsRefusedAndNothingIsSent) {
    for (const hosttest::Mode mode : {hosttest::Mode::Block, hosttest::Mode::Descriptor}) {
        SCOPED_TRACE(hosttest::setupName(mode));
        kavrel::LinkConfig c = hosttest::config(mode);
        kavrel::Tag setpoint = hosttest::tag("setpoint", 12, 0, 1);
        setpoint.unit = QStringLiteral("degC");
        setpoint.scaling = {0.1, 0};
        // Limits are in engineering units, not raw ones: 5 to 50 degC at scale 0.1 is raw 50 to
        // 500.
        setpoint.minimum = 5;
        setpoint.maximum = 50;
        kavrel::Tag flows = hosttest::tag("flows", 12, 2, 4, "f32");
        // Only a maximum is set, which leaves the other side open; it applies to each of the two
        // f32 values in the four words.
        flows.maximum = 10;
        c.tags = {setpoint, flows};
        const std::shared_ptr<kavsim::Simulator> simulator = hosttest::simulated(c);
        kavrel::Link link;
        QString error;
        ASSERT_TRUE(link.setConfig(c, &error)) << error.toStdString();
        // Atomic because the observer may be called from another thread than the one that reads
        // the count below.
        std::atomic<int> writesSent{0};
        // A write's exchanges, but for the tries that timed out on a loaded machine.
        link.setObserver([&](const kavrel::Exchange& e) {
            // Adds 1 for a write exchange that is not marked as retried, otherwise 0, so one write
            // that needed several tries still counts once.
            writesSent += e.var.accessKind == kavrel::accessWrite && e.status != kavrel::resultRetried;
        });
        ASSERT_TRUE(link.start(&error)) << error.toStdString();
        kavsim::Simulator& sim = *simulator;
        sim.setWord(1, 12, 0, 200);

        // Raw bytes are scaled before the check: 501 is 50.1 degC. A nan is neither above nor
        // below a limit, so it needs a refusal of its own. The last write starts at word 1 of
        // flows and would replace only half of an f32, which leaves no whole number to check.
        const struct {
            qint64 id;
            const char* reason;
        } refused[] = {
            {link.writeText(QStringLiteral("setpoint"), QStringLiteral("50.1")), "50.1 degC is above the maximum of setpoint (50 degC)"},
            {link.writeJson(QStringLiteral("setpoint"), QJsonValue(4.9)), "4.9 degC is below the minimum of setpoint (5 degC)"},
            {link.write(QStringLiteral("setpoint"), kavrel::wordBytes(501)), "50.1 degC is above the maximum of setpoint (50 degC)"},
            {link.writeText(QStringLiteral("flows"), QStringLiteral("1, 12.5")), "value 2: 12.5 is above the maximum of flows (10)"},
            {link.writeText(QStringLiteral("flows"), QStringLiteral("nan")), "nan lies outside the write limits of flows"},
            {link.write(QStringLiteral("flows"), kavrel::wordBytes(0), 1), "a write of part of a f32 value cannot be checked against the write limits of flows"},
        };
        // Given after the refused ones, so that by the time it is final a refused value that had
        // been queued would have gone out ahead of it and been counted.
        const qint64 good = link.writeText(QStringLiteral("setpoint"), QStringLiteral("42.5"));
        ASSERT_TRUE(hosttest::waitUntil([&] { return link.report(good).isFinal(); }, 10000));
        EXPECT_EQ(link.report(good).outcome, kavrel::Outcome::Done);
        // 42.5 / 0.1 is the raw value 425.
        EXPECT_EQ(sim.word(1, 12, 0), 425);
        for (const auto& r : refused) {
            const kavrel::Report rep = link.report(r.id);
            EXPECT_EQ(rep.outcome, kavrel::Outcome::Refused);
            EXPECT_EQ(rep.refusal, kavrel::Refusal::OutsideLimits);
            EXPECT_EQ(rep.reason.toStdString(), r.reason);
        }
        EXPECT_EQ(writesSent.load(), 1);  // the good one alone
        // What is read back is shown in engineering units.
        ASSERT_TRUE(hosttest::waitUntil([&] { return link.valueText(QStringLiteral("setpoint")) == QStringLiteral("42.5"); }));
        EXPECT_EQ(link.valueJson(QStringLiteral("setpoint")), QJsonValue(42.5));
        link.stop();
        // The observer holds a reference to writesSent, which is declared after link and so
        // destroyed before it. The link must have ended by then.
        EXPECT_TRUE(link.wait(5000));
    }
}

}  // namespace
