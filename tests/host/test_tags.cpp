// The tag file: a message that names the file, the line and what is wrong, for every fault.
#include "host_support.h"

#include <QtCore/QJsonArray>
#include <QtCore/QTemporaryDir>

namespace {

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
        QVector<kavrel::Tag> tags;
        QString error;
        EXPECT_FALSE(kavrel::parseTags(c.text, QStringLiteral("plant.tags"), &tags, &error));
        EXPECT_TRUE(error.startsWith(QStringLiteral("plant.tags:") + QLatin1String(c.message))) << error.toStdString();
    }
}

TEST(TagFile, GoodLinesAndTheFileReader) {
    QVector<kavrel::Tag> tags;
    QString error;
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
    EXPECT_EQ(tags[1].valueBytes(), 4);
    EXPECT_EQ(tags[2].valueBytes(), 8);
    // Without the sixth field: the area's default type; with it, the type named.
    EXPECT_EQ(kavrel::values::typeName(tags[0].type), QStringLiteral("u16"));
    EXPECT_EQ(kavrel::values::typeName(tags[2].type), QStringLiteral("bit"));
    EXPECT_EQ(kavrel::values::typeName(tags[3].type), QStringLiteral("f32:hi-lo"));
    EXPECT_EQ(tags[3].valueCount(), 3);
    EXPECT_EQ(tags[3].valueBytes(), 12);
    EXPECT_EQ(kavrel::values::typeName(tags[4].type), QStringLiteral("ascii"));
    EXPECT_EQ(tags[4].valueCount(), 1);
    EXPECT_EQ(kavrel::values::typeName(tags[5].type), QStringLiteral("bit"));

    EXPECT_FALSE(kavrel::readTagFile(QStringLiteral("/nonexistent/tags.txt"), &tags, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("cannot read the tag file /nonexistent/tags.txt"))) << error.toStdString();

    // Through a Link: the message of the file, and the tags of other stations left out in the
    // fixed model.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("plant.tags"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("a 2 1 0 1\nother 2 2 0 1\n");
    f.close();
    kavrel::LinkConfig c = hosttest::config(hosttest::Mode::Block);
    c.tags.clear();
    c.tagFile = path;
    kavrel::Link link;
    ASSERT_TRUE(link.setConfig(c, &error)) << error.toStdString();
    EXPECT_EQ(link.tags().size(), 1);
    EXPECT_EQ(link.leftOutTags(), QStringList{QStringLiteral("other")});
    f.open(QIODevice::WriteOnly);
    f.write("a 2 1 0 1\nfar 12 1 40 1\n");
    f.close();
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
        auto sim = hosttest::simulated(c);
        kavrel::Link link;
        QString error;
        ASSERT_TRUE(link.setConfig(c, &error)) << error.toStdString();
        EXPECT_EQ(kavrel::values::typeName(link.tags().at(3).type), QStringLiteral("bit"));
        hosttest::Recorder r(link);
        ASSERT_TRUE(link.start(&error)) << error.toStdString();
        kavsim::Simulator& simulator = *sim;
        simulator.setWord(1, 12, 0, 0xFFFE);  // -2
        simulator.setWord(1, 12, 2, 0x3FC0);  // 1.5, high half first
        simulator.setWord(1, 12, 3, 0x0000);
        simulator.setWord(1, 12, 4, 0xC120);  // -10
        simulator.setWord(1, 12, 5, 0x0000);
        ASSERT_TRUE(hosttest::waitUntil([&] { return link.valueText(QStringLiteral("flow")) == QStringLiteral("1.5, -10"); }))
            << link.valueText(QStringLiteral("flow")).toStdString();
        EXPECT_EQ(link.valueText(QStringLiteral("offset")), QStringLiteral("-2"));
        EXPECT_EQ(link.valueJson(QStringLiteral("flow")), QJsonValue(QJsonArray{1.5, -10}));
        EXPECT_EQ(link.valueText(QStringLiteral("nope")), QString());
        EXPECT_EQ(link.valueJson(QStringLiteral("nope")).type(), QJsonValue::Undefined);
        // What the signals carry, in the type.
        const kavrel::Tag flow = link.tags().at(link.tagIndex(QStringLiteral("flow")));
        EXPECT_TRUE(hosttest::waitUntil([&] { return flow.valueText(r.values.value(flow.label)) == QStringLiteral("1.5, -10"); }));

        const qint64 name = link.writeText(QStringLiteral("name"), QStringLiteral("Pump"));
        const qint64 offset = link.writeJson(QStringLiteral("offset"), QJsonValue(-300));
        const qint64 lamp = link.writeText(QStringLiteral("lamp"), QStringLiteral("true"));
        const qint64 plain = link.writeText(QStringLiteral("plain"), QStringLiteral("7, 0x10"));
        const qint64 tooLong = link.writeText(QStringLiteral("name"), QStringLiteral("Pump station"));
        const qint64 negative = link.writeText(QStringLiteral("plain"), QStringLiteral("-1"));
        const qint64 tooMany = link.writeJson(QStringLiteral("flow"), QJsonValue(QJsonArray{1, 2, 3}));
        const qint64 unknown = link.writeText(QStringLiteral("nope"), QStringLiteral("1"));
        ASSERT_TRUE(hosttest::waitUntil([&] {
            for (qint64 id : {name, offset, lamp, plain}) if (!link.report(id).isFinal()) return false;
            return true;
        }));
        for (qint64 id : {name, offset, lamp, plain}) EXPECT_EQ(link.report(id).outcome, kavrel::Outcome::Done) << kavrel::describe(link.report(id)).toStdString();
        EXPECT_EQ(simulator.word(1, 13, 0), 0x7550);  // "Pu"
        EXPECT_EQ(simulator.word(1, 13, 1), 0x706D);  // "mp"
        EXPECT_EQ(simulator.word(1, 13, 2), 0);       // padded to the tag's size
        EXPECT_EQ(simulator.word(1, 12, 0), quint16(-300));
        EXPECT_TRUE(simulator.bit(1, 1, 2));
        EXPECT_EQ(simulator.word(1, 13, 10), 7);
        EXPECT_EQ(simulator.word(1, 13, 11), 16);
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
        link.stop();
        EXPECT_TRUE(link.wait(5000));
    }
}

// A type in a tag given whole is checked like one from a file.
TEST(TypedValues, ATypeThatDoesNotFitItsTagIsRefused) {
    kavrel::LinkConfig c = hosttest::config(hosttest::Mode::Descriptor);
    c.tags[1].type.kind = kavrel::values::Kind::F32;  // "values": 3 words
    kavrel::Link link;
    QString error;
    EXPECT_FALSE(link.setConfig(c, &error));
    EXPECT_EQ(error, QStringLiteral("tag 'values': count 3 is not a whole number of f32 values (2 words each)"));
}

}  // namespace
